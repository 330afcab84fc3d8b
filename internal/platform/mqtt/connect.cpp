// CONNECT and CONNACK (MQTT 3.1.1 3.1-3.2, MQTT 5.0 3.1-3.2).
#include "internal/platform/mqtt/codec.hpp"
#include "internal/platform/mqtt/wire.hpp"

namespace kel::platform::mqtt::codec {

// Translates the opening packets of a connection, CONNECT and CONNACK, between body bytes and
// structs. The decoders read fields strictly in wire order through one Reader, return at the first
// failure and end with ExpectEnd, so leftover bytes are refused too. The encoders build the body
// in a local string, then pass it to AppendFrame with the packet's first byte. The version decides
// whether property blocks are present: CONNECT carries it in its own level byte, while for CONNACK
// the caller has to supply it.
Result<Connect> DecodeConnectBody(std::string_view body, uint8_t flags, const DecodeLimits& lim) {
  if (flags != 0) return ProtoErr(ReasonCode::MalformedPacket, "CONNECT header flags not 0");
  Reader r(body);
  std::string_view name;
  uint8_t level = 0, cf = 0;
  Connect c;
  if (!r.StrView(name, "protocol name") || !r.U8(level)) return r.err();
  if (name != "MQTT") {
    if (name == "MQIsdp") return ProtoErr(ReasonCode::UnsupportedProtocolVersion, "MQTT 3.1");
    return ProtoErrf(ReasonCode::UnsupportedProtocolVersion, "protocol name \"{}\"", name);
  }
  if (level != 4 && level != 5)
    return ProtoErrf(ReasonCode::UnsupportedProtocolVersion, "protocol level {}", level);
  c.version = static_cast<Version>(level);
  bool v5 = c.version == Version::V5;
  if (!r.U8(cf) || !r.U16(c.keepAlive)) return r.err();
  if (cf & 0x01) return ProtoErr(ReasonCode::MalformedPacket, "CONNECT reserved flag set");
  c.cleanStart = cf & 0x02;
  bool willFlag = cf & 0x04;
  // Bits 3 and 4 hold the will QoS: flags 0xCE give (0xCE >> 3) & 3 = 1.
  uint8_t willQoS = (cf >> 3) & 0x03;
  bool willRetain = cf & 0x20;
  bool passFlag = cf & 0x40;
  bool userFlag = cf & 0x80;
  if (willQoS == 3) return ProtoErr(ReasonCode::MalformedPacket, "will QoS 3");
  if (!willFlag && (willQoS != 0 || willRetain))
    return ProtoErr(ReasonCode::MalformedPacket, "will QoS or retain without a will");
  // Only 3.1.1 ties the password to a user name; a version 5 client may send one alone, so the two
  // are read independently below.
  if (!v5 && passFlag && !userFlag)
    return ProtoErr(ReasonCode::MalformedPacket, "password without user name");
  if (v5 && !DecodeProperties(r, PropContext::Connect, c.props, lim)) return r.err();
  if (!r.Str(c.clientId, "client identifier")) return r.err();
  if (willFlag) {
    Will w;
    w.qos = willQoS;
    w.retain = willRetain;
    if (v5 && !DecodeProperties(r, PropContext::Will, w.props, lim)) return r.err();
    if (!r.Str(w.topic, "will topic") || !r.Bin(w.payload, "will payload")) return r.err();
    if (w.props.payloadFormat == 1 && !ValidMqttUTF8(w.payload))
      return ProtoErr(ReasonCode::PayloadFormatInvalid, "will payload is not UTF-8");
    c.will = std::move(w);
  }
  if (userFlag) {
    std::string u;
    if (!r.Str(u, "user name")) return r.err();
    c.username = std::move(u);
  }
  if (passFlag) {
    std::string p;
    if (!r.Bin(p, "password")) return r.err();
    c.password = std::move(p);
  }
  if (Err e = ExpectEnd(r, "CONNECT")) return e;
  return c;
}

void EncodeConnect(const Connect& c, std::string& out) {
  std::string body;
  Writer w(body);
  bool v5 = c.version == Version::V5;
  w.Str("MQTT");
  w.U8(static_cast<uint8_t>(c.version));
  uint8_t f = 0;
  if (c.cleanStart) f |= 0x02;
  // QoS 2 with retain gives 0x04 | 0x10 | 0x20 = 0x34. The QoS is not masked, so callers must keep
  // it within 0 to 2: a 4 would land on the retain bit.
  if (c.will) f |= 0x04 | (c.will->qos << 3) | (c.will->retain ? 0x20 : 0);
  if (c.password) f |= 0x40;
  if (c.username) f |= 0x80;
  w.U8(f);
  w.U16(c.keepAlive);
  if (v5) EncodeProperties(w, c.props);
  w.Str(c.clientId);
  if (c.will) {
    if (v5) EncodeProperties(w, c.will->props);
    w.Str(c.will->topic);
    w.Str(c.will->payload);
  }
  // The user name precedes the password, the order DecodeConnectBody reads them in, although its
  // flag is the higher bit.
  if (c.username) w.Str(*c.username);
  if (c.password) w.Str(*c.password);
  AppendFrame(out, 0x10, body);
}

Result<Connack> DecodeConnack(std::string_view body, Version v, const DecodeLimits& lim) {
  Reader r(body);
  Connack c;
  uint8_t flags = 0, rc = 0;
  if (!r.U8(flags) || !r.U8(rc)) return r.err();
  if (flags & 0xFE) return ProtoErr(ReasonCode::MalformedPacket, "CONNACK reserved flags set");
  c.sessionPresent = flags & 0x01;
  if (v == Version::V5) {
    if (!KnownReason(rc)) return ProtoErrf(ReasonCode::MalformedPacket, "reason code 0x{:02X}", rc);
    c.reason = static_cast<ReasonCode>(rc);
    // A version 5 body that ends after the reason code is accepted and leaves the properties at
    // their defaults.
    if (r.Remaining() > 0 && !DecodeProperties(r, PropContext::Connack, c.props, lim))
      return r.err();
  } else {
    // 3.1.1 return codes run from 0 to 5; they are mapped to ReasonCode so that callers handle one
    // set for both versions.
    if (rc > 5) return ProtoErrf(ReasonCode::MalformedPacket, "CONNACK return code {}", rc);
    c.reason = ConnackReasonFromV311(rc);
  }
  if (Err e = ExpectEnd(r, "CONNACK")) return e;
  return c;
}

void EncodeConnack(const Connack& c, Version v, std::string& out) {
  std::string body;
  Writer w(body);
  w.U8(c.sessionPresent ? 1 : 0);
  if (v == Version::V5) {
    w.U8(static_cast<uint8_t>(c.reason));
    EncodeProperties(w, c.props);
  } else {
    w.U8(ConnackReturnCodeV311(c.reason));
  }
  AppendFrame(out, 0x20, body);
}

}  // namespace kel::platform::mqtt::codec
