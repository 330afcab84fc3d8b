// The operator alarm routes and the alarm definitions through the router, against
// PostgreSQL, with a real engine.
#include <gtest/gtest.h>

#include "internal/api/alarms/alarms_testing.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
using testing::Browser;

// Runs the operator routes and the definition edits against a live engine, setting tag values by
// hand to raise and clear alarms. A test creates a definition over HTTP, sets a value above its
// limit and lets the engine reload and evaluate; the alarm then answers to the key "def:<id>".
// Access is granted per user by a machine key "m<id>" or a tag key "t<id>", and the expected
// visibility follows from it. Effects are checked in three places: the response, the engine's
// state, and the rows in alarm_events or the audit log. A second fixture covers a site without an
// engine.
class Alarms : public testing::AlarmSite {
 protected:
  Browser admin;
  void SetUp() override {
    AlarmSite::SetUp();
    if (HasFatalFailure()) return;
    admin = signedIn("boss", "admin");
  }
  // A raised alarm on tag t (gt 80); its key.
  std::string raised(int64_t tag, std::string_view name = "Hot", int priority = 2) {
    // The definition must exist before the reload, and the value must be set before the pass: 90
    // is above the limit of 80, so that pass raises the alarm.
    int64_t id = makeDef(admin, gtDef(tag, name, priority));
    live.Set(tag, 90.0);
    reloadAndPass();
    return "def:" + std::to_string(id);
  }
  // Builds the body of an acknowledgement without a note. The keys are not escaped, which is
  // enough for "def:<id>".
  std::string keys(std::initializer_list<std::string> ks) {
    std::string out = "{\"keys\":[";
    bool first = true;
    for (const std::string& k : ks) {
      out += (first ? "\"" : ",\"") + k + "\"";
      first = false;
    }
    return out + "]}";
  }
};

TEST_F(Alarms, WhoSeesAndAcknowledgesWhat) {
  std::string k1 = raised(t1, "Hot", 1);
  std::string k2 = raised(t2, "High", 2);
  Browser op = signedIn("olga", "user");
  Browser viewer = signedIn("vic", "viewer");
  access.Set("olga", "m" + std::to_string(m1), 1);  // a page showing press1, view only
  access.Set("olga", "t" + std::to_string(t2), 2);  // operates press2.level
  // The viewer is given operate level on both machines on purpose, to show that the role still
  // limits what the view grants.
  access.Set("vic", "m" + std::to_string(m1), 2);
  access.Set("vic", "m" + std::to_string(m2), 2);

  // Each entry is an alarm's key followed by "ack" if the user may acknowledge it and "view" if
  // not.
  EXPECT_EQ(seen(admin), (std::vector<std::string>{k1 + " ack", k2 + " ack"}));
  EXPECT_EQ(seen(op), (std::vector<std::string>{k1 + " view", k2 + " ack"}));
  EXPECT_EQ(seen(viewer), (std::vector<std::string>{k1 + " view", k2 + " view"}))
      << "a viewer never gets canAck";

  // The only key sent is one the user may merely view, so nothing is acknowledged and the whole
  // request is refused.
  Response w = call(op, "POST", "/app/alarms/ack", keys({k1}));
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w), "You need operate access to a page showing this alarm to acknowledge it.");
  // Three keys with three outcomes: k1 is view only and skipped, k2 is acknowledged, and the
  // unknown "def:999" appears in neither count.
  w = call(op, "POST", "/app/alarms/ack",
           "{\"keys\":[\"" + k1 + "\",\"" + k2 + "\",\"def:999\"]," + "\"note\":\"on it\"}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"acked\":1,\"skipped\":1}\n");
  EXPECT_TRUE(engine->Get(k2)->Acked);
  EXPECT_EQ(engine->Get(k2)->AckedBy, "olga");
  EXPECT_FALSE(engine->Get(k1)->Acked);
  // Reading a single value works because k2's is the only acknowledgement stored so far.
  EXPECT_EQ(scalar<std::string>("SELECT note FROM alarm_events WHERE kind = 'ack'"), "on it");
  w = call(op, "POST", "/app/alarms/ack", keys({k2}));
  EXPECT_EQ(w.Body(), "{\"acked\":0,\"skipped\":0}\n") << "already acknowledged: counted nowhere";

  // Without an access view nobody but an administrator sees an alarm or its history.
  alarmRoutes->SetAccess(nullptr);
  EXPECT_TRUE(seen(op).empty());
  w = call(op, "GET", "/app/alarms/history");
  // The history stays a normal, empty answer and not an error when there is no access view.
  EXPECT_EQ(w.Body(), "{\"events\":[],\"truncated\":false}\n");
  EXPECT_EQ(seen(admin).size(), 2u);
}

TEST_F(Alarms, AcknowledgementRequests) {
  std::string k = raised(t1);
  std::string many = "{\"keys\":[";
  // The same key 1001 times is one over the limit, which shows that the limit applies before
  // duplicates are dropped.
  for (int i = 0; i < 1001; ++i) many += (i ? ",\"" : "\"") + k + "\"";
  many += "]}";
  // A value of the wrong type is a malformed request and gives 400, while a well-formed value
  // outside its limits gives 422.
  struct Case {
    std::string body;
    int status;
    std::string field, message;
  } cases[] = {
      {many, 422, "keys", "List 1 to 1000 alarms to acknowledge"},
      {"{\"keys\":[]}", 422, "keys", "List 1 to 1000 alarms to acknowledge"},
      {"{\"keys\":[\"" + k + "\"],\"note\":\"" + std::string(501, 'n') + "\"}", 422, "note",
       "The note can be at most 500 characters"},
      {"{\"keys\":\"" + k + "\"}", 400, "keys", "Wrong type for keys"},
  };
  for (const Case& c : cases) {
    Response w = call(admin, "POST", "/app/alarms/ack", c.body);
    EXPECT_EQ(w.Status(), c.status) << c.message;
    EXPECT_EQ(field(w), c.field);
    EXPECT_EQ(message(w), c.message);
  }
  EXPECT_FALSE(engine->Get(k)->Acked) << "nothing was acknowledged";
}

TEST_F(Alarms, AFailedAcknowledgementIsReportedAndNotRecorded) {
  std::string k = raised(t1);
  // Fails only the engine's database connection, so the request still gets past the sign-in and
  // the access checks.
  engineDB->Fail(true);
  Response w = call(admin, "POST", "/app/alarms/ack", keys({k}));
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(code(w), "DATABASE_UNAVAILABLE");
  EXPECT_EQ(message(w),
            "The acknowledgement could not be stored (the database is not answering). Try again.");
  // An acknowledgement that could not be stored must not show in memory either, or the operators
  // would believe in one that the history does not have.
  EXPECT_EQ(seen(admin), (std::vector<std::string>{k + " ack"})) << "still unacknowledged";
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM alarm_events WHERE kind = 'ack'"), 0);
}

TEST_F(Alarms, Shelving) {
  std::string k = raised(t1);
  Browser user = signedIn("uli", "user");
  Browser sup = signedIn("sue", "supervisor");
  // Both users have operate access on the machine, so in the first refusal below only the role can
  // be the reason.
  access.Set("uli", "m" + std::to_string(m1), 2);
  access.Set("sue", "m" + std::to_string(m1), 2);

  Response w = call(user, "POST", "/app/alarms/shelve", "not json at all");
  EXPECT_EQ(w.Status(), 403) << "the role is checked before the body is read";
  EXPECT_EQ(message(w), "Only a supervisor or administrator can shelve alarms.");

  // The note is placed in the JSON without escaping, so it must not contain quotes or backslashes.
  auto body = [&](int minutes, std::string note) {
    return fmt::format("{{\"key\":\"{}\",\"minutes\":{},\"note\":\"{}\"}}", k, minutes, note);
  };
  // The order matters for the last two rows: 1440 minutes, the longest time allowed, shelves the
  // alarm, and 0 then unshelves it and needs no note.
  struct Case {
    std::string body;
    int status;
    std::string field, message;
  } cases[] = {
      {body(1441, "x"), 422, "minutes", "Shelve for 1 minute to 24 hours (0 unshelves)"},
      {body(-1, "x"), 422, "minutes", "Shelve for 1 minute to 24 hours (0 unshelves)"},
      {body(30, ""), 422, "note", "Say why the alarm is shelved"},
      {body(30, std::string(501, 'n')), 422, "note", "The note can be at most 500 characters"},
      {"{\"key\":\"def:999\",\"minutes\":5,\"note\":\"x\"}", 404, "",
       "This alarm is no longer active."},
      {body(1440, "maintenance"), 204, "", ""},
      {body(0, ""), 204, "", ""},
  };
  for (const Case& c : cases) {
    w = call(sup, "POST", "/app/alarms/shelve", c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body;
    EXPECT_EQ(field(w), c.field);
    EXPECT_EQ(message(w), c.message);
  }
  // The pattern matches both "shelve" and "unshelve". Just two events may exist, so none of the
  // refused requests left a trace.
  EXPECT_EQ(scalar<std::string>(
                "SELECT string_agg(kind || ':' || username, ',' ORDER BY id) FROM alarm_events "
                "WHERE kind LIKE '%shelve'"),
            "shelve:sue,unshelve:sue");

  // Lowered to view only: the supervisor role alone is not enough without operate access to the
  // alarm.
  access.Set("sue", "m" + std::to_string(m1), 1);
  w = call(sup, "POST", "/app/alarms/shelve", body(5, "x"));
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w), "You need operate access to a page showing this alarm to shelve it.");
}

TEST_F(Alarms, History) {
  Browser op = signedIn("olga", "user");
  access.Set("olga", "m" + std::to_string(m1), 1);
  const core::WallTime now = clock.Now();
  int64_t d1 = makeDef(admin, gtDef(t1));
  int64_t d2 = makeDef(admin, gtDef(t2));
  // Writes an event directly into the table at a chosen age, so the history can be tested without
  // raising alarms. The empty username and note are left to the column defaults.
  auto ev = [&](std::string key, core::Duration ago) {
    exec(
        "INSERT INTO alarm_events (ts, key, kind, priority, source, name, value) VALUES ($1, "
        "$2, 'active', 2, 's', 'n', '{\"a\":1}')",
        {now - ago, key});
  };
  ev("def:" + std::to_string(d1), 1h);
  ev("def:" + std::to_string(d1), 2h);
  ev("def:" + std::to_string(d2), 3h);
  ev("def:424242", 4h);  // a deleted definition
  ev("comm:" + std::to_string(m1), 5h);
  ev("comm:" + std::to_string(m2), 6h);
  ev("comm:0", 7h);
  ev("def:" + std::to_string(d1), 25h);  // before the default range

  // Returns the keys in the order received and adds "truncated" at the end if the answer was cut,
  // so one comparison covers both.
  auto keysOf = [&](Browser& b, std::string query) {
    Response w = call(b, "GET", "/app/alarms/history" + query);
    EXPECT_EQ(w.Status(), 200) << w.Body();
    std::vector<std::string> out;
    auto v = body(w);
    for (const auto& e : v.at("events").as_array())
      out.push_back(std::string(e.at("key").as_string()));
    if (v.at("truncated").as_bool()) out.push_back("truncated");
    return out;
  };
  const std::string k1 = "def:" + std::to_string(d1), k2 = "def:" + std::to_string(d2);
  const std::string c1 = "comm:" + std::to_string(m1), c2 = "comm:" + std::to_string(m2);
  // Newest first, and without the event of 25 hours ago, since the default range covers 24 hours.
  EXPECT_EQ(keysOf(admin, ""),
            (std::vector<std::string>{k1, k1, k2, "def:424242", c1, c2, "comm:0"}));
  // View access to the first machine gives the two events of its tag's definition and that
  // machine's communication alarm. The deleted definition and "comm:0" are not shown.
  EXPECT_EQ(keysOf(op, ""), (std::vector<std::string>{k1, k1, c1}));
  // Three events are visible to this user, so a limit of 1 returns the newest and reports that
  // more exist.
  EXPECT_EQ(keysOf(op, "?limit=1"), (std::vector<std::string>{k1, "truncated"}));
  // The range ends 90 minutes ago, which drops the event of one hour ago, and starts 26 hours ago,
  // which brings in the one of 25 hours ago at the end.
  EXPECT_EQ(keysOf(admin,
                   "?from=" + core::FormatTime(now - 26h) + "&to=" + core::FormatTime(now - 90min)),
            (std::vector<std::string>{k1, k2, "def:424242", c1, c2, "comm:0", k1}));
  Response w = call(admin, "GET", "/app/alarms/history?limit=1");
  // Reading "a" inside the value shows that it arrives as a JSON object and not as text.
  EXPECT_EQ(body(w).at("events").at(0).at("value").at("a").as_int64(), 1);
  EXPECT_FALSE(body(w).at("events").at(0).as_object().contains("username"));

  // Zero and 5001 lie just outside the limits on either side; text that is no number gets the same
  // message as a number out of range.
  struct Case {
    std::string query, field, message;
  } bad[] = {
      {"?limit=0", "limit", "limit must be a number from 1 to 5000"},
      {"?limit=5001", "limit", "limit must be a number from 1 to 5000"},
      {"?limit=x", "limit", "limit must be a number from 1 to 5000"},
      {"?from=yesterday", "from", "from must be a date and time like 2026-10-22T08:00:00Z"},
  };
  for (const Case& c : bad) {
    w = call(admin, "GET", "/app/alarms/history" + c.query);
    EXPECT_EQ(w.Status(), 422) << c.query;
    EXPECT_EQ(field(w), c.field);
    EXPECT_EQ(message(w), c.message);
  }
}

TEST_F(Alarms, DefinitionsAreCheckedAuditedAndSignalled) {
  struct Case {
    std::string body, field, message;
  } bad[] = {
      {"{\"condition\":\"comm\",\"machineId\":987654,\"name\":\"Down\",\"priority\":1}",
       "machineId", "The machine does not exist"},
      {"{\"condition\":\"gt\",\"tagId\":987654,\"name\":\"x\",\"priority\":1}", "tagId",
       "The tag does not exist"},
      {"{\"condition\":\"gt\",\"tagId\":1,\"name\":\" \",\"priority\":1}", "name",
       "Give the alarm a name of 1 to 100 characters"},
  };
  for (const Case& c : bad) {
    Response w = call(admin, "POST", "/admin/alarms", c.body);
    EXPECT_EQ(w.Status(), 422) << c.body;
    EXPECT_EQ(field(w), c.field);
    EXPECT_EQ(message(w), c.message);
  }

  // The body leaves out "enabled" to show which value a missing flag is given.
  Response w = call(admin, "POST", "/admin/alarms",
                    fmt::format("{{\"tagId\":{},\"name\":\"Hot\",\"condition\":\"gt\","
                                "\"setpoint\":80,\"priority\":2}}",
                                t1));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  auto v = body(w);
  EXPECT_EQ(v.at("tag").as_string(), "press1.temp");
  EXPECT_EQ(v.at("unit").as_string(), "°C");
  EXPECT_FALSE(v.at("enabled").as_bool()) << "a body without enabled stores a disabled definition";
  // A definition on a tag does not carry a machine id in its JSON.
  EXPECT_FALSE(v.as_object().contains("machineId"));
  const int64_t id = v.at("id").as_int64();
  // The audit entry holds the tag's name, so it can be read without looking up the id.
  EXPECT_EQ(auditCount("create", fmt::format("entity = 'alarm' AND entity_id = '{}' AND "
                                             "details->'after'->>'tag' = 'press1.temp'",
                                             id)),
            1);

  // Turns the tag alarm into a communication alarm. The id in the body and the leftover tagId are
  // both there to be ignored.
  w = call(admin, "PUT", fmt::format("/admin/alarms/{}", id),
           fmt::format("{{\"id\":5,\"condition\":\"comm\",\"machineId\":{},\"tagId\":{},"
                       "\"name\":\"Down\",\"priority\":1,\"enabled\":true}}",
                       m2, t1));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  v = body(w);
  EXPECT_EQ(v.at("id").as_int64(), id) << "the path's id";
  // The tag is cleared when the condition is "comm", and the "tag" field then carries the
  // machine's name.
  EXPECT_EQ(v.at("tagId").as_int64(), 0);
  EXPECT_EQ(v.at("tag").as_string(), "press2");
  EXPECT_EQ(auditCount("update", fmt::format("entity = 'alarm' AND entity_id = '{}' AND "
                                             "details->'before'->>'name' = 'Hot' AND "
                                             "details->'after'->>'name' = 'Down'",
                                             id)),
            1);
  w = call(admin, "PUT", "/admin/alarms/999999", gtDef(t1));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(message(w), "Not found");

  w = call(admin, "GET", "/admin/alarms");
  ASSERT_EQ(w.Status(), 200);
  // One definition in the list: the three refused bodies and the update of an unknown id created
  // nothing.
  EXPECT_EQ(body(w).as_array().size(), 1u);
  Browser op = signedIn("olga", "user");
  EXPECT_EQ(call(op, "GET", "/admin/alarms").Status(), 403);
}

TEST_F(Alarms, DeletingTheDefinitionOfAnOpenAlarm) {
  std::string k = raised(t1);
  // Drops the four characters of "def:" to get the definition's id for the path.
  const std::string path = "/admin/alarms/" + k.substr(4);
  // The alarm is active and not acknowledged, so a plain deletion is refused, and the details tell
  // the client why.
  Response w = call(admin, "DELETE", path);
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "ALARM_OPEN");
  EXPECT_EQ(boost::json::serialize(body(w).at("error").at("details")),
            "{\"active\":true,\"acked\":false}");
  EXPECT_TRUE(engine->Get(k));

  w = call(admin, "DELETE", path + "?force=1");
  EXPECT_EQ(w.Status(), 204) << w.Body();
  // A forced deletion first acknowledges the open alarm, so its history does not end with an alarm
  // nobody answered.
  EXPECT_EQ(scalar<std::string>("SELECT note FROM alarm_events WHERE kind = 'ack'"),
            "acknowledged when the alarm definition was deleted");
  EXPECT_EQ(auditCount("delete", "entity = 'alarm' AND details->'before'->>'name' = 'Hot'"), 1);
  // Deleting the definition does not by itself remove the alarm from the engine; the next load of
  // the definitions does.
  reloadAndPass();
  EXPECT_FALSE(engine->Get(k)) << "the alarm leaves the list after the reload";
  EXPECT_TRUE(seen(admin).empty());

  // Cleared, acknowledged and still shelved is not open.
  std::string k2 = raised(t2);
  // Shelving and acknowledging come while the alarm is active; only then does the value drop to
  // 10, below the limit of 80, so that the pass clears it.
  ASSERT_FALSE(engine->Shelve(ctx, k2, "boss", 1h, "x"));
  ASSERT_FALSE(engine->Ack(ctx, k2, "boss", ""));
  live.Set(t2, 10.0);
  engine->Evaluate(ctx);
  // The shelving keeps the cleared alarm in the engine's list. The deletion below therefore
  // succeeds without force because the alarm is not open, not because it is gone.
  ASSERT_TRUE(engine->Get(k2));
  EXPECT_EQ(call(admin, "DELETE", "/admin/alarms/" + k2.substr(4)).Status(), 204);
  // The second deletion finds no definition and gives 404.
  EXPECT_EQ(call(admin, "DELETE", "/admin/alarms/" + k2.substr(4)).Status(), 404);
}

class NoEngine : public testing::AlarmSite {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which builds the site according to it.
    withEngine = false;
    AlarmSite::SetUp();
  }
};

TEST_F(NoEngine, OperatorRoutesWaitForTheEngine) {
  Browser admin = signedIn("boss", "admin");
  Browser op = signedIn("olga", "supervisor");
  for (auto [method, path] : {std::pair{"GET", "/app/alarms"},
                              {"POST", "/app/alarms/ack"},
                              {"POST", "/app/alarms/shelve"}}) {
    // The method is compared as a std::string because comparing two C strings with == would
    // compare their addresses. The POST body "{}" would not be valid for these routes, so a 503
    // shows that the engine is checked before the content.
    Response w = call(admin, method, path, method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(w.Status(), 503) << path;
    EXPECT_EQ(message(w), "Alarms are not available yet");
  }
  // The history does not answer 503: a non-administrator gets an empty list, and the administrator
  // below is served from the database.
  EXPECT_EQ(call(op, "GET", "/app/alarms/history").Body(), "{\"events\":[],\"truncated\":false}\n");
  EXPECT_EQ(call(admin, "GET", "/app/alarms/history").Status(), 200);
}

}  // namespace
}  // namespace kel::api
