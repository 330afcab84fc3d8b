// The settings changes against the run's PostgreSQL: each refusal stores and records
// nothing; each change stores its rows and one entry naming the person.
#include "internal/settings/settings.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/core/core.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"

namespace kel::settings {
namespace {

// Runs the settings functions against a real database and reads back both the rows and the audit
// log. Each test tries its refusals first and checks that the log is still empty, then makes
// accepted changes, so the entry counts at the end depend on that order. SetUp adds one header
// page, pg_top, which the screen checks need.
class SettingsDB : public pgtest::DBTest {
 protected:
  const Actor sue{7, "sue"};
  void SetUp() override {
    DBTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // insert would run on a failed setup.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool().Exec(ctx,
                            "INSERT INTO pages (public_id, name, slug, kind, draft) VALUES "
                            "('pg_top', 'Top', 'top', 'header', '{}'::jsonb)"));
  }
  std::string row(std::string_view key) {
    auto v = store::GetSetting(ctx, pool(), key);
    EXPECT_TRUE(v) << v.err().Text();
    // An absent row reads as an empty string; a stored empty JSON string would read as two quote
    // characters, so the two stay distinct.
    return v && *v ? **v : "";
  }
};

std::string fieldOf(const kel::Err& e) {
  const model::Errors* list = kel::As<model::Errors>(e);
  // Anything but a single field error returns its text, so a failed comparison shows what came
  // back instead.
  return list && list->size() == 1 ? (*list)[0].Field : "not one field: " + e.Text();
}

TEST_F(SettingsDB, RuntimeRecordAndWritesSwitch) {
  const RuntimeSettings before;
  struct Case {
    std::string name;
    std::function<void(RuntimeSettings&)> edit;
    std::string field;
  };
  // The last two cases take different paths in checkScreens: pg_none finds no row, while pg_top
  // exists but has the wrong kind.
  const std::vector<Case> refusals = {
      {"an appearance", [](RuntimeSettings& s) { s.appearance = "neon"; }, "appearance"},
      {"no such header screen", [](RuntimeSettings& s) { s.header.page = "pg_none"; },
       "header.page"},
      {"a header screen as the sidebar",
       [](RuntimeSettings& s) { s.header.sidebarPage = "pg_top"; }, "header.sidebarPage"},
  };
  for (const Case& c : refusals) {
    RuntimeSettings in;
    c.edit(in);
    EXPECT_EQ(fieldOf(SaveRuntime(ctx, pool(), sue, in, true, before)), c.field) << c.name;
  }
  EXPECT_EQ(row("site_name"), "");
  EXPECT_TRUE(auditLog().empty());

  RuntimeSettings in;
  in.siteName = "  Plant A ";
  in.allowedUrls = {" https://wiki.example.com/ "};
  in.header.page = "pg_top";
  // An Err is true when it holds an error, so ASSERT_FALSE means success.
  ASSERT_FALSE(SaveRuntime(ctx, pool(), sue, in, false, before));
  EXPECT_EQ(row("site_name"), "\"Plant A\"");
  EXPECT_EQ(row("allowed_urls"), "[\"https://wiki.example.com/\"]");
  EXPECT_EQ(row("writes_enabled"), "false");
  ASSERT_FALSE(SaveWritesEnabled(ctx, pool(), sue, true));
  EXPECT_EQ(row("writes_enabled"), "true");

  // Index 0 is therefore the entry of SaveWritesEnabled and index 1 that of SaveRuntime.
  const std::vector<store::AuditEntry> got = auditLog();  // newest first
  ASSERT_EQ(got.size(), 2u);
  for (const store::AuditEntry& e : got) {
    EXPECT_EQ(e.UserID, std::optional<int64_t>(7));
    EXPECT_EQ(e.Username + " " + e.Action + " " + e.Entity, "sue update settings");
  }
  // Both sides are parsed so that spacing and member order do not matter.
  EXPECT_EQ(*core::ParseJSON(got[0].Details),
            *core::ParseJSON(R"({"after":{"writes_enabled":true}})"));
  auto saved = core::ParseJSON(got[1].Details);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("before"), *core::ParseJSON(RuntimeJSON(before)));
  EXPECT_EQ(saved->at("after").at("site_name"), "Plant A");
  EXPECT_EQ(saved->at("after").at("writes_enabled"), false);
}

TEST_F(SettingsDB, GenericRows) {
  EXPECT_EQ(core::CodeOf(CheckRowKey("colours")), "NOT_FOUND");
  EXPECT_EQ(core::CodeOf(GetRow(ctx, pool(), "colours").err()), "NOT_FOUND");
  EXPECT_EQ(*GetRow(ctx, pool(), "dashboard_pins"), "{}");
  EXPECT_NE(GetRow(ctx, pool(), "shifts")->find("\"06:00\""), std::string::npos);

  // The bodies are valid JSON, so each refusal comes from the row checks; "25:00" has the right
  // shape and gets as far as ValidateShifts.
  struct Case {
    std::string key, body;
  } refusals[] = {
      {"shifts", R"({"name":"A"})"},
      {"shifts", R"([{"name":"A","start":7}])"},
      {"shifts", R"([{"name":"A","start":"25:00"}])"},
      {"dashboard_pins", R"({"3":["x"]})"},
      {"dashboard_pins", "[]"},
  };
  for (const Case& c : refusals)
    EXPECT_EQ(fieldOf(SaveRow(ctx, pool(), sue, c.key, *core::ParseJSON(c.body)).err()), "value")
        << c.key << " " << c.body;
  EXPECT_EQ(core::CodeOf(SaveRow(ctx, pool(), sue, "colours", boost::json::object{}).err()),
            "NOT_FOUND");
  EXPECT_TRUE(auditLog().empty());

  Result<std::string> stored =
      SaveRow(ctx, pool(), sue, "dashboard_pins", *core::ParseJSON(R"({"3":[1,2]})"));
  ASSERT_TRUE(stored) << stored.err().Text();
  EXPECT_EQ(*stored, R"({"3":[1,2]})");
  // The read-back text has spaces that the text returned by SaveRow lacks, as PostgreSQL prints
  // jsonb in its own format.
  EXPECT_EQ(*GetRow(ctx, pool(), "dashboard_pins"), R"({"3": [1, 2]})");
  const std::vector<store::AuditEntry> got = auditLog();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].UserID, std::optional<int64_t>(7));
  EXPECT_EQ(got[0].Details, R"({"after":{"dashboard_pins":{"3":[1,2]}}})");
}

}  // namespace
}  // namespace kel::settings
