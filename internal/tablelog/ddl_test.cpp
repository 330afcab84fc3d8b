// Request decoding, Resolve, the storage-type rules and Plan: pure functions, one table
// of cases each.
#include "internal/tablelog/ddl.hpp"

#include <gtest/gtest.h>

#include "internal/store/errors.hpp"

namespace kel::tablelog {
namespace {

store::TagRef tag(int64_t id, std::string machine, std::string name, std::string type) {
  store::TagRef t;
  t.ID = id;
  t.MachineID = id * 100;
  t.MachineName = std::move(machine);
  t.Name = std::move(name);
  t.DataType = decode::DataType(std::move(type));
  return t;
}

model::Column col(int64_t id, std::optional<int64_t> tagID, std::string name, std::string type,
                  bool active, int64_t sort) {
  model::Column c;
  c.ID = id;
  c.TagID = tagID;
  c.ColumnName = std::move(name);
  c.ColumnType = std::move(type);
  c.Active = active;
  c.SortOrder = sort;
  return c;
}

ColumnRequest entry(int64_t id, int64_t tagID, std::string name = {}, int64_t interval = 0) {
  return ColumnRequest{id, tagID, std::move(name), interval};
}

std::string errorsText(const model::Errors& errs) {
  std::string out;
  for (const auto& e : errs) out += e.Field + ": " + e.Message + "\n";
  return out;
}

TEST(DecodeRequest, DefaultsAndPresentKeys) {
  struct Case {
    std::string body;
    std::string logMode;
    int64_t interval, retention, rollup;
    bool enabled;
  } cases[] = {
      {R"({"name":"line1","columns":[{"tagId":3}]})", "interval", 1000, 90, 0, true},
      {R"({"enabled":false,"intervalMs":0,"logMode":"","retentionDays":0})", "", 0, 0, 0, false},
      {R"({"enabled":null,"rollupRetentionDays":7,"unknown":[1,2]})", "interval", 1000, 90, 7,
       true},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.err().Text();
    EXPECT_EQ(r->LogMode, c.logMode) << c.body;
    EXPECT_EQ(r->IntervalMs, c.interval) << c.body;
    EXPECT_EQ(r->RetentionDays, c.retention) << c.body;
    EXPECT_EQ(r->RollupRetentionDays, c.rollup) << c.body;
    EXPECT_EQ(r->Enabled, c.enabled) << c.body;
  }
  auto r = ParseRequest(R"({"columns":[{"id":4,"tagId":5,"columnName":"x","intervalMs":2000}],)"
                        R"("options":{"triggerTagId":9,"deadbandAbs":0.5}})");
  ASSERT_TRUE(r) << r.err().Text();
  ASSERT_EQ(r->Columns.size(), 1u);
  EXPECT_EQ(r->Columns[0].ID, 4);
  EXPECT_EQ(r->Columns[0].TagID, 5);
  EXPECT_EQ(r->Columns[0].ColumnName, "x");
  EXPECT_EQ(r->Columns[0].IntervalMs, 2000);
  EXPECT_EQ(r->Options.TriggerTagID, 9);
  EXPECT_EQ(r->Options.DeadbandAbs, 0.5);

  // Wrong kinds are field errors at their paths; malformed text is the parser's error.
  auto bad = ParseRequest(R"({"name":5,"columns":[{"tagId":"x"}],"options":{"heartbeatMs":"1"}})");
  ASSERT_FALSE(bad);
  const auto* list = As<model::Errors>(bad.err());
  ASSERT_NE(list, nullptr) << bad.err().Text();
  EXPECT_EQ(errorsText(*list),
            "name: Must be text\noptions.heartbeatMs: Must be a whole number\n"
            "columns[0].tagId: Must be a whole number\n");
  auto broken = ParseRequest("{\"name\":");
  ASSERT_FALSE(broken);
  EXPECT_EQ(As<model::Errors>(broken.err()), nullptr);
}

TEST(StorageType, Rules) {
  struct Case {
    std::string_view current, wanted, want;
  } cases[] = {
      {"", "real", "real"},
      {"integer", "integer", "integer"},
      {"integer", "smallint", "integer"},  // never narrows
      {"double precision", "integer", "double precision"},
      {"smallint", "real", "real"},
      {"integer", "real", "double precision"},  // real cannot hold every integer
      {"bigint", "real", "double precision"},
      {"integer", "bigint", "bigint"},
      {"boolean", "text", "text"},
      {"text", "integer", "integer"},  // unsafe: AlterTypeSQL refuses it
      {"text", "boolean", "boolean"},
      {"real", "integer", "integer"},  // neither holds the other: refused by AlterTypeSQL
      {"numeric(20,0)", "bigint", "numeric(20,0)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StorageType(c.current, c.wanted), c.want) << c.current << " <- " << c.wanted;
}

TEST(AlterTypeSQL, ConversionsAndRefusal) {
  struct Case {
    std::string_view from, to;
    bool empty;
    std::string_view want;  // empty: refused
  } cases[] = {
      {"boolean", "double precision", false,
       R"(ALTER TABLE "data"."line1" ALTER COLUMN "speed" TYPE double precision USING ("speed"::integer)::double precision)"},
      {"boolean", "text", false,
       R"(ALTER TABLE "data"."line1" ALTER COLUMN "speed" TYPE text USING "speed"::text)"},
      {"boolean", "integer", false,
       R"(ALTER TABLE "data"."line1" ALTER COLUMN "speed" TYPE integer USING "speed"::integer)"},
      {"smallint", "real", false,
       R"(ALTER TABLE "data"."line1" ALTER COLUMN "speed" TYPE real USING "speed"::real)"},
      {"integer", "real", true,
       R"(ALTER TABLE "data"."line1" ALTER COLUMN "speed" TYPE real USING NULL::real)"},
      {"text", "integer", true,
       R"(ALTER TABLE "data"."line1" ALTER COLUMN "speed" TYPE integer USING NULL::integer)"},
      {"text", "integer", false, ""},
      {"integer", "real", false, ""},
      {"double precision", "bigint", false, ""},
  };
  for (const auto& c : cases) {
    auto sql = AlterTypeSQL("line1", "speed", c.from, c.to, c.empty);
    if (!c.want.empty()) {
      ASSERT_TRUE(sql) << c.from << " -> " << c.to << ": " << sql.err().Text();
      EXPECT_EQ(*sql, c.want);
      continue;
    }
    ASSERT_FALSE(sql) << c.from << " -> " << c.to;
    const auto* conflict = As<store::Conflict>(sql.err());
    ASSERT_NE(conflict, nullptr) << sql.err().Text();
    EXPECT_EQ(conflict->Code, "TYPE_CHANGE_UNSAFE");
    EXPECT_EQ(conflict->Message,
              fmt::format("Column speed of data table line1 is {} and cannot safely become {}. "
                          "Its existing values do not fit the new type. Remove the tag from the "
                          "table first (the column and its data are kept as inactive), then add "
                          "it again as a new column.",
                          c.from, c.to));
    EXPECT_EQ(
        conflict->Details,
        fmt::format(R"({{"table":"line1","column":"speed","from":"{}","to":"{}"}})", c.from, c.to));
  }
  // A type outside the table never reaches SQL text.
  EXPECT_FALSE(AlterTypeSQL("line1", "speed", "integer", "integer; DROP TABLE x", true));
  auto drop = DropColumnSQL("line1", "old\"name");
  ASSERT_TRUE(drop);
  EXPECT_EQ(*drop, R"(ALTER TABLE "data"."line1" DROP COLUMN "old""name")");
}

// A stored table "line1" (id 7) with the columns speed (tag 1, active), temp (tag 2,
// inactive integer), label (tag 3, inactive text) and lost (no tag, inactive).
class ResolveTest : public ::testing::Test {
 protected:
  TagMap tags{{1, tag(1, "press", "Speed", "FLOAT32")}, {2, tag(2, "press", "temp", "INT16")},
              {3, tag(3, "press", "label", "INT32")},   {4, tag(4, "oven", "speed", "FLOAT64")},
              {5, tag(5, "oven", "door", "BOOL")},      {6, tag(6, "oven", "Door-Open", "BOOL")}};
  model::DataTable stored = [] {
    model::DataTable t;
    t.ID = 7;
    t.Name = "line1";
    t.LogMode = "interval";
    t.IntervalMs = 1000;
    t.Enabled = true;
    t.Columns = {col(11, 1, "speed", "real", true, 0), col(12, 2, "temp", "integer", false, 1),
                 col(13, 3, "label", "text", false, 2),
                 col(14, std::nullopt, "lost", "real", false, 3)};
    return t;
  }();
  Request req(std::vector<ColumnRequest> cols) {
    Request r;
    r.Name = "line1";
    r.Columns = std::move(cols);
    return r;
  }
};

TEST_F(ResolveTest, FieldErrors) {
  struct Case {
    std::string name;
    bool withStored;
    std::function<void(Request&)> edit;
    std::string want;
  } cases[] = {
      {"no columns beside field errors", false,
       [](Request& r) {
         r.Name = "X";
         r.Columns.clear();
       },
       "name: 3–48 characters: lower-case letters, numbers and _, starting with a letter\n"
       "columns: Select at least one tag\n"},
      {"option tag gone, one error only", false,
       [](Request& r) {
         r.Options.FastTagID = 99;
         r.Options.FastIntervalMs = 100;
         r.Options.InterlockTagID = 98;
       },
       "options: A tag chosen in the logging options no longer exists\n"},
      {"stored ids", true,
       [](Request& r) {
         r.Columns = {entry(99, 0), entry(14, 0), entry(11, 4), entry(11, 1)};
       },
       "columns[0].id: Column does not belong to this table\n"
       "columns[1].id: Column lost has no tag any more (its machine was deleted) and cannot be "
       "reactivated\n"
       "columns[2].tagId: A column's tag cannot be changed; add the tag as a new column\n"},
      {"unknown and repeated tags", false,
       [](Request& r) {
         r.Columns = {entry(0, 5), entry(0, 50), entry(0, 5)};
       },
       "columns[1].tagId: Tag not found\n"
       "columns[2].tagId: oven.door is already column 1 of this table\n"},
      {"own intervals", false,
       [](Request& r) {
         r.Columns = {entry(0, 5, "", 1000), entry(0, 6, "", 86'400'001), entry(0, 1, "", 2000)};
       },
       "columns[0].intervalMs: A column's own interval must be longer than the table's, at most "
       "24 hours\n"
       "columns[1].intervalMs: A column's own interval must be longer than the table's, at most "
       "24 hours\n"},
      {"own interval without interval logging", false,
       [](Request& r) {
         r.LogMode = "on_change";
         r.Columns = {entry(0, 5, "", 2000)};
       },
       "columns[0].intervalMs: A column's own interval needs a table that logs at intervals\n"},
      {"names", false,
       [](Request& r) {
         r.Columns = {entry(0, 5, "ts"), entry(0, 6, "a", 0), entry(0, 1, "a")};
       },
       "columns[0].columnName: \"ts\" is the time column of every data table; choose another "
       "name\n"
       "columns[2].columnName: Column name a is used twice\n"},
      {"name of an inactive column", true,
       [](Request& r) {
         r.Columns = {entry(11, 0), entry(0, 5, "temp")};
       },
       "columns[1].columnName: Column name temp is used by an inactive column; choose another "
       "name or drop that column first\n"},
  };
  for (const auto& c : cases) {
    Request r = req({entry(0, 1)});
    c.edit(r);
    Resolved res = Resolve(c.withStored ? &stored : nullptr, tags, r);
    EXPECT_EQ(errorsText(res.Errors), c.want) << c.name;
  }
}

TEST_F(ResolveTest, ColumnsOfTheResult) {
  struct Want {
    int64_t id;
    int64_t tag;
    std::string name, type;
    bool active;
    int64_t sort;
  };
  struct Case {
    std::string name;
    bool withStored;
    std::vector<ColumnRequest> cols;
    std::function<void(TagMap&)> editTags;
    std::vector<Want> want;
  } cases[] = {
      {"speed and Speed on two machines get machine names; a lone tag does not",
       false,
       {entry(0, 1), entry(0, 4), entry(0, 6)},
       nullptr,
       {{0, 1, "press_speed", "real", true, 0},
        {0, 4, "oven_speed", "double precision", true, 1},
        {0, 6, "door_open", "boolean", true, 2}}},
      {"an inactive integer column is reactivated for a tag now wanting smallint",
       true,
       {entry(11, 0), entry(0, 2)},
       nullptr,
       {{11, 1, "speed", "real", true, 0},
        {12, 2, "temp", "integer", true, 1},
        {13, 3, "label", "text", false, 2},
        {14, 0, "lost", "real", false, 3}}},
      {"an inactive text column is not reused for an integer tag",
       true,
       {entry(0, 3, "label2"), entry(11, 0, "velocity")},
       nullptr,
       {{0, 3, "label2", "integer", true, 0},
        {11, 1, "velocity", "real", true, 1},
        {12, 2, "temp", "integer", false, 2},
        {13, 3, "label", "text", false, 3},
        {14, 0, "lost", "real", false, 4}}},
      {"a kept column widens with its tag",
       true,
       {entry(11, 0)},
       [](TagMap& t) { t[1].DataType = decode::DataType("FLOAT64"); },
       {{11, 1, "speed", "double precision", true, 0},
        {12, 2, "temp", "integer", false, 1},
        {13, 3, "label", "text", false, 2},
        {14, 0, "lost", "real", false, 3}}},
  };
  for (const auto& c : cases) {
    TagMap t = tags;
    if (c.editTags) c.editTags(t);
    Resolved res = Resolve(c.withStored ? &stored : nullptr, t, req(c.cols));
    EXPECT_TRUE(res.Errors.empty()) << c.name << ": " << errorsText(res.Errors);
    ASSERT_EQ(res.Table.Columns.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& got = res.Table.Columns[i];
      const auto& w = c.want[i];
      EXPECT_EQ(got.ID, w.id) << c.name << " #" << i;
      EXPECT_EQ(got.TagID.value_or(0), w.tag) << c.name << " #" << i;
      EXPECT_EQ(got.ColumnName, w.name) << c.name << " #" << i;
      EXPECT_EQ(got.ColumnType, w.type) << c.name << " #" << i;
      EXPECT_EQ(got.Active, w.active) << c.name << " #" << i;
      EXPECT_EQ(got.SortOrder, w.sort) << c.name << " #" << i;
    }
  }
  // The new column's default name meets the inactive text column's name.
  Resolved clash = Resolve(&stored, tags, req({entry(11, 0), entry(0, 3)}));
  EXPECT_EQ(errorsText(clash.Errors),
            "columns[1].columnName: Column name label is used by an inactive column; choose "
            "another name or drop that column first\n");
  // Display fields come from the tag; id and creation time from the stored table.
  Resolved r = Resolve(&stored, tags, req({entry(11, 0)}));
  EXPECT_EQ(r.Table.ID, 7);
  EXPECT_EQ(r.Table.Columns[0].MachineName, "press");
  EXPECT_EQ(r.Table.Columns[0].TagName, "Speed");
  EXPECT_EQ(r.Table.Columns[0].MachineID, 100);
  EXPECT_EQ(r.Table.Columns[0].DataType.Name(), "FLOAT32");
}

TEST(Plan, Statements) {
  auto table = [](std::string name, std::vector<model::Column> cols) {
    model::DataTable t;
    t.Name = std::move(name);
    t.Columns = std::move(cols);
    return t;
  };
  const model::DataTable stored =
      table("line1", {col(1, 1, "a", "integer", true, 0), col(2, 2, "b", "real", true, 1),
                      col(3, 3, "c", "text", false, 2)});
  struct Case {
    std::string name;
    const model::DataTable* stored;
    model::DataTable next;
    std::vector<std::string> want;
  } cases[] = {
      {"create",
       nullptr,
       table("line1", {col(0, 1, "speed", "real", true, 0)}),
       {"CREATE TABLE \"data\".\"line1\" (\n  ts timestamptz NOT NULL,\n  \"speed\" real,\n  "
        "_quality jsonb\n)",
        "CREATE INDEX \"line1_ts_idx\" ON \"data\".\"line1\" (ts DESC)"}},
      {"nothing changed", &stored, stored, {}},
      {"swap two names",
       &stored,
       table("line1", {col(1, 1, "b", "integer", true, 0), col(2, 2, "a", "real", true, 1),
                       col(3, 3, "c", "text", false, 2)}),
       {R"(ALTER TABLE "data"."line1" RENAME COLUMN "a" TO "tmp_rename_1")",
        R"(ALTER TABLE "data"."line1" RENAME COLUMN "b" TO "tmp_rename_2")",
        R"(ALTER TABLE "data"."line1" RENAME COLUMN "tmp_rename_1" TO "b")",
        R"(ALTER TABLE "data"."line1" RENAME COLUMN "tmp_rename_2" TO "a")"}},
      {"a new name no stored column has",
       &stored,
       table("line1", {col(1, 1, "x", "integer", true, 0), col(2, 2, "b", "real", true, 1),
                       col(3, 3, "c", "text", false, 2)}),
       {R"(ALTER TABLE "data"."line1" RENAME COLUMN "a" TO "x")"}},
      {"a new name an inactive column has",
       &stored,
       table("line1", {col(1, 1, "a", "integer", true, 0), col(2, 2, "c", "real", true, 1),
                       col(3, 3, "z", "text", false, 2)}),
       {R"(ALTER TABLE "data"."line1" RENAME COLUMN "b" TO "tmp_rename_2")",
        R"(ALTER TABLE "data"."line1" RENAME COLUMN "c" TO "tmp_rename_3")",
        R"(ALTER TABLE "data"."line1" RENAME COLUMN "tmp_rename_2" TO "c")",
        R"(ALTER TABLE "data"."line1" RENAME COLUMN "tmp_rename_3" TO "z")"}},
      {"table rename, type change and a new column in their order",
       &stored,
       table("line2", {col(0, 9, "d", "boolean", true, 0), col(1, 1, "a", "bigint", true, 1),
                       col(2, 2, "e", "real", true, 2), col(3, 3, "c", "text", false, 3)}),
       {R"(ALTER TABLE "data"."line1" RENAME TO "line2")",
        R"(ALTER INDEX IF EXISTS "data"."line1_ts_idx" RENAME TO "line2_ts_idx")",
        R"(ALTER TABLE "data"."line2" RENAME COLUMN "b" TO "e")",
        R"(ALTER TABLE "data"."line2" ALTER COLUMN "a" TYPE bigint USING "a"::bigint)",
        R"(ALTER TABLE "data"."line2" ADD COLUMN "d" boolean)"}},
      {"reactivated column needs nothing",
       &stored,
       table("line1", {col(3, 3, "c", "text", true, 0), col(1, 1, "a", "integer", false, 1),
                       col(2, 2, "b", "real", false, 2)}),
       {}},
  };
  for (const auto& c : cases) {
    auto got = Plan(c.stored, c.next);
    ASSERT_TRUE(got) << c.name << ": " << got.err().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto unsafe = Plan(&stored, table("line1", {col(3, 3, "c", "integer", true, 0)}));
  ASSERT_FALSE(unsafe);
  const auto* conflict = As<store::Conflict>(unsafe.err());
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->Code, "TYPE_CHANGE_UNSAFE");
}

}  // namespace
}  // namespace kel::tablelog
