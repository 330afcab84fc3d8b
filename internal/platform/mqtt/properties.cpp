// MQTT 5.0 properties (2.2.2): one table of identifier, type and the packets that may
// carry each property; decoding and encoding both walk it.
#include <array>
#include <bitset>

#include "internal/platform/mqtt/codec.hpp"
#include "internal/platform/mqtt/wire.hpp"

namespace kel::platform::mqtt {
namespace {

// Translates between the property block of an MQTT 5 packet and the Properties struct, driven by
// one table of rows. Decoding cuts the block out of the packet by its length, looks up each
// identifier, checks that the packet may carry it and then reads the value by the row's wire type.
// Encoding walks the table in order, first to add up the size and then to write the properties
// that are present. The size and write passes must agree byte for byte, because the size goes out
// ahead of the data.
enum class PType : uint8_t { Byte, U16, U32, VarInt, Str, Bin, Pair };

// Turns a context into a one-bit mask: value 3 gives 0x08. The 16-bit result has room for context
// values 0 to 15.
constexpr uint16_t bit(PropContext c) { return static_cast<uint16_t>(1u << static_cast<int>(c)); }
// The eleven lowest bits, which admits the contexts with values 0 to 10; a context numbered higher
// would need a wider mask here.
constexpr uint16_t kAll = 0x7FF;
constexpr uint16_t kPubWill = bit(PropContext::Publish) | bit(PropContext::Will);
constexpr uint16_t kReasonString = bit(PropContext::Connack) | bit(PropContext::Ack) |
                                   bit(PropContext::Suback) | bit(PropContext::Unsuback) |
                                   bit(PropContext::Disconnect) | bit(PropContext::Auth);

using OptU8 = std::optional<uint8_t> Properties::*;
using OptU16 = std::optional<uint16_t> Properties::*;
using OptU32 = std::optional<uint32_t> Properties::*;
using OptStr = std::optional<std::string> Properties::*;

// One row per property. The type decides which member pointer is followed, so a Byte row needs u8,
// a U16 row u16, a U32 row u32, and Str and Bin rows str. VarInt and Pair rows leave all four null
// because their values go to the vectors subscriptionIds and user.
struct PropDef {
  uint8_t id;
  std::string_view name;
  PType type;
  uint16_t allowed;  // bits of PropContext
  OptU8 u8 = nullptr;
  OptU16 u16 = nullptr;
  OptU32 u32 = nullptr;
  OptStr str = nullptr;
  bool flag = false;     // a byte that must be 0 or 1
  bool nonZero = false;  // zero is a protocol error
};

// MQTT 5.0 2.2.2.2 Table 2-4.
const PropDef kProps[] = {
    {.id = 0x01,
     .name = "Payload Format Indicator",
     .type = PType::Byte,
     .allowed = kPubWill,
     .u8 = &Properties::payloadFormat,
     .flag = true},
    {.id = 0x02,
     .name = "Message Expiry Interval",
     .type = PType::U32,
     .allowed = kPubWill,
     .u32 = &Properties::messageExpiry},
    {.id = 0x03,
     .name = "Content Type",
     .type = PType::Str,
     .allowed = kPubWill,
     .str = &Properties::contentType},
    {.id = 0x08,
     .name = "Response Topic",
     .type = PType::Str,
     .allowed = kPubWill,
     .str = &Properties::responseTopic},
    {.id = 0x09,
     .name = "Correlation Data",
     .type = PType::Bin,
     .allowed = kPubWill,
     .str = &Properties::correlationData},
    {.id = 0x0B,
     .name = "Subscription Identifier",
     .type = PType::VarInt,
     .allowed = bit(PropContext::Publish) | bit(PropContext::Subscribe),
     .nonZero = true},
    {.id = 0x11,
     .name = "Session Expiry Interval",
     .type = PType::U32,
     .allowed =
         bit(PropContext::Connect) | bit(PropContext::Connack) | bit(PropContext::Disconnect),
     .u32 = &Properties::sessionExpiry},
    {.id = 0x12,
     .name = "Assigned Client Identifier",
     .type = PType::Str,
     .allowed = bit(PropContext::Connack),
     .str = &Properties::assignedClientId},
    {.id = 0x13,
     .name = "Server Keep Alive",
     .type = PType::U16,
     .allowed = bit(PropContext::Connack),
     .u16 = &Properties::serverKeepAlive},
    {.id = 0x15,
     .name = "Authentication Method",
     .type = PType::Str,
     .allowed = bit(PropContext::Connect) | bit(PropContext::Connack) | bit(PropContext::Auth),
     .str = &Properties::authMethod},
    {.id = 0x16,
     .name = "Authentication Data",
     .type = PType::Bin,
     .allowed = bit(PropContext::Connect) | bit(PropContext::Connack) | bit(PropContext::Auth),
     .str = &Properties::authData},
    {.id = 0x17,
     .name = "Request Problem Information",
     .type = PType::Byte,
     .allowed = bit(PropContext::Connect),
     .u8 = &Properties::requestProblemInfo,
     .flag = true},
    {.id = 0x18,
     .name = "Will Delay Interval",
     .type = PType::U32,
     .allowed = bit(PropContext::Will),
     .u32 = &Properties::willDelay},
    {.id = 0x19,
     .name = "Request Response Information",
     .type = PType::Byte,
     .allowed = bit(PropContext::Connect),
     .u8 = &Properties::requestResponseInfo,
     .flag = true},
    {.id = 0x1A,
     .name = "Response Information",
     .type = PType::Str,
     .allowed = bit(PropContext::Connack),
     .str = &Properties::responseInfo},
    {.id = 0x1C,
     .name = "Server Reference",
     .type = PType::Str,
     .allowed = bit(PropContext::Connack) | bit(PropContext::Disconnect),
     .str = &Properties::serverReference},
    {.id = 0x1F,
     .name = "Reason String",
     .type = PType::Str,
     .allowed = kReasonString,
     .str = &Properties::reasonString},
    {.id = 0x21,
     .name = "Receive Maximum",
     .type = PType::U16,
     .allowed = bit(PropContext::Connect) | bit(PropContext::Connack),
     .u16 = &Properties::receiveMaximum,
     .nonZero = true},
    {.id = 0x22,
     .name = "Topic Alias Maximum",
     .type = PType::U16,
     .allowed = bit(PropContext::Connect) | bit(PropContext::Connack),
     .u16 = &Properties::topicAliasMaximum},
    {.id = 0x23,
     .name = "Topic Alias",
     .type = PType::U16,
     .allowed = bit(PropContext::Publish),
     .u16 = &Properties::topicAlias},
    {.id = 0x24,
     .name = "Maximum QoS",
     .type = PType::Byte,
     .allowed = bit(PropContext::Connack),
     .u8 = &Properties::maximumQoS,
     .flag = true},
    {.id = 0x25,
     .name = "Retain Available",
     .type = PType::Byte,
     .allowed = bit(PropContext::Connack),
     .u8 = &Properties::retainAvailable,
     .flag = true},
    {.id = 0x26, .name = "User Property", .type = PType::Pair, .allowed = kAll},
    {.id = 0x27,
     .name = "Maximum Packet Size",
     .type = PType::U32,
     .allowed = bit(PropContext::Connect) | bit(PropContext::Connack),
     .u32 = &Properties::maximumPacketSize,
     .nonZero = true},
    {.id = 0x28,
     .name = "Wildcard Subscription Available",
     .type = PType::Byte,
     .allowed = bit(PropContext::Connack),
     .u8 = &Properties::wildcardSubAvailable,
     .flag = true},
    {.id = 0x29,
     .name = "Subscription Identifier Available",
     .type = PType::Byte,
     .allowed = bit(PropContext::Connack),
     .u8 = &Properties::subscriptionIdAvailable,
     .flag = true},
    {.id = 0x2A,
     .name = "Shared Subscription Available",
     .type = PType::Byte,
     .allowed = bit(PropContext::Connack),
     .u8 = &Properties::sharedSubAvailable,
     .flag = true},
};

// The index is built on the first call and then only read; C++ makes that initialisation happen
// once even when threads race for it. Identifiers without a row give null.
const PropDef* findProp(uint8_t id) {
  static const std::array<const PropDef*, 64> index = [] {
    std::array<const PropDef*, 64> a{};
    // The identifier is used directly as the slot, so each row needs its own identifier below 64.
    for (const auto& d : kProps) a[d.id] = &d;
    return a;
  }();
  return id < 64 ? index[id] : nullptr;
}

// Reads one value, the identifier having been consumed already, and stores it only after its
// checks pass. On false the error is held by the reader passed in, which is the one over the
// property block.
bool decodeOne(Reader& r, const PropDef& d, PropContext ctx, Properties& out,
               const DecodeLimits& lim) {
  auto malformed = [&](std::string_view why) {
    return r.Fail(ProtoErrf(ReasonCode::MalformedPacket, "{} {}", d.name, why));
  };
  auto protocol = [&](std::string_view why) {
    return r.Fail(ProtoErrf(ReasonCode::ProtocolError, "{} {}", d.name, why));
  };
  switch (d.type) {
    case PType::Byte: {
      uint8_t v = 0;
      if (!r.U8(v)) return false;
      // A Byte row with this mark accepts 0 and 1; a Maximum QoS of 2 ends here as a protocol
      // error.
      if (d.flag && v > 1) return protocol("must be 0 or 1");
      out.*d.u8 = v;
      return true;
    }
    case PType::U16: {
      uint16_t v = 0;
      if (!r.U16(v)) return false;
      if (d.nonZero && v == 0) return protocol("must not be 0");
      out.*d.u16 = v;
      return true;
    }
    case PType::U32: {
      uint32_t v = 0;
      if (!r.U32(v)) return false;
      if (d.nonZero && v == 0) return protocol("must not be 0");
      out.*d.u32 = v;
      return true;
    }
    case PType::VarInt: {  // only the Subscription Identifier
      uint32_t v = 0;
      if (!r.VarInt(v)) return false;
      if (v == 0) return protocol("must not be 0");
      // DecodeProperties already stops a second identifier within one SUBSCRIBE block; this test
      // looks at the output itself, so it also catches one that was there before the call.
      if (ctx == PropContext::Subscribe && !out.subscriptionIds.empty())
        return protocol("appears twice");
      // Subscription identifiers share the limit for user properties, counted separately. The test
      // comes before the push, so the vector never grows past the limit.
      if (out.subscriptionIds.size() >= lim.maxUserProperties)
        return malformed("repeated too often");
      out.subscriptionIds.push_back(v);
      return true;
    }
    case PType::Str: {
      std::string s;
      if (!r.Str(s, d.name)) return false;
      out.*d.str = std::move(s);
      return true;
    }
    case PType::Bin: {
      std::string s;
      if (!r.Bin(s, d.name)) return false;
      out.*d.str = std::move(s);
      return true;
    }
    case PType::Pair: {
      // Tested before the strings are read, so an excess pair costs no allocation. With a limit of
      // 2, the third pair is refused.
      if (out.user.size() >= lim.maxUserProperties)
        return r.Fail(ProtoErrf(ReasonCode::MalformedPacket, "more than {} user properties",
                                lim.maxUserProperties));
      UserProperty u;
      if (!r.Str(u.key, "user property name") || !r.Str(u.value, "user property value"))
        return false;
      out.user.push_back(std::move(u));
      return true;
    }
  }
  // Every enumerator returns inside the switch, so this is reached only by a type value outside
  // the enum.
  return false;
}

// Presence means that a value was set, whatever it is: an optional holding 0 counts and gets
// encoded. The two vectors count as present when they are not empty.
bool present(const PropDef& d, const Properties& p) {
  switch (d.type) {
    case PType::Byte:
      return (p.*d.u8).has_value();
    case PType::U16:
      return (p.*d.u16).has_value();
    case PType::U32:
      return (p.*d.u32).has_value();
    case PType::Str:
    case PType::Bin:
      return (p.*d.str).has_value();
    case PType::VarInt:
      return !p.subscriptionIds.empty();
    case PType::Pair:
      return !p.user.empty();
  }
  return false;
}

}  // namespace

// Adds to out without clearing it, so callers pass a fresh Properties; after a failure it may hold
// the values read up to that point. On success r stands just behind the block.
bool DecodeProperties(Reader& r, PropContext ctx, Properties& out, const DecodeLimits& lim) {
  uint32_t len = 0;
  if (!r.VarInt(len)) return false;
  std::string_view block;
  if (!r.Take(len, block, "the properties")) return false;
  // A reader of its own confines every value to the block. A string whose length runs past the end
  // of the block fails here even if the packet has more bytes after it.
  Reader pr(block);
  std::bitset<64> seen;
  while (pr.Remaining() > 0) {
    uint32_t id = 0;
    if (!pr.VarInt(id)) break;
    // The range is tested before the cast, since narrowing alone would turn identifier 0x101 into
    // the valid 0x01.
    const PropDef* d = id < 64 ? findProp(static_cast<uint8_t>(id)) : nullptr;
    if (!d) return r.Fail(ProtoErrf(ReasonCode::MalformedPacket, "unknown property 0x{:02X}", id));
    if (!(d->allowed & bit(ctx)))
      return r.Fail(ProtoErrf(ReasonCode::ProtocolError, "{} not allowed here", d->name));
    // User properties may repeat in every packet, subscription identifiers only in PUBLISH.
    bool repeatable =
        d->type == PType::Pair || (d->type == PType::VarInt && ctx == PropContext::Publish);
    // A non-null row implies an identifier below 64, so it fits the bitset.
    if (seen[id] && !repeatable)
      return r.Fail(ProtoErrf(ReasonCode::ProtocolError, "{} appears twice", d->name));
    seen[id] = true;
    if (!decodeOne(pr, *d, ctx, out, lim)) break;
  }
  // Both breaks in the loop leave their error in the inner reader. It has to be copied to r,
  // because callers look only there.
  if (pr.Failed()) return r.Fail(pr.err());
  return true;
}

bool PropertiesEmpty(const Properties& p) {
  for (const auto& d : kProps)
    if (present(d, p)) return false;
  return true;
}

// Counts the identifiers and values but not the length prefix in front of them. Any change here
// needs the same change in EncodeProperties.
size_t PropertiesSize(const Properties& p) {
  size_t n = 0;
  for (const auto& d : kProps) {
    if (!present(d, p)) continue;
    switch (d.type) {
      case PType::Byte:
        // One identifier byte plus the value; the two cases below add 2 and 4 value bytes in the
        // same way.
        n += 2;
        break;
      case PType::U16:
        n += 3;
        break;
      case PType::U32:
        n += 5;
        break;
      case PType::Str:
      case PType::Bin:
        // One identifier byte and a two-byte length precede the data, so a content type of "a/b"
        // takes 3 + 3 = 6 bytes.
        n += 3 + (p.*d.str)->size();
        break;
      case PType::VarInt:
        // Each entry repeats the identifier byte. The value 200 needs two bytes as a
        // variable-length integer, so it adds 3.
        for (uint32_t v : p.subscriptionIds) n += 1 + VarIntSize(v);
        break;
      case PType::Pair:
        // The 5 is one identifier byte and two two-byte lengths: key "a" with value "bc" takes 8.
        for (const auto& u : p.user) n += 5 + u.key.size() + u.value.size();
        break;
    }
  }
  return n;
}

// Properties go out in table order, whatever order they arrived in; entries of the two vectors
// keep their own order. Neither the allowed packets nor the value ranges are checked here, so that
// is up to whoever fills in p.
void EncodeProperties(Writer& w, const Properties& p) {
  size_t n = PropertiesSize(p);
  w.VarInt(static_cast<uint32_t>(n));
  // The zero length is already written at this point, and an MQTT 5 packet needs it even when it
  // has no properties.
  if (n == 0) return;
  for (const auto& d : kProps) {
    if (!present(d, p)) continue;
    switch (d.type) {
      case PType::Byte:
        w.U8(d.id);
        w.U8(*(p.*d.u8));
        break;
      case PType::U16:
        w.U8(d.id);
        w.U16(*(p.*d.u16));
        break;
      case PType::U32:
        w.U8(d.id);
        w.U32(*(p.*d.u32));
        break;
      case PType::Str:
      // Binary data has the same wire form as a string, a two-byte length and the bytes, so both
      // types share this branch.
      case PType::Bin:
        w.U8(d.id);
        w.Str(*(p.*d.str));
        break;
      case PType::VarInt:
        for (uint32_t v : p.subscriptionIds) {
          w.U8(d.id);
          w.VarInt(v);
        }
        break;
      case PType::Pair:
        for (const auto& u : p.user) {
          w.U8(d.id);
          w.Str(u.key);
          w.Str(u.value);
        }
        break;
    }
  }
}

}  // namespace kel::platform::mqtt
