// Save, Delete, DropColumn, SyncTagTypes and the DDL runner against a real database.
#include "internal/tablelog/manage.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/store/datatables.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::tablelog {
namespace {

using store::testing::IsConflict;
using testing::TableDB;

// Runs the table changes against PostgreSQL and compares what they return with what the database
// then holds: physical columns, definition rows, stored values and audit entries. Tests go through
// save, or call the functions under test inside inTx, where a returned error is expected to undo
// the whole transaction. Each test creates its own line1, so it needs a database in which that
// name is still free.
class Manage : public TableDB {};

TEST_F(Manage, SaveCreatesThenChangesTheTable) {
  auto made = save(0, request("line1", {tagColumn(speed)}));
  ASSERT_TRUE(made) << made.err().Text();
  // The table comes first and its index second, since the index needs the table. The _quality
  // column is expected after the tag columns.
  EXPECT_EQ(made->DDL,
            (std::vector<std::string>{
                "CREATE TABLE \"data\".\"line1\" (\n  ts timestamptz NOT NULL,\n  \"speed\" "
                "real,\n  _quality jsonb\n)",
                "CREATE INDEX \"line1_ts_idx\" ON \"data\".\"line1\" (ts DESC)"}));
  const int64_t id = made->Table.ID;
  // The catalogue spells types out in full, so the timestamptz of the statement reads back as
  // "timestamp with time zone".
  EXPECT_EQ(physical("line1"), (std::vector<std::string>{"ts timestamp with time zone",
                                                         "speed real", "_quality jsonb"}));
  // Save runs its DDL before it writes its own entry, which puts "ddl" ahead of "create".
  EXPECT_EQ(audit(id), (std::vector<std::string>{"ddl", "create"}));
  // Both statements share one entry, joined by ";\n" and closed by ";". The space after the colon
  // comes from the stored JSON; the details of a refusal are compared without it.
  EXPECT_EQ(auditDetails(id, "ddl"),
            "{\"sql\": \"CREATE TABLE \\\"data\\\".\\\"line1\\\" (\\n  ts timestamptz NOT "
            "NULL,\\n  \\\"speed\\\" real,\\n  _quality jsonb\\n);\\nCREATE INDEX "
            "\\\"line1_ts_idx\\\" ON \\\"data\\\".\\\"line1\\\" (ts DESC);\"}");
  ASSERT_EQ(made->Table.Columns.size(), 1u);
  EXPECT_EQ(made->Table.Columns[0].TagName, "speed");
  EXPECT_EQ(made->Table.Columns[0].MachineName, "press");

  // Rename and add a column: table and index follow the name; the first column keeps
  // its values.
  exec("INSERT INTO data.line1 (ts, speed) VALUES (now(), 1.5)");
  const int64_t speedCol = made->Table.Columns[0].ID;
  auto changed = save(id, request("line2", {keep(speedCol, "velocity"), tagColumn(count)}));
  ASSERT_TRUE(changed) << changed.err().Text();
  // The table is renamed first, so the column statements already address line2. An ADD COLUMN
  // under the old name would fail at that point.
  EXPECT_EQ(changed->DDL,
            (std::vector<std::string>{
                R"(ALTER TABLE "data"."line1" RENAME TO "line2")",
                R"(ALTER INDEX IF EXISTS "data"."line1_ts_idx" RENAME TO "line2_ts_idx")",
                R"(ALTER TABLE "data"."line2" RENAME COLUMN "speed" TO "velocity")",
                R"(ALTER TABLE "data"."line2" ADD COLUMN "count" smallint)"}));
  EXPECT_EQ(scalar<double>("SELECT velocity FROM data.line2"), 1.5);
  EXPECT_TRUE(scalar<bool>("SELECT to_regclass('data.line2_ts_idx') IS NOT NULL"));
  EXPECT_EQ(audit(id), (std::vector<std::string>{"ddl", "create", "ddl", "update"}));
  EXPECT_NE(auditDetails(id, "update").find("\"before\": {\"id\""), std::string::npos);

  // A change without DDL writes no "ddl" entry.
  Request same = request("line2", {keep(speedCol), keep(columnID(changed->Table, "count"))});
  same.Description = "now described";
  auto quiet = save(id, same);
  ASSERT_TRUE(quiet) << quiet.err().Text();
  EXPECT_TRUE(quiet->DDL.empty());
  EXPECT_EQ(quiet->Table.Description, "now described");
  EXPECT_EQ(audit(id).back(), "update");
  // Five entries: "ddl" and "create" from the first save, "ddl" and "update" from the second, and
  // a single "update" from this one.
  EXPECT_EQ(audit(id).size(), 5u);
}

TEST_F(Manage, SwappedColumnNamesKeepTheirData) {
  auto made = save(0, request("line1", {tagColumn(speed, "a"), tagColumn(count, "b")}));
  ASSERT_TRUE(made) << made.err().Text();
  exec("INSERT INTO data.line1 (ts, a, b) VALUES (now(), 2.5, 7)");
  const int64_t a = columnID(made->Table, "a"), b = columnID(made->Table, "b");
  auto swapped = save(made->Table.ID, request("line1", {keep(a, "b"), keep(b, "a")}));
  ASSERT_TRUE(swapped) << swapped.err().Text();
  // PostgreSQL refuses a rename to a name another column still holds, so two renames cannot swap a
  // pair. Four statements are expected.
  EXPECT_EQ(swapped->DDL.size(), 4u);
  // The id stays with the data: the column created as "a" is now called "b" and still holds 2.5.
  EXPECT_EQ(columnID(swapped->Table, "b"), a);
  EXPECT_EQ(scalar<double>("SELECT b FROM data.line1"), 2.5);
  EXPECT_EQ(scalar<int64_t>("SELECT a FROM data.line1"), 7);
}

// A user's name may be anything the column-name rule allows, the names another column
// would take for a moment during a save included.
TEST_F(Manage, ColumnNamedLikeAnotherColumnsIdSavesAgain) {
  auto made = save(0, request("line1", {tagColumn(speed, "a"), tagColumn(count, "b")}));
  ASSERT_TRUE(made) << made.err().Text();
  const int64_t a = columnID(made->Table, "a"), b = columnID(made->Table, "b");
  // If b had id 12, column a would be called tmp12, which is a valid name for a user to choose.
  const std::string taken = "tmp" + std::to_string(b);
  auto renamed = save(made->Table.ID, request("line1", {keep(a, taken), keep(b, "b")}));
  ASSERT_TRUE(renamed) << renamed.err().Text();
  EXPECT_EQ(columnID(renamed->Table, taken), a);
  // The first round renames b to "c". The second asks for what is already there, so saving an
  // unchanged definition with such a name is covered too.
  for (int i = 0; i < 2; ++i) {
    auto again = save(made->Table.ID, request("line1", {keep(a, taken), keep(b, "c")}));
    ASSERT_TRUE(again) << again.err().Text();
    EXPECT_EQ(columnID(again->Table, "c"), b);
  }
  // A real duplicate is still refused before anything is written.
  auto dup = save(made->Table.ID, request("line1", {keep(a, "c"), keep(b, "c")}));
  EXPECT_FALSE(dup);
}

TEST_F(Manage, RefusalsLeaveEverythingAsItWas) {
  auto made = save(0, request("line1", {tagColumn(speed)}));
  ASSERT_TRUE(made) << made.err().Text();
  const int64_t id = made->Table.ID;
  // Created directly in SQL, so no definition row knows it; that is the state Delete leaves behind
  // when it does not drop the table.
  exec("CREATE TABLE data.line1_energy (ts timestamptz)");

  // The two cases reach the name check in prepare by its two ways: id 0 has no stored definition,
  // while the existing id has one with a different name.
  struct Case {
    std::string name;
    int64_t id;
    Request req;
    std::string code, field, message;
  } cases[] = {
      {"new name of a detached table", 0, request("line1_energy", {tagColumn(count)}),
       "VALIDATION_FAILED", "name",
       "A table data.line1_energy already exists (it may be a detached table). Choose another "
       "name."},
      {"renamed onto a detached table", id,
       request("line1_energy", {keep(made->Table.Columns[0].ID)}), "VALIDATION_FAILED", "name",
       "A table data.line1_energy already exists (it may be a detached table). Choose another "
       "name."},
  };
  for (const auto& c : cases) {
    auto r = save(c.id, c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(IsConflict(r.err(), c.code, c.field, c.message)) << c.name;
  }
  // Field errors come back as the whole list.
  auto bad = save(0, request("X", {}));
  ASSERT_FALSE(bad);
  const auto* list = As<model::Errors>(bad.err());
  ASSERT_NE(list, nullptr) << bad.err().Text();
  // Two errors from one request show that the problems are collected and returned together, not
  // just the first.
  EXPECT_EQ(list->size(), 2u);
  // Unknown table.
  EXPECT_TRUE(Is(save(9999, request("line9", {tagColumn(count)})).err(), store::NotFound()));
  // Nothing of the refusals stayed.
  EXPECT_EQ(audit(id), (std::vector<std::string>{"ddl", "create"}));
  // The one row is line1 from the start of the test; the refused creations added none.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data_tables"), 1);
}

TEST_F(Manage, ServerRefusalIsDDLFailedAndRollsBack) {
  auto made = save(0, request("line1", {tagColumn(speed)}));
  ASSERT_TRUE(made) << made.err().Text();
  // Removed without the definition knowing. The name does not change in the next save, so prepare
  // does not look for the physical table and the first to notice is the server, at the ALTER.
  exec("DROP TABLE data.line1");
  auto r =
      save(made->Table.ID, request("line1", {keep(made->Table.Columns[0].ID), tagColumn(count)}));
  ASSERT_FALSE(r);
  const auto* c = As<store::Conflict>(r.err());
  ASSERT_NE(c, nullptr) << r.err().Text();
  EXPECT_EQ(c->Code, "DDL_FAILED");
  EXPECT_EQ(c->Message,
            "PostgreSQL refused the table change: relation \"data.line1\" does not exist");
  // Names just the statement that failed, without the closing ";" that the audit text carries.
  EXPECT_EQ(c->Details,
            R"({"sql":"ALTER TABLE \"data\".\"line1\" ADD COLUMN \"count\" smallint"})");
  // Save inserts the row for count before it runs the DDL, so a count of 1 proves that the insert
  // was rolled back.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data_table_columns"), 1);
}

TEST_F(Manage, BusyTableTimesOutAndChangesNothing) {
  auto made = save(0, request("line1", {tagColumn(speed)}));
  ASSERT_TRUE(made) << made.err().Text();
  const int64_t id = made->Table.ID;
  // The reader keeps a transaction open on line1. ADD COLUMN needs an exclusive lock on the table,
  // so it has to wait until the time-out ends it.
  Reader reader = readerOf("line1");
  ASSERT_TRUE(reader.tx);
  const auto started = std::chrono::steady_clock::now();
  auto r = save(id, request("line1", {keep(made->Table.Columns[0].ID), tagColumn(count)}));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConflict(r.err(), "DDL_FAILED", "", std::string(kBusyMessage)));
  EXPECT_EQ(As<store::Conflict>(r.err())->Details,
            R"({"sql":"ALTER TABLE \"data\".\"line1\" ADD COLUMN \"count\" smallint"})");
  // The limit is 5000 ms; the lower bound leaves some room for timing, and the upper one only
  // shows that the wait does end.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(30));
  // Rollback gives an error value, so false means success. It also frees the table before the
  // checks that follow.
  ASSERT_FALSE(reader.tx->Rollback(ctx));
  EXPECT_EQ(audit(id), (std::vector<std::string>{"ddl", "create"}));
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data_table_columns"), 1);
  // The three are ts, speed and _quality; count was not added.
  EXPECT_EQ(physical("line1").size(), 3u);
}

TEST_F(Manage, LockTimeoutIsRestoredAfterTheDDL) {
  std::string inside;
  kel::Err e = inTx([&](store::Tx& tx) -> kel::Err {
    // A value different from the 5000 ms of the DDL, so a time-out left unrestored would show up
    // below.
    if (auto r = tx.Exec(ctx, "SET LOCAL lock_timeout = '1234ms'"); !r) return r.err();
    auto s = Save(ctx, tx, "alice", 0, request("line1", {tagColumn(speed)}));
    if (!s) return s.err();
    // Read inside the same transaction, because a local setting ends with it and could not be seen
    // after the commit.
    return tx.QueryRow(ctx, "SELECT current_setting('lock_timeout')").Scan(inside);
  });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(inside, "1234ms");
}

TEST_F(Manage, DeleteWithAndWithoutDrop) {
  auto a = save(0, request("line1", {tagColumn(speed)}));
  auto b = save(0, request("line2", {tagColumn(speed)}));
  ASSERT_TRUE(a && b);
  exec("INSERT INTO data.line1 (ts, speed) VALUES (now(), 1)");
  // line1 loses only its definition, while line2 loses its physical table as well.
  for (auto [id, drop] : {std::pair{a->Table.ID, false}, std::pair{b->Table.ID, true}}) {
    // A Result needs a starting value. "not run" would remain only if the lambda never reached
    // Delete.
    Result<std::vector<std::string>> ddl = kel::Err::New("not run");
    kel::Err e = inTx([&](store::Tx& tx) -> kel::Err {
      ddl = Delete(ctx, tx, "alice", id, drop);
      // On success err() is empty, which lets inTx finish without an error.
      return ddl.err();
    });
    ASSERT_FALSE(e) << e.Text();
    if (drop) {
      EXPECT_EQ(*ddl, (std::vector<std::string>{R"(DROP TABLE "data"."line2")"}));
      EXPECT_EQ(audit(id), (std::vector<std::string>{"ddl", "create", "ddl", "delete"}));
      EXPECT_NE(auditDetails(id, "delete").find("\"after\": {\"tableDropped\": true}"),
                std::string::npos);
    } else {
      EXPECT_TRUE(ddl->empty());
      EXPECT_EQ(audit(id), (std::vector<std::string>{"ddl", "create", "delete"}));
    }
  }
  // The detached table still has its row, although its definition is gone.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data.line1"), 1);
  EXPECT_FALSE(scalar<bool>("SELECT to_regclass('data.line2') IS NOT NULL"));
  // Neither deletion may leave column rows behind, whether or not the physical table was dropped.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data_table_columns"), 0);
}

TEST_F(Manage, DropColumnOnlyWhenInactive) {
  auto made = save(0, request("line1", {tagColumn(speed, "temp_1"), tagColumn(count)}));
  ASSERT_TRUE(made) << made.err().Text();
  const int64_t id = made->Table.ID;
  const int64_t temp = columnID(made->Table, "temp_1");
  // Runs DropColumn in a transaction of its own and returns either the statements or the error, so
  // a refused attempt does not disturb the next one.
  auto drop = [&](int64_t col) {
    Result<std::vector<std::string>> out = kel::Err::New("not run");
    kel::Err e = inTx([&](store::Tx& tx) -> kel::Err {
      out = DropColumn(ctx, tx, "alice", id, col);
      return out.err();
    });
    return out ? Result<std::vector<std::string>>(std::move(*out)) : e;
  };
  // temp_1 still logs its tag here, so the refusal comes before any SQL is built.
  EXPECT_TRUE(IsConflict(drop(temp).err(), "COLUMN_ACTIVE", "",
                         "Column temp_1 is still logged. Remove its tag from the table first."));
  EXPECT_TRUE(Is(drop(987654).err(), store::NotFound()));
  // Removing the tag from the table keeps the column inactive; then it can go.
  auto trimmed = save(id, request("line1", {keep(columnID(made->Table, "count"))}));
  ASSERT_TRUE(trimmed) << trimmed.err().Text();
  // Taking a tag out changes only the definition; the physical column and its values stay until
  // DropColumn is called.
  EXPECT_TRUE(trimmed->DDL.empty());
  auto dropped = drop(temp);
  ASSERT_TRUE(dropped) << dropped.err().Text();
  EXPECT_EQ(*dropped,
            (std::vector<std::string>{R"(ALTER TABLE "data"."line1" DROP COLUMN "temp_1")"}));
  EXPECT_EQ(physical("line1"), (std::vector<std::string>{"ts timestamp with time zone",
                                                         "count smallint", "_quality jsonb"}));
  EXPECT_EQ(audit(id).back(), "update");
  EXPECT_NE(auditDetails(id, "update").find("\"droppedColumn\": \"temp_1\""), std::string::npos);
}

TEST_F(Manage, SyncTagTypesWidensOrRefuses) {
  // One table per case; each column's tag gets a new type, with or without stored values.
  auto made =
      save(0, request("line1", {tagColumn(count, "small_full"), tagColumn(total, "int_full"),
                                tagColumn(running, "int_empty"), tagColumn(speed, "off")}));
  ASSERT_TRUE(made) << made.err().Text();
  const int64_t id = made->Table.ID;
  // running is INT16 (smallint); make its column integer so an empty integer column exists.
  exec("ALTER TABLE data.line1 ALTER COLUMN int_empty TYPE integer");
  // The definition has to match the altered column, because SyncTagTypes takes the current type
  // from this row and not from the catalogue.
  exec("UPDATE data_table_columns SET column_type = 'integer' WHERE column_name = 'int_empty'");
  // int_empty is NULL in this row, so the table has a row while the column still counts as empty.
  exec("INSERT INTO data.line1 (ts, small_full, int_full) VALUES (now(), 3, 70000)");
  // speed's column is taken out of the table: inactive columns are not followed.
  auto trimmed = save(id, request("line1", {keep(columnID(made->Table, "small_full")),
                                            keep(columnID(made->Table, "int_full")),
                                            keep(columnID(made->Table, "int_empty"))}));
  ASSERT_TRUE(trimmed) << trimmed.err().Text();
  exec("UPDATE tags SET data_type = 'FLOAT32' WHERE id = ANY($1)",
       {std::vector<int64_t>{count, total, running}});
  // Were off still followed, its tag would now ask for a text type; the column staying real below
  // shows that it is skipped.
  exec("UPDATE tags SET data_type = 'STRING', string_length = 8 WHERE id = $1", {speed});
  // Each call has its own transaction, so a refused sync undoes everything it had done.
  auto sync = [&](std::vector<int64_t> tags) {
    return inTx([&](store::Tx& tx) { return SyncTagTypes(ctx, tx, "alice", tags); });
  };
  ASSERT_FALSE(sync({}));
  kel::Err e = sync({count, total, running, speed});
  ASSERT_FALSE(e) << e.Text();
  // All three tags now want real. A smallint fits into it exactly, so small_full becomes real; an
  // integer may not, so int_full becomes double precision; int_empty has nothing to lose and takes
  // real directly.
  EXPECT_EQ(physical("line1"),
            (std::vector<std::string>{"ts timestamp with time zone", "small_full real",
                                      "int_full double precision", "int_empty real", "off real",
                                      "_quality jsonb"}));
  EXPECT_EQ(scalar<double>("SELECT int_full FROM data.line1"), 70000);
  EXPECT_EQ(scalar<std::string>(
                "SELECT string_agg(column_type, ',' ORDER BY sort_order) FROM data_table_columns"),
            "real,double precision,real,real");
  // Only an empty column is converted by NULL, so this text has to come from int_empty.
  EXPECT_NE(auditDetails(id, "ddl").find("USING NULL::real"), std::string::npos);

  // A text column holding values cannot become a number: nothing changes.
  auto texts = save(0, request("notes", {tagColumn(label)}));
  ASSERT_TRUE(texts) << texts.err().Text();
  exec("INSERT INTO data.notes (ts, label) VALUES (now(), 'abc')");
  exec("UPDATE tags SET data_type = 'INT32' WHERE id = $1", {label});
  // The columns of line1 already suit their tags after the first sync, so count needs no change
  // and the refusal comes from notes alone.
  kel::Err refused = sync({label, count});
  const auto* c = As<store::Conflict>(refused);
  ASSERT_NE(c, nullptr) << refused.Text();
  EXPECT_EQ(c->Code, "TYPE_CHANGE_UNSAFE");
  // "to" names the type the tag wants, integer, and "from" the type the column keeps.
  EXPECT_EQ(c->Details, R"({"table":"notes","column":"label","from":"text","to":"integer"})");
  EXPECT_EQ(physical("notes")[1], "label text");
  // Emptied, the same column takes the tag's type.
  exec("DELETE FROM data.notes");
  // The tag is still INT32 from before. Only the stored value stood in the way, and with the rows
  // deleted the same call succeeds.
  ASSERT_FALSE(sync({label}));
  EXPECT_EQ(physical("notes")[1], "label integer");
}

}  // namespace
}  // namespace kel::tablelog
