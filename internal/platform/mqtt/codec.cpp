// The thin dispatcher between frames and the per-kind codecs, and the fixed header.
#include "internal/platform/mqtt/codec.hpp"

#include "internal/platform/mqtt/wire.hpp"

namespace kel::platform::mqtt {

// The table is indexed by the numeric packet type, so its order must follow the enum's values:
// entry 3 is PUBLISH because type 3 is. A type taken from a frame is four bits wide and stays
// within the 16 names; the fallback covers other values cast to the enum.
const char* PacketTypeName(PacketType t) {
  static const char* const names[] = {"reserved",  "CONNECT",  "CONNACK",     "PUBLISH",
                                      "PUBACK",    "PUBREC",   "PUBREL",      "PUBCOMP",
                                      "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK",
                                      "PINGREQ",   "PINGRESP", "DISCONNECT",  "AUTH"};
  auto i = static_cast<uint8_t>(t);
  return i < 16 ? names[i] : "invalid";
}

// The visitor has one overload per packet struct and no catch-all, so a new alternative in Packet
// without an overload here stops the build.
PacketType TypeOf(const Packet& p) {
  struct V {
    PacketType operator()(const Connect&) const { return PacketType::Connect; }
    PacketType operator()(const Connack&) const { return PacketType::Connack; }
    PacketType operator()(const Publish&) const { return PacketType::Publish; }
    // Ack stands for PUBACK, PUBREC, PUBREL and PUBCOMP, so the kind has to come from the value,
    // not from its C++ type.
    PacketType operator()(const Ack& a) const { return a.type; }
    PacketType operator()(const Subscribe&) const { return PacketType::Subscribe; }
    PacketType operator()(const Suback&) const { return PacketType::Suback; }
    PacketType operator()(const Unsubscribe&) const { return PacketType::Unsubscribe; }
    PacketType operator()(const Unsuback&) const { return PacketType::Unsuback; }
    PacketType operator()(const Pingreq&) const { return PacketType::Pingreq; }
    PacketType operator()(const Pingresp&) const { return PacketType::Pingresp; }
    PacketType operator()(const Disconnect&) const { return PacketType::Disconnect; }
    PacketType operator()(const Auth&) const { return PacketType::Auth; }
  };
  return std::visit(V{}, p);
}

namespace codec {

// Appends to whatever out already holds. The body must not be a view into out, since growing out
// can move its bytes. A 9-byte body under header 0x32 starts with 32 09; from 128 bytes on, the
// length takes a second byte.
void AppendFrame(std::string& out, uint8_t header, std::string_view body) {
  Writer w(out);
  w.U8(header);
  w.VarInt(static_cast<uint32_t>(body.size()));
  w.Raw(body);
}

// A failed read is reported ahead of leftover bytes, because the count left after a failure says
// nothing useful about the packet.
Err ExpectEnd(const Reader& r, std::string_view what) {
  if (r.Failed()) return r.err();
  if (r.Remaining() != 0)
    return ProtoErrf(ReasonCode::MalformedPacket, "{} has {} bytes too many", what, r.Remaining());
  return {};
}

}  // namespace codec

namespace {

// Turns a typed result into a Packet result, moving the value and passing an error through
// unchanged.
template <class T>
Result<Packet> lift(Result<T> r) {
  if (!r) return r.err();
  return Packet(std::move(*r));
}

}  // namespace

Result<Packet> Decode(const Frame& f, Version v, const DecodeLimits& lim) {
  PacketType t = f.type();
  uint8_t flags = f.flags();
  // An empty Err tests false, so a caller writes "if (Err e = wantFlags(n)) return e" and goes on
  // when the flags match.
  auto wantFlags = [&](uint8_t want) -> Err {
    if (flags == want) return {};
    return ProtoErrf(ReasonCode::MalformedPacket, "{} header flags {}", PacketTypeName(t), flags);
  };
  switch (t) {
    case PacketType::Connect:
      // CONNECT, PUBLISH and the four acknowledgements hand their flags to the body codec, which
      // judges them. CONNECT takes no version from v, as its body names its own.
      return lift(codec::DecodeConnectBody(f.body, flags, lim));
    case PacketType::Connack:
      if (Err e = wantFlags(0)) return e;
      return lift(codec::DecodeConnack(f.body, v, lim));
    case PacketType::Publish:
      return lift(codec::DecodePublish(f.body, flags, v, lim));
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubrel:
    case PacketType::Pubcomp:
      return lift(codec::DecodeAck(t, f.body, flags, v, lim));
    case PacketType::Subscribe:
      // The standard fixes the flag bits of SUBSCRIBE and UNSUBSCRIBE at 0010, so a first byte of
      // 0x82 passes and 0x80 is malformed.
      if (Err e = wantFlags(2)) return e;
      return lift(codec::DecodeSubscribe(f.body, v, lim));
    case PacketType::Suback:
      if (Err e = wantFlags(0)) return e;
      return lift(codec::DecodeSuback(f.body, v, lim));
    case PacketType::Unsubscribe:
      if (Err e = wantFlags(2)) return e;
      return lift(codec::DecodeUnsubscribe(f.body, v, lim));
    case PacketType::Unsuback:
      if (Err e = wantFlags(0)) return e;
      return lift(codec::DecodeUnsuback(f.body, v, lim));
    case PacketType::Pingreq:
    case PacketType::Pingresp:
      if (Err e = wantFlags(0)) return e;
      if (!f.body.empty())
        return ProtoErrf(ReasonCode::MalformedPacket, "{} with a body", PacketTypeName(t));
      if (t == PacketType::Pingreq) return Packet(Pingreq{});
      return Packet(Pingresp{});
    case PacketType::Disconnect:
      if (Err e = wantFlags(0)) return e;
      return lift(codec::DecodeDisconnect(f.body, v, lim));
    case PacketType::Auth:
      if (Err e = wantFlags(0)) return e;
      return lift(codec::DecodeAuth(f.body, v, lim));
  }
  // The cases cover types 1 to 15 and a frame's type has four bits, so 0 is what remains here.
  return ProtoErr(ReasonCode::MalformedPacket, "reserved packet type 0");
}

// The type is checked before the body, so another packet in first place is a protocol error
// whatever it contains.
Result<Connect> DecodeConnect(const Frame& f, const DecodeLimits& lim) {
  if (f.type() != PacketType::Connect)
    return ProtoErrf(ReasonCode::ProtocolError, "first packet is {}, not CONNECT",
                     PacketTypeName(f.type()));
  return codec::DecodeConnectBody(f.body, f.flags(), lim);
}

void Encode(const Packet& p, Version v, std::string& out) {
  struct E {
    Version v;
    std::string& out;
    // Connect is encoded by the version it carries, and v is ignored for it.
    void operator()(const Connect& c) const { codec::EncodeConnect(c, out); }
    void operator()(const Connack& c) const { codec::EncodeConnack(c, v, out); }
    void operator()(const Publish& c) const { codec::EncodePublish(c, v, out); }
    void operator()(const Ack& c) const { codec::EncodeAck(c, v, out); }
    void operator()(const Subscribe& c) const { codec::EncodeSubscribe(c, v, out); }
    void operator()(const Suback& c) const { codec::EncodeSuback(c, v, out); }
    void operator()(const Unsubscribe& c) const { codec::EncodeUnsubscribe(c, v, out); }
    void operator()(const Unsuback& c) const { codec::EncodeUnsuback(c, v, out); }
    // The length is passed because the second byte is zero: without it, append would stop after
    // the first byte.
    void operator()(const Pingreq&) const { out.append("\xC0\x00", 2); }
    void operator()(const Pingresp&) const { out.append("\xD0\x00", 2); }
    void operator()(const Disconnect& c) const { codec::EncodeDisconnect(c, v, out); }
    void operator()(const Auth& c) const { codec::EncodeAuth(c, v, out); }
  };
  std::visit(E{v, out}, p);
}

// Adds the type byte, the length field and the body. A 307-byte body needs a two-byte length,
// giving 1 + 2 + 307 = 310.
size_t EncodedPublishSize(const Publish& p, Version v) {
  size_t body = codec::PublishBodySize(p, v);
  return 1 + VarIntSize(static_cast<uint32_t>(body)) + body;
}

}  // namespace kel::platform::mqtt
