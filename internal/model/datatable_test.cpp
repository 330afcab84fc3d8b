/*
 * Checks the rules a data table definition must meet before it becomes a PostgreSQL table: column
 * types, default names, reserved words and field validation. Most tests walk a table of cases and
 * print the case with a mismatch, so one run shows each failing row. The validation tests compare
 * whole failure lists, which pins field paths, message wording and order together. A changed
 * message or a reordered check therefore shows up here.
 */
#include "internal/model/datatable.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/model/testutil_test.hpp"

namespace kel::model {
namespace {

// Unsigned types need the next wider column because PostgreSQL integers are signed: a UINT16 of
// 65535 does not fit smallint, which ends at 32767. UINT64 reaches 18446744073709551615, 20
// digits, hence numeric(20,0). Scaling turns INT16 into double precision but leaves BOOL, DATETIME
// and text types as they are. An unknown name stays empty even when scaled, and names match by
// exact case, so "int16" is unknown.
TEST(ColumnType, ByDataTypeAndScaling) {
  struct Case {
    std::string_view type;
    bool scaled;
    std::string_view want;
  } cases[] = {
      {"BOOL", false, "boolean"},
      {"BOOL", true, "boolean"},
      {"INT16", false, "smallint"},
      {"INT", false, "smallint"},
      {"INT16", true, "double precision"},
      {"INT32", false, "integer"},
      {"DINT", false, "integer"},
      {"UINT16", false, "integer"},
      {"UINT", false, "integer"},
      {"WORD", false, "integer"},
      {"BCD16", false, "integer"},
      {"BCD32", false, "integer"},
      {"INT64", false, "bigint"},
      {"UINT32", false, "bigint"},
      {"UDINT", false, "bigint"},
      {"DWORD", false, "bigint"},
      {"DATETIME", false, "bigint"},
      {"DATETIME", true, "bigint"},
      {"UINT64", false, "numeric(20,0)"},
      {"ULINT", false, "numeric(20,0)"},
      {"FLOAT32", false, "real"},
      {"REAL", false, "real"},
      {"FLOAT64", false, "double precision"},
      {"LREAL", true, "double precision"},
      {"STRING", false, "text"},
      {"WSTRING", true, "text"},
      {"NOPE", false, ""},
      {"NOPE", true, ""},
      {"int16", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ColumnType(decode::DataType(c.type), c.scaled), c.want)
        << c.type << " scaled=" << c.scaled;
}

// A tag counts as scaled when its scale is neither 0 nor 1, its offset is not 0, or it has a
// formula. One of these is enough: INT16 with scale 1 and offset 0.5 already needs double
// precision, as 3 becomes 3.5. BOOL and STRING keep their type whatever the scaling.
TEST(TagColumnType, ScaledByTheCodecRule) {
  struct Case {
    std::string type;
    double scale, offset;
    std::string formula;
    std::string_view want;
  } cases[] = {
      {"INT32", 0, 0, "", "integer"},  // scale 0 counts as 1
      {"INT32", 1, 0, "", "integer"},          {"INT32", 1, 0, "{value} / 10", "double precision"},
      {"INT32", 2, 0, "", "double precision"}, {"INT16", 1, 0.5, "", "double precision"},
      {"BOOL", 2, 1, "", "boolean"},           {"STRING", 2, 0, "", "text"},
  };
  for (const auto& c : cases) {
    Tag t;
    t.DataType = c.type;
    t.Scale = c.scale;
    t.Offset = c.offset;
    t.Formula = c.formula;
    EXPECT_EQ(TagColumnType(t), c.want) << c.type << " " << c.scale << " " << c.formula;
  }
}

// Lower-casing touches ASCII letters only, so "ÖFEN" becomes "Öfen" with its first letter kept, in
// the bytes of the source text. Each "-" is replaced, not just the first. The result can thus be a
// name that ValidateColumnName refuses.
TEST(DefaultColumnName, PrefixAndCase) {
  EXPECT_EQ(DefaultColumnName("Press-1", "Temp", true), "press_1_temp");
  EXPECT_EQ(DefaultColumnName("Press-1", "Temp", false), "temp");
  EXPECT_EQ(DefaultColumnName("M", "Tank-Level-2", false), "tank_level_2");
  EXPECT_EQ(DefaultColumnName("ÖFEN", "X", true), "öfen_x");
}

// The match is on the whole word in lower case: "selects", " all" and "SELECT" do not count. "ts"
// is not in the set either; ValidateColumnName refuses it by a rule of its own.
TEST(Reserved, WordSet) {
  for (std::string_view w : {"all", "select", "order", "user", "with", "current_timestamp",
                             "tablesample", "system_user", "analyse", "analyze"})
    EXPECT_TRUE(Reserved(w)) << w;
  for (std::string_view w : {"SELECT", "ts", "value", "", "selects", " all"})
    EXPECT_FALSE(Reserved(w)) << w;
}

// The baseline each validation case edits. It must pass every check itself, or its own failure
// would be added to the expected list of all cases.
DataTable validTable() {
  DataTable t;
  t.Name = "line1_temps";
  t.LogMode = "interval";
  t.IntervalMs = 1000;
  return t;
}

// Each case breaks or stretches one rule of the valid table and expects the complete list of
// failures. Limits are tried on both sides, e.g. a name of 48 characters passes and one of 49
// fails.
TEST(ValidateDataTableFields, EachRule) {
  using Edit = std::function<void(DataTable&)>;
  // Length, character set and first letter share this one message, so "ab", "Line1" and "1abc" all
  // give the same failure.
  const FieldError badName{"name",
                           "3–48 characters: lower-case letters, numbers and _, starting with a "
                           "letter"};
  const FieldError interval{"intervalMs", "Interval must be 100–3600000 ms"};
  const FieldError fastInterval{"options.fastIntervalMs", "Interval must be 100–3600000 ms"};
  // Reported when just one of the fast tag and the fast interval is set. An interval of 50 without
  // a tag draws this failure first and then the range failure, both on the same field.
  const FieldError fastBoth{"options.fastIntervalMs",
                            "Faster logging needs both a tag and an interval"};
  struct Case {
    std::string what;
    Edit edit;
    std::vector<FieldError> want;
  } cases[] = {
      {"valid", [](DataTable&) {}, {}},
      {"no name", [](DataTable& t) { t.Name = ""; }, {{"name", "Table name is required"}}},
      {"ab", [](DataTable& t) { t.Name = "ab"; }, {badName}},
      {"abc", [](DataTable& t) { t.Name = "abc"; }, {}},
      {"Line1", [](DataTable& t) { t.Name = "Line1"; }, {badName}},
      {"1abc", [](DataTable& t) { t.Name = "1abc"; }, {badName}},
      {"48", [](DataTable& t) { t.Name = std::string(48, 'a'); }, {}},
      {"49", [](DataTable& t) { t.Name = std::string(49, 'a'); }, {badName}},
      {"reserved",
       [](DataTable& t) { t.Name = "select"; },
       {{"name", "\"select\" is a reserved word in PostgreSQL; choose another name"}}},
      {"log mode",
       [](DataTable& t) { t.LogMode = "Interval"; },
       {{"logMode",
         "Logging mode must be \"interval\", \"on_change\", \"trigger\" or \"hybrid\""}}},
      {"interval 99", [](DataTable& t) { t.IntervalMs = 99; }, {interval}},
      {"interval 100", [](DataTable& t) { t.IntervalMs = 100; }, {}},
      {"interval 3600000", [](DataTable& t) { t.IntervalMs = 3600000; }, {}},
      {"interval 99 on change",
       [](DataTable& t) {
         // The interval is checked in this mode too, so switching the mode does not excuse 99 ms.
         t.LogMode = "on_change";
         t.IntervalMs = 99;
       },
       {interval}},
      {"retention 0", [](DataTable& t) { t.RetentionDays = 0; }, {}},
      {"retention -1",
       [](DataTable& t) { t.RetentionDays = -1; },
       {{"retentionDays", "Retention must be 0 (keep forever) or more days"}}},
      {"roll-up retention -1",
       [](DataTable& t) { t.RollupRetentionDays = -1; },
       {{"rollupRetentionDays", "Summary retention must be 0 (keep forever) or more days"}}},
      {"deadbands",
       [](DataTable& t) {
         // Two bad fields give two failures: checking goes on after the first, absolute before
         // percent.
         t.Options.DeadbandAbs = -0.1;
         t.Options.DeadbandPct = 100.5;
       },
       {{"options.deadbandAbs", "The deadband cannot be negative"},
        {"options.deadbandPct", "The deadband must be 0–100 %"}}},
      {"heartbeat 0 and 86400000", [](DataTable& t) { t.Options.HeartbeatMs = 86400000; }, {}},
      {"heartbeat 999",
       [](DataTable& t) { t.Options.HeartbeatMs = 999; },
       {{"options.heartbeatMs", "The heartbeat must be 1 second to 24 hours"}}},
      {"fast tag without interval", [](DataTable& t) { t.Options.FastTagID = 7; }, {fastBoth}},
      {"fast interval 50 with a tag",
       [](DataTable& t) {
         // With the tag set the pair is complete, which leaves only the range failure: 50 is below
         // 100.
         t.Options.FastTagID = 7;
         t.Options.FastIntervalMs = 50;
       },
       {fastInterval}},
      {"fast interval 50 without a tag",
       [](DataTable& t) { t.Options.FastIntervalMs = 50; },
       {fastBoth, fastInterval}},
      {"trigger table without trigger",
       [](DataTable& t) { t.LogMode = "trigger"; },
       {{"options.triggerTagId",
         "Choose what triggers a snapshot: a tag, a batch or the shift change"}}},
      {"trigger on batch",
       [](DataTable& t) {
         // A batch trigger is enough on its own; no tag or condition has to be given.
         t.LogMode = "trigger";
         t.Options.TriggerOnBatch = true;
       },
       {}},
      {"trigger on a tag",
       [](DataTable& t) {
         // "change" compares with nothing, so the empty TriggerValue is accepted.
         t.LogMode = "trigger";
         t.Options.TriggerTagID = 3;
         t.Options.TriggerOp = "change";
       },
       {}},
      {"equals without value",
       [](DataTable& t) {
         // The condition is checked although the log mode is still "interval" and no trigger tag
         // is set. A value of blanks only counts as missing.
         t.Options.TriggerOp = "!=";
         t.Options.TriggerValue = "  ";
       },
       {{"options.triggerValue", "Type the value the trigger tag is compared with"}}},
      {"greater than 1e3",
       [](DataTable& t) {
         // Blanks around a number are ignored and exponents are read, so this is 1000.
         t.Options.TriggerOp = ">";
         t.Options.TriggerValue = " 1e3 ";
       },
       {}},
      {"less than text",
       [](DataTable& t) {
         // An ordering condition needs a number; text that is not blank gets a different message
         // from a missing value.
         t.Options.TriggerOp = "<=";
         t.Options.TriggerValue = "ten";
       },
       {{"options.triggerValue", "Type a number, e.g. 100"}}},
      {"range reversed",
       [](DataTable& t) {
         // Both bounds are numbers, so the order is checked next: 1 is below 10, and the failure
         // goes to the second field.
         t.Options.TriggerOp = "range";
         t.Options.TriggerValue = "10";
         t.Options.TriggerValue2 = "1";
       },
       {{"options.triggerValue2", "The second number must not be below the first"}}},
      {"range with text",
       [](DataTable& t) {
         // A bound that is not a number is reported on the first field, even when the second one
         // is at fault.
         t.Options.TriggerOp = "range";
         t.Options.TriggerValue = "1";
         t.Options.TriggerValue2 = "x";
       },
       {{"options.triggerValue", "Type two numbers, e.g. 1 and 10"}}},
      {"range ok",
       [](DataTable& t) {
         // Equal bounds pass, since the second only must not be below the first; negative and
         // fractional numbers are fine.
         t.Options.TriggerOp = "range";
         t.Options.TriggerValue = "-1.5";
         t.Options.TriggerValue2 = "-1.5";
       },
       {}},
      {"unknown condition",
       [](DataTable& t) { t.Options.TriggerOp = "=="; },
       {{"options.triggerOp", "Unknown trigger condition \"==\""}}},
      {"days 7 and 9 once",
       [](DataTable& t) {
         // Both 7 and 9 are out of range, yet the field is reported once. The edges 0 and 6 are
         // valid.
         t.Options.ScheduleDays = {0, 7, 9, 6};
       },
       {{"options.scheduleDays", "Days are 0 (Sunday) to 6 (Saturday)"}}},
      {"same times",
       [](DataTable& t) { t.Options.ScheduleFrom = t.Options.ScheduleTo = "07:00"; },
       {{"options.scheduleTo", "The start and end times are the same"}}},
      {"time pattern",
       [](DataTable& t) {
         // The hour needs two digits, so "7:00" fails although "17:00" is well formed.
         t.Options.ScheduleFrom = "7:00";
         t.Options.ScheduleTo = "17:00";
       },
       {{"options.scheduleFrom", "Times are written as 07:00"}}},
      {"bad end time",
       [](DataTable& t) {
         // The last valid minute is 23:59. A malformed end time is reported under the start field,
         // as one check covers both times.
         t.Options.ScheduleFrom = "07:00";
         t.Options.ScheduleTo = "24:00";
       },
       {{"options.scheduleFrom", "Times are written as 07:00"}}},
      {"missing end",
       [](DataTable& t) { t.Options.ScheduleFrom = "07:00"; },
       {{"options.scheduleTo", "Give both a start and an end time"}}},
      {"window ok",
       [](DataTable& t) {
         // The start may be later than the end, as in a window over midnight; only equal times are
         // refused.
         t.Options.ScheduleFrom = "23:59";
         t.Options.ScheduleTo = "00:00";
         t.Options.ScheduleDays = {1, 2, 3, 4, 5};
       },
       {}},
  };
  // A fresh table for each case keeps one edit from leaking into the next.
  for (const auto& c : cases) {
    DataTable t = validTable();
    c.edit(t);
    EXPECT_EQ(List(ValidateDataTableFields(t)), c.want) << c.what;
  }
}

// A column name may be a single letter, where a table name needs three, and may have 63
// characters, the length PostgreSQL keeps of an identifier. Each bad name gives exactly one
// failure, filed under the field path the caller passed in, here that of the third column.
TEST(ValidateColumnName, Rules) {
  const FieldError pattern{"columns[2].columnName",
                           "Up to 63 characters: lower-case letters, numbers and _, starting with "
                           "a letter"};
  struct Case {
    std::string name;
    std::vector<FieldError> want;
  } cases[] = {
      {"a", {}},
      {std::string(63, 'c'), {}},
      {std::string(64, 'c'), {pattern}},
      {"", {{"columns[2].columnName", "Column name is required"}}},
      {"1st", {pattern}},
      {"Temp", {pattern}},
      {"ts",
       {{"columns[2].columnName",
         "\"ts\" is the time column of every data table; choose another name"}}},
      {"order",
       {{"columns[2].columnName",
         "\"order\" is a reserved word in PostgreSQL; choose another name"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(List(ValidateColumnName(c.name, "columns[2].columnName")), c.want) << c.name;
}

TEST(LogOptions, DeadbandAndTagIDs) {
  LogOptions o;
  EXPECT_FALSE(o.HasDeadband());
  EXPECT_TRUE(o.TagIDs().empty());
  o.DeadbandPct = 0.1;
  EXPECT_TRUE(o.HasDeadband());
  // Clearing the percentage first shows that the absolute deadband counts by itself.
  o.DeadbandPct = 0;
  o.DeadbandAbs = 2;
  EXPECT_TRUE(o.HasDeadband());
  // Set in reverse on purpose of the check: the result still lists the fast tag before the
  // interlock tag.
  o.InterlockTagID = 9;
  o.FastTagID = 4;
  EXPECT_EQ(o.TagIDs(), (std::vector<int64_t>{4, 9}));
  // An id of 0 is set, not absent, so it is listed, in its place between the other two.
  o.TriggerTagID = 0;
  EXPECT_EQ(o.TagIDs(), (std::vector<int64_t>{4, 0, 9}));
}

}  // namespace
}  // namespace kel::model
