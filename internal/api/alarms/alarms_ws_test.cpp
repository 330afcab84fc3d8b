// An acknowledgement reaches the browsers of other users through the live channel,
// over a real socket on 127.0.0.1.
#include <gtest/gtest.h>

#include "internal/alarms/testing.hpp"
#include "internal/api/alarms/alarms.hpp"
#include "internal/api/channel_testing.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;

TEST(AlarmsLive, OthersHearOfAnAcknowledgement) {
  chantest::Site s;
  alarms::testing::FakeLive live;
  alarms::testing::SwitchQ db;  // statements succeed without a database
  auto snap = alarms::testing::Snapshot({{1, "press_01"}}, {{1, 1, "t1", "bar"}});
  alarms::EngineDeps ed;
  ed.db = &db;
  ed.live = &live;
  // The engine takes its machines and tags from this fixed snapshot, so tag 1 resolves without a
  // catalogue behind it.
  ed.snapshot = [snap] { return snap; };
  ed.clock = &s.clock;
  alarms::Engine engine(std::move(ed));
  Hub& hub = *s.hub;
  engine.SetNotifier([&hub] { hub.AlarmsChanged(); });
  alarms::Def d;
  d.ID = 1;
  d.TagID = 1;
  d.Name = "High pressure";
  d.Condition = "gt";
  d.Setpoint = 5;
  d.Priority = 1;
  d.Enabled = true;
  engine.ApplyDefs(core::Context(), {d});
  // 7.5 lies above the "gt" setpoint of 5, so the single pass below raises the alarm under the key
  // "def:1". ApplyDefs has to come before that pass, which needs the definition.
  live.Set(1, 7.5);
  engine.Evaluate(core::Context());
  ASSERT_TRUE(engine.Get("def:1"));

  AlarmDeps deps;
  deps.engine = &engine;
  deps.db = &db;
  AlarmRoutes routes(*s.api, std::move(deps));

  // The client connects after the alarm is up, and the test waits until the hub counts it, so the
  // acknowledgement is not sent before there is anyone to hear it.
  auto operatorClient = s.connect(s.userCookie);
  ASSERT_TRUE(s.waitClients(1));

  // The administrator acknowledges through the route.
  testing::RequestSpec spec{"POST",
                            "/api/v1/app/alarms/ack",
                            {{"Content-Type", "application/json"}},
                            "{\"keys\":[\"def:1\"],\"note\":\"seen\"}"};
  Request r = testing::MakeRequest(spec);
  User admin;
  admin.ID = 1;
  admin.Username = "root";
  admin.Role = "admin";
  // The handler is called directly and not through the router, so the identity that requireAuth
  // would provide is put into the context by hand.
  r.ctx = WithIdentity(r.ctx, admin, Session{});
  Response w;
  routes.ackAlarms(w, r);
  ASSERT_EQ(w.Status(), 200) << w.Body();

  std::string got;
  // Other frames may arrive first, so up to five are read. The loop stops at the match, and
  // otherwise the last frame read shows up in the failure.
  for (int i = 0; i < 5 && got != R"({"t":"alarms","v":1})"; ++i) got = operatorClient->Read();
  EXPECT_EQ(got, R"({"t":"alarms","v":1})");
}

}  // namespace
}  // namespace kel::api
