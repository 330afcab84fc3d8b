// The client's secure channel.
#include "internal/platform/opcua/channel.hpp"

#include <algorithm>
#include <chrono>

#include "internal/platform/opcua/status.hpp"

namespace kel::platform::opcua {

using namespace std::chrono_literals;

namespace {
// Seals and opens chunks, and runs one connection that several callers share. There is no reader
// thread: whichever caller sits in Await holds mu_, reads the next chunk and files finished bodies
// in done_ by request id, where their own callers find them. Sending puts an id into waiting_; an
// answer, an abort or a time-out takes it out. Open must finish hello and the first openToken
// before the renewer thread starts, and that thread later uses the same send and await path. The
// first failure is kept in broken_ and ends the channel for everyone.
constexpr auto kSlice = 20ms;  // longest hold of the connection while nothing arrives
constexpr uint32_t kSequenceWrapAbove = 4294966271u;

// Overwrites four bytes in place, lowest byte first: 8192 (0x2000) becomes 00 20 00 00. The string
// must already reach at + 4, since nothing is grown here.
void putU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Gives 12 bytes with the size field at offset 4. The sealing functions fill it through putU32
// before they sign, because the signature covers the header too.
std::string chunkHeader(std::string_view type, char flag, uint32_t channelId) {
  Writer w;
  w.Raw(type.substr(0, 3));
  w.Byte(uint8_t(flag));
  w.UInt32(0);  // size, set when known
  w.UInt32(channelId);
  return std::move(w.Bytes());
}

std::string sequenceHeader(uint32_t seq, uint32_t requestId) {
  Writer w;
  w.UInt32(seq);
  w.UInt32(requestId);
  return std::move(w.Bytes());
}

// A null or None policy switches signing off whatever the mode says. encrypts implies signs, and
// the sealing and opening code relies on that when it tests signs first.
bool signs(const SymSecurity& s) { return s.P && !s.P->None && s.Mode >= 2; }
bool encrypts(const SymSecurity& s) { return s.P && !s.P->None && s.Mode == 3; }

core::SteadyTime earlier(core::SteadyTime a, const core::Context& ctx) {
  if (auto d = ctx.Deadline()) return std::min(a, *d);
  return a;
}

}  // namespace

bool NextSequenceOk(uint32_t last, uint32_t next) {
  // 0xFFFFFFFF is excluded because last + 1 overflows to 0 there; the next test accepts that wrap
  // instead. It lets 4294966272 be followed by 0 to 1023, while 4294966271 must be followed by
  // 4294966272.
  if (next == last + 1 && last != 0xFFFFFFFFu) return true;
  return last > kSequenceWrapAbove && next < 1024;
}

// --- Chunk security -------------------------------------------------------------------

size_t SymmetricBodyRoom(const SymSecurity& s, uint32_t bufferSize) {
  const size_t fixed = 16;  // header, channel id, token id
  // Raising a small size to 8192 keeps the unsigned subtractions below from going under zero.
  if (bufferSize < 8192) bufferSize = 8192;
  // Encrypted bytes come in whole 16-byte blocks, from which the sequence header (8), the pad
  // length byte (1) and the signature (32) are taken. For 8192 that is 8176 - 41 = 8135; signing
  // alone leaves 8136 and no security 8168.
  if (encrypts(s)) return (size_t(bufferSize - fixed) / 16) * 16 - 8 - 1 - 32;
  if (signs(s)) return bufferSize - fixed - 8 - 32;
  return bufferSize - fixed - 8;
}

Result<std::string> SealSymmetric(std::string_view type, char flag, uint32_t channelId,
                                  uint32_t tokenId, const SymSecurity& s, uint32_t seq,
                                  uint32_t requestId, std::string_view body) {
  std::string head = chunkHeader(type, flag, channelId);
  Writer t;
  t.UInt32(tokenId);
  head += t.Bytes();
  std::string plain = sequenceHeader(seq, requestId);
  plain.append(body);
  const size_t sig = signs(s) ? 32 : 0;
  if (encrypts(s)) {
    // Sequence header, body, padding, length byte and signature must together fill whole blocks. A
    // 100-byte body gives 108 + 1 + 32 = 141, so pad is 3 and four bytes of value 3 are added,
    // making 144.
    const size_t pad = (16 - (plain.size() + 1 + sig) % 16) % 16;
    plain.append(pad + 1, char(uint8_t(pad)));
  }
  // The size has to be final before the HMAC runs, as the header is signed. It counts the
  // plaintext length, which CBC keeps because the padding is already in place.
  putU32(head, 4, uint32_t(head.size() + plain.size() + sig));
  if (!signs(s)) return head + plain;
  // Signing comes before encryption, so the signature itself is encrypted while the 16 header
  // bytes stay readable for the receiver to pick its token.
  plain += HmacSha256(s.Keys.Signing, head + plain);
  if (!encrypts(s)) return head + plain;
  auto enc = AesCbc(true, s.Keys.Encrypting, s.Keys.Iv, plain);
  if (!enc) return enc.err();
  return head + *enc;
}

Result<std::string> OpenSymmetric(std::string_view raw, size_t headerLen, const SymSecurity& s) {
  if (raw.size() < headerLen)
    return NewStatusError(status::BadDecodingError, "chunk shorter than its header");
  std::string plain(raw.substr(headerLen));
  if (!signs(s)) return plain;
  if (encrypts(s)) {
    auto dec = AesCbc(false, s.Keys.Encrypting, s.Keys.Iv, plain);
    if (!dec) return NewStatusError(status::BadSecurityChecksFailed, "undecryptable chunk");
    plain = std::move(*dec);
  }
  if (plain.size() < 32) return NewStatusError(status::BadSecurityChecksFailed, "short chunk");
  const std::string_view sig = std::string_view(plain).substr(plain.size() - 32);
  // Rebuilds what the sender signed: the header as received, then the decrypted bytes up to the
  // signature. Padding is part of that, so it is interpreted only after the signature has matched.
  std::string signedPart(raw.substr(0, headerLen));
  signedPart.append(plain, 0, plain.size() - 32);
  if (!SameBytes(HmacSha256(s.Keys.Signing, signedPart), sig))
    return NewStatusError(status::BadSecurityChecksFailed, "chunk signature invalid");
  plain.resize(plain.size() - 32);
  if (encrypts(s)) {
    if (plain.empty()) return NewStatusError(status::BadSecurityChecksFailed, "no padding");
    // The last byte tells how many pad bytes precede it, so a value of 3 removes four bytes. The
    // check stops a count larger than the chunk from underflowing the resize.
    const size_t pad = uint8_t(plain.back());
    if (pad + 1 > plain.size())
      return NewStatusError(status::BadSecurityChecksFailed, "bad padding");
    plain.resize(plain.size() - pad - 1);
  }
  return plain;
}

Result<std::string> SealAsymmetric(uint32_t channelId, const AsymSecurity& s, uint32_t seq,
                                   uint32_t requestId, std::string_view body) {
  const bool secure = s.P && !s.P->None;
  std::string head = chunkHeader("OPN", 'F', channelId);
  Writer sh;
  sh.String(s.P ? s.P->Uri : NonePolicy().Uri);
  if (secure) {
    sh.ByteString(s.OwnCertificate);
    // The receiver is named by the SHA-1 of its certificate, which OpenAsymmetric compares with
    // its own to see that the chunk is meant for it.
    sh.ByteString(Sha1(s.PeerCertificate));
  } else {
    sh.NullString();
    sh.NullString();
  }
  head += sh.Bytes();
  std::string plain = sequenceHeader(seq, requestId);
  plain.append(body);
  if (!secure) {
    putU32(head, 4, uint32_t(head.size() + plain.size()));
    return head + plain;
  }
  // The two keys play different parts: the peer's key sets the cipher block sizes, our own key the
  // signature length.
  const size_t encKey = KeyBytes(s.PeerKey);
  const size_t block = AsymPlainBlock(*s.P, encKey);
  const size_t sig = KeyBytes(s.OwnKey);
  if (block == 0 || sig == 0) return Err::New("opcua: no keys for the secure channel");
  // With an encryption key over 256 bytes the padding can exceed 255, so a second length byte is
  // appended. A pad of 300 is written as 44 in the low byte and 1 in the high one.
  const bool extra = encKey > 256;
  const size_t overhead = extra ? 2 : 1;
  // For example, with 214-byte plaintext blocks, 256-byte keys and 140 bytes of plaintext, 140 + 1
  // + 256 = 397, so pad is 31. The total of 428 is two blocks, and cipher becomes 512.
  const size_t pad = (block - (plain.size() + overhead + sig) % block) % block;
  plain.push_back(char(uint8_t(pad & 0xFF)));
  plain.append(pad, char(uint8_t(pad & 0xFF)));
  if (extra) plain.push_back(char(uint8_t(pad >> 8)));
  const size_t cipher = (plain.size() + sig) / block * encKey;
  // Here the ciphertext is longer than the plaintext, so its length is worked out ahead: the
  // signature has to cover the final size.
  putU32(head, 4, uint32_t(head.size() + cipher));
  auto signature = AsymSign(*s.P, s.OwnKey, head + plain);
  if (!signature) return signature.err();
  auto enc = AsymEncrypt(*s.P, s.PeerKey, plain + *signature);
  if (!enc) return enc.err();
  return head + *enc;
}

Result<std::string> OpenAsymmetric(std::string_view raw, const AsymSecurity& s,
                                   std::string* senderCert, std::string* policyUri) {
  Reader r(raw.substr(kChunkHeader));
  r.UInt32();  // channel id
  std::string uri = r.String();
  std::string sender = r.ByteString();
  std::string receiver = r.ByteString();
  if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken security header");
  // Both outputs are optional and are filled before the checks below, so a caller gets them even
  // when the chunk is then refused.
  if (policyUri) *policyUri = uri;
  if (senderCert) *senderCert = sender;
  const Policy* p = PolicyByUri(uri);
  if (!p) return NewStatusError(status::BadSecurityPolicyRejected, "unknown security policy");
  // Policies are compared by address, so s.P has to be a pointer to the same object that
  // PolicyByUri returns. A null s.P accepts any policy it knows.
  if (s.P && p != s.P)
    return NewStatusError(status::BadSecurityPolicyRejected, "other security policy");
  const size_t headerLen = raw.size() - r.Left();
  if (p->None) return std::string(r.Rest());
  if (!s.OwnKey) return NewStatusError(status::BadSecurityChecksFailed, "no key");
  if (!SameBytes(receiver, Sha1(s.OwnCertificate)))
    return NewStatusError(status::BadSecurityChecksFailed, "chunk not for our certificate");
  Key peerKey = s.PeerKey;
  // With a known peer the header must carry that same certificate, and the configured key verifies
  // the signature. Otherwise the key comes from the header, and the signature shows only that the
  // sender holds the matching private key.
  if (!s.PeerCertificate.empty()) {
    auto first = ParseCertificate(sender);
    if (!first || first->Der != ParseCertificate(s.PeerCertificate).value_or(Certificate{}).Der)
      return NewStatusError(status::BadSecurityChecksFailed, "sender certificate changed");
  } else {
    auto c = ParseCertificate(sender);
    if (!c) return NewStatusError(status::BadCertificateInvalid, "sender certificate unreadable");
    peerKey = c->PublicKey;
  }
  auto plain = AsymDecrypt(*p, s.OwnKey, r.Rest());
  if (!plain) return NewStatusError(status::BadSecurityChecksFailed, "undecryptable chunk");
  const size_t sig = KeyBytes(peerKey);
  if (plain->size() < sig + 1)
    return NewStatusError(status::BadSecurityChecksFailed, "short chunk");
  std::string signedPart(raw.substr(0, headerLen));
  signedPart.append(*plain, 0, plain->size() - sig);
  if (!AsymVerify(*p, peerKey, signedPart, std::string_view(*plain).substr(plain->size() - sig)))
    return NewStatusError(status::BadSecurityChecksFailed, "chunk signature invalid");
  plain->resize(plain->size() - sig);
  const bool extra = KeyBytes(s.OwnKey) > 256;
  const size_t overhead = extra ? 2 : 1;
  if (plain->size() < overhead)
    return NewStatusError(status::BadSecurityChecksFailed, "no padding");
  // The low length byte sits just before the high one when there are two, and last when there is
  // one. Low 44 and high 1 give 300, and 302 bytes are removed.
  size_t pad = uint8_t((*plain)[plain->size() - overhead]);
  if (extra) pad |= size_t(uint8_t(plain->back())) << 8;
  if (pad + overhead > plain->size())
    return NewStatusError(status::BadSecurityChecksFailed, "bad padding");
  plain->resize(plain->size() - pad - overhead);
  return std::move(*plain);
}

// --- Channel --------------------------------------------------------------------------

Channel::Channel(std::unique_ptr<platform::netx::Conn> conn, ChannelConfig cfg)
    : conn_(std::move(conn)), cfg_(std::move(cfg)) {
  policy_ = cfg_.SecurityPolicy ? cfg_.SecurityPolicy : &NonePolicy();
  // Keeps the mode sent in the open request in line with a policy that can neither sign nor
  // encrypt.
  if (policy_->None) cfg_.Mode = 1;
}

Channel::~Channel() { Close(); }

Result<std::unique_ptr<Channel>> Channel::Open(const core::Context& ctx,
                                               std::unique_ptr<platform::netx::Conn> conn,
                                               ChannelConfig cfg) {
  std::unique_ptr<Channel> ch(new Channel(std::move(conn), std::move(cfg)));
  // One deadline covers both the hello and the first token exchange: ten seconds, or less if ctx
  // ends sooner.
  const core::SteadyTime deadline =
      earlier(std::chrono::steady_clock::now() + std::chrono::seconds(10), ctx);
  if (!ch->policy_->None) {
    auto server = ParseCertificate(ch->cfg_.ServerCertificate);
    if (!server) return Err::Wrap(server.err(), "opcua: server certificate");
    ch->asym_ = {ch->policy_, ch->cfg_.ClientCertificate, ch->cfg_.ClientKey, server->Der,
                 server->PublicKey};
    if (!ch->cfg_.ClientKey) return Err::New("opcua: no client key for a secure channel");
  } else {
    ch->asym_.P = ch->policy_;
  }
  if (kel::Err e = ch->hello(deadline)) {
    ch->conn_->Close();
    return e;
  }
  if (kel::Err e = ch->openToken(ctx, false, deadline)) {
    ch->conn_->Close();
    ch->closed_ = true;
    return e;
  }
  // The thread keeps a plain pointer to the channel. That holds because the channel stays at one
  // heap address and its destructor goes through Close, which joins the thread.
  ch->renewer_ = std::thread([c = ch.get()] { c->renewLoop(); });
  return ch;
}

// Runs without mu_ even though it calls writeLocked, since no other thread knows the channel yet.
// It must come first: it settles the buffer sizes that sendLocked and readChunkLocked work with.
kel::Err Channel::hello(core::SteadyTime deadline) {
  const Limits& lim = cfg_.Limits;
  Writer w;
  w.UInt32(0);  // protocol version
  w.UInt32(lim.ReceiveBuffer);
  w.UInt32(lim.SendBuffer);
  w.UInt32(uint32_t(lim.MaxMessage));
  w.UInt32(uint32_t(lim.MaxChunks));
  w.String(cfg_.EndpointUrl);
  conn_->SetDeadline(deadline);
  if (kel::Err e = writeLocked(EncodeChunk("HEL", 'F', w.Bytes()))) return e;
  auto ch = ReadChunk(*conn_, lim.ReceiveBuffer);
  if (!ch) return ch.err();
  if (ch->Type == "ERR") return ErrorOf(ch->Body);
  if (ch->Type != "ACK") return Err::New("opcua: no acknowledge to hello");
  Reader r(ch->Body);
  r.UInt32();  // version
  const uint32_t peerReceive = r.UInt32();
  const uint32_t peerSend = r.UInt32();
  // Zero in either field means no limit, which is why sendLocked tests them before comparing.
  peerMaxMessage_ = r.UInt32();
  peerMaxChunks_ = r.UInt32();
  if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken acknowledge");
  if (peerReceive < 8192 || peerSend < 8192)
    return Err::New("opcua: the server's buffers are below 8192 bytes");
  // Directions cross over: what the server can receive bounds what we send, and the reverse. A
  // server receive size of 16384 against our send size of 65536 gives 16384.
  sendBuffer_ = std::min(peerReceive, lim.SendBuffer);
  receiveBuffer_ = std::min(peerSend, lim.ReceiveBuffer);
  return {};
}

kel::Err Channel::writeLocked(std::string_view chunk) {
  auto w = conn_->Write(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  return w ? kel::Err() : w.err();
}

Result<uint32_t> Channel::sendLocked(std::string_view type, std::string_view body) {
  if (broken_) return broken_;
  if (closed_) return NewStatusError(status::BadSecureChannelClosed, "channel closed");
  const uint32_t rid = ++requestId_;
  // An open request goes out as a single chunk under the asymmetric keys, so it has to fit the
  // send buffer whole.
  if (type == "OPN") {
    auto chunk = SealAsymmetric(channelId_, asym_, ++seq_, rid, body);
    if (!chunk) return chunk.err();
    if (chunk->size() > sendBuffer_)
      return NewStatusError(status::BadTcpMessageTooLarge, "open request over the buffer");
    if (kel::Err e = writeLocked(*chunk)) {
      failLocked(e);
      return e;
    }
    waiting_[rid] = true;
    return rid;
  }
  const size_t room = SymmetricBodyRoom(send_, sendBuffer_);
  // Rounds up: 20000 bytes with a room of 8135 make three chunks, the last holding 3730. An empty
  // body still needs one chunk.
  const size_t chunks = std::max<size_t>(1, (body.size() + room - 1) / room);
  // Refused before any chunk is sealed, so no sequence number is used up and the channel carries
  // on for other requests.
  if ((peerMaxChunks_ && chunks > peerMaxChunks_) ||
      (peerMaxMessage_ && body.size() > peerMaxMessage_) || chunks > cfg_.Limits.MaxChunks)
    return NewStatusError(status::BadEncodingLimitsExceeded, "request too large");
  for (size_t i = 0; i < chunks; ++i) {
    std::string_view part = body.substr(i * room, room);
    const char flag = i + 1 == chunks ? 'F' : 'C';
    auto chunk = SealSymmetric(type, flag, channelId_, tokenId_, send_, ++seq_, rid, part);
    if (!chunk) return chunk.err();
    if (kel::Err e = writeLocked(*chunk)) {
      failLocked(e);
      return e;
    }
  }
  // Registering after the write is early enough, because mu_ is held throughout and no reader can
  // meet the answer before the id is listed.
  waiting_[rid] = true;
  return rid;
}

Result<uint32_t> Channel::Send(std::string_view body) {
  std::lock_guard lk(mu_);
  return sendLocked("MSG", body);
}

// Moves an id from waiting_ to done_. A result for an id that nobody waits for is dropped, so
// done_ does not collect answers to abandoned requests.
void Channel::fileLocked(uint32_t requestId, Result<std::string> body) {
  partial_.erase(requestId);
  partialChunks_.erase(requestId);
  if (waiting_.erase(requestId)) done_.insert_or_assign(requestId, std::move(body));
  cv_.notify_all();
}

// Keeps the first error, since later ones are usually its consequences. Waking stopCv_ lets the
// renewer leave its long wait.
void Channel::failLocked(const kel::Err& e) {
  if (!broken_) broken_ = e;
  conn_->Close();
  cv_.notify_all();
  stopCv_.notify_all();
}

Result<bool> Channel::readChunkLocked(core::SteadyTime deadline) {
  uint8_t hdr[kChunkHeader];
  const auto now = std::chrono::steady_clock::now();
  // mu_ is held during this read, so the short slice bounds how long an idle reader keeps senders
  // out. A time-out here has consumed nothing and is reported as false, not as an error.
  conn_->SetDeadline(std::min(deadline, now + kSlice));
  auto first = conn_->Read(std::span(hdr, kChunkHeader));
  if (!first) {
    conn_->SetDeadline({});
    if (platform::netx::NetFaultOf(first.err()) == platform::netx::NetFault::Timeout) return false;
    return first.err();
  }
  // A chunk has begun: the rest comes under the caller's deadline, and a time-out in
  // the middle of it leaves the stream unusable.
  conn_->SetDeadline(deadline);
  std::string raw(reinterpret_cast<const char*>(hdr), *first);
  auto fail = [&](kel::Err e) -> Result<bool> {
    conn_->SetDeadline({});
    return e;
  };
  if (raw.size() < kChunkHeader) {
    auto r =
        platform::netx::ReadFull(*conn_, std::span(hdr + raw.size(), kChunkHeader - raw.size()));
    if (r.err) return fail(r.err);
    raw.assign(reinterpret_cast<const char*>(hdr), kChunkHeader);
  }
  Chunk ch;
  auto n = ParseHeader(raw, receiveBuffer_, ch);
  if (!n) return fail(NewStatusError(status::BadTcpMessageTooLarge, n.err().Text()));
  raw.resize(kChunkHeader + *n);
  if (*n) {
    auto r = platform::netx::ReadFull(
        *conn_, std::span(reinterpret_cast<uint8_t*>(raw.data()) + kChunkHeader, *n));
    if (r.err) return fail(r.err);
  }
  conn_->SetDeadline({});
  if (ch.Type == "ERR") return ErrorOf(std::string_view(raw).substr(kChunkHeader));
  std::string plain;
  if (ch.Type == "OPN") {
    auto p = OpenAsymmetric(raw, asym_, nullptr, nullptr);
    if (!p) return p.err();
    plain = std::move(*p);
  } else if (ch.Type == "MSG" || ch.Type == "CLO") {
    Reader r(std::string_view(raw).substr(kChunkHeader));
    const uint32_t cid = r.UInt32();
    const uint32_t token = r.UInt32();
    if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken chunk");
    if (cid != channelId_)
      return NewStatusError(status::BadTcpSecureChannelUnknown, "other channel");
    // After a renewal both the old and the new token are listed, so answers sealed under either
    // can be opened until the server's first chunk under the new one.
    auto sec = recv_.find(token);
    if (sec == recv_.end())
      return NewStatusError(status::BadSecureChannelTokenUnknown, "unknown token");
    auto p = OpenSymmetric(raw, kChunkHeader + 8, sec->second);
    if (!p) return p.err();
    plain = std::move(*p);
    // The server uses the new token: the older ones are done.
    for (auto it = recv_.begin(); it != recv_.end();)
      it = it->first < token ? recv_.erase(it) : std::next(it);
  } else {
    return NewStatusError(status::BadTcpMessageTypeInvalid, "unexpected " + ch.Type);
  }
  Reader r(plain);
  const uint32_t seq = r.UInt32();
  const uint32_t rid = r.UInt32();
  if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken sequence header");
  // Open and message chunks share one count. The server's first number is accepted whatever it is,
  // and each later one must follow the last.
  if (peerSeqSeen_ && !NextSequenceOk(lastPeerSeq_, seq))
    return NewStatusError(status::BadSequenceNumberInvalid, "sequence number out of order");
  peerSeqSeen_ = true;
  lastPeerSeq_ = seq;
  std::string_view body = r.Rest();
  if (ch.Flag == 'A') {
    fileLocked(rid, ErrorOf(body));
    return true;
  }
  // The chunk has still been opened and counted in the sequence above; skipping that would make
  // the next chunk look out of order.
  if (!waiting_.count(rid)) return true;  // a late answer: nobody waits for it
  std::string& part = partial_[rid];
  // Going over a limit fails this request only. Its id leaves waiting_, so its remaining chunks
  // are dropped by the test above.
  if (part.size() + body.size() > cfg_.Limits.MaxMessage ||
      ++partialChunks_[rid] > cfg_.Limits.MaxChunks) {
    fileLocked(rid, NewStatusError(status::BadEncodingLimitsExceeded, "response too large"));
    return true;
  }
  part.append(body);
  if (ch.Flag == 'F') {
    // The body is moved out first because fileLocked erases the partial_ entry that part refers
    // to.
    std::string whole = std::move(part);
    fileLocked(rid, std::move(whole));
  }
  return true;
}

Result<std::string> Channel::Await(const core::Context& ctx, uint32_t requestId,
                                   core::SteadyTime deadline) {
  deadline = earlier(deadline, ctx);
  std::unique_lock lk(mu_);
  for (;;) {
    // Looked up before broken_ and closed_, so an answer that arrived before a failure is still
    // delivered. It is handed out once; asking again for the same id gives an error.
    if (auto it = done_.find(requestId); it != done_.end()) {
      Result<std::string> out = std::move(it->second);
      done_.erase(it);
      return out;
    }
    if (broken_) return broken_;
    if (closed_) return NewStatusError(status::BadSecureChannelClosed, "channel closed");
    if (!waiting_.count(requestId)) return Err::New("opcua: no such request");
    if (ctx.Err()) {
      waiting_.erase(requestId);
      return ctx.Err();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Giving up the id makes readChunkLocked discard the late answer, while the channel stays
      // usable.
      waiting_.erase(requestId);
      return NewStatusError(status::BadTimeout, "no response in time");
    }
    auto got = readChunkLocked(deadline);
    if (!got) {
      // A read error concerns the shared stream, so it fails the channel; the next turn of the
      // loop returns broken_.
      failLocked(got.err());
      continue;
    }
    if (!*got) {
      // Nothing came within the slice: let writers and other waiters in.
      lk.unlock();
      std::this_thread::yield();
      lk.lock();
    }
  }
}

Result<std::string> Channel::Call(const core::Context& ctx, std::string_view body,
                                  core::Duration timeout) {
  auto id = Send(body);
  if (!id) return id.err();
  // The time-out starts once the request is written, so time spent waiting for mu_ or writing is
  // not counted.
  return Await(ctx, *id, std::chrono::steady_clock::now() + timeout);
}

kel::Err Channel::openToken(const core::Context& ctx, bool renew, core::SteadyTime deadline) {
  OpenSecureChannelRequest req;
  req.Header.Timestamp = NowTicks();
  req.Header.RequestHandle = 1;
  req.Header.TimeoutHint =
      uint32_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count()));
  req.RequestType = renew ? 1 : 0;
  req.SecurityMode = cfg_.Mode;
  const std::string clientNonce = policy_->None ? std::string() : RandomBytes(kNonceLength);
  req.ClientNonce = clientNonce;
  req.RequestedLifetime = cfg_.RequestedLifetimeMs;
  Result<uint32_t> id = Err::New("opcua: not sent");
  {
    // The lock covers only the send: Await takes mu_ itself, and the mutex is not recursive.
    std::lock_guard lk(mu_);
    id = sendLocked("OPN", EncodeMessage(req));
  }
  if (!id) return id.err();
  auto body = Await(ctx, *id, deadline);
  if (!body) return body.err();
  Reader r(*body);
  const uint32_t type = MessageType(r);
  // The local variable id does not hide the namespace here, because a name before :: is looked up
  // only among namespaces, types and templates.
  if (type == id::ServiceFault) {
    ServiceFault f;
    Decode(r, f);
    return NewStatusError(f.Header.ServiceResult, "open secure channel refused");
  }
  if (type != id::OpenSecureChannelResponse)
    return Err::Newf("opcua: unexpected response type {}", type);
  OpenSecureChannelResponse resp;
  Decode(r, resp);
  if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken open response");
  if (IsBad(resp.Header.ServiceResult))
    return NewStatusError(resp.Header.ServiceResult, "open secure channel refused");
  if (!policy_->None && resp.ServerNonce.size() < kNonceLength)
    return NewStatusError(status::BadNonceInvalid, "server nonce too short");
  std::lock_guard lk(mu_);
  // Token id and send keys change under one lock, so no chunk can carry the new id with the old
  // keys. Requests sent from here on use the new token, while the previous receive keys stay in
  // recv_.
  channelId_ = resp.SecurityToken.ChannelId;
  tokenId_ = resp.SecurityToken.TokenId;
  revisedLifetime_ = resp.SecurityToken.RevisedLifetime;
  SymSecurity out{policy_, cfg_.Mode, {}}, in{policy_, cfg_.Mode, {}};
  if (!policy_->None) {
    // Our keys come from the server's nonce as secret, theirs from ours.
    out.Keys = DeriveKeys(*policy_, resp.ServerNonce, clientNonce);
    in.Keys = DeriveKeys(*policy_, clientNonce, resp.ServerNonce);
  }
  send_ = std::move(out);
  recv_[tokenId_] = std::move(in);
  if (renew) {
    ++renewals_;
    renewCv_.notify_all();
  }
  return {};
}

void Channel::renewLoop() {
  for (;;) {
    std::unique_lock lk(mu_);
    // Read afresh on each turn, since every renewal may revise it. A lifetime of 60000 ms waits 45
    // s and then allows min(15 s, 10 s) = 10 s for the exchange; zero counts as one hour.
    const auto lifetime = std::chrono::milliseconds(revisedLifetime_ ? revisedLifetime_ : 3600000);
    const auto due = std::chrono::steady_clock::now() + lifetime * 3 / 4;
    if (stopCv_.wait_until(lk, due, [&] { return stop_ || bool(broken_); })) return;
    // Released because openToken locks mu_ itself, and other callers can go on using the old token
    // meanwhile.
    lk.unlock();
    const auto deadline =
        std::chrono::steady_clock::now() + std::min<core::Duration>(lifetime / 4, 10s);
    if (kel::Err e = openToken(core::Context::Background(), true, deadline)) {
      lk.lock();
      failLocked(e);
      return;
    }
  }
}

void Channel::Close() {
  {
    std::unique_lock lk(mu_);
    if (!closed_) {
      closed_ = true;
      if (!broken_) {
        CloseSecureChannelRequest req;
        req.Header.Timestamp = NowTicks();
        // Sealed directly because sendLocked would refuse now that closed_ is set. No answer is
        // awaited, and a failed write is ignored as the connection closes next anyway.
        auto chunk = SealSymmetric("CLO", 'F', channelId_, tokenId_, send_, ++seq_, ++requestId_,
                                   EncodeMessage(req));
        conn_->SetDeadline(std::chrono::steady_clock::now() + 1s);
        if (chunk) (void)writeLocked(*chunk);
      }
      stop_ = true;
      conn_->Close();
      stopCv_.notify_all();
      cv_.notify_all();
    }
  }
  // Joined outside the lock, because the renewer needs mu_ to see stop_ and return. A thread
  // cannot join itself, hence the id check.
  if (renewer_.joinable() && renewer_.get_id() != std::this_thread::get_id()) renewer_.join();
}

uint32_t Channel::RevisedLifetimeMs() const {
  std::lock_guard lk(mu_);
  return revisedLifetime_;
}

int Channel::Renewals() const {
  std::lock_guard lk(mu_);
  return renewals_;
}

bool Channel::AwaitRenewals(int n, core::Duration limit) const {
  std::unique_lock lk(mu_);
  // Only a completed renewal signals this condition, so if renewals stop coming the call returns
  // false once limit has passed.
  return renewCv_.wait_for(lk, limit, [&] { return renewals_ >= n; });
}

bool Channel::Broken() const {
  std::lock_guard lk(mu_);
  // Reports failures only: Close by itself does not set broken_.
  return bool(broken_);
}

}  // namespace kel::platform::opcua
