// The engine over loopback TCP, driven by our own blocking client.
#include "internal/platform/mqtt/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/platform/mqtt/testing/fixture.hpp"

namespace kel::platform::mqtt {
namespace {

using testing::Engine;
using testing::MakeConnect;
using testing::MakePublish;
using testing::MakeSubscribe;
using testing::TestClient;
using namespace std::chrono_literals;

// Runs each login on its own connection and checks the reason in CONNACK for both protocol
// versions.
TEST_F(Engine, ConnectAuthentication) {
  struct Case {
    const char* name;
    Version v;
    const char* user;
    const char* pass;
    ReasonCode want;
  } cases[] = {
      {"v5 right", Version::V5, "u", "p", ReasonCode::Success},
      {"v5 wrong password", Version::V5, "u", "x", ReasonCode::BadUserNameOrPassword},
      {"v5 no credentials", Version::V5, "", "", ReasonCode::BadUserNameOrPassword},
      {"v3 right", Version::V311, "u", "p", ReasonCode::Success},
      // 3.1.1 return code 4 reads back as this reason.
      {"v3 wrong user", Version::V311, "x", "p", ReasonCode::BadUserNameOrPassword},
  };
  // Keeps the two admitted clients connected; if they were destroyed inside the loop, the client
  // count below would fall back to 0.
  std::vector<std::unique_ptr<TestClient>> admitted;
  for (auto& c : cases) {
    auto cl = TestClient::Dial(addr);
    ASSERT_TRUE(cl.ok());
    auto ack = (*cl)->Connect(MakeConnect(std::string("auth-") + c.name, c.v, c.user, c.pass));
    ASSERT_TRUE(ack.ok()) << c.name << ": " << ack.err().Text();
    EXPECT_EQ(ack->reason, c.want) << c.name;
    if (c.want != ReasonCode::Success) {
      // After a refusal the server has to close the connection itself.
      EXPECT_TRUE((*cl)->WaitClosed()) << c.name;
    } else {
      admitted.push_back(std::move(*cl));
    }
  }
  // The engine's threads update the count, so it is polled until both admitted clients show.
  EXPECT_TRUE(eventually([&] { return srv->GetHealth().clients == 2; }));
  EXPECT_GE(srv->GetHealth().connectsRefused, 3u);
}

// With an empty hook list Authenticate finds nobody to say yes, so even credentials that the
// fixture's server accepts are refused.
TEST_F(Engine, NoHookRefusesEveryone) {
  Server bare(Options{});
  // An Err is true when it holds an error, so ASSERT_FALSE means that the call succeeded. Port 0
  // avoids a clash with other servers, and ListenerAddr then tells the real port.
  ASSERT_FALSE(bare.AddListener("tcp", "127.0.0.1:0"));
  ASSERT_FALSE(bare.Serve());
  auto cl = TestClient::Dial(bare.ListenerAddr("tcp"));
  ASSERT_TRUE(cl.ok());
  auto ack = (*cl)->Connect(MakeConnect("x", Version::V5, "u", "p"));
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->reason, ReasonCode::BadUserNameOrPassword);
  EXPECT_FALSE(bare.Close());
}

// Publishes the same five topics against each filter and compares the deliveries in order. "uns/#"
// also matches its parent level "uns", while "#" and "+/c" must not match a topic that begins with
// "$".
TEST_F(Engine, WildcardDeliveryAndDollarTopics) {
  struct Case {
    const char* filter;
    std::vector<std::string> want;
  } cases[] = {
      {"uns/#", {"uns/a/b", "uns/c", "uns"}},
      {"uns/+/b", {"uns/a/b"}},
      {"#", {"uns/a/b", "uns/c", "uns", "other"}},
      {"+/c", {"uns/c"}},
      {"$SYS/#", {"$SYS/x"}},
  };
  const char* topics[] = {"uns/a/b", "uns/c", "$SYS/x", "uns", "other"};
  // Five filters under two versions make ten rounds, each with a new subscriber and publisher.
  for (Version v : {Version::V5, Version::V311}) {
    for (auto& c : cases) {
      auto sub = client("sub", v);
      subscribe(*sub, c.filter);
      auto pub = client("pub", v);
      for (const char* t : topics) ASSERT_FALSE(pub->Send(MakePublish(t, "x")));
      ASSERT_FALSE(pub->Send(MakePublish("end/marker", "")));
      std::vector<std::string> got;
      // The marker goes only to "#": for other filters the wait just times out.
      for (size_t i = 0; i < c.want.size(); i++) {
        auto p = sub->Expect<Publish>();
        ASSERT_TRUE(p.ok()) << c.filter << ": " << p.err().Text();
        // The subscription existed before the publish, so this is a live delivery and the retain
        // flag must be clear.
        EXPECT_FALSE(p->retain);
        got.push_back(p->topic);
      }
      EXPECT_EQ(got, c.want) << c.filter;
      // After the wanted messages only the marker may still come. Any other topic here means that
      // the filter matched too much.
      auto more = sub->Recv(150ms);
      if (more.ok()) {
        ASSERT_TRUE(std::holds_alternative<Publish>(*more));
        EXPECT_EQ(std::get<Publish>(*more).topic, "end/marker") << c.filter;
      }
    }
  }
}

// Five publishes leave two retained messages: "r/a" with "1" and "r/b" with "3". Two subscribers,
// one for each version, must then receive exactly those.
TEST_F(Engine, RetainedMessages) {
  auto pub = client("pub");
  ASSERT_FALSE(pub->Send(MakePublish("r/a", "1", 1, true, 1)));
  ASSERT_TRUE(pub->Expect<Ack>().ok());
  ASSERT_FALSE(pub->Send(MakePublish("r/b", "2", 0, true)));
  ASSERT_FALSE(pub->Send(MakePublish("r/b", "3", 0, true)));  // replaces
  ASSERT_FALSE(pub->Send(MakePublish("r/c", "4", 0, true)));
  ASSERT_FALSE(pub->Send(MakePublish("r/c", "", 0, true)));  // clears
  // The QoS 0 publishes get no acknowledgement, so the test polls the count of stored messages.
  ASSERT_TRUE(eventually([&] { return srv->GetHealth().retained == 2; }));

  for (Version v : {Version::V5, Version::V311}) {
    auto sub = client("sub", v);
    // With the subscription at QoS 1, "r/a" comes at QoS 1 and needs a PUBACK, while "r/b" was
    // stored at QoS 0 and needs none.
    subscribe(*sub, "r/#", 1);
    // A map, because the order in which retained messages arrive is not part of the test.
    std::map<std::string, std::string> got;
    for (int i = 0; i < 2; i++) {
      auto p = sub->Expect<Publish>();
      ASSERT_TRUE(p.ok()) << p.err().Text();
      // The flag is set here because these are stored messages sent in answer to a new
      // subscription.
      EXPECT_TRUE(p->retain);
      got[p->topic] = p->payload;
      if (p->qos == 1) {
        ASSERT_FALSE(sub->Send(Ack{PacketType::Puback, p->packetId, {}, {}}));
      }
    }
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"r/a", "1"}, {"r/b", "3"}}));
    EXPECT_FALSE(sub->Recv(100ms).ok());
  }
  // Retain handling 2: no retained messages for this subscription.
  auto sub = client("sub2");
  Subscribe s = MakeSubscribe(2, "r/#");
  s.topics[0].opts.retainHandling = 2;
  ASSERT_FALSE(sub->Send(s));
  ASSERT_TRUE(sub->Expect<Suback>().ok());
  EXPECT_FALSE(sub->Recv(100ms).ok());
}

// Follows one message at QoS 1 and one at QoS 2 from publisher to subscriber, checking both halves
// of each handshake.
TEST_F(Engine, QoSFlowsInAndOut) {
  auto sub = client("sub");
  // Subscribing at QoS 2 keeps the subscription from lowering a message: QoS 1 arrives as 1 and
  // QoS 2 as 2.
  subscribe(*sub, "q/#", 2);
  auto pub = client("pub");
  // QoS 1 in: PUBACK; out at QoS 1.
  ASSERT_FALSE(pub->Send(MakePublish("q/1", "a", 1, false, 11)));
  auto ack = pub->Expect<Ack>();
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->type, PacketType::Puback);
  EXPECT_EQ(ack->packetId, 11);
  auto p1 = sub->Expect<Publish>();
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(p1->qos, 1);
  // Acknowledges with the id from the received PUBLISH; the engine numbers its deliveries itself,
  // apart from the publisher's 11.
  ASSERT_FALSE(sub->Send(Ack{PacketType::Puback, p1->packetId, {}, {}}));

  // QoS 2 in: PUBREC, a resent PUBLISH is not delivered twice, PUBREL -> PUBCOMP.
  ASSERT_FALSE(pub->Send(MakePublish("q/2", "b", 2, false, 12)));
  auto rec = pub->Expect<Ack>();
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->type, PacketType::Pubrec);
  // The same packet id 12 before its PUBREL means the same message, so the engine must answer with
  // PUBREC again without a second delivery. The final wait of this test would reveal one.
  auto dup = MakePublish("q/2", "b", 2, false, 12);
  dup.dup = true;
  ASSERT_FALSE(pub->Send(dup));
  ASSERT_EQ(pub->Expect<Ack>()->type, PacketType::Pubrec);
  ASSERT_FALSE(pub->Send(Ack{PacketType::Pubrel, 12, {}, {}}));
  auto comp = pub->Expect<Ack>();
  ASSERT_TRUE(comp.ok());
  EXPECT_EQ(comp->type, PacketType::Pubcomp);
  EXPECT_EQ(comp->reason, ReasonCode::Success);
  // PUBREL of an unknown id.
  ASSERT_FALSE(pub->Send(Ack{PacketType::Pubrel, 99, {}, {}}));
  EXPECT_EQ(pub->Expect<Ack>()->reason, ReasonCode::PacketIdentifierNotFound);

  // QoS 2 out: PUBLISH, PUBREC -> PUBREL, PUBCOMP; exactly one delivery.
  auto p2 = sub->Expect<Publish>();
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(p2->qos, 2);
  EXPECT_EQ(p2->topic, "q/2");
  // The receiver's side of QoS 2: PUBREC has to bring a PUBREL, and PUBCOMP ends the exchange.
  ASSERT_FALSE(sub->Send(Ack{PacketType::Pubrec, p2->packetId, {}, {}}));
  auto rel = sub->Expect<Ack>();
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->type, PacketType::Pubrel);
  ASSERT_FALSE(sub->Send(Ack{PacketType::Pubcomp, p2->packetId, {}, {}}));
  EXPECT_FALSE(sub->Recv(150ms).ok());
}

// A session kept for 600 s must hold both a delivery that was never acknowledged and a message
// published while its client was away.
TEST_F(Engine, PersistentSessionResendsAndQueues) {
  {
    auto sub = client("keep", Version::V5, true, 600);
    subscribe(*sub, "p/#", 1);
    auto pub = client("pub");
    ASSERT_FALSE(pub->Send(MakePublish("p/1", "first", 1, false, 1)));
    auto got = sub->Expect<Publish>();
    ASSERT_TRUE(got.ok());
    // Not acknowledged: the connection drops with the delivery in flight.
  }
  // Zero clients means that the engine has seen both connections go. Only then is "p/2" sure to
  // meet a disconnected session and be queued instead of sent.
  ASSERT_TRUE(eventually([&] { return srv->GetHealth().clients == 0; }));
  auto pub = client("pub");
  ASSERT_FALSE(pub->Send(MakePublish("p/2", "while away", 1, false, 2)));
  ASSERT_TRUE(pub->Expect<Ack>().ok());
  ASSERT_FALSE(pub->Send(MakePublish("p/3", "qos0 is dropped", 0)));
  // The ping's answer shows the engine has handled the publish before it.
  ASSERT_FALSE(pub->Send(Pingreq{}));
  ASSERT_TRUE(pub->Expect<Pingresp>().ok());

  auto back = TestClient::Dial(addr);
  auto con = MakeConnect("keep", Version::V5, "u", "p");
  // Without a clean start the engine must resume the stored session and say so through
  // sessionPresent.
  con.cleanStart = false;
  con.props.sessionExpiry = 600;
  auto ack = (*back)->Connect(con);
  ASSERT_TRUE(ack.ok());
  EXPECT_TRUE(ack->sessionPresent);
  auto re = (*back)->Expect<Publish>();
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(re->payload, "first");
  // "first" was sent before the connection dropped, so it comes again with DUP set and ahead of
  // the queue. "while away" was never sent, so its DUP flag stays clear.
  EXPECT_TRUE(re->dup);
  auto queued = (*back)->Expect<Publish>();
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued->payload, "while away");
  EXPECT_FALSE(queued->dup);
  // Silence here shows that the QoS 0 message "p/3" was not kept for the absent client.
  EXPECT_FALSE((*back)->Recv(150ms).ok());

  // A clean start drops it.
  back->reset();
  // The remaining client is the publisher, so the engine has noticed that "keep" is gone.
  ASSERT_TRUE(eventually([&] { return srv->GetHealth().clients == 1; }));
  auto fresh = TestClient::Dial(addr);
  auto ack2 = (*fresh)->Connect(MakeConnect("keep", Version::V5, "u", "p"));
  ASSERT_TRUE(ack2.ok());
  // The clean start discards the session although most of its 600 s were left.
  EXPECT_FALSE(ack2->sessionPresent);
}

TEST_F(Engine, SessionExpiresAfterItsInterval) {
  { auto c = client("exp", Version::V5, true, 30); }
  // The expiry counts from the moment the engine sees the disconnect, so the clock must not move
  // before that.
  ASSERT_TRUE(eventually([&] { return srv->GetHealth().clients == 0; }));
  EXPECT_EQ(srv->GetHealth().sessions, 1);
  // 29 s is below the interval of 30 s and the session stays; the 2 s that follow make 31 s and it
  // goes.
  clock.Advance(29s);
  srv->Housekeep();
  EXPECT_EQ(srv->GetHealth().sessions, 1);
  clock.Advance(2s);
  srv->Housekeep();
  EXPECT_EQ(srv->GetHealth().sessions, 0);
}

// Moves the manual clock in two steps, so that one housekeeping run closes only the silent
// connection and the next closes only the client.
TEST_F(Engine, KeepAliveAndConnectTimeouts) {
  auto c = client("ka");               // keep-alive 60 s
  auto idle = TestClient::Dial(addr);  // never sends CONNECT
  ASSERT_TRUE(idle.ok());
  // Both connections must be known to the engine before time moves, or their time stamps would be
  // taken after the step.
  ASSERT_TRUE(eventually([&] { return srv->GetHealth().connections == 2; }));
  clock.Advance(60s);
  srv->Housekeep();
  EXPECT_TRUE((*idle)->WaitClosed());  // past the 10 s connect timeout
  EXPECT_FALSE(c->WaitClosed(100ms));  // 60 s < 1.5 x keep-alive
  // 60 s and 31 s make 91 s without a packet, just past the limit of 90 s for a keep-alive of 60
  // s.
  clock.Advance(31s);
  srv->Housekeep();
  ASSERT_TRUE(c->WaitClosed());
  ASSERT_TRUE(c->lastDisconnect.has_value());
  EXPECT_EQ(c->lastDisconnect->reason, ReasonCode::KeepAliveTimeout);
}

// A watcher checks when a will is published: after a dropped connection or a DISCONNECT that asks
// for it, but not after a normal DISCONNECT.
TEST_F(Engine, WillMessages) {
  auto watcher = client("watch");
  subscribe(*watcher, "will/#");
  struct Case {
    const char* name;
    bool graceful;
    ReasonCode disconnectReason;
    uint32_t delay;
    bool want;
  } cases[] = {
      {"dropped connection", false, ReasonCode::Success, 0, true},
      {"normal disconnect", true, ReasonCode::Success, 0, false},
      {"disconnect with will", true, ReasonCode::DisconnectWithWill, 0, true},
      {"delayed will", false, ReasonCode::Success, 5, true},
  };
  for (auto& c : cases) {
    auto cl = TestClient::Dial(addr);
    auto con = MakeConnect(std::string("w-") + c.name, Version::V5, "u", "p");
    con.will = Will{std::string("will/") + c.name, "gone", 0, false, {}};
    if (c.delay) {
      con.will->props.willDelay = c.delay;
      // The will also goes out when its session ends. Without a session expiry longer than the 5 s
      // delay, the first housekeeping run would send it early.
      con.props.sessionExpiry = 60;
    }
    ASSERT_TRUE((*cl)->Connect(con).ok());
    if (c.graceful) {
      ASSERT_FALSE((*cl)->Send(Disconnect{c.disconnectReason, {}}));
    }
    cl->reset();
    if (c.delay) {
      // Time may only move once the engine has seen the connection go.
      ASSERT_TRUE(eventually([&] { return srv->GetHealth().clients == 1; }));
      EXPECT_FALSE(watcher->Recv(150ms).ok()) << c.name;
      // Advancing by exactly the delay is enough, as Housekeep sends a will once the time has
      // reached its due time.
      clock.Advance(std::chrono::seconds(c.delay));
      srv->Housekeep();
    }
    // A wanted will gets up to 3 s to arrive, while an unwanted one costs only a wait of 200 ms.
    auto p = watcher->Recv(c.want ? 3s : 200ms);
    EXPECT_EQ(p.ok(), c.want) << c.name;
    if (p.ok()) {
      EXPECT_EQ(std::get<Publish>(*p).topic, std::string("will/") + c.name);
    }
  }
  // A forbidden will topic is dropped by the permission hook.
  auto cl = TestClient::Dial(addr);
  auto con = MakeConnect("w-forbidden", Version::V5, "u", "p");
  con.will = Will{"forbidden/will", "x", 0, false, {}};
  // The client still gets an answer to its CONNECT; what the test checks is that the watcher never
  // sees the will.
  ASSERT_TRUE((*cl)->Connect(con).ok());
  cl->reset();
  EXPECT_FALSE(watcher->Recv(200ms).ok());
}

// The subscriber to "#" would see any publish that got through, so its silence at the end covers
// all four cases.
TEST_F(Engine, ForbiddenPublishAndSubscribe) {
  auto sub = client("sub");
  subscribe(*sub, "#");
  struct Case {
    Version v;
    uint8_t qos;
    ReasonCode ack;
  } cases[] = {
      {Version::V5, 1, ReasonCode::NotAuthorized},
      {Version::V5, 2, ReasonCode::NotAuthorized},
      {Version::V311, 1, ReasonCode::Success},  // 3.1.1 cannot refuse: acked, dropped
      {Version::V5, 0, ReasonCode::Success},
  };
  uint16_t id = 1;
  for (auto& c : cases) {
    auto pub = client("pub", c.v);
    // A QoS 0 publish carries no packet identifier, hence the 0.
    ASSERT_FALSE(pub->Send(MakePublish("forbidden/x", "no", c.qos, false, c.qos ? id : 0)));
    if (c.qos) {
      // For QoS 1 the answer is a PUBACK and for QoS 2 a PUBREC; the test compares only the
      // reason. QoS 0 has no answer, so the ack value of that case is not used.
      auto a = pub->Expect<Ack>();
      ASSERT_TRUE(a.ok());
      EXPECT_EQ(a->reason, c.ack);
    }
    id++;
  }
  EXPECT_FALSE(sub->Recv(200ms).ok());

  auto c = client("s2");
  // One SUBSCRIBE with four filters: forbidden by the hook, shared, malformed because "#" is not
  // the last level, and valid at QoS 1. SUBACK must list one reason per filter in the same order,
  // and the bad ones must not spoil the good one.
  Subscribe s = MakeSubscribe(5, "secret/#");
  s.topics.push_back({"$share/g/a", {}});
  s.topics.push_back({"a/#/b", {}});
  s.topics.push_back({"fine/+", {1, false, false, 0}});
  ASSERT_FALSE(c->Send(s));
  auto ack = c->Expect<Suback>();
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->reasons,
            (std::vector<ReasonCode>{ReasonCode::NotAuthorized,
                                     ReasonCode::SharedSubscriptionsNotSupported,
                                     ReasonCode::TopicFilterInvalid, ReasonCode::GrantedQoS1}));
}

TEST_F(Engine, InProcessClient) {
  // The handler runs on the thread of whoever publishes, which is this test or an engine thread,
  // so got needs a lock.
  std::mutex mu;
  std::vector<std::string> got;
  auto handler = [&](const InlineMessage& m) {
    std::lock_guard lk(mu);
    got.push_back(fmt::format("{}={}{}", m.topic, m.payload, m.retain ? " (retained)" : ""));
  };
  ASSERT_FALSE(srv->Publish("in/retained", "r", true));
  // Subscribe hands over the retained message before it returns, which is why got can be checked
  // at once without polling.
  ASSERT_FALSE(srv->Subscribe("in/#", 1, handler));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"in/retained=r (retained)"}));
  }
  // A client reaches the in-process handler, and in-process publishes reach clients,
  // both without any permission check ("forbidden" is refused only to clients).
  auto c = client("c");
  subscribe(*c, "forbidden/#");
  // The fixture's hook refuses clients this topic for publishing, but an in-process publish asks
  // no hook.
  ASSERT_FALSE(srv->Publish("forbidden/out", "x", false));
  auto p = c->Expect<Publish>();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->topic, "forbidden/out");
  // QoS 1 gives the test a PUBACK to wait for before it looks at got.
  ASSERT_FALSE(c->Send(MakePublish("in/from-client", "y", 1, false, 3)));
  ASSERT_TRUE(c->Expect<Ack>().ok());
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(got.size(), 2u);  // the handler ran before PUBACK was sent
    EXPECT_EQ(got[1], "in/from-client=y");
  }
  ASSERT_FALSE(srv->Unsubscribe("in/#", 1));
  // The second call finds no such subscription and returns an error.
  EXPECT_TRUE(srv->Unsubscribe("in/#", 1));
  ASSERT_FALSE(srv->Publish("in/after", "z", false));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(srv->Subscribe("$share/g/x", 2, handler));
  // A wildcard is allowed in a filter but not in the topic name of a publish.
  EXPECT_TRUE(srv->Publish("bad/+", "", false));
  // A handler may publish again from inside a delivery.
  ASSERT_FALSE(srv->Subscribe("echo/in", 3, [&](const InlineMessage& m) {
    // The outer Publish is still running at this point, so an engine lock held during delivery
    // could block this inner call.
    EXPECT_FALSE(srv->Publish("echo/out", m.payload, false));
  }));
  ASSERT_FALSE(srv->Subscribe("echo/out", 4, handler));
  ASSERT_FALSE(srv->Publish("echo/in", "e", false));
  // Both deliveries ran on this thread, one inside the other, so the result is there when the
  // outer Publish returns.
  EXPECT_EQ(got.back(), "echo/out=e");
  // Only "c" counts as a client; in-process subscriptions do not.
  EXPECT_EQ(srv->GetHealth().clients, 1);
}

// A second connection with the same client id pushes out the first, which is told why in its
// DISCONNECT.
TEST_F(Engine, SessionTakeover) {
  auto first = client("same");
  auto second = client("same");
  ASSERT_TRUE(first->WaitClosed());
  ASSERT_TRUE(first->lastDisconnect.has_value());
  EXPECT_EQ(first->lastDisconnect->reason, ReasonCode::SessionTakenOver);
  // The ping shows that closing the first connection left the second one working.
  ASSERT_FALSE(second->Send(Pingreq{}));
  EXPECT_TRUE(second->Expect<Pingresp>().ok());
}

// A clean start ends the session of the connection it takes over while that connection
// may still be reading SUBSCRIBEs: none of them may leave the ended session in the topic
// tree, where a later publish would reach a freed session.
TEST_F(Engine, SubscribesRacingATakeoverLeaveNothingInTheTree) {
  // The outcome depends on timing, so the race is run 300 times to give a bad interleaving many
  // chances to occur.
  for (int round = 0; round < 300; ++round) {
    auto first = client("racer");
    std::string burst;
    // The 20 SUBSCRIBEs are encoded into one buffer and sent in one write, so that the engine may
    // still be working through them when the second client connects.
    for (uint16_t i = 1; i <= 20; ++i) {
      Packet p = MakeSubscribe(i, "race/" + std::to_string(i));
      Encode(p, Version::V5, burst);
    }
    ASSERT_FALSE(first->SendRaw(burst));
    auto second = client("racer");
    ASSERT_TRUE(first->WaitClosed());
    // The second client asked for no session expiry, so its session ends with this DISCONNECT and
    // each round leaves nothing behind.
    ASSERT_FALSE(second->Send(Disconnect{}));
    ASSERT_TRUE(second->WaitClosed());
  }
  EXPECT_TRUE(eventually([&] { return srv->GetHealth().sessions == 0; }));
  // With no session left, a count above 0 would mean that an entry in the tree has outlived its
  // session.
  EXPECT_EQ(srv->GetHealth().subscriptions, 0);
  // Matches one of the raced filters, so a leftover entry would be used for delivery here.
  EXPECT_FALSE(srv->Publish("race/7", "x", false));
}

// Sends a topic once with alias 3 and then only the alias; the subscriber must get the full topic
// both times.
TEST_F(Engine, TopicAliasesAndProperties) {
  auto sub = client("sub");
  Subscribe s = MakeSubscribe(1, "al/#");
  // The engine has to put this identifier on each message that it delivers for the subscription.
  s.props.subscriptionIds = {77};
  ASSERT_FALSE(sub->Send(s));
  ASSERT_TRUE(sub->Expect<Suback>().ok());
  auto pub = client("pub");
  auto p = MakePublish("al/long/topic", "1");
  p.props.topicAlias = 3;
  p.props.contentType = "text/plain";
  p.props.user = {{"k", "v"}};
  ASSERT_FALSE(pub->Send(p));
  // An empty topic with an alias stands for the topic which that alias was given earlier on the
  // same connection.
  auto p2 = MakePublish("", "2");
  p2.props.topicAlias = 3;
  ASSERT_FALSE(pub->Send(p2));
  for (const char* want : {"1", "2"}) {
    auto got = sub->Expect<Publish>();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->topic, "al/long/topic");
    EXPECT_EQ(got->payload, want);
    EXPECT_EQ(got->props.subscriptionIds, std::vector<uint32_t>{77});
  }
  // An alias above the announced maximum is a protocol violation.
  auto bad = MakePublish("al/x", "3");
  // 1000 is far above the default topicAliasMaximum of 16.
  bad.props.topicAlias = 1000;
  ASSERT_FALSE(pub->Send(bad));
  ASSERT_TRUE(pub->WaitClosed());
  EXPECT_EQ(pub->lastDisconnect->reason, ReasonCode::TopicAliasInvalid);
}

}  // namespace
}  // namespace kel::platform::mqtt

namespace kel::platform::mqtt {
namespace {

using testing::Engine;
using testing::MakeConnect;
using testing::MakePublish;
using testing::MakeSubscribe;
using testing::TestClient;
using namespace std::chrono_literals;

// MQTT 5 subscription options and overlapping subscriptions of one client.
TEST_F(Engine, SubscriptionOptions) {
  // Each case subscribes with one or more filters, publishes one message to "o/t" and states how
  // it must arrive. The option fields are QoS, no local, retain as published and retain handling,
  // in that order.
  struct Case {
    const char* name;
    std::vector<TopicRequest> subs;
    uint8_t pubQoS;
    bool pubRetain;
    // When set, the subscriber publishes the message itself, which is what the no local option is
    // about.
    bool fromSelf;
    int wantCount;  // deliveries expected (0 or 1)
    uint8_t wantQoS;
    bool wantRetain;
  } cases[] = {
      {"qos downgraded to the subscription",
       {{"o/t", {0, false, false, 0}}},
       1,
       false,
       false,
       1,
       0,
       false},
      {"qos kept below the subscription",
       {{"o/t", {2, false, false, 0}}},
       1,
       false,
       false,
       1,
       1,
       false},
      {"overlap gives one delivery at the highest qos",
       {{"o/#", {0, false, false, 0}},
        {"o/+", {1, false, false, 0}},
        {"o/t", {2, false, false, 0}}},
       2,
       false,
       false,
       1,
       2,
       false},
      {"no local skips own messages", {{"o/t", {0, true, false, 0}}}, 0, false, true, 0, 0, false},
      {"no local on one overlap only",
       {{"o/t", {0, true, false, 0}}, {"o/#", {1, false, false, 0}}},
       1,
       false,
       true,
       1,
       1,
       false},
      {"own messages delivered without no local",
       {{"o/t", {0, false, false, 0}}},
       0,
       false,
       true,
       1,
       0,
       false},
      {"retain flag cleared on live delivery",
       {{"o/t", {0, false, false, 2}}},
       0,
       true,
       false,
       1,
       0,
       false},
      {"retain as published keeps it", {{"o/t", {0, false, true, 2}}}, 0, true, false, 1, 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = client("sub");
    // All filters of a case go into one SUBSCRIBE, so the overlapping ones are in place together
    // before the publish.
    Subscribe s;
    s.packetId = 1;
    s.topics = c.subs;
    ASSERT_FALSE(sub->Send(s));
    ASSERT_TRUE(sub->Expect<Suback>().ok());
    std::unique_ptr<TestClient> other;
    TestClient* pub = sub.get();
    if (!c.fromSelf) {
      other = client("pub");
      pub = other.get();
    }
    ASSERT_FALSE(pub->Send(MakePublish("o/t", "m", c.pubQoS, c.pubRetain, c.pubQoS ? 5 : 0)));
    int got = 0;
    // Reads until 200 ms pass in silence instead of stopping at the first message, so that a
    // second delivery through an overlapping filter is counted too.
    for (;;) {
      auto p = sub->Recv(200ms);
      if (!p) break;
      // A client that publishes to itself also receives PUBACK or PUBREC here; those are passed
      // over.
      if (auto* pp = std::get_if<Publish>(&*p)) {
        got++;
        EXPECT_EQ(pp->qos, c.wantQoS);
        EXPECT_EQ(pp->retain, c.wantRetain);
      }
    }
    EXPECT_EQ(got, c.wantCount);
    // Clear what the retained cases stored.
    ASSERT_FALSE(srv->Publish("o/t", "", true));
  }
}

// A retained message with 10 s to live is read after 4 s and must be gone after 11 s.
TEST_F(Engine, MessageExpiry) {
  auto pub = client("pub");
  auto p = MakePublish("e/t", "short-lived", 1, true, 1);
  p.props.messageExpiry = 10;
  ASSERT_FALSE(pub->Send(p));
  ASSERT_TRUE(pub->Expect<Ack>().ok());
  clock.Advance(4s);
  {
    auto sub = client("early");
    subscribe(*sub, "e/#", 1);
    auto got = sub->Expect<Publish>();
    ASSERT_TRUE(got.ok());
    // The receiver sees the time that is left (MQTT 5.0 3.3.2.3.3).
    EXPECT_EQ(got->props.messageExpiry, 6u);
  }
  // 4 s and 7 s make 11 s, past the expiry, so this housekeeping run removes the message from the
  // store.
  clock.Advance(7s);
  srv->Housekeep();
  EXPECT_EQ(srv->GetHealth().retained, 0);
  auto late = client("late");
  subscribe(*late, "e/#", 1);
  EXPECT_FALSE(late->Recv(150ms).ok());
}

// Checks several rules on one server; the clients left connected on purpose are counted at the
// end.
TEST_F(Engine, ConnectRulesAndClientLimits) {
  // MQTT 5: an empty client id gets one assigned; 3.1.1 refuses it without clean session.
  auto c5 = TestClient::Dial(addr);
  auto con = MakeConnect("", Version::V5, "u", "p");
  auto ack = (*c5)->Connect(con);
  ASSERT_TRUE(ack.ok());
  ASSERT_TRUE(ack->props.assignedClientId.has_value());
  EXPECT_TRUE(ack->props.assignedClientId->starts_with("auto-"));
  EXPECT_EQ(ack->props.sharedSubAvailable, 0);
  EXPECT_EQ(ack->props.maximumPacketSize, Options{}.maxPacketSize);
  auto c3 = TestClient::Dial(addr);
  auto con3 = MakeConnect("", Version::V311, "u", "p");
  // With an empty id there would be nothing by which to find a kept session again, so 3.1.1
  // requires a clean session here.
  con3.cleanStart = false;
  auto ack3 = (*c3)->Connect(con3);
  ASSERT_TRUE(ack3.ok());
  EXPECT_EQ(ack3->reason, ReasonCode::ClientIdentifierNotValid);

  // A client's Maximum Packet Size: larger deliveries are dropped for it alone.
  auto small = TestClient::Dial(addr);
  auto cs = MakeConnect("small", Version::V5, "u", "p");
  cs.props.maximumPacketSize = 64;
  ASSERT_TRUE((*small)->Connect(cs).ok());
  ASSERT_FALSE((*small)->Send(MakeSubscribe(1, "big/#")));
  ASSERT_TRUE((*small)->Expect<Suback>().ok());
  // The payload of 100 bytes alone exceeds the client's limit of 64, so this message must be
  // dropped without closing the connection. The next one arriving proves both.
  ASSERT_FALSE(srv->Publish("big/t", std::string(100, 'x'), false));
  ASSERT_FALSE(srv->Publish("big/t", "fits", false));
  auto got = (*small)->Expect<Publish>();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->payload, "fits");

  // DISCONNECT may not turn a session that ends at once into a kept one.
  auto d = client("disc");
  Disconnect bad;
  // The CONNECT set no expiry, so the session ends with the connection. Asking for 60 s only now
  // is a protocol error.
  bad.props.sessionExpiry = 60;
  ASSERT_FALSE(d->Send(bad));
  ASSERT_TRUE(d->WaitClosed());
  EXPECT_EQ(d->lastDisconnect->reason, ReasonCode::ProtocolError);
  // ...but may shorten one that was kept.
  auto k = client("kept", Version::V5, true, 600);
  Disconnect shorten;
  // Going from 600 s to 0 is allowed and ends the session at once.
  shorten.props.sessionExpiry = 0;
  ASSERT_FALSE(k->Send(shorten));
  EXPECT_TRUE(k->WaitClosed());
  // The refused 3.1.1 client, "disc" and "kept" leave no session.
  EXPECT_TRUE(eventually([&] { return srv->GetHealth().sessions == 2; }));  // c5 and small
}

// Starts the engine with room for three retained messages and two sessions, so that a handful of
// calls reaches both limits.
class SmallStores : public Engine {
 protected:
  void SetUp() override {
    Options o;
    o.maxRetainedMessages = 3;
    o.maxSessions = 2;
    start(o);
  }
};

TEST_F(SmallStores, RetainedAndSessionBounds) {
  // "r/0" to "r/2" fill the store. The last two publishes still succeed but are not retained, and
  // count as dropped.
  for (int i = 0; i < 5; i++) ASSERT_FALSE(srv->Publish(fmt::format("r/{}", i), "x", true));
  EXPECT_EQ(srv->GetHealth().retained, 3);
  EXPECT_GE(srv->GetHealth().messagesDropped, 2u);
  // Replacing a stored topic still works when full.
  ASSERT_FALSE(srv->Publish("r/0", "y", true));
  EXPECT_EQ(srv->GetHealth().retained, 3);

  // Two kept sessions fill the store; a third client drops the one disconnected longest.
  { auto a = client("a", Version::V5, true, 600); }
  ASSERT_TRUE(eventually([&] { return srv->GetHealth().clients == 0; }));
  // Puts a second between the two disconnects, so that "a" is clearly the older one.
  clock.Advance(1s);
  { auto b = client("b", Version::V5, true, 600); }
  ASSERT_TRUE(eventually([&] { return srv->GetHealth().clients == 0; }));
  // The store already holds "a" and "b", so admitting "c" has to remove one of them.
  auto c = client("c", Version::V5, true, 600);
  EXPECT_EQ(srv->GetHealth().sessions, 2);
  auto back = TestClient::Dial(addr);
  auto con = MakeConnect("a", Version::V5, "u", "p");
  // Asks for the old session, so a clear sessionPresent can only mean that it no longer exists.
  con.cleanStart = false;
  con.props.sessionExpiry = 600;
  auto ack = (*back)->Connect(con);
  ASSERT_TRUE(ack.ok());
  EXPECT_FALSE(ack->sessionPresent);  // "a" was the one dropped
}

}  // namespace
}  // namespace kel::platform::mqtt
