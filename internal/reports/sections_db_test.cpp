// The alarm and audit sections against the run's PostgreSQL, and a report with a form
// made, stored with its inputs and signed later.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "internal/catalog/catalog.hpp"
#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/platform/pdf/pdftest.hpp"
#include "internal/reports/form.hpp"
#include "internal/reports/logbook.hpp"
#include "internal/reports/runner.hpp"
#include "internal/reports/sections.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kel::testing::At;

// Runs the section loaders, and whole reports built on them, against rows written straight into
// the database, and compares the resulting cells, CSV, XLSX and PDF text. Most tests use the day
// from..to held here, with rows placed on or near its edges to show that the start belongs to the
// range and the end does not. FormRunDB adds a runner with a clock the test moves, for reports
// that are stored and signed. FormTagsDB builds on the table log's fixture instead, for figures
// and headings that need real tags, units and a catalog.
class SectionsDB : public pgtest::DBTest {
 protected:
  const date::time_zone* utc = date::locate_zone("UTC");
  const WallTime from = At("2026-12-14T00:00:00Z"), to = At("2026-12-15T00:00:00Z");

  // Binds the name twice, as name and as message, and the user is always ann, so the expected rows
  // below repeat these values. The default category is "alarm", which lets a test keep its own
  // events apart by passing another.
  void event(const std::string& key, const std::string& kind, const std::string& ts, int priority,
             const std::string& source, const std::string& name, const std::string& note = "",
             const std::string& category = "alarm") {
    auto r = pool().Exec(ctx,
                         "INSERT INTO alarm_events (ts, key, kind, priority, source, name, "
                         "message, username, note, category) VALUES ($1, $2, $3, $4, $5, $6, $6, "
                         "'ann', $7, $8)",
                         {At(ts), key, kind, priority, source, name, note, category});
    ASSERT_TRUE(r) << r.err().Text();
  }
};

TEST_F(SectionsDB, Alarms) {
  event("def:1", "active", "2026-12-14T06:00:00Z", 2, "Press 1", "Pressure high",
        "seen by shift B");
  event("def:1", "ack", "2026-12-14T06:01:00Z", 2, "Press 1", "Pressure high");
  event("def:1", "clear", "2026-12-14T06:02:05Z", 2, "Press 1", "Pressure high");
  event("def:1", "active", "2026-12-14T07:00:00Z", 2, "Press 1", "Pressure high");
  event("def:1", "clear", "2026-12-14T07:00:45Z", 2, "Press 1", "Pressure high");
  // Raised before the range and cleared inside it: not in the summary.
  event("def:2", "active", "2026-12-13T23:00:00Z", 1, "Press 1", "Door open");
  event("def:2", "clear", "2026-12-14T01:00:00Z", 1, "Press 1", "Door open");
  // Raised late and still active at the end: active until the end of the range.
  event("def:3", "active", "2026-12-14T23:50:00Z", 9, "press line", "Oil low");
  // Holds the filter's text, but not at the start: the source filter matches a prefix.
  event("def:4", "active", "2026-12-14T02:00:00Z", 3, "Line press", "Belt slip");

  // By position: any category, no priority bound, sources starting with "Press" in either case,
  // the events table and the summary.
  AlarmSection s{"", 0, "Press", true, true};
  auto t = loadAlarms(ctx, pool(), s, from, to, utc);
  ASSERT_TRUE(t) << t.err().Text();
  ASSERT_EQ(t->size(), 2u);
  const Table& sum = (*t)[0];
  EXPECT_EQ(sum.Title, "Most frequent alarms");
  // def:1 and def:3. def:2 has no raise in the range and def:4 does not pass the filter.
  ASSERT_EQ(sum.Rows.size(), 2u);
  // 06:00:00 to 06:02:05 is 125 s and 07:00:00 to 07:00:45 is 45 s, together 170 s or 2 min 50 s.
  // The acknowledgement at 06:01 does not end the first stretch.
  EXPECT_EQ(sum.Rows[0],
            (std::vector<std::string>{"High", "2", "2 min 50 s", "Press 1", "Pressure high"}));
  // From 23:50 to midnight is 10 minutes. Priority 9 has no name, so its cell is empty.
  EXPECT_EQ(sum.Rows[1],
            (std::vector<std::string>{"", "1", "10 min 0 s", "press line", "Oil low"}));
  const Table& ev = (*t)[1];
  EXPECT_EQ(ev.Title, "Alarm events");
  // Five events of def:1, the clear of def:2 and the raise of def:3.
  ASSERT_EQ(ev.Rows.size(), 7u);  // def:2's clear is in the range; def:4 is filtered out
  EXPECT_EQ(ev.Rows[0][0], "2026-12-14 01:00:00");
  // The helper stores the name as the message too, so the last cell is the name followed by the
  // note.
  EXPECT_EQ(ev.Rows[1],
            (std::vector<std::string>{"2026-12-14 06:00:00", "Raised", "High", "Press 1",
                                      "Pressure high", "ann", "Pressure high — seen by shift B"}));
  EXPECT_EQ(ev.Rows[2][1], "Acknowledged");
  EXPECT_EQ(ev.Rows[6][2], "");  // priority 9

  // Neither table asked for: none; a priority bound keeps Critical and High.
  t = loadAlarms(ctx, pool(), AlarmSection{}, from, to, utc);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->empty());
  t = loadAlarms(ctx, pool(), AlarmSection{"", 2, "", false, true}, from, to, utc);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 1u);
  // Just def:1 is left: def:2 has priority 1 but no raise in the range, and def:3 and def:4 have
  // priorities 9 and 3.
  EXPECT_EQ((*t)[0].Rows.size(), 1u);

  // Of 51 faults raised once each, the one active for the shortest time is left out.
  for (int i = 0; i < 51; ++i) {
    const std::string key = "comm:" + std::to_string(i);
    event(key, "active", "2026-12-14T10:00:00Z", 1, "PLC " + std::to_string(i), "No answer", "",
          "fault");
    event(key, "clear", core::FormatTime(At("2026-12-14T10:00:00Z") + std::chrono::seconds(i + 1)),
          1, "PLC " + std::to_string(i), "No answer", "", "fault");
  }
  // The category keeps out the events written earlier in this test.
  t = loadAlarms(ctx, pool(), AlarmSection{"fault", 0, "", false, true}, from, to, utc);
  ASSERT_TRUE(t);
  ASSERT_EQ((*t)[0].Rows.size(), 50u);
  EXPECT_EQ((*t)[0].Rows.front()[3], "PLC 50");
  for (const auto& row : (*t)[0].Rows) EXPECT_NE(row[3], "PLC 0");
}

TEST_F(SectionsDB, AlarmSourceFilterMatchesTheTextAsWritten) {
  // The names include near misses. "lineX1.temp" would pass for "line_1" if the underscore were a
  // wildcard, and "50ab_valve" would pass for "50%_" if the percent sign were one.
  for (const char* source : {"line_1.temp", "lineX1.temp", "line_10", "50%_valve", "50ab_valve",
                             "Line_1.flow", "a\\b", "axb"})
    event(std::string("def:") + source, "active", "2026-12-14T06:00:00Z", 2, source, "High");
  struct Case {
    const char* filter;
    std::set<std::string> sources;
  };
  // "line_1" also finds "line_10", since the filter is a prefix and not a whole name; adding the
  // dot leaves it out. "Line_1.flow" is found both times because case is ignored. A backslash left
  // unescaped would turn the percent sign added after it into a literal one, and "a\b" would not
  // be found.
  for (const auto& c : std::vector<Case>{
           {"line_1", {"line_1.temp", "line_10", "Line_1.flow"}},
           {"50%_", {"50%_valve"}},
           {"a\\", {"a\\b"}},
           {"line_1.", {"line_1.temp", "Line_1.flow"}},
       }) {
    auto t = loadAlarms(ctx, pool(), AlarmSection{"", 0, c.filter, false, true}, from, to, utc);
    ASSERT_TRUE(t) << t.err().Text();
    ASSERT_EQ(t->size(), 1u);
    // A set, because each source was raised once and stayed active equally long, so the order of
    // the rows is not defined.
    std::set<std::string> got;
    // Column 3 of the summary is the source.
    for (const auto& row : (*t)[0].Rows) got.insert(row[3]);
    EXPECT_EQ(got, c.sources) << c.filter;
  }
}

TEST_F(SectionsDB, Audit) {
  // The audit rows take their time from this clock. Moving it a minute after each one puts them at
  // 08:00, 08:01 and 08:02, so their order is certain.
  core::ManualClock clock(At("2026-12-14T08:00:00Z"));
  // The value is JSON text, not a plain string: "3" is stored as the number 3 and the braces as an
  // object.
  auto add = [&](std::string user, std::string entity, std::string id, std::string key,
                 std::string value) {
    store::AuditEvent e{0,
                        std::move(user),
                        "update",
                        std::move(entity),
                        std::move(id),
                        store::AuditDetails{{std::move(key), std::move(value)}}};
    // An Err is true when something failed, hence ASSERT_FALSE for success.
    ASSERT_FALSE(store::AppendAudit(ctx, pool(), e, clock));
    clock.Advance(1min);
  };
  add("ann", "user", "7", "after", R"({"username":"ann"})");
  add("bob", "tag", "", "count", "3");
  add("ann", "report", "2", "after", R"({"name":"Line 1"})");

  auto t = loadAudit(ctx, pool(), AuditSection{}, from, to, utc);
  ASSERT_TRUE(t) << t.err().Text();
  EXPECT_EQ(t->Title, "Changes (audit log)");
  ASSERT_EQ(t->Rows.size(), 3u);
  // The id is joined to the entity, and the details shrink to the username found inside "after".
  EXPECT_EQ(t->Rows[0],
            (std::vector<std::string>{"2026-12-14 08:00:00", "ann", "update", "user 7", "ann"}));
  // Stored with an empty id, so the entity stands alone. Its details hold none of the preferred
  // keys and are shown as JSON.
  EXPECT_EQ(t->Rows[1][3], "tag");
  EXPECT_EQ(t->Rows[1][4], R"({"count":3})");

  // The user name is compared without regard to case, and an empty entity list lets both of ann's
  // rows through.
  t = loadAudit(ctx, pool(), AuditSection{{}, "ANN"}, from, to, utc);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Rows.size(), 2u);
  // Both filters apply together: bob's tag fails on the user and ann's user row on the entity.
  t = loadAudit(ctx, pool(), AuditSection{{"report", "tag"}, "ann"}, from, to, utc);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Rows.size(), 1u);
  EXPECT_EQ(t->Rows[0][4], "Line 1");
}

TEST_F(SectionsDB, LogbookAndOEE) {
  auto entry = [&](std::string ts, std::string category, std::string source, std::string note) {
    auto r = pool().Exec(ctx,
                         "INSERT INTO logbook_entries (ts, username, category, source, note) "
                         "VALUES ($1, 'ann', $2, $3, $4)",
                         {At(ts), category, source, note});
    ASSERT_TRUE(r) << r.err().Text();
  };
  // The first and last entries sit exactly on the two edges of the range.
  entry("2026-12-14T00:00:00Z", "note", "Press 1", "at the start");
  entry("2026-12-14T06:00:00Z", "handover", "", "Shift B takes over");
  entry("2026-12-14T07:00:00Z", "spill", "Press 1", "oil on the floor");
  entry("2026-12-15T00:00:00Z", "note", "Press 1", "at the end");
  // The keys are written in mixed case on purpose: "Types", "Value" and "LABEL" are still
  // understood, while the values themselves are compared exactly.
  ASSERT_FALSE(store::PutSetting(ctx, pool(), "logbook_config",
                                 R"({"Types":[{"Value":"note","LABEL":"Remark"},)"
                                 R"({"value":"Spill","label":"Spillage"}]})"));

  auto l = loadLogbook(ctx, pool(), {}, "", from, to);
  ASSERT_TRUE(l) << l.err().Text();
  ASSERT_EQ(l->size(), 3u);  // the start is in the range, the end is not
  EXPECT_EQ((*l)[0].Type, "Remark");
  // The setting does not mention handover, so its label is the built-in one.
  EXPECT_EQ((*l)[1].Type, "Shift handover");
  EXPECT_EQ((*l)[2].Type, "spill");  // "Spill" is another type: as stored
  // The handover would fail both filters: its category is not listed and it has no source.
  l = loadLogbook(ctx, pool(), {"note", "spill"}, "Press 1", from, to);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[1].Note, "oil on the floor");

  // A setting of the wrong shape gives the built-in labels.
  ASSERT_FALSE(store::PutSetting(ctx, pool(), "logbook_config",
                                 R"({"types":[{"value":"note","label":7}]})"));
  l = loadLogbook(ctx, pool(), {"note"}, "", from, to);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)[0].Type, "Note");

  // OEE over tags logged nowhere: four columns of nothing, their inputs named as missing,
  // and the columns count for calculated columns.
  Report r;
  r.Name = "Press OEE";
  r.Period = "day";
  r.RowsPer = "hour";
  r.Columns = {Column{424242, "avg", "Flow", 1}};
  r.OEE = OEEConfig{424243, 424244, 0, 120};
  r.Logbook = LogbookSection{{"handover"}, ""};
  // Column numbers start at 1 after Period: Flow is 1, then availability, performance, quality and
  // OEE as 2 to 5. The calculation can point at 5 only if the OEE columns are in place before it
  // runs.
  r.Calcs = {Calc{"OEE again", "max", {5}, 0, 1}};
  ASSERT_EQ(r.Validate(), (Check{"", ""}));
  auto res = Build(ctx, pool(), nullptr, from, utc, r, {});
  ASSERT_TRUE(res) << res.err().Text();
  EXPECT_EQ(res->Header,
            (std::vector<std::string>{"Period", "Flow", "Availability (%)", "Performance (%)",
                                      "Quality (%)", "OEE (%)", "OEE again"}));
  // Six entries against seven headings: Decimals, Units, Total and the rows leave out the Period
  // column.
  EXPECT_EQ(res->Decimals, (std::vector<int>{1, 1, 1, 1, 1, 1}));
  // The units the chart sorts its axes by: none for a tag the catalog lacks.
  EXPECT_EQ(res->Units, (std::vector<std::string>{"", "%", "%", "%", "%", "%"}));
  ASSERT_EQ(res->Total.size(), 6u);
  ASSERT_EQ(res->Rows.at(0).size(), 6u);
  EXPECT_EQ(res->Missing.at(0), "Flow");
  EXPECT_NE(std::find(res->Missing.begin(), res->Missing.end(), "OEE running tag"),
            res->Missing.end());
  ASSERT_TRUE(res->Logbook);
  ASSERT_EQ(res->Logbook->size(), 1u);
  // The entry has no source, so the CSV shows two commas in a row between the user and the note.
  const std::string csv = CSV(*res);
  EXPECT_NE(csv.find("\nLogbook\nTime,Type,User,Equipment,Note\n2026-12-14 06:00,Shift "
                     "handover,ann,,Shift B takes over\n"),
            std::string::npos)
      << csv;
  auto pdf = res->PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  EXPECT_NE(platform::pdf::testing::Text(*pdf).find("Shift B takes over"), std::string::npos);
  EXPECT_TRUE(res->XLSX());
}

TEST_F(SectionsDB, ACutLogbookSaysSo) {
  // Entries are never deleted: each count goes into a day of its own.
  auto entries = [&](int n, const std::string& day) {
    auto r = pool().Exec(ctx,
                         "INSERT INTO logbook_entries (ts, username, category, source, note) "
                         "SELECT $1::timestamptz + g * interval '1 s', 'ann', 'note', '', "
                         "'entry ' || g FROM generate_series(0, $2) g",
                         {At(day), int64_t{n - 1}});
    ASSERT_TRUE(r) << r.err().Text();
  };
  Report r;
  r.Name = "Logbook only";
  r.Period = "day";
  r.RowsPer = "hour";
  r.Logbook = LogbookSection{};
  const std::string note = "Only the first 2000 entries of the period are shown.";

  // Exactly the limit: nothing is left out, so there must be no note. A check that only compared
  // the count with 2000 would fail here.
  entries(2000, "2026-12-14T06:00:00Z");
  auto res = Build(ctx, pool(), nullptr, from, utc, r, {});
  ASSERT_TRUE(res) << res.err().Text();
  EXPECT_EQ(res->Logbook->size(), 2000u);
  EXPECT_EQ(res->LogbookNote, "");

  entries(2001, "2026-12-16T06:00:00Z");
  // Any time of the day picks that day as the period, so the 2000 entries of the 14th are not read
  // again.
  res = Build(ctx, pool(), nullptr, At("2026-12-16T12:00:00Z"), utc, r, {});
  ASSERT_TRUE(res) << res.err().Text();
  ASSERT_EQ(res->Logbook->size(), 2000u);
  EXPECT_EQ(res->Logbook->back().Note, "entry 1999");  // the earliest are kept
  EXPECT_EQ(res->LogbookNote, note);
  EXPECT_TRUE(CSV(*res).ends_with(",entry 1999\n" + note + "\n"));
  const std::string sheet = xlsxLogbookSheet(*res);
  // Row 1 holds the headings and rows 2 to 2001 the entries, so the note lands in row 2002.
  EXPECT_NE(
      sheet.find(R"(<row r="2002"><c r="A2002" t="inlineStr" s="0"><is><t xml:space="preserve">)" +
                 note),
      std::string::npos)
      << sheet.substr(sheet.size() - 400);
  auto pdf = res->PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const std::string printed = platform::pdf::testing::Text(*pdf);
  EXPECT_NE(printed.find(note), std::string::npos);
  // The note has to be printed after the last entry, not just somewhere in the document.
  EXPECT_GT(printed.find(note), printed.find("entry 1999"));
}

// Adds a runner writing below a directory named after the process id, so that test processes
// running side by side do not touch each other's files.
class FormRunDB : public SectionsDB {
 protected:
  fs::path home;
  // Shortly after the reported day has ended. Declared before run, which holds a pointer to it.
  core::ManualClock clock{At("2026-12-15T00:01:30Z")};
  Runner run;
  void SetUp() override {
    SectionsDB::SetUp();
    home = fs::temp_directory_path() / ("kel-reports-form-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(home);
    run.DB = &pool();
    run.Dir = (home / "reports").string();
    run.Loc = utc;
    run.now = &clock;
  }
  void TearDown() override {
    fs::remove_all(home);
    SectionsDB::TearDown();
  }
};

TEST_F(FormRunDB, InputsAreKeptAndTheSignedPDFShowsTheMadeTime) {
  event("def:1", "active", "2026-12-14T06:00:00Z", 2, "Press 1", "Pressure high");
  Report r;
  r.Name = "Line 1 Checks";
  r.Period = "day";
  r.RowsPer = "hour";
  r.Columns = {Column{424242, "avg", "Flow", 1}};
  r.Alarms = AlarmSection{"", 0, "", false, true};
  r.Form = Form{};
  // One field of each origin: typed in by a person, the time of making, and a tag. No table logs
  // tag 424242, so that field reads "no history".
  r.Form->Fields = {FormField{"Operator", "input"}, FormField{"Made", "made"},
                    FormField{"Flow", "tag", "", 424242, "", 1}};
  r.Form->Checklist = Checklist{"Start-up", {"Guards", "Oil"}, {}};
  r.Form->Signatures = {SignBox{"Checked by", "Prepared"}};
  // Adds column 1 to itself, which shows that a calculation may name the same column twice.
  r.Calcs = {Calc{"Twice", "sum", {1, 1}, 0, 1}};
  // An empty Check means the report is valid.
  ASSERT_EQ(r.Validate(), (Check{"", ""}));
  auto id = Save(ctx, pool(), r);
  ASSERT_TRUE(id) << id.err().Text();
  r.ID = *id;

  // The inputs come as JSON, with the fields by name and the checks by position. One check is
  // given for two items, so Guards gets "OK" and Oil stays open.
  auto [made, err] = run.GenerateWith(
      ctx, At("2026-12-14T12:00:00Z"),
      std::string(R"({"fields":{"Operator":"ann"},"checks":[{"condition":"OK"}]})"), r, {});
  ASSERT_FALSE(err) << err.Text();
  // The run records its file relative to the runner's directory.
  const fs::path csv = fs::path(run.Dir) / made.File;
  std::string text;
  {
    std::ifstream in(csv);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The time of making comes from the clock, 00:01:30 on the 15th, cut to the minute, and not from
  // the 14th that the report covers. The signature line ends in an empty cell because nobody has
  // signed yet.
  for (const char* want :
       {"Period,Flow,Twice\n", "\nForm\nOperator,ann\nMade,2026-12-15 00:01\n", "Flow,no history\n",
        "Checked by,\n", "\nStart-up\n", "1,Guards,OK,\n", "\nMost frequent alarms\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The checklist comes before the section tables.
  EXPECT_LT(text.find("Start-up"), text.find("Most frequent alarms"));
  // Signing reads the typed values back from the run's row, so they must have been stored with it.
  std::string stored;
  ASSERT_FALSE(pool()
                   .QueryRow(ctx, "SELECT inputs::text FROM report_runs WHERE id = $1", {made.ID})
                   .Scan(stored));
  EXPECT_NE(stored.find("ann"), std::string::npos);

  // Signed a day later, the PDF still shows when the report was made.
  ASSERT_TRUE(pool().Exec(ctx, "UPDATE report_runs SET created_at = $2 WHERE id = $1",
                          {made.ID, At("2026-12-15T00:05:00Z")}));
  // Three different times are now in play: made at 00:01, stored as 00:05 and signed at 00:01 a
  // day later. The 00:05 in the PDF can therefore only come from the run's row.
  clock.Advance(24h);
  // Read after the update, so that the run passed to Sign carries the changed time.
  auto again = GetRun(ctx, pool(), made.ID);
  ASSERT_TRUE(again);
  auto sig = run.Sign(ctx, "bob", "Prepared", "", r, *again, {});
  ASSERT_TRUE(sig) << sig.err().Text();
  std::string pdf;
  {
    // The PDF lies beside the CSV and differs from it in the extension alone.
    std::ifstream in(fs::path(csv).replace_extension(".pdf"), std::ios::binary);
    pdf.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string printed = platform::pdf::testing::Text(pdf);
  EXPECT_NE(printed.find("2026-12-15 00:05"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("2026-12-16 00:01"), std::string::npos) << printed;
  // No inputs are passed to Sign, so the operator's name shows that the stored ones were used.
  EXPECT_NE(printed.find("ann"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Signed electronically"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Start-up"), std::string::npos) << printed;
}

// Tag figures of a form from a data table logging the press's speed (kWh) and its
// running flag once a second.
class FormTagsDB : public tablelog::testing::TableDB {};

TEST_F(FormTagsDB, FiguresCarryTheirUnits) {
  auto req = request("press", {tagColumn(speed, "speed"), tagColumn(running, "running")});
  req.IntervalMs = 1000;
  auto saved = save(0, req);
  ASSERT_TRUE(saved) << saved.err().Text();
  // Has to precede the catalog's Reload below, from which the form takes the unit.
  exec("UPDATE tags SET unit = 'kWh' WHERE id = $1", {speed});
  const WallTime from = At("2026-12-14T06:00:00Z"), to = At("2026-12-14T07:00:00Z");
  // 600 readings from 06:00: speed 1, 2, ..., 600, running throughout.
  exec(
      "INSERT INTO data.press (ts, speed, running) SELECT $1::timestamptz + g * interval '1 s', "
      "g + 1, 1 FROM generate_series(0, 599) g",
      {from});
  auto cat = catalog::New(pool());
  ASSERT_FALSE(cat->Reload(ctx));

  Form f;
  // A field without a figure shows the last reading in the range, here 600, with the one decimal
  // asked for.
  f.Fields = {FormField{"Last", "tag", "", speed, "", 1},
              FormField{"Runtime", "tag", "", running, "runtime", 2},
              FormField{"Count", "tag", "", speed, "count", 0},
              FormField{"Energy", "tag", "", speed, "integral", 0},
              FormField{"Label", "tag", "", label, "", 0}};
  auto res = loadForm(ctx, pool(), cat.get(), f, from, to, date::locate_zone("UTC"), to);
  ASSERT_TRUE(res) << res.err().Text();
  ASSERT_EQ(res->Fields.size(), 5u);
  EXPECT_EQ(res->Fields[0].Value, "600.0 kWh");
  EXPECT_TRUE(res->Fields[1].Value.ends_with(" h")) << res->Fields[1].Value;
  // "0.00 h" would also pass the check of the ending above, so a runtime that was not counted is
  // ruled out separately.
  EXPECT_NE(res->Fields[1].Value, "0.00 h");
  // A count is a plain number and does not take the tag's unit.
  EXPECT_EQ(res->Fields[2].Value, "600");
  // An integral over time multiplies the unit by hours, so kWh becomes kWh·h.
  EXPECT_TRUE(res->Fields[3].Value.ends_with(" kWh\u00b7h")) << res->Fields[3].Value;
  EXPECT_EQ(res->Fields[4].Value, "no history");  // logged by no table

  // Without the catalog the figure has no unit.
  res = loadForm(ctx, pool(), nullptr, f, from, to, date::locate_zone("UTC"), to);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Fields[0].Value, "600.0");
}

// Columns without a label read in one style: each tag's name in words (as the plant wrote
// it where it has a capital) with its figure and unit, and once the table holds two
// machines' tags, every one with its machine in front as the plant wrote it; the table
// as a whole decides, a labelled column included.
TEST_F(FormTagsDB, DefaultHeadingsReadInOneStyle) {
  using store::testing::Tag;
  const int64_t oven = create(store::testing::Machine(
      "oven_2", {store::testing::Group("g", "holding_register", 0, 9, {Tag("Speed", 0)})}));
  const int64_t ovenSpeed = tagID(oven, "Speed");
  // Both speeds share a unit, so the headings can be told apart only by machine and figure.
  exec("UPDATE tags SET unit = 'rpm' WHERE id IN ($1, $2)", {speed, ovenSpeed});
  auto cat = catalog::New(pool());
  ASSERT_FALSE(cat->Reload(ctx));
  Report r;
  r.Name = "Speeds";
  r.Period = "day";
  r.RowsPer = "hour";
  r.Columns = {Column{speed, "avg", "", 1}, Column{ovenSpeed, "max", "", 1},
               Column{total, "delta", "", 0}, Column{running, "runtime", "Running", 1}};
  // No data table is set up in this test: headings and units come from the report and the catalog,
  // without a single reading.
  auto res =
      Build(ctx, pool(), cat.get(), At("2026-12-14T06:00:00Z"), date::locate_zone("UTC"), r, {});
  ASSERT_TRUE(res) << res.err().Text();
  // "Total increase" has no parentheses because its tag has no unit. The labelled column keeps its
  // label without a machine and gains only the unit.
  EXPECT_EQ(res->Header, (std::vector<std::string>{"Period", "press \u00b7 Speed avg (rpm)",
                                                   "oven_2 \u00b7 Speed max (rpm)",
                                                   "press \u00b7 Total increase", "Running (h)"}));
  // The runtime's unit is hours, whatever the tag itself measures.
  EXPECT_EQ(res->Units, (std::vector<std::string>{"rpm", "rpm", "", "h"}));
}

// A day report of five logged columns, two machines' among them, made from the database
// and printed: every column's label stands above the table, in the chart's legend or named
// as not charted, and every axis of the chart is headed, the one without a unit with its
// column's name.
TEST_F(FormTagsDB, FiveColumnReportPDFNamesEveryColumnAboveItsTable) {
  using store::testing::Tag;
  const int64_t oven = create(store::testing::Machine(
      "oven_2", {store::testing::Group("g", "holding_register", 0, 9, {Tag("speed", 0)})}));
  const int64_t ovenSpeed = tagID(oven, "speed");
  exec("UPDATE tags SET unit = '\u00b0C' WHERE id IN ($1, $2)", {speed, ovenSpeed});
  exec("UPDATE tags SET unit = 'rpm' WHERE id = $1", {count});
  // The table's columns are named unlike the tags, so a heading taken from the table instead of
  // the tag would show up. Four logged tags serve five report columns, since speed is used for
  // both its average and its maximum.
  auto req = request("five", {tagColumn(speed, "temp"), tagColumn(total, "total"),
                              tagColumn(count, "rpm"), tagColumn(ovenSpeed, "oven_temp")});
  req.IntervalMs = 1000;
  ASSERT_TRUE(save(0, req));
  const WallTime day = At("2026-12-14T00:00:00Z");
  // One reading a minute, 0 to 1439, fills the whole day, so each of the 24 hourly rows has data.
  // The counter rises by 5 a reading, and the other three move within narrow bands.
  exec(
      "INSERT INTO data.five (ts, temp, total, rpm, oven_temp) SELECT $1::timestamptz + g * "
      "interval '1 minute', 60 + g % 17, g * 5, 1300 + g % 40, 196 + (g % 3) * 0.1 FROM "
      "generate_series(0, 1439) g",
      {day});
  auto cat = catalog::New(pool());
  ASSERT_FALSE(cat->Reload(ctx));
  Report r;
  r.Name = "Day five";
  r.Period = "day";
  r.RowsPer = "hour";
  r.Columns = {Column{speed, "avg", "", 1}, Column{speed, "max", "", 1},
               Column{total, "delta", "", 0}, Column{count, "avg", "", 0},
               Column{ovenSpeed, "avg", "", 1}};
  // Six hours into the day still selects the full day as the period.
  auto res =
      Build(ctx, pool(), cat.get(), day + std::chrono::hours(6), date::locate_zone("UTC"), r, {});
  ASSERT_TRUE(res) << res.err().Text();
  ASSERT_EQ(res->Rows.size(), 24u);
  const std::vector<std::string> labels{"Period",
                                        "press \u00b7 Speed avg (\u00b0C)",
                                        "press \u00b7 Speed max (\u00b0C)",
                                        "press \u00b7 Total increase",
                                        "press \u00b7 Count avg (rpm)",
                                        "oven_2 \u00b7 Speed avg (\u00b0C)"};
  ASSERT_EQ(res->Header, labels);
  auto pdf = res->PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const std::string all = platform::pdf::testing::RawText(*pdf);
  // The first heading of the table stands alone on its line; everything before it belongs to the
  // head of the report and the chart.
  const size_t table = all.find("\nPeriod\n");
  ASSERT_NE(table, std::string::npos) << all;
  const std::string above = all.substr(0, table);
  // Counts occurrences in the text above the table, so a label printed only in the table itself
  // does not count.
  auto times = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = above.find(what); at != std::string::npos; at = above.find(what, at + 1)) ++n;
    return n;
  };
  // Columns 1 to 4 are looked for under their own labels; the fifth must appear in the "Not
  // charted" note checked next.
  for (size_t c = 1; c <= 4; ++c) EXPECT_GE(times(labels[c]), 1u) << labels[c] << "\n" << above;
  EXPECT_EQ(times("Not charted: " + labels[5]), 1u) << above;
  // Headings: the counter's axis by its column's name (beside its legend entry), the
  // others by their units, on lines of their own.
  EXPECT_EQ(times(labels[3]), 2u) << above;
  std::istringstream lines(above);
  // Collects whole lines equal to a unit, so the "(rpm)" inside a label does not count as an axis
  // heading. As a set it ignores how often a unit is printed.
  std::set<std::string> alone;
  for (std::string l; std::getline(lines, l);)
    if (l == "\u00b0C" || l == "rpm") alone.insert(l);
  EXPECT_EQ(alone, (std::set<std::string>{"rpm", "\u00b0C"})) << above;
}

}  // namespace
}  // namespace kel::reports
