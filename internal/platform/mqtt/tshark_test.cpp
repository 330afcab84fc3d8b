// tshark's MQTT dissector reads every packet kind our codec writes, in 3.1.1 and in 5.0
// with properties, without a malformed mark.
#include <gtest/gtest.h>

#include "internal/core/testing/tshark.hpp"
#include "internal/platform/mqtt/codec.hpp"

namespace kel::platform::mqtt {
namespace {

// Encodes one packet per table row with the codec, under that row's protocol version, and has
// tshark dissect the bytes, so the encoder is held against an independent reading of the protocol.
// The rows are grouped by version and each group goes through tshark in one run. Every returned
// frame must name MQTT, carry the packet type expected for its row and bear no flag from the
// dissector.
TEST(MqttTshark, PacketsDecodeClean) {
  Connect c5;
  c5.keepAlive = 30;
  c5.clientId = "hmi-7";
  c5.username = "op";
  c5.password = "secret";
  c5.will = Will{"plant/hmi-7/state", "offline", 1, true, {}};
  c5.props.sessionExpiry = 300;
  c5.props.receiveMaximum = 20;
  // The copy keeps the will and the credentials, so the older level is tested with them too; the
  // properties are emptied because 3.1.1 has none.
  Connect c3 = c5;
  c3.version = Version::V311;
  c3.props = {};
  Publish pub5{false, 1, false, "plant/line1/temp", 7, {}, "{\"v\":21.5}"};
  pub5.props.payloadFormat = 1;
  pub5.props.contentType = "application/json";
  pub5.props.user = {{"unit", "degC"}};
  const Publish pub3{false, 1, true, "plant/line1/temp", 7, {}, "21.5"};
  // The two filters differ in each option value, so the options are encoded in two distinct forms
  // within one packet.
  Subscribe sub{8, {}, {{"plant/+/temp", {1, false, false, 0}}, {"plant/#", {0, true, true, 2}}}};
  Subscribe sub3{8, {}, {{"plant/+/temp", {1}}, {"plant/#", {0}}}};
  Connack ack5;
  ack5.props.topicAliasMaximum = 10;
  ack5.props.assignedClientId = "auto-1";
  struct Case {
    std::string name;
    Packet p;
    Version v;
    bool toBroker;
    std::string mark;  // the packet type as tshark names it
  };
  const std::vector<Case> cases = {
      {"connect v5", c5, Version::V5, true, "Connect Command"},
      {"connect v3", c3, Version::V311, true, "Connect Command"},
      {"connack v5", ack5, Version::V5, false, "Connect Ack"},
      {"connack v3", Connack{}, Version::V311, false, "Connect Ack"},
      {"publish v5", pub5, Version::V5, true, "Publish Message"},
      {"publish v3", pub3, Version::V311, true, "Publish Message"},
      {"puback v5", Ack{PacketType::Puback, 7, ReasonCode::NoMatchingSubscribers, {}}, Version::V5,
       false, "Publish Ack"},
      {"subscribe v5", sub, Version::V5, true, "Subscribe Request"},
      {"subscribe v3", sub3, Version::V311, true, "Subscribe Request"},
      {"suback v5", Suback{8, {}, {ReasonCode::GrantedQoS1, ReasonCode::Success}}, Version::V5,
       false, "Subscribe Ack"},
      {"suback v3", Suback{8, {}, {ReasonCode::GrantedQoS1, ReasonCode::UnspecifiedError}},
       Version::V311, false, "Subscribe Ack"},
      {"unsubscribe v5", Unsubscribe{9, {}, {"plant/#"}}, Version::V5, true, "Unsubscribe Request"},
      {"pingreq", Pingreq{}, Version::V311, true, "Ping Request"},
      {"disconnect v5", Disconnect{ReasonCode::Success, {}}, Version::V5, true, "Disconnect Req"},
  };
  // Each packet is a capture of its own, so the protocol level comes from a setting
  // rather than from a CONNECT earlier in the stream: one run of tshark per level.
  for (const Version v : {Version::V311, Version::V5}) {
    // Grows in step with segs, so of[i] is the case behind segs[i]. The pointers stay valid
    // because cases is const and outlives the loop.
    std::vector<const Case*> of;
    std::vector<kel::testing::Segment> segs;
    for (const Case& c : cases) {
      if (c.v != v) continue;
      std::string bytes;
      Encode(c.p, c.v, bytes);
      of.push_back(&c);
      // 1883 is MQTT's registered port, by which tshark picks the dissector. It stands on the
      // receiving side for packets to the broker and on the sending side for the broker's answers.
      segs.push_back({c.toBroker ? 40000 : 1883, c.toBroker ? 1883 : 40000,
                      std::vector<uint8_t>(bytes.begin(), bytes.end())});
    }
    const auto frames = kel::testing::TsharkFrames(
        segs, {},
        {v == Version::V5 ? "mqtt.default_version:MQTT v5.0" : "mqtt.default_version:MQTT v3.1.1"});
    // Must stop the test rather than just record a failure: the loop below indexes of by frame
    // number, and extra frames would read past its end.
    ASSERT_EQ(frames.size(), segs.size()) << "tshark and text2pcap come with scripts/setup";
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(of[i]->name);
      EXPECT_NE(frames[i].find("MQ Telemetry Transport Protocol"), std::string::npos) << frames[i];
      // Checked apart from the protocol name, since a packet with a wrong type nibble would still
      // be dissected as MQTT.
      EXPECT_NE(frames[i].find(of[i]->mark), std::string::npos) << frames[i];
      EXPECT_FALSE(kel::testing::TsharkFlagged(frames[i])) << frames[i];
    }
  }
}

}  // namespace
}  // namespace kel::platform::mqtt
