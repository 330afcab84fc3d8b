// The server's secure channel on one connection: HEL/ACK, OPN (issue and renew) under
// the endpoint's policy, symmetric MSG chunks, CLO. Everything runs on the connection's
// strand; one write is in flight and the queue behind it is bounded.
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/opcua/srvconn.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/platform/opcua/uatcp.hpp"

namespace kel::platform::opcua::srv {

using namespace std::chrono_literals;
using boost::system::error_code;

namespace {
// Serves one client connection as a loop: readHeader, onHeader, onBody, one handler, then the next
// readHeader. Since a chunk is finished before the next read starts, the handlers can parse raw_
// in place. Replies go through a queue that write fills and onWrite drains, which keeps chunks in
// the order of their sequence numbers. There are two ways out: shut drops the socket at once,
// while fail queues an ERR chunk and lets onWrite shut down after it. Pending operations hold a
// shared pointer to the connection, so it outlives them.
constexpr size_t kMaxQueued = 256;  // chunks waiting for the socket
constexpr auto kOpenWithin = 10s;   // HEL and OPN must come this soon
}  // namespace

Conn::Conn(Server::Impl& s, tcp::socket sock)
    : s_(s), sock_(std::move(sock)), timer_(sock_.get_executor()) {
  error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) peer_ = ep.address().to_string();
}

// Kept out of the constructor because shared_from_this needs a shared_ptr that already owns the
// object.
void Conn::Start() {
  timer_.expires_after(kOpenWithin);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    // Cancelling the timer arrives here as an error. The open_ test covers an expiry that was
    // already queued when the channel opened.
    if (!ec && !self->open_) self->Close();
  });
  readHeader();
}

// Posted to the socket's executor, so callers elsewhere never touch the connection's state
// directly.
void Conn::Close() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->shut(); });
}

// Can be reached from several failing handlers, so down_ lets the work happen once. Sessions are
// dropped only if a channel id was given out, 0 meaning none.
void Conn::shut() {
  if (down_) return;
  down_ = true;
  error_code ec;
  timer_.cancel();
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  if (channelId_) s_.dropChannelSessions(channelId_);
  s_.forget(this);
}

void Conn::readHeader() {
  if (down_) return;
  raw_.assign(kChunkHeader, '\0');
  asio::async_read(sock_, asio::buffer(raw_.data(), kChunkHeader),
                   [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
}

void Conn::onHeader(error_code ec) {
  if (ec) return shut();
  Chunk ch;
  auto n = ParseHeader(raw_, receiveBuffer_, ch);
  if (!n) return fail(status::BadTcpMessageTooLarge, n.err().Text());
  type_ = ch.Type;
  flag_ = ch.Flag;
  // With no body to wait for, the chunk is handled directly.
  if (*n == 0) return onBody({});
  // The header stays in front of the body, because the functions that open a chunk are given the
  // whole of it.
  raw_.resize(kChunkHeader + *n);
  asio::async_read(sock_, asio::buffer(raw_.data() + kChunkHeader, *n),
                   [self = shared_from_this()](error_code e, size_t) { self->onBody(e); });
}

void Conn::onBody(error_code ec) {
  if (ec) return shut();
  std::string_view body = std::string_view(raw_).substr(kChunkHeader);
  if (type_ == "HEL") {
    hello(body);
  } else if (!helloDone_) {
    return fail(status::BadTcpMessageTypeInvalid, "hello expected");
  } else if (type_ == "OPN") {
    openChannel();
  } else if (type_ == "MSG" || type_ == "CLO") {
    message();
  } else {
    return fail(status::BadTcpMessageTypeInvalid, "unexpected " + type_);
  }
  // After a failure nothing more is read; the pending ERR write ends the connection.
  if (!down_ && !closing_) readHeader();
}

void Conn::hello(std::string_view body) {
  if (helloDone_) return fail(status::BadTcpMessageTypeInvalid, "second hello");
  Reader r(body);
  r.UInt32();  // protocol version
  const uint32_t peerReceive = r.UInt32();
  const uint32_t peerSend = r.UInt32();
  peerMaxMessage_ = r.UInt32();
  peerMaxChunks_ = r.UInt32();
  const std::string url = r.String();
  if (r.Err() || url.size() > 4096) return fail(status::BadTcpInternalError, "broken hello");
  if (peerReceive < 8192 || peerSend < 8192)
    return fail(status::BadTcpInternalError, "buffers below 8192 bytes");
  const Limits& lim = s_.cfg.Buffers;
  // The directions cross over: what the peer can receive limits what is sent here. A peer
  // receiving 16384 against an own limit of 65536 gives a sendBuffer_ of 16384.
  sendBuffer_ = std::min(peerReceive, lim.SendBuffer);
  receiveBuffer_ = std::min(peerSend, lim.ReceiveBuffer);
  Writer w;
  w.UInt32(0);
  w.UInt32(receiveBuffer_);
  w.UInt32(sendBuffer_);
  w.UInt32(uint32_t(lim.MaxMessage));
  w.UInt32(uint32_t(lim.MaxChunks));
  helloDone_ = true;
  write(EncodeChunk("ACK", 'F', w.Bytes()));
}

// Mode 0 matches any mode, which lets openChannel test the policy before it has decoded the
// requested mode. Policies are compared by address, and a None endpoint counts as mode 1 whatever
// its Mode says.
const ServerEndpoint* Conn::offered(const Policy* p, uint32_t mode) const {
  for (const ServerEndpoint& e : s_.cfg.Endpoints) {
    const Policy* ep = e.SecurityPolicy ? e.SecurityPolicy : &NonePolicy();
    const uint32_t em = ep->None ? 1 : e.Mode;
    if (ep == p && (mode == 0 || em == mode)) return &e;
  }
  return nullptr;
}

void Conn::openChannel() {
  // The policy is checked before anything is decrypted.
  Reader hr(std::string_view(raw_).substr(kChunkHeader));
  const uint32_t cid = hr.UInt32();
  const std::string uri = hr.String();
  if (hr.Err()) return fail(status::BadTcpInternalError, "broken security header");
  const Policy* p = PolicyByUri(uri);
  // None is always open for discovery; the services check what else it may do.
  if (!p || (!p->None && !offered(p, 0)))
    return fail(status::BadSecurityPolicyRejected, "policy not offered");
  if (open_ && (p != policy_ || cid != channelId_))
    return fail(status::BadSecurityChecksFailed, "renewal of another channel");
  AsymSecurity a;
  a.P = p;
  if (!p->None) {
    a.OwnCertificate = s_.own.Der;
    a.OwnKey = s_.cfg.PrivateKey;
    // A renewal uses the certificate and key kept from the issue. On the issue they are still
    // empty, and the certificate comes back through sender.
    if (open_) {
      a.PeerCertificate = clientCert_;
      a.PeerKey = asym_.PeerKey;
    }
  }
  std::string sender;
  auto plain = OpenAsymmetric(raw_, a, &sender, nullptr);
  if (!plain) {
    const auto* se = As<StatusError>(plain.err());
    return fail(se ? se->Status : status::BadSecurityChecksFailed, plain.err().Text());
  }
  Certificate client;
  if (!p->None && !open_) {
    auto c = ParseCertificate(sender);
    if (!c) return fail(status::BadSecurityChecksFailed, "client certificate unreadable");
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (now < c->NotBefore || now > c->NotAfter)
      return fail(status::BadSecurityChecksFailed, "client certificate out of its validity");
    if (s_.cfg.TrustClient) {
      const uint32_t st = s_.cfg.TrustClient(*c);
      if (IsBad(st)) return fail(st, "client certificate not trusted");
    }
    client = std::move(*c);
  }
  Reader r(*plain);
  const uint32_t seq = r.UInt32();
  const uint32_t rid = r.UInt32();
  const uint32_t type = MessageType(r);
  OpenSecureChannelRequest req;
  Decode(r, req);
  if (r.Err() || type != id::OpenSecureChannelRequest)
    return fail(status::BadDecodingError, "broken open request");
  // The first number is accepted as it comes. OPN and MSG chunks share this counter, so a renewal
  // has to fit into the running sequence.
  if (peerSeqSeen_ && !NextSequenceOk(lastPeerSeq_, seq))
    return fail(status::BadSequenceNumberInvalid, "sequence number out of order");
  peerSeqSeen_ = true;
  lastPeerSeq_ = seq;
  const bool renew = req.RequestType == 1;
  // The first request must be an issue and each later one a renewal.
  if (renew != open_) return fail(status::BadSecurityChecksFailed, "issue or renew out of turn");
  const uint32_t mode = p->None ? 1 : req.SecurityMode;
  if (!p->None && !offered(p, mode))
    return fail(status::BadSecurityModeRejected, "mode not offered");
  if (!p->None && req.ClientNonce.size() != kNonceLength)
    return fail(status::BadNonceInvalid, "client nonce of the wrong length");
  if (!open_) {
    {
      // The counter belongs to the server and is shared by its connections. On wrap-around 0 is
      // skipped, since shut reads it as no channel.
      std::lock_guard lk(s_.mu);
      channelId_ = ++s_.nextChannel;
      if (channelId_ == 0) channelId_ = ++s_.nextChannel;
    }
    policy_ = p;
    mode_ = mode;
    if (!p->None) {
      clientCert_ = client.Der;
      asym_ = {p, s_.own.Der, s_.cfg.PrivateKey, client.Der, client.PublicKey};
    } else {
      asym_.P = p;
    }
  } else if (mode != mode_) {
    return fail(status::BadSecurityModeRejected, "mode changed on renewal");
  }
  // A request of 0 gets the full 3600000 ms, and 5000 is raised to 10000.
  const uint32_t lifetime =
      std::clamp<uint32_t>(req.RequestedLifetime ? req.RequestedLifetime : 3600000, 10000, 3600000);
  const std::string serverNonce = p->None ? std::string() : RandomBytes(kNonceLength);
  OpenSecureChannelResponse resp;
  resp.Header.Timestamp = NowTicks();
  resp.Header.RequestHandle = req.Header.RequestHandle;
  resp.SecurityToken.ChannelId = channelId_;
  resp.SecurityToken.TokenId = ++tokenId_;
  resp.SecurityToken.CreatedAt = NowTicks();
  resp.SecurityToken.RevisedLifetime = lifetime;
  resp.ServerNonce = serverNonce;
  auto chunk = SealAsymmetric(channelId_, asym_, ++seq_, rid, EncodeMessage(resp));
  if (!chunk) return fail(status::BadSecurityChecksFailed, chunk.err().Text());
  SymSecurity out{p, mode, {}}, in{p, mode, {}};
  if (!p->None) {
    // The nonces swap places between the two directions, so each direction gets its own keys.
    out.Keys = DeriveKeys(*p, req.ClientNonce, serverNonce);
    in.Keys = DeriveKeys(*p, serverNonce, req.ClientNonce);
  }
  send_ = std::move(out);
  // At most two tokens stay, so chunks sent under the previous one can still be opened after a
  // renewal.
  recv_[tokenId_] = std::move(in);
  while (recv_.size() > 2) recv_.erase(recv_.begin());
  // A quarter is added as grace: 3600000 ms expires after 4500000. This one deadline covers every
  // token held and moves with each renewal.
  tokenExpiry_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime) * 5 / 4;
  open_ = true;
  timer_.cancel();
  write(std::move(*chunk));
}

void Conn::message() {
  Reader h(std::string_view(raw_).substr(kChunkHeader));
  const uint32_t cid = h.UInt32();
  const uint32_t token = h.UInt32();
  if (h.Err()) return fail(status::BadTcpInternalError, "broken chunk");
  if (!open_ || cid != channelId_)
    return fail(status::BadTcpSecureChannelUnknown, "unknown secure channel");
  auto sec = recv_.find(token);
  if (sec == recv_.end()) return fail(status::BadSecureChannelTokenUnknown, "unknown token");
  if (std::chrono::steady_clock::now() > tokenExpiry_)
    return fail(status::BadSecureChannelTokenUnknown, "token expired");
  // The 8 bytes are the channel id and token id read above.
  auto plain = OpenSymmetric(raw_, kChunkHeader + 8, sec->second);
  if (!plain) return fail(status::BadSecurityChecksFailed, plain.err().Text());
  // A chunk under this token shows that the client has switched to it, so older tokens are
  // retired.
  for (auto it = recv_.begin(); it != recv_.end();)
    it = it->first < token ? recv_.erase(it) : std::next(it);
  Reader r(*plain);
  const uint32_t seq = r.UInt32();
  const uint32_t rid = r.UInt32();
  if (r.Err()) return fail(status::BadTcpInternalError, "broken sequence header");
  if (peerSeqSeen_ && !NextSequenceOk(lastPeerSeq_, seq))
    return fail(status::BadSequenceNumberInvalid, "sequence number out of order");
  peerSeqSeen_ = true;
  lastPeerSeq_ = seq;
  if (type_ == "CLO") {
    closing_ = true;
    return shut();
  }
  if (flag_ == 'A') {
    partial_.erase(rid);
    return;
  }
  // Chunks of different requests may interleave, so each request id collects its own body. The
  // entry is created before the count is checked, so a 17th open message fails.
  auto& part = partial_[rid];
  if (partial_.size() > 16) return fail(status::BadTcpInternalError, "too many open messages");
  const Limits& lim = s_.cfg.Buffers;
  if (part.body.size() + r.Left() > lim.MaxMessage || ++part.chunks > lim.MaxChunks)
    return fail(status::BadTcpMessageTooLarge, "request too large");
  part.body.append(r.Rest());
  if (flag_ != 'F') return;
  // Moved out before the erase, which leaves part dangling.
  std::string body = std::move(part.body);
  partial_.erase(rid);
  // The weak pointer lets a service answer later through Deliver without keeping the connection
  // alive. An empty result means nothing is sent now.
  ChannelView view{channelId_, rid, weak_from_this(), policy_, mode_, clientCert_, peer_};
  if (auto resp = s_.service(view, body)) Respond(rid, std::move(*resp));
}

void Conn::Respond(uint32_t rid, std::string body) {
  if (down_) return;
  const size_t room = SymmetricBodyRoom(send_, sendBuffer_);
  // Rounds up: 20000 bytes with room for 8000 take 3 chunks. An empty body still takes one, so the
  // client gets its final flag.
  const size_t chunks = std::max<size_t>(1, (body.size() + room - 1) / room);
  // A peer limit of 0 means no limit.
  if ((peerMaxChunks_ && chunks > peerMaxChunks_) ||
      (peerMaxMessage_ && body.size() > peerMaxMessage_)) {
    // Too large for the client: an abort chunk in place of the response.
    auto chunk = SealSymmetric("MSG", 'A', channelId_, tokenId_, send_, ++seq_, rid,
                               ErrorBody(status::BadEncodingLimitsExceeded, "response too large"));
    if (chunk) write(std::move(*chunk));
    return;
  }
  for (size_t i = 0; i < chunks; ++i) {
    const char flag = i + 1 == chunks ? 'F' : 'C';
    auto chunk = SealSymmetric("MSG", flag, channelId_, tokenId_, send_, ++seq_, rid,
                               std::string_view(body).substr(i * room, room));
    if (!chunk) return fail(status::BadInternalError, chunk.err().Text());
    write(std::move(*chunk));
  }
}

// Moves a late answer onto the connection's executor, where send_, seq_ and the queue are used.
// Respond discards it if the connection has gone down meanwhile.
void Conn::Deliver(uint32_t rid, std::string body) {
  asio::post(sock_.get_executor(), [self = shared_from_this(), rid, b = std::move(body)]() mutable {
    self->Respond(rid, std::move(b));
  });
}

void Conn::fail(uint32_t st, std::string reason) {
  // The first failure wins, so a later one can't queue a second ERR.
  if (down_ || closing_) return;
  s_.cfg.Log.Debug("OPC UA channel refused", {{"peer", peer_}, {"reason", reason}});
  closing_ = true;
  write(EncodeChunk("ERR", 'F', ErrorBody(st, reason)));
}

void Conn::write(std::string chunk) {
  if (down_) return;
  if (queue_.size() >= kMaxQueued) return shut();  // the client does not read
  queue_.push_back(std::move(chunk));
  // A size of 1 means no write was running. Otherwise onWrite picks the chunk up in its turn.
  if (queue_.size() == 1) doWrite();
}

void Conn::doWrite() {
  asio::async_write(sock_, asio::buffer(queue_.front()),
                    [self = shared_from_this()](error_code ec, size_t) { self->onWrite(ec); });
}

void Conn::onWrite(error_code ec) {
  if (ec) return shut();
  // Removed only now, because the write was using the front chunk's memory until it completed.
  queue_.pop_front();
  if (!queue_.empty()) return doWrite();
  if (closing_) shut();
}

}  // namespace kel::platform::opcua::srv
