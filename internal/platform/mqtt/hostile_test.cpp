// Malformed and hostile clients: the engine closes them with the right reason, keeps
// serving everyone else, and its memory stays within the configured bounds.
#include <gtest/gtest.h>

#include "internal/platform/mqtt/codec.hpp"
#include "internal/platform/mqtt/testing/fixture.hpp"
#include "internal/platform/mqtt/testing/hex.hpp"

namespace kel::platform::mqtt {
namespace {

using testing::Engine;
using testing::MakeConnect;
using testing::MakePublish;
using testing::MakeSubscribe;
using testing::TestClient;
using testing::unhex;
using namespace std::chrono_literals;

std::string bytesOf(const Packet& p, Version v) {
  std::string out;
  Encode(p, v, out);
  return out;
}

class Hostile : public Engine {
 protected:
  void SetUp() override {
    Options o;
    o.maxPacketSize = 64 * 1024;
    o.maxSubscriptionsPerClient = 50;
    o.maxQueuedMessages = 500;
    o.maxQueuedBytes = 256 * 1024;
    o.maxConnections = 20;
    start(o);
  }
  // The broker still serves a well-behaved client.
  void expectAlive() {
    auto c = client("alive-check");
    ASSERT_FALSE(c->Send(Pingreq{}));
    EXPECT_TRUE(c->Expect<Pingresp>().ok());
  }
};

TEST_F(Hostile, MalformedInputClosesWithReason) {
  std::string connect5 = bytesOf(MakeConnect("h", Version::V5, "u", "p"), Version::V5);
  std::string connect3 = bytesOf(MakeConnect("h", Version::V311, "u", "p"), Version::V311);
  struct Case {
    const char* name;
    std::string bytes;
    Version v;
    // The reason of the last CONNACK or DISCONNECT; nullopt when the engine must
    // close without a word.
    std::optional<ReasonCode> want;
  } cases[] = {
      {"first packet not CONNECT", unhex("c000"), Version::V5, std::nullopt},
      {"oversize remaining length before CONNECT", unhex("10ffffff7f"), Version::V5, std::nullopt},
      {"five-byte remaining length", unhex("10ffffffff01"), Version::V5, std::nullopt},
      {"MQTT 3.1 client", unhex("100f00064d51497364700302003c000163"), Version::V311,
       ReasonCode::UnsupportedProtocolVersion},
      {"malformed v5 CONNECT", unhex("100d00044d5154540503003c000163"), Version::V5,
       ReasonCode::MalformedPacket},
      {"malformed v3 CONNECT", unhex("100d00044d5154540403003c000163"), Version::V311,
       std::nullopt},
      {"oversize after CONNECT", connect5 + unhex("30ffff7f"), Version::V5,
       ReasonCode::PacketTooLarge},
      {"invalid UTF-8 topic", connect5 + unhex("30040002c328"), Version::V5,
       ReasonCode::MalformedPacket},
      {"second CONNECT", connect5 + connect5, Version::V5, ReasonCode::ProtocolError},
      {"CONNACK from a client", connect5 + unhex("2003000000"), Version::V5,
       ReasonCode::ProtocolError},
      {"subscription id in PUBLISH", connect5 + unhex("3006000174020b01"), Version::V5,
       ReasonCode::ProtocolError},
      {"v3 invalid UTF-8 topic", connect3 + unhex("30040002c328"), Version::V311, std::nullopt},
  };
  for (auto& c : cases) {
    auto cl = TestClient::Dial(addr);
    ASSERT_TRUE(cl.ok());
    (*cl)->version = c.v;
    ASSERT_FALSE((*cl)->SendRaw(c.bytes));
    std::optional<ReasonCode> last;
    bool closed = false;
    for (int i = 0; i < 5 && !closed; i++) {
      auto p = (*cl)->Recv(3s);
      if (!p) {
        closed = p.err().Text().rfind("closed", 0) == 0;
        break;
      }
      if (auto* a = std::get_if<Connack>(&*p)) {
        if (a->reason != ReasonCode::Success) last = a->reason;
      }
      if (auto* d = std::get_if<Disconnect>(&*p)) last = d->reason;
    }
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(last, c.want) << c.name;
  }
  expectAlive();
}

TEST_F(Hostile, TruncatedPacketsAndAbruptCloses) {
  std::string connect5 = bytesOf(MakeConnect("t", Version::V5, "u", "p"), Version::V5);
  std::string pub = bytesOf(MakePublish("a/b", std::string(1000, 'x'), 1, false, 1), Version::V5);
  for (size_t cut : {size_t{1}, size_t{2}, size_t{5}, connect5.size() - 1, connect5.size() + 3,
                     connect5.size() + pub.size() - 1}) {
    auto cl = TestClient::Dial(addr);
    ASSERT_TRUE(cl.ok());
    ASSERT_FALSE((*cl)->SendRaw((connect5 + pub).substr(0, cut)));
    cl->reset();  // the peer goes away mid-packet
  }
  ASSERT_TRUE(eventually([&] { return srv->GetHealth().connections == 0; }));
  expectAlive();
}

TEST_F(Hostile, SubscriptionFloodHitsTheQuota) {
  auto c = client("flood");
  Subscribe s;
  s.packetId = 1;
  for (int i = 0; i < 60; i++) s.topics.push_back({fmt::format("f/{}", i), {}});
  ASSERT_FALSE(c->Send(s));
  auto ack = c->Expect<Suback>();
  ASSERT_TRUE(ack.ok());
  ASSERT_EQ(ack->reasons.size(), 60u);
  EXPECT_EQ(std::count(ack->reasons.begin(), ack->reasons.end(), ReasonCode::Success), 50);
  EXPECT_EQ(ack->reasons.back(), ReasonCode::QuotaExceeded);
  // Re-subscribing a filter held already is not a new one.
  ASSERT_FALSE(c->Send(MakeSubscribe(2, "f/0", 1)));
  EXPECT_EQ(c->Expect<Suback>()->reasons[0], ReasonCode::GrantedQoS1);
  EXPECT_EQ(srv->GetHealth().subscriptions, 50);
  // Too many filters in one packet is refused outright.
  Subscribe big;
  big.packetId = 3;
  for (int i = 0; i < 300; i++) big.topics.push_back({"x", {}});
  ASSERT_FALSE(c->Send(big));
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(c->lastDisconnect->reason, ReasonCode::QuotaExceeded);
  expectAlive();
}

TEST_F(Hostile, ConnectionLimit) {
  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < 20; i++) held.push_back(client(fmt::format("c{}", i)));
  auto extra = TestClient::Dial(addr);
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE((*extra)->WaitClosed());
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return srv->GetHealth().connections == 19; }));
  expectAlive();
}

// A subscriber that never reads: the publisher is never held up, QoS 0 deliveries to
// it are dropped once its queue is full, and a QoS 1 subscriber in that state is
// disconnected.
TEST_F(Hostile, SubscriberThatNeverReads) {
  for (uint8_t qos : {0, 1}) {
    auto stuck = TestClient::Dial(addr);
    ASSERT_TRUE(stuck.ok());
    (*stuck)->SetRecvBuffer(4096);
    auto con = MakeConnect(fmt::format("stuck{}", qos), Version::V5, "u", "p");
    ASSERT_TRUE((*stuck)->Connect(con).ok());
    ASSERT_FALSE((*stuck)->Send(MakeSubscribe(1, "load/#", qos)));
    ASSERT_TRUE((*stuck)->Expect<Suback>().ok());
    auto pub = client(fmt::format("pub{}", qos));
    Health before = srv->GetHealth();
    auto t0 = std::chrono::steady_clock::now();
    std::string payload(1000, 'x');
    int acked = 0;
    for (int i = 0; i < 5000; i++) {
      ASSERT_FALSE(
          pub->Send(MakePublish("load/t", payload, qos, false, qos ? (i % 60000) + 1 : 0)));
      // Stay within the Receive Maximum, so only the subscriber is the slow one.
      while (qos && i + 1 - acked > 100) {
        auto a = pub->Recv(5s);
        ASSERT_TRUE(a.ok()) << a.err().Text();
        if (std::holds_alternative<Ack>(*a)) acked++;
      }
    }
    // The publisher's own round trip stays quick.
    ASSERT_FALSE(pub->Send(Pingreq{}));
    bool pong = false;
    for (int i = 0; i < 10000 && !pong; i++) {
      auto p = pub->Recv(2s);
      ASSERT_TRUE(p.ok()) << p.err().Text();
      pong = std::holds_alternative<Pingresp>(*p);
    }
    EXPECT_TRUE(pong);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    Health after = srv->GetHealth();
    EXPECT_GT(after.messagesDropped, before.messagesDropped) << "qos " << int(qos);
    if (qos == 1) {
      EXPECT_TRUE((*stuck)->WaitClosed(5s));
    } else {
      EXPECT_EQ(after.clients, before.clients);
    }
  }
  expectAlive();
}

class Stall : public Engine {
 protected:
  void SetUp() override {
    Options o;
    o.writeTimeout = std::chrono::seconds(30);
    start(o);
  }
};

// A peer that stopped reading with its TCP window full: the write that cannot finish
// is given up after writeTimeout and the connection closed.
TEST_F(Stall, StalledWriteTimesOut) {
  auto stuck = TestClient::Dial(addr);
  ASSERT_TRUE(stuck.ok());
  (*stuck)->SetRecvBuffer(4096);
  ASSERT_TRUE((*stuck)->Connect(MakeConnect("stalled", Version::V5, "u", "p")).ok());
  ASSERT_FALSE((*stuck)->Send(MakeSubscribe(1, "big/#")));
  ASSERT_TRUE((*stuck)->Expect<Suback>().ok());
  // Far more than the loopback socket buffers hold, within the queue's byte bound.
  std::string chunk(60 * 1024, 'b');
  for (int i = 0; i < 200; i++) ASSERT_FALSE(srv->Publish("big/t", chunk, false));
  std::this_thread::sleep_for(200ms);
  clock.Advance(29s);
  srv->Housekeep();
  EXPECT_EQ(srv->GetHealth().clients, 1);
  clock.Advance(2s);
  srv->Housekeep();
  // The engine let go of the connection (what the kernel still delivers of the bytes
  // it had accepted is its own business).
  EXPECT_TRUE(eventually([&] {
    Health h = srv->GetHealth();
    return h.clients == 0 && h.connections == 0;
  }));
  auto next = client("after-stall");
  ASSERT_FALSE(next->Send(Pingreq{}));
  EXPECT_TRUE(next->Expect<Pingresp>().ok());
}

}  // namespace
}  // namespace kel::platform::mqtt
