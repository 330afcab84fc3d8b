// Data-table definitions, the physical tables of schema data and the audit record of
// their schema changes, against a real database.
#include <gtest/gtest.h>

#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/machines_testing.hpp"

namespace kel::store {
namespace {

using namespace testing;

// Runs the data-table store functions against a real database, comparing what they return with
// values built in memory. Before each test the fixture stores one machine with two tags, and its
// helpers build unsaved tables and columns that serve both as input and, once ids and joined
// fields are filled in, as the expected result. Most calls go through the pool, where each
// statement stands alone; the tests of locking, physical sizes and auditing also use transactions,
// because there the effect on the caller's transaction matters.
class DataTables : public ConfigDB {
 protected:
  void SetUp() override {
    ConfigDB::SetUp();
    // The machine must be stored first: the tag ids looked up below exist only once the database
    // has assigned them.
    machine = create(Machine("oven", {Group("g", "holding_register", 0, 9,
                                            {Tag("temp", 0, "FLOAT32"), Tag("door", 2, "BOOL")})}));
    exec("UPDATE tags SET unit = 'degC' WHERE name = 'temp'");
    temp = tagID(machine, "temp");
    door = tagID(machine, "door");
  }
  // Uses door as the trigger tag, so it gives a valid reference only after SetUp. ID and the
  // timestamps keep their defaults, which a test must fill in before comparing with a stored
  // table.
  model::DataTable def(std::string name) {
    model::DataTable t;
    t.Name = std::move(name);
    t.Description = "desc";
    t.LogMode = "on_change";
    t.IntervalMs = 2000;
    t.RetentionDays = 30;
    t.RollupRetentionDays = 365;
    t.Enabled = true;
    t.Options.DeadbandAbs = 0.5;
    t.Options.TriggerTagID = door;
    return t;
  }
  // An interval of 0 means the column has none of its own; it is stored as null and reads back as
  // 0.
  model::Column col(std::string name, std::optional<int64_t> tag, int64_t sort,
                    int64_t interval = 0) {
    model::Column c;
    c.TagID = tag;
    c.ColumnName = std::move(name);
    c.ColumnType = "real";
    c.Active = true;
    c.SortOrder = sort;
    c.IntervalMs = interval;
    return c;
  }

  int64_t machine = 0, temp = 0, door = 0;
};

TEST_F(DataTables, DefinitionsAndColumnsRoundTrip) {
  auto id = InsertDataTable(ctx, pool(), def("oven_log"));
  ASSERT_TRUE(id) << id.err().Text();
  auto emptyID = InsertDataTable(ctx, pool(), def("aaa_empty"));
  ASSERT_TRUE(emptyID);
  // Inserted out of order on purpose: door_open has sort order 2 but the lowest id, while
  // temperature and old tie on 1. The read must give temperature, old, door_open, which neither
  // insertion order nor sort order alone would prove.
  auto c2 = InsertColumn(ctx, pool(), *id, col("door_open", door, 2, 500));
  auto c1 = InsertColumn(ctx, pool(), *id, col("temperature", temp, 1));
  auto c3 = InsertColumn(ctx, pool(), *id, col("old", std::nullopt, 1));
  ASSERT_TRUE(c1 && c2 && c3);
  // Looks at the stored value directly, since GetDataTable turns null back into 0 and would hide
  // the difference.
  EXPECT_FALSE(scalar<std::optional<int64_t>>(
                   "SELECT interval_ms FROM data_table_columns WHERE id = $1", {*c1})
                   .has_value());

  auto t = GetDataTable(ctx, pool(), *id, false);
  ASSERT_TRUE(t) << t.err().Text();
  model::DataTable want = def("oven_log");
  want.ID = *id;
  // The database sets both times, so they are copied from the result to let one equality check
  // cover all other fields.
  want.CreatedAt = t->CreatedAt;
  want.UpdatedAt = t->UpdatedAt;
  model::Column w1 = col("temperature", temp, 1), w3 = col("old", std::nullopt, 1),
                w2 = col("door_open", door, 2, 500);
  w1.ID = *c1;
  w1.TagName = "temp";
  w1.MachineID = machine;
  w1.MachineName = "oven";
  w1.DataType = decode::DataType("FLOAT32");
  w1.Unit = "degC";
  // A column without a tag keeps empty tag and machine fields, so only its id is filled in.
  w3.ID = *c3;
  w2.ID = *c2;
  w2.TagName = "door";
  w2.MachineID = machine;
  w2.MachineName = "oven";
  w2.DataType = decode::DataType("BOOL");
  want.Columns = {w1, w3, w2};  // sort order, then id
  EXPECT_EQ(*t, want);

  auto all = ListDataTables(ctx, pool());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "aaa_empty");
  EXPECT_TRUE((*all)[0].Columns.empty());
  EXPECT_EQ((*all)[1], want);

  // Updates: the table's fields, a column's tag and interval (back to the table's).
  model::DataTable u = *t;
  u.Description = "changed";
  // Starting from fresh options drops the deadband of 0.5 and the trigger tag, so the later
  // comparison shows that an update replaces the stored options instead of merging them.
  u.Options = model::LogOptions{};
  u.Options.HeartbeatMs = 60000;
  ASSERT_FALSE(UpdateDataTable(ctx, pool(), u));
  model::Column uc = w2;
  uc.TagID.reset();
  uc.IntervalMs = 0;
  uc.Active = false;
  ASSERT_FALSE(UpdateColumn(ctx, pool(), uc));
  t = GetDataTable(ctx, pool(), *id, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Description, "changed");
  EXPECT_EQ(t->Options, u.Options);
  EXPECT_GT(t->UpdatedAt, want.UpdatedAt);
  // Sort order 2 was left unchanged, so the detached column is still last. Losing its tag must
  // also empty the fields that are read through the tag.
  const model::Column& detached = t->Columns[2];
  EXPECT_FALSE(detached.TagID.has_value());
  EXPECT_EQ(detached.IntervalMs, 0);
  EXPECT_EQ(detached.TagName, "");
  EXPECT_EQ(detached.MachineID, 0);
  EXPECT_EQ(detached.DataType.Name(), "");

  // Refusals and misses.
  EXPECT_TRUE(IsConflict(InsertDataTable(ctx, pool(), def("oven_log")).err(), "VALIDATION_FAILED",
                         "name", "A data table with this name already exists"));
  // u still has the id of oven_log, so this renames one existing table to the name of another.
  u.Name = "aaa_empty";
  EXPECT_TRUE(IsConflict(UpdateDataTable(ctx, pool(), u), "VALIDATION_FAILED", "name",
                         "A data table with this name already exists"));
  // 23505 is PostgreSQL's unique_violation. A duplicate column is recognised by this server code,
  // whereas a duplicate table name comes back as a validation error on a field.
  EXPECT_EQ(SQLState(InsertColumn(ctx, pool(), *id, col("old", temp, 5)).err()), "23505");
  u.ID = *id + 100;
  u.Name = "ghost";
  EXPECT_FALSE(UpdateDataTable(ctx, pool(), u));
  uc.ID = *c3 + 100;
  EXPECT_TRUE(Is(UpdateColumn(ctx, pool(), uc), NotFound()));
  EXPECT_TRUE(Is(GetDataTable(ctx, pool(), *id + 100, false).err(), NotFound()));
}

TEST_F(DataTables, TagLookups) {
  const int64_t unused = create(Machine("idle", {Group("g", "coil", 0, 0, {Tag("x", 0, "BOOL")})}));
  const int64_t x = tagID(unused, "x");
  // bbb is created before aaa, so order by id and order by name differ.
  const int64_t b = table("bbb", {temp}), a = table("aaa", {temp, door});
  table("ccc", {});
  exec("UPDATE data_table_columns SET active = false WHERE data_table_id = $1", {b});
  struct Case {
    std::vector<int64_t> tags;
    std::vector<int64_t> want;
  };
  // temp finds both tables, including bbb whose columns are inactive; door with x gives aaa once;
  // a tag no column uses and an empty list both give an empty result, not an error.
  for (const auto& c : std::vector<Case>{
           {{temp}, {std::min(a, b), std::max(a, b)}}, {{door, x}, {a}}, {{x}, {}}, {{}, {}}}) {
    auto r = TableIDsForTags(ctx, pool(), c.tags);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }

  auto refs = TagsByID(ctx, pool(), {temp, x, 999999});
  ASSERT_TRUE(refs) << refs.err().Text();
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ(refs->at(temp).MachineName, "oven");
  EXPECT_EQ(refs->at(temp).Unit, "degC");
  EXPECT_EQ(refs->at(x).MachineName, "idle");
  // The cast compares only the tag part with the tag as read through its machine, leaving out what
  // TagRef adds.
  EXPECT_EQ(static_cast<const model::Tag&>(refs->at(x)), get(unused).Groups[0].Tags[0]);
}

TEST_F(DataTables, LockedReadHoldsTheRow) {
  const int64_t t = table("locked", {});
  auto tx = pool().Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(GetDataTable(ctx, **tx, t, true));
  // A second connection is needed because a transaction never conflicts with its own row locks.
  auto conn = pool().Acquire(ctx);
  ASSERT_TRUE(conn);
  // NOWAIT turns a held lock into the immediate error 55P03 (lock_not_available); without it the
  // test would block on its own open transaction.
  const std::string sql = "SELECT 1 FROM data_tables WHERE id = $1 FOR UPDATE NOWAIT";
  EXPECT_EQ(SQLState((*conn)->Exec(ctx, sql, {t}).err()), "55P03");
  ASSERT_FALSE((*tx)->Rollback(ctx));
  tx = pool().Begin(ctx);
  ASSERT_TRUE(GetDataTable(ctx, **tx, t, false));
  EXPECT_TRUE((*conn)->Exec(ctx, sql, {t}));
}

TEST_F(DataTables, PhysicalTablesReportSizesAndLastWrites) {
  exec("CREATE TABLE data.small (ts timestamptz NOT NULL, v real)");
  // Rows run from 08:00:01 to 08:00:07, so the greatest ts belongs to i = 7.
  exec(
      "INSERT INTO data.small SELECT '2026-03-01T08:00:00Z'::timestamptz + i * interval '1 s', i "
      "FROM generate_series(1, 7) i");
  exec("CREATE TABLE data.big (ts timestamptz NOT NULL)");
  exec("INSERT INTO data.big VALUES ('2026-01-01T00:00:00Z')");
  exec("CREATE TABLE data.empty (ts timestamptz NOT NULL)");
  exec("CREATE TABLE data.\"odd\"\"name\" (v int)");
  exec("CREATE TABLE data.textts (ts text)");
  exec("INSERT INTO data.textts VALUES ('not a time')");
  exec("CREATE TABLE data.jsonts (ts json)");  // max(json) fails on the server
  exec("CREATE VIEW data.a_view AS SELECT 1 AS ts");
  exec("CREATE TABLE public.outside (ts timestamptz)");
  // The planner believes 5 rows in small (7 are there) and 20000 in big (1 is there).
  exec("UPDATE pg_class SET reltuples = 5 WHERE oid = 'data.small'::regclass");
  // The two estimates fall on either side of the 10000 limit: small (5) is counted and reports 7,
  // while big reports its estimate of 20000 despite holding one row.
  exec("UPDATE pg_class SET reltuples = 20000 WHERE oid = 'data.big'::regclass");

  // Takes a Q so that the same checks run on the pool and inside a transaction.
  auto check = [&](Q& q) {
    auto r = PhysicalTables(ctx, q);
    ASSERT_TRUE(r) << r.err().Text();
    std::vector<std::string> names;
    for (const auto& [n, _] : *r) names.push_back(n);
    EXPECT_EQ(names,
              (std::vector<std::string>{"big", "empty", "jsonts", "odd\"name", "small", "textts"}));
    EXPECT_EQ(r->at("small").RowCount, 7);
    EXPECT_EQ(r->at("big").RowCount, 20000);
    EXPECT_EQ(r->at("small").LastWrite, core::ParseTime("2026-03-01T08:00:07Z").value());
    EXPECT_FALSE(r->at("empty").LastWrite.has_value());
    EXPECT_EQ(r->at("empty").RowCount, 0);
    EXPECT_FALSE(r->at("odd\"name").LastWrite.has_value());
    EXPECT_FALSE(r->at("textts").LastWrite.has_value());
    EXPECT_FALSE(r->at("jsonts").LastWrite.has_value());
    EXPECT_GT(r->at("small").SizeBytes, 0);
    EXPECT_EQ(JSON(r->at("small")), fmt::format(R"({{"name":"small","rowCount":7,"sizeBytes":{},)"
                                                R"("lastWrite":"2026-03-01T08:00:07Z"}})",
                                                r->at("small").SizeBytes));
    EXPECT_NE(JSON(r->at("empty")).find(R"("lastWrite":null)"), std::string::npos);
  };
  check(pool());
  // Inside a caller's transaction an unreadable ts must not spoil that transaction.
  ASSERT_FALSE(inTx([&](Tx& tx) {
    check(tx);
    // After a failed statement PostgreSQL refuses all others until a rollback, so this succeeds
    // only if the failing max(json) was kept from aborting the caller's transaction.
    return tx.Exec(ctx, "SELECT 1").err();
  }));

  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {"small", true}, {"SMALL", false}, {"a_view", false}, {"outside", false}}) {
    auto r = PhysicalTableExists(ctx, pool(), name);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want) << name;
  }
}

TEST_F(DataTables, AuditDDLRecordsTheStatementAndTheActingUser) {
  const std::string sql = "ALTER TABLE data.\"oven_log\" ADD COLUMN \"temp\" real";
  ASSERT_FALSE(AuditDDL(WithAuditUser(ctx, 42), pool(), "admin", 7, sql));
  // This context carries no audit user, so user_id is stored as null and the query below shows it
  // as 0.
  ASSERT_FALSE(inTx([&](Tx& tx) { return AuditDDL(ctx, tx, "system", 8, "DROP TABLE x"); }));
  auto rows = pool().Query(ctx,
                           "SELECT coalesce(user_id, 0), username, action, entity, entity_id, "
                           "details->>'sql' FROM audit_log ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next()) {
    int64_t user = 0;
    std::string name, action, entity, entityID, text;
    ASSERT_FALSE(rows->Scan(user, name, action, entity, entityID, text));
    got.push_back(fmt::format("{}|{}|{}|{}|{}|{}", user, name, action, entity, entityID, text));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"42|admin|ddl|data_table|7|" + sql,
                                           "0|system|ddl|data_table|8|DROP TABLE x"}));
  auto verify = VerifyAudit(ctx, pool());
  ASSERT_TRUE(verify);
  EXPECT_TRUE(verify->OK) << verify->Message;
}

}  // namespace
}  // namespace kel::store
