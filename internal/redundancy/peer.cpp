// Signing and checking of peer calls, the replay cache, the client and server sides,
// the heartbeat route and the pairing seal. OpenSSL 3 EVP only.
#include "internal/redundancy/peer.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/core/gofmt.hpp"
#include "internal/core/random.hpp"

namespace kel::redundancy {
namespace {

// The label the pairing key is derived from; both servers of a pair must use the same
// one, so it never changes.
constexpr std::string_view kPairingLabel = "kelvanor-pair-seal";
// Stops the build when an edit changes the label's length.
static_assert(kPairingLabel.size() == 18);

// Applies in both directions, to a partner whose clock is behind and to one whose clock is ahead.
constexpr int64_t kMaxSkewMs = 30'000;
// Counted in hex characters: newNonce makes 16 random bytes, which give 32 characters.
constexpr size_t kNonceLen = 32;
constexpr size_t kGCMNonce = 12;
constexpr size_t kGCMTag = 16;

struct macCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// HMAC-SHA256 of the parts, fed one after another.
std::string hmac(std::string_view key, std::initializer_list<std::string_view> parts) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::unique_ptr<EVP_MAC_CTX, macCtxFree> c(mac ? EVP_MAC_CTX_new(mac) : nullptr);
  if (!c) return {};
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A null key tells EVP_MAC_init to keep a key set earlier, so an empty key needs a real address
  // with length 0.
  static const unsigned char empty = 0;
  const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(c.get(), k, key.size(), params) != 1) return {};
  for (std::string_view p : parts)
    if (!p.empty() &&
        EVP_MAC_update(c.get(), reinterpret_cast<const unsigned char*>(p.data()), p.size()) != 1)
      return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (EVP_MAC_final(c.get(), out, &n, sizeof out) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

// Takes digits of either case; "4f" becomes the one byte 79. An odd length or a foreign character
// gives false, and out may then hold the part decoded so far.
bool hexDecode(std::string_view s, std::string& out) {
  if (s.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

using detail::unixMs;

bool parseInt64(std::string_view s, int64_t& out) {
  // from_chars accepts a minus sign but no plus sign, so the plus is taken off first. The whole
  // text must be used up: "12x" fails, and so does a number past the int64 range.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A whole number of seconds as a duration text: "45s", "-1m5s", "1h0m0s".
std::string secondsText(int64_t s) {
  if (s == 0) return "0s";
  std::string sign = s < 0 ? "-" : "";
  // The sign is removed in unsigned arithmetic because the smallest int64 has no positive
  // counterpart. 3665 gives 1 h, 1 min and 5 s, so "1h1m5s".
  uint64_t u = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
  uint64_t h = u / 3600, m = u % 3600 / 60, sec = u % 60;
  if (h) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

// Rounded half away from zero, as a duration is rounded to a second.
int64_t roundToSeconds(int64_t ms) {
  // Division cuts toward zero and the remainder keeps the sign: -1500 gives -1 and -500, and so
  // -2. Looking at the remainder, not adding 500 first, also keeps a saturated difference from
  // overflowing.
  const int64_t s = ms / 1000, rem = ms % 1000;
  if (rem >= 500) return s + 1;
  if (rem <= -500) return s - 1;
  return s;
}

// Nonces of accepted requests until their window has passed; one per process.
struct replayCache {
  std::mutex mu;
  std::unordered_map<std::string, int64_t> expiry;  // nonce -> Unix ms
};

replayCache& replays() {
  // Built at first use and shared by all nodes of the process; the mutex inside guards the map.
  static replayCache c;
  return c;
}

// The three signature headers in the order they are set.
std::array<std::pair<std::string_view, std::string>, 3> sigHeaders(
    std::string_view secret, std::string_view method, std::string_view uri, std::string_view nonce,
    std::string_view body, core::WallTime now) {
  // The same text goes into the signature and the header. The receiver signs the header's text as
  // it stands, so the two must match byte for byte.
  std::string t = std::to_string(unixMs(now));
  std::string sig = sign(secret, method, uri, t, nonce, body);
  return {{{kTimeHeader, std::move(t)},
           {kNonceHeader, std::string(nonce)},
           {kSigHeader, std::move(sig)}}};
}

std::string statusLine(int status) {
  std::string_view text = api::StatusText(status);
  // 404 gives "404 Not Found"; a status without a known text gives the bare number.
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

void plainError(api::Response& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

struct cipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct cipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

Err sslErr(std::string_view what) { return Err::Newf("pairing seal: {} failed", what); }

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string sign(std::string_view secret, std::string_view method, std::string_view uri,
                 std::string_view timeText, std::string_view nonce, std::string_view body) {
  // checkSig builds the same text and must change together with this one. The body comes last, so
  // newlines in it cannot shift the fields before it. An answer has "response" in place of the
  // method, so a signed request cannot pass as an answer.
  std::string mac = hmac(secret, {method, "\n", uri, "\n", timeText, "\n", nonce, "\n", body});
  return core::HexEncode(mac.data(), mac.size());
}

std::string newNonce() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) core::RandomBytes(b, sizeof b);
  return core::HexEncode(b, sizeof b);
}

void setSig(httpc::Headers& h, std::string_view secret, std::string_view method,
            std::string_view uri, std::string_view nonce, std::string_view body,
            core::WallTime now) {
  for (auto& [k, v] : sigHeaders(secret, method, uri, nonce, body, now)) {
    // Header names match in any case, so an entry spelled differently is removed too and the
    // partner finds one value for each signature header.
    std::erase_if(h, [&](const auto& kv) { return api::EqualFold(kv.first, k); });
    h.emplace_back(std::string(k), std::move(v));
  }
}

Err checkSig(const HeaderGet& header, std::string_view secret, std::string_view method,
             std::string_view uri, bool replay, std::string_view expectedNonce,
             std::string_view body, core::WallTime now) {
  // The checks run in a fixed order: time, nonce, signature and only then the replay cache. A
  // request with a bad signature therefore never adds an entry to the cache.
  const std::string timeText = header(kTimeHeader);
  int64_t sentMs = 0;
  if (!parseInt64(timeText, sentMs)) return Err::New("missing or bad timestamp");
  const int64_t nowMs = unixMs(now);
  // A difference past the int64 range is far outside the window: it saturates.
  int64_t diff = 0;
  if (__builtin_sub_overflow(nowMs, sentMs, &diff))
    diff = sentMs < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  // A difference of exactly 30000 ms still passes, 30001 does not. A positive value means the
  // message was stamped before this server's now; 65000 is reported as "1m5s".
  if (diff > kMaxSkewMs || diff < -kMaxSkewMs) {
    return Err::Newf("clock differs from partner by {} (max {}): check NTP on both servers",
                     secondsText(roundToSeconds(diff)), secondsText(kMaxSkewMs / 1000));
  }
  // Authorize passes the request's own nonce as the expected one, so there only the length is
  // really tested, and it is what refuses a missing header. For an answer the comparison ties it
  // to the request just sent.
  if (expectedNonce.size() != kNonceLen || header(kNonceHeader) != expectedNonce)
    return Err::New("missing or bad nonce (partner runs an older version?)");
  std::string got;
  if (!hexDecode(header(kSigHeader), got)) return Err::New("bad signature");
  std::string want =
      hmac(secret, {method, "\n", uri, "\n", timeText, "\n", expectedNonce, "\n", body});
  // An empty want means the HMAC failed; without that test an empty signature header would match
  // it. CRYPTO_memcmp needs equal lengths, so the sizes come first, and its time does not tell
  // where the bytes differ.
  if (want.empty() || got.size() != want.size() ||
      CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
    return Err::New("bad signature (pairing secret differs?)");
  // Only requests are remembered. An answer is already bound to a nonce made for one call.
  if (replay) {
    replayCache& c = replays();
    std::lock_guard lk(c.mu);
    // Strictly past: a request exactly at the edge of its window is still refused here.
    std::erase_if(c.expiry, [&](const auto& kv) { return kv.second < nowMs; });
    // Sent at 100000, a nonce is kept up to and including 130000; from 130001 on the time check
    // refuses the request by itself. Looking up and inserting are one step under the lock, so of
    // two equal requests at the same moment only one gets through.
    auto [it, fresh] = c.expiry.emplace(std::string(expectedNonce), sentMs + kMaxSkewMs);
    if (!fresh) return Err::New("replayed request refused");
  }
  return {};
}

Result<std::string> Authorize(const api::Request& r, std::string_view secret, core::WallTime now) {
  // A body over the limit is cut and then fails the signature, which the sender made over the
  // whole body.
  std::string body = r.body.substr(0, kPeerBodyLimit);
  const std::string nonce(r.header.Get(kNonceHeader));
  HeaderGet get = [&](std::string_view n) { return std::string(r.header.Get(n)); };
  if (Err e = checkSig(get, secret, r.method, r.target, true, nonce, body, now)) return e;
  return body;
}

void Reply(api::Response& w, const api::Request& r, std::string_view secret, core::WallTime now,
           std::string_view body) {
  // Signed with the target and nonce of the request, the two values the caller kept from sending
  // it. The headers must be set before WriteHeader.
  for (auto& [k, v] :
       sigHeaders(secret, "response", r.target, r.header.Get(kNonceHeader), body, now))
    w.Header().Set(k, v);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

Result<Sent> send(const core::Context& ctx, httpc::Client& client, std::string_view secret,
                  std::string_view base, const core::Clock& clock, std::string_view method,
                  std::string_view path, std::string_view body,
                  std::function<bool(int, std::string_view)> onData) {
  while (base.ends_with('/')) base.remove_suffix(1);
  httpc::Request req;
  req.method = std::string(method);
  req.url = std::string(base) + std::string(path);
  httpc::URLParts u = httpc::ParseURL(req.url);
  if (!u.ok) return Err::Newf("parse {}: not an absolute address", core::Quote(req.url));
  Sent s;
  s.uri = u.path.empty() ? "/" : u.path;
  if (u.hasQuery) s.uri += "?" + u.query;
  // The nonce and the URI are returned with the response, because Call needs both to check the
  // answer's signature.
  s.nonce = newNonce();
  req.body = std::string(body);
  req.maxBody = kPeerBodyLimit;
  req.onData = std::move(onData);
  req.headers.emplace_back("Content-Type", "application/json");
  setSig(req.headers, secret, method, s.uri, s.nonce, body, clock.Now());
  auto resp = client.Do(ctx, req);
  if (!resp) return resp.err();
  s.resp = std::move(*resp);
  return s;
}

Result<std::string> Call(const core::Context& ctx, httpc::Client& client, std::string_view secret,
                         std::string_view base, const core::Clock& clock, std::string_view method,
                         std::string_view path, std::string_view body) {
  auto s = send(ctx, client, secret, base, clock, method, path, body);
  if (!s) return s.err();
  const httpc::Response& resp = s->resp;
  // The status comes before the signature because error answers are plain text without signature
  // headers; checking those first would hide the partner's reason behind a timestamp error.
  if (resp.status != 200)
    return Err::Newf("partner answered {}: {}", statusLine(resp.status),
                     core::TrimSpace(resp.body));
  HeaderGet get = [&](std::string_view n) { return resp.Header(n); };
  if (Err e = checkSig(get, secret, "response", s->uri, false, s->nonce, resp.body, clock.Now()))
    return Err::Wrap(e, "partner reply");
  return std::move(s->resp.body);
}

Result<httpc::Response> Fetch(const core::Context& ctx, httpc::Client& client,
                              std::string_view secret, std::string_view base,
                              const core::Clock& clock, std::string_view path,
                              const BodySink& sink) {
  // Data of an answer other than 200 is held back from the sink, so an error text cannot end up in
  // the fetched content. The sink is captured by reference, which holds because send returns only
  // after the exchange is over.
  auto s = send(ctx, client, secret, base, clock, "GET", path, "",
                [&](int status, std::string_view data) { return status == 200 && sink(data); });
  if (!s) return s.err();
  if (s->resp.status != 200) return Err::Newf("partner answered {}", statusLine(s->resp.status));
  return std::move(s->resp);
}

Result<Status> exchange(const core::Context& ctx, httpc::Client& client, std::string_view secret,
                        std::string_view base, const core::Clock& clock, const Status& self) {
  auto body = Call(ctx, client, secret, base, clock, "POST", kHeartbeatPath, EncodeStatus(self));
  if (!body) return body.err();
  auto st = DecodeStatus(*body);
  if (!st) return Err::Wrap(st.err(), "partner reply");
  // A link that leads back to this server, or two servers set up with one name, would otherwise
  // look like a living partner.
  if (st->Server == self.Server)
    return Err::Newf("partner uses this server's own name {}", core::Quote(self.Server));
  return st;
}

void peerHandler::ServeHTTP(api::Response& w, api::Request& r) const {
  if (r.method != "POST") return plainError(w, 405, "method not allowed");
  auto body = Authorize(r, secret, now());
  if (!body) {
    // The callback is optional. It hears the detailed reason, while the caller is told only
    // "forbidden".
    if (reject) reject(body.err());
    return plainError(w, 403, "forbidden");
  }
  auto st = DecodeStatus(*body);
  if (!st) return plainError(w, 400, "bad status");
  if (st->Server == name) {
    if (reject) reject(Err::Newf("partner uses this server's own name {}", core::Quote(name)));
    return plainError(w, 409, "same server name");
  }
  // The partner's status is taken in before self() is asked, so the answer can already show what
  // this heartbeat changed.
  heard(*st);
  Reply(w, r, secret, now(), EncodeStatus(self()));
}

// The 32-byte HMAC is just the key length AES-256 needs. The label has no newline, while every
// signing text has four, so the key can never equal a request signature.
std::string pairingKey(std::string_view secret) { return hmac(secret, {kPairingLabel}); }

// The result is the 12-byte nonce, the ciphertext and the 16-byte tag in one string, so 5 bytes of
// plain text give 33. Unseal relies on this layout.
Result<std::string> Seal(std::string_view secret, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER, cipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree> c(EVP_CIPHER_CTX_new());
  if (!cipher || !c) return sslErr("cipher set-up");
  std::string key = pairingKey(secret);
  if (key.size() != 32) return sslErr("key derivation");
  std::string out(kGCMNonce + plain.size() + kGCMTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Written straight to the front of the result. GCM must not see a nonce twice under one key, and
  // the key stays the same for a secret, so each seal draws a new one and a failing random source
  // ends the call.
  if (RAND_bytes(o, kGCMNonce) != 1) return sslErr("random source");
  if (EVP_EncryptInit_ex2(c.get(), cipher.get(), bytes(key), o, nullptr) != 1)
    return sslErr("cipher set-up");
  int n = 0;
  if (!plain.empty() && EVP_EncryptUpdate(c.get(), o + kGCMNonce, &n, bytes(plain),
                                          static_cast<int>(plain.size())) != 1)
    return sslErr("encryption");
  int fin = 0;
  // The tag exists only after this call, so it has to come before the tag is read, also for an
  // empty text.
  if (EVP_EncryptFinal_ex(c.get(), o + kGCMNonce + n, &fin) != 1) return sslErr("encryption");
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kGCMTag, o + kGCMNonce + plain.size()) !=
      1)
    return sslErr("tag");
  return out;
}

Result<std::string> Unseal(std::string_view secret, std::string_view sealed) {
  if (sealed.size() < kGCMNonce) return Err::New("pairing data too short");
  const Err authFailed = Err::New("cipher: message authentication failed");
  // From 12 to 27 bytes there is a nonce but no room for a whole tag, which counts as failed
  // authentication. 28 bytes are the sealed form of an empty text.
  if (sealed.size() < kGCMNonce + kGCMTag) return authFailed;
  std::unique_ptr<EVP_CIPHER, cipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree> c(EVP_CIPHER_CTX_new());
  if (!cipher || !c) return sslErr("cipher set-up");
  std::string key = pairingKey(secret);
  if (key.size() != 32) return sslErr("key derivation");
  const std::string_view nonce = sealed.substr(0, kGCMNonce);
  const std::string_view data = sealed.substr(kGCMNonce, sealed.size() - kGCMNonce - kGCMTag);
  // A copy, because the control call below takes a pointer it may write through.
  std::string tag(sealed.substr(sealed.size() - kGCMTag));
  if (EVP_DecryptInit_ex2(c.get(), cipher.get(), bytes(key), bytes(nonce), nullptr) != 1)
    return sslErr("cipher set-up");
  std::string out(data.size(), '\0');
  int n = 0;
  if (!data.empty() && EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                         bytes(data), static_cast<int>(data.size())) != 1)
    return authFailed;
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kGCMTag, tag.data()) != 1)
    return sslErr("tag");
  int fin = 0;
  // The tag is compared here. What stands in out before this call is not yet authenticated and
  // must not be returned or used.
  if (EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) != 1)
    return authFailed;
  return out;
}

}  // namespace kel::redundancy
