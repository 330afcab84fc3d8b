/*
 * Runs tables of account changes against a test database and compares what each returns with what
 * it leaves behind. The fixture seeds one administrator, one ordinary account and one directory
 * account. The first test takes a snapshot of the tables and expects every refusal to leave it
 * untouched. The second makes successful changes to one account and checks the recorded gate
 * calls, the reload count and the sessions left. Its cases build on one another: audit rows add up
 * from case to case and the deletion has to come last.
 */
#include "internal/accounts/users.hpp"

#include <functional>

#include "internal/accounts/testing.hpp"

namespace kel::accounts {
namespace {

using testing::AccountsTest;

class UserChanges : public AccountsTest {
 protected:
  // A fatal failure in the base SetUp only leaves that function, so it is checked here before
  // accounts are made on a broken fixture.
  void SetUp() override {
    AccountsTest::SetUp();
    if (HasFatalFailure()) return;
    boss = makeUser("boss", "admin");
    carl = makeUser("carl");
    // This id is not kept. The directory password case reaches the account as carl + 1, so it must
    // be made directly after carl.
    exec("UPDATE users SET auth_source = 'directory' WHERE id = $1", {makeUser("dora")});
  }
  // What a refusal must leave as it was.
  std::string state() {
    // A new address or home page moves none of the three account counts; only an extra audit row
    // could give it away here.
    return fmt::format("{} users, {} admins, {} disabled, {} audit rows",
                       count("SELECT count(*) FROM users"),
                       count("SELECT count(*) FROM users WHERE role = 'admin'"),
                       count("SELECT count(*) FROM users WHERE disabled"), auditRows());
  }
  int64_t boss = 0, carl = 0;
};

TEST_F(UserChanges, RefusalsChangeNothingAndCutNoSessionOff) {
  // Boss is the only administrator, so acting as boss on boss meets the rule about oneself first.
  // Carl as the actor gets past that rule and reaches LAST_ADMIN.
  const Actor byBoss{boss, "boss"}, byCarl{carl, "carl"};
  // The inner lambda copies its account and actor because it is stored in the table and runs only
  // in the loop below.
  auto create = [&](NewUser n) {
    return [this, n, byBoss] { return refusal(CreateUser(ctx, env(), byBoss, n)); };
  };
  auto update = [&](Actor by, int64_t id, UserChange c) {
    // The empty last argument gives no page level check, so the home page case is refused without
    // one.
    return [this, by, id, c] { return refusal(UpdateUser(ctx, env(), by, id, c, {})); };
  };
  UserChange demote, disable, kiosk, badRole, badEmail, popup;
  demote.Role = "user";
  disable.Disabled = true;
  kiosk.IsKiosk = true;
  badRole.Role = "owner";
  badEmail.Email = "carl at example";
  popup.HomePage = "pg_none";
  struct {
    const char* name;
    std::function<std::string()> change;
    std::string refusal;
  } cases[] = {
      {"a name with a space", create({"a b", "", "Plant-Case-Pass-2026", {}, {}}),
       "VALIDATION_FAILED:username"},
      {"a weak password", create({"erin", "", "short", {}, {}}), "VALIDATION_FAILED:password"},
      {"an unknown role", create({"erin", "", "Plant-Case-Pass-2026", "owner", {}}),
       "VALIDATION_FAILED:role"},
      {"a kiosk administrator", create({"erin", "", "Plant-Case-Pass-2026", "admin", {}, true}),
       "VALIDATION_FAILED:role"},
      {"a taken name", create({"carl", "", "Plant-Case-Pass-2026", {}, {}}), "NAME_TAKEN:username"},
      {"an unknown role in a change", update(byBoss, carl, badRole), "VALIDATION_FAILED:role"},
      {"demoting oneself", update(byBoss, boss, demote), "CANNOT_CHANGE_SELF"},
      {"disabling oneself", update(byBoss, boss, disable), "CANNOT_CHANGE_SELF"},
      {"demoting the last administrator", update(byCarl, boss, demote), "LAST_ADMIN"},
      {"disabling the last administrator", update(byCarl, boss, disable), "LAST_ADMIN"},
      {"an administrator made a kiosk", update(byCarl, boss, kiosk), "VALIDATION_FAILED:role"},
      {"a bad address", update(byBoss, carl, badEmail), "VALIDATION_FAILED:email"},
      {"an unknown home page", update(byBoss, carl, popup), "VALIDATION_FAILED:homePage"},
      {"an unknown account", update(byBoss, 9999, UserChange{}), "not found"},
      {"deleting oneself", [&] { return refusal(DeleteUser(ctx, env(), byBoss, boss)); },
       "CANNOT_DELETE_SELF"},
      {"deleting the last administrator",
       [&] { return refusal(DeleteUser(ctx, env(), byCarl, boss)); }, "LAST_ADMIN"},
      {"a directory account's password",
       [&] { return refusal(ResetPassword(ctx, env(), byBoss, carl + 1, "Plant-Case-Pass-2026")); },
       "VALIDATION_FAILED:password"},
      {"a weak new password",
       [&] { return refusal(ResetPassword(ctx, env(), byBoss, carl, "carl")); },
       "VALIDATION_FAILED:password"},
  };
  // Taken once for all cases, so each is compared with the state before the first.
  const std::string before = state();
  for (const auto& c : cases) {
    EXPECT_EQ(c.change(), c.refusal) << c.name;
    EXPECT_EQ(state(), before) << c.name;
  }
  // Neither record is cleared between cases, so these two checks cover the whole table.
  EXPECT_TRUE(gate->calls.empty()) << ::testing::PrintToString(gate->calls);
  EXPECT_EQ(reloads, 0);
}

TEST_F(UserChanges, SessionsEndInTheChangeAndAreCutOffOnceItIsCommitted) {
  const Actor byBoss{boss, "boss"};
  auto update = [&](UserChange c) {
    return [this, c, byBoss] { return refusal(UpdateUser(ctx, env(), byBoss, carl, c, {})); };
  };
  UserChange rename, promote, disable;
  rename.DisplayName = "Carl C.";
  promote.Role = "supervisor";
  disable.Disabled = true;
  const std::string c = std::to_string(carl);
  // Each change's audit row is the n-th; the gate sees it committed.
  struct {
    const char* name;
    std::function<std::string()> change;
    // Expected calls in order. The number after @ is the count of audit rows visible at the call:
    // the new role is the second change, hence @2. The "end" entries carry no count.
    std::vector<std::string> calls;
    int reloads;
  } cases[] = {
      {"a new display name", update(rename), {}, 1},
      {"a new role", update(promote), {"cutoff " + c + "  @2"}, 1},
      {"disabled", update(disable), {"end " + c + " ", "cutoff " + c + "  @3"}, 1},
      {"unlocked",
       [&] { return refusal(UnlockUser(ctx, env(), byBoss, carl)); },
       {"unlocked " + c + " @4"},
       0},
      {"a new password",
       [&] { return refusal(ResetPassword(ctx, env(), byBoss, carl, "")); },
       {"end " + c + " ", "unlocked " + c + " @5", "cutoff " + c + "  @5"},
       0},
      {"deleted",
       [&] { return refusal(DeleteUser(ctx, env(), byBoss, carl)); },
       {"end " + c + " ", "cutoff " + c + "  @6"},
       1},
  };
  for (const auto& k : cases) {
    // The first eight characters of the case names all differ, which keeps the session keys
    // distinct. The session is made directly in the store, so it also works once the account is
    // disabled.
    ASSERT_FALSE(store::CreateSession(ctx, pool(), "s-" + std::string(k.name).substr(0, 8), carl,
                                      clock.Now() + std::chrono::hours(1), "10.0.0.1"));
    gate->calls.clear();
    reloads = 0;
    EXPECT_EQ(k.change(), "") << k.name;
    EXPECT_EQ(gate->calls, k.calls) << k.name;
    EXPECT_EQ(reloads, k.reloads) << k.name;
    // An expected list that opens with "end" means the change itself removes the session row. A
    // new role only cuts off, so its row is still there.
    const bool ends = !k.calls.empty() && k.calls[0].rfind("end ", 0) == 0;
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = $1", {carl}), ends ? 0 : 1)
        << k.name;
    exec("DELETE FROM sessions");
  }
}

}  // namespace
}  // namespace kel::accounts
