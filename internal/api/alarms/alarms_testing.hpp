// Test fixture of the alarm API: the account site (real sessions and roles over
// PostgreSQL) with the alarm routes mounted through the route list, a real engine over
// the test database behind a switch that can make it fail, live values in memory, and
// an access view whose levels the test sets per user and machine or tag.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "internal/alarms/engine.hpp"
#include "internal/alarms/testing.hpp"
#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/alarms/alarms.hpp"

namespace kel::api::testing {

// Levels by user name, then by machine id ("m<id>") or tag id ("t<id>"); the higher of
// the two counts.
class FakeAlarmAccess final : public AlarmAccess {
 public:
  int AlarmLevel(const WritePrincipal& u, int64_t tagID, int64_t machineID) const override {
    std::lock_guard lk(mu);
    auto it = levels.find(u.Username);
    if (it == levels.end()) return 0;
    int l = 0;
    if (auto m = it->second.find("m" + std::to_string(machineID)); m != it->second.end())
      l = std::max(l, m->second);
    if (tagID != 0)
      if (auto t = it->second.find("t" + std::to_string(tagID)); t != it->second.end())
        l = std::max(l, t->second);
    return l;
  }
  void Set(std::string user, std::string what, int level) {
    std::lock_guard lk(mu);
    levels[user][what] = level;
  }
  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, int>> levels;
};

class AlarmSite : public AccountSite {
 protected:
  alarms::testing::FakeLive live;
  std::unique_ptr<alarms::testing::SwitchQ> engineDB;
  std::unique_ptr<alarms::testing::SwitchQ> apiDB;
  std::shared_ptr<const catalog::Snapshot> snap;
  std::unique_ptr<alarms::Engine> engine;
  FakeAlarmAccess access;
  std::unique_ptr<AlarmRoutes> alarmRoutes;
  bool withEngine = true;
  int changes = 0;

  // Two machines with a tag each, in the database and in the snapshot.
  int64_t m1 = 0, m2 = 0, t1 = 0, t2 = 0;

  RouteHooks makeHooks() override {
    RouteHooks hooks = AccountSite::makeHooks();
    m1 = alarms::testing::InsertMachine(ctx, pool(), "press1");
    m2 = alarms::testing::InsertMachine(ctx, pool(), "press2");
    t1 = alarms::testing::InsertTag(ctx, pool(), m1, "temp", "°C");
    t2 = alarms::testing::InsertTag(ctx, pool(), m2, "level", "m");
    EXPECT_TRUE(m1 && m2 && t1 && t2);
    snap = alarms::testing::Snapshot({{m1, "press1"}, {m2, "press2"}},
                                     {{t1, m1, "temp", "°C"}, {t2, m2, "level", "m"}});
    engineDB = std::make_unique<alarms::testing::SwitchQ>(&pool());
    apiDB = std::make_unique<alarms::testing::SwitchQ>(&pool());
    alarms::EngineDeps ed;
    ed.db = engineDB.get();
    ed.live = &live;
    ed.snapshot = [this] { return snap; };
    ed.clock = &clock;
    engine = std::make_unique<alarms::Engine>(std::move(ed));
    engine->SetNotifier([this] { ++changes; });
    AlarmDeps d;
    d.db = apiDB.get();
    d.engine = withEngine ? engine.get() : nullptr;
    d.catalog = [this] { return snap; };
    d.access = &access;
    alarmRoutes = std::make_unique<AlarmRoutes>(*srv, std::move(d));
    alarmRoutes->Register(routes);
    return hooks;
  }

  // A definition made through the API by an administrator; its id.
  int64_t makeDef(Browser& admin, std::string body) {
    Response w = call(admin, "POST", "/admin/alarms", std::move(body));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    auto v = AuthSite::body(w);
    return v.is_object() ? v.at("id").as_int64() : 0;
  }
  std::string gtDef(int64_t tag, std::string_view name = "Hot", int priority = 2) {
    return fmt::format(
        "{{\"tagId\":{},\"name\":\"{}\",\"condition\":\"gt\",\"setpoint\":80,\"priority\":{},"
        "\"enabled\":true}}",
        tag, name, priority);
  }
  // What the run loop does on DefsChanged, then one pass.
  void reloadAndPass() {
    auto defs = alarms::ListDefs(ctx, pool());
    ASSERT_TRUE(defs) << defs.err().Text();
    engine->ApplyDefs(ctx, std::move(*defs));
    engine->Evaluate(ctx);
  }
  // Keys of GET /app/alarms as user b sees them, with canAck.
  std::vector<std::string> seen(Browser& b) {
    Response w = call(b, "GET", "/app/alarms");
    EXPECT_EQ(w.Status(), 200) << w.Body();
    std::vector<std::string> out;
    auto v = AuthSite::body(w);
    if (!v.is_object()) return out;
    for (const auto& a : v.at("alarms").as_array())
      out.push_back(std::string(a.at("key").as_string()) +
                    (a.at("canAck").as_bool() ? " ack" : " view"));
    return out;
  }
};

}  // namespace kel::api::testing
