// The settings and help routes against the run's PostgreSQL, through the router with
// signed-in accounts, a fake writes switch and a fixed computer name.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/system/system.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/services/services.hpp"

namespace kel::api {
namespace {

// Sends requests to the settings, help and system handlers, then checks the answer, the rows left
// in the database and the state of the fakes. SystemSite owns the fake writes switch and a manager
// with two services, and makeHooks builds SystemRoutes around them. RestartSite differs only in
// setting withHook before the routes are built. Within a test the steps build on each other: a
// later count or state often depends on the requests before it.
class FakeSwitch final : public WriteSwitch {
 public:
  bool Enabled() const override { return on; }
  // Counts calls even when v equals the current value, so a test can tell a switch left alone from
  // one set to the same state again.
  void SetEnabled(bool v) override {
    on = v;
    ++changes;
  }
  std::atomic<bool> on{true};
  std::atomic<int> changes{0};
};

class SystemSite : public testing::AdminSite {
 protected:
  FakeSwitch writes;
  // While true, the guard given to the polling service refuses to let it stop.
  std::atomic<bool> holding{false};
  services::Manager manager{core::Logger(), nullptr};
  std::vector<std::string> restarts;  // user names the hook got
  // Read in makeHooks, so it has to be set before the routes are built.
  bool withHook = false;
  // The registered handlers point into this object, so the fixture owns it instead of leaving it
  // local to makeHooks.
  std::unique_ptr<SystemRoutes> area;

  void SetUp() override {
    // A service body that only waits on its context, so the service stays up until it is stopped.
    auto wait = [](const core::Context& c) { c.Wait(); };
    // The last argument is the guard asked before a stop. Its refusal reaches the client as a 409
    // with SERVICE_BUSY and this text.
    ASSERT_FALSE(manager.Add("polling", wait, [this]() -> kel::Err {
      if (holding)
        return services::Refused(
            "A held control is active. Data collection can stop when it is released.");
      return {};
    }));
    // Has no guard, so it can be stopped at any time. The order of the two calls sets the row
    // order: polling is row 0 and reports row 1, with control after them at row 2.
    ASSERT_FALSE(manager.Add("reports", wait));
    AdminSite::SetUp();
  }
  void TearDown() override {
    // Closed first, while the rest of the fixture that the guard refers to still exists.
    manager.Close();
    AccountSite::TearDown();
  }
  void editServer(ServerDeps& d) override {
    AccountSite::editServer(d);
    d.store = st.get();
    d.writes = &writes;
    d.support = {"Support", "1", "2", "help@maker.example", "always", "https://m.example", "here"};
  }
  RouteHooks makeHooks() override {
    SystemDeps d{&pool(), [] { return "plant-pc"; }, {}};
    d.diag.services = &manager;
    if (withHook) d.diag.restart = [this](std::string user) { restarts.push_back(user); };
    if (withHook)
      d.diag.remote = [] { return RemoteStatus{true, false, false, "", std::nullopt, "lost"}; };
    // Needs *srv, so the server must already exist when the hooks are made.
    area = std::make_unique<SystemRoutes>(*srv, std::move(d));
    area->Register(routes);
    return AccountSite::makeHooks();
  }
  Response as(std::string method, std::string path, std::string body = {}) {
    // Adds the prefix, so "/settings" here means /admin/settings, sent by the admin account.
    return call(admin, std::move(method), "/admin" + path, std::move(body));
  }
  // A body that does not parse is recorded as a failure and gives a null value, so the helper
  // itself does not end the test.
  static boost::json::value json(const Response& w) {
    auto v = core::ParseJSON(w.Body());
    EXPECT_TRUE(v) << w.Body();
    return v ? *v : boost::json::value();
  }
  // Gives an empty string when the body is no object, has no error or names no field, so an empty
  // result does not tell these apart.
  static std::string fieldOf(const Response& w) {
    auto v = json(w);
    const auto* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
    const auto* f = e ? e->as_object().if_contains("field") : nullptr;
    return f ? std::string(f->as_string()) : std::string();
  }
};

// The site name and the URL carry blanks that are gone once stored, and the alarm volume of 5 must
// not take effect. writesEnabled matches the fake's starting state, so this body alone must not
// call the switch.
constexpr const char* kBody = R"({"appearance":"pid","animations":true,"idleMinutes":20,
  "idleEnabled":true,"siteName":"  North plant  ","allowedUrls":[" https://plant.example/app "],
  "colorTokens":[{"name":"water-line","label":"Water","value":"#0080ff"}],
  "header":{"hidden":["search"],"logoHeight":24},"alarmAudio":{"volume":5},"writesEnabled":true})";

TEST_F(SystemSite, NothingStoredAnswersTheDefaults) {
  // Loads from a table without settings rows, so the values below are the server's defaults.
  ASSERT_FALSE(srv->LoadSettings(core::Context::Background()));
  Response w = as("GET", "/settings");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = json(w).as_object();
  EXPECT_EQ(v.at("appearance"), "mimic");
  EXPECT_EQ(v.at("animations"), true);
  EXPECT_EQ(v.at("idleEnabled"), true);
  EXPECT_EQ(v.at("idleMinutes"), 30);
  EXPECT_TRUE(v.at("allowedUrls").as_array().empty());
  EXPECT_TRUE(v.at("colorTokens").as_array().empty());
  EXPECT_TRUE(v.at("header").at("hidden").as_array().empty());
  EXPECT_EQ(v.at("alarmAudio").at("volume"), 70);
  EXPECT_EQ(v.at("alarmAudio").at("priorities").at("1").at("mode"), "continuous");
  EXPECT_EQ(v.at("alarmAudio").at("priorities").at("4").at("mode"), "off");
  EXPECT_EQ(v.at("writesEnabled"), true);
}

TEST_F(SystemSite, PutStoresReloadsAuditsAndSwitchesControl) {
  Response w = as("PUT", "/settings", kBody);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = json(w).as_object();
  EXPECT_EQ(v.at("appearance"), "pid");
  EXPECT_EQ(v.at("siteName"), "North plant");
  EXPECT_EQ(v.at("idleMinutes"), 20);
  EXPECT_EQ(v.at("alarmAudio").at("volume"), 70) << "alarmAudio in the body is ignored";
  // The operator #>> with an empty path turns the whole JSON value into text, here the complete
  // list.
  EXPECT_EQ(scalar<std::string>("SELECT value #>> '{}' FROM settings WHERE key = 'allowed_urls'"),
            R"(["https://plant.example/app"])")
      << "entries are stored trimmed";
  // Hosts match in either letter case and paths match by whole segments: /app/x lies under /app,
  // but /apps does not, although it starts with the same letters.
  EXPECT_TRUE(srv->URLAllowed("https://PLANT.example/app/x"));
  EXPECT_FALSE(srv->URLAllowed("https://plant.example/apps"));
  EXPECT_EQ(srv->runtimeSiteName(), "North plant");
  // The system page names the site as it was renamed, as every other page does.
  EXPECT_EQ(json(as("GET", "/system")).at("server"), "North plant");
  // The new idle time is in force as soon as the PUT has answered, without a restart.
  EXPECT_EQ(srv->IdlePolicy().after, std::chrono::minutes(20));
  EXPECT_EQ(writes.changes, 0) << "the switch did not change";
  // The before part holds the default mimic although no row had been stored. The audit record uses
  // the column-like name site_name where the API says siteName.
  EXPECT_EQ(scalar<int64_t>(
                "SELECT count(*) FROM audit_log WHERE entity = 'settings' AND action = 'update' "
                "AND details->'before'->>'appearance' = 'mimic' "
                "AND details->'after'->>'site_name' = 'North plant'"),
            1);

  // A body without writesEnabled switches control off, and the row says so.
  w = as("PUT", "/settings", R"({"appearance":"simple","idleMinutes":5})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_FALSE(writes.on);
  EXPECT_EQ(json(w).at("writesEnabled"), false);
  EXPECT_EQ(scalar<std::string>("SELECT value::text FROM settings WHERE key = 'writes_enabled'"),
            "false");
  EXPECT_GT(srv->controlSince(), srv->started() - std::chrono::seconds(1));
  // A PUT replaces the whole record, so the address stored by the first request is gone because
  // the second body leaves it out.
  EXPECT_TRUE(json(w).at("allowedUrls").as_array().empty());
}

TEST_F(SystemSite, PutRefusalsStoreNothing) {
  // One page exists but is of the wrong kind for a header, and pg_nothere is not created at all.
  // Both are refused with the same wording, a wrong kind and an unknown page alike.
  makePage("pg_head01", "page");
  makePage("pg_side01", "sidebar");
  struct {
    std::string body, field, message;
  } cases[] = {
      {R"({"appearance":"mimic","idleMinutes":0})", "idleMinutes",
       "Idle sign-out must be 1 to 1440 minutes"},
      {R"({"appearance":"mimic","idleMinutes":10,"header":{"page":"pg_head01"}})", "header.page",
       "Choose a screen of kind header (Screens > New screen)."},
      {R"({"appearance":"mimic","idleMinutes":10,"header":{"sidebarPage":"pg_nothere"}})",
       "header.sidebarPage", "Choose a screen of kind sidebar (Screens > New screen)."},
  };
  for (const auto& c : cases) {
    Response w = as("PUT", "/settings", c.body);
    EXPECT_EQ(w.Status(), 422) << c.body;
    EXPECT_EQ(fieldOf(w), c.field) << w.Body();
    EXPECT_EQ(json(w).at("error").at("message"), c.message.c_str()) << w.Body();
  }
  // A value of the wrong type fails in decoding and answers 400, while a well-formed value that
  // breaks a rule answers 422.
  EXPECT_EQ(as("PUT", "/settings", R"({"appearance":"mimic","idleMinutes":"x"})").Status(), 400);
  // Has to come before the accepted PUT below, which stores rows of its own.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM settings WHERE key LIKE 'runtime_%'"), 0);
  Response ok =
      as("PUT", "/settings",
         R"({"appearance":"mimic","idleMinutes":10,"header":{"sidebarPage":"pg_side01"}})");
  EXPECT_EQ(ok.Status(), 200) << ok.Body();
}

TEST_F(SystemSite, GenericSettings) {
  // Asked before any PUT, so this is the default list of three shifts.
  Response w = as("GET", "/settings/shifts");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(json(w), *core::ParseJSON(R"([{"name":"A","start":"06:00"},{"name":"B",)"
                                      R"("start":"14:00"},{"name":"C","start":"22:00"}])"));
  EXPECT_EQ(json(as("GET", "/settings/dashboard_pins")), boost::json::object());
  w = as("GET", "/settings/other");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_NE(w.Body().find("Unknown setting"), std::string::npos);

  // Builds seven well-formed shifts, S0 at 00:00 to S6 at 06:00, one more than the limit of six,
  // so only the count can be refused.
  std::string seven = "[";
  for (int i = 0; i < 7; ++i)
    seven += std::string(i ? "," : "") + R"({"name":"S)" + std::to_string(i) + R"(","start":"0)" +
             std::to_string(i) + R"(:00"})";
  seven += "]";
  struct {
    std::string key, body;
    int status;
    std::string message;
  } cases[] = {
      {"shifts", seven, 422, "define 1 to 6 shifts"},
      {"shifts", R"({"name":"A"})", 422, "shifts must be a list of {name, start}"},
      {"dashboard_pins", R"({"3":["x"]})", 422,
       "dashboard_pins must map machine IDs to lists of tag IDs"},
      {"dashboard_pins", R"({"3":[1,2]})", 200, ""},
      {"shifts", R"([{"name":"Day","start":"07:00"},{"name":"Night","start":"19:00"}])", 200, ""},
  };
  for (const auto& c : cases) {
    w = as("PUT", "/settings/" + c.key, c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body << " " << w.Body();
    if (c.status == 422) {
      // The refusal names the field value, whichever row key was addressed.
      EXPECT_EQ(fieldOf(w), "value");
      EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
    } else {
      // Parsed values are compared, not text, so spacing and the order of object keys do not
      // matter. The GET that follows shows that the row was really stored.
      EXPECT_EQ(json(w), *core::ParseJSON(c.body));
      EXPECT_EQ(json(as("GET", "/settings/" + c.key)), *core::ParseJSON(c.body));
    }
  }
  // The operator ? asks whether a JSON object has the key. Three shifts bodies were sent and two
  // refused, which leaves one entry; the stored pins do not count because their entry lacks that
  // key.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'settings' "
                            "AND details->'after' ? 'shifts'"),
            1);
}

TEST_F(SystemSite, HelpForAnyUser) {
  testing::Browser user = signedIn("ann", "user");
  // Written straight into the table, so the server knows of it only after LoadSettings.
  exec(R"(INSERT INTO settings (key, value) VALUES ('site_name', '"   "'))");
  ASSERT_FALSE(srv->LoadSettings(core::Context::Background()));
  Response w = call(user, "GET", "/app/help");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = json(w).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  // The object keeps the order in which the answer wrote its keys, so this fixes the order as well
  // as the set.
  EXPECT_EQ(keys, (std::vector<std::string>{"built", "computer", "contact", "role", "site", "user",
                                            "version"}));
  EXPECT_EQ(v.at("role"), "user");
  EXPECT_EQ(v.at("user"), "ann");
  EXPECT_EQ(v.at("site"), "Riverside") << "a blank runtime site name falls back";
  EXPECT_EQ(v.at("computer"), "plant-pc");
  EXPECT_EQ(v.at("contact").at("email"), "help@maker.example");
  // The same account may read the help page but not the administrators' settings.
  EXPECT_EQ(call(user, "GET", "/admin/settings").Status(), 403);
}

TEST_F(SystemSite, ControlSwitchThroughTheServiceRow) {
  const std::string confirm = R"({"confirm":true})";
  EXPECT_EQ(as("POST", "/system/services/control/stop").Status(), 400) << "the body is read";
  // An empty object decodes but does not confirm, hence 409 here and not the 400 that a missing
  // body gets.
  Response w = as("POST", "/system/services/control/stop", "{}");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_NE(w.Body().find("CONFIRMATION_REQUIRED"), std::string::npos);
  // The control row knows only start and stop, so restart is an unknown action even when
  // confirmed.
  w = as("POST", "/system/services/control/restart", confirm);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_NE(w.Body().find("No such action."), std::string::npos);
  EXPECT_EQ(as("POST", "/system/services/polling/pause", confirm).Status(), 404);

  w = as("POST", "/system/services/control/stop", confirm);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_FALSE(writes.on);
  EXPECT_EQ(scalar<std::string>("SELECT value::text FROM settings WHERE key = 'writes_enabled'"),
            "false");
  auto rows = json(w).as_array();
  // An action answers with the full list of rows: the two managed services, then control.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].at("id"), "control");
  EXPECT_EQ(rows[2].at("state"), "stopped");
  EXPECT_EQ(rows[2].at("stoppable"), true);
  // Counts the audit entries that recorded a value for the writes switch, so it can be asked again
  // after each step.
  const auto audits = [this] {
    return scalar<int64_t>(
        "SELECT count(*) FROM audit_log WHERE entity = 'settings' "
        "AND details->'after'->>'writes_enabled' IS NOT NULL");
  };
  EXPECT_EQ(audits(), 1);
  // Stopping what is already stopped succeeds, but setControl then stores nothing, so the count
  // stays at 1.
  EXPECT_EQ(as("POST", "/system/services/control/stop", confirm).Status(), 200);
  EXPECT_EQ(audits(), 1) << "a second stop changes nothing";

  Response d = as("GET", "/system");
  ASSERT_EQ(d.Status(), 200) << d.Body();
  auto v = json(d).as_object();
  // Needed because the loop alone would pass if the problem were absent from the list.
  bool found = false;
  for (const auto& p : v.at("problems").as_array())
    if (p.at("id") == "services_stopped") {
      found = true;
      // Only control is named, since polling and reports are still running.
      EXPECT_EQ(p.at("names"), boost::json::array{"control"});
    }
  EXPECT_TRUE(found) << d.Body();
  // With neither a restart hook nor a remote function set, canRestart is false and remoteAccess is
  // left out entirely, not sent as null.
  EXPECT_EQ(v.at("canRestart"), false);
  EXPECT_FALSE(v.contains("remoteAccess"));
  EXPECT_EQ(v.at("server"), "Riverside");

  EXPECT_EQ(as("POST", "/system/services/control/start", confirm).Status(), 200);
  EXPECT_TRUE(writes.on);
}

TEST_F(SystemSite, ManagedServicesAndTheirGuard) {
  const std::string confirm = R"({"confirm":true})";
  holding = true;
  Response w = as("POST", "/system/services/polling/stop", confirm);
  EXPECT_EQ(w.Status(), 409);
  EXPECT_NE(w.Body().find("SERVICE_BUSY"), std::string::npos);
  EXPECT_NE(
      w.Body().find("A held control is active. Data collection can stop when it is released."),
      std::string::npos)
      << w.Body();
  // The refused stop must leave the service running; polling is the first entry of the manager's
  // list.
  EXPECT_EQ(manager.List()[0].state, "running");
  holding = false;
  w = as("POST", "/system/services/nothing/stop", confirm);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_NE(w.Body().find("No such service."), std::string::npos);
  w = as("POST", "/system/services/reports/stop", confirm);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const boost::json::value rows = json(w);
  EXPECT_EQ(rows.at(1).at("state"), "stopped");
  // The row names who stopped the service, here the admin account's user name.
  EXPECT_EQ(rows.at(1).at("stoppedBy"), "root");
  // Each row carries the label people see, right after its id.
  std::vector<std::string> keys;
  for (const auto& kv : rows.at(1).as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "state", "since", "stoppedBy",
                                            "lastStoppedAt", "stoppable"}));
  std::vector<std::string> labels;
  for (const auto& row : rows.as_array()) labels.emplace_back(row.at("label").as_string());
  // The labels are for display and differ from the IDs used in the paths: polling shows as Data
  // collection.
  EXPECT_EQ(labels, (std::vector<std::string>{"Data collection", "Scheduled reports", "Control"}));
  // The audit entry identifies the service by its ID, not by its label.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'service' "
                            "AND action = 'stop' AND entity_id = 'reports'"),
            1);
}

TEST_F(SystemSite, RestartWithoutHook) {
  Response w = as("POST", "/system/restart", R"({"confirm":true})");
  EXPECT_EQ(w.Status(), 409);
  // A request without confirmation answers 409 too, so the text is what tells the two refusals
  // apart.
  EXPECT_NE(w.Body().find("This server cannot restart itself: it is not running as a service, or "
                          "it is one of a redundant pair."),
            std::string::npos)
      << w.Body();
}

class RestartSite : public SystemSite {
 protected:
  RouteHooks makeHooks() override {
    // Set before the base call because SystemSite::makeHooks reads the flag to install the restart
    // hook and the remote state.
    withHook = true;
    return SystemSite::makeHooks();
  }
};

TEST_F(RestartSite, HookGetsTheUserAfterTheAnswer) {
  // Without confirmation the hook must not run, which the empty list shows.
  EXPECT_EQ(as("POST", "/system/restart", "{}").Status(), 409);
  EXPECT_TRUE(restarts.empty());
  Response w = as("POST", "/system/restart", R"({"confirm":true})");
  EXPECT_EQ(w.Status(), 202);
  EXPECT_EQ(json(w), *core::ParseJSON(R"({"restarting":true})"));
  EXPECT_EQ(restarts, std::vector<std::string>{"root"});
  // The hook only records the name, so the server keeps running and can still be asked for its
  // state.
  const auto v = json(as("GET", "/system"));
  EXPECT_EQ(v.at("canRestart"), true);
  // The empty string and the missing optional from the fake remote state do not appear in the
  // answer.
  EXPECT_EQ(v.at("remoteAccess"), *core::ParseJSON(R"({"enabled":true,"paused":false,
      "connected":false,"lastError":"lost"})"));
}

TEST_F(SystemSite, EventsFilters) {
  // Two events for one service, a stop and a later start, so that a filter on problems has
  // something to leave out.
  exec(
      "INSERT INTO system_events (ts, kind, subject, event, detail, username) VALUES "
      "(now() - interval '2 min', 'service', 'polling', 'stopped', '', 'root'), "
      "(now() - interval '1 min', 'service', 'polling', 'started', '', 'root')");
  // Only the exact word true turns the problems filter on: yes is accepted and still lists both
  // events. A limit of 5000 is not refused, an unmatched kind gives an empty list, and a from that
  // is not a time answers 422.
  struct {
    std::string query;
    int status;
    size_t count;
  } cases[] = {
      {"", 200, 2},
      {"?problems=true", 200, 1},
      {"?problems=yes", 200, 2},
      {"?limit=5000", 200, 2},
      {"?kind=device", 200, 0},
      {"?from=yesterday", 422, 0},
  };
  for (const auto& c : cases) {
    Response w = as("GET", "/system/events" + c.query);
    EXPECT_EQ(w.Status(), c.status) << c.query << " " << w.Body();
    if (c.status == 200) {
      EXPECT_EQ(json(w).as_array().size(), c.count) << c.query;
    }
  }
  // Has the shape of a date but names month 13, so it is refused, and the error's field is the
  // name of the query parameter.
  Response bad = as("GET", "/system/events?to=2026-13-01");
  EXPECT_EQ(fieldOf(bad), "to");
  EXPECT_NE(bad.Body().find("Use an RFC 3339 time"), std::string::npos);
}

}  // namespace
}  // namespace kel::api
