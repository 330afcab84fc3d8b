// The change of the outside-access rules against the run's PostgreSQL: refusals store
// nothing; a change stores each given row with its own entry, in one transaction.
#include "internal/remote/rules.hpp"

#include <gtest/gtest.h>

#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"

namespace kel::remote {
namespace {

class RulesDB : public pgtest::DBTest {
 protected:
  // Gives the row's stored JSON text, so a string value keeps its quotes. A row that isn't there
  // reads as "", which no stored JSON value can equal.
  std::string setting(std::string_view key) {
    auto v = store::GetSetting(ctx, pool(), key);
    EXPECT_TRUE(v) << v.err().Text();
    return v && *v ? **v : "";
  }
};

// The refusals run first, while the log is still empty, so that a single stray entry would show.
TEST_F(RulesDB, RefusalsThenOneEntryPerRow) {
  const Actor sue{7, "sue"};
  // The second case pairs a valid On with a bad mode, to show that the good half isn't stored
  // either. The third shows that modes are matched by case.
  struct Case {
    RulesChange c;
    std::string field, message;
  } refusals[] = {
      {{}, "on", "Nothing to change"},
      {{true, std::nullopt, "everyone"}, "remoteControl", "Choose off, supervisors or all"},
      {{std::nullopt, std::nullopt, "ALL"}, "remoteControl", "Choose off, supervisors or all"},
  };
  for (const Case& c : refusals) {
    kel::Err e = SetRules(ctx, pool(), sue, c.c);
    const model::Errors* list = kel::As<model::Errors>(e);
    // An assertion rather than an expectation, since the lines below index the list.
    ASSERT_TRUE(list && list->size() == 1) << c.field << ": " << e.Text();
    EXPECT_EQ((*list)[0].Field, c.field);
    EXPECT_EQ((*list)[0].Message, c.message);
  }
  // Would read "false" had the second case stored its On = true.
  EXPECT_EQ(setting("remote_access_off"), "");
  EXPECT_TRUE(auditLog().empty());

  // An error converts to true, so ASSERT_FALSE means the change went through. On = false must
  // store true.
  ASSERT_FALSE(SetRules(ctx, pool(), sue, {false, false, "supervisors"}));
  EXPECT_EQ(setting("remote_access_off"), "true");
  EXPECT_EQ(setting("remote_control"), "\"supervisors\"");
  EXPECT_EQ(setting("remote_admin_password_only"), "true");
  ASSERT_FALSE(SetRules(ctx, pool(), sue, {true, std::nullopt, std::nullopt}));
  EXPECT_EQ(setting("remote_access_off"), "false");

  std::vector<std::string> got;
  for (const store::AuditEntry& e : auditLog()) {
    EXPECT_EQ(e.UserID, std::optional<int64_t>(7));
    EXPECT_EQ(e.Username, "sue");
    EXPECT_EQ(e.Entity, "settings");
    got.push_back(e.Action + " " + e.EntityID.value_or("-") + " " + e.Details);
  }
  // The log reads newest first: the second call's single entry leads, then the first call's three
  // in the reverse of the order in which SetRules writes them.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "remote_access_on remote_access_off {}",
                     "remote_admin_two_step remote_admin_password_only {\"required\":false}",
                     "remote_control remote_control {\"mode\":\"supervisors\"}",
                     "remote_access_off remote_access_off {}",
                 }));
}

}  // namespace
}  // namespace kel::remote
