/*
 * Follows one support account through a first grant, a second grant, the early end and a refused
 * takeover. The recording gate's lines show which calls ran and how many audit rows were committed
 * by then, so each step builds on the rows left by the one before.
 */
#include "internal/accounts/support.hpp"

#include "internal/accounts/testing.hpp"

namespace kel::accounts {
namespace {

using testing::AccountsTest;

class SupportChanges : public AccountsTest {};

TEST_F(SupportChanges, GrantsEndTheSessionsOfTheGrantBefore) {
  const Actor boss{makeUser("boss", "admin"), "boss"};
  for (int64_t hours : {0, 1, 25, -2})
    EXPECT_EQ(refusal(AllowSupport(ctx, env(), boss, hours)), "VALIDATION_FAILED:hours") << hours;
  // An empty text means no error: with no account, EndSupport answers 0.
  EXPECT_EQ(refusal(EndSupport(ctx, env(), boss)), "") << "nothing to end";

  auto first = AllowSupport(ctx, env(), boss, 2);
  ASSERT_TRUE(first) << first.err().Text();
  EXPECT_EQ(first->Until,
            std::chrono::floor<std::chrono::seconds>(clock.Now()) + std::chrono::hours(2));
  EXPECT_EQ(first->Password.size(), 16u);
  EXPECT_TRUE(gate->calls.empty()) << "a new account has no sessions";
  const std::string id = std::to_string(first->UserID);
  // Stored directly, to give the second grant a session to end.
  ASSERT_FALSE(store::CreateSession(ctx, pool(), "s-support", first->UserID,
                                    clock.Now() + std::chrono::hours(1), "10.0.0.1"));

  auto second = AllowSupport(ctx, env(), boss, 24);
  ASSERT_TRUE(second) << second.err().Text();
  EXPECT_EQ(second->UserID, first->UserID);
  EXPECT_NE(second->Password, first->Password);
  // "@2" counts the entries of both grants, so these calls came after the second commit. The
  // spaces at the end and before "@" surround an empty kept session id.
  EXPECT_EQ(gate->calls, (std::vector<std::string>{"end " + id + " ", "unlocked " + id + " @2",
                                                   "cutoff " + id + "  @2"}));
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);

  gate->calls.clear();
  auto ended = EndSupport(ctx, env(), boss);
  ASSERT_TRUE(ended) << ended.err().Text();
  EXPECT_EQ(*ended, first->UserID);
  EXPECT_EQ(gate->calls, (std::vector<std::string>{"end " + id + " ", "cutoff " + id + "  @3"}));
  // The clock stands at the start of the test, rounded down, so the end it gave has already passed
  // for the database.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE access_until <= now()"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action LIKE 'support_access_%'"), 3);

  // An account of that name that is someone's own is not taken over.
  exec("UPDATE users SET access_until = NULL WHERE id = $1", {first->UserID});
  EXPECT_EQ(refusal(AllowSupport(ctx, env(), boss, 2)), "VALIDATION_FAILED:hours");
  EXPECT_EQ(auditRows(), 3);
}

}  // namespace
}  // namespace kel::accounts
