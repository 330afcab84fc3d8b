// The data tables routes against the run's PostgreSQL, through the real router with a
// signed-in administrator, a fake logging manager where one is attached, and the
// query readers of the API core.
#include "internal/api/datatables/datatables.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/machines_testing.hpp"
#include "internal/tablelog/manage.hpp"
#include "internal/tablelog/tables.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A logging manager whose answers a test sets through public fields and whose calls it can read
// back. The mutex covers the lists and the snapshot error; the paused flag is atomic and needs no
// lock.
class FakeTables final : public tablelog::Tables {
 public:
  tablelog::BufferHealth Buffer() const override { return {}; }
  bool Paused() const override { return paused; }
  kel::Err Snapshot(int64_t id, std::string_view source) override {
    std::lock_guard lock(mu);
    // The call is recorded before the answer is chosen, so refused snapshots are in the list too.
    snapshots.emplace_back(id, source);
    return snapshotErr;
  }
  std::vector<tablelog::TableStatus> Status() const override {
    std::lock_guard lock(mu);
    return status;
  }
  void TableChanged(int64_t id) override {
    std::lock_guard lock(mu);
    changed.push_back(id);
  }
  // Mutable because Status is const and still has to lock it.
  mutable std::mutex mu;
  std::atomic<bool> paused{false};
  kel::Err snapshotErr;
  std::vector<tablelog::TableStatus> status;
  std::vector<int64_t> changed;
  std::vector<std::pair<int64_t, std::string>> snapshots;
};

// A signed-in site with one machine and two tags to log. The manager is not attached here: each
// test that wants one calls SetTables itself, so the others see the area without logging.
class DataTablesSite : public testing::AccountSite {
 protected:
  std::unique_ptr<DataTables> area;
  FakeTables manager;
  testing::Browser admin;
  int64_t speed = 0, count = 0;

  void SetUp() override {
    AccountSite::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so without this check the setup
    // would go on with a half-built site.
    if (HasFatalFailure()) return;
    store::SetMachineSecretKey(store::testing::kSecret);
    using store::testing::Tag;
    // A FLOAT32 takes two 16-bit registers, 0 and 1, so the INT16 starts at 2. The two types give
    // a real and a smallint column in the SQL checked below.
    model::Machine m = store::testing::Machine(
        "press", {store::testing::Group("g", "holding_register", 0, 9,
                                        {Tag("speed", 0, "FLOAT32"), Tag("count", 2, "INT16")})});
    kel::Err e = store::InTx(ctx, pool(),
                             [&](store::Tx& tx) { return store::CreateMachine(ctx, tx, m).err(); });
    ASSERT_FALSE(e) << e.Text();
    // Request bodies name tags by id, so the ids given by the database are looked up once here.
    speed = scalar<int64_t>("SELECT id FROM tags WHERE name = 'speed'");
    count = scalar<int64_t>("SELECT id FROM tags WHERE name = 'count'");
    admin = signedIn("root", "admin");
  }
  // The area needs the server, so it is built in this hook and adds its routes to the same set
  // before the base class makes its own hooks.
  RouteHooks makeHooks() override {
    area = std::make_unique<DataTables>(*srv, DataTableDeps{&pool()});
    area->Register(routes);
    return AccountSite::makeHooks();
  }

  Response as(std::string method, std::string path, std::string body = {}) {
    return call(admin, std::move(method), "/admin" + path, std::move(body));
  }
  // Builds a definition body: tags 4 and 7 give
  // {"name":"line1","columns":[{"tagId":4},{"tagId":7}]}. Doubled braces are fmt's escape for one
  // brace. The name is not escaped, so it must be plain text.
  std::string create(std::string name, std::vector<int64_t> tags) {
    std::string cols;
    for (int64_t t : tags) cols += (cols.empty() ? "" : ",") + fmt::format("{{\"tagId\":{}}}", t);
    return fmt::format(R"({{"name":"{}","columns":[{}]}})", name, cols);
  }
  // Creates a table through the route and returns its id. It checks with EXPECT because a fatal
  // assertion cannot be used in a function that returns a value.
  int64_t made(std::string name, std::vector<int64_t> tags) {
    Response w = as("POST", "/data-tables", create(name, tags));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    return body(w).at("table").at("id").as_int64();
  }
  // The actions of one definition in the order they were written. The id is passed as text to
  // match entity_id; a failed query yields an empty list, which a comparison then shows.
  std::vector<std::string> auditActions(int64_t id) {
    std::vector<std::string> out;
    auto rows = pool().Query(ctx,
                             "SELECT action FROM audit_log WHERE entity = 'data_table' AND "
                             "entity_id = $1 ORDER BY id",
                             {std::to_string(id)});
    while (rows && rows->Next()) out.push_back(*rows->Current().Get<std::string>(0));
    return out;
  }
  // The error details as compact JSON text, so a test can compare the whole object at once.
  static std::string details(const Response& w) {
    return json::serialize(body(w).at("error").at("details"));
  }
};

TEST_F(DataTablesSite, CreateChangeAndPreview) {
  area->SetTables(&manager);
  Response w = as("POST", "/data-tables", create("line1", {speed}));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  // The raw string needs its own delimiter because the index statement contains a parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(
      json::serialize(body(w).at("ddl")),
      R"js(["CREATE TABLE \"data\".\"line1\" (\n  ts timestamptz NOT NULL,\n  \"speed\" real,\n  _quality jsonb\n)","CREATE INDEX \"line1_ts_idx\" ON \"data\".\"line1\" (ts DESC)"])js");
  const int64_t id = body(w).at("table").at("id").as_int64();
  const int64_t col = body(w).at("table").at("columns").at(0).at("id").as_int64();
  EXPECT_TRUE(scalar<bool>("SELECT to_regclass('data.line1') IS NOT NULL"));
  // The SQL is audited as an entry of its own, ahead of the one for the definition.
  EXPECT_EQ(auditActions(id), (std::vector<std::string>{"ddl", "create"}));
  EXPECT_EQ(scalar<std::string>("SELECT username FROM audit_log WHERE action = 'create'"), "root");

  // The preview plans without writing.
  const std::string change =
      fmt::format(R"({{"name":"line1","columns":[{{"id":{}}},{{"tagId":{}}}]}})", col, count);
  // The existing column is named by its own id and the new one by its tag, so the plan keeps speed
  // and only adds count.
  w = as("POST", fmt::format("/data-tables/{}/preview-ddl", id), change);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(
      w.Body(),
      "{\"ddl\":[\"ALTER TABLE \\\"data\\\".\\\"line1\\\" ADD COLUMN \\\"count\\\" smallint\"]}\n");
  // Without an id in the path a new table is planned, which takes two statements: the table and
  // its index.
  w = as("POST", "/data-tables/preview-ddl", create("line2", {count}));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("ddl").as_array().size(), 2u);
  // to_regclass gives null for a relation that does not exist, so this and the column count show
  // that neither preview stored anything.
  EXPECT_FALSE(scalar<bool>("SELECT to_regclass('data.line2') IS NOT NULL"));
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data_table_columns"), 1);
  EXPECT_EQ(as("POST", "/data-tables/999/preview-ddl", change).Status(), 404);
  w = as("POST", "/data-tables/preview-ddl", R"({"name":"line2","columns":[]})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "columns");

  // The same body as in the preview now runs, and it takes the one statement that was announced.
  w = as("PUT", fmt::format("/data-tables/{}", id), change);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("ddl").as_array().size(), 1u);
  w = as("PUT", fmt::format("/data-tables/{}", id), change);  // nothing more to do
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(json::serialize(body(w).at("ddl")), "[]");
  // Three successful saves, three notices: the create, the change and the save that needed no SQL.
  // The previews add none.
  EXPECT_EQ(manager.changed, (std::vector<int64_t>{id, id, id}));

  // Refusals: nothing told, nothing stored.
  w = as("PUT", fmt::format("/data-tables/{}", id), R"({"name":"Bad name","columns":[]})");
  EXPECT_EQ(w.Status(), 422);
  // The bad name and the empty column list are reported together, so validation does not stop at
  // the first error.
  EXPECT_EQ(body(w).at("error").at("details").as_array().size(), 2u);
  // A member of the wrong type fails while decoding and gives 400; the readable but invalid
  // definition above gives 422.
  w = as("POST", "/data-tables", R"({"name":"line3","columns":"speed"})");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(message(w), "Wrong type for columns");
  // Inside the handler 0 stands for a create, so a PUT with that id has to end as not found and
  // must not make a table.
  EXPECT_EQ(as("PUT", "/data-tables/0", change).Status(), 404);
  EXPECT_EQ(manager.changed.size(), 3u);
}

TEST_F(DataTablesSite, BusyTableIsDDLFailedAndNotTold) {
  area->SetTables(&manager);
  const int64_t id = made("line1", {speed});
  // Creating the table has already told the manager once; the list is emptied so that only the
  // failed change could fill it.
  manager.changed.clear();
  const int64_t col = scalar<int64_t>("SELECT id FROM data_table_columns");
  // Another session reads the table inside an open transaction.
  auto conn = pool().Acquire(ctx);
  ASSERT_TRUE(conn);
  auto reader = (*conn)->Begin(ctx);
  ASSERT_TRUE(reader);
  // Even a plain SELECT holds its lock on the table until the transaction ends, and ALTER TABLE
  // needs a lock that conflicts with every other one.
  ASSERT_TRUE((*reader)->Exec(ctx, "SELECT count(*) FROM data.line1"));
  const auto started = std::chrono::steady_clock::now();
  Response w =
      as("PUT", fmt::format("/data-tables/{}", id),
         fmt::format(R"({{"name":"line1","columns":[{{"id":{}}},{{"tagId":{}}}]}})", col, count));
  // The lower bound shows that the change waited for the lock before it gave up. The steady clock
  // keeps adjustments of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
  ASSERT_EQ(w.Status(), 409) << w.Body();
  EXPECT_EQ(code(w), "DDL_FAILED");
  EXPECT_EQ(message(w), std::string(tablelog::kBusyMessage));
  // The answer carries the statement that failed, so the administrator can see which one it was.
  EXPECT_EQ(details(w),
            R"({"sql":"ALTER TABLE \"data\".\"line1\" ADD COLUMN \"count\" smallint"})");
  // Rollback returns an error value, so false means success. It also releases the lock on the
  // table.
  ASSERT_FALSE((*reader)->Rollback(ctx));
  EXPECT_TRUE(manager.changed.empty());
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data_table_columns"), 1);
  // Only the entries of the create are left: the refused change leaves no audit entry behind, just
  // as it leaves no second column.
  EXPECT_EQ(auditActions(id), (std::vector<std::string>{"ddl", "create"}));
}

TEST_F(DataTablesSite, ListDeleteAndDetachedTables) {
  // The tables are made out of alphabetical order, so the positions checked below show that the
  // list sorts by name.
  const int64_t b = made("beta", {speed});
  const int64_t a = made("alpha", {count});
  const int64_t g = made("gamma", {speed, count});
  exec(
      "INSERT INTO data.alpha (ts, count) VALUES ('2026-10-22T08:00:00Z', 1), "
      "('2026-10-22T09:00:00Z', 2)");
  // The stored table goes away behind the definition's back. The definition must still be listed,
  // with no rows and no last write.
  exec("DROP TABLE data.gamma");
  ASSERT_EQ(as("POST", fmt::format("/data-tables/{}/disable", g)).Status(), 200);
  // Only beta is reported. Alpha is enabled but missing here, which makes it "stopped", and gamma
  // falls back to "disabled".
  manager.status = {{b, "beta", "error", 5, std::nullopt, "insert failed"}};
  area->SetTables(&manager);

  // Deleting keeps the rows unless dropTable is exactly true.
  for (std::string_view q : {"", "?dropTable=TRUE", "?dropTable=1"}) {
    const int64_t id = made("zeta", {speed});
    Response w = as("DELETE", fmt::format("/data-tables/{}{}", id, q));
    ASSERT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(w.Body(), "{\"tableDropped\":false,\"ddl\":[]}\n");
    // Each round uses the same name again. The table kept by the delete has to go first, or the
    // next create would be refused because the name is taken.
    exec("DROP TABLE data.zeta");
  }
  // Deleted without the query parameter, so the definition goes and data.delta stays behind as the
  // detached table of the list.
  const int64_t d = made("delta", {count});
  Response w = as("DELETE", fmt::format("/data-tables/{}", d));
  ASSERT_EQ(w.Status(), 200);

  w = call(admin, "GET", "/admin/data-tables");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const json::value list = body(w);
  const json::array& items = list.as_array();
  // Three definitions plus the detached table, which comes after them.
  ASSERT_EQ(items.size(), 4u) << w.Body();
  // as_string throws on any other kind of value, so this helper checks the type as well.
  auto str = [](const json::value& v, std::string_view k) {
    return std::string(v.at(k).as_string());
  };
  EXPECT_EQ(str(items[0], "name"), "alpha");
  EXPECT_EQ(items[0].at("rowCount").as_int64(), 2);
  // The size depends on how PostgreSQL stores the table, so only a lower limit is checked.
  EXPECT_GT(items[0].at("sizeBytes").as_int64(), 0);
  EXPECT_EQ(str(items[0], "lastWrite"), "2026-10-22T09:00:00Z");
  EXPECT_EQ(str(items[0], "status"), "stopped");  // enabled, but not reported by the manager
  EXPECT_FALSE(items[0].as_object().contains("lastError"));
  EXPECT_EQ(items[0].at("id").as_int64(), a);
  EXPECT_EQ(str(items[1], "status"), "error");
  EXPECT_EQ(str(items[1], "lastError"), "insert failed");
  EXPECT_EQ(str(items[2], "name"), "gamma");
  EXPECT_EQ(str(items[2], "status"), "disabled");
  EXPECT_EQ(items[2].at("rowCount").as_int64(), 0);
  EXPECT_TRUE(items[2].at("lastWrite").is_null());
  // The whole item is compared, which covers the joining of its two halves and the defaults of a
  // missing definition: id 0, empty texts and the zero time. The size is copied from the answer
  // itself, so it is not checked here.
  EXPECT_EQ(
      json::serialize(items[3]),
      fmt::format(R"({{"id":0,"name":"delta","description":"","logMode":"","intervalMs":0,)"
                  R"("retentionDays":0,"rollupRetentionDays":0,"options":{{}},"enabled":false,)"
                  R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
                  R"("columns":[],"detached":true,"rowCount":0,"sizeBytes":{},)"
                  R"("lastWrite":null,"status":"detached"}})",
                  items[3].at("sizeBytes").as_int64()));

  w = as("POST", "/data-tables", create("delta", {count}));
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "name");
  EXPECT_EQ(message(w),
            "A table data.delta already exists (it may be a detached table). Choose another name.");

  // Reading one definition does not need its stored table: data.gamma was dropped above, yet both
  // columns are still there.
  w = call(admin, "GET", fmt::format("/admin/data-tables/{}", g));
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(body(w).at("columns").as_array().size(), 2u);
  EXPECT_EQ(call(admin, "GET", "/admin/data-tables/12345").Status(), 404);
  EXPECT_EQ(as("DELETE", "/data-tables/12345").Status(), 404);
  // Only administrators.
  testing::Browser user = signedIn("operator1", "user");
  EXPECT_EQ(call(user, "GET", "/admin/data-tables").Status(), 403);
}

TEST_F(DataTablesSite, PausedLoggingInTheListAndSnapshots) {
  const int64_t a = made("alpha", {speed});
  const int64_t b = made("beta", {count});
  ASSERT_EQ(as("POST", fmt::format("/data-tables/{}/disable", b)).Status(), 200);
  // One table is reported as logging and one as disabled, so the pause can be seen to change the
  // first and leave the second alone.
  manager.status = {{a, "alpha", "logging", 3, std::nullopt, ""},
                    {b, "beta", "disabled", 0, std::nullopt, ""}};
  area->SetTables(&manager);
  manager.paused = true;
  Response w = call(admin, "GET", "/admin/data-tables");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const json::value list = body(w);
  const json::array& items = list.as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("status").as_string(), "paused");
  EXPECT_EQ(items[1].at("status").as_string(), "disabled");

  // The manager refuses while paused: 409 and no audit entry.
  manager.snapshotErr = tablelog::LoggingPaused();
  // The create has already written entries, so the count is taken before the refused snapshot and
  // must be the same after it.
  const size_t audited = auditActions(a).size();
  w = as("POST", fmt::format("/data-tables/{}/snapshot", a));
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "SNAPSHOT_REFUSED");
  EXPECT_EQ(message(w), "logging is paused because the disk is almost full");
  EXPECT_EQ(auditActions(a).size(), audited);
}

TEST_F(DataTablesSite, ClearBodies) {
  const int64_t id = made("line1", {speed});
  // Puts back the same three rows, at 08:00, 09:00 and 10:00, so that no case depends on what the
  // one before it deleted.
  auto fill = [&] {
    exec("TRUNCATE data.line1");
    exec(
        "INSERT INTO data.line1 (ts, speed) VALUES ('2026-10-22T08:00:00Z', 1), "
        "('2026-10-22T09:00:00Z', 2), ('2026-10-22T10:00:00Z', 3)");
  };
  // One body and its expected answer; field and message count only for refusals, deleted only for
  // status 200. With "all" the narrower bounds are ignored and 3 rows go. From 09:00 takes 2, as
  // the start itself is included. To 10:00:00.250+02:00 is 08:00:00.250 in UTC and takes only the
  // 08:00 row.
  struct Case {
    std::string body;
    int status;
    std::string field, message;
    int64_t deleted;
  } cases[] = {
      {R"({"all":true,"from":"2026-10-22T09:00:00Z","to":"2026-10-22T09:30:00Z"})", 200, "", "", 3},
      {R"({"from":"2026-10-22T09:00:00Z"})", 200, "", "", 2},
      {R"({"to":"2026-10-22T10:00:00.250+02:00"})", 200, "", "", 1},
      {R"({"all":false,"from":null,"to":null})", 422, "from",
       "Choose a start or an end for the period to clear", 0},
      {R"({"from":"2026-10-22T10:00:00Z","to":"2026-10-22T09:00:00Z"})", 422, "to",
       "the start of the period must be before its end", 0},
      {R"({"from":"2026-10-22 08:00"})", 422, "from",
       "from must be a date and time like 2026-10-22T08:00:00Z", 0},
      {R"({"all":"yes"})", 400, "all", "Wrong type for all", 0},
  };
  for (const auto& c : cases) {
    fill();
    Response w = as("POST", fmt::format("/data-tables/{}/clear", id), c.body);
    // Fatal, because the checks below read members that exist only in the kind of answer expected.
    ASSERT_EQ(w.Status(), c.status) << c.body << ": " << w.Body();
    if (c.status == 200) {
      EXPECT_EQ(body(w).at("rowsDeleted").as_int64(), c.deleted) << c.body;
      // The reported number is compared with the rows really left: 2 deleted leaves 1.
      EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data.line1"), 3 - c.deleted) << c.body;
    } else {
      EXPECT_EQ(field(w), c.field) << c.body;
      EXPECT_EQ(message(w), c.message) << c.body;
      // A refused body must not have removed anything.
      EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data.line1"), 3) << c.body;
    }
  }
  // The body is valid here, so the 404 comes from the unknown id alone.
  EXPECT_EQ(as("POST", "/data-tables/4242/clear", R"({"all":true})").Status(), 404);
}

TEST_F(DataTablesSite, SnapshotSwitchingAndColumnDrop) {
  const int64_t id = made("line1", {speed, count});
  // No manager is attached yet, so the handler passes a null pointer and the request is refused.
  Response w = as("POST", fmt::format("/data-tables/{}/snapshot", id));
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "SNAPSHOT_REFUSED");
  EXPECT_EQ(message(w), "Logging is not running");

  area->SetTables(&manager);
  manager.snapshotErr = tablelog::SwitchedOff();
  w = as("POST", fmt::format("/data-tables/{}/snapshot", id));
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(message(w), "this data table is switched off");
  // A default error means success, so from here on the manager accepts snapshots.
  manager.snapshotErr = {};
  w = as("POST", fmt::format("/data-tables/{}/snapshot", id));
  EXPECT_EQ(w.Status(), 204);
  // The last entry is read because the refused call was recorded as well. The source is the name
  // of the signed-in user.
  EXPECT_EQ(manager.snapshots.back(), (std::pair<int64_t, std::string>{id, "root"}));
  EXPECT_EQ(auditActions(id).back(), "snapshot");

  w = as("POST", fmt::format("/data-tables/{}/disable", id));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_FALSE(body(w).at("enabled").as_bool());
  EXPECT_EQ(scalar<std::string>("SELECT details::text FROM audit_log WHERE action = 'disable'"),
            R"({"after": {"enabled": false}})");
  w = as("POST", fmt::format("/data-tables/{}/enable", id));
  EXPECT_TRUE(body(w).at("enabled").as_bool());
  EXPECT_EQ(as("POST", "/data-tables/777/enable").Status(), 404);

  // A column still logged cannot be dropped; once its tag is out of the table it can.
  const int64_t countCol =
      scalar<int64_t>("SELECT id FROM data_table_columns WHERE column_name = 'count'");
  const int64_t speedCol =
      scalar<int64_t>("SELECT id FROM data_table_columns WHERE column_name = 'speed'");
  w = as("POST", fmt::format("/data-tables/{}/columns/{}/drop", id, countCol));
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "COLUMN_ACTIVE");
  // Leaving count out of the list only takes it out of logging; its column stays in the stored
  // table until the drop below.
  ASSERT_EQ(as("PUT", fmt::format("/data-tables/{}", id),
               fmt::format(R"({{"name":"line1","columns":[{{"id":{}}}]}})", speedCol))
                .Status(),
            200);
  // Forgets the notices of the switching and the save, so that the comparison below sees the drop
  // alone.
  manager.changed.clear();
  w = as("POST", fmt::format("/data-tables/{}/columns/{}/drop", id, countCol));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(json::serialize(body(w).at("ddl")),
            R"(["ALTER TABLE \"data\".\"line1\" DROP COLUMN \"count\""])");
  EXPECT_EQ(body(w).at("table").at("columns").as_array().size(), 1u);
  EXPECT_EQ(manager.changed, (std::vector<int64_t>{id}));
  // A column id that is not a number is answered as not found, not as a bad request.
  EXPECT_EQ(as("POST", fmt::format("/data-tables/{}/columns/abc/drop", id)).Status(), 404);
}

// What the manager has not loaded is answered from the store: an unknown id is not
// found and a table it never took up is refused, none of them an internal error; a
// failure on a loaded table still is one.
TEST_F(DataTablesSite, SnapshotOfATableTheManagerDoesNotHold) {
  const int64_t on = made("line1", {speed});
  const int64_t off = made("line2", {count});
  ASSERT_EQ(as("POST", fmt::format("/data-tables/{}/disable", off)).Status(), 200);
  area->SetTables(&manager);
  manager.status.push_back({.ID = on, .Name = "line1", .Status = "logging"});
  // In every case the manager gives the same "not loaded" error. What differs is whether it
  // reports the table (held) and what the store knows of the id. An empty message is not compared.
  struct Case {
    const char* name;
    int64_t id;
    bool held;
    int status;
    std::string code, message;
  } cases[] = {
      {"unknown id", 999999, false, 404, "NOT_FOUND", "Not found"},
      {"switched off, never loaded", off, false, 409, "SNAPSHOT_REFUSED",
       "this data table is switched off"},
      {"switched on, not loaded yet", on, false, 409, "SNAPSHOT_REFUSED", "Logging is not running"},
      {"loaded, the write failed", on, true, 500, "INTERNAL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock ends with this block. Held during the request, it would block the manager's own
      // calls, which take the same mutex that cannot be locked twice.
      std::lock_guard lock(manager.mu);
      manager.status.clear();
      if (c.held) manager.status.push_back({.ID = c.id, .Name = "line1", .Status = "logging"});
      manager.snapshotErr = kel::Err::Newf("data table {} is not loaded", c.id);
    }
    // The snapshot route takes no body; one that is sent anyway must not change the answer.
    Response w = as("POST", fmt::format("/data-tables/{}/snapshot", c.id), R"({"any":"body"})");
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    EXPECT_EQ(code(w), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(message(w), c.message);
    }
  }
  // None of the attempts left an audit entry, not even the failed write, so the last one is still
  // that of the create.
  EXPECT_EQ(auditActions(on).back(), "create");
}

TEST_F(DataTablesSite, EveryRouteOfTheAreaIsMounted) {
  // Looks for routes of this area that are still pending after registration. Paths with /rows,
  // export or /app/ are not counted as part of it, though they may also contain /data-tables.
  for (const RouteSpec* s : routes.Pending()) {
    const bool ours = s->path.find("/data-tables") != std::string_view::npos &&
                      s->path.find("/rows") == std::string_view::npos &&
                      s->path.find("export") == std::string_view::npos &&
                      s->path.find("/app/") == std::string_view::npos;
    EXPECT_FALSE(ours) << s->method << " " << s->path;
  }
}

// Called with a default of 100 and a range from 1 to 1000, both ends included: 1 and 1000 pass, 0
// and 1001 do not. An empty value counts as missing and gives the default.
TEST(QueryReaders, IntParam) {
  // An empty want means that the value must be refused and the answer already written.
  struct Case {
    std::string query;
    std::optional<int64_t> want;
  } cases[] = {
      {"", 100},
      {"?limit=", 100},
      {"?limit=1", 1},
      {"?limit=1000", 1000},
      {"?limit=0", std::nullopt},
      {"?limit=1001", std::nullopt},
      {"?limit=12a", std::nullopt},
      {"?limit=+5", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r = testing::MakeRequest(testing::RequestSpec("GET", "/x" + c.query));
    Response w;
    // The whole value has to be a number, so 12a is refused and not read as 12.
    EXPECT_EQ(intParam(w, r, "limit", 100, 1, 1000), c.want) << c.query;
    if (!c.want) {
      EXPECT_EQ(w.Status(), 422) << c.query;
      EXPECT_NE(w.Body().find("\"message\":\"limit must be a number from 1 to 1000\""),
                std::string::npos)
          << w.Body();
      EXPECT_NE(w.Body().find("\"field\":\"limit\""), std::string::npos) << w.Body();
    } else {
      // A good value must leave the response untouched, as the handler has yet to write its own.
      EXPECT_FALSE(w.Started()) << c.query;
    }
  }
}

// An empty result can mean "not given" or "refused", so the reader reports success separately: a
// missing parameter gives ok and no time, a malformed one gives neither.
TEST(QueryReaders, TimeParam) {
  // The offset case needs %2B for its plus sign: 08:00:00.250 at +02:00 becomes 06:00:00.25Z,
  // shifted to UTC and without the trailing zero. Nanoseconds are kept in full.
  struct Case {
    std::string query;
    bool ok;
    std::optional<std::string> want;  // as RFC 3339 in UTC
  } cases[] = {
      {"", true, std::nullopt},
      {"?from=2026-10-22T08:00:00Z", true, "2026-10-22T08:00:00Z"},
      {"?from=2026-10-22T08:00:00.250%2B02:00", true, "2026-10-22T06:00:00.25Z"},
      {"?from=2026-10-22T08:00:00.123456789Z", true, "2026-10-22T08:00:00.123456789Z"},
      {"?from=2026-10-22%2008:00", false, std::nullopt},
      {"?from=2026-10-22T08:00:00+02:00", false, std::nullopt},  // a raw plus reads as a blank
      {"?from=yesterday", false, std::nullopt},
  };
  for (const auto& c : cases) {
    Request r = testing::MakeRequest(testing::RequestSpec("GET", "/x" + c.query));
    Response w;
    // Starts as false, so a success has to be set by the reader itself.
    bool ok = false;
    auto t = timeParam(w, r, "from", ok);
    EXPECT_EQ(ok, c.ok) << c.query;
    // Both sides are compared as formatted text, with an empty optional for "no time".
    EXPECT_EQ(t ? std::optional<std::string>(core::FormatTime(*t)) : std::nullopt, c.want)
        << c.query;
    if (!c.ok) {
      EXPECT_NE(
          w.Body().find("\"message\":\"from must be a date and time like 2026-10-22T08:00:00Z\""),
          std::string::npos)
          << w.Body();
    }
  }
}

TEST(QueryReaders, TableStatus) {
  // Without a manager the map is empty, which lets the table list run the same lookup whether or
  // not logging is running.
  EXPECT_TRUE(tableStatus(nullptr).empty());
  FakeTables t;
  t.status = {{3, "b", "logging", 0, std::nullopt, ""}, {1, "a", "error", 0, std::nullopt, "x"}};
  auto m = tableStatus(&t);
  ASSERT_EQ(m.size(), 2u);
  // The map is keyed by table id and not by position: id 1 is the second entry of the report.
  EXPECT_EQ(m.at(1).LastError, "x");
}

}  // namespace
}  // namespace kel::api
