// GetEndpoints over an unsecured channel: hello, open, one request, close.
#include "internal/platform/opcua/client.hpp"

#include <chrono>

#include "internal/platform/opcua/uatcp.hpp"

namespace kel::opcua {

namespace {

// Type ids of the binary encodings (namespace 0).
constexpr uint32_t kOpenSecureChannelRequest = 446;
constexpr uint32_t kOpenSecureChannelResponse = 449;
constexpr uint32_t kCloseSecureChannelRequest = 452;
constexpr uint32_t kGetEndpointsRequest = 428;
constexpr uint32_t kGetEndpointsResponse = 431;
constexpr uint32_t kServiceFault = 397;
constexpr core::Duration kDefaultBudget = std::chrono::seconds(10);

int64_t nowTicks() {
  // 100 ns ticks since 1601-01-01.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns / 100 + 116444736000000000LL;
}

NodeId numeric(uint32_t id) { return NodeId{.Numeric = id}; }

void requestHeader(Writer& w, uint32_t handle, uint32_t timeoutMs) {
  w.NodeId({});  // no authentication token before a session
  w.DateTime(nowTicks());
  w.UInt32(handle);
  w.UInt32(0);  // no diagnostics
  w.NullString();
  w.UInt32(timeoutMs);
  w.EmptyExtensionObject();
}

// The service result of a ResponseHeader; the rest is read and dropped.
kel::Err responseHeader(Reader& r) {
  r.DateTime();
  r.UInt32();
  const uint32_t result = r.UInt32();
  r.SkipDiagnosticInfo();
  r.StringArray();
  r.SkipExtensionObject();
  if (r.Err()) return r.Err();
  if (result & 0x80000000u) return NewStatusError(result, "service failed");
  return {};
}

// The response's type id, refusing a ServiceFault (its header's status) and anything
// but want.
kel::Err responseType(Reader& r, uint32_t want) {
  NodeId t = r.NodeId();
  if (r.Err()) return r.Err();
  if (t.Namespace == 0 && t.IdKind == NodeId::Kind::Numeric && t.Numeric == kServiceFault) {
    if (kel::Err e = responseHeader(r)) return e;
    return Err::New("opcua: service fault");
  }
  if (t.Namespace != 0 || t.IdKind != NodeId::Kind::Numeric || t.Numeric != want)
    return Err::Newf("opcua: unexpected response type {}", t.Numeric);
  return {};
}

class channel {
 public:
  channel(netx::Conn& c, Limits lim) : c_(c), lim_(lim) {}

  kel::Err hello(std::string_view url) {
    Writer w;
    w.UInt32(0);  // protocol version
    w.UInt32(lim_.ReceiveBuffer);
    w.UInt32(lim_.SendBuffer);
    w.UInt32(uint32_t(lim_.MaxMessage));
    w.UInt32(uint32_t(lim_.MaxChunks));
    w.String(url);
    if (kel::Err e = send("HEL", w.Bytes())) return e;
    auto ch = ReadChunk(c_, lim_.ReceiveBuffer);
    if (!ch) return ch.err();
    if (ch->Type == "ERR") return ErrorOf(ch->Body);
    if (ch->Type != "ACK") return Err::New("opcua: no acknowledge to hello");
    Reader r(ch->Body);
    r.UInt32();
    r.UInt32();
    const uint32_t peerReceive = r.UInt32();
    if (r.Err()) return r.Err();
    if (peerReceive < 8192) return Err::New("opcua: peer's receive buffer too small");
    return {};
  }

  kel::Err open(uint32_t lifetimeMs) {
    Writer w;
    w.UInt32(0);  // no channel yet
    w.String(kSecurityPolicyNone);
    w.NullString();  // sender certificate
    w.NullString();  // receiver thumbprint
    sequence(w);
    w.NodeId(numeric(kOpenSecureChannelRequest));
    requestHeader(w, 1, lifetimeMs);
    w.UInt32(0);  // client protocol version
    w.UInt32(0);  // issue
    w.UInt32(1);  // security mode None
    w.NullString();
    w.UInt32(lifetimeMs);
    if (kel::Err e = send("OPN", w.Bytes())) return e;
    auto body = message("OPN", true);
    if (!body) return body.err();
    Reader r(*body);
    if (kel::Err e = responseType(r, kOpenSecureChannelResponse)) return e;
    if (kel::Err e = responseHeader(r)) return e;
    r.UInt32();  // server protocol version
    channelId_ = r.UInt32();
    tokenId_ = r.UInt32();
    r.DateTime();
    r.UInt32();
    r.ByteString();
    return r.Err();
  }

  Result<std::vector<EndpointDescription>> getEndpoints(std::string_view url, uint32_t tmo) {
    Writer w;
    symmetric(w);
    w.NodeId(numeric(kGetEndpointsRequest));
    requestHeader(w, 2, tmo);
    w.String(url);
    w.Int32(0);  // locale ids
    w.Int32(0);  // profile uris
    if (kel::Err e = send("MSG", w.Bytes())) return e;
    auto body = message("MSG", false);
    if (!body) return body.err();
    return decodeEndpoints(*body);
  }

  void close() {
    Writer w;
    symmetric(w);
    w.NodeId(numeric(kCloseSecureChannelRequest));
    requestHeader(w, 3, 0);
    send("CLO", w.Bytes());  // no answer comes; a failure changes nothing
  }

 private:
  kel::Err send(std::string_view type, std::string_view body) {
    std::string chunk = EncodeChunk(type, 'F', body);
    auto w = c_.Write(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
    return w ? kel::Err() : w.err();
  }

  void sequence(Writer& w) {
    w.UInt32(++seq_);
    w.UInt32(++requestId_);
  }
  void symmetric(Writer& w) {
    w.UInt32(channelId_);
    w.UInt32(tokenId_);
    sequence(w);
  }

  // The body of one whole message of type want, over its chunks, after each chunk's
  // security and sequence headers.
  Result<std::string> message(std::string_view want, bool asymmetric) {
    std::string out;
    for (size_t n = 0; n < lim_.MaxChunks; ++n) {
      auto ch = ReadChunk(c_, lim_.ReceiveBuffer);
      if (!ch) return ch.err();
      if (ch->Type == "ERR") return ErrorOf(ch->Body);
      if (ch->Type != want) return Err::Newf("opcua: {} where {} was expected", ch->Type, want);
      Reader r(ch->Body);
      r.UInt32();  // channel id
      if (asymmetric) {
        r.String();
        r.ByteString();
        r.ByteString();
      } else {
        r.UInt32();  // token id
      }
      r.UInt32();  // sequence number
      r.UInt32();  // request id
      if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken chunk");
      if (ch->Flag == 'A') return ErrorOf(r.Rest());
      if (out.size() + r.Left() > lim_.MaxMessage)
        return Err::New("opcua: message over the size limit");
      out.append(r.Rest());
      if (ch->Flag == 'F') return out;
    }
    return Err::New("opcua: message over the chunk limit");
  }

  netx::Conn& c_;
  Limits lim_;
  uint32_t channelId_ = 0;
  uint32_t tokenId_ = 0;
  uint32_t seq_ = 0;
  uint32_t requestId_ = 0;
};

ApplicationDescription application(Reader& r) {
  ApplicationDescription a;
  a.ApplicationUri = r.String();
  a.ProductUri = r.String();
  a.ApplicationName = r.LocalizedText();
  a.ApplicationType = r.UInt32();
  a.GatewayServerUri = r.String();
  a.DiscoveryProfileUri = r.String();
  a.DiscoveryUrls = r.StringArray();
  return a;
}

}  // namespace

Result<std::vector<EndpointDescription>> decodeEndpoints(std::string_view body) {
  Reader r(body);
  if (kel::Err e = responseType(r, kGetEndpointsResponse)) return e;
  if (kel::Err e = responseHeader(r)) return e;
  std::vector<EndpointDescription> out;
  // Every description takes at least 38 bytes (its strings null, arrays empty).
  const size_t n = r.ArrayLength(38);
  out.reserve(n);
  for (size_t i = 0; i < n && !r.Err(); ++i) {
    EndpointDescription e;
    e.EndpointUrl = r.String();
    e.Server = application(r);
    e.ServerCertificate = r.ByteString();
    e.SecurityMode = r.UInt32();
    e.SecurityPolicyUri = r.String();
    const size_t tokens = r.ArrayLength(20);
    for (size_t j = 0; j < tokens && !r.Err(); ++j) {
      UserTokenPolicy p;
      p.PolicyId = r.String();
      p.TokenType = r.UInt32();
      p.IssuedTokenType = r.String();
      p.IssuerEndpointUrl = r.String();
      p.SecurityPolicyUri = r.String();
      e.UserIdentityTokens.push_back(std::move(p));
    }
    e.TransportProfileUri = r.String();
    e.SecurityLevel = r.Byte();
    out.push_back(std::move(e));
  }
  if (r.Err()) return Err::Wrap(r.Err(), "opcua: broken endpoint list");
  return out;
}

Result<std::string> HostPort(std::string_view url) {
  constexpr std::string_view scheme = "opc.tcp://";
  if (url.substr(0, scheme.size()) != scheme) return Err::New("opcua: not an opc.tcp:// URL");
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return Err::New("opcua: the URL names no host");
  std::string host, port;
  if (netx::SplitHostPort(std::string(rest), &host, &port)) return std::string(rest);
  return netx::JoinHostPort(std::string(rest), 4840);
}

Result<std::vector<EndpointDescription>> GetEndpoints(const core::Context& ctx,
                                                      std::string_view url,
                                                      core::Duration connectTimeout,
                                                      const netx::DialFunc& dial) {
  auto addr = HostPort(url);
  if (!addr) return addr.err();
  auto c = dial ? dial(ctx, *addr, connectTimeout) : netx::DialTCP(ctx, *addr, connectTimeout);
  if (!c) return c.err();
  core::Duration budget = kDefaultBudget;
  if (auto d = ctx.Deadline()) budget = *d - std::chrono::steady_clock::now();
  const auto tmo = uint32_t(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(budget).count()));
  Result<std::vector<EndpointDescription>> out = Err::New("opcua: not asked");
  {
    netx::Exchange x(**c, ctx, budget);
    channel ch(**c, Limits{});
    kel::Err e = ch.hello(url);
    if (!e) e = ch.open(60000);
    if (!e) {
      out = ch.getEndpoints(url, tmo);
      ch.close();
    }
    if (e)
      out = x.Fix(e);
    else if (!out)
      out = x.Fix(out.err());
  }
  (*c)->Close();
  return out;
}

}  // namespace kel::opcua
