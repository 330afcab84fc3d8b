// Definitions (checks, JSON), periods, CSV and file names, without a database.
#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/reports/build.hpp"
#include "internal/reports/reports.hpp"
#include "internal/reports/runner.hpp"

namespace kel::reports {
namespace {

// A small definition that passes the checks: one column on tag 7, averaged to one decimal, in
// hourly rows over a day. It returns by value, so a change made in one test never reaches another.
Report base() {
  Report r;
  r.Name = "Line 1 Shift A";
  r.Period = "day";
  r.RowsPer = "hour";
  r.Columns = {Column{7, "avg", "", 1}};
  return r;
}

// Each case alters one valid report and names the exact field and message expected back, so
// rewording a message in Validate breaks its case here. An empty pair means the altered report is
// still acceptable.
TEST(ReportValidate, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Report&)> change;
    std::string field, message;
  };
  const std::vector<Case> cases = {
      {"valid", [](Report&) {}, "", ""},
      {"role",
       [](Report& r) {
         r.Share = dashboards::Share{{"admin"}, {}};
       },
       "share.roles", "Share with operators or viewers"},
      {"name blank", [](Report& r) { r.Name = " x"; }, "name",
       "Use 1 to 60 letters, digits, spaces, dots, dashes or underscores"},
      {"name letters", [](Report& r) { r.Name = "Größe 1"; }, "", ""},
      {"name 61", [](Report& r) { r.Name = std::string(61, 'a'); }, "name",
       "Use 1 to 60 letters, digits, spaces, dots, dashes or underscores"},
      {"rows week", [](Report& r) { r.RowsPer = "week"; }, "rowsPer",
       "Rows are per hour, shift or day"},
      {"rows day of day", [](Report& r) { r.RowsPer = "day"; }, "rowsPer",
       "Rows must be shorter than the report period"},
      {"21 columns with alarms",
       [](Report& r) {
         // An alarm section lifts the need for columns but not their upper limit: 21 columns still
         // fail with alarms present, while the next case passes with none at all.
         r.Columns.assign(21, Column{7, "avg", "", 0});
         r.Alarms = AlarmSection{"", 0, "", true, false};
       },
       "columns", "Choose 1 to 20 tags, or add OEE, logbook, alarms, audit, utilities or a form"},
      {"alarms alone",
       [](Report& r) {
         r.Columns.clear();
         r.Alarms = AlarmSection{"", 0, "", true, false};
       },
       "", ""},
      {"colour", [](Report& r) { r.Brand.Color = "blue"; }, "brand.color",
       "Write the colour as #1F3A93"},
      {"decimals", [](Report& r) { r.Columns[0].Decimals = -1; }, "columns[0].label",
       "Labels up to 60 characters, 0 to 6 decimals"},
      {"email", [](Report& r) { r.Email = {"ann@"}; }, "email", "\"ann@\" is not an email address"},
      {"email named", [](Report& r) { r.Email = {"Ann Lee <ann@example.com>"}; }, "", ""},
      {"copy docx", [](Report& r) { r.Copy = {"docx"}; }, "attach", "Files are csv, pdf or xlsx"},
      {"relative folder", [](Report& r) { r.Folder = "reports\\daily"; }, "folder",
       "Write the full path of the folder, e.g. D:\\Reports or \\\\server\\share\\reports"},
      {"unc folder", [](Report& r) { r.Folder = "\\\\server\\share"; }, "", ""},
      {"drive folder", [](Report& r) { r.Folder = "D:/Reports"; }, "", ""},
      {"file name colon", [](Report& r) { r.FileName = "a:b"; }, "fileName",
       "A file name without / \\ : * ? \" < > |, up to 120 characters"},
      {"file name control", [](Report& r) { r.FileName = "a\tb"; }, "fileName",
       "A file name without / \\ : * ? \" < > |, up to 120 characters"},
      {"priority",
       [](Report& r) {
         // The members are filled by position, so -1 is MaxPriority and true is Events. Reordering
         // AlarmSection would silently change what this case tests.
         r.Alarms = AlarmSection{"", -1, "", true, false};
       },
       "alarms.maxPriority", "Priority 1 (critical) to 4 (low), or 0 for all"},
      {"max hours 744",
       [](Report& r) {
         // 744 is the last accepted value and the next case, 745, the first refused one, so the
         // pair pins the limit as inclusive.
         r.Trigger = TagTrigger{3, "rising", 744};
       },
       "", ""},
      {"max hours 745",
       [](Report& r) {
         r.Trigger = TagTrigger{3, "rising", 745};
       },
       "trigger.maxHours", "0 to 744 hours"},
      {"schedule and trigger",
       [](Report& r) {
         r.Schedule = true;
         // This trigger is acceptable by itself, with 0 hours inside the allowed range, so only
         // its combination with the schedule can cause the failure.
         r.Trigger = TagTrigger{3, "rising", 0};
       },
       "trigger", "A report runs on its schedule or on a tag trigger, not both"},
      {"utility",
       [](Report& r) {
         r.Utilities = UtilitySection{"oil", {}};
       },
       "utilities.utility", "Choose a utility, or none for all"},
  };
  for (const auto& c : cases) {
    // A fresh report for each case keeps changes from adding up; otherwise an earlier broken rule
    // would hide the one under test.
    Report r = base();
    c.change(r);
    auto [field, message] = r.Validate();
    EXPECT_EQ(field, c.field) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(ReportJSON, RoundTripAndLists) {
  auto r = ParseReport(
      R"({"name":"A","period":"day","rowsPer":"hour","columns":null,"email":null,
          "brand":{"color":"#1f3a93","showRange":false},"trigger":{"tagId":3,"when":"change"}})");
  // ASSERT ends the test on a parse error, before the lines below dereference a result that holds
  // no report.
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_TRUE(r->Columns.empty());
  // color() normalises only what it returns; the stored text keeps its # and lower case, as the
  // JSON below shows.
  EXPECT_EQ(r->Brand.color(), "1F3A93");
  // The text is compared whole, so key order counts. Null lists come back as [] for columns and
  // email, while empty attach, copy and unset sections are left out. showRange is written although
  // false, because it was set; the trigger's maxHours of 0 is not.
  EXPECT_EQ(ToJSON(*r),
            R"({"id":0,"name":"A","period":"day","rowsPer":"hour","columns":[],"schedule":false,)"
            R"("email":[],"enabled":false,"brand":{"color":"#1f3a93","showRange":false},)"
            R"("trigger":{"tagId":3,"when":"change"}})");
  EXPECT_FALSE(ParseReport(R"({"columns":[{"tagId":"x"}]})"));
  Branding b;
  b.Color = "blue";
  EXPECT_EQ(b.color(), "2B2A27");
}

using kel::testing::At;

TEST(ReportHeadings, UnitOnceAfterTheName) {
  const struct {
    const char* name;
    const char* unit;
    const char* want;
  } cases[] = {
      {"Oven temp. max", "°C", "Oven temp. max (°C)"},
      {"Oven temp. max (°C)", "°C", "Oven temp. max (°C)"},  // the label carries it
      {"Press running (h)", "h", "Press running (h)"},
      {"Flow (m³/h) at inlet", "m³/h", "Flow (m³/h) at inlet (m³/h)"},  // not at the end
      {"Speed (rpm)", "°C", "Speed (rpm) (°C)"},
      {"Parts", "", "Parts"},
  };
  // The unit is added unless the name already ends with it in brackets. One in the middle does not
  // count, nor does a different unit at the end, so "Speed (rpm)" with °C carries both.
  for (const auto& c : cases) EXPECT_EQ(columnHeading(c.name, c.unit), c.want) << c.name;
}

// A tag's average and maximum read apart: the tag's default label, then its figure.
TEST(ReportHeadings, DefaultNamesTheTagAndItsFigure) {
  // Most figures are appended under their own name, but delta reads as "increase" and runtime as
  // "hours on".
  const struct {
    const char *label, *fn, *want;
  } cases[] = {
      {"Temperature", "avg", "Temperature avg"},
      {"Temperature", "max", "Temperature max"},
      {"Tank level", "min", "Tank level min"},
      {"PartCount", "delta", "PartCount increase"},
      {"Pump", "runtime", "Pump hours on"},
      {"Sim 02 temperature", "avg", "Sim 02 temperature avg"},
      {"sys.uptime", "last", "sys.uptime last"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultHeading(c.label, c.fn), c.want) << c.want;
  // The figure goes on before the unit, so the unit stays last, where columnHeading looks for it.
  EXPECT_EQ(columnHeading(defaultHeading("Temperature", "max"), "°C"), "Temperature max (°C)");
}

TEST(ReportPeriods, ShiftRowsProductionDayAndWeeks) {
  const auto* loc = date::locate_zone("Europe/Berlin");
  const std::vector<ShiftDef> shifts{{"A", "06:00"}, {"B", "14:00"}, {"C", "22:00"}};
  Report r = base();
  r.RowsPer = "shift";
  // 03:00 on 15 December is before the first shift at 06:00, so it belongs to the day begun on the
  // 14th. 06:00 in Berlin is 05:00 UTC in winter, hence the two bounds.
  auto [from, to, label] = periodOf(At("2026-12-15T03:00:00+01:00"), loc, shifts, r);
  EXPECT_EQ(core::FormatTime(from), "2026-12-14T05:00:00Z");
  EXPECT_EQ(core::FormatTime(to), "2026-12-15T05:00:00Z");
  r.Period = "week";
  // With daily rows the shifts no longer move the start: the week opens on Monday at local
  // midnight, not at 06:00.
  r.RowsPer = "day";
  auto [wf, wt, wl] = periodOf(At("2026-12-17T12:00:00+01:00"), loc, shifts, r);
  EXPECT_EQ(wl, "Week 51 (14 Dec)");
  EXPECT_EQ(minuteForm(wf, loc), "2026-12-14 00:00");
  r.Period = "day";
  r.RowsPer = "hour";
  // Two minutes after midnight, the previous period is the whole day just ended, not the one in
  // progress.
  auto [ps, pe] = Previous(At("2026-12-15T00:02:00+01:00"), loc, shifts, r);
  EXPECT_EQ(minuteForm(ps, loc), "2026-12-14 00:00");
  EXPECT_EQ(minuteForm(pe, loc), "2026-12-15 00:00");
}

TEST(ReportCSV, QuotingAndFormulaGuard) {
  struct Case {
    std::string in, out;
  };
  // A leading sign is kept when the cell is a number, as in -3.5e2 and +5; -x is not one, so it
  // gets the apostrophe that makes a spreadsheet read it as text.
  for (const auto& c : std::vector<Case>{{"-3.5e2", "-3.5e2"},
                                         {"-x", "'-x"},
                                         {"@x", "'@x"},
                                         {"=SUM(A1)", "'=SUM(A1)"},
                                         {"+5", "+5"},
                                         {"plain", "plain"},
                                         {"", ""}})
    EXPECT_EQ(SafeCSVCell(c.in), c.out) << c.in;
  std::string out;
  safeCSV w(out);
  // Write applies the same guard and then quotes cells holding a comma, quote, line break or
  // leading space, doubling inner quotes.
  w.Write({"a,b", "say \"hi\"", " lead", "x\ny", "-x"});
  EXPECT_EQ(out, "\"a,b\",\"say \"\"hi\"\"\",\" lead\",\"x\ny\",'-x\n");

  Result res;
  res.Title = "T";
  res.From = At("2026-12-14T06:00:00Z");
  res.To = At("2026-12-15T06:00:00Z");
  res.Header = {"Period", "P (kW)"};
  res.Labels = {"14 Dec 06:00"};
  // With 0 decimals, 2.5 lies exactly halfway and goes to the even 2, while the total 2.675 goes
  // to 3.
  res.Rows = {{2.5}};
  res.Total = {2.675};
  res.Decimals = {0};
  // Cells of extra tables pass through the guard too, and each table follows a blank line. Loc
  // stays null, so times print in UTC.
  res.Tables = {Table{"Alarm events", {"Time", "Name"}, {{"06:05", "=bad"}}, "", {}}};
  EXPECT_EQ(CSV(res),
            "T\nFrom,2026-12-14 06:00,To,2026-12-15 06:00\nPeriod,P (kW)\n14 Dec 06:00,2\n"
            "Total,3\n\nAlarm events\nTime,Name\n06:05,'=bad\n");
}

TEST(ReportFiles, NamesAndStamps) {
  const auto* loc = date::locate_zone("UTC");
  Report r = base();
  EXPECT_EQ(safeName("Line 1 Shift A"), "Line_1_Shift_A");
  // The run of spaces and slashes becomes one underscore, not four.
  EXPECT_EQ(safeName("a // b"), "a_b");
  EXPECT_EQ(fileName(r, At("2026-12-14T06:00:00Z"), loc), "Line_1_Shift_A_2026-12-14_0600");
  // Seconds join the stamp only when they are not zero.
  EXPECT_EQ(fileName(r, At("2026-12-14T06:00:30Z"), loc), "Line_1_Shift_A_2026-12-14_060030");
  // A pattern replaces the default name: {report} gives the safe name, {date} the day without a
  // time, and the typed .pdf ending is dropped.
  r.FileName = "{report}-{date}.pdf";
  EXPECT_EQ(fileName(r, At("2026-12-14T06:00:00Z"), loc), "Line_1_Shift_A-2026-12-14");
}

}  // namespace
}  // namespace kel::reports
