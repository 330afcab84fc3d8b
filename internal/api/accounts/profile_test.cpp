// The own profile and the password change through the router, against PostgreSQL.
#include <gtest/gtest.h>

#include "internal/api/accounts/accounts_testing.hpp"

namespace kel::api {
namespace {

using testing::Browser;

// Must equal the password signedIn() gives its account, since the tests sign in again and confirm
// changes with it.
constexpr std::string_view kPassword = "correct horse battery";

// One signed-in account per test. The hint is read straight from the table, so a test can tell
// what was stored from what was answered.
class OwnAccount : public testing::AccountSite {
 protected:
  Browser me;
  int64_t id = 0;
  void SetUp() override {
    AccountSite::SetUp();
    if (HasFatalFailure()) return;
    me = signedIn("dora");
    id = idOf("dora");
  }
  Response profile(std::string body) { return call(me, "PUT", "/auth/profile", std::move(body)); }
  std::string hint() {
    return scalar<std::string>("SELECT password_hint FROM users WHERE id = $1", {id});
  }
};

// Repeats the text n times, so n counts characters only if s is a single one: 100 copies of "ж"
// are 200 bytes in UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Checks the limits and the address rules first, then trimming, clearing and the clash with
// another account's address.
TEST_F(OwnAccount, ProfileFieldsAreCheckedAndStored) {
  // The pairs sit on both sides of each limit: 100 characters of name pass and 101 fail, 40 of
  // phone pass and 41 fail. The two-byte letter shows that characters are counted, not bytes. An
  // empty field means no error is expected.
  struct Case {
    std::string body;
    int status;
    std::string field;
  } cases[] = {
      {"{\"displayName\":\"" + repeat("ж", 100) + "\"}", 200, ""},
      {"{\"displayName\":\"" + repeat("ж", 101) + "\"}", 422, "displayName"},
      {"{\"phone\":\"" + repeat("1", 40) + "\"}", 200, ""},
      {"{\"phone\":\"" + repeat("1", 41) + "\"}", 422, "phone"},
      {"{\"email\":\"Dora <dora@example.com>\"}", 422, "email"},
      {"{\"email\":\"dora@@example.com\"}", 422, "email"},
      {"{\"email\":\"dora.@example.com\"}", 422, "email"},
  };
  for (const Case& c : cases) {
    Response w = profile(c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body << w.Body();
    EXPECT_EQ(field(w), c.field) << c.body;
  }
  Response bad = profile("{\"email\":\"a b@example.com\"}");
  EXPECT_EQ(message(bad), "Enter one email address, such as name@example.com, or leave it empty");

  // Spaces around each value are trimmed before it is stored and audited, so " 555 " appears as
  // 555.
  Response w = profile(
      "{\"displayName\":\" Dora \",\"email\":\" dora@example.com \","
      "\"phone\":\" 555 \"}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("user").at("email").as_string(), "dora@example.com");
  EXPECT_EQ(body(w).at("user").at("displayName").as_string(), "Dora");
  EXPECT_EQ(body(w).at("passwordHint").as_string(), "");
  // The ->> operator yields text, which is why hintChanged is compared with the string 'false'.
  EXPECT_EQ(auditCount("update", fmt::format("entity_id = '{}' AND "
                                             "details->'profile'->>'email' = 'dora@example.com' "
                                             "AND details->'profile'->>'phone' = '555' AND "
                                             "details->'profile'->>'hintChanged' = 'false'",
                                             id)),
            1);
  ASSERT_EQ(profile("{\"email\":\"\"}").Status(), 200);
  // An empty address clears the column to NULL; it is not kept as an empty string.
  EXPECT_EQ(scalar<bool>("SELECT email IS NULL FROM users WHERE id = $1", {id}), true);

  makeUser("erik", kPassword, "user", "erik@example.com");
  // The stored address is in lower case and the request is partly in upper case, so the clash is
  // found regardless of case. It is a conflict, 409, and not a field error with 422.
  Response taken = profile("{\"email\":\"ERIK@example.com\"}");
  EXPECT_EQ(taken.Status(), 409);
  EXPECT_EQ(code(taken), "EMAIL_TAKEN");
  EXPECT_EQ(field(taken), "email");
}

// Follows the hint through its rules: a new one needs the password, spacing is squeezed before
// checks and storage, and clearing needs nothing. The lock comes last because it would block the
// confirmations before it.
TEST_F(OwnAccount, HintNeedsThePasswordAndMustNotHoldIt) {
  Response w = profile("{\"hint\":\"my  first\\tcat\"}");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "password");
  EXPECT_EQ(message(w), "Type your password to change the hint");

  // The doubled braces are fmt's way to print one brace. The JSON escape for a tab and the double
  // space each come back as a single space.
  w = profile(fmt::format("{{\"hint\":\"my  first\\tcat\",\"password\":\"{}\"}}", kPassword));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("passwordHint").as_string(), "my first cat");
  EXPECT_EQ(auditCount("update", "details->'profile'->>'hintChanged' = 'true'"), 1);

  ASSERT_EQ(profile("{\"displayName\":\"Dora\"}").Status(), 200);
  EXPECT_EQ(hint(), "my first cat") << "an absent hint stays";

  // The password is written here with capitals, a double space and words around it, so the check
  // has to ignore case and spacing and look inside the whole hint.
  w = profile(
      fmt::format("{{\"hint\":\"It is CORRECT  horse battery!\",\"password\":\"{}\"}}", kPassword));
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "The hint must not contain the password");
  // Raw length is 50 + 3 + 49 = 102, but the three spaces squeeze to one, giving 50 + 1 + 49 =
  // 100. The limit is therefore applied after squeezing.
  w = profile(fmt::format("{{\"hint\":\"{}\",\"password\":\"{}\"}}",
                          repeat("a", 50) + "   " + repeat("b", 49), kPassword));
  EXPECT_EQ(w.Status(), 200) << "100 characters once the spaces are squeezed";
  w = profile(fmt::format("{{\"hint\":\"{}\",\"password\":\"{}\"}}", repeat("a", 101), kPassword));
  EXPECT_EQ(message(w), "Keep the hint under 100 characters");

  // Two spaces squeeze to nothing, so this counts as clearing the hint.
  ASSERT_EQ(profile("{\"hint\":\"  \"}").Status(), 200);
  EXPECT_EQ(hint(), "") << "an empty hint clears without a password";

  // Wrong passwords for the hint lock the re-checks, answered with the hint's message.
  for (int i = 0; i < 5; ++i) {
    // All five answers are 422, the fifth too. This differs from the password change, where the
    // attempt that reaches the limit is answered 429.
    w = profile("{\"hint\":\"cat\",\"password\":\"wrong password\"}");
    EXPECT_EQ(w.Status(), 422) << i;
  }
  // The password is right now, but the re-checks are locked, so it gets the same answer as a
  // missing password and the hint stays empty.
  w = profile(fmt::format("{{\"hint\":\"cat\",\"password\":\"{}\"}}", kPassword));
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "Type your password to change the hint");
  EXPECT_EQ(hint(), "");
}

// Two browsers hold sessions of one account, and the change is made from the first. Refusals come
// before the success, and the lock after it, since a locked account could not change its password.
TEST_F(OwnAccount, PasswordChangeKeepsOnlyThisSession) {
  Browser laptop;
  ASSERT_EQ(call(laptop, "POST", "/auth/login", login("dora", kPassword)).Status(), 200);
  // The extra argument is raw JSON placed before the closing brace, so it must start with a comma
  // when given.
  auto change = [&](std::string current, std::string next, std::string extra = "") {
    return call(me, "POST", "/auth/change-password",
                fmt::format("{{\"currentPassword\":{},\"newPassword\":{}{}}}", json(current),
                            json(next), extra));
  };
  struct Case {
    std::string current, next, field, message;
  } refused[] = {
      {"wrong password", "a new long secret", "currentPassword",
       "The current password is not correct"},
      {std::string(kPassword), "short", "newPassword", "At least 10 characters"},
      {std::string(kPassword), std::string(kPassword), "newPassword",
       "Choose a password different from the current one"},
  };
  // Each case breaks one rule only; in the last two the current password is right, so the error
  // must name newPassword.
  for (const Case& c : refused) {
    Response w = change(c.current, c.next);
    EXPECT_EQ(w.Status(), 422) << c.message;
    EXPECT_EQ(field(w), c.field);
    EXPECT_EQ(message(w), c.message);
  }
  Response w = change(std::string(kPassword), "a new long secret", ",\"hint\":\"a  new\"");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_FALSE(body(w).at("user").at("mustChangePassword").as_bool());
  EXPECT_EQ(hint(), "a new");
  EXPECT_EQ(call(me, "GET", "/auth/me").Status(), 200);
  EXPECT_EQ(call(laptop, "GET", "/auth/me").Status(), 401);
  {
    // The laptop's live channels close at once, this browser's stay.
    std::lock_guard lock(mu);
    ASSERT_EQ(closedExcept.size(), 1u);
    EXPECT_EQ(closedExcept[0].first, id);
    // The laptop's session is gone and the fresh sign-in below has not happened, so the account
    // has exactly one session row and the query has one answer.
    EXPECT_EQ(closedExcept[0].second,
              scalar<std::string>("SELECT id FROM sessions WHERE user_id = $1", {id}));
  }
  // The three refused attempts left no audit row; only the change that worked did.
  EXPECT_EQ(auditCount("password_change", fmt::format("entity_id = '{}'", id)), 1);
  Browser fresh;
  EXPECT_EQ(call(fresh, "POST", "/auth/login", login("dora", "a new long secret")).Status(), 200);

  // One wrong password was already sent before the successful change. Four more still answer 422,
  // so that earlier failure no longer counts; the fifth after the change locks.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(change("nope nope nope", "another secret!").Status(), 422);
  Response locked = change("nope nope nope", "another secret!");
  EXPECT_EQ(locked.Status(), 429);
  EXPECT_EQ(code(locked), "ACCOUNT_LOCKED");
  // Even the current password is refused while the lock lasts.
  EXPECT_EQ(change("a new long secret", "another secret!").Status(), 429);
}

// The flag is set after sign-in, so a session that is already open is held back as well. The
// current password may be left out, but the old password is still refused as the new one.
TEST_F(OwnAccount, ForcedChangeWithoutTheCurrentPassword) {
  exec("UPDATE users SET must_change_password = true WHERE id = $1", {id});
  EXPECT_EQ(code(call(me, "GET", "/admin/users")), "PASSWORD_CHANGE_REQUIRED");
  Response same = call(me, "POST", "/auth/change-password",
                       fmt::format("{{\"newPassword\":{}}}", json(kPassword)));
  EXPECT_EQ(same.Status(), 422);
  EXPECT_EQ(message(same), "Choose a password different from the current one");
  Response w = call(me, "POST", "/auth/change-password", "{\"newPassword\":\"a fresh secret\"}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // Another route works again in the same session, which shows that the change cleared the flag.
  EXPECT_EQ(call(me, "PUT", "/auth/profile", "{\"displayName\":\"Dora\"}").Status(), 200);
}

// The current password is correct and the new one has 11 characters, above the minimum of 10, so
// the refusal can only come from the account's source.
TEST_F(OwnAccount, DirectoryAccountsChangeTheirPasswordElsewhere) {
  exec("UPDATE users SET auth_source = 'directory' WHERE id = $1", {id});
  Response w = call(
      me, "POST", "/auth/change-password",
      fmt::format("{{\"currentPassword\":{},\"newPassword\":\"x y z w v u\"}}", json(kPassword)));
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "This password is managed by your company directory. Change it there.");
  EXPECT_EQ(auditCount("password_change"), 0);
}

}  // namespace
}  // namespace kel::api
