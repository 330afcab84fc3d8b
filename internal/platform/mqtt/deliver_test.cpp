// A subscriber's outgoing queue: QoS 0 deliveries queued back to back in one item,
// among QoS 1 ones, reach the client in publish order, and the message bound counts
// every queued message, not every queue item. The queue is held up on purpose: the
// client allows one QoS 1 delivery in flight and acknowledges the first late, so the
// next QoS 1 delivery waits at the head and everything after it waits in the engine.
// Each case runs twice: published in process one by one, and by a client in one write,
// which the engine reads a chunk at a time and fans out a read's messages together.
#include <gtest/gtest.h>

#include <charconv>

#include "internal/platform/mqtt/testing/fixture.hpp"

namespace kel::platform::mqtt {
namespace {

using testing::Engine;
using testing::MakeConnect;
using testing::MakeSubscribe;
using testing::TestClient;
using namespace std::chrono_literals;

// Payload: the sequence number, then padding to size.
std::string numbered(int seq, size_t size) {
  std::string p = std::to_string(seq) + ":";
  if (p.size() < size) p.resize(size, 'x');
  return p;
}

int seqOf(std::string_view payload) {
  int n = -1;
  std::from_chars(payload.data(), payload.data() + payload.size(), n);
  return n;
}

class HeldQueue : public Engine {
 protected:
  // A QoS 1 subscriber to "q/#" with one delivery in flight: message 0, received and
  // not yet acknowledged. Message 1 (QoS 1) then holds the queue up.
  void holdQueue() {
    auto c = TestClient::Dial(addr);
    ASSERT_TRUE(c.ok());
    sub = std::move(*c);
    auto con = MakeConnect("held", Version::V5, "u", "p");
    con.props.receiveMaximum = 1;
    ASSERT_TRUE(sub->Connect(con).ok());
    ASSERT_FALSE(sub->Send(MakeSubscribe(1, "q/#", 1)));
    ASSERT_TRUE(sub->Expect<Suback>().ok());
    ASSERT_FALSE(srv->Publish("q/t", numbered(0, 10), false, 1));
    auto first = sub->Expect<Publish>();
    ASSERT_TRUE(first.ok()) << first.err().Text();
    ASSERT_EQ(seqOf(first->payload), 0);
    firstId = first->packetId;
    ASSERT_FALSE(srv->Publish("q/t", numbered(1, 10), false, 1));
  }
  // Acknowledges message 0 and reads until the engine has nothing more to send; the
  // sequence numbers in the order they came, QoS 1 deliveries acknowledged as they come.
  std::vector<int> release() {
    EXPECT_FALSE(sub->Send(Ack{PacketType::Puback, firstId, {}, {}}));
    std::vector<int> got;
    for (;;) {
      auto p = sub->Recv(1s);
      if (!p) break;
      auto* pub = std::get_if<Publish>(&*p);
      if (!pub) continue;
      got.push_back(seqOf(pub->payload));
      if (pub->qos == 1) {
        EXPECT_FALSE(sub->Send(Ack{PacketType::Puback, pub->packetId, {}, {}}));
      }
    }
    return got;
  }

  // Publishes (seq, qos) in order to "q/t": in process, or from a client in one write;
  // returns once the engine has taken them all.
  void publish(const std::vector<std::pair<int, uint8_t>>& msgs, size_t size, bool wire) {
    if (!wire) {
      for (auto [seq, qos] : msgs)
        ASSERT_FALSE(srv->Publish("q/t", numbered(seq, size), false, qos));
      return;
    }
    if (!pub) pub = client("pub");
    const uint64_t before = srv->GetHealth().messagesIn;
    std::string bytes;
    uint16_t id = 0;
    for (auto [seq, qos] : msgs) {
      Publish p;
      p.topic = "q/t";
      p.qos = qos;
      p.packetId = qos ? ++id : 0;
      p.payload = numbered(seq, size);
      Encode(p, Version::V5, bytes);
    }
    ASSERT_FALSE(pub->SendRaw(bytes));
    ASSERT_TRUE(eventually([&] { return srv->GetHealth().messagesIn >= before + msgs.size(); }));
  }

  std::unique_ptr<TestClient> sub, pub;
  uint16_t firstId = 0;
};

TEST_F(HeldQueue, DeliveriesKeepPublishOrder) {
  struct Case {
    const char* name;
    int count;
    size_t size;
    int qos1Every;  // every n-th message is published at QoS 1; 0: none
  } cases[] = {
      // Past one queue item's 64 KiB, within the queue's bounds.
      {"QoS 0 only", 1000, 1000, 0},
      {"QoS 0 runs between QoS 1 deliveries", 1000, 1000, 7},
      {"alternating", 400, 300, 2},
      {"small messages", 5000, 16, 0},
  };
  for (bool wire : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (wire ? ", from a client" : ", in process"));
      holdQueue();
      std::vector<std::pair<int, uint8_t>> msgs;
      for (int i = 2; i <= 1 + tc.count; i++)
        msgs.emplace_back(i, tc.qos1Every && i % tc.qos1Every == 0 ? 1 : 0);
      publish(msgs, tc.size, wire);
      EXPECT_EQ(srv->GetHealth().messagesDropped, 0u);
      std::vector<int> got = release();
      ASSERT_EQ(got.size(), static_cast<size_t>(tc.count + 1));
      for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], static_cast<int>(i) + 1);
    }
  }
}

class QueueBound : public HeldQueue {
 protected:
  void SetUp() override {
    Options o;
    o.writeTimeout = std::chrono::hours(24);
    o.maxQueuedMessages = 100;
    o.maxQueuedBytes = 16u << 20;  // out of reach: only the message count bounds
    start(o);
  }
};

// Behind the waiting message 1, exactly 99 QoS 0 messages fit; the rest are dropped and
// counted, and the ones kept arrive in order once the queue moves again.
TEST_F(QueueBound, CountsEachQueuedMessage) {
  for (bool wire : {false, true}) {
    SCOPED_TRACE(wire ? "from a client" : "in process");
    sub.reset();
    holdQueue();
    const uint64_t dropped = srv->GetHealth().messagesDropped;
    const int n = 1000;
    std::vector<std::pair<int, uint8_t>> msgs;
    for (int i = 2; i < 2 + n; i++) msgs.emplace_back(i, 0);
    publish(msgs, 20, wire);
    EXPECT_EQ(srv->GetHealth().messagesDropped - dropped, static_cast<uint64_t>(n - 99));
    std::vector<int> got = release();
    ASSERT_EQ(got.size(), 100u);
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], static_cast<int>(i) + 1);
    // The subscriber caught up: it gets new messages again.
    ASSERT_FALSE(srv->Publish("q/t", numbered(5000, 20), false));
    auto p = sub->Expect<Publish>();
    ASSERT_TRUE(p.ok()) << p.err().Text();
    EXPECT_EQ(seqOf(p->payload), 5000);
  }
}

}  // namespace
}  // namespace kel::platform::mqtt
