// The engine fixture of the loopback tests: a server on 127.0.0.1:0 with a small
// permission hook, a ManualClock, and helpers to connect and subscribe.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "internal/core/clock.hpp"
#include "internal/platform/mqtt/server.hpp"
#include "internal/platform/mqtt/testing/testclient.hpp"

namespace kel::platform::mqtt::testing {

// user "u" / password "p"; nobody publishes below "forbidden", nobody subscribes to
// "secret/#".
class TestHook final : public Hook {
 public:
  std::string_view ID() const override { return "test"; }
  bool Provides(HookPoint) const override { return true; }
  bool OnConnectAuthenticate(const ClientInfo&, const Connect& pk) override {
    return pk.username == "u" && pk.password == "p";
  }
  bool OnACLCheck(const ClientInfo&, std::string_view topic, Access a) override {
    if (a == Access::Write) return !topic.starts_with("forbidden");
    return topic != "secret/#";
  }
};

class Engine : public ::testing::Test {
 public:
  void start(Options o = {}) {
    o.clock = &clock;
    o.housekeepingInterval = std::chrono::hours(1);  // the tests call Housekeep
    srv = std::make_unique<Server>(std::move(o));
    ASSERT_FALSE(srv->AddHook(std::make_shared<TestHook>()));
    ASSERT_FALSE(srv->AddListener("tcp", "127.0.0.1:0"));
    ASSERT_FALSE(srv->Serve());
    addr = srv->ListenerAddr("tcp");
  }
  // Writes complete at once on loopback; a write timeout would only fire when a test
  // jumps the clock while a write is still in flight, so it is out of the way here.
  void SetUp() override {
    Options o;
    o.writeTimeout = std::chrono::hours(24);
    start(o);
  }
  void TearDown() override {
    if (srv) {
      EXPECT_FALSE(srv->Close());
    }
  }

  std::unique_ptr<TestClient> client(std::string id, Version v = Version::V5, bool clean = true,
                                     uint32_t expiry = 0) {
    auto c = TestClient::Dial(addr);
    EXPECT_TRUE(c.ok()) << c.err().Text();
    auto con = MakeConnect(std::move(id), v, "u", "p");
    con.cleanStart = clean;
    if (expiry && v == Version::V5) con.props.sessionExpiry = expiry;
    auto ack = (*c)->Connect(con);
    EXPECT_TRUE(ack.ok()) << ack.err().Text();
    if (ack) {
      EXPECT_EQ(ack->reason, ReasonCode::Success);
    }
    return std::move(*c);
  }
  void subscribe(TestClient& c, std::string filter, uint8_t qos = 0) {
    ASSERT_FALSE(c.Send(MakeSubscribe(1, std::move(filter), qos)));
    auto ack = c.Expect<Suback>();
    ASSERT_TRUE(ack.ok()) << ack.err().Text();
  }
  // Waits (bounded) until cond holds.
  template <class F>
  bool eventually(F cond) {
    for (int i = 0; i < 300; i++) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  core::ManualClock clock;
  std::unique_ptr<Server> srv;
  std::string addr;
};

}  // namespace kel::platform::mqtt::testing
