// The audited report changes against PostgreSQL: each change keeps its audit entry, a
// refusal keeps neither the write nor an entry.
#include "internal/reports/changes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/errors.hpp"

namespace kel::reports {
namespace {

// Runs the report changes against a real database and compares the audit entries they leave
// behind. The fixture supplies one actor, a clock and a ready-made report, and it reduces stored
// reports and entries to plain lists of strings that can be compared whole. The first test is one
// long sequence in which later steps rely on the rows of earlier ones. The second stores a single
// report and checks after each refused change that entries and report names are as before.
class ReportChanges : public pgtest::DBTest {
 protected:
  const Actor ann{7, "ann"};
  core::ManualClock clock;

  // A report that passes Validate, so a test that alters one field is refused for that field
  // alone.
  static Report daily(std::string name) {
    Report r;
    r.Name = std::move(name);
    r.Period = "day";
    r.RowsPer = "hour";
    r.Columns = {Column{424242, "avg", "Flow", 1}};
    r.Enabled = true;
    return r;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto l = List(ctx, pool());
    EXPECT_TRUE(l) << l.err().Text();
    if (l)
      for (const Report& r : *l) out.push_back(r.Name);
    // Sorted by character code, so capitals come first: "UTILITIES 2" stands before "Utilities".
    std::sort(out.begin(), out.end());
    return out;
  }
  // Each audit entry without its details, and which of before and after it holds.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    for (const std::string& line : pgtest::AuditLines(ctx, pool())) {
      // The details begin at the first " {". On a line without them find gives npos, the searches
      // below find nothing and the whole line is kept.
      const size_t details = line.find(" {");
      std::string keys;
      // The keys are added in the order of this list, whatever their order in the entry.
      for (const char* k : {"before", "after", "scope"})
        if (line.find(std::string("\"") + k + "\": ", details) != std::string::npos)
          keys += std::string(" ") + k;
      out.push_back(line.substr(0, details) + keys);
    }
    return out;
  }
};

// Reduces an error to one word for the table of cases: a missing row, else the field of the first
// validation error, else the text. A change that went through by mistake gives "ok" and so matches
// no expected refusal.
std::string refusal(const kel::Err& e) {
  if (kel::Is(e, store::NotFound())) return "NOT_FOUND";
  if (const auto* list = kel::As<model::Errors>(e); list && !list->empty()) return (*list)[0].Field;
  return e ? e.Text() : "ok";
}

TEST_F(ReportChanges, EachChangeIsAudited) {
  auto made = SaveReport(ctx, pool(), ann, daily("Line 1"), clock);
  ASSERT_TRUE(made) << made.err().Text();
  // The copy keeps the ID of the first save, which makes the next save an update.
  Report renamed = *made;
  renamed.Name = "Utilities";
  auto changed = SaveReport(ctx, pool(), ann, renamed, clock);
  ASSERT_TRUE(changed) << changed.err().Text();
  EXPECT_EQ(changed->ID, made->ID);
  // A new report keeps clear of the names taken, in any case.
  auto second = AddNumbered(ctx, pool(), ann, daily("UTILITIES"), clock);
  ASSERT_TRUE(second) << second.err().Text();
  EXPECT_EQ(second->Name, "UTILITIES 2");
  // "Utilities" belongs to the renamed report and "UTILITIES 2" blocks the number 2 despite its
  // capitals, so 3 is the first free one.
  auto third = AddNumbered(ctx, pool(), ann, daily("Utilities"), clock);
  ASSERT_TRUE(third) << third.err().Text();
  EXPECT_EQ(third->Name, "Utilities 3");
  EXPECT_EQ(names(), (std::vector<std::string>{"UTILITIES 2", "Utilities", "Utilities 3"}));
  ASSERT_FALSE(RemoveReport(ctx, pool(), ann, made->ID, clock));
  ASSERT_TRUE(pool().Exec(ctx,
                          "INSERT INTO report_dashboards (name, definition, updated_by) VALUES "
                          "('d', '{}', 'x')"));
  // Selects from the dashboards, so the one dashboard above gives one saved copy.
  ASSERT_TRUE(pool().Exec(ctx,
                          "INSERT INTO report_documents (dashboard_id, title, period_from, "
                          "period_to, created_by) SELECT id, 'c', now() - interval '1 hour', "
                          "now(), 'x' FROM report_dashboards"));
  // The empty scope means every report without the logged data. No run was made, so the count of 1
  // is the saved copy alone.
  auto counted = CountReset(ctx, pool(), {});
  ASSERT_TRUE(counted) << counted.err().Text();
  EXPECT_EQ(counted->Deleted, 1);
  auto reset = ResetRuns(ctx, pool(), ann, "", {}, clock);
  ASSERT_TRUE(reset) << reset.err().Text();
  EXPECT_EQ(reset->Deleted, 1);

  const std::string id = std::to_string(made->ID);
  EXPECT_EQ(audits(), (std::vector<std::string>{
                          "7 ann create report " + id + " after",
                          "7 ann update report " + id + " before after",
                          "7 ann create report " + std::to_string(second->ID) + " after",
                          "7 ann create report " + std::to_string(third->ID) + " after",
                          "7 ann delete report " + id + " before",
                          "7 ann reset report_runs - scope",
                      }));
  // The result adds runs and copies together, while the entry keeps them apart: 0 runs and 1 copy.
  EXPECT_NE(pgtest::AuditLines(ctx, pool())
                .back()
                .find(R"("deleted": 0, "reportIds": [], )"
                      R"("savedCopies": 1})"),
            std::string::npos);
}

TEST_F(ReportChanges, RefusalsKeepNothing) {
  auto made = SaveReport(ctx, pool(), ann, daily("Line 1"), clock);
  ASSERT_TRUE(made) << made.err().Text();
  // Taken after the first save, so its entry is part of what must stay unchanged.
  const std::vector<std::string> before = pgtest::AuditLines(ctx, pool());
  const struct {
    const char* name;
    std::function<kel::Err()> change;
    std::string want;
  } cases[] = {
      {"rows per week",
       [&] {
         Report r = daily("Weekly");
         r.RowsPer = "week";
         return SaveReport(ctx, pool(), ann, r, clock).err();
       },
       "rowsPer"},
      {"a change of no report",
       [&] {
         Report r = daily("Gone");
         // Only one report is stored, so the ID after it belongs to none.
         r.ID = made->ID + 1;
         return SaveReport(ctx, pool(), ann, r, clock).err();
       },
       "NOT_FOUND"},
      {"a removal of no report",
       [&] { return RemoveReport(ctx, pool(), ann, made->ID + 1, clock); }, "NOT_FOUND"},
      {"data with chosen reports, counted",
       [&] {
         return CountReset(ctx, pool(), {{made->ID}, true}).err();
       },
       "data"},
      {"data with chosen reports",
       [&] {
         return ResetRuns(ctx, pool(), ann, "", {{made->ID}, true}, clock).err();
       },
       "data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.change()), c.want) << c.name;
    // Checked after each case, so a refusal that left something behind shows up under its own
    // name.
    EXPECT_EQ(pgtest::AuditLines(ctx, pool()), before) << c.name;
    EXPECT_EQ(names(), std::vector<std::string>{"Line 1"}) << c.name;
  }
}

}  // namespace
}  // namespace kel::reports
