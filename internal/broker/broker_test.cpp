// The broker over loopback TCP: sign-in, publish permissions of outside clients,
// retained delivery, clean-up of topics, in-process subscriptions and start-up.
#include "internal/broker/broker.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "internal/config/config.hpp"
#include "internal/platform/mqtt/testing/testclient.hpp"

namespace kel::broker {
namespace {

namespace mqtt = platform::mqtt;
using mqtt::ReasonCode;
using mqtt::Version;
using mqtt::testing::MakeConnect;
using mqtt::testing::MakePublish;
using mqtt::testing::MakeSubscribe;
using mqtt::testing::TestClient;
using namespace std::chrono_literals;

constexpr std::string_view kUser = "tolvane";
constexpr std::string_view kPass = "s3cret-pw";
constexpr std::string_view kNCMD = "spBv1.0/g1/NCMD/n1";

std::unique_ptr<Broker> startBroker(std::string_view user = kUser, std::string_view pass = kPass,
                                    std::vector<std::string> publish = {std::string(kNCMD)}) {
  auto b = Start("127.0.0.1:0", user, pass, std::move(publish), core::Logger());
  EXPECT_TRUE(b.ok()) << b.err().Text();
  return b ? std::move(*b) : nullptr;
}

template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 300; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An admitted outside client.
std::unique_ptr<TestClient> dial(const Broker& b, std::string id, Version v = Version::V5) {
  auto c = TestClient::Dial(b.Addr());
  EXPECT_TRUE(c.ok()) << c.err().Text();
  if (!c) return nullptr;
  auto ack = (*c)->Connect(MakeConnect(std::move(id), v, std::string(kUser), std::string(kPass)));
  EXPECT_TRUE(ack.ok()) << ack.err().Text();
  if (ack) {
    EXPECT_EQ(ack->reason, ReasonCode::Success);
  }
  return std::move(*c);
}

void subscribe(TestClient& c, std::string filter) {
  ASSERT_FALSE(c.Send(MakeSubscribe(1, std::move(filter), 0)));
  auto ack = c.Expect<mqtt::Suback>();
  ASSERT_TRUE(ack.ok()) << ack.err().Text();
  ASSERT_EQ(ack->reasons, std::vector<ReasonCode>{ReasonCode::Success});
}

// Collects what an in-process subscription receives (handlers run on other threads).
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  Handler handler() {
    return [this](std::string_view t, std::string_view p) {
      std::lock_guard lk(mu);
      got.emplace_back(t, p);
    };
  }
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lk(mu);
    return std::exchange(got, {});
  }
  size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// The retained messages a fresh client gets for filter, by topic: want.size() of them
// are waited for, then a short pause shows any extra.
std::map<std::string, std::string> retainedFor(const Broker& b, std::string filter, Version v,
                                               const std::map<std::string, std::string>& want) {
  std::map<std::string, std::string> out;
  auto c = dial(b, "late", v);
  if (!c) return out;
  subscribe(*c, std::move(filter));
  for (size_t i = 0;; i++) {
    auto p = c->Expect<mqtt::Publish>(i < want.size() ? 3s : 50ms);
    if (!p) break;
    EXPECT_TRUE(p->retain) << p->topic;
    out[p->topic] = p->payload;
  }
  return out;
}

TEST(Broker, SignIn) {
  struct Case {
    const char* name;
    std::string_view cfgUser, cfgPass;
    std::optional<std::string> user, pass;
    bool admitted;
  } cases[] = {
      {"right", kUser, kPass, "tolvane", "s3cret-pw", true},
      {"password differs in the last byte", kUser, kPass, "tolvane", "s3cret-pX", false},
      {"password differs in the first byte", kUser, kPass, "tolvane", "X3cret-pw", false},
      {"password is a prefix", kUser, kPass, "tolvane", "s3cret", false},
      {"password is longer", kUser, kPass, "tolvane", "s3cret-pw!", false},
      {"user name differs in case", kUser, kPass, "Tolvane", "s3cret-pw", false},
      {"wrong user, right password", kUser, kPass, "admin", "s3cret-pw", false},
      {"no password", kUser, kPass, "tolvane", std::nullopt, false},
      {"no credentials", kUser, kPass, std::nullopt, std::nullopt, false},
      // Empty configured credentials admit nobody, not even a client that sends the
      // same empty text.
      {"empty configured password", kUser, "", "tolvane", "", false},
      {"empty configured password, any password", kUser, "", "tolvane", "x", false},
      {"empty configured user", "", kPass, "", "s3cret-pw", false},
      {"empty configured user, no user sent", "", kPass, std::nullopt, "s3cret-pw", false},
      {"nothing configured", "", "", "", "", false},
  };
  for (Version v : {Version::V5, Version::V311}) {
    for (const auto& c : cases) {
      // 3.1.1 forbids a password without a user name (MQTT 3.1.1 3.1.2.9).
      if (v == Version::V311 && !c.user && c.pass) continue;
      SCOPED_TRACE(fmt::format("{} (v{})", c.name, v == Version::V5 ? 5 : 3));
      auto b = startBroker(c.cfgUser, c.cfgPass);
      ASSERT_TRUE(b);
      auto cl = TestClient::Dial(b->Addr());
      ASSERT_TRUE(cl.ok());
      mqtt::Connect con = MakeConnect("c1", v);
      con.username = c.user;
      con.password = c.pass;
      auto ack = (*cl)->Connect(con);
      ASSERT_TRUE(ack.ok()) << ack.err().Text();
      EXPECT_EQ(ack->reason, c.admitted ? ReasonCode::Success : ReasonCode::BadUserNameOrPassword);
      if (c.admitted) {
        EXPECT_TRUE(eventually([&] { return b->Health().Clients == 1; }));
      } else {
        EXPECT_TRUE((*cl)->WaitClosed());
        EXPECT_EQ(b->Health().Clients, 0);
        // The server's own traffic does not depend on the sign-in.
        Inbox in;
        auto stop = b->Subscribe("uns/#", in.handler());
        ASSERT_TRUE(stop.ok());
        ASSERT_FALSE(b->Publish("uns/plant/_unassigned/m1/t", "{}", true));
        EXPECT_EQ(in.size(), 1u);
      }
    }
  }
}

TEST(Broker, ClientsCountsAdmittedOnly) {
  auto b = startBroker();
  ASSERT_TRUE(b);
  auto c1 = dial(*b, "c1");
  auto c2 = dial(*b, "c2", Version::V311);
  auto bad = TestClient::Dial(b->Addr());
  ASSERT_TRUE(bad.ok());
  ASSERT_TRUE((*bad)->Connect(MakeConnect("bad", Version::V5, "tolvane", "nope")).ok());
  EXPECT_TRUE(eventually([&] { return b->Health().Clients == 2; }));
  c1.reset();
  EXPECT_TRUE(eventually([&] { return b->Health().Clients == 1; }));
}

TEST(Broker, OutsideClientsPublishOnlyToTheAllowList) {
  auto b = startBroker();
  ASSERT_TRUE(b);
  // The server's own retained messages, which no client may replace.
  ASSERT_FALSE(b->Publish("uns/plant/l1/m1/t", R"({"ts":1,"v":1,"q":"good"})", true));
  ASSERT_FALSE(b->Publish("sys/machines/m1/status", R"({"status":"online"})", true));
  Inbox in;
  auto stop = b->Subscribe("#", in.handler());
  ASSERT_TRUE(stop.ok());
  in.take();  // the two retained messages

  struct Case {
    std::string_view topic;
    bool allowed;
  } cases[] = {
      {kNCMD, true},
      {"spBv1.0/g1/ncmd/n1", false},      // differs in letter case only
      {"spBv1.0/g1/NCMD/n1/d1", false},   // below the allowed topic
      {"spBv1.0/g1/DCMD/n1/d1", false},   // a device-level command
      {"spBv1.0/g1/NCMD/n", false},       // a prefix of it
      {"uns/plant/l1/m1/t", false},       // a tag topic
      {"sys/machines/m1/status", false},  // a state topic
      {"other", false},
  };
  uint16_t id = 1;
  for (Version v : {Version::V5, Version::V311}) {
    for (const auto& c : cases) {
      for (uint8_t qos : {0, 1}) {
        SCOPED_TRACE(fmt::format("{} qos {} v{}", c.topic, qos, v == Version::V5 ? 5 : 3));
        auto cl = dial(*b, "pub", v);
        ASSERT_TRUE(cl);
        ASSERT_FALSE(
            cl->Send(MakePublish(std::string(c.topic), "forged", qos, true, qos ? id : 0)));
        if (qos == 1) {
          auto ack = cl->Expect<mqtt::Ack>();
          ASSERT_TRUE(ack.ok()) << ack.err().Text();
          // MQTT 3.1.1 has no way to refuse: the publish is acknowledged and dropped.
          bool refusedV5 = !c.allowed && v == Version::V5;
          EXPECT_EQ(ack->reason, refusedV5 ? ReasonCode::NotAuthorized : ReasonCode::Success);
        }
        id++;
        // An allowed marker orders the check: once it has arrived, a forged message
        // that passed would have arrived before it.
        ASSERT_FALSE(cl->Send(MakePublish(std::string(kNCMD), "marker", 1, false, id++)));
        ASSERT_TRUE(cl->Expect<mqtt::Ack>().ok());
        auto got = in.take();
        std::vector<std::pair<std::string, std::string>> want;
        if (c.allowed) want.emplace_back(c.topic, "forged");
        want.emplace_back(kNCMD, "marker");
        EXPECT_EQ(got, want);
      }
    }
  }
  // A will is a publish too: a client that vanishes cannot leave a retained state.
  auto cl = TestClient::Dial(b->Addr());
  ASSERT_TRUE(cl.ok());
  auto con = MakeConnect("will", Version::V5, std::string(kUser), std::string(kPass));
  con.will = mqtt::Will{"sys/machines/m1/status", R"({"status":"offline"})", 0, true, {}};
  ASSERT_TRUE((*cl)->Connect(con).ok());
  cl->reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(in.take().empty());

  const std::map<std::string, std::string> want = {
      {std::string(kNCMD), "forged"},
      {"uns/plant/l1/m1/t", R"({"ts":1,"v":1,"q":"good"})"},
      {"sys/machines/m1/status", R"({"status":"online"})"}};
  EXPECT_EQ(retainedFor(*b, "#", Version::V5, want), want);
}

TEST(Broker, EmptyAllowListRefusesEveryPublish) {
  auto b = startBroker(kUser, kPass, {});
  ASSERT_TRUE(b);
  Inbox in;
  auto stop = b->Subscribe("#", in.handler());
  ASSERT_TRUE(stop.ok());
  auto cl = dial(*b, "pub");
  ASSERT_TRUE(cl);
  ASSERT_FALSE(cl->Send(MakePublish(std::string(kNCMD), "x", 1, false, 1)));
  auto ack = cl->Expect<mqtt::Ack>();
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->reason, ReasonCode::NotAuthorized);
  // Subscribing stays open to everything.
  ASSERT_FALSE(cl->Send(MakeSubscribe(2, "#", 1)));
  auto sub = cl->Expect<mqtt::Suback>();
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->reasons, std::vector<ReasonCode>{ReasonCode::GrantedQoS1});
  EXPECT_EQ(in.size(), 0u);
}

TEST(Broker, RetainedTagsAndStatesReachLateSubscribers) {
  auto b = startBroker();
  ASSERT_TRUE(b);
  struct Msg {
    std::string topic;
    std::string payload;
  };
  std::vector<Msg> msgs = {
      {TagTopic("plant", "line-1", "press_01", "Temp"),
       *ToJSON(TagPayload{10, 21.5, "good", "°C"})},
      {TagTopic("plant", "", "mixer", "Run"), *ToJSON(TagPayload{11, true, "good", ""})},
      {TagTopic("plant", "", "mixer", "Speed"),
       *ToJSON(TagPayload{12, decode::Value(), "bad", ""})},
      {StatusTopic("press_01"), *ToJSON(StatusPayload{13, "online", 4, ""})},
      {StatusTopic("mixer"), *ToJSON(StatusPayload{14, "offline", 0, "TIMEOUT"})},
  };
  for (const auto& m : msgs) ASSERT_FALSE(b->Publish(m.topic, m.payload, true));
  // A newer value replaces the retained one.
  msgs[0].payload = *ToJSON(TagPayload{20, 22.0, "good", "°C"});
  ASSERT_FALSE(b->Publish(msgs[0].topic, msgs[0].payload, true));
  // A message without retain is not kept.
  ASSERT_FALSE(b->Publish("uns/plant/line-1/press_01/Pulse", "{}", false));

  struct Case {
    const char* filter;
    std::vector<size_t> want;  // indexes into msgs
  } cases[] = {
      {"uns/#", {0, 1, 2}},        {"uns/plant/_unassigned/#", {1, 2}},
      {"uns/+/+/press_01/+", {0}}, {"sys/machines/+/status", {3, 4}},
      {"#", {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> want;
    for (size_t i : c.want) want[msgs[i].topic] = msgs[i].payload;
    for (Version v : {Version::V5, Version::V311})
      EXPECT_EQ(retainedFor(*b, c.filter, v, want), want) << c.filter;
    // The in-process client gets them too, inside Subscribe.
    Inbox in;
    auto stop = b->Subscribe(c.filter, in.handler());
    ASSERT_TRUE(stop.ok());
    auto got = in.take();
    std::map<std::string, std::string> gotMap(got.begin(), got.end());
    EXPECT_EQ(gotMap, want) << c.filter;
    EXPECT_EQ(got.size(), want.size()) << c.filter;
  }
}

TEST(Broker, ClearingRemovesRetainedTopics) {
  auto b = startBroker();
  ASSERT_TRUE(b);
  const std::string t1 = TagTopic("plant", "line-1", "old_name", "Temp");
  const std::string t2 = TagTopic("plant", "line-1", "old_name", "Press");
  const std::string t3 = TagTopic("plant", "line-1", "kept", "Temp");
  const std::string st = StatusTopic("old_name");
  for (const auto& t : {t1, t2, t3, st}) ASSERT_FALSE(b->Publish(t, "{}", true));

  // A live subscriber sees the removal as an empty message.
  auto live = dial(*b, "live");
  ASSERT_TRUE(live);
  subscribe(*live, "uns/plant/line-1/old_name/#");
  for (int i = 0; i < 2; i++) ASSERT_TRUE(live->Expect<mqtt::Publish>().ok());

  ASSERT_FALSE(b->Publish(t1, "", true));
  ASSERT_FALSE(b->Publish(st, "", true));
  // An empty payload without retain is an ordinary message and removes nothing.
  ASSERT_FALSE(b->Publish(t2, "", false));
  // Clearing a topic that holds nothing is harmless.
  ASSERT_FALSE(b->Publish(StatusTopic("never_seen"), "", true));

  auto p = live->Expect<mqtt::Publish>();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->topic, t1);
  EXPECT_EQ(p->payload, "");

  const std::map<std::string, std::string> want = {{t2, "{}"}, {t3, "{}"}};
  for (Version v : {Version::V5, Version::V311}) EXPECT_EQ(retainedFor(*b, "#", v, want), want);
  Inbox in;
  auto stop = b->Subscribe("#", in.handler());
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(in.size(), 2u);
}

TEST(Broker, SubscribeAndUnsubscribe) {
  auto b = startBroker();
  ASSERT_TRUE(b);
  Inbox first, second;
  auto stop1 = b->Subscribe(kNCMD, first.handler());
  auto stop2 = b->Subscribe(kNCMD, second.handler());
  ASSERT_TRUE(stop1.ok());
  ASSERT_TRUE(stop2.ok());

  // An outside client's allowed publish reaches both on its connection's thread.
  auto cl = dial(*b, "pub");
  ASSERT_TRUE(cl);
  ASSERT_FALSE(cl->Send(MakePublish(std::string(kNCMD), "rebirth", 1, false, 1)));
  ASSERT_TRUE(cl->Expect<mqtt::Ack>().ok());
  EXPECT_EQ(first.take(),
            (std::vector<std::pair<std::string, std::string>>{{std::string(kNCMD), "rebirth"}}));
  EXPECT_EQ(second.size(), 1u);

  // Ending one subscription leaves the other on the same filter.
  (*stop1)();
  (*stop1)();
  ASSERT_FALSE(b->Publish(kNCMD, "again", false));
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.size(), 2u);

  // A handler that throws is contained: the connection and later deliveries go on.
  auto thrower = b->Subscribe(
      kNCMD, [](std::string_view, std::string_view) { throw std::runtime_error("handler broke"); });
  ASSERT_TRUE(thrower.ok());
  ASSERT_FALSE(cl->Send(MakePublish(std::string(kNCMD), "x", 1, false, 2)));
  ASSERT_TRUE(cl->Expect<mqtt::Ack>().ok());
  EXPECT_EQ(second.size(), 3u);

  EXPECT_FALSE(b->Subscribe("a/#/b", second.handler()).ok());
  EXPECT_FALSE(b->Subscribe("x", Handler()).ok());

  // Unsubscribe functions may outlive the broker.
  EXPECT_FALSE(b->Close());
  (*stop2)();
  b.reset();
  (*thrower)();
}

TEST(Broker, Start) {
  // A listen address with port 0: the chosen port is reported.
  auto b = Start("127.0.0.1:0", kUser, kPass, {}, core::Logger());
  ASSERT_TRUE(b.ok()) << b.err().Text();
  const std::string addr = (*b)->Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:"));
  EXPECT_NE(addr, "127.0.0.1:0");
  EXPECT_EQ((*b)->Health(), (Health{true, addr, 0}));

  // The port is taken now.
  auto clash = Start(addr, kUser, kPass, {}, core::Logger());
  ASSERT_FALSE(clash.ok());
  EXPECT_TRUE(clash.err().Text().starts_with("mqtt listen on " + addr + ": "))
      << clash.err().Text();

  auto bad = Start("no-port-here", kUser, kPass, {}, core::Logger());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.err().Text().starts_with("mqtt listen on no-port-here: ")) << bad.err().Text();

  EXPECT_FALSE((*b)->Close());
  EXPECT_FALSE((*b)->Close());
  EXPECT_FALSE((*b)->Health().Running);
  EXPECT_TRUE((*b)->Publish("uns/x", "{}", true));

  // No listen address: in-process traffic only.
  auto local = Start("", kUser, kPass, {}, core::Logger());
  ASSERT_TRUE(local.ok()) << local.err().Text();
  EXPECT_EQ((*local)->Addr(), "");
  EXPECT_EQ((*local)->Health(), (Health{true, "", 0}));
  Inbox in;
  ASSERT_FALSE((*local)->Publish(StatusTopic("m1"), "{}", true));
  auto stop = (*local)->Subscribe("sys/#", in.handler());
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(in.size(), 1u);
  // A topic the engine refuses is returned to the caller.
  EXPECT_TRUE((*local)->Publish("uns/+/x", "{}", true));

  // From the configuration's mqtt block.
  config::MQTTConfig cfg;
  cfg.TCPListen = "127.0.0.1:0";
  cfg.Username = "op";
  cfg.Password = "pw";
  auto fromCfg = Start(cfg, {}, core::Logger());
  ASSERT_TRUE(fromCfg.ok()) << fromCfg.err().Text();
  auto cl = TestClient::Dial((*fromCfg)->Addr());
  ASSERT_TRUE(cl.ok());
  auto ack = (*cl)->Connect(MakeConnect("c", Version::V5, "op", "pw"));
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->reason, ReasonCode::Success);
}

}  // namespace
}  // namespace kel::broker
