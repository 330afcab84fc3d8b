// The OEE views and set-up through the router, against PostgreSQL, signed in with the
// account area's sessions, over a live cache the test fills.
#include "internal/api/oee/oee.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/accounts/accounts_testing.hpp"

namespace kel::api {
namespace {

using testing::Browser;

// Fixture for both tests: a signed-in supervisor, one line with one machine, four tags, and a data
// table that logs two of them. The live cache is a plain map, so a test decides what the routes
// take for the machine's present state.
class OEE : public testing::AccountSite {
 protected:
  // Kept as a member because the tests read its computations() count, and because the handlers it
  // registers belong to this object.
  std::unique_ptr<OEERoutes> oeeRoutes;
  // Guards liveValues: the latest hook may run on a request's thread while the test changes the
  // map.
  std::mutex liveMu;
  std::map<int64_t, live::Value> liveValues;
  Browser sup;
  // Database ids, filled by SetUp from each INSERT's RETURNING id, so no test relies on fixed
  // numbers.
  int64_t machine = 0, line = 0, running = 0, count = 0, reject = 0, text = 0;

  // Starts from the account site's hooks and then registers the OEE routes in the same route set.
  // Register has to run before routes.Hooks() is returned, or the returned hooks would be taken
  // without the OEE handlers.
  RouteHooks makeHooks() override {
    RouteHooks hooks = AccountSite::makeHooks();
    OEEDeps d;
    d.db = &pool();
    d.loc = date::locate_zone("Europe/Berlin");
    // Stands in for the live cache. A tag the test never set gives nullopt, and the value is
    // copied out while the lock is held, so the caller never holds a reference into the map.
    d.latest = [this](int64_t id) -> std::optional<live::Value> {
      std::lock_guard lk(liveMu);
      auto it = liveValues.find(id);
      if (it == liveValues.end()) return std::nullopt;
      return it->second;
    };
    oeeRoutes = std::make_unique<OEERoutes>(*srv, std::move(d));
    oeeRoutes->Register(routes);
    return routes.Hooks();
  }
  void SetUp() override {
    AccountSite::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so without this check the
    // inserts below would run against a half-built site.
    if (HasFatalFailure()) return;
    sup = signedIn("sue", "supervisor");
    line = scalar<int64_t>(
        "INSERT INTO lines (name, slug) VALUES ('Assembly', 'assembly') RETURNING id");
    machine = scalar<int64_t>(
        "INSERT INTO machines (name, protocol, ip, line_id) VALUES ('press', 'modbus_tcp', "
        "'127.0.0.1', $1) RETURNING id",
        {line});
    const int64_t group = scalar<int64_t>(
        "INSERT INTO register_groups (machine_id, register_type, start_address, end_address) "
        "VALUES ($1, 'holding_register', 0, 20) RETURNING id",
        {machine});
    // Inserts a tag into the one register group. string_length is 8 for STRING and NULL for the
    // other types.
    auto tag = [&](std::string name, int addr, std::string type) {
      return scalar<int64_t>(
          "INSERT INTO tags (group_id, machine_id, name, address, data_type, string_length) "
          "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
          {group, machine, name, addr, type,
           type == "STRING" ? store::Arg(8) : store::Arg(nullptr)});
    };
    running = tag("running", 0, "INT16");
    count = tag("count", 1, "UINT32");
    reject = tag("rejects", 3, "UINT32");
    text = tag("label", 5, "STRING");
    const int64_t table = scalar<int64_t>(
        "INSERT INTO data_tables (name, log_mode, interval_ms) VALUES ('oee', 'interval', 1000) "
        "RETURNING id");
    // Only running and count get a column. The reject tag stays unlogged on purpose:
    // ConfigurationRoutes expects a warning about exactly that.
    for (auto [t, col] : {std::pair{running, "running"}, std::pair{count, "count"}})
      exec(
          "INSERT INTO data_table_columns (data_table_id, tag_id, column_name, column_type) "
          "VALUES ($1, $2, $3, 'double precision')",
          {table, t, col});
    exec(
        "CREATE TABLE data.oee (ts timestamptz NOT NULL, running double precision, count "
        "double precision, _quality jsonb)");
  }
  // Builds a valid configuration body. Extra is pasted in before the closing brace, so it must
  // start with a comma: with tags 1 and 2, extra ,"minStopMinutes":0 gives
  // {"runningTagId":1,"countTagId":2,"idealPerHour":100,"minStopMinutes":0}. Doubled braces are
  // fmt's escape for a single one.
  std::string configBody(std::string extra = "") {
    return fmt::format(R"({{"runningTagId":{},"countTagId":{},"idealPerHour":100{}}})", running,
                       count, extra);
  }
  std::string path() { return "/app/oee/config/" + std::to_string(machine); }
};

// The steps build on each other: refused saves, then one accepted save, then reads, refusals for a
// viewer, and the delete of what was saved. Moving a step changes what the later ones find.
TEST_F(OEE, ConfigurationRoutes) {
  struct tc {
    std::string body, field, message;
  };
  // Each body is refused with 422 on one field. The label tag exists but is a STRING, so it cannot
  // be a counter.
  const std::vector<tc> cases = {
      {configBody(R"(,"countIsGood":true)"), "rejectTagId",
       "A counter of good parts needs the reject counter too, to know the parts made"},
      {configBody(R"(,"reasonTagId":-1)"), "rejectTagId", "Choose a tag or none"},
      {configBody(R"(,"plannedShifts":["a"])"), "plannedShifts", "Unknown shift a"},
      {fmt::format(R"({{"runningTagId":{},"countTagId":{},"idealPerHour":100}})", running, text),
       "countTagId", "Choose a number or on/off tag that exists"},
      {fmt::format(R"({{"runningTagId":{},"countTagId":{},"idealPerHour":10000001}})", running,
                   count),
       "idealPerHour", "Enter the parts per hour at full speed (or the ideal cycle time)"},
  };
  for (const tc& c : cases) {
    Response w = call(sup, "PUT", path(), c.body);
    EXPECT_EQ(w.Status(), 422) << c.body;
    EXPECT_EQ(field(w), c.field) << c.body;
    EXPECT_EQ(message(w), c.message) << c.body;
  }
  // Validation before the machine lookup.
  Response w = call(sup, "PUT", "/app/oee/config/999999", configBody(R"(,"countIsGood":true)"));
  EXPECT_EQ(w.Status(), 422);
  w = call(sup, "PUT", "/app/oee/config/999999", configBody());
  EXPECT_EQ(w.Status(), 404);

  // The reject tag makes the body valid but has no data table column, so the save succeeds with
  // one warning instead of being refused. The text holds idealPerHour twice, 100 from configBody
  // and then 10000000; only the acceptance is checked, not which one is kept.
  w = call(sup, "PUT", path(),
           configBody(fmt::format(R"(,"rejectTagId":{},"idealPerHour":10000000)", reject)));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = body(w);
  ASSERT_EQ(v.at("warnings").as_array().size(), 1u);
  EXPECT_EQ(v.at("warnings").as_array()[0].as_string(),
            "The reject tag press.rejects is not logged in a data table, so OEE has no history "
            "for it. Add it to a data table.");
  EXPECT_EQ(v.at("config").at("reasonCodes").as_object().size(), 0u);
  EXPECT_TRUE(v.at("config").at("plannedShifts").as_array().empty());
  EXPECT_EQ(v.at("config").at("updatedBy").as_string(), "sue");
  // The second query finds the audit row only when its details have no "before" key. Equal texts
  // therefore show that a first save is recorded without an earlier state.
  EXPECT_EQ(scalar<std::string>("SELECT details::text FROM audit_log WHERE entity = 'oee_config'"),
            scalar<std::string>("SELECT details::text FROM audit_log WHERE entity = 'oee_config' "
                                "AND NOT details ? 'before'"));

  w = call(sup, "GET", "/app/oee/config");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("configs").as_array().size(), 1u);
  EXPECT_EQ(body(w).at("machines").as_array()[0].at("lineName").as_string(), "Assembly");
  // SetUp adds no shifts, so these three are there without any set-up by the test.
  EXPECT_EQ(body(w).at("shifts").as_array().size(), 3u);

  // Green must be strictly above amber, so 0 and 0 is refused although both lie in the range. 100
  // and 0, the two ends of the range, is accepted next.
  w = call(sup, "PUT", "/app/oee/settings", R"({"good":0,"fair":0})");
  EXPECT_EQ(field(w), "good");
  EXPECT_EQ(message(w), "Thresholds must be 0 to 100 with green above amber");
  w = call(sup, "PUT", "/app/oee/settings", R"({"good":100,"fair":0})");
  EXPECT_EQ(w.Status(), 200);

  Browser viewer = signedIn("vic", "viewer");
  for (auto [m, p] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/app/oee/config"},
                                                        {"PUT", path()},
                                                        {"DELETE", path()},
                                                        {"PUT", "/app/oee/settings"}}) {
    // The body {} holds no setting at all, yet the expected answer is 403, so the role is judged
    // before the content.
    w = call(viewer, m, p, m == "GET" || m == "DELETE" ? "" : "{}");
    EXPECT_EQ(w.Status(), 403) << p;
    EXPECT_EQ(message(w), "Only supervisors and administrators set up OEE.");
  }
  // The configuration is still there to delete, which shows that the viewer's DELETE removed
  // nothing. The second DELETE finds none and gets 404.
  w = call(sup, "DELETE", path());
  EXPECT_EQ(w.Body(), "{\"deleted\":true}\n");
  w = call(sup, "DELETE", path());
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(message(w), "OEE is not set up for this machine.");
}

// First the refusals and the empty views without a configuration, then a stopped machine seen by
// two requests at once, then a fresh computation after a save.
TEST_F(OEE, ViewsLiveStateAndCache) {
  Browser viewer = signedIn("vic", "viewer");
  Response w = call(viewer, "GET", "/app/oee?at=x");
  EXPECT_EQ(field(w), "at");
  EXPECT_EQ(message(w), "at must be a time like 2026-11-18T06:00:00Z");
  // Past the clock's range: once the shift of a day in 1829.
  w = call(viewer, "GET", "/app/oee?at=2999-01-01T00:00:00Z");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "at");
  EXPECT_EQ(message(w), "at must be a date from 1678-01-01 to 2261-12-31");
  w = call(viewer, "GET", "/app/oee?period=week");
  EXPECT_EQ(message(w), "period must be shift or day");
  // The line exists but its machine has no OEE configuration yet, so the page has a name and empty
  // lists rather than a 404.
  w = call(viewer, "GET", "/app/oee/lines/" + std::to_string(line));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("name").as_string(), "Assembly");
  EXPECT_TRUE(body(w).at("machines").as_array().empty());
  EXPECT_TRUE(body(w).at("hours").as_array().empty());
  w = call(viewer, "GET", "/app/oee/lines/999999");
  EXPECT_EQ(message(w), "Not found");
  w = call(viewer, "GET", "/app/oee/machines/" + std::to_string(machine));
  EXPECT_EQ(message(w), "OEE is not set up for this machine.");

  ASSERT_EQ(call(sup, "PUT", path(), configBody(R"(,"minStopMinutes":0)")).Status(), 200);
  // Stopped since 20 minutes ago, logged every second.
  exec(
      "INSERT INTO data.oee (ts, running, count) SELECT g, 0, 5 FROM generate_series(now() - "
      "interval '20 minutes', now(), interval '1 second') g");
  {
    // The live value agrees with the history just written: running is 0 with good quality. That
    // history has 1201 rows, 20 x 60 seconds plus one because generate_series includes both ends.
    std::lock_guard lk(liveMu);
    liveValues[running] =
        live::Value{running, "press", "running", 0, decode::Value(int64_t{0}), "good", ""};
  }
  // Two at once compute the machine once.
  const int before = oeeRoutes->computations();
  // Sized before the threads start, so each writes its own element and no lock is needed. The
  // results and the count are read only after both joins.
  std::vector<Response> got(2);
  std::thread t1([&] { got[0] = call(viewer, "GET", "/app/oee"); });
  std::thread t2([&] { got[1] = call(viewer, "GET", "/app/oee"); });
  t1.join();
  t2.join();
  // Compared as a difference, so computations made by earlier requests do not matter.
  EXPECT_EQ(oeeRoutes->computations() - before, 1);
  for (const Response& r : got) ASSERT_EQ(r.Status(), 200) << r.Body();
  auto v = body(got[0]);
  ASSERT_EQ(v.at("machines").as_array().size(), 1u);
  const auto& card = v.at("machines").as_array()[0];
  EXPECT_EQ(card.at("state").as_string(), "stopped");
  EXPECT_FALSE(card.at("stoppedMinutes").is_null()) << got[0].Body();
  ASSERT_EQ(v.at("lines").as_array().size(), 1u);
  EXPECT_EQ(v.at("lines").as_array()[0].at("name").as_string(), "Assembly");
  EXPECT_FALSE(v.at("canConfigure").as_bool());

  {
    // Only the quality changes, the value stays 0. The card must then say unknown, not stopped,
    // because a stale value says nothing about the present.
    std::lock_guard lk(liveMu);
    liveValues[running].Q = "stale";
  }
  // After a configuration change the overview computes afresh.
  ASSERT_EQ(call(sup, "PUT", path(), configBody(R"(,"minStopMinutes":1)")).Status(), 200);
  // The machine is named press, so the filter ignores case. The count is 2 from the same starting
  // point: one for the pair of requests, one after the save.
  w = call(viewer, "GET", "/app/oee?machine=PRESS");
  EXPECT_EQ(oeeRoutes->computations() - before, 2);
  v = body(w);
  EXPECT_EQ(v.at("machines").as_array()[0].at("state").as_string(), "unknown");
  EXPECT_TRUE(v.at("lines").as_array().empty()) << "a machine filter builds no line cards";
  w = call(viewer, "GET", "/app/oee/machines/" + std::to_string(machine) + "?period=day");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("name").as_string(), "press");
}

}  // namespace
}  // namespace kel::api
