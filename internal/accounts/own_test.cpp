/*
 * Drives the password change, the idle choice, the profile change and the repeated password check
 * through SQL tables, a clock the tests move by hand and a gate that records its calls. Each test
 * walks a table of cases in order on shared accounts, so failures counted by one row decide what
 * later rows get; rows cannot be reordered or run alone. Refusals are compared as short texts,
 * while session counts, audit rows and the gate's calls show what a change left behind. Moving the
 * clock 16 minutes on lifts a lock.
 */
#include "internal/accounts/own.hpp"

#include <functional>

#include "internal/accounts/testing.hpp"

namespace kel::accounts {
namespace {

using testing::AccountsTest;

constexpr std::string_view kPassword = "Plant-Case-Pass-2026";

class OwnAccountChanges : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function; without this check the
    // lines below would run on a half-made fixture.
    if (HasFatalFailure()) return;
    ann = makeUser("ann");
    auto h = hasher.HashPassword(kPassword);
    ASSERT_TRUE(h);
    exec("UPDATE users SET password_hash = $2 WHERE id = $1", {ann, *h});
    // s1 is the acting session that the password changes name as KeepSession; s2 is the one a
    // successful change has to end.
    for (std::string_view s : {"s1", "s2"})
      ASSERT_FALSE(store::CreateSession(ctx, pool(), s, ann, clock.Now() + std::chrono::hours(1),
                                        "10.0.0.1"));
  }
  // Counts by user alone, without looking at the expiry; the 16-minute clock step stays inside the
  // one-hour sessions anyway.
  int64_t sessions() { return count("SELECT count(*) FROM sessions WHERE user_id = $1", {ann}); }
  int64_t ann = 0;
};

// The re-checks lock after three failures; a refusal keeps the password, the sessions
// and the audit log as they were.
TEST_F(OwnAccountChanges, APasswordChangeEndsTheOtherSessionsOnlyWhenItIsMade) {
  // A second account, so that its refusal adds nothing to the failures counted for ann.
  const int64_t dora = makeUser("dora");
  exec("UPDATE users SET auth_source = 'directory' WHERE id = $1", {dora});
  auto change = [&](int64_t id, std::string current, std::string next,
                    std::optional<std::string> hint = {}) {
    return refusal(ChangePassword(ctx, env(), id, {current, next, hint, "s1"}));
  };
  const std::string good(kPassword), fresh = "Another-Case-Pass-2026";
  // The first wrong password counts one failure, and the rows after it give the right one, which
  // clears it. That is why "wrong twice" is still an ordinary refusal and the third one locks; had
  // the first failure been kept, "wrong twice" would be number three and lock already.
  struct {
    const char* name;
    std::function<std::string()> change;
    std::string refusal;
  } cases[] = {
      {"a directory account", [&] { return change(dora, good, fresh); },
       "VALIDATION_FAILED:currentPassword"},
      {"a wrong current password", [&] { return change(ann, "wrong", fresh); },
       "VALIDATION_FAILED:currentPassword"},
      {"a weak new one", [&] { return change(ann, good, "short"); },
       "VALIDATION_FAILED:newPassword"},
      {"the same one", [&] { return change(ann, good, good); }, "VALIDATION_FAILED:newPassword"},
      {"a hint that tells it", [&] { return change(ann, good, fresh, "another-case-pass-2026!"); },
       "VALIDATION_FAILED:hint"},
      {"wrong once", [&] { return change(ann, "wrong", fresh); },
       "VALIDATION_FAILED:currentPassword"},
      {"wrong twice", [&] { return change(ann, "wrong", fresh); },
       "VALIDATION_FAILED:currentPassword"},
      {"wrong a third time", [&] { return change(ann, "wrong", fresh); }, "locked"},
      {"right, but locked", [&] { return change(ann, good, fresh); }, "locked"},
  };
  // The sessions are counted after each row, so a refusal that ends one is reported under its own
  // name.
  for (const auto& c : cases) {
    EXPECT_EQ(c.change(), c.refusal) << c.name;
    EXPECT_EQ(sessions(), 2) << c.name;
  }
  EXPECT_EQ(auditRows(), 0);
  EXPECT_TRUE(gate->calls.empty()) << ::testing::PrintToString(gate->calls);

  // Sixteen minutes outlast the lock, so the password that was just refused as locked now goes
  // through.
  clock.Advance(std::chrono::minutes(16));
  auto after = ChangePassword(ctx, env(), ann, {good, fresh, "the usual", "s1"});
  ASSERT_TRUE(after) << after.err().Text();
  EXPECT_EQ(after->PasswordHint, "the usual");
  // The returned account must carry the new hash, not the one read before the change.
  EXPECT_TRUE(hasher.CheckPassword(after->PasswordHash, fresh));
  const std::string a = std::to_string(ann);
  // The order is part of the check: the other sessions are ended first, then the cutoff is set,
  // and both calls spare s1.
  EXPECT_EQ(gate->calls, (std::vector<std::string>{"end " + a + " s1", "cutoff " + a + " s1 @1"}));
  // Read with the next count: s1 is still there and is the only row left, so it was s2 that went.
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = $1 AND id = 's1'", {ann}), 1);
  EXPECT_EQ(sessions(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'password_change' AND "
                  "user_id = $1",
                  {ann}),
            1);
}

TEST_F(OwnAccountChanges, IdleAndProfileRefusalsKeepNothing) {
  const Actor me{ann, "ann"};
  // Both helpers return closures holding copies of their arguments, because the table calls them
  // after the temporaries they were built from are gone.
  auto idle = [&](bool kiosk, IdleChoice c) {
    return [this, me, kiosk, c] { return refusal(SetIdle(ctx, env(), me, kiosk, c)); };
  };
  auto profile = [&](ProfileChange p) {
    return [this, me, p] { return refusal(UpdateProfile(ctx, env(), me, p)); };
  };
  // The braces fill IdleChoice as UseSite, Enabled, Minutes and ProfileChange as DisplayName,
  // Email, Phone, Password, Hint. 1441 minutes is one more than the 1440 of a day. The last row
  // gives the right password, so it gets as far as the hint check.
  struct {
    const char* name;
    std::function<std::string()> change;
    std::string refusal;
  } cases[] = {
      {"a kiosk's idle sign-out", idle(true, {false, true, 30}), "VALIDATION_FAILED:enabled"},
      {"no minutes", idle(false, {false, true, 0}), "VALIDATION_FAILED:minutes"},
      {"more than a day", idle(false, {false, true, 1441}), "VALIDATION_FAILED:minutes"},
      {"a long name", profile({std::string(101, 'n'), "", "", "", {}}),
       "VALIDATION_FAILED:displayName"},
      {"two addresses", profile({"Ann", "a@b.com, c@d.com", "", "", {}}),
       "VALIDATION_FAILED:email"},
      {"a long phone number", profile({"Ann", "", std::string(41, '1'), "", {}}),
       "VALIDATION_FAILED:phone"},
      {"a hint without the password", profile({"Ann", "", "", "wrong", "my cat"}),
       "VALIDATION_FAILED:password"},
      {"a hint that tells the password",
       profile({"Ann", "", "", std::string(kPassword), std::string(kPassword)}),
       "VALIDATION_FAILED:hint"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.change(), c.refusal) << c.name;
  EXPECT_EQ(auditRows(), 0);
  // Several refused rows carry a valid name, "Ann"; a count of zero shows that no valid part of a
  // refused change was stored.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = $1 AND (idle_enabled IS NOT NULL OR "
                  "display_name <> '' OR password_hint <> '')",
                  {ann}),
            0);

  // Switched off is still an own choice: Enabled must hold false, not none, and the 45 minutes are
  // kept.
  auto own = SetIdle(ctx, env(), me, false, {false, false, 45});
  ASSERT_TRUE(own) << own.err().Text();
  EXPECT_EQ(own->Enabled, false);
  EXPECT_EQ(own->Minutes, 45);
  // UseSite overrides the other two fields: both come back as none, and the zero minutes are not
  // refused as they were above.
  auto site = SetIdle(ctx, env(), me, false, {true, false, 0});
  ASSERT_TRUE(site) << site.err().Text();
  EXPECT_FALSE(site->Enabled || site->Minutes);
  auto u = UpdateProfile(ctx, env(), me, {" Ann ", "", "", std::string(kPassword), "my cat"});
  ASSERT_TRUE(u) << u.err().Text();
  EXPECT_EQ(u->DisplayName, "Ann");
  EXPECT_EQ(u->PasswordHint, "my cat");
  // One row for each idle choice and one for the profile change.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'update'"), 3);
  EXPECT_TRUE(gate->calls.empty());
}

// The password asked again before a weighty step: a right one forgets the failures
// before it; an empty or wrong one, and any for a disabled account, counts, until the
// third locks even the right one out; the refusal carries the caller's field and text.
TEST_F(OwnAccountChanges, APasswordAskedAgainCountsAgainstTheReChecks) {
  // dora has the right password but is disabled, so her refusals below cannot come from a wrong
  // hash.
  const int64_t dora = makeUser("dora");
  auto h = hasher.HashPassword(kPassword);
  ASSERT_TRUE(h);
  exec("UPDATE users SET password_hash = $2, disabled = true WHERE id = $1", {dora, *h});
  const std::string good(kPassword);
  auto recheck = [&](int64_t id, std::string password) {
    return refusal(RecheckPassword(ctx, env(), id, password, "password", "Not signed."));
  };
  // "wrong" and "empty" make two failures and the right password clears them, so three more are
  // needed to lock. Without the clearing, "wrong once more" would be the third and lock.
  struct {
    const char* name;
    int64_t id;
    std::string password, refusal;
  } cases[] = {
      {"wrong", ann, "wrong", "VALIDATION_FAILED:password"},
      {"empty", ann, "", "VALIDATION_FAILED:password"},
      {"right: the failures are forgotten", ann, good, ""},
      {"wrong once more", ann, "wrong", "VALIDATION_FAILED:password"},
      {"wrong twice", ann, "wrong", "VALIDATION_FAILED:password"},
      {"wrong a third time", ann, "wrong", "locked"},
      {"right, but locked", ann, good, "locked"},
      {"right for a disabled account", dora, good, "VALIDATION_FAILED:password"},
      {"an account that is gone", dora + 100, good, "not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(recheck(c.id, c.password), c.refusal) << c.name;
  // The second failure for dora, after the one in the table, called directly to see the message
  // that the short refusal text leaves out. The right password that follows is her third failure,
  // and it locks.
  const kel::Err wrong = RecheckPassword(ctx, env(), dora, "wrong", "password", "Not signed.");
  const auto* e = kel::As<core::Error>(wrong);
  ASSERT_NE(e, nullptr) << wrong.Text();
  EXPECT_EQ(e->Message, "Not signed.");
  EXPECT_EQ(recheck(dora, good), "locked");
  clock.Advance(std::chrono::minutes(16));
  EXPECT_EQ(recheck(ann, good), "");
  // The repeated check writes no audit row of its own, whether it accepts, refuses or locks.
  EXPECT_EQ(auditRows(), 0);
}

}  // namespace
}  // namespace kel::accounts
