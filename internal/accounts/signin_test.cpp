/*
 * Drives first set-up and password sign-in against a migrated test database and reads the results
 * back from the users and audit_log tables. Sign-ins go through one helper, so they come from one
 * address and share two throttles with a limit of four failures. Because the throttles keep their
 * counts within a test, the order of the attempts matters: the refusals come first, then a success
 * that clears the address, then the failures that lock it.
 */
#include "internal/accounts/signin.hpp"

#include <functional>

#include "internal/accounts/testing.hpp"
#include "internal/secretbox/secretbox.hpp"
#include "internal/store/totp.hpp"

namespace kel::accounts {
namespace {

using testing::AccountsTest;
using namespace std::chrono_literals;

constexpr std::string_view kRight = "Plant-Case-Pass-2026";

class SignInChanges : public AccountsTest {
 protected:
  // The fixture's Env has no directory box, so it is added here. Env holds only a pointer, which
  // is why the box is a member of the fixture and no local.
  Env signInEnv() {
    Env e = env();
    e.directoryBox = &dirBox;
    return e;
  }
  // The braces fill SignInRequest in its declared order, with an empty two-step code. The rule
  // names every administrator, remote or not.
  Result<store::User> signIn(std::string name, std::string password, bool remote = false) {
    return SignIn(ctx, signInEnv(), {name, password, "", "10.0.0.9", remote},
                  {byAddress, byAccount}, totp,
                  [](const store::User& u) { return u.Role == "admin"; });
  }
  int64_t failed(std::string_view reason) {
    return count(
        "SELECT count(*) FROM audit_log WHERE action = 'login_failed' AND details->>'reason' = $1",
        {reason});
  }

  secretbox::Box dirBox = secretbox::Box::New("test-secret", secretbox::kPurposeDirectorySettings);
  store::TOTPBox totp{"test-secret"};
  // The clock is a member of the base class and so exists before the throttles that use it. No
  // test here moves it, so the 15 minutes never run out.
  auth::Throttle byAddress{4, 15min, clock}, byAccount{4, 15min, clock};
};

TEST_F(SignInChanges, TheFirstAdministratorIsMadeOnce) {
  EXPECT_EQ(refusal(SetUpFirstAdmin(ctx, env(), "a b", kRight)), "VALIDATION_FAILED:username");
  EXPECT_EQ(refusal(SetUpFirstAdmin(ctx, env(), "root", "short")), "VALIDATION_FAILED:password");
  auto root = SetUpFirstAdmin(ctx, env(), " root ", kRight);
  ASSERT_TRUE(root) << root.err().Text();
  EXPECT_EQ(root->Username, "root");
  EXPECT_EQ(root->Role, "admin");
  EXPECT_EQ(refusal(SetUpFirstAdmin(ctx, env(), "other", kRight)), "SETUP_DONE");
  // One row after four calls: the refused set-ups left no account behind.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE details->>'firstRun' = 'true'"), 1);
  EXPECT_EQ(reloads, 1);
}

// Each refusal after the password step leaves its reason in the log; the right password
// signs in, records it and forgets the failures counted so far.
TEST_F(SignInChanges, RefusalsLeaveTheirReason) {
  // makeUser stores "-" as the hash, which no password matches, so each account gets this real
  // one.
  auto hash = hasher.HashPassword(kRight);
  ASSERT_TRUE(hash);
  for (std::string_view n : {"ann", "off", "gone", "once", "root"}) {
    const int64_t id = makeUser(n, n == "root" ? "admin" : "user");
    exec("UPDATE users SET password_hash = $2 WHERE id = $1", {id, *hash});
  }
  exec("UPDATE users SET disabled = true WHERE username = 'off'");
  exec("UPDATE users SET access_until = now() - interval '1 hour' WHERE username = 'gone'");
  exec("UPDATE users SET one_time_until = now() - interval '1 hour' WHERE username = 'once'");
  const std::string right(kRight);
  struct {
    const char* name;
    std::string user, password;
    bool remote;
    std::string refusal, reason;
  } cases[] = {
      {"an unknown name", "nobody", right, false, "INVALID_CREDENTIALS", "password"},
      {"a wrong password", "ann", "Wrong-Case-Pass-2026", false, "INVALID_CREDENTIALS", "password"},
      {"a disabled account", "off", right, false, "INVALID_CREDENTIALS", "disabled"},
      {"support access that ended", "gone", right, false, "ACCESS_ENDED", "access_ended"},
      {"a one-time password that ran out", "once", right, false, "ONE_TIME_EXPIRED",
       "one_time_expired"},
      {"an administrator from outside", "root", right, true, "TWO_STEP_REQUIRED_REMOTE",
       "two_step_required_remote"},
  };
  for (const auto& c : cases) {
    // Two cases share the reason "password", so the growth is compared and not the total.
    const int64_t before = failed(c.reason);
    EXPECT_EQ(refusal(signIn(c.user, c.password, c.remote)), c.refusal) << c.name;
    EXPECT_EQ(failed(c.reason), before + 1) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'login'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE last_login IS NOT NULL"), 0);

  auto ann = signIn(" ann ", right);
  ASSERT_TRUE(ann) << ann.err().Text();
  EXPECT_EQ(ann->Username, "ann");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'login' AND "
                  "details->>'ip' = '10.0.0.9'"),
            1);
  // Zero means not locked. The count below has to start from nothing for the fourth failure to be
  // the one that locks.
  EXPECT_EQ(byAddress.Locked("10.0.0.9"), core::Duration(0));

  // The address locks on its fourth failure, and is then refused before any check.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(refusal(signIn("ann", "Wrong-Case-Pass-2026")), "INVALID_CREDENTIALS") << i;
  // Failures one to three answered INVALID_CREDENTIALS; the fourth reaches the limit and itself
  // reports the lock.
  EXPECT_EQ(refusal(signIn("ann", "Wrong-Case-Pass-2026")), "locked");
  const int64_t refusals = failed("password");
  EXPECT_EQ(refusal(signIn("ann", right)), "locked");
  EXPECT_EQ(failed("password"), refusals) << "an address that is locked costs no check";
  EXPECT_TRUE(gate->calls.empty());
}

}  // namespace
}  // namespace kel::accounts
