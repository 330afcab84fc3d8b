// GetEndpoints over an unsecured channel: hello, open, one request, close.
#include "internal/platform/opcua/client.hpp"

#include <chrono>

#include "internal/platform/opcua/channel.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/platform/opcua/uatcp.hpp"

namespace kel::platform::opcua {

namespace {
// Asks a server for its endpoints over a short-lived channel and turns the answer into a list or
// an error. GetEndpoints gets the dial address from HostPort, connects, opens a channel without
// security, makes one call and closes it before decodeEndpoints reads the body. One budget, taken
// from the context or this default, covers everything after the connection is made.
constexpr core::Duration kDefaultBudget = std::chrono::seconds(10);
}  // namespace

// The leading type id decides how the rest is read, so a fault is recognised before any endpoint
// field is decoded. A fault and a bad result in a normal response both become status errors.
Result<std::vector<EndpointDescription>> decodeEndpoints(std::string_view body) {
  Reader r(body);
  const uint32_t type = MessageType(r);
  if (type == id::ServiceFault) {
    ServiceFault f;
    Decode(r, f);
    if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken endpoint list");
    return Err::Wrap(NewStatusError(f.Header.ServiceResult, "service failed"),
                     "opcua: service fault");
  }
  if (type != id::GetEndpointsResponse)
    return Err::Newf("opcua: unexpected response type {}", type);
  GetEndpointsResponse resp;
  Decode(r, resp);
  if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken endpoint list");
  if (IsBad(resp.Header.ServiceResult))
    return NewStatusError(resp.Header.ServiceResult, "service failed");
  return std::move(resp.Endpoints);
}

Result<std::string> HostPort(std::string_view url) {
  constexpr std::string_view scheme = "opc.tcp://";
  if (url.substr(0, scheme.size()) != scheme) return Err::New("opcua: not an opc.tcp:// URL");
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return Err::New("opcua: the URL names no host");
  std::string host, port;
  if (platform::netx::SplitHostPort(std::string(rest), &host, &port)) return std::string(rest);
  return platform::netx::JoinHostPort(std::string(rest), 4840);
}

Result<std::vector<EndpointDescription>> GetEndpoints(const core::Context& ctx,
                                                      std::string_view url,
                                                      core::Duration connectTimeout,
                                                      const platform::netx::DialFunc& dial) {
  auto addr = HostPort(url);
  if (!addr) return addr.err();
  auto c =
      dial ? dial(ctx, *addr, connectTimeout) : platform::netx::DialTCP(ctx, *addr, connectTimeout);
  if (!c) return c.err();
  core::Duration budget = kDefaultBudget;
  if (auto d = ctx.Deadline()) budget = *d - std::chrono::steady_clock::now();
  // The derived context carries the deadline through both Open and Call, so passing the full
  // budget to Call again cannot extend the total.
  auto [bctx, cancel] = core::WithTimeout(ctx, budget);
  ChannelConfig cfg;
  cfg.EndpointUrl = std::string(url);
  cfg.RequestedLifetimeMs = 60000;
  auto ch = Channel::Open(bctx, std::move(*c), std::move(cfg));
  if (!ch) {
    // The caller's own cancellation or deadline is reported first, since the channel error is then
    // often just its effect.
    kel::Err e = ctx.Err() ? ctx.Err() : bctx.Err() ? bctx.Err() : ch.err();
    cancel();
    return e;
  }
  GetEndpointsRequest req;
  req.Header.Timestamp = NowTicks();
  req.Header.RequestHandle = 1;
  req.Header.TimeoutHint = uint32_t(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(budget).count()));
  req.EndpointUrl = std::string(url);
  auto body = (*ch)->Call(bctx, EncodeMessage(req), budget);
  (*ch)->Close();
  cancel();
  if (!body) {
    if (ctx.Err()) return ctx.Err();
    const auto* st = As<StatusError>(body.err());
    // A time-out inside the channel is reported as the same error an expired context gives, so
    // callers have one case to test.
    if (st && st->Status == status::BadTimeout) return core::DeadlineExceeded();
    return body.err();
  }
  return decodeEndpoints(*body);
}

}  // namespace kel::platform::opcua
