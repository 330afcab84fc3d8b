// The logbook changes against PostgreSQL: each change keeps its audit entry, a refusal
// keeps neither the write nor an entry.
#include "internal/logbook/changes.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace kel::logbook {
namespace {

// Runs SaveConfig, AddEntry and AuditExport with one actor and a manually set clock, then reads
// the database back through the helpers. The first test follows a config, an entry that depends on
// it and an export, and compares the three audit lines in order. The second starts from an empty
// logbook and after each refused change looks at the setting, the entry count and the audit log.
class LogbookChanges : public pgtest::DBTest {
 protected:
  const Actor ann{7, "ann"};
  core::ManualClock clock;

  // A failed read also gives "none", but the EXPECT has then already failed the test.
  std::string stored() {
    auto s = store::GetSetting(ctx, pool(), "logbook_config");
    EXPECT_TRUE(s) << s.err().Text();
    return s && *s ? **s : "none";
  }
  int64_t entries() {
    // Starting at -1 keeps a failed query from passing as an empty table.
    int64_t n = -1;
    EXPECT_FALSE(pool().QueryRow(ctx, "SELECT count(*) FROM logbook_entries").Scan(n));
    return n;
  }
};

// Reduces an error to the field of its first validation message; another error gives its text and
// success gives "ok", so a change that wrongly succeeds shows up in the comparison.
std::string fieldOf(const kel::Err& e) {
  const auto* list = kel::As<model::Errors>(e);
  return list && !list->empty() ? (*list)[0].Field : e ? e.Text() : "ok";
}

TEST_F(LogbookChanges, EachChangeIsAudited) {
  Config c;
  c.Types = {{"note", " Remark "}, {"spill", "Spill"}};
  c.RetentionDays = 30;
  auto saved = SaveConfig(ctx, pool(), ann, c, clock);
  ASSERT_TRUE(saved) << saved.err().Text();
  EXPECT_EQ(saved->Types[0].Label, "Remark");
  // The empty category takes the first configured type, here "note"; the spaces show that source
  // and note are trimmed before they are stored.
  auto e = AddEntry(ctx, pool(), ann, {"", " P3 ", " pump noisy "}, clock);
  ASSERT_TRUE(e) << e.err().Text();
  EXPECT_EQ(e->Category, "note");
  EXPECT_EQ(e->Source, "P3");
  EXPECT_EQ(e->Note, "pump noisy");
  ASSERT_FALSE(AuditExport(ctx, pool(), ann, "pdf", clock.Now() - std::chrono::hours(1),
                           clock.Now(), 1, true, clock));

  const std::vector<std::string> lines = pgtest::AuditLines(ctx, pool());
  ASSERT_EQ(lines.size(), 3u);
  // Nothing was stored before, so "before" holds the built-in config. Keys come shorter first, as
  // PostgreSQL's jsonb prints them, not in the order WriteFields writes them.
  EXPECT_EQ(lines[0],
            R"(7 ann update logbook_config - {"after": {"types": [{"label": "Remark", "value": )"
            R"("note"}, {"label": "Spill", "value": "spill"}], "exportRoles": [], )"
            R"("retentionDays": 30}, "before": {"types": [{"label": "Note", "value": "note"}, )"
            R"({"label": "Shift handover", "value": "handover"}, {"label": "Maintenance", )"
            R"("value": "maintenance"}, {"label": "Quality check", "value": "quality"}, )"
            R"({"label": "Safety / near-miss", "value": "safety"}, {"label": "Incident", )"
            R"("value": "incident"}], "exportRoles": ["supervisor", "admin"], )"
            R"("retentionDays": 0}})");
  const std::string id = std::to_string(e->ID);
  // Checked in two parts, so that the time between them stays open.
  EXPECT_TRUE(
      lines[1].starts_with("7 ann create logbook " + id + R"( {"id": )" + id + R"(, "ts": ")"))
      << lines[1];
  EXPECT_NE(lines[1].find(R"("note": "pump noisy", "record": "21 CFR Part 11", "source": "P3", )"
                          R"("category": "note", "username": "ann"})"),
            std::string::npos)
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with(R"(7 ann export logbook - {"to": "2026-01-01T00:00:00Z", )"))
      << lines[2];
  EXPECT_NE(lines[2].find(R"("entries": 1, "truncated": true})"), std::string::npos) << lines[2];
}

TEST_F(LogbookChanges, RefusalsKeepNothing) {
  Config good;
  good.Types = {{"note", "Note"}};
  // The changes are functions, so each runs inside the loop and is checked before the next one
  // starts.
  const struct {
    const char* name;
    std::function<kel::Err()> change;
    std::string field;
  } cases[] = {
      {"no types", [&] { return SaveConfig(ctx, pool(), ann, {}, clock).err(); }, "types"},
      {"a bad code",
       [&] {
         Config c = good;
         c.Types[0].Value = "-x";
         return SaveConfig(ctx, pool(), ann, c, clock).err();
       },
       "types[0].value"},
      {"an unknown role",
       [&] {
         Config c = good;
         c.ExportRoles = {"boss"};
         return SaveConfig(ctx, pool(), ann, c, clock).err();
       },
       "exportRoles"},
      {"a blank note",
       [&] {
         return AddEntry(ctx, pool(), ann, {"", "", "  "}, clock).err();
       },
       "note"},
      {"an unknown type",
       [&] {
         // No config is stored here, so the built-in types apply, and "spill" is not one of them.
         return AddEntry(ctx, pool(), ann, {"spill", "", "x"}, clock).err();
       },
       "category"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fieldOf(c.change()), c.field) << c.name;
    EXPECT_EQ(stored(), "none") << c.name;
    EXPECT_EQ(entries(), 0) << c.name;
    EXPECT_TRUE(pgtest::AuditLines(ctx, pool()).empty()) << c.name;
  }
}

}  // namespace
}  // namespace kel::logbook
