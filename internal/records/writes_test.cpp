/*
 * Runs one table through definition, saves and a row action against a test database. The single
 * test builds on its own state: it stores a definition, adds a row, sends saves that must be
 * refused, then lets one save and one delete through. After each step the fixture's traces()
 * condenses the row, history and audit counts into one string, so a comparison shows whether the
 * step wrote anything.
 */
#include "internal/records/writes.hpp"

#include <gtest/gtest.h>

#include "internal/core/core.hpp"
#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel::records {
namespace {

// A write is all or nothing: a refusal leaves the rows, their history and the audit log
// as they were, and a save writes all three in its one transaction.
class RecordWrites : public pgtest::DBTest {
 protected:
  // The -1 start keeps a failed query from passing for a count of zero. Scan gives back an error
  // value, so false means success.
  int64_t count(std::string_view sql) {
    int64_t n = -1;
    EXPECT_FALSE(pool().QueryRow(ctx, sql).Scan(n));
    return n;
  }
  std::string traces() {
    return std::to_string(count("SELECT count(*) FROM record_rows")) + " rows " +
           std::to_string(count("SELECT count(*) FROM record_history")) + " history " +
           std::to_string(count("SELECT count(*) FROM audit_log")) + " audit";
  }
  // The two kinds of refusal stay distinguishable: field errors get the "(fields)" suffix, while a
  // core::Error gives its bare code. No error gives an empty string.
  static std::string codeOf(const kel::Err& e) {
    if (const auto* ce = kel::As<core::Error>(e)) return ce->Code;
    if (kel::As<model::Errors>(e)) return "VALIDATION_FAILED (fields)";
    return e ? "other: " + e.Text() : "";
  }
};

TEST_F(RecordWrites, RefusalsKeepNothingAndASaveKeepsItsAudit) {
  const Actor ann{0, "ann", "user"};
  Table def;
  def.Name = "Weights";
  Column w;
  w.Key = "w";
  w.Type = "number";
  w.Max = 100;
  def.Columns = {w};
  // With the maximum of 100 this gives three outcomes below: 10 passes, 60 breaks just the warning
  // rule, and 200 is over the maximum.
  def.Opts.Rules = {Rule{"w", "<", "50", "", "warning"}};
  auto t = SaveDefinition(ctx, pool(), ann, def);
  ASSERT_TRUE(t) << t.err().Text();
  ASSERT_EQ(traces(), "0 rows 0 history 1 audit");

  SaveRequest first;
  first.Creates = {{{"w", Value::Of(int64_t{10})}}};
  auto saved = SaveRows(ctx, pool(), ann, t->ID, first, Env{});
  ASSERT_TRUE(saved) << saved.err().Text();
  ASSERT_EQ(saved->Rows.size(), 1u);
  const Row row = saved->Rows[0];
  EXPECT_EQ(traces(), "1 rows 1 history 2 audit");

  auto change = [&](int64_t value, int64_t version) {
    SaveRequest q;
    q.Changes = {RowChange{row.ID, version, {{"w", Value::Of(value)}}, "{}"}};
    return q;
  };
  SaveRequest warned = change(60, row.Version);
  // Both at the version read: the second would pass its check against the row as it was.
  SaveRequest twice = change(20, row.Version);
  twice.Changes.push_back(change(30, row.Version).Changes[0]);
  SaveRequest confirmed = warned;
  confirmed.AcceptWarnings = true;
  confirmed.Reason = "checked";
  struct {
    const char* name;
    Actor by;
    SaveRequest q;
    std::string code;
  } cases[] = {
      {"nothing", ann, SaveRequest{}, "VALIDATION_FAILED (fields)"},
      {"a viewer", Actor{0, "vic", "viewer"}, change(20, row.Version), "FORBIDDEN"},
      {"a stale version", ann, change(20, row.Version + 1), "VERSION_CONFLICT"},
      {"over the maximum", ann, change(200, row.Version), "VALIDATION_FAILED"},
      {"a warning without a reason", ann, warned, "CONFIRMATION_REQUIRED"},
      {"one row changed twice", ann, twice, "VALIDATION_FAILED (fields)"},
  };
  // The cases share row.Version because a refusal leaves the row at that version; a case that
  // saved would turn the later ones into conflicts.
  for (const auto& c : cases) {
    auto got = SaveRows(ctx, pool(), c.by, t->ID, c.q, Env{});
    EXPECT_EQ(codeOf(got.err()), c.code) << c.name;
    EXPECT_EQ(traces(), "1 rows 1 history 2 audit") << c.name;
  }
  const kel::Err refused = CheckSave(twice);
  const auto* named = kel::As<model::Errors>(refused);
  ASSERT_TRUE(named && named->size() == 1);
  EXPECT_EQ((*named)[0].Field, "changes[1].id");
  EXPECT_EQ((*named)[0].Message,
            fmt::format("Row {} is already changed at changes[0] in this save.", row.ID));
  // This is the change to 60 refused above, now with the confirmation and a reason. It updates the
  // row in place, so history and audit grow by one while the row count stays at 1.
  auto kept = SaveRows(ctx, pool(), ann, t->ID, confirmed, Env{});
  ASSERT_TRUE(kept) << kept.err().Text();
  EXPECT_EQ(traces(), "1 rows 2 history 3 audit");

  // A row action refused for the role, then done.
  ActionRequest del{"delete", {row.ID}, "wrong batch", ""};
  EXPECT_EQ(codeOf(ApplyAction(ctx, pool(), Actor{0, "vic", "viewer"}, t->ID, del).err()),
            "FORBIDDEN");
  auto done = ApplyAction(ctx, pool(), ann, t->ID, del);
  ASSERT_TRUE(done) << done.err().Text();
  EXPECT_EQ(done->Rows.size(), 1u);
  // The deleted row still counts in record_rows; the delete shows as one more history entry and
  // one more audit entry.
  EXPECT_EQ(traces(), "1 rows 3 history 4 audit");
}

}  // namespace
}  // namespace kel::records
