// The peer protocol of a pair: every request under /peer/v1/ and every answer to one is
// signed with HMAC-SHA256 over the pair secret; requests carry a fresh nonce that a
// per-process replay cache refuses to see twice. Also the heartbeat route and the
// sealing of the pairing bundle (AES-256-GCM under a key derived from the secret).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/redundancy/role.hpp"

namespace kel::redundancy {

inline constexpr std::string_view kTimeHeader = "X-Tolvane-Time";
inline constexpr std::string_view kNonceHeader = "X-Tolvane-Nonce";
inline constexpr std::string_view kSigHeader = "X-Tolvane-Signature";
inline constexpr size_t kPeerBodyLimit = 1 << 20;
inline constexpr std::string_view kHeartbeatPath = "/peer/v1/heartbeat";

// 64 lower-case hex characters: HMAC-SHA256 of method "\n" uri "\n" time "\n" nonce "\n" body.
std::string sign(std::string_view secret, std::string_view method, std::string_view uri,
                 std::string_view timeText, std::string_view nonce, std::string_view body);
// 16 random bytes as 32 lower-case hex characters.
std::string newNonce();
void setSig(httpc::Headers& h, std::string_view secret, std::string_view method,
            std::string_view uri, std::string_view nonce, std::string_view body,
            core::WallTime now);

// The first value of a header; empty when absent.
using HeaderGet = std::function<std::string(std::string_view name)>;
// method is "response" for an answer; replay is on for requests only.
Err checkSig(const HeaderGet& header, std::string_view secret, std::string_view method,
             std::string_view uri, bool replay, std::string_view expectedNonce,
             std::string_view body, core::WallTime now);

// Checks a signed request against its target as received; returns its body (at most
// 1 MiB of it is taken, so a longer body fails the signature).
Result<std::string> Authorize(const api::Request& r, std::string_view secret, core::WallTime now);
// Writes body as a signed 200 answer to r.
void Reply(api::Response& w, const api::Request& r, std::string_view secret, core::WallTime now,
           std::string_view body);

// One signed request as sent, with what its answer must repeat.
struct Sent {
  httpc::Response resp;
  std::string uri;
  std::string nonce;
};
// onData, when set, receives the answer's body as it arrives (see httpc::Request).
Result<Sent> send(const core::Context& ctx, httpc::Client& client, std::string_view secret,
                  std::string_view base, const core::Clock& clock, std::string_view method,
                  std::string_view path, std::string_view body,
                  std::function<bool(int, std::string_view)> onData = nullptr);
// A signed call; the answer's signature is checked and its body returned.
Result<std::string> Call(const core::Context& ctx, httpc::Client& client, std::string_view secret,
                         std::string_view base, const core::Clock& clock, std::string_view method,
                         std::string_view path, std::string_view body);
// Receives the body of a plain download as it arrives; returning false ends it.
using BodySink = std::function<bool(std::string_view)>;
// A signed GET whose 200 answer is an unsigned download streamed to sink. The response
// returned carries the status and headers (its body stays empty).
Result<httpc::Response> Fetch(const core::Context& ctx, httpc::Client& client,
                              std::string_view secret, std::string_view base,
                              const core::Clock& clock, std::string_view path,
                              const BodySink& sink);
// One heartbeat over one link: sends self, returns the partner's status.
Result<Status> exchange(const core::Context& ctx, httpc::Client& client, std::string_view secret,
                        std::string_view base, const core::Clock& clock, const Status& self);

// The heartbeat route. Refusals are plain text, unsigned.
struct peerHandler {
  std::string secret;
  std::string name;
  std::function<core::WallTime()> now;
  std::function<Status()> self;
  std::function<void(const Status&)> heard;
  std::function<void(const Err&)> reject;

  void ServeHTTP(api::Response& w, api::Request& r) const;
};

// The AES-256 key of the pairing bundle, derived from the pair secret.
std::string pairingKey(std::string_view secret);
// 12-byte nonce, ciphertext, 16-byte tag.
Result<std::string> Seal(std::string_view secret, std::string_view plain);
Result<std::string> Unseal(std::string_view secret, std::string_view sealed);

namespace detail {
// Milliseconds since the Unix epoch, as the heartbeat and the signed headers carry them.
inline int64_t unixMs(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace detail

}  // namespace kel::redundancy
