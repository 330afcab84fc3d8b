/*
 * Checks that JSON text turns into model records with the right defaults or into an ordered list
 * of field errors, and that records are written with exact keys, key order and omissions. Reading
 * cases go mainly through two helpers: mustRead expects success and hands back the record,
 * readErrors expects failure and hands back the FieldError list. Small records are compared as
 * whole texts, fully filled ones by fragments and then by reading the text back. The last test
 * carries a machine with extreme numbers on through ToStored and ValidateMachine. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include <chrono>

#include "internal/core/jsonvalue.hpp"
#include "internal/model/json.hpp"
#include "internal/model/jsonread.hpp"
#include "internal/model/testutil_test.hpp"
#include "internal/model/validate.hpp"

namespace kel::model {
namespace {

// A failed read is reported and T{} is returned, so the caller's own checks still run on a default
// record. EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in
// a function that has a result. The streamed message, with its r.err() call, is evaluated only
// when the check fails.
template <class T>
T mustRead(std::string_view text) {
  auto r = FromJSONText<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.err().Text();
  return r.ok() ? *r : T{};
}

// Parsing and reading are separate steps here, so text that does not parse is reported at the
// first check and not mistaken for a field error. The path goes in front of the reported field
// names. An empty list comes back when the read succeeds against expectation or the error is not
// an Errors; the callers expect at least one entry, so their comparison fails too.
template <class T>
std::vector<FieldError> readErrors(std::string_view text, std::string_view path = {}) {
  auto v = core::ParseJSON(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v) return {};
  auto r = FromJSON<T>(*v, path);
  EXPECT_FALSE(r.ok()) << text;
  if (r.ok()) return {};
  const Errors* e = As<Errors>(r.err());
  EXPECT_NE(e, nullptr) << r.err().Text();
  return e ? e->List() : std::vector<FieldError>{};
}

// An empty object must give the same record as Machine{}, because the reader starts from a default
// record and touches a field only when its key is present.
TEST(MachineJSON, Defaults) {
  const Machine m = mustRead<Machine>("{}");
  EXPECT_EQ(m.Protocol, "modbus_tcp");
  EXPECT_EQ(m.Port, 502);
  EXPECT_EQ(m.UnitID, 1);
  EXPECT_EQ(m.ScanMs, 1000);
  EXPECT_EQ(m.TimeoutMs, 1000);
  EXPECT_TRUE(m.Enabled);
  EXPECT_EQ(m.AddressBase, 0);
  EXPECT_FALSE(m.LineID);
  EXPECT_TRUE(m.Groups.empty());
  // Comparing the whole record also covers the fields not checked one by one above.
  EXPECT_EQ(m, Machine{});

  // Null keeps the default; null clears a nullable field.
  const Machine n =
      mustRead<Machine>(R"({"port":null,"enabled":null,"lineId":null,"groups":null})");
  EXPECT_EQ(n, Machine{});
  EXPECT_EQ(mustRead<Machine>(R"({"lineId":7})").LineID, 7);
  EXPECT_EQ(mustRead<Machine>(R"({"name":"M1"})").Port, 502);
  // A null document has no object to read and is no error, so the defaults come back whole.
  EXPECT_EQ(mustRead<Machine>("null"), Machine{});
}

// Besides the defaults, this pins the difference between "writable":false and no writable key:
// Writable is false in both, and writableSet tells them apart.
TEST(TagJSON, DefaultsAndWritableSet) {
  const Tag t = mustRead<Tag>(R"({"name":"Level"})");
  EXPECT_EQ(t.Name, "Level");
  EXPECT_EQ(t.ByteOrder.Name(), "ABCD");
  EXPECT_EQ(t.Scale, 1);
  EXPECT_EQ(t.ConfirmRequired, "none");
  EXPECT_EQ(t.BitWriteMode, "read_modify_write");
  EXPECT_EQ(t.StringPadding.Name(), "null");
  EXPECT_FALSE(t.BitIndex);
  EXPECT_FALSE(t.StringLength);
  EXPECT_FALSE(t.WriteMin);
  EXPECT_FALSE(t.WriteMax);
  EXPECT_FALSE(t.WriteStep);
  // The nullable fields start without a value, which differs from holding 0: a WriteMin of 0 would
  // be a real limit.
  EXPECT_FALSE(t.Simulation);

  // The null row shows that writableSet follows the kind of the value and not the presence of the
  // key: null counts as not given.
  struct Case {
    std::string_view json;
    bool writable, set;
  } cases[] = {
      {R"({})", false, false},
      {R"({"writable":false})", false, true},
      {R"({"writable":true})", true, true},
      {R"({"writable":null})", false, false},
  };
  for (const auto& c : cases) {
    const Tag x = mustRead<Tag>(c.json);
    EXPECT_EQ(x.Writable, c.writable) << c.json;
    EXPECT_EQ(x.writableSet, c.set) << c.json;
  }

  // Groups decode their tags with the same rule.
  const Group g = mustRead<Group>(R"({"tags":[{"writable":false},{}]})");
  // ASSERT stops the test here, since the lines below index Tags and would run past the end of a
  // shorter list.
  ASSERT_EQ(g.Tags.size(), 2u);
  EXPECT_TRUE(g.Tags[0].writableSet);
  EXPECT_FALSE(g.Tags[1].writableSet);
  EXPECT_EQ(g.Tags[1].ByteOrder.Name(), "ABCD");
}

// Each row gives a document and the full list of errors expected from it. The order is the order
// in which the reader asks for its fields, not the order in the text: the row with name, enabled
// and settings expects settings before enabled. The numeric rows separate "not whole" (502.5) from
// "too large" (1e400, or 9223372036854775808, which is one more than an int64 holds). Fields
// nested in lists and objects must carry their full path, such as
// groups[0].tags[1].simulation.min.
TEST(JSONRead, BadFieldsAreFieldErrors) {
  struct Case {
    std::string_view json;
    std::vector<FieldError> want;
  } cases[] = {
      {R"({"port":"502"})", {{"port", "Must be a whole number"}}},
      {R"({"port":502.5})", {{"port", "Must be a whole number"}}},
      {R"({"port":1e400})", {{"port", "The number is too large"}}},
      {R"({"port":99999999999999999999})", {{"port", "The number is too large"}}},
      {R"({"port":18446744073709551615})", {{"port", "The number is too large"}}},
      {R"({"port":9223372036854775808})", {{"port", "The number is too large"}}},
      {R"({"name":5,"enabled":"yes","settings":[]})",
       {{"name", "Must be text"},
        {"settings", "Must be an object"},
        {"enabled", "Must be true or false"}}},
      {R"({"settings":{"baud":9600}})", {{"settings.baud", "Must be text"}}},
      {R"({"groups":{}})", {{"groups", "Must be a list"}}},
      {R"({"groups":[7]})", {{"groups[0]", "Must be an object"}}},
      {R"({"createdAt":"yesterday"})",
       {{"createdAt", "Must be a time such as 2026-01-02T15:04:05Z"}}},
      {R"({"createdAt":"9999-12-31T23:59:59Z"})",
       {{"createdAt", "Must be a date from 1678-01-01 to 2261-12-31"}}},
      {R"({"createdAt":"2262-01-01T00:00:00Z"})",
       {{"createdAt", "Must be a date from 1678-01-01 to 2261-12-31"}}},
      {R"({"groups":[{"startAddress":0,"endAddress":"x","tags":[{},{"scale":1e999,"bitIndex":1.5,
           "writeMin":-1e400,"simulation":{"min":"0","values":3}}]}]})",
       {{"groups[0].endAddress", "Must be a whole number"},
        {"groups[0].tags[1].bitIndex", "Must be a whole number"},
        {"groups[0].tags[1].scale", "The number is too large"},
        {"groups[0].tags[1].writeMin", "The number is too large"},
        {"groups[0].tags[1].simulation.min", "Must be a number"},
        {"groups[0].tags[1].simulation.values", "Must be a list"}}},
      {R"([])", {{"", "Must be an object"}}},
  };
  // Equality of the lists also proves that no further errors are reported, for example for the
  // empty first tag in the nested row.
  for (const auto& c : cases) EXPECT_EQ(readErrors<Machine>(c.json), c.want) << c.json;

  // A bare list read with the path "groups" reports the same field names as the list inside a
  // machine would.
  EXPECT_EQ(readErrors<std::vector<Group>>(R"([{"name":1}])", "groups"),
            (std::vector<FieldError>{{"groups[0].name", "Must be text"}}));
  // fastTagId comes first although the text has scheduleDays first, and the index 1 points at the
  // text "2", not at the valid 1 before it.
  EXPECT_EQ(readErrors<DataTable>(R"({"options":{"scheduleDays":[1,"2"],"fastTagId":true}})"),
            (std::vector<FieldError>{{"options.fastTagId", "Must be a whole number"},
                                     {"options.scheduleDays[1]", "Must be a whole number"}}));

  // Whole numbers written with a fraction or exponent are still whole.
  EXPECT_EQ(mustRead<Machine>(R"({"port":5.02e2})").Port, 502);
}

// Two kinds of failure are kept apart. Text the parser refuses gives an error without any check
// for field errors here, while a value that was never parsed must still yield a FieldError for a
// bad string.
TEST(JSONRead, InvalidUTF8AndMalformedDocuments) {
  // The parser refuses invalid UTF-8, NaN and broken documents with its own error.
  for (std::string_view text :
       {std::string_view("{\"name\":\"\xff\"}"), std::string_view(R"({"scale":NaN})"),
        std::string_view("{"), std::string_view("")}) {
    auto r = FromJSONText<Machine>(text);
    EXPECT_FALSE(r.ok()) << text;
  }
  // Values built in code are checked too.
  boost::json::value v = boost::json::object{{"name", "Pre\xc3"}, {"groups", boost::json::array{}}};
  // The byte 0xc3 opens a two-byte UTF-8 sequence and nothing follows it, so the name is refused.
  // The empty groups list beside it is valid and adds no error.
  auto r = FromJSON<Machine>(v);
  ASSERT_FALSE(r.ok());
  const Errors* e = As<Errors>(r.err());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->List(), (std::vector<FieldError>{{"name", "Must be valid UTF-8 text"}}));
}

// A thousand groups each hold a number as name, so each one fails once. The reader keeps the first
// 100 failures and still refuses the document.
TEST(JSONRead, ErrorListIsBounded) {
  std::string text = "{\"groups\":[";
  for (int i = 0; i < 1000; ++i) text += std::string(i ? "," : "") + "{\"name\":1}";
  text += "]}";
  auto v = core::ParseJSON(text);
  ASSERT_TRUE(v.ok());
  auto r = FromJSON<Machine>(*v);
  // The next line follows the result of As without a null check, so the test has to stop here if
  // the read succeeded.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(As<Errors>(r.err())->size(), 100u);
}

// Pins the written form twice: first a sparsely filled machine as one exact text, where unset
// nullable fields appear as null and other empty ones are missing, then a filled machine by
// fragments. Both texts are read back at the end.
TEST(MachineJSON, WrittenForm) {
  Machine m;
  m.ID = 3;
  m.Name = "Press";
  m.Settings = {{"b", "2"}, {"a", "<1>"}};
  // 1767225600 seconds after 1970 is 2026-01-01T00:00:00Z, and the remaining 123 ms are written as
  // .123. UpdatedAt stays unset and is written as the year 1.
  m.CreatedAt = core::WallTime(std::chrono::milliseconds(1767225600123));
  Group g;
  g.Name = "G";
  g.RegisterType = "holding_register";
  g.End = 9;
  Tag t;
  t.Name = "T";
  t.DataType = "REAL";
  t.WriteMax = 5.5;
  g.Tags = {t};
  m.Groups = {g};
  EXPECT_EQ(ToJSON(m),
            R"({"id":3,"name":"Press","lineId":null,"protocol":"modbus_tcp","ip":"",)"
            R"("settings":{"a":"\u003c1\u003e","b":"2"},"port":502,"unitId":1,"scanMs":1000,)"
            R"("timeoutMs":1000,"addressBase":0,"supportsMaskWrite":false,"enabled":true,)"
            R"("simulated":false,"internal":false,"description":"",)"
            R"("createdAt":"2026-01-01T00:00:00.123Z","updatedAt":"0001-01-01T00:00:00Z",)"
            R"("groups":[{"name":"G","registerType":"holding_register","startAddress":0,)"
            R"("endAddress":9,"sortOrder":0,"tags":[{"name":"T","address":0,"dataType":"REAL",)"
            R"("bitIndex":null,"byteOrder":"ABCD","stringLength":null,"scale":1,"offset":0,)"
            R"("unit":"","description":"","deadband":0,"writable":false,"writeMin":null,)"
            R"("writeMax":5.5,"writeStep":null,"confirmRequired":"none",)"
            R"("bitWriteMode":"read_modify_write","stringPadding":"null","writeRole":""}]}]})");

  // The copy keeps m as it was, because m is written and compared again at the end of the test.
  Machine full = m;
  full.LineID = 4;
  full.LineName = "L";
  full.LineSlug = "l";
  full.BackupIP = "10.0.0.2";
  full.Groups[0].ID = 8;
  full.Groups[0].Key = "k";
  Tag& ft = full.Groups[0].Tags[0];
  ft.ID = 1;
  ft.GroupID = 8;
  ft.MachineID = 3;
  ft.Item = "DB1";
  ft.BitIndex = 2;
  ft.StringLength = 4;
  ft.Formula = "{value} / 10";
  // Initial and Values hold JSON text, not plain text. That is why the text "a" is stored with its
  // quotes, and why Values "1" and "true" are written as the number 1 and the boolean true.
  ft.Simulation = Simulation{.Pattern = "list",
                             .Min = 0,
                             .Max = 1,
                             .PeriodS = 2,
                             .Initial = "\"a\"",
                             .Noise = 1.5,
                             .Values = {"1", "true"},
                             .Source = "S",
                             .LagS = 3,
                             .Retentive = true,
                             .Expr = "1"};
  const std::string text = ToJSON(full);
  // The fragments run on to a neighbouring key, here "protocol", so a key written in the wrong
  // place or an extra one in between breaks the match.
  EXPECT_NE(text.find(R"("lineId":4,"lineName":"L","lineSlug":"l","protocol")"), std::string::npos);
  EXPECT_NE(text.find(R"("settings":{"a":"\u003c1\u003e","b":"2"},"backupIp":"10.0.0.2","port")"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"id":8,"key":"k","name":"G")"), std::string::npos);
  EXPECT_NE(text.find(R"({"id":1,"groupId":8,"machineId":3,"name":"T","address":0,"item":"DB1",)"
                      R"("dataType":"REAL","bitIndex":2,"byteOrder":"ABCD","stringLength":4,)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("formula":"{value} / 10","simulation":{"pattern":"list","min":0,"max":1,)"
                      R"("periodS":2,"initial":"a","noise":1.5,"values":[1,true],"source":"S",)"
                      R"("lagS":3,"retentive":true,"expr":"1"},"writeRole":"")"),
            std::string::npos);

  // What is written reads back as the same record.
  Machine back = mustRead<Machine>(text);
  // The writer puts out "writable":false even for a tag that never had it set, so reading it back
  // turns writableSet on. The flag is cleared before the comparison, since full was built in code
  // with it off.
  EXPECT_TRUE(back.Groups[0].Tags[0].writableSet);
  back.Groups[0].Tags[0].writableSet = false;
  EXPECT_EQ(back, full);
  Machine again = mustRead<Machine>(ToJSON(m));
  again.Groups[0].Tags[0].writableSet = false;
  EXPECT_EQ(again, m);
}

// Initial and values accept any kind of JSON value and keep it as text. The two treat null
// differently: a null initial is stored as empty, a null inside values stays as the entry "null".
TEST(SimulationJSON, AnyValuesAndOmissions) {
  const Simulation s = mustRead<Simulation>(
      R"({"pattern":"list","initial":{"x":[1,2.5]},"values":[1,"two",null,[3]],"noise":0})");
  EXPECT_EQ(s.Initial, R"({"x":[1,2.5]})");
  EXPECT_EQ(s.Values, (std::vector<std::string>{"1", R"("two")", "null", "[3]"}));
  EXPECT_EQ(mustRead<Simulation>(R"({"initial":null})").Initial, "");
  Simulation memory;
  memory.Pattern = "memory";
  // min, max and periodS are written even when 0, while the other unset fields are left out.
  EXPECT_EQ(ToJSON(memory), R"({"pattern":"memory","min":0,"max":0,"periodS":0})");

  // An empty object still switches the simulation on, with an empty pattern; null means the tag
  // has none.
  Tag t = mustRead<Tag>(R"({"simulation":{}})");
  ASSERT_TRUE(t.Simulation);
  EXPECT_EQ(t.Simulation->Pattern, "");
  EXPECT_FALSE(mustRead<Tag>(R"({"simulation":null})").Simulation);
}

TEST(OtherRecordsJSON, WrittenForms) {
  Line l;
  l.ID = 2;
  l.Name = "Packing";
  l.Slug = "packing";
  l.MachineCount = 3;
  EXPECT_EQ(ToJSON(l), R"({"id":2,"name":"Packing","slug":"packing","description":"",)"
                       R"("sortOrder":0,"machineCount":3,"createdAt":"0001-01-01T00:00:00Z"})");
  // The unset creation time also passes through its year 1 text and returns as the zero time.
  EXPECT_EQ(mustRead<Line>(ToJSON(l)), l);

  EXPECT_EQ(ToJSON(SimControl{.Running = true, .Speed = 2.5, .Offline = false}),
            R"({"running":true,"speed":2.5,"offline":false})");
  // The missing offline key keeps the default false.
  EXPECT_EQ(mustRead<SimControl>(R"({"running":true,"speed":4})"),
            (SimControl{.Running = true, .Speed = 4, .Offline = false}));

  // The two protocols show both sides of the omissions: modbus_tcp has a default port but no
  // settings or readOnly key, mtconnect has those two but no default port.
  EXPECT_EQ(
      ToJSON(*Protocol("modbus_tcp")),
      R"({"id":"modbus_tcp","transport":"tcp","items":false,"unitId":true,"defaultPort":502})");
  EXPECT_EQ(ToJSON(*Protocol("mtconnect")),
            R"({"id":"mtconnect","transport":"endpoint","items":true,"unitId":false,)"
            R"("settings":["endpoint"],"readOnly":true})");

  Errors errs;
  // The quotes inside the message have to be escaped in the output, or the text would not be valid
  // JSON.
  errs.add("groups[0].name", "Group name \"x\"");
  EXPECT_EQ(ToJSON(errs), R"([{"field":"groups[0].name","message":"Group name \"x\""}])");
}

// A sparse table shows what is left out: options shrinks to {} and the column has no interval or
// joined names, yet tagId is still written as null. The filled table then checks the option keys
// in order and the round trip.
TEST(DataTableJSON, WrittenFormAndRoundTrip) {
  DataTable t;
  t.ID = 5;
  t.Name = "temps";
  t.LogMode = "interval";
  t.IntervalMs = 1000;
  t.Enabled = true;
  Column c;
  c.ID = 9;
  c.ColumnName = "temp";
  c.ColumnType = "real";
  c.Active = true;
  t.Columns = {c};
  EXPECT_EQ(ToJSON(t),
            R"({"id":5,"name":"temps","description":"","logMode":"interval","intervalMs":1000,)"
            R"("retentionDays":0,"rollupRetentionDays":0,"options":{},"enabled":true,)"
            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
            R"("columns":[{"id":9,"tagId":null,"columnName":"temp","columnType":"real",)"
            R"("active":true,"sortOrder":0}]})");

  // FastTagID is set to 0 on purpose. It is a value that was given, so it must appear as
  // "fastTagId":0 and not be left out like an unset one.
  t.Options = LogOptions{.DeadbandAbs = 0.5,
                         .DeadbandPct = 1,
                         .HeartbeatMs = 60000,
                         .FastTagID = 0,
                         .FastIntervalMs = 100,
                         .TriggerTagID = 3,
                         .TriggerOp = "range",
                         .TriggerValue = "1",
                         .TriggerValue2 = "2",
                         .TriggerOnBatch = true,
                         .TriggerOnShift = true,
                         .ScheduleDays = {1, 5},
                         .ScheduleFrom = "06:00",
                         .ScheduleTo = "22:00",
                         .InterlockTagID = 4};
  t.Columns[0].TagID = 11;
  t.Columns[0].IntervalMs = 500;
  t.Columns[0].TagName = "Temp";
  t.Columns[0].MachineID = 2;
  t.Columns[0].MachineName = "Oven";
  t.Columns[0].DataType = "REAL";
  t.Columns[0].Unit = "°C";
  t.CreatedAt = core::WallTime(std::chrono::seconds(1700000000));
  const std::string text = ToJSON(t);
  EXPECT_NE(text.find(R"("options":{"deadbandAbs":0.5,"deadbandPct":1,"heartbeatMs":60000,)"
                      R"("fastTagId":0,"fastIntervalMs":100,"triggerTagId":3,"triggerOp":"range",)"
                      R"("triggerValue":"1","triggerValue2":"2","triggerOnBatch":true,)"
                      R"("triggerOnShift":true,"scheduleDays":[1,5],"scheduleFrom":"06:00",)"
                      R"("scheduleTo":"22:00","interlockTagId":4})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("createdAt":"2023-11-14T22:13:20Z")"), std::string::npos);
  // This compares the complete record, including the column fields and the non-ASCII unit, which
  // the fragments above do not look at.
  EXPECT_EQ(mustRead<DataTable>(text), t);
}

// Covers offsets, fractions down to the nanosecond, a leap day and a time before 1970, then the
// forms that must be refused.
TEST(TimeJSON, FormsReadAndWritten) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The offset is subtracted to reach UTC: 01:30 at +01:30 is 00:00Z, and 23:00:00.5 at -01:00 is
  // 00:00:00.5Z on the next day.
  struct Case {
    std::string_view text;
    core::WallTime want;
  } cases[] = {
      {"2026-01-01T00:00:00Z", core::WallTime(milliseconds(1767225600000))},
      {"2026-01-01T01:30:00+01:30", core::WallTime(milliseconds(1767225600000))},
      {"2025-12-31T23:00:00.5-01:00", core::WallTime(milliseconds(1767225600500))},
      {"2024-02-29T12:00:00.123456789Z", core::WallTime(nanoseconds(1709208000123456789))},
      {"1969-12-31T23:59:59Z", core::WallTime(milliseconds(-1000))},
  };
  for (const auto& c : cases) {
    Line l = mustRead<Line>(std::string(R"({"createdAt":")") + std::string(c.text) + "\"}");
    EXPECT_EQ(l.CreatedAt, c.want) << c.text;
  }
  // In turn: 29 February outside a leap year, month 13, a blank for the T, no zone, hour 24, a
  // point without digits and an offset without a colon. They must report a bad form, not a date
  // out of range.
  for (std::string_view bad :
       {"2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-01-01 00:00:00Z",
        "2026-01-01T00:00:00", "2026-01-01T24:00:00Z", "2026-01-01T00:00:00.Z",
        "2026-01-01T00:00:00+0100"})
    EXPECT_EQ(
        readErrors<Line>(std::string(R"({"createdAt":")") + std::string(bad) + "\"}"),
        (std::vector<FieldError>{{"createdAt", "Must be a time such as 2026-01-02T15:04:05Z"}}))
        << bad;
  EXPECT_EQ(FormatTime(core::WallTime(nanoseconds(1709208000123456789))),
            "2024-02-29T12:00:00.123456789Z");
  // A whole second is written without a fraction, also before 1970.
  EXPECT_EQ(FormatTime(core::WallTime(milliseconds(-1000))), "1969-12-31T23:59:59Z");
}

// Numbers at the ends of the int64 range and a group over every address of a device go
// through reading, the stored form and validation as field errors.
TEST(JSONRead, ExtremeMachineEndToEnd) {
  // With addressBase 1 the first group covers 1 to 65536. Tag B sits on the largest int64, and the
  // second group spans the whole int64 range, so subtracting the base from its start has no room
  // in an int64.
  auto m = FromJSONText<Machine>(R"({"name":"Press-01","ip":"10.0.0.1","addressBase":1,
    "groups":[
      {"name":"all","registerType":"holding_register","startAddress":1,"endAddress":65536,
       "tags":[{"name":"A","dataType":"INT16","address":65536},
               {"name":"B","dataType":"FLOAT32","address":9223372036854775807}]},
      {"name":"big","registerType":"holding_register","startAddress":-9223372036854775808,
       "endAddress":9223372036854775807}]})");
  ASSERT_TRUE(m.ok()) << m.err().Text();
  m->ToStored();
  // ToStored moves the addresses to base 0, so 1–65536 becomes 0–65535. The size stays 65536, one
  // more than 16 bits can hold. At 125 registers a request, the Modbus limit for one read, that is
  // 524 full requests and one of 36.
  EXPECT_EQ(m->Groups[0].Start, 0);
  EXPECT_EQ(m->Groups[0].End, 65535);
  EXPECT_EQ(m->Groups[0].Size(), 65536);
  EXPECT_EQ(m->Groups[0].Requests(), 525);
  // The tag was given as INT16 and goes by the name INT; FLOAT32 likewise shows up as REAL in the
  // message below.
  EXPECT_EQ(m->Groups[0].Tags[0].DataType.Name(), "INT");
  // The messages speak in the user's base 1 addresses again. The REAL at the top of the range
  // would need one address more than an int64 can hold, and the expected text shows both ends at
  // the maximum instead of a wrapped negative number.
  EXPECT_EQ(List(ValidateMachine(*m)),
            (std::vector<FieldError>{
                {"groups[0].tags[1].address",
                 "REAL needs 2 addresses (9223372036854775807–9223372036854775807) but the group "
                 "ends at 65536"},
                {"groups[1].startAddress", "Start address must be 1–65536"},
                {"groups[1].endAddress", "End address must be 1–65536"},
                {"groups[1].startAddress",
                 "Overlaps Holding registers (FC3) 1–65536. Start at 65537 or higher."}}));
}

}  // namespace
}  // namespace kel::model
