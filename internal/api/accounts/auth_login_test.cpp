// Sign-in with a password: the session cookie, answers that do not tell accounts
// apart, the three throttles, two-step codes, one-time and support accounts, relay
// requests and the upgrade of old hashes.
#include <crypt.h>
#include <gtest/gtest.h>

#include "internal/api/accounts/auth_testing.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
using testing::Browser;

class Login : public testing::AuthSite {
 protected:
  // A browser at a given address. Failures are counted by address, so tests use this to keep their
  // counts apart or to make them meet on purpose.
  Browser from(std::string ip) {
    Browser b;
    b.remote = ip + ":40000";
    return b;
  }
};

// The full lock of 15 minutes, which is the same time as the Retry-After of 900 seconds.
const std::string kLocked15 = "Too many failed attempts. Try again in 15 minutes.";

TEST_F(Login, SignsInWithTheSessionCookie) {
  int64_t id = makeUser("anna", "anna-password-1");
  struct Case {
    std::string name;
    bool tls;
    std::string slot;
  } cases[] = {{"plain", false, ""}, {"tls", true, ""}, {"tab slot", false, "tab1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b;
    b.tls = c.tls;
    b.slot = c.slot;
    // Typed as "Anna" for the account "anna": the case of the name does not matter.
    Response w = call(b, "POST", "/auth/login", login("Anna", "anna-password-1"));
    ASSERT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(body(w).at("user").at("id").as_int64(), id);
    std::vector<std::string> set = testing::SetCookies(w);
    // A tab slot gets its own cookie as well as the plain one. The slot's cookie comes first, so
    // back() is the plain cookie in each case.
    ASSERT_EQ(set.size(), c.slot.empty() ? 1u : 2u);
    const std::string& plain = set.back();
    EXPECT_EQ(plain.rfind("tolvane_session=", 0), 0u) << plain;
    if (!c.slot.empty()) {
      EXPECT_EQ(set.front().rfind("tolvane_session_tab1=", 0), 0u);
    }
    for (const std::string& s : set) {
      EXPECT_NE(s.find("; HttpOnly"), std::string::npos) << s;
      EXPECT_NE(s.find("; SameSite=Strict"), std::string::npos) << s;
      EXPECT_NE(s.find("; Path=/"), std::string::npos) << s;
      // Secure must be there over TLS and must be absent without it, because a browser would not
      // send such a cookie back over plain HTTP.
      EXPECT_EQ(s.find("Secure") != std::string::npos, c.tls) << s;
    }
    EXPECT_EQ(call(b, "GET", "/auth/me").Status(), 200);
  }
  // One audit line for each of the three cases above.
  EXPECT_EQ(auditCount("login", "details->>'ip' = '127.0.0.1' AND user_id = " + std::to_string(id)),
            3);
  EXPECT_FALSE(scalar<std::optional<core::WallTime>>("SELECT last_login FROM users WHERE id = $1",
                                                     {id}) == std::nullopt);
}

TEST_F(Login, RefusalsDoNotTellAccountsApart) {
  makeUser("anna", "anna-password-1", "user", "anna@plant.local");
  int64_t gone = makeUser("gone", "gone-password-1");
  exec("UPDATE users SET disabled = true WHERE id = $1", {gone});
  struct Case {
    std::string name, user, password;
    std::string reason;
    // A wrong password or an unknown name counts as a failure. The right password of a disabled
    // account does not, though its answer is the same.
    bool counted;
  } cases[] = {
      {"wrong password", "anna", "nope-nope-nope", "password", true},
      {"unknown account", "nobody", "anna-password-1", "password", true},
      {"unknown address", "nobody@plant.local", "anna-password-1", "password", true},
      {"disabled, right password", "gone", "gone-password-1", "disabled", false},
      {"NUL in the name", std::string("anna\0", 5), "anna-password-1", "password", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b = from("127.0.0." + std::to_string(10 + n++));
    size_t keys = srv->throttle().Size();
    Response w = call(b, "POST", "/auth/login", login(c.user, c.password));
    EXPECT_EQ(w.Status(), 401);
    EXPECT_EQ(code(w), "INVALID_CREDENTIALS");
    EXPECT_EQ(message(w), "Invalid username or password");
    EXPECT_EQ(srv->throttle().Size() - keys, c.counted ? 1u : 0u);
    EXPECT_EQ(b.cookies.size(), 0u);
    // The cause that the answer hides is kept for administrators in the audit log, where a
    // disabled account can be told from a wrong password.
    EXPECT_EQ(scalar<std::string>("SELECT details->>'reason' FROM audit_log WHERE action = "
                                  "'login_failed' ORDER BY id DESC LIMIT 1"),
              c.reason);
  }
  // The typed name is cleaned before it is written down.
  Browser b = from("127.0.0.99");
  // The line break and the \x01 are dropped, leaving "evil" and 80 x, 84 characters. The first 64
  // are kept, which is "evil" and 60 x, and an ellipsis marks the cut.
  call(b, "POST", "/auth/login",
       login(std::string("ev\nil\x01") + std::string(80, 'x'), "pw-pw-pw-pw"));
  EXPECT_EQ(scalar<std::string>("SELECT username FROM audit_log ORDER BY id DESC LIMIT 1"),
            "evil" + std::string(60, 'x') + "…");
}

TEST_F(Login, TwentiethFailureFromOneAddressLocksIt) {
  makeUser("anna", "anna-password-1");
  Browser a = from("127.0.0.7");
  for (int i = 1; i <= 20; ++i) {
    // Other names each time, so no account key reaches its own limit of 5.
    Response w = call(a, "POST", "/auth/login", login("guess" + std::to_string(i), "wrong-guess"));
    if (i < 20) {
      ASSERT_EQ(w.Status(), 401) << i;
      continue;
    }
    // The twentieth failure is itself answered with the lock; the client does not see one more 401
    // first.
    EXPECT_EQ(w.Status(), 429);
    EXPECT_EQ(code(w), "ACCOUNT_LOCKED");
    EXPECT_EQ(w.Header().Get("Retry-After"), "900");
    EXPECT_EQ(message(w), kLocked15);
    EXPECT_EQ(body(w).at("error").at("details").at("retryAfterSeconds").as_int64(), 900);
  }
  // Locked before any password work: the right password is refused and nothing is
  // written down.
  int64_t refusals = auditCount("login_failed");
  // The count of refusals was taken just before, so the check below shows that this attempt added
  // no line.
  Response w = call(a, "POST", "/auth/login", login("anna", "anna-password-1"));
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(auditCount("login_failed"), refusals);
  Browser b = from("127.0.0.8");
  // The lock is on the address and not on the account: Anna gets in from another one with the same
  // password.
  EXPECT_EQ(call(b, "POST", "/auth/login", login("anna", "anna-password-1")).Status(), 200);

  clock.Advance(14min);
  w = call(a, "POST", "/auth/login", login("anna", "anna-password-1"));
  EXPECT_EQ(w.Status(), 429);
  // 14 of the 15 minutes have passed on the test clock, so 60 seconds are left.
  EXPECT_EQ(w.Header().Get("Retry-After"), "60");
  EXPECT_EQ(message(w), "Too many failed attempts. Try again in 1 minutes.");
  // One second past the end, so the result does not hang on whether the last moment still counts
  // as locked.
  clock.Advance(1min + 1s);
  EXPECT_EQ(call(a, "POST", "/auth/login", login("anna", "anna-password-1")).Status(), 200);
}

TEST_F(Login, FifthFailureLocksTheAccountForThatAddressOnly) {
  int64_t id = makeUser("anna", "anna-password-1", "user", "Anna@Plant.local");
  Browser a = from("127.0.0.20");
  // By name and by address alike: one account, one key.
  const char* typed[] = {"anna", "anna@plant.local", "ANNA", "anna", "anna@plant.local"};
  for (int i = 0; i < 5; ++i) {
    Response w = call(a, "POST", "/auth/login", login(typed[i], "wrong-password"));
    // The first four failures give 401 and the fifth, with i at 4, already gives 429.
    EXPECT_EQ(w.Status(), i < 4 ? 401 : 429) << i;
  }
  // All five lines carry the account's own name, also where the address or "ANNA" was typed.
  EXPECT_EQ(auditCount("login_failed", "username = 'anna' AND user_id = " + std::to_string(id)), 5);
  Response w = call(a, "POST", "/auth/login", login("anna", "anna-password-1"));
  EXPECT_EQ(w.Status(), 429);
  // This lock is written down with its reason, unlike the lock on an address, which refuses before
  // anything is logged.
  EXPECT_EQ(
      scalar<std::string>("SELECT details->>'reason' FROM audit_log ORDER BY id DESC LIMIT 1"),
      "locked");
  Browser b = from("127.0.0.21");
  EXPECT_EQ(call(b, "POST", "/auth/login", login("anna", "anna-password-1")).Status(), 200);

  // Clears the lock for the account although the call names no address. The clock has not moved,
  // so the next sign-in cannot succeed by waiting.
  accounts->unlockAccount(id);
  EXPECT_EQ(call(a, "POST", "/auth/login", login("anna", "anna-password-1")).Status(), 200);
}

TEST_F(Login, AccountStatesAfterARightPassword) {
  int64_t once = makeUser("once", "once-password-1");
  int64_t support = makeUser("support", "support-password-1", "admin");
  int64_t held = makeUser("held", "held-password-1");
  // The times are set from the test clock, which the server uses as well. One second in the past
  // is enough to be over.
  exec("UPDATE users SET one_time_until = $2 WHERE id = $1", {once, clock.Now() - 1s});
  exec("UPDATE users SET access_until = $2 WHERE id = $1", {support, clock.Now() - 1s});
  // This lock is in the account's row and not in a throttle, so it holds from the first attempt
  // and for whatever address asks.
  exec("UPDATE users SET locked_until = $2 WHERE id = $1", {held, clock.Now() + 10min});
  struct Case {
    std::string user, password;
    int status;
    std::string code, message;
  } cases[] = {
      {"once", "once-password-1", 401, "ONE_TIME_EXPIRED",
       "This one-time password has expired. Ask Tolvane for a new one."},
      {"support", "support-password-1", 401, "ACCESS_ENDED",
       "This support access has ended. Ask the plant's administrator to allow it again."},
      {"held", "held-password-1", 429, "ACCOUNT_LOCKED",
       "Too many failed attempts. Try again in 10 minutes."},
  };
  // The password is right in each case, so the answer may say what is wrong with the account. A
  // wrong password gets the common refusal instead.
  for (const Case& c : cases) {
    Response w = call("POST", "/auth/login", login(c.user, c.password));
    EXPECT_EQ(w.Status(), c.status) << c.user;
    EXPECT_EQ(code(w), c.code) << c.user;
    EXPECT_EQ(message(w), c.message) << c.user;
  }
  // A one-time password still in time signs in.
  exec("UPDATE users SET one_time_until = $2 WHERE id = $1", {once, clock.Now() + 1h});
  EXPECT_EQ(call("POST", "/auth/login", login("once", "once-password-1")).Status(), 200);
}

TEST_F(Login, TwoStepCodesWorkOnce) {
  int64_t id = makeUser("anna", "anna-password-1");
  std::string secret = auth::NewTOTPSecret();
  // Sets two-step sign-in up through the store: first the pending secret, then the step that turns
  // it on, which needs the stored form read back in between.
  ASSERT_FALSE(store::SetTOTPPending(ctx, pool(), totpBox, id, secret));
  ASSERT_FALSE(
      store::EnableTOTP(ctx, pool(), id, 0, store::GetTOTP(ctx, pool(), totpBox, id)->Stored));

  size_t keys = srv->loginLock().Size();
  Response w = call("POST", "/auth/login", login("anna", "anna-password-1"));
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(code(w), "TWO_FACTOR_REQUIRED");
  EXPECT_EQ(message(w), "Enter the code from your authenticator app");
  EXPECT_EQ(srv->loginLock().Size(), keys) << "a missing code counts nothing";
  // The right password alone must not open a session on an account with two-step sign-in.
  EXPECT_TRUE(browser.cookies.empty());

  // Computed once and used by both browsers, so the second one sends exactly the code the first
  // has used up.
  std::string now = totpCode(secret);
  Browser first, second;
  EXPECT_EQ(call(first, "POST", "/auth/login", login("anna", "anna-password-1", now)).Status(),
            200);
  // The password and the code are both right; the only thing wrong is that the code was already
  // accepted once.
  w = call(second, "POST", "/auth/login", login("anna", "anna-password-1", now));
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(code(w), "TWO_FACTOR_INVALID");
  EXPECT_EQ(message(w), "That code is not correct");
  EXPECT_TRUE(second.cookies.empty());
  // An earlier step is never good again; the next one is, typed with a space.
  EXPECT_EQ(code(call(second, "POST", "/auth/login",
                      login("anna", "anna-password-1", totpCode(secret, -1)))),
            "TWO_FACTOR_INVALID");
  std::string next = totpCode(secret, 1);
  // Sent as people read it from the app: "123456" would go out as "123 456", and the space must be
  // ignored.
  EXPECT_EQ(call(second, "POST", "/auth/login",
                 login("anna", "anna-password-1", next.substr(0, 3) + " " + next.substr(3)))
                .Status(),
            200);
  // The two are the repeated code and the earlier one. The missing code at the start is not among
  // them.
  EXPECT_EQ(auditCount("login_failed", "details->>'reason' = 'code'"), 2);
}

TEST_F(Login, RelayRequestsHaveAKeyOfTheirOwn) {
  makeUser("anna", "anna-password-1");
  makeUser("boss", "boss-password-1", "admin");
  // The test header that makes the server take a request as coming through the relay.
  testing::RequestSpec::HeaderList relay{{"X-Test-Relay", "1"}};
  for (int i = 0; i < 5; ++i) {
    // A new address each time, so neither an address key nor an account key for one address can
    // fill up. Only a key shared by the relay's requests reaches five.
    Browser b = from("127.0.1." + std::to_string(i));
    Response w = call(b, "POST", "/auth/login", login("anna", "wrong-password"), relay);
    // The fifth failure is still a plain 401 here; the lock shows only on the next request.
    EXPECT_EQ(w.Status(), 401) << i;
  }
  EXPECT_EQ(auditCount("login_failed", "details->>'remote' = 'true'"), 5);
  // Five failures through the relay lock the account for every relay request ...
  Browser sixth = from("127.0.1.9");
  Response w = call(sixth, "POST", "/auth/login", login("anna", "anna-password-1"), relay);
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(
      scalar<std::string>("SELECT details->>'reason' FROM audit_log ORDER BY id DESC LIMIT 1"),
      "locked_remote");
  // ... but not at the plant.
  EXPECT_EQ(call(sixth, "POST", "/auth/login", login("anna", "anna-password-1")).Status(), 200);

  // Administrators from outside need two-step sign-in unless the site allows otherwise.
  w = call("POST", "/auth/login", login("boss", "boss-password-1"), relay);
  // The password is right but there is no session. This is needsTwoStepRemote at work: an
  // administrator, through the relay, with no setting that allows the password alone.
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(code(w), "TWO_STEP_REQUIRED_REMOTE");
  EXPECT_TRUE(browser.cookies.empty());
  // The value must be JSON true, and it takes effect on the next sign-in.
  exec("INSERT INTO settings (key, value) VALUES ('remote_admin_password_only', 'true')");
  EXPECT_EQ(call("POST", "/auth/login", login("boss", "boss-password-1"), relay).Status(), 200);
  // Only the last sign-in counts: Anna's success came without the relay, and the first one for
  // boss was refused.
  EXPECT_EQ(auditCount("login", "details->>'remote' = 'true'"), 1);
}

TEST_F(Login, OldBcryptHashesAreUpgraded) {
  int64_t id = makeUser("anna", "placeholder-1");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 is the lowest that bcrypt allows and keeps the test quick. With no random bytes given,
  // the library fetches its own.
  ASSERT_TRUE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt));
  // crypt_r needs this block zeroed before its first use. Its result points into the block, so it
  // is copied into a string.
  crypt_data data{};
  std::string bcrypt = crypt_r("anna-password-1", salt, &data);
  exec("UPDATE users SET password_hash = $2 WHERE id = $1", {id, bcrypt});
  ASSERT_EQ(call("POST", "/auth/login", login("anna", "anna-password-1")).Status(), 200);
  std::string now = scalar<std::string>("SELECT password_hash FROM users WHERE id = $1", {id});
  // The upgrade happens during a successful sign-in, the one time when the server has the plain
  // password to hash anew.
  EXPECT_EQ(now.rfind("$argon2id$", 0), 0u);
  // The new hash must be of the same password, or the user would be shut out at the next sign-in.
  EXPECT_TRUE(hasher.CheckPassword(now, "anna-password-1"));
}

}  // namespace
}  // namespace kel::api
