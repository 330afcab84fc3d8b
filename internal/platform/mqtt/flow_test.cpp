// Flow control on the wire: a client whose in-flight window is full still gets every
// answer to its own packets, and acknowledging releases the held deliveries in order.
// The rules tested, by their numbers in the standards:
//   MQTT 5.0 [MQTT-4.9.0-2]   no QoS 1/2 PUBLISH past the client's Receive Maximum
//   MQTT 5.0 [MQTT-4.9.0-3]   all other control packets are processed and answered
//                             even when the send quota is zero
//   MQTT 3.1.1 [MQTT-3.12.4-1] a PINGREQ is answered with PINGRESP
//   [MQTT-4.6.0-2], [MQTT-4.6.0-3] PUBACK and PUBREC in the order of the PUBLISHes
//   [MQTT-4.6.0-6]            deliveries of one topic in the order they were published
#include <gtest/gtest.h>

#include "internal/platform/mqtt/testing/fixture.hpp"

namespace kel::platform::mqtt {
namespace {

using testing::Engine;
using testing::MakeConnect;
using testing::MakePublish;
using testing::MakeSubscribe;
using testing::TestClient;
using namespace std::chrono_literals;

TEST_F(Engine, AnswersGoOutWhileTheWindowIsFull) {
  struct Case {
    const char* name;
    Version v;
    uint16_t receiveMaximum;  // announced in CONNECT (MQTT 5 only); 0: none
    size_t window;            // QoS 1/2 deliveries the engine may leave unacknowledged
    int qos1;                 // QoS 1 publications, then one at QoS 2
  } cases[] = {
      {"MQTT 5, Receive Maximum 2", Version::V5, 2, 2, 3},
      // MQTT 3.1.1 has no Receive Maximum: the engine's own bound (64) is the window.
      {"MQTT 3.1.1, the engine's window", Version::V311, 0, 64, 70},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto dial = TestClient::Dial(addr);
    ASSERT_TRUE(dial.ok());
    auto& c = *dial;
    auto con = MakeConnect(fmt::format("flow-{}", static_cast<int>(tc.v)), tc.v, "u", "p");
    if (tc.receiveMaximum) con.props.receiveMaximum = tc.receiveMaximum;
    auto connack = c->Connect(con);
    ASSERT_TRUE(connack.ok()) << connack.err().Text();
    ASSERT_FALSE(c->Send(MakeSubscribe(1, "flow/t", 1)));
    ASSERT_TRUE(c->Expect<Suback>().ok());

    // The client publishes to its own subscription and acknowledges no delivery.
    const int total = tc.qos1 + 1;
    for (int i = 0; i < total; i++) {
      uint8_t qos = i < tc.qos1 ? 1 : 2;
      ASSERT_FALSE(c->Send(MakePublish("flow/t", std::to_string(i), qos, false, 100 + i)));
    }
    ASSERT_FALSE(c->Send(Pingreq{}));

    std::vector<Publish> held;
    std::vector<uint16_t> acked;  // PUBACK ids, then the PUBREC's
    bool pong = false;
    while (acked.size() < static_cast<size_t>(total) || !pong || held.size() < tc.window) {
      auto p = c->Recv(2s);
      ASSERT_TRUE(p.ok()) << p.err().Text() << ": " << acked.size() << " answers, " << held.size()
                          << " deliveries, pong " << pong;
      if (auto* pub = std::get_if<Publish>(&*p)) {
        held.push_back(std::move(*pub));
      } else if (auto* a = std::get_if<Ack>(&*p)) {
        EXPECT_EQ(a->type, acked.size() < static_cast<size_t>(tc.qos1) ? PacketType::Puback
                                                                       : PacketType::Pubrec);
        EXPECT_EQ(a->reason, ReasonCode::Success);
        acked.push_back(a->packetId);
      } else {
        ASSERT_TRUE(std::holds_alternative<Pingresp>(*p)) << PacketTypeName(TypeOf(*p));
        pong = true;
      }
    }
    for (int i = 0; i < total; i++) EXPECT_EQ(acked[i], 100 + i);
    // [MQTT-4.9.0-2]: nothing past the window.
    EXPECT_EQ(held.size(), tc.window);
    EXPECT_FALSE(c->Recv(200ms).ok());

    // [MQTT-4.9.0-3]: the rest of the QoS 2 flow, a SUBSCRIBE and an UNSUBSCRIBE are
    // answered too while the window stays full.
    ASSERT_FALSE(c->Send(Ack{PacketType::Pubrel, static_cast<uint16_t>(100 + tc.qos1), {}, {}}));
    auto comp = c->Expect<Ack>();
    ASSERT_TRUE(comp.ok()) << comp.err().Text();
    EXPECT_EQ(comp->type, PacketType::Pubcomp);
    ASSERT_FALSE(c->Send(MakeSubscribe(2, "flow/other", 1)));
    auto suback = c->Expect<Suback>();
    ASSERT_TRUE(suback.ok()) << suback.err().Text();
    EXPECT_EQ(suback->packetId, 2);
    Unsubscribe u;
    u.packetId = 3;
    u.filters = {"flow/other"};
    ASSERT_FALSE(c->Send(u));
    auto unsuback = c->Expect<Unsuback>();
    ASSERT_TRUE(unsuback.ok()) << unsuback.err().Text();
    EXPECT_EQ(unsuback->packetId, 3);

    // Acknowledging releases the rest: every publication once, in publish order, none
    // sent again.
    std::vector<Publish> got;
    for (size_t next = 0; next < static_cast<size_t>(total);) {
      if (next < held.size()) {
        got.push_back(held[next]);
      } else {
        auto p = c->Expect<Publish>(2s);
        ASSERT_TRUE(p.ok()) << p.err().Text() << " after " << got.size() << " deliveries";
        got.push_back(std::move(*p));
      }
      ASSERT_FALSE(c->Send(Ack{PacketType::Puback, got.back().packetId, {}, {}}));
      next++;
    }
    for (int i = 0; i < total; i++) {
      EXPECT_EQ(got[i].payload, std::to_string(i));
      EXPECT_FALSE(got[i].dup);
      EXPECT_EQ(got[i].qos, 1);  // the subscription's QoS caps the QoS 2 publication
    }
    EXPECT_FALSE(c->Recv(200ms).ok());
    EXPECT_EQ(srv->GetHealth().messagesDropped, 0u);
  }
}

}  // namespace
}  // namespace kel::platform::mqtt
