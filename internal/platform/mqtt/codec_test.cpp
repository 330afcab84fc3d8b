/*
 * Checks the packet codec, the framer and the variable-length integer against one another and
 * against fixed bytes. Round trips encode a packet, cut the bytes back into a frame and compare
 * the decoded value with the original; since matching mistakes in both directions would cancel out
 * there, a second test pins literal encodings. Tables of broken frames then check the reason code
 * of a refusal, not just that one happens. The framer tests feed bytes through Prepare, Commit and
 * Next in that order, in pieces and at the size limit. Frames are views, so a test keeps its
 * framer alive while it uses one.
 */
#include "internal/platform/mqtt/codec.hpp"

#include <gtest/gtest.h>

#include "internal/platform/mqtt/framer.hpp"
#include "internal/platform/mqtt/testing/hex.hpp"
#include "internal/platform/mqtt/wire.hpp"

namespace kel::platform::mqtt {
namespace {

using testing::hex;
using testing::unhex;

// Cuts exactly one frame out of bytes.
Frame frameOf(const std::string& bytes, Framer& fr) {
  // The bytes are copied into the framer, so the caller may pass a temporary, but fr must outlive
  // the returned frame. There is no loop: bytes must fit the first buffer Prepare offers and hold
  // a complete frame.
  auto buf = fr.Prepare();
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  fr.Commit(bytes.size());
  Frame f;
  Err err;
  EXPECT_EQ(fr.Next(f, err), Framer::Status::Frame) << err.Text();
  return f;
}

Packet roundTrip(const Packet& p, Version v) {
  std::string bytes;
  Encode(p, v, bytes);
  Framer fr(1u << 20);
  Frame f = frameOf(bytes, fr);
  // Decode is skipped for a CONNECT, which goes through DecodeConnect as the first packet of a
  // connection would. The error is a placeholder that nothing reads, because the branch below
  // returns first.
  auto back = TypeOf(p) == PacketType::Connect ? Result<Packet>(Err::New("x")) : Decode(f, v);
  if (TypeOf(p) == PacketType::Connect) {
    auto c = DecodeConnect(f);
    EXPECT_TRUE(c.ok()) << c.err().Text();
    // After a failed decode the expectation above has already recorded the failure; the Pingreq
    // merely gives the caller something to compare.
    return c ? Packet(*c) : Packet(Pingreq{});
  }
  EXPECT_TRUE(back.ok()) << back.err().Text() << " for " << hex(bytes);
  return back ? *back : Packet(Pingreq{});
}

Properties richPublishProps() {
  Properties p;
  p.payloadFormat = 1;
  p.messageExpiry = 3600;
  p.contentType = "application/json";
  p.responseTopic = "reply/to";
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  p.correlationData = std::string("\x00\x01\xff", 3);
  // The same key appears twice on purpose of the format: user properties may repeat, and both
  // pairs must come back in order.
  p.user = {{"k", "v"}, {"k", "v2"}};
  p.topicAlias = 4;
  // The smallest and largest valid subscription identifiers, encoded in one byte and in four.
  p.subscriptionIds = {1, 268435455};
  return p;
}

TEST(Codec, EveryPacketKindRoundTripsInBothVersions) {
  Connect full;
  full.version = Version::V5;
  full.cleanStart = false;
  full.keepAlive = 30;
  full.clientId = "client-1";
  full.username = "user";
  full.password = std::string("p\0w", 3);
  full.props.sessionExpiry = 120;
  full.props.receiveMaximum = 10;
  full.props.maximumPacketSize = 4096;
  full.props.topicAliasMaximum = 5;
  // In MQTT 5.0 a missing Request Problem Information means 1, so a 0 has to be written out to
  // survive.
  full.props.requestProblemInfo = 0;
  full.props.user = {{"a", "b"}};
  full.will = Will{"will/t", std::string("bye\0", 4), 2, true, {}};
  full.will->props.willDelay = 5;
  full.will->props.contentType = "text/plain";
  // 3.1.1 has no properties on the wire. Both lists, the packet's and the will's, are cleared, or
  // the decoded packet could not equal this one.
  Connect v3 = full;
  v3.version = Version::V311;
  v3.props = {};
  v3.will->props = {};

  Connack ca;
  ca.sessionPresent = true;
  ca.props.assignedClientId = "auto-1";
  ca.props.sharedSubAvailable = 0;
  ca.props.receiveMaximum = 256;
  Connack ca3;
  ca3.reason = ReasonCode::BadUserNameOrPassword;

  // The fields run dup, QoS, retain, topic, packet id, properties, payload. The 1000-byte payload
  // of the second packet makes a body of 2 + 3 + 2 + 1000 = 1007 bytes, which needs a two-byte
  // length.
  Publish pub{false, 1, true, "a/b/c", 7, richPublishProps(), "payload"};
  Publish pub3{true, 2, false, "a/b", 9, {}, std::string(1000, 'x')};
  // QoS 0 sends no packet id, so the id must be 0 here for the comparison to hold.
  Publish pub0{false, 0, false, "t", 0, {}, ""};

  Subscribe sub;
  sub.packetId = 3;
  sub.props.subscriptionIds = {42};
  sub.topics = {{"a/+/c", {1, true, true, 2}}, {"#", {2, false, false, 0}}};
  Subscribe sub3;
  sub3.packetId = 3;
  // The 3.1.1 option byte carries just the QoS, so the three other options keep their zero values.
  sub3.topics = {{"a/+/c", {1, false, false, 0}}, {"x/#", {2, false, false, 0}}};

  // A case may hold only what its version can transmit. That is why the 3.1.1 UNSUBACK lists no
  // reasons: the packet ends after its id.
  struct Case {
    const char* name;
    Packet p;
    Version v;
  } cases[] = {
      {"connect v5", full, Version::V5},
      {"connect v3", v3, Version::V311},
      {"connack v5", ca, Version::V5},
      {"connack v3 refused", ca3, Version::V311},
      {"publish v5 props", pub, Version::V5},
      {"publish v3 qos2 dup", pub3, Version::V311},
      {"publish qos0 empty", pub0, Version::V5},
      {"puback short", Ack{PacketType::Puback, 7, ReasonCode::Success, {}}, Version::V5},
      {"puback refused", Ack{PacketType::Puback, 7, ReasonCode::NotAuthorized, {}}, Version::V5},
      {"pubrec", Ack{PacketType::Pubrec, 1, ReasonCode::Success, {}}, Version::V311},
      {"pubrel", Ack{PacketType::Pubrel, 65535, ReasonCode::Success, {}}, Version::V311},
      {"pubcomp not found", Ack{PacketType::Pubcomp, 2, ReasonCode::PacketIdentifierNotFound, {}},
       Version::V5},
      {"subscribe v5", sub, Version::V5},
      {"subscribe v3", sub3, Version::V311},
      {"suback v5",
       Suback{3, {}, {ReasonCode::GrantedQoS1, ReasonCode::SharedSubscriptionsNotSupported}},
       Version::V5},
      {"suback v3", Suback{3, {}, {ReasonCode::GrantedQoS2, ReasonCode::UnspecifiedError}},
       Version::V311},
      {"unsubscribe", Unsubscribe{4, {}, {"a/b", "c/#"}}, Version::V5},
      {"unsuback v5", Unsuback{4, {}, {ReasonCode::Success, ReasonCode::NoSubscriptionExisted}},
       Version::V5},
      {"unsuback v3", Unsuback{4, {}, {}}, Version::V311},
      {"pingreq", Pingreq{}, Version::V311},
      {"pingresp", Pingresp{}, Version::V5},
      {"disconnect plain", Disconnect{}, Version::V5},
      {"disconnect reason", Disconnect{ReasonCode::SessionTakenOver, {}}, Version::V5},
      {"auth", Auth{ReasonCode::ContinueAuthentication, {}}, Version::V5},
  };
  for (auto& c : cases) {
    // The helper's own expectations don't know the case, so the trace adds its name to their
    // failures.
    SCOPED_TRACE(c.name);
    Packet back = roundTrip(c.p, c.v);
    // Only the last reason is compared for a 3.1.1 SUBACK, so a case of this kind must put its
    // refusal last.
    if (auto* s = std::get_if<Suback>(&c.p); s && c.v == Version::V311) {
      // 3.1.1 has one failure code: every refusal reads back as 0x80.
      auto& got = std::get<Suback>(back);
      EXPECT_EQ(got.reasons.back(), ReasonCode::UnspecifiedError);
      continue;
    }
    EXPECT_EQ(back, c.p);
  }
}

TEST(Codec, KnownBytes) {
  // Hand-checked encodings from the standards' layouts.
  struct Case {
    const char* name;
    Packet p;
    Version v;
    const char* hex;
  } cases[] = {
      {"v3 connect", Connect{Version::V311, true, 60, "c", {}, {}, {}, {}}, Version::V311,
       "100d00044d5154540402003c000163"},
      {"v5 connack", Connack{false, ReasonCode::Success, {}}, Version::V5, "2003000000"},
      {"v3 connack rc 5", Connack{false, ReasonCode::NotAuthorized, {}}, Version::V311, "20020005"},
      {"v3 publish qos1", Publish{false, 1, false, "a/b", 10, {}, "hi"}, Version::V311,
       "32090003612f62000a6869"},
      {"v5 publish qos0", Publish{false, 0, true, "t", 0, {}, "x"}, Version::V5,
       "310500017400"
       "78"},
      {"v5 suback", Suback{1, {}, {ReasonCode::NotAuthorized}}, Version::V5, "900400010087"},
      {"v5 disconnect 0x8e", Disconnect{ReasonCode::SessionTakenOver, {}}, Version::V5, "e0018e"},
  };
  for (auto& c : cases) {
    std::string out;
    Encode(c.p, c.v, out);
    EXPECT_EQ(hex(out), c.hex) << c.name;
  }
}

TEST(Codec, MalformedFramesGetTheirReasonCode) {
  struct Case {
    const char* name;
    // A whole frame whose announced length matches its bytes; otherwise the framer would refuse it
    // or wait, and Decode would not be what is tested. For example, 36 is a PUBLISH with both QoS
    // bits set, eda080 is a surrogate put into UTF-8, and 8000 spells a property length of 0 in
    // two bytes where one is enough.
    const char* hex;
    Version v;
    // Bytes that cannot be parsed mostly give MalformedPacket, while a readable value the protocol
    // forbids, such as packet id 0 or a repeated content type, gives ProtocolError.
    ReasonCode want;
  } cases[] = {
      {"publish qos 3", "3603000174", Version::V5, ReasonCode::MalformedPacket},
      {"publish dup on qos 0",
       "3803000174"
       "00",
       Version::V5, ReasonCode::MalformedPacket},
      {"topic truncated", "3003000574", Version::V311, ReasonCode::MalformedPacket},
      {"topic with wildcard", "300400022b23", Version::V311, ReasonCode::TopicNameInvalid},
      {"topic invalid utf-8", "30040002c328", Version::V311, ReasonCode::MalformedPacket},
      {"topic with U+0000", "300400026100", Version::V311, ReasonCode::MalformedPacket},
      {"topic surrogate", "30050003eda080", Version::V311, ReasonCode::MalformedPacket},
      {"empty topic v3", "30020000", Version::V311, ReasonCode::TopicNameInvalid},
      {"packet id 0",
       "3205000174"
       "0000",
       Version::V311, ReasonCode::ProtocolError},
      {"unknown property", "3006000174027f00", Version::V5, ReasonCode::MalformedPacket},
      {"property not allowed in publish", "3009000174051100000000", Version::V5,
       ReasonCode::ProtocolError},
      {"duplicate content type", "300c000174080300017803000179", Version::V5,
       ReasonCode::ProtocolError},
      {"properties longer than packet", "30050001740a01", Version::V5, ReasonCode::MalformedPacket},
      {"payload format not 0/1",
       "300600017402"
       "0102",
       Version::V5, ReasonCode::ProtocolError},
      {"payload not utf-8",
       "30070001740201"
       "01ff",
       Version::V5, ReasonCode::PayloadFormatInvalid},
      {"subscribe wrong flags",
       "80060001000161"
       "00",
       Version::V311, ReasonCode::MalformedPacket},
      {"subscribe no topics", "82020001", Version::V311, ReasonCode::ProtocolError},
      {"subscribe reserved option bits", "8206000100016104", Version::V311,
       ReasonCode::MalformedPacket},
      {"subscribe retain handling 3", "820700010000016130", Version::V5, ReasonCode::ProtocolError},
      {"subscribe two subscription ids",
       "820b000104"
       "0b010b02"
       "00016100",
       Version::V5, ReasonCode::ProtocolError},
      {"subscription id 0",
       "82090001020b00"
       "00016100",
       Version::V5, ReasonCode::ProtocolError},
      {"pubrel wrong flags", "60020001", Version::V311, ReasonCode::MalformedPacket},
      {"puback extra bytes v3", "4003000100", Version::V311, ReasonCode::MalformedPacket},
      {"pingreq with body", "c00100", Version::V311, ReasonCode::MalformedPacket},
      {"disconnect body in v3", "e00100", Version::V311, ReasonCode::MalformedPacket},
      {"auth in v3", "f0021800", Version::V311, ReasonCode::MalformedPacket},
      {"reserved type 0", "0000", Version::V5, ReasonCode::MalformedPacket},
      {"varint not minimal", "30050001748000", Version::V5, ReasonCode::MalformedPacket},
      {"too many user properties", "", Version::V5, ReasonCode::MalformedPacket},
  };
  for (auto& c : cases) {
    std::string bytes = unhex(c.hex);
    // This case's bytes are built here. Encoding applies no DecodeLimits, so it can produce 65
    // user properties, one more than the default limit of 64 that Decode uses below.
    if (std::string_view(c.name) == "too many user properties") {
      Publish p{false, 0, false, "t", 0, {}, ""};
      for (int i = 0; i < 65; i++) p.props.user.push_back({"k", "v"});
      Encode(p, Version::V5, bytes);
    }
    Framer fr(1u << 20);
    Frame f = frameOf(bytes, fr);
    auto r = Decode(f, c.v);
    // An assertion rather than an expectation, since the next line reads the error, which a
    // successful result doesn't have.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(ReasonOf(r.err()), c.want) << c.name << ": " << r.err().Text();
  }
}

// Most rows alter one thing in a valid 3.1.1 CONNECT with flags 02. Flags 03 set the reserved bit,
// 1e a will with QoS 3, 22 will retain without a will, and 42 a password without a user name. The
// truncated id announces 5 bytes where 1 follows.
TEST(Codec, ConnectRefusals) {
  struct Case {
    const char* name;
    const char* hex;
    ReasonCode want;
  } cases[] = {
      {"mqtt 3.1", "100f00064d51497364700302003c000163", ReasonCode::UnsupportedProtocolVersion},
      {"level 6", "100d00044d5154540602003c000163", ReasonCode::UnsupportedProtocolVersion},
      {"other name", "100d00044d5154580402003c000163", ReasonCode::UnsupportedProtocolVersion},
      {"reserved flag", "100d00044d5154540403003c000163", ReasonCode::MalformedPacket},
      {"will qos 3", "100d00044d515454041e003c000163", ReasonCode::MalformedPacket},
      {"will retain without will", "100d00044d5154540422003c000163", ReasonCode::MalformedPacket},
      {"password without user v3", "10dd218ac514e8fbc50a866181c574", ReasonCode::MalformedPacket},
      {"header flags", "110d00044d5154540402003c000163", ReasonCode::MalformedPacket},
      {"truncated client id", "100d00044d5154540402003c000563", ReasonCode::MalformedPacket},
      {"trailing bytes", "100e00044d5154540402003c00016300", ReasonCode::MalformedPacket},
  };
  for (auto& c : cases) {
    Framer fr(1u << 20);
    Frame f = frameOf(unhex(c.hex), fr);
    auto r = DecodeConnect(f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(ReasonOf(r.err()), c.want) << c.name << ": " << r.err().Text();
  }
  // A well-formed PINGREQ in first place fails on its type, hence ProtocolError and not
  // MalformedPacket.
  Framer fr(1u << 20);
  auto notConnect = DecodeConnect(frameOf(unhex("c000"), fr));
  EXPECT_EQ(ReasonOf(notConnect.err()), ReasonCode::ProtocolError);
}

TEST(Framer, ResumesAtEveryByteBoundary) {
  std::string stream;
  Encode(Publish{false, 1, false, "a/b", 1, {}, std::string(300, 'p')}, Version::V311, stream);
  Encode(Pingreq{}, Version::V311, stream);
  Encode(Publish{false, 0, false, "c", 0, {}, "x"}, Version::V311, stream);
  // The stream is 310 + 2 + 6 = 318 bytes. Step 1 stops inside the two-byte length of the first
  // frame; the last step delivers all three frames as one piece.
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, stream.size()}) {
    Framer fr(1024, 16);
    std::vector<std::string> got;
    for (size_t i = 0; i < stream.size(); i += step) {
      // Whatever the transport hands over, in pieces no larger than Prepare offers.
      for (size_t j = i; j < std::min(i + step, stream.size());) {
        auto buf = fr.Prepare();
        // The smallest of the room offered, the step, the rest of the stream and the rest of this
        // piece. With step 7 the last piece starts at 315 and has 3 bytes. Prepare must offer at
        // least one byte, or j would never advance.
        size_t n = std::min({buf.size(), step, stream.size() - j, i + step - j});
        std::memcpy(buf.data(), stream.data() + j, n);
        fr.Commit(n);
        j += n;
      }
      Frame f;
      Err err;
      // One piece can complete several frames, so Next runs until it has no more. The header and
      // size are turned into text at once, and no view is kept across the next Prepare.
      while (fr.Next(f, err) == Framer::Status::Frame)
        got.push_back(fmt::format("{}:{}", f.header, f.body.size()));
      ASSERT_FALSE(err) << err.Text();
    }
    // Header byte and body size in decimal: 50 is 0x32, a QoS 1 PUBLISH with 2 + 3 + 2 + 300
    // bytes; 192 is 0xC0, the PINGREQ; 48 is 0x30 with 2 + 1 + 1.
    EXPECT_EQ(got, (std::vector<std::string>{"50:307", "192:0", "48:4"})) << "step " << step;
  }
}

TEST(Framer, RefusesOversizeBeforeBuffering) {
  struct Case {
    const char* name;
    const char* hex;
    ReasonCode want;
  } cases[] = {
      // 268435455 announced: refused from the header alone.
      {"max remaining length", "30ffffff7f", ReasonCode::PacketTooLarge},
      {"just over the limit", "30fe07", ReasonCode::PacketTooLarge},  // 1022 + 3 > 1024
      {"five-byte length", "30ffffffff01", ReasonCode::MalformedPacket},
  };
  for (auto& c : cases) {
    Framer fr(1024, 64);
    std::string b = unhex(c.hex);
    auto buf = fr.Prepare();
    std::memcpy(buf.data(), b.data(), b.size());
    fr.Commit(b.size());
    Frame f;
    Err err;
    EXPECT_EQ(fr.Next(f, err), Framer::Status::Error) << c.name;
    EXPECT_EQ(ReasonOf(err), c.want) << c.name;
    // A refused length must not have grown the buffer, so a peer can't claim memory by announcing
    // a large packet.
    EXPECT_LE(fr.Capacity(), 64u) << c.name;
  }
  // A frame exactly at the limit passes.
  Framer fr(1024, 64);
  // fd 07 is 125 + 7 * 128 = 1021, and with the 3 header bytes the frame is exactly 1024 long.
  std::string ok = unhex("30fd07") + std::string(1021, 'a');
  size_t off = 0;
  Frame f;
  Err err;
  Framer::Status st = Framer::Status::NeedMore;
  while (off < ok.size() && st != Framer::Status::Frame) {
    auto buf = fr.Prepare();
    size_t n = std::min(buf.size(), ok.size() - off);
    std::memcpy(buf.data(), ok.data() + off, n);
    fr.Commit(n);
    off += n;
    // Next runs after every Commit, so it also meets the frame half-filled and has to ask for more
    // while the buffer grows.
    st = fr.Next(f, err);
  }
  EXPECT_EQ(st, Framer::Status::Frame) << err.Text();
  EXPECT_EQ(f.body.size(), 1021u);
}

// The values sit on both sides of the points where the encoding gains a byte. A byte holds 7 bits,
// lowest first, and its top bit says that more follow: 128 is 80 01, and 268435455 fills four
// bytes.
TEST(Wire, VarIntBoundaries) {
  struct Case {
    uint32_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},         {127, "7f"},         {128, "8001"},         {16383, "ff7f"},
      {16384, "808001"}, {2097151, "ffff7f"}, {2097152, "80808001"}, {268435455, "ffffff7f"}};
  for (auto& c : cases) {
    std::string out;
    Writer(out).VarInt(c.v);
    EXPECT_EQ(hex(out), c.hex);
    // EncodedPublishSize relies on VarIntSize, so it must agree with what Writer really emits.
    EXPECT_EQ(out.size(), VarIntSize(c.v));
    Reader r(out);
    uint32_t back = 0;
    ASSERT_TRUE(r.VarInt(back));
    EXPECT_EQ(back, c.v);
  }
}

}  // namespace
}  // namespace kel::platform::mqtt
