// Two-step sign-in: set-up, confirmation, switching off, the shared re-check throttle
// and the administrators' reset.
#include <gtest/gtest.h>

#include "internal/api/accounts/auth_testing.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
using testing::Browser;

// Signs one ordinary user in through the fixture's own session, so a call made without a Browser
// acts as that user. Tests that need a second person or device make their own Browser, which
// leaves this session untouched.
class TwoStep : public testing::AuthSite {
 protected:
  int64_t id = 0;
  void SetUp() override {
    AuthSite::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this check is what
    // stops the rest from running on a half-built site.
    if (HasFatalFailure()) return;
    id = makeUser("op.1", "op-password-1");
    ASSERT_EQ(call("POST", "/auth/login", login("op.1", "op-password-1")).Status(), 200);
  }
  // Asks for a new secret and returns it, or an empty string if the request was refused. It uses
  // EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a function
  // that returns a string.
  std::string setup(std::string_view password = "op-password-1") {
    Response w = call("POST", "/auth/two-factor/setup", "{\"password\":" + json(password) + "}");
    EXPECT_EQ(w.Status(), 200) << w.Body();
    return w.Status() == 200 ? std::string(body(w).at("secret").as_string()) : "";
  }
};

// Walks one account through the whole cycle: pending, replaced, confirmed, switched off, then
// pending and dropped. Each step relies on the state the previous one left, so the order matters.
TEST_F(TwoStep, SetUpConfirmAndSwitchOff) {
  Response wrong = call("POST", "/auth/two-factor/setup", "{\"password\":\"nope\"}");
  EXPECT_EQ(wrong.Status(), 422);
  EXPECT_EQ(field(wrong), "password");

  Response w = call("POST", "/auth/two-factor/setup", "{\"password\":\"op-password-1\"}");
  ASSERT_EQ(w.Status(), 200);
  std::string first(body(w).at("secret").as_string());
  EXPECT_EQ(first.size(), 32u);
  // The whole address is compared as text, so a change in the order of the query parameters fails
  // here even if an app would still read it.
  EXPECT_EQ(body(w).at("uri").as_string(),
            "otpauth://totp/Kelvanor:op.1?digits=6&issuer=Kelvanor&period=30&secret=" + first);
  std::string second = setup();  // replaces the pending one
  ASSERT_NE(first, second);

  const std::string kEnable =
      "That code is not correct. Check the clock on your phone and try the next code.";
  // The code is computed from the first secret, which the second set-up replaced, so it must fail
  // although that secret was once handed out.
  w = call("POST", "/auth/two-factor/enable", "{\"code\":\"" + totpCode(first) + "\"}");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "code");
  EXPECT_EQ(body(w).at("error").at("details").at(0).at("message").as_string(), kEnable);
  // Kept in a variable because the very same code is tried again at sign-in below.
  std::string confirming = totpCode(second);
  EXPECT_EQ(call("POST", "/auth/two-factor/enable", "{\"code\":\"" + confirming + "\"}").Status(),
            204);
  EXPECT_EQ(auditCount("two_factor_on", "entity_id = '" + std::to_string(id) + "'"), 1);
  EXPECT_TRUE(body(call("GET", "/auth/me")).at("user").at("twoFactor").as_bool());
  // Already on: neither set-up nor enable.
  w = call("POST", "/auth/two-factor/setup", "{\"password\":\"op-password-1\"}");
  EXPECT_EQ(body(w).at("error").at("details").at(0).at("message").as_string(),
            "Two-step sign-in is already on");
  EXPECT_EQ(call("POST", "/auth/two-factor/enable", "{\"code\":\"" + totpCode(second, 1) + "\"}")
                .Status(),
            422);

  // The confirming code cannot sign in.
  Browser other;
  // The password is right here, so the refusal can only come from the code.
  EXPECT_EQ(code(call(other, "POST", "/auth/login", login("op.1", "op-password-1", confirming))),
            "TWO_FACTOR_INVALID");

  // With the right password and a wrong code the error must name the code field, and two-step
  // sign-in has to stay on for the next call to switch it off.
  w = call("POST", "/auth/two-factor/disable",
           "{\"password\":\"op-password-1\",\"code\":\"000000\"}");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "code");
  EXPECT_EQ(call("POST", "/auth/two-factor/disable",
                 "{\"password\":\"op-password-1\",\"code\":\"" + totpCode(second) + "\"}")
                .Status(),
            204);
  EXPECT_FALSE(body(call("GET", "/auth/me")).at("user").at("twoFactor").as_bool());
  EXPECT_EQ(auditCount("two_factor_off", "entity_id = '" + std::to_string(id) + "'"), 1);

  // A pending set-up goes with the password alone.
  setup();
  EXPECT_EQ(call("POST", "/auth/two-factor/disable", "{\"password\":\"op-password-1\"}").Status(),
            204);
  // Counts the whole table, so it proves that neither the confirmed secret from earlier nor the
  // pending one left a row behind.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM user_totp"), 0);
}

// Uses up the re-check allowance on one route, then shows that the lock covers the right password
// too, is shared with a direct check, and ends with time.
TEST_F(TwoStep, WrongPasswordsLockEveryReCheck) {
  for (int i = 1; i <= 5; ++i) {
    Response w = call("POST", "/auth/two-factor/setup", "{\"password\":\"wrong\"}");
    // Attempts 1 to 4 answer 422; the fifth reaches the limit and is itself answered 429, not just
    // the one after it.
    EXPECT_EQ(w.Status(), i < 5 ? 422 : 429) << i;
  }
  Response w = call("POST", "/auth/two-factor/setup", "{\"password\":\"op-password-1\"}");
  EXPECT_EQ(w.Status(), 429);
  // 900 seconds is the full 15 minutes, since the test has not moved the clock after the attempt
  // that locked.
  EXPECT_EQ(w.Header().Get("Retry-After"), "900");
  // The counter is the one other password confirmations use.
  EXPECT_FALSE(accounts->CheckPasswordLimited(ctx, srv->rechecks(), id, "op-password-1"));
  // One second past the 15 minutes, so the check does not depend on whether the last instant still
  // counts as locked.
  clock.Advance(15min + 1s);
  EXPECT_TRUE(accounts->CheckPasswordLimited(ctx, srv->rechecks(), id, "op-password-1"));
  setup();
}

// Tries the reset as three callers in turn: the user, an administrator with an end date on the
// access, and a full administrator. The first two must be refused before the third succeeds,
// because the success removes the row they would act on.
TEST_F(TwoStep, AdministratorsResetIt) {
  setup();
  // The second call replaces the first secret, so only the one returned here can confirm.
  std::string secret = setup();
  ASSERT_EQ(
      call("POST", "/auth/two-factor/enable", "{\"code\":\"" + totpCode(secret) + "\"}").Status(),
      204);
  std::string path = "/admin/users/" + std::to_string(id) + "/reset-two-factor";
  EXPECT_EQ(call("POST", path).Status(), 403) << "not for users";

  int64_t admin = makeUser("boss", "boss-password-1", "admin");
  int64_t support = makeUser("helper", "helper-password-1", "admin");
  // An end date is what sets this administrator apart from the other. It lies 24 hours ahead, so
  // the sign-in still works and the 403 below is about the kind of account, not about expired
  // access.
  exec("UPDATE users SET access_until = $2 WHERE id = $1", {support, clock.Now() + 24h});
  Browser helper;
  ASSERT_EQ(call(helper, "POST", "/auth/login", login("helper", "helper-password-1")).Status(),
            200);
  Response w = call(helper, "POST", path);
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w),
            "Tolvane support cannot change accounts, API keys or directory sign-in. Ask the "
            "plant's administrator.");

  Browser boss;
  ASSERT_EQ(call(boss, "POST", "/auth/login", login("boss", "boss-password-1")).Status(), 200);
  // Asked as the full administrator, so the bad id is what gets answered: an id that is not a
  // number gives 404, not 400.
  EXPECT_EQ(call(boss, "POST", "/admin/users/abc/reset-two-factor").Status(), 404);
  EXPECT_EQ(call(boss, "POST", path).Status(), 204);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM user_totp"), 0);
  // The audit row names the administrator as user_id and the affected account as entity_id. The
  // entity id is compared as quoted text, the user id as a number.
  EXPECT_EQ(auditCount("two_factor_off", "user_id = " + std::to_string(admin) +
                                             " AND entity_id = '" + std::to_string(id) + "'"),
            1);
}

}  // namespace
}  // namespace kel::api
