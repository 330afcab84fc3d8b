// Forms and calculated columns without a database: the checks, the typed inputs, the
// calculated values, the form in the CSV and the PDF; the alarm and audit helpers; the
// utilities section over a fake energy source.
#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/core/timefmt.hpp"
#include "internal/platform/pdf/pdftest.hpp"
#include "internal/records/grid.hpp"
#include "internal/reports/form.hpp"
#include "internal/reports/logbook.hpp"
#include "internal/reports/pdftext.hpp"
#include "internal/reports/reportpdf.hpp"
#include "internal/reports/sections.hpp"
#include "internal/reports/utilities.hpp"
#include "internal/reports/xlsx.hpp"

namespace kel::reports {
namespace {

using platform::pdf::testing::Info;
using platform::pdf::testing::Text;

// A database that is down: these tests never reach it.
class DownQ final : public store::Q {
 public:
  // All three calls fail the same way, so a test whose code did reach the database would end with
  // this text in its result rather than with made-up rows.
  kel::Result<store::CommandTag> Exec(const core::Context&, std::string_view,
                                      const store::Args&) override {
    return kel::Err::New("the database is down");
  }
  kel::Result<store::Rows> Query(const core::Context&, std::string_view,
                                 const store::Args&) override {
    return kel::Err::New("the database is down");
  }
  store::RowResult QueryRow(const core::Context&, std::string_view, const store::Args&) override {
    // QueryRow's return type is a RowResult rather than a kel::Result, so the error has to be
    // wrapped by hand here.
    return store::RowResult(kel::Err::New("the database is down"));
  }
};
// One shared object is enough because the class holds no state. It can't be const: loadForm and
// loadUtilities take the database as a plain reference.
DownQ down;

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Builds the report that the cases in Checks start from. It has to pass validation by itself, as
// the "empty form" case expects no failure, so a reported failure comes from the one change a case
// makes. Columns get the ids 1 to cols.
Report tagReport(size_t cols) {
  Report r;
  r.Name = "Line 1";
  r.Period = "day";
  r.RowsPer = "hour";
  for (size_t i = 0; i < cols; ++i) r.Columns.push_back(Column{int64_t(i + 1), "avg", "", 1});
  return r;
}

// Validate reports the first failing rule, so a case breaks one rule and keeps the rest of its
// report valid. The expected pair is the path of the field, with indexes from 0, and the message;
// two empty strings mean the report is valid.
TEST(ReportForm, Checks) {
  struct Case {
    const char* name;
    std::function<void(Report&)> change;
    std::string field, message;
  };
  // Turns a change to a form into a change to a report: it first puts an empty form in the
  // report's optional, because the change dereferences it. The inner lambda holds f by value,
  // since it is stored in the case and runs long after withForm has returned.
  auto withForm = [](std::function<void(Form&)> f) {
    return [f](Report& r) {
      r.Form = Form{};
      f(*r.Form);
    };
  };
  // A field that passes its own checks. Copied 41 times it leaves the count as the one thing
  // wrong, and placed before a bad field it shows that the path names the second field as
  // fields[1].
  const FormField ok{"Operator", "input", "", 0, "", 0};
  const std::vector<Case> cases = {
      {"empty form", withForm([](Form&) {}), "", ""},
      {"41 fields", withForm([&](Form& f) { f.Fields.assign(41, ok); }), "form.fields",
       "At most 40 fields"},
      {"perRow 5", withForm([](Form& f) { f.PerRow = 5; }), "form.perRow", "1 to 4 fields across"},
      {"label blank", withForm([&](Form& f) {
         // The label is a single space, not an empty string: a label of blanks counts as missing.
         f.Fields = {ok, FormField{" ", "text"}};
       }),
       "form.fields[1].label", "Give each field a label of up to 60 characters"},
      {"source", withForm([](Form& f) {
         f.Fields = {FormField{"A", "sql"}};
       }),
       "form.fields[0].source", "Fixed text, a tag, typed when made, the period, or when made"},
      {"tag id", withForm([](Form& f) {
         f.Fields = {FormField{"A", "tag"}};
       }),
       "form.fields[0].tagId", "Choose the tag"},
      {"fn", withForm([](Form& f) {
         // Tag id 3 gets this field past the "Choose the tag" rule, so the check of the function
         // is the one that fails. The decimals case below leaves the function empty, which passes.
         f.Fields = {FormField{"A", "tag", "", 3, "median"}};
       }),
       "form.fields[0].fn", "Choose what to show"},
      {"decimals", withForm([](Form& f) {
         // 7 is one over the limit. Text length and decimals share one message, and both are
         // reported under the text path, so a form editor can't tell from the path which of them
         // failed.
         f.Fields = {FormField{"A", "tag", "", 3, "", 7}};
       }),
       "form.fields[0].text", "Text up to 200 characters, 0 to 6 decimals"},
      {"text 201", withForm([](Form& f) {
         f.Fields = {FormField{"A", "text", std::string(201, 'x')}};
       }),
       "form.fields[0].text", "Text up to 200 characters, 0 to 6 decimals"},
      {"no points", withForm([](Form& f) { f.Checklist = Checklist{}; }), "form.checklist",
       "1 to 60 points"},
      {"option 121", withForm([](Form& f) {
         // The point "Valve" is valid and the condition is one character too long. Points and
         // conditions are reported under form.checklist as a whole, without an index.
         f.Checklist = Checklist{"", {"Valve"}, {std::string(121, 'o')}};
       }),
       "form.checklist", "Points and conditions of 1 to 120 characters"},
      {"no outcomes", withForm([](Form& f) { f.Conclusion = Conclusion{}; }), "form.conclusion",
       "1 to 10 outcomes"},
      {"blank outcome", withForm([](Form& f) {
         f.Conclusion = Conclusion{"", {"OK", " "}};
       }),
       "form.conclusion", "Outcomes of 1 to 120 characters"},
      {"7 boxes", withForm([](Form& f) {
         f.Signatures.assign(7, SignBox{"Shift lead", ""});
       }),
       "form.signatures", "At most 6 signature boxes"},
      {"meaning", withForm([](Form& f) {
         // The meaning is compared with its capital letter: "approved" is refused although
         // "Approved" is one of the three choices.
         f.Signatures = {SignBox{"Lead", "approved"}};
       }),
       "form.signatures",
       "Each box needs a label; its signature is Prepared, Reviewed or Approved"},
      {"calc over column 5 of 4",
       [](Report& r) {
         // Column numbers in a calculation count from 1, so with four tag columns 4 is the last
         // and 5 is out of range.
         r.Calcs = {Calc{"Sum", "sum", {1, 5}, 0, 1}};
       },
       "calcs[0].cols", "Columns are numbered 1 to 4"},
      {"calc over column 5 with oee",
       [](Report& r) {
         // The same calculation as in the case before. OEE adds four columns to the report's four,
         // which makes eight, and column 5 now exists.
         r.Calcs = {Calc{"Sum", "sum", {1, 5}, 0, 1}};
         r.OEE = OEEConfig{1, 2, 0, 60};
       },
       "", ""},
      {"calc label",
       [](Report& r) {
         // The first calculation is valid, so the path must carry index 1. The rule for the name
         // applies to the calculation, not to the list.
         r.Calcs = {Calc{"A", "sum", {1}}, Calc{"", "sum", {1}}};
       },
       "calcs[1].label", "Give the column a name of up to 60 characters"},
      {"calc kind",
       [](Report& r) {
         r.Calcs = {Calc{"A", "median", {1}}};
       },
       "calcs[0].kind", "Choose the calculation"},
      {"diff of 3",
       [](Report& r) {
         // A difference takes exactly two columns, so three are refused as well as one would be;
         // the average in the next case needs at least one. Both use the same message with their
         // own number.
         r.Calcs = {Calc{"A", "diff", {1, 2, 3}}};
       },
       "calcs[0].cols", "Choose 2 column(s)"},
      {"avg of none",
       [](Report& r) {
         r.Calcs = {Calc{"A", "avg", {}}};
       },
       "calcs[0].cols", "Choose 1 column(s)"},
      {"calc decimals",
       [](Report& r) {
         r.Calcs = {Calc{"A", "avg", {1}, 0, 7}};
       },
       "calcs[0].decimals", "0 to 6 decimals"},
      {"dev ref 0",
       [](Report& r) {
         // The fourth value is the reference. A deviation is a percentage of it, so 0 would mean a
         // division by zero and is refused when the report is saved rather than when it is run.
         r.Calcs = {Calc{"A", "dev", {1}, 0, 1}};
       },
       "calcs[0].ref", "Give the reference value to compare with"},
  };
  for (const auto& c : cases) {
    Report r = tagReport(4);
    c.change(r);
    auto [field, message] = r.Validate();
    EXPECT_EQ(field, c.field) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// Input is checked in two stages. ParseFormInput refuses values of the wrong type, while text that
// is too long still parses and is refused by Validate with a path and a message. That is why the
// oversized bodies below must parse before their message is compared.
TEST(ReportForm, InputChecksAndJSON) {
  struct Case {
    std::string body, field, message;
  };
  const std::vector<Case> cases = {
      {R"({"fields":{"Operator":"ann"},"checks":[{"condition":"OK"}],"conclusion":"Pass"})", "",
       ""},
      {R"({"remarks":")" + std::string(4001, 'r') + R"("})", "inputs", "Too much text"},
      {R"({"checks":[{"condition":")" + std::string(121, 'c') + R"("}]})", "inputs.checks",
       "Conditions up to 120 characters, remarks up to 400"},
      {R"({"fields":{"A":")" + std::string(201, 'v') + R"("}})", "inputs.fields",
       "Values up to 200 characters"},
  };
  for (const auto& c : cases) {
    auto in = ParseFormInput(c.body);
    ASSERT_TRUE(in) << in.err().Text();
    auto [field, message] = in->Validate();
    // The bodies can be over 4000 characters long, so a failure prints just the first 40.
    EXPECT_EQ(field, c.field) << c.body.substr(0, 40);
    EXPECT_EQ(message, c.message) << c.body.substr(0, 40);
  }
  // A number is not turned into text for a field, and an object is not accepted where the list of
  // checks belongs. Both end in a parse error, before Validate.
  EXPECT_FALSE(ParseFormInput(R"({"fields":{"A":3}})"));
  EXPECT_FALSE(ParseFormInput(R"({"checks":{}})"));

  // Writing the inputs back keeps the order of the fields as typed, B before A, and drops empty
  // remarks. The empty check stays as {} because a check belongs to a checklist point by its place
  // in the list; dropping it would move later answers to the wrong point.
  auto in = ParseFormInput(R"({"remarks":"","fields":{"B":"2","A":"1"},"checks":[{}]})");
  ASSERT_TRUE(in);
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, *in);
  EXPECT_EQ(out, R"({"fields":{"B":"2","A":"1"},"checks":[{}]})");
}

// Column numbers count from 1 into the values handed in. An empty optional means that no value can
// be given, which is different from a result of 0.
TEST(ReportForm, CalculatedValues) {
  using V = std::vector<std::optional<double>>;
  // A reading that is not a number must count as missing. Otherwise it would spread through the
  // arithmetic and come out as a value.
  const double nan = std::nan("");
  struct Case {
    Calc c;
    V values;
    std::optional<double> want;
  };
  // diff is the first listed column minus the second: {2, 1} over 10 and 25 gives 25 - 10 = 15,
  // and nothing if either is missing. sum skips missing values and columns that don't exist, yet
  // is empty when none is left. ratio is a percentage, 1 of 3 giving 33.3, and empty over zero.
  // dev compares the average with the reference: 40 and 60 average 50, so 0 %, while 60 against 50
  // is 20 %. range is the largest minus the smallest, 3 - (-1) = 4.
  const std::vector<Case> cases = {
      {{"d", "diff", {2, 1}}, {10, 25}, 15},
      {{"d", "diff", {2, 1}}, {10, std::nullopt}, std::nullopt},
      {{"d", "diff", {2, 1}}, {nan, 3}, std::nullopt},
      {{"s", "sum", {1, 3}}, {4, 5, std::nullopt}, 4},
      {{"s", "sum", {1, 9}}, {4}, 4},
      {{"s", "sum", {2}}, {4, std::nullopt}, std::nullopt},
      {{"r", "ratio", {1, 2}}, {5, 0}, std::nullopt},
      {{"r", "ratio", {1, 2}}, {1, 3}, 100.0 / 3},
      {{"v", "dev", {1, 2}, 50}, {40, 60}, 0},
      {{"v", "dev", {1}, 50}, {60}, 20},
      {{"a", "avg", {1, 2, 3}}, {1, 2, 4}, 7.0 / 3},
      {{"m", "min", {1, 2}}, {3, -1}, -1},
      {{"m", "max", {1, 2}}, {3, -1}, 3},
      {{"g", "range", {1, 2, 3}}, {3, -1, 2}, 4},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = of(cases[i].c, cases[i].values);
    // This must stop the test on a mismatch: the comparison below dereferences the wanted value,
    // which is not allowed when it is empty. The index stands in for a case name.
    ASSERT_EQ(got.has_value(), cases[i].want.has_value()) << i;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *cases[i].want) << i;
    }
  }

  // Calcs read the data columns only, also in the totals row.
  Result r;
  r.Header = {"Period", "A", "B"};
  // Rows hold values alone, so the header is one longer than a row: its first entry heads the
  // label column. Decimals likewise has one entry per value column.
  r.Rows = {{1, 2}, {std::nullopt, 5}};
  r.Total = {10, 20};
  r.Decimals = {1, 1};
  applyCalcs(r, {Calc{"Sum", "sum", {1, 2}, 0, 2}, Calc{"Diff", "diff", {2, 1}, 0, 0}});
  EXPECT_EQ(r.Header, (std::vector<std::string>{"Period", "A", "B", "Sum", "Diff"}));
  EXPECT_EQ(r.Decimals, (std::vector<int>{1, 1, 2, 0}));
  EXPECT_EQ(r.Rows[0], (V{1, 2, 3, 1}));
  EXPECT_EQ(r.Rows[1], (V{std::nullopt, 5, 5, std::nullopt}));
  // The totals row is calculated from the totals themselves, not by adding up the calculated
  // column: Diff is 20 - 10 = 10, whereas the rows hold 1 and an empty value.
  EXPECT_EQ(r.Total, (V{10, 20, 30, 10}));
}

// A form without tag fields, so it loads with no database and no catalog. The number across, the
// block titles and the checklist's conditions are left at their defaults, which lets the tests see
// what loadForm fills in. The last signature box has a label but no meaning.
Form sampleForm() {
  Form f;
  f.Fields = {FormField{"Operator", "input"}, FormField{"Line", "text", "Line A"},
              FormField{"Shift", "input"}};
  f.Checklist = Checklist{"", {"Guards", "Oil", "Air"}, {}};
  f.Conclusion = Conclusion{"", {"Pass", "Fail"}};
  f.Remarks = true;
  f.Signatures = {SignBox{"Prepared by", "Prepared"}, SignBox{"Reviewed by", "Reviewed"},
                  SignBox{"Witness", ""}};
  return f;
}

// A one-row result for a day from 06:00 to 06:00 UTC, used wherever a finished report is needed.
// The figures are set by hand. The zone pointer is borrowed from the time zone library and not
// owned by the result.
Result formResult(const date::time_zone* loc) {
  Result r;
  r.Report = "Line 1";
  r.Title = "Line 1 — 14 Dec";
  r.From = *core::ParseTime("2026-12-14T06:00:00Z");
  r.To = *core::ParseTime("2026-12-15T06:00:00Z");
  r.Loc = loc;
  r.Header = {"Period", "A"};
  r.Rows = {{1}};
  r.Labels = {"14 Dec"};
  r.Total = {1};
  r.Decimals = {1};
  return r;
}

// Follows a form from its definition to the files: loadForm lays out the fixed parts, Fill adds
// what was typed, and the filled form is then put in the result, from which the CSV and the JSON
// are written.
TEST(ReportForm, FilledFormInCSV) {
  const date::time_zone* utc = date::locate_zone("UTC");
  Result r = formResult(utc);
  auto f = loadForm(core::Context::Background(), down, nullptr, sampleForm(), r.From, r.To, utc,
                    *core::ParseTime("2026-12-15T06:02:00Z"));
  ASSERT_TRUE(f) << f.err().Text();
  // sampleForm sets neither the number across nor a checklist title, so 2 and "Checklist" are the
  // defaults.
  EXPECT_EQ(f->PerRow, 2);
  ASSERT_TRUE(f->Checklist);
  EXPECT_EQ(f->Checklist->Title, "Checklist");
  EXPECT_EQ(f->Checklist->Header,
            (std::vector<std::string>{"No.", "Point", "Condition", "Remarks"}));
  // There is one width fewer than there are columns: the last column, Remarks, has none of its
  // own.
  EXPECT_EQ(f->Checklist->Widths, (std::vector<double>{12, 70, 40}));
  // An empty string in the optional means that remarks were asked for and none are typed yet. A
  // form that doesn't ask for them leaves the optional unset, as PeriodAndMadeFields checks.
  EXPECT_EQ(f->Remarks, std::optional<std::string>(""));

  // The input is incomplete on purpose of the checks below: spaces around the name, no value for
  // Shift, two answers for three points, and a conclusion whose case differs from the outcome
  // offered.
  auto in = ParseFormInput(
      R"({"fields":{"Operator":"  ann  "},"checks":[{"condition":"OK"},{"condition":"Low","remarks":"topped up"}],"conclusion":"pass"})");
  ASSERT_TRUE(in);
  Fill(*f, *in);
  // Typed values are trimmed. A field left out of the input stays empty, and a point without an
  // answer keeps its number and name with two blank cells, so short input is not an error.
  EXPECT_EQ(f->Fields[0].Value, "ann");
  EXPECT_TRUE(f->Fields[0].Input);
  EXPECT_EQ(f->Fields[2].Value, "");
  EXPECT_EQ(f->Checklist->Rows[0], (std::vector<std::string>{"1", "Guards", "OK", ""}));
  EXPECT_EQ(f->Checklist->Rows[1], (std::vector<std::string>{"2", "Oil", "Low", "topped up"}));
  EXPECT_EQ(f->Checklist->Rows[2], (std::vector<std::string>{"3", "Air", "", ""}));
  EXPECT_EQ(f->Chosen, "");  // "pass" is not "Pass"
  r.Form = *f;
  // A cell that begins with an equals sign would be run as a formula by a spreadsheet program. The
  // CSV puts an apostrophe in front of it, as the last expected line shows.
  r.Tables = {Table{"Alarm events", {"Time", "Alarm"}, {{"06:00", "=HYPERLINK(1)"}}, "", {}}};

  const std::string csv = CSV(r);
  // Covers the end of the file, from the totals row on, in the order form, checklist, other
  // tables, with an empty line before each block. Signature boxes appear by label with an empty
  // value, since nobody has signed.
  const std::string want =
      "Total,1.0\n"
      "\n"
      "Form\n"
      "Operator,ann\n"
      "Line,Line A\n"
      "Shift,\n"
      "Conclusion,\n"
      "Remarks,\n"
      "Prepared by,\n"
      "Reviewed by,\n"
      "Witness,\n"
      "\n"
      "Checklist\n"
      "No.,Point,Condition,Remarks\n"
      "1,Guards,OK,\n"
      "2,Oil,Low,topped up\n"
      "3,Air,,\n"
      "\n"
      "Alarm events\n"
      "Time,Alarm\n"
      "06:00,'=HYPERLINK(1)\n";
  EXPECT_TRUE(csv.ends_with(want)) << csv;

  std::string json;
  core::JsonWriter w(json);
  WriteJSON(w, r);
  EXPECT_TRUE(has(json, R"("form":{"fields":[{"label":"Operator","value":"ann","input":true},)"))
      << json;
  EXPECT_TRUE(has(json, R"("perRow":2,"checklist":{"title":"Checklist")")) << json;
  // Unlike the inputs, the form of a result writes empty remarks, so a reader of the JSON can tell
  // remarks that were asked for and left blank from remarks that weren't asked for.
  EXPECT_TRUE(has(json, R"("remarks":"","signatures":[{"label":"Prepared by","meaning")")) << json;
}

// A database whose every query fails with the same error.
class FailingQ final : public store::Q {
 public:
  // Kept as a member so that a test can compare the error it gets back with this very one.
  kel::Err err = kel::Err::New("connection reset");
  kel::Result<store::CommandTag> Exec(const core::Context&, std::string_view,
                                      const store::Args&) override {
    return err;
  }
  kel::Result<store::Rows> Query(const core::Context&, std::string_view,
                                 const store::Args&) override {
    return err;
  }
  store::RowResult QueryRow(const core::Context&, std::string_view, const store::Args&) override {
    return store::RowResult(err);
  }
};

TEST(ReportForm, ATagThatCannotBeReadEndsTheForm) {
  FailingQ q;
  Form f;
  // The text field comes first and needs no query. The failure of the tag field after it still
  // ends the whole form, so no half-filled form is returned.
  f.Fields = {FormField{"Note", "text", "fixed"}, FormField{"Flow", "tag", "", 7, "avg", 1}};
  const WallTime from = *core::ParseTime("2026-12-14T06:00:00Z");
  auto res = loadForm(core::Context::Background(), q, nullptr, f, from,
                      from + std::chrono::hours(24), nullptr, from);
  ASSERT_FALSE(res);
  // The label of the field is put before the cause, which tells the user which field failed.
  // Wrapping must keep the cause itself, or the kel::Is check below would no longer find it.
  EXPECT_EQ(res.err().Text(), "Flow: connection reset");
  EXPECT_TRUE(kel::Is(res.err(), q.err));  // callers still see the cause
}

TEST(ReportForm, PeriodAndMadeFields) {
  // The zone is 5 h 30 min ahead of UTC, so text written in UTC by mistake would not match: 00:30
  // becomes 06:00 for the period, and 10:00 becomes 15:30 for the made instant.
  const date::time_zone* loc = date::locate_zone("Asia/Kolkata");
  Form f;
  f.Fields = {FormField{"Period", "period"}, FormField{"Made", "made"}};
  f.PerRow = 3;
  auto from = *core::ParseTime("2026-12-14T00:30:00Z");
  auto made = *core::ParseTime("2026-12-16T10:00:00Z");
  auto res = loadForm(core::Context::Background(), down, nullptr, f, from,
                      from + std::chrono::hours(24), loc, made);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Fields[0].Value, "2026-12-14 06:00 to 2026-12-15 06:00");
  EXPECT_EQ(res->Fields[1].Value, "2026-12-16 15:30");
  EXPECT_EQ(res->PerRow, 3);
  EXPECT_FALSE(res->Remarks);
}

TEST(ReportForm, PDF) {
  const date::time_zone* utc = date::locate_zone("UTC");
  Result r = formResult(utc);
  auto f =
      loadForm(core::Context::Background(), down, nullptr, sampleForm(), r.From, r.To, utc, r.To);
  ASSERT_TRUE(f);
  // The outcome is set directly, without typed inputs and Fill. Both outcomes are still expected
  // in the text, as the chosen one is marked with a tick and the other stays printed.
  f->Chosen = "Fail";
  r.Form = *f;
  auto sig = [](std::string user, std::string meaning, std::string t) {
    Signature s;
    s.Username = std::move(user);
    s.Meaning = std::move(meaning);
    s.SignedAt = *core::ParseTime(t);
    return s;
  };
  // Two signatures with the same meaning and none for Prepared. A box takes its signature by
  // meaning, so the Reviewed box has two to choose from, while the Prepared box and the Witness
  // box, which has no meaning, have none.
  r.Signatures = {sig("ann", "Reviewed", "2026-12-15T08:00:00Z"),
                  sig("bob", "Reviewed", "2026-12-15T09:30:00Z")};
  auto pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const std::string text = Text(*pdf);
  for (const char* want : {"OPERATOR", "Line A", "Checklist", "Guards", "Conclusion", "Pass",
                           "Fail", "Remarks", "PREPARED BY", "REVIEWED BY", "WITNESS", "bob",
                           "Signed electronically 2026-12-15 09:30", "Name, signature, date"})
    EXPECT_TRUE(has(text, want)) << want << "\n" << text;
  // The Reviewed box shows the later signer only; the other two boxes are unsigned.
  EXPECT_FALSE(has(text, "Signed electronically 2026-12-15 08:00")) << text;
  size_t unsigned_ = 0;
  // Moving on by one after a match keeps find from returning the same place again. The loop ends
  // when find returns npos.
  for (size_t at = 0; (at = text.find("Name, signature, date", at)) != std::string::npos; ++at)
    ++unsigned_;
  EXPECT_EQ(unsigned_, 2u);

  // Forty fields one across carry over to further pages.
  Form many;
  // Forty is the most fields a form may have. One across, at 11 mm a row, they need 440 mm, which
  // is more than the height of an A4 page, so the last field must land on page 2.
  for (int i = 0; i < 40; ++i)
    many.Fields.push_back(FormField{"F" + std::to_string(i), "text", "v"});
  many.PerRow = 1;
  auto g = loadForm(core::Context::Background(), down, nullptr, many, r.From, r.To, utc, r.To);
  ASSERT_TRUE(g);
  r.Form = *g;
  r.Signatures.clear();
  pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  EXPECT_TRUE(has(Text(*pdf, 2), "F39")) << Text(*pdf, 2);
  EXPECT_TRUE(has(Info(*pdf), "Pages:           2")) << Info(*pdf);
}

// The field boxes and closing blocks on a recording writer, as the report PDF sets it up.
std::vector<platform::pdf::DrawCall> paintForm(const Result& r) {
  // Margins of 12 mm on both sides of a 210 mm page leave the 186 mm passed to the two painters.
  // Recording is switched on before anything is drawn, because the geometry is read from the
  // recorded calls. The two painters run in the order of the page: fields first, then the closing
  // blocks below them.
  platform::pdf::Writer w;
  w.SetMargins(12, 12, 12);
  w.SetAutoPageBreak(true, 18);
  w.SetRecording(true);
  w.AddPage();
  EXPECT_FALSE(pdfFields(r, w, textTranslation(), 186));
  EXPECT_FALSE(pdfConclusion(r, w, textTranslation(), 186));
  // Returned by value, so the calls outlive the local writer.
  return w.Calls();
}

TEST(ReportForm, BoxGeometry) {
  const date::time_zone* utc = date::locate_zone("UTC");
  Result r = formResult(utc);
  // Read as three hex bytes, this is the red 1F, green 3A and blue 93 of the brand colour compared
  // below.
  r.Brand.Color = "#1f3a93";
  auto f =
      loadForm(core::Context::Background(), down, nullptr, sampleForm(), r.From, r.To, utc, r.To);
  ASSERT_TRUE(f);
  f->Chosen = "Fail";
  r.Form = *f;
  const platform::pdf::RGB grey{190, 188, 184}, brand{0x1F, 0x3A, 0x93};
  // These point into calls, which is const and declared in the same scope, so the pointers stay
  // valid to the end of the test.
  std::vector<const platform::pdf::DrawCall*> boxes, ticks, squares, remarks, signs;
  const auto calls = paintForm(r);
  for (const auto& c : calls) {
    // Shapes are told apart by their size alone: 11 mm high for a field, 4 by 4 for an outcome's
    // square, the full 186 mm wide for remarks, 26 mm high for a signature, and a 0.5 mm line for
    // a tick. Changing one of these sizes in the painter empties its list here and fails the
    // counts below.
    if (c.kind == "rect" && c.drawColor == grey && c.h == 11) boxes.push_back(&c);
    if (c.kind == "rect" && c.w == 4 && c.h == 4) squares.push_back(&c);
    if (c.kind == "line" && c.lineWidth == 0.5) ticks.push_back(&c);
    if (c.kind == "rect" && c.drawColor == grey && c.w == 186) remarks.push_back(&c);
    if (c.kind == "rect" && c.drawColor == grey && c.h == 26) signs.push_back(&c);
  }
  // Three fields two across: two rows, the last with an empty outline beside its field.
  ASSERT_EQ(boxes.size(), 4u);
  // Two across share the width, 186 / 2 = 93, so the second box starts at the left margin plus 93,
  // which is 105.
  EXPECT_DOUBLE_EQ(boxes[0]->w, 93);
  EXPECT_DOUBLE_EQ(boxes[1]->x, 12 + 93);
  EXPECT_DOUBLE_EQ(boxes[2]->y, boxes[0]->y + 11);
  EXPECT_DOUBLE_EQ(boxes[3]->x, 12 + 93);
  bool label = false;
  for (const auto& c : calls)
    if (c.kind == "cell" && c.text == "OPERATOR") {
      label = true;
      EXPECT_EQ(c.textColor, brand);
      EXPECT_DOUBLE_EQ(c.size, 7);
    }
  EXPECT_TRUE(label);
  // Two outcomes; the tick only in the second one's square, at the fixed offsets.
  ASSERT_EQ(squares.size(), 2u);
  ASSERT_EQ(ticks.size(), 2u);
  // Works back from the square to the corner that the tick's offsets are measured from; the square
  // sits 1 mm right of it and 1.2 mm below.
  const double x = squares[1]->x - 1, y = squares[1]->y - 1.2;
  EXPECT_NEAR(ticks[0]->x, x + 1.8, 1e-9);
  EXPECT_NEAR(ticks[0]->y, y + 3.3, 1e-9);
  // For a recorded line, w and h hold the end point rather than a size, which is why they are
  // compared with positions.
  EXPECT_NEAR(ticks[1]->w, x + 4.6, 1e-9);
  EXPECT_NEAR(ticks[1]->h, y + 1.8, 1e-9);
  // Remarks asked for and none typed: an empty box 18 mm high.
  ASSERT_EQ(remarks.size(), 1u);
  EXPECT_DOUBLE_EQ(remarks[0]->h, 18);
  // Three signature boxes 6 mm apart across the width.
  ASSERT_EQ(signs.size(), 3u);
  // Two gaps of 6 mm leave 174 mm, or 58 mm a box, and the second box starts at 12 + 58 + 6 = 76.
  EXPECT_DOUBLE_EQ(signs[0]->w, (186.0 - 12) / 3);
  EXPECT_DOUBLE_EQ(signs[1]->x, 12 + (186.0 - 12) / 3 + 6);
  // The boxes start at least 8 mm below the remarks box. The tiny allowance absorbs rounding in
  // the sums.
  EXPECT_GE(signs[0]->y, remarks[0]->y + 18 + 8 - 1e-9);
}

TEST(ReportLogbook, Blocks) {
  const date::time_zone* loc = date::locate_zone("Asia/Kolkata");
  Result r = formResult(loc);
  // An empty list set in the optional is a logbook that was asked for and has no entries. The PDF
  // then says so in a sentence, and the CSV and the sheet keep their heading row.
  r.Logbook = std::vector<LogbookEntry>{};
  auto pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  EXPECT_TRUE(has(Text(*pdf), "No logbook entries in this period."));
  EXPECT_TRUE(CSV(r).ends_with("\nLogbook\nTime,Type,User,Equipment,Note\n"));
  const std::string empty = xlsxLogbookSheet(r);
  EXPECT_TRUE(empty.starts_with("<worksheet ")) << empty;
  EXPECT_TRUE(has(empty, R"(<col min="5" max="5" width="80" customWidth="1"/>)"));
  EXPECT_FALSE(has(empty, R"(<row r="2")"));

  // Long notes wrap and the rows run over the page: the logbook's heading row comes
  // again, the value table's does not.
  for (int i = 0; i < 60; ++i)
    r.Logbook->push_back(LogbookEntry{r.From + std::chrono::minutes(i), "Shift handover",
                                      "a user name far too wide for its column", "Press 1",
                                      "Note " + std::to_string(i) + " " + std::string(200, 'w')});
  pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const std::string p2 = Text(*pdf, 2);
  EXPECT_TRUE(has(p2, "Equipment")) << p2;
  EXPECT_FALSE(has(p2, "Period")) << p2;
  // Text too wide for its column is cut in the PDF rather than run into the next one; notes, in
  // contrast, wrap.
  EXPECT_TRUE(has(Text(*pdf), "a user name")) << Text(*pdf);
  EXPECT_FALSE(has(Text(*pdf), "far too wide for its column"));
  // 06:00 UTC plus 5 h 30 min: times are written in the report's zone.
  EXPECT_EQ(cells((*r.Logbook)[0], loc)[0], "2026-12-14 11:30");
  const std::string sheet = xlsxLogbookSheet(r);
  // Sixty entries and the heading row make 61 rows.
  EXPECT_TRUE(has(sheet, R"(<row r="61")"));
  auto book = r.XLSX();
  ASSERT_TRUE(book) << book.err().Text();
}

TEST(ReportForm, WorkbookReadsBack) {
  // The summary sheet read back by the import files' workbook reader.
  Result r = formResult(date::locate_zone("UTC"));
  // The unit here and the dash in the title are outside ASCII, so reading them back also checks
  // that such text survives the workbook.
  r.Header = {"Period", "Flow (m³/h)"};
  r.Total = {12.25};
  r.Decimals = {2};
  auto f =
      loadForm(core::Context::Background(), down, nullptr, sampleForm(), r.From, r.To, r.Loc, r.To);
  ASSERT_TRUE(f);
  r.Form = *f;
  auto book = r.XLSX();
  ASSERT_TRUE(book) << book.err().Text();
  auto grid = records::ReadGrid("report.xlsx", *book, 100);
  ASSERT_TRUE(grid) << grid.err().Text();
  bool title = false, total = false;
  for (const auto& row : *grid) {
    if (!row.empty() && row[0] == "Line 1 — 14 Dec") title = true;
    // The summary lists a total as a name and a value side by side, and the rows are searched
    // rather than addressed by number. The size is checked first because a row may have a single
    // cell.
    if (row.size() >= 2 && row[0] == "Flow (m³/h)" && row[1] == "12.25") total = true;
  }
  EXPECT_TRUE(title);
  EXPECT_TRUE(total);
}

TEST(ReportSections, DurationAndDetails) {
  // Fractions are cut off, not rounded: 59.9 gives 59 s. From an hour up the seconds are dropped
  // and the minutes get two digits, 3725 s being 1 h 02 min. Hours don't roll over into days:
  // 90061 s is 25 h 01 min.
  const std::vector<std::pair<double, std::string>> durations = {
      {0, "0 s"},          {45, "45 s"},         {59.9, "59 s"},       {125, "2 min 5 s"},
      {600, "10 min 0 s"}, {3600, "1 h 00 min"}, {3725, "1 h 02 min"}, {90061, "25 h 01 min"},
  };
  for (const auto& [s, want] : durations) EXPECT_EQ(duration(s), want) << s;

  // Long details are cut at 200 bytes: the opening {"note":" takes 9, which leaves room for 191
  // letters before the ellipsis. With 190 letters the two-byte é would end at byte 201, so it is
  // left out whole instead of being split.
  const std::string long300 = R"({"note":")" + std::string(300, 'x') + R"("})";
  // A readable name wins over raw JSON: one at the top level comes before one inside after, an
  // empty one is passed over, and before serves when after has none. Otherwise the JSON itself is
  // shown, with sorted keys and escaped markup characters. Keys that hold a password or token are
  // masked, also in nested objects and whatever their case. Empty objects and unreadable text give
  // an empty string.
  const std::vector<std::pair<std::string, std::string>> details = {
      {R"({"after":{"username":"ann"}})", "ann"},
      {R"({"count":3})", R"({"count":3})"},
      {R"({"name":"Pump 1","after":"x"})", "Pump 1"},
      {R"({"name":"","path":"/a/b"})", "/a/b"},
      {R"({"before":{"title":"Old"},"after":{"size":2}})", "Old"},
      {R"({"b":"<x>","a":"&"})", R"({"a":"\u0026","b":"\u003cx\u003e"})"},
      {R"({"user":"ann","Password":"hunter2","nested":{"apiToken":"abc"}})",
       R"({"Password":"***","nested":{"apiToken":"***"},"user":"ann"})"},
      {"{}", ""},
      {"not json", ""},
      {long300, R"({"note":")" + std::string(191, 'x') + "…"},
      {R"({"note":")" + std::string(190, 'x') + "é" + R"("})",
       R"({"note":")" + std::string(190, 'x') + "…"},
  };
  for (const auto& [in, want] : details) EXPECT_EQ(auditDetails(in), want) << in;

  // The two values already in the list stand for $1 and $2. alarmFilter appends its own and
  // numbers its placeholders from there, so the text and the list must be used together.
  store::Args args{1, 2};
  EXPECT_EQ(alarmFilter(AlarmSection{"fault", 2, "Press", false, false}, args),
            " AND category = $3 AND priority <= $4 AND source ILIKE $5");
  ASSERT_EQ(args.size(), 5u);
  store::Args none{1, 2};
  EXPECT_EQ(alarmFilter(AlarmSection{}, none), "");
  // A filter that isn't set takes no number: with the source alone, it becomes $3 and not $5.
  store::Args one{1, 2};
  EXPECT_EQ(alarmFilter(AlarmSection{"", 0, "Press", false, false}, one), " AND source ILIKE $3");
}

energy::MeterSummary meter(std::string name, std::string utility, std::optional<double> use) {
  energy::MeterSummary m;
  m.M.Name = std::move(name);
  m.M.Utility = std::move(utility);
  m.M.Unit = "kWh";
  m.Consumption = use;
  // The cost is twice the consumption, which makes it easy to recognise in a table. Without a
  // consumption there is no cost either.
  m.Cost = use ? std::optional<double>(*use * 2) : std::nullopt;
  return m;
}

energy::UtilityTotal total(std::string key, std::string name, std::string unit, double use,
                           double cost, size_t days) {
  energy::UtilityTotal t;
  t.Utility = std::move(key);
  t.Name = std::move(name);
  t.Unit = std::move(unit);
  t.Consumption = use;
  t.Cost = cost;
  t.Meters = 1;
  // Spreads the consumption and the cost evenly over the days. With 0 days the loop doesn't run,
  // so nothing is divided by zero.
  for (size_t d = 0; d < days; ++d)
    t.Series.push_back(energy::Point{{}, "Day " + std::to_string(d), use / days, cost / days});
  return t;
}

class Utilities : public ::testing::Test {
 protected:
  energy::Summary summary;
  EnergySource saved;
  std::string bucket;
  void SetUp() override {
    // The energy source is one function shared by the whole program. It is kept here and put back
    // in TearDown; otherwise later tests would call a lambda whose fixture is gone.
    saved = EnergySummaries();
    EnergySummaries() = [this](const core::Context&, store::Q&, WallTime, WallTime,
                               std::string_view b, const date::time_zone*) {
      // Records the bucket size asked for, and returns the summary as it stands at the time of the
      // call, so a test can change the summary between two loads.
      bucket = std::string(b);
      return kel::Result<energy::Summary>(summary);
    };
  }
  void TearDown() override { EnergySummaries() = saved; }
  kel::Result<std::vector<Table>> load(UtilitySection s, std::chrono::hours length) {
    const WallTime from = *core::ParseTime("2026-12-14T00:00:00Z");
    return loadUtilities(core::Context::Background(), down, s, from, from + length,
                         date::locate_zone("UTC"));
  }
};

TEST_F(Utilities, Tables) {
  summary.Utilities = {total("electricity", "Electricity", "kWh", 1234.5, 1234.5, 7),
                       total("water", "Water", "m³", 10, 5, 7)};
  energy::MeterSummary press = meter("Press 1 main", "electricity", 1234.5);
  press.M.MachineName = "Press 1";
  press.M.LineName = "Line A";
  press.M.DailyTarget = 100;
  press.OverDays = 3;
  press.PerPart = 0.12345;
  energy::MeterSummary feed = meter("Press 2 feed", "electricity", std::nullopt);
  // A meter with a parent is listed as a sub-meter, with its name indented. It has no consumption,
  // which must read as "no data" and not as 0.
  feed.M.ParentID = 1;
  feed.Problem = "the tag is not logged";
  summary.Meters = {press, feed, meter("Well", "water", 10)};

  auto t = load(UtilitySection{}, std::chrono::hours(24));
  ASSERT_TRUE(t) << t.err().Text();
  EXPECT_EQ(bucket, "day");
  ASSERT_EQ(t->size(), 2u);
  const Table& first = (*t)[0];
  EXPECT_EQ(first.Title, "Utility consumption and cost");
  EXPECT_EQ(first.Header[3], "Cost (Rs)");
  ASSERT_EQ(first.Rows.size(), 3u);
  EXPECT_EQ(first.Rows[0],
            (std::vector<std::string>{"Electricity", "1234.50", "kWh", "1234.50", "1"}));
  // The total adds up costs alone, 1234.50 + 5.00 = 1239.50; the consumption cells stay blank
  // because kWh and m³ can't be added.
  EXPECT_EQ(first.Rows[2], (std::vector<std::string>{"Total cost", "", "", "1239.50", ""}));
  const Table& meters = (*t)[1];
  // The cost comes from the meter itself, 1234.5 × 2 = 2469.00, not from the utility's total
  // above. The figure per part is rounded to three decimals, the others to two.
  EXPECT_EQ(meters.Rows[0],
            (std::vector<std::string>{"Press 1 main", "Electricity", "Press 1 · Line A", "1234.50",
                                      "kWh", "2469.00", "0.123", "100.00", "3"}));
  EXPECT_EQ(meters.Rows[1][0], "  · Press 2 feed");
  EXPECT_EQ(meters.Rows[1][3], "no data");
  EXPECT_EQ(meters.Rows[1][8], "");

  // A week: the per-day table, one row per day, painted with equal widths.
  t = load(UtilitySection{}, std::chrono::hours(24 * 7));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u);
  const Table& days = (*t)[2];
  EXPECT_EQ(days.Header, (std::vector<std::string>{"Day", "Electricity (kWh)", "Electricity Rs",
                                                   "Water (m³)", "Water Rs"}));
  EXPECT_EQ(days.Rows.size(), 7u);
  EXPECT_EQ(days.Rows[0][0], "Day 0");
  EXPECT_NE(days.Widths.size() + 1, days.Header.size());

  // Water alone: one row, no total; a day with daily set gets the per-day table.
  t = load(UtilitySection{"water", true}, std::chrono::hours(24));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].Rows.size(), 1u);
  EXPECT_EQ((*t)[1].Rows.size(), 1u);
  t = load(UtilitySection{"", false}, std::chrono::hours(24 * 7));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 2u);

  // The plant's currency, once set, heads every cost by its code.
  summary.Currency = "EUR";
  t = load(UtilitySection{}, std::chrono::hours(24 * 7));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].Header[3], "Cost (EUR)");
  EXPECT_EQ((*t)[1].Header[5], "Cost (EUR)");
  EXPECT_EQ((*t)[2].Header, (std::vector<std::string>{"Day", "Electricity (kWh)", "Electricity EUR",
                                                      "Water (m³)", "Water EUR"}));
}

TEST_F(Utilities, NothingCountedAndNoSource) {
  // A meter that has no reading and no utility with a total: the per-day table is left out
  // although it is asked for, and the first table is returned without rows, which the PDF turns
  // into a sentence.
  summary.Meters = {meter("Boiler", "steam", std::nullopt)};
  auto t = load(UtilitySection{"steam", true}, std::chrono::hours(24 * 7));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 2u);
  EXPECT_TRUE((*t)[0].Rows.empty());
  Result r = formResult(date::locate_zone("UTC"));
  r.Tables = *t;
  auto pdf = r.PDF();
  ASSERT_TRUE(pdf);
  EXPECT_TRUE(has(Text(*pdf), "No utility meters, or no logged readings in this period."));

  // Without a source the section must fail with a message, not come out as empty tables that would
  // look like zero consumption. TearDown restores the source afterwards.
  EnergySummaries() = nullptr;
  t = load(UtilitySection{}, std::chrono::hours(24));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.err().Text(), "the energy figures are not available in this build");
}

}  // namespace
}  // namespace kel::reports
