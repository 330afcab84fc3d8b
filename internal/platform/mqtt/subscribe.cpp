// SUBSCRIBE, SUBACK, UNSUBSCRIBE and UNSUBACK (MQTT 5.0 3.8-3.11). Filters are read as
// strings here; the engine checks each one and answers per filter.
#include "internal/platform/mqtt/codec.hpp"
#include "internal/platform/mqtt/wire.hpp"

namespace kel::platform::mqtt::codec {
namespace {

// Reads the identifier that opens all four packet bodies. Zero is refused because MQTT reserves
// it; the error is stored in the reader, so callers just return r.err().
bool readPacketId(Reader& r, uint16_t& id) {
  if (!r.U16(id)) return false;
  if (id == 0) return r.Fail(ProtoErr(ReasonCode::ProtocolError, "packet identifier 0"));
  return true;
}

// Both request decoders call this before reading the next entry, so with a limit of 8 a packet of
// eight filters passes and the ninth is refused unread.
Err tooMany(const DecodeLimits& lim) {
  return ProtoErrf(ReasonCode::QuotaExceeded, "more than {} topic filters in one packet",
                   lim.maxTopicsPerPacket);
}

}  // namespace

// Takes the body in wire order: identifier, properties (5.0 only), then pairs of filter and
// options byte until nothing remains. One bad entry fails the whole packet, and entries already
// read are dropped with it.
Result<Subscribe> DecodeSubscribe(std::string_view body, Version v, const DecodeLimits& lim) {
  Subscribe s;
  Reader r(body);
  if (!readPacketId(r, s.packetId)) return r.err();
  if (v == Version::V5 && !DecodeProperties(r, PropContext::Subscribe, s.props, lim))
    return r.err();
  while (r.Remaining() > 0) {
    if (s.topics.size() >= lim.maxTopicsPerPacket) return tooMany(lim);
    TopicRequest t;
    uint8_t o = 0;
    if (!r.Str(t.filter, "topic filter") || !r.U8(o)) return r.err();
    // For 5.0 the options byte packs four fields: 0x2D gives QoS 1 (bits 0-1), noLocal (0x04),
    // retainAsPublished (0x08) and retain handling 2 (bits 4-5).
    t.opts.qos = o & 0x03;
    if (t.opts.qos == 3) return ProtoErr(ReasonCode::MalformedPacket, "subscription QoS 3");
    if (v == Version::V5) {
      if (o & 0xC0)
        return ProtoErr(ReasonCode::MalformedPacket, "subscription options reserved bits");
      t.opts.noLocal = o & 0x04;
      t.opts.retainAsPublished = o & 0x08;
      t.opts.retainHandling = (o >> 4) & 0x03;
      if (t.opts.retainHandling == 3)
        return ProtoErr(ReasonCode::ProtocolError, "retain handling 3");
    } else if (o & 0xFC) {
      // Before 5.0 only the two QoS bits are defined, so a byte such as 0x04, which means noLocal
      // in 5.0, is malformed here.
      return ProtoErr(ReasonCode::MalformedPacket, "subscription options reserved bits");
    }
    s.topics.push_back(std::move(t));
  }
  if (s.topics.empty()) return ProtoErr(ReasonCode::ProtocolError, "SUBSCRIBE without topics");
  return s;
}

void EncodeSubscribe(const Subscribe& s, Version v, std::string& out) {
  std::string body;
  Writer w(body);
  w.U16(s.packetId);
  if (v == Version::V5) EncodeProperties(w, s.props);
  for (const auto& t : s.topics) {
    w.Str(t.filter);
    uint8_t o = t.opts.qos;
    if (v == Version::V5) {
      // Mirrors the shifts in DecodeSubscribe: QoS 1 with noLocal and retain handling 2 becomes
      // 0x01 | 0x04 | 0x20 = 0x25. Older versions send the QoS alone.
      o |= (t.opts.noLocal ? 0x04 : 0) | (t.opts.retainAsPublished ? 0x08 : 0) |
           static_cast<uint8_t>(t.opts.retainHandling << 4);
    }
    w.U8(o);
  }
  // The low four bits of the first byte must be 0010 for SUBSCRIBE, hence 0x82 rather than 0x80;
  // UNSUBSCRIBE has the same rule.
  AppendFrame(out, 0x82, body);
}

Result<Suback> DecodeSuback(std::string_view body, Version v, const DecodeLimits& lim) {
  Suback s;
  Reader r(body);
  if (!readPacketId(r, s.packetId)) return r.err();
  if (v == Version::V5 && !DecodeProperties(r, PropContext::Suback, s.props, lim)) return r.err();
  while (r.Remaining() > 0) {
    uint8_t rc = 0;
    // The result can be ignored because the loop condition guarantees a byte is left.
    r.U8(rc);
    // MQTT 3.1.1 knows just granted QoS 0, 1 and 2 and the failure code 0x80.
    bool ok = v == Version::V5 ? KnownReason(rc) : (rc <= 2 || rc == 0x80);
    if (!ok) return ProtoErrf(ReasonCode::MalformedPacket, "SUBACK code 0x{:02X}", rc);
    s.reasons.push_back(static_cast<ReasonCode>(rc));
  }
  return s;
}

// Reasons go out in list order, since the client matches them to its filters by position. Older
// versions have fewer codes, so each reason is mapped first.
void EncodeSuback(const Suback& s, Version v, std::string& out) {
  std::string body;
  Writer w(body);
  w.U16(s.packetId);
  if (v == Version::V5) EncodeProperties(w, s.props);
  for (ReasonCode c : s.reasons)
    w.U8(v == Version::V5 ? static_cast<uint8_t>(c) : SubackReturnCodeV311(c));
  AppendFrame(out, 0x90, body);
}

Result<Unsubscribe> DecodeUnsubscribe(std::string_view body, Version v, const DecodeLimits& lim) {
  Unsubscribe u;
  Reader r(body);
  if (!readPacketId(r, u.packetId)) return r.err();
  if (v == Version::V5 && !DecodeProperties(r, PropContext::Unsubscribe, u.props, lim))
    return r.err();
  while (r.Remaining() > 0) {
    if (u.filters.size() >= lim.maxTopicsPerPacket) return tooMany(lim);
    std::string f;
    if (!r.Str(f, "topic filter")) return r.err();
    u.filters.push_back(std::move(f));
  }
  // An empty list can only be detected after the loop, which simply does not run when the body
  // ends early.
  if (u.filters.empty()) return ProtoErr(ReasonCode::ProtocolError, "UNSUBSCRIBE without topics");
  return u;
}

void EncodeUnsubscribe(const Unsubscribe& u, Version v, std::string& out) {
  std::string body;
  Writer w(body);
  w.U16(u.packetId);
  if (v == Version::V5) EncodeProperties(w, u.props);
  for (const auto& f : u.filters) w.Str(f);
  AppendFrame(out, 0xA2, body);
}

Result<Unsuback> DecodeUnsuback(std::string_view body, Version v, const DecodeLimits& lim) {
  Unsuback u;
  Reader r(body);
  if (!readPacketId(r, u.packetId)) return r.err();
  if (v == Version::V5) {
    if (!DecodeProperties(r, PropContext::Unsuback, u.props, lim)) return r.err();
    while (r.Remaining() > 0) {
      uint8_t rc = 0;
      r.U8(rc);
      if (!KnownReason(rc))
        return ProtoErrf(ReasonCode::MalformedPacket, "UNSUBACK code 0x{:02X}", rc);
      u.reasons.push_back(static_cast<ReasonCode>(rc));
    }
  }
  // Matters for older versions, whose UNSUBACK is the identifier alone: reasons stays empty and
  // trailing bytes are an error. The 5.0 loop has already consumed everything.
  if (Err e = ExpectEnd(r, "UNSUBACK")) return e;
  return u;
}

// Reasons are written for 5.0 only; for older versions they are silently left out and the body is
// two bytes.
void EncodeUnsuback(const Unsuback& u, Version v, std::string& out) {
  std::string body;
  Writer w(body);
  w.U16(u.packetId);
  if (v == Version::V5) {
    EncodeProperties(w, u.props);
    for (ReasonCode c : u.reasons) w.U8(static_cast<uint8_t>(c));
  }
  AppendFrame(out, 0xB0, body);
}

}  // namespace kel::platform::mqtt::codec
