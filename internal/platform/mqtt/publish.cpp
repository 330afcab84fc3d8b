// PUBLISH and its acknowledgements PUBACK, PUBREC, PUBREL, PUBCOMP (MQTT 5.0 3.3-3.7).
#include "internal/platform/mqtt/codec.hpp"
#include "internal/platform/mqtt/topic.hpp"
#include "internal/platform/mqtt/wire.hpp"

namespace kel::platform::mqtt {

namespace {
// Encodes and decodes PUBLISH and the four short packets that acknowledge it. Sending works on a
// PublishView, and a full Publish is wrapped in such a view first, so both take the same path. The
// body size is computed before anything is written, because the fixed header carries it, so the
// size function and the encoder must change together. Decoding checks header flags, then fields in
// wire order, and returns the first error it meets.
size_t PublishViewBodySize(const PublishView& p, Version v) {
  size_t n = 2 + p.topic.size() + (p.qos > 0 ? 2 : 0) + p.payload.size();
  if (v == Version::V5) {
    size_t pl = p.props ? PropertiesSize(*p.props) : 0;
    n += VarIntSize(static_cast<uint32_t>(pl)) + pl;
  }
  return n;
}

}  // namespace

// Size of the whole frame. Topic "a/b" with payload "hi" at QoS 0 in 3.1.1 has a body of 2 + 3 + 2
// = 7, which makes 9 with the type byte and a one-byte length.
size_t PublishViewSize(const PublishView& p, Version v) {
  size_t body = PublishViewBodySize(p, v);
  return 1 + VarIntSize(static_cast<uint32_t>(body)) + body;
}

// Appends to out and keeps what is there, so several frames can be collected in one buffer.
void EncodePublishView(const PublishView& p, Version v, std::string& out) {
  size_t body = PublishViewBodySize(p, v);
  out.reserve(out.size() + 1 + VarIntSize(static_cast<uint32_t>(body)) + body);
  Writer w(out);
  // QoS 1 with retain gives 0x30 | 0x02 | 0x01 = 0x33.
  w.U8(static_cast<uint8_t>(0x30 | (p.dup ? 0x08 : 0) | (p.qos << 1) | (p.retain ? 1 : 0)));
  w.VarInt(static_cast<uint32_t>(body));
  w.Str(p.topic);
  if (p.qos > 0) w.U16(p.packetId);
  if (v == Version::V5) {
    if (p.props) {
      EncodeProperties(w, *p.props);
    } else {
      // A null props still needs the zero length byte, which the size function counts as well.
      w.U8(0);
    }
  }
  w.Raw(p.payload);
}

namespace codec {

Result<Publish> DecodePublish(std::string_view body, uint8_t flags, Version v,
                              const DecodeLimits& lim) {
  Publish p;
  p.dup = flags & 0x08;
  p.qos = (flags >> 1) & 0x03;
  p.retain = flags & 0x01;
  if (p.qos == 3) return ProtoErr(ReasonCode::MalformedPacket, "PUBLISH with QoS 3");
  if (p.qos == 0 && p.dup) return ProtoErr(ReasonCode::MalformedPacket, "DUP set on QoS 0");
  Reader r(body);
  std::string_view topic;
  if (!r.StrView(topic, "topic name")) return r.err();
  if (topic.empty() && v != Version::V5)
    return ProtoErr(ReasonCode::TopicNameInvalid, "empty topic name");
  if (!topic.empty()) {
    if (Err e = CheckTopicName(topic, lim.maxTopicLength, lim.maxTopicLevels)) return e;
  }
  if (p.qos > 0) {
    if (!r.U16(p.packetId)) return r.err();
    if (p.packetId == 0) return ProtoErr(ReasonCode::ProtocolError, "packet identifier 0");
  }
  if (v == Version::V5 && !DecodeProperties(r, PropContext::Publish, p.props, lim)) return r.err();
  // The topic was only a view into body until now; it is copied once the checks on it and the
  // properties have passed.
  p.topic.assign(topic);
  p.payload.assign(r.Rest());
  // In 3.1.1 the indicator is never set, so the payload is not examined.
  if (p.props.payloadFormat == 1 && !ValidMqttUTF8(p.payload))
    return ProtoErr(ReasonCode::PayloadFormatInvalid, "payload is not UTF-8");
  return p;
}

// The view points at p.props, so p must outlive it.
PublishView ViewOf(const Publish& p) {
  return {p.topic, p.payload, p.qos, p.retain, p.dup, p.packetId, &p.props};
}

size_t PublishBodySize(const Publish& p, Version v) { return PublishViewBodySize(ViewOf(p), v); }

void EncodePublish(const Publish& p, Version v, std::string& out) {
  EncodePublishView(ViewOf(p), v, out);
}

Result<Ack> DecodeAck(PacketType t, std::string_view body, uint8_t flags, Version v,
                      const DecodeLimits& lim) {
  uint8_t want = t == PacketType::Pubrel ? 0x02 : 0x00;
  if (flags != want)
    return ProtoErrf(ReasonCode::MalformedPacket, "{} header flags {}", PacketTypeName(t), flags);
  Ack a;
  a.type = t;
  Reader r(body);
  if (!r.U16(a.packetId)) return r.err();
  if (a.packetId == 0) return ProtoErr(ReasonCode::ProtocolError, "packet identifier 0");
  // In version 5 the body length picks the form: 2 bytes mean Success, a third byte is the reason,
  // and anything after that is properties. A third byte in 3.1.1 is left for ExpectEnd.
  if (v == Version::V5 && r.Remaining() > 0) {
    uint8_t rc = 0;
    if (!r.U8(rc)) return r.err();
    if (!KnownReason(rc)) return ProtoErrf(ReasonCode::MalformedPacket, "reason code 0x{:02X}", rc);
    a.reason = static_cast<ReasonCode>(rc);
    if (r.Remaining() > 0 && !DecodeProperties(r, PropContext::Ack, a.props, lim)) return r.err();
  }
  if (Err e = ExpectEnd(r, PacketTypeName(t))) return e;
  return a;
}

void EncodeAck(const Ack& a, Version v, std::string& out) {
  uint8_t hdr = static_cast<uint8_t>(static_cast<uint8_t>(a.type) << 4);
  if (a.type == PacketType::Pubrel) hdr |= 0x02;
  bool props = v == Version::V5 && !PropertiesEmpty(a.props);
  // In 3.1.1 the reason and properties are dropped. A PUBACK for packet 0x1234 becomes 40 02 12
  // 34.
  if (v != Version::V5 || (a.reason == ReasonCode::Success && !props)) {
    // The short form (MQTT 5.0 3.4.2.1: reason and properties may be left out).
    char b[4] = {static_cast<char>(hdr), 2, static_cast<char>(a.packetId >> 8),
                 static_cast<char>(a.packetId)};
    out.append(b, 4);
    return;
  }
  std::string body;
  Writer w(body);
  w.U16(a.packetId);
  w.U8(static_cast<uint8_t>(a.reason));
  if (props) EncodeProperties(w, a.props);
  AppendFrame(out, hdr, body);
}

}  // namespace codec
}  // namespace kel::platform::mqtt
