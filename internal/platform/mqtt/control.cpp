// DISCONNECT and AUTH (MQTT 5.0 3.14-3.15); PINGREQ and PINGRESP have no body.
#include "internal/platform/mqtt/codec.hpp"
#include "internal/platform/mqtt/wire.hpp"

namespace kel::platform::mqtt::codec {
namespace {

// The reason code and properties both may be left out (MQTT 5.0 3.14.2.1, 3.15.2.1).
template <class P>
Result<P> decodeReasonAndProps(std::string_view body, Version v, PropContext ctx,
                               std::string_view what, const DecodeLimits& lim) {
  P p;
  // Before version 5 an empty body is the only valid one, and it yields a default P.
  if (v != Version::V5) {
    if (!body.empty()) return ProtoErrf(ReasonCode::MalformedPacket, "{} with a body", what);
    return p;
  }
  Reader r(body);
  // No bytes keep P's default reason, one byte sets the reason alone, and anything after it must
  // parse as properties.
  if (r.Remaining() > 0) {
    uint8_t rc = 0;
    // The result needs no check, since at least one byte is known to remain.
    r.U8(rc);
    if (!KnownReason(rc))
      return ProtoErrf(ReasonCode::MalformedPacket, "{} reason 0x{:02X}", what, rc);
    p.reason = static_cast<ReasonCode>(rc);
    if (r.Remaining() > 0 && !DecodeProperties(r, ctx, p.props, lim)) return r.err();
  }
  if (Err e = ExpectEnd(r, what)) return e;
  return p;
}

template <class P>
void encodeReasonAndProps(const P& p, Version v, uint8_t hdr, std::string& out) {
  std::string body;
  if (v == Version::V5) {
    Writer w(body);
    bool props = !PropertiesEmpty(p.props);
    // The reason may be left out only together with the properties, because the decoder takes the
    // first byte as the reason. Success with properties therefore still writes its byte, while
    // Success alone gives an empty body.
    if (p.reason != ReasonCode::Success || props) w.U8(static_cast<uint8_t>(p.reason));
    if (props) EncodeProperties(w, p.props);
  }
  AppendFrame(out, hdr, body);
}

}  // namespace

Result<Disconnect> DecodeDisconnect(std::string_view body, Version v, const DecodeLimits& lim) {
  return decodeReasonAndProps<Disconnect>(body, v, PropContext::Disconnect, "DISCONNECT", lim);
}

void EncodeDisconnect(const Disconnect& p, Version v, std::string& out) {
  encodeReasonAndProps(p, v, 0xE0, out);
}

Result<Auth> DecodeAuth(std::string_view body, Version v, const DecodeLimits& lim) {
  // Refused here because the shared decoder would accept an empty body under 3.1.1, which has no
  // AUTH packet.
  if (v != Version::V5) return ProtoErr(ReasonCode::MalformedPacket, "AUTH in MQTT 3.1.1");
  return decodeReasonAndProps<Auth>(body, v, PropContext::Auth, "AUTH", lim);
}

void EncodeAuth(const Auth& p, Version v, std::string& out) {
  encodeReasonAndProps(p, v, 0xF0, out);
}

}  // namespace kel::platform::mqtt::codec
