// User administration and the audit views through the router, against PostgreSQL.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "internal/api/accounts/accounts_testing.hpp"

namespace kel::api {
namespace {

using testing::Browser;

// Runs requests as the administrator boss and checks three things after them: the response, the
// rows left in the database, and the effects the fixture records (notices, closedUsers, released,
// reloads). The helpers build a create body, count requests queued for the users table and count
// the audit entries of one account. Tests that need a second person sign in a Browser of their
// own, so its session stays apart from boss's.
class UserAdmin : public testing::AdminSite {
 protected:
  UserAdmin() : AdminSite("boss") {}
  // The extra text is pasted in after the password, so it must begin with a comma, as in
  // ",\"role\":\"owner\"". Nothing is escaped: a quote inside a value has to arrive already
  // escaped for JSON.
  static std::string user(std::string_view name, std::string_view extra = "") {
    return fmt::format("{{\"username\":\"{}\",\"password\":\"correct horse battery\"{}}}", name,
                       extra);
  }
  // Requests waiting for the users table's lock; a wait for any other lock on the way
  // there (a row another request touches) would end by itself and is not counted.
  int64_t waitingOnLocks() {
    // pg_locks covers the whole server, so the join to pg_stat_activity narrows the count to
    // sessions of this database.
    return scalar<int64_t>(
        "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
        "WHERE a.datname = current_database() AND NOT l.granted AND "
        "l.relation = 'users'::regclass");
  }
  // The id is quoted because entity_id holds text.
  int64_t audits(std::string_view action, int64_t id) {
    return auditCount(action, fmt::format("entity = 'user' AND entity_id = '{}'", id));
  }
};

// Each body breaks one rule, so the first entry of the error details must name that rule's field.
// A value that fits no role and a role that does not fit a kiosk account both come back on "role".
TEST_F(UserAdmin, CreateChecksTheAccountRules) {
  struct Case {
    std::string body, field, message;
  } cases[] = {
      {user("ab"), "username", "3–32 characters: letters, numbers, . _ or -, no spaces"},
      {"{\"username\":\"carl\",\"password\":\"short\"}", "password", "At least 10 characters"},
      {user("carl", ",\"role\":\"owner\""), "role",
       "Role must be admin, supervisor, user or viewer"},
      {user("carl", ",\"email\":\"Carl <carl@example.com>\""), "email",
       "Enter one email address, such as name@example.com"},
      {user("carl", ",\"email\":\"carl@localhost\""), "email",
       "Enter one email address, such as name@example.com"},
      {user("carl", ",\"role\":\"admin\",\"isKiosk\":true"), "role",
       "A kiosk account (always signed in on a wall screen) cannot be an administrator"},
  };
  for (const Case& c : cases) {
    Response w = call(admin, "POST", "/admin/users", c.body);
    EXPECT_EQ(w.Status(), 422) << c.body;
    EXPECT_EQ(field(w), c.field) << c.body;
    EXPECT_EQ(body(w).at("error").at("details").at(0).at("message").as_string(), c.message);
  }
  // The one row is boss: a refused create leaves neither an account nor an audit entry.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(auditCount("create", "entity = 'user'"), 0);
}

TEST_F(UserAdmin, CreateMakesAnAccountThatMustChangeItsPassword) {
  // The name, the address and the display name are sent with spaces around them and must come back
  // trimmed.
  Response w = call(admin, "POST", "/admin/users",
                    user(" carl ",
                         ",\"role\":\"supervisor\",\"email\":\" carl@example.com \","
                         "\"displayName\":\"  Carl  \""));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  auto v = body(w);
  EXPECT_EQ(v.at("username").as_string(), "carl");
  EXPECT_EQ(v.at("displayName").as_string(), "Carl");
  EXPECT_EQ(v.at("email").as_string(), "carl@example.com");
  EXPECT_EQ(v.at("role").as_string(), "supervisor");
  EXPECT_TRUE(v.at("mustChangePassword").as_bool());
  EXPECT_EQ(v.at("homePage").as_string(), "");
  EXPECT_FALSE(v.at("locked").as_bool());
  EXPECT_TRUE(v.at("lines").as_array().empty());
  // The account's JSON must not carry the password hash under this key.
  EXPECT_FALSE(v.as_object().contains("passwordHash"));
  int64_t id = v.at("id").as_int64();
  // Two names are checked here: details->>'username' is the new account, while the row's own
  // username is the administrator who acted.
  EXPECT_EQ(auditCount("create", fmt::format("entity_id = '{}' AND details->>'role' = "
                                             "'supervisor' AND details->>'username' = 'carl' AND "
                                             "username = 'boss'",
                                             id)),
            1);
  EXPECT_EQ(notices, std::vector<std::string>{"User carl added as supervisor by boss"});
  // A lower bound, so additional reloads do not fail the test.
  EXPECT_GE(reloader.reloads.load(), 1);

  // Names are compared without regard to case, so "CARL" collides with the existing "carl".
  Response again = call(admin, "POST", "/admin/users", user("CARL"));
  EXPECT_EQ(again.Status(), 409);
  EXPECT_EQ(code(again), "NAME_TAKEN");
  EXPECT_EQ(field(again), "username");

  Response list = call(admin, "GET", "/admin/users");
  ASSERT_EQ(list.Status(), 200);
  // Two rows, boss and carl: the refused "CARL" added none.
  ASSERT_EQ(body(list).as_array().size(), 2u);
  EXPECT_EQ(body(list).at(0).at("username").as_string(), "boss");
}

// Three accepted changes follow one another on the same account. After each, the test looks at
// fields the request left out as well as those it sent, because a missing field must keep its
// value while an empty string clears it.
TEST_F(UserAdmin, ChangeTouchesOnlyWhatItSends) {
  std::string home = makePage("pg_home000001");
  makePage("pg_popup00001", "popup");
  int64_t id = makeUser("carl", "correct horse battery", "user", "carl@example.com");
  Browser carl;
  ASSERT_EQ(call(carl, "POST", "/auth/login", login("carl", "correct horse battery")).Status(),
            200);
  std::string path = fmt::format("/admin/users/{}", id);

  Response w =
      call(admin, "PUT", path,
           fmt::format("{{\"homePage\":\"{}\",\"lines\":[3,1],\"role\":\"viewer\"}}", home));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("homePage").as_string(), home);
  // The lines come back in the order sent, not sorted.
  EXPECT_EQ(body(w).at("lines"), boost::json::parse("[3,1]"));
  EXPECT_EQ(body(w).at("email").as_string(), "carl@example.com");
  EXPECT_EQ(closedUsers, std::vector<int64_t>{id}) << "a role change ends live connections";
  EXPECT_EQ(released, std::vector<int64_t>{id});
  EXPECT_EQ(call(carl, "GET", "/auth/me").Status(), 200) << "but not sessions";
  EXPECT_EQ(audits("update", id), 1);
  // The audit entry holds the state before and after the change, so the old role can still be read
  // from it.
  EXPECT_EQ(auditCount("update",
                       "details->'before'->>'role' = 'user' AND "
                       "details->'after'->>'role' = 'viewer' AND details->'lines' = "
                       "'[3,1]'"),
            1);

  w = call(admin, "PUT", path, "{\"displayName\":\"Carl C\"}");
  ASSERT_EQ(w.Status(), 200);
  auto v = body(w);
  EXPECT_EQ(v.at("displayName").as_string(), "Carl C");
  EXPECT_EQ(v.at("role").as_string(), "viewer");
  EXPECT_EQ(v.at("homePage").as_string(), home);
  EXPECT_EQ(v.at("lines"), boost::json::parse("[3,1]"));
  // Still the one entry from the role change: a new display name does not close live connections.
  EXPECT_EQ(closedUsers.size(), 1u);

  // Sending "" is how a field is cleared. The address is then NULL in the database but reads as ""
  // in the JSON, and the home page id becomes null.
  w = call(admin, "PUT", path, "{\"email\":\"\",\"homePage\":\"\"}");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(body(w).at("email").as_string(), "");
  EXPECT_TRUE(body(w).at("homePageId").is_null());
  EXPECT_EQ(scalar<bool>("SELECT email IS NULL FROM users WHERE id = $1", {id}), true);

  struct Case {
    std::string body, field, message;
  } refused[] = {
      {"{\"homePage\":\"pg_popup00001\"}", "homePage", "Choose a page (not a popup)"},
      {"{\"homePage\":\"pg_missing001\"}", "homePage", "Choose a page (not a popup)"},
      {"{\"role\":\"root\"}", "role", "Role must be admin, supervisor, user or viewer"},
      {"{\"email\":\"two@a.com, three@b.com\"}", "email",
       "Enter one email address, such as name@example.com"},
      {"{\"isKiosk\":true,\"role\":\"admin\"}", "role",
       "A kiosk account (always signed in on a wall screen) cannot be an administrator"},
  };
  // A popup and an unknown page get the same message. The kiosk row sends both fields together, so
  // the rule has to look at the combination that would result.
  for (const Case& c : refused) {
    Response x = call(admin, "PUT", path, c.body);
    EXPECT_EQ(x.Status(), 422) << c.body;
    EXPECT_EQ(field(x), c.field) << c.body;
    EXPECT_EQ(message(x), c.message) << c.body;
  }
  // With levels set to {0}, the page that was accepted as home page above is now refused, this
  // time with the message about access.
  levels = {0};
  Response hidden = call(admin, "PUT", path, fmt::format("{{\"homePage\":\"{}\"}}", home));
  EXPECT_EQ(hidden.Status(), 422);
  EXPECT_EQ(message(hidden), "The user cannot view this page. Grant access and publish it first.");
  // Three entries for the three accepted changes: role with page and lines, display name, and the
  // cleared fields.
  EXPECT_EQ(audits("update", id), 3) << "refusals write nothing";
  EXPECT_EQ(call(admin, "PUT", "/admin/users/999999", "{\"displayName\":\"x\"}").Status(), 404);
}

// Disabling goes further than a role change: the session rows are deleted, so carl's next request
// gets 401, where a role change leaves him signed in.
TEST_F(UserAdmin, DisablingEndsSessionsAndOwnAccountIsProtected) {
  int64_t id = makeUser("carl", "correct horse battery");
  Browser carl;
  ASSERT_EQ(call(carl, "POST", "/auth/login", login("carl", "correct horse battery")).Status(),
            200);
  Response w = call(admin, "PUT", fmt::format("/admin/users/{}", id), "{\"disabled\":true}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM sessions WHERE user_id = $1", {id}), 0);
  EXPECT_EQ(call(carl, "GET", "/auth/me").Status(), 401);
  EXPECT_EQ(closedUsers, std::vector<int64_t>{id});
  ASSERT_EQ(call(admin, "PUT", fmt::format("/admin/users/{}", id), "{\"disabled\":false}").Status(),
            200);
  // The comparison is on the whole list, so each of the two changes must give exactly one notice,
  // in this order.
  EXPECT_EQ(notices, (std::vector<std::string>{"User carl disabled by boss",
                                               "User carl enabled again by boss"}));

  int64_t me = idOf("boss");
  // boss is also the only administrator here, yet the answer is CANNOT_CHANGE_SELF and not
  // LAST_ADMIN: the rule about one's own account takes precedence.
  for (const char* b : {"{\"disabled\":true}", "{\"role\":\"user\"}"}) {
    Response x = call(admin, "PUT", fmt::format("/admin/users/{}", me), b);
    EXPECT_EQ(x.Status(), 409) << b;
    EXPECT_EQ(code(x), "CANNOT_CHANGE_SELF");
    EXPECT_EQ(message(x), "You cannot disable or demote your own account");
  }
  Response del = call(admin, "DELETE", fmt::format("/admin/users/{}", me));
  EXPECT_EQ(del.Status(), 409);
  EXPECT_EQ(code(del), "CANNOT_DELETE_SELF");
}

TEST_F(UserAdmin, DeleteRemovesTheAccountWithItsAudit) {
  int64_t id = makeUser("carl", "correct horse battery", "user", "c@example.com");
  ASSERT_EQ(call(admin, "DELETE", fmt::format("/admin/users/{}", id)).Status(), 204);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users WHERE id = $1", {id}), 0);
  // The users row is gone by now, so the entry's "before" part is where the deleted account's
  // address can still be found.
  EXPECT_EQ(auditCount("delete", fmt::format("entity_id = '{}' AND details->>'username' = 'carl' "
                                             "AND details->'before'->>'email' = 'c@example.com'",
                                             id)),
            1);
  EXPECT_EQ(closedUsers, std::vector<int64_t>{id});
  EXPECT_EQ(notices.back(), "User carl removed by boss");
  // Deleting the same id again finds nothing and answers 404.
  EXPECT_EQ(call(admin, "DELETE", fmt::format("/admin/users/{}", id)).Status(), 404);
}

// Two administrators who take each other's rights at the same moment: the table lock
// makes the second count after the first, so one enabled administrator remains.
TEST_F(UserAdmin, AdministratorsRemovingEachOtherLeaveOne) {
  Browser other = signedIn("chief", "admin");
  const int64_t boss = idOf("boss"), chief = idOf("chief");
  struct Move {
    std::string method, body;
  } moves[] = {{"PUT", "{\"role\":\"user\"}"}, {"PUT", "{\"disabled\":true}"}, {"DELETE", ""}};
  // DELETE comes last because the UPDATE at the end of the loop can restore a role or an enabled
  // state, but not a removed row.
  for (const Move& m : moves) {
    // Both requests are held at the table lock until each has passed its sign-in
    // check and begun its transaction; then they race.
    auto gate = pool().Begin(ctx);
    ASSERT_TRUE(gate);
    // This mode conflicts with itself and with the lock that any write to the table takes, but not
    // with plain reads. The requests can therefore still look up their users and stop where they
    // want the table for a change.
    ASSERT_TRUE((*gate)->Exec(ctx, "LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE"));
    Response wa, wb;
    // Each thread has its own Browser and its own Response; the responses are read after both
    // joins.
    std::thread ta(
        [&] { wa = call(admin, m.method, fmt::format("/admin/users/{}", chief), m.body); });
    std::thread tb(
        [&] { wb = call(other, m.method, fmt::format("/admin/users/{}", boss), m.body); });
    // Polls up to 1000 times with 10 ms between, about ten seconds at least, instead of trusting
    // one fixed pause. If a request never reaches the lock, the check below fails rather than
    // letting the test pass without a race.
    for (int i = 0; i < 1000 && waitingOnLocks() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(waitingOnLocks(), 2);
    // An Err is true when it holds an error, so ASSERT_FALSE means the rollback worked. Ending the
    // transaction releases the table lock and lets both requests go on.
    ASSERT_FALSE((*gate)->Rollback(ctx));
    ta.join();
    tb.join();
    // Either request may win, so the statuses are compared without order: one success and one 409.
    // DELETE succeeds with 204, the PUTs with 200.
    std::multiset<int> statuses{wa.Status(), wb.Status()};
    const int ok = m.method == "DELETE" ? 204 : 200;
    EXPECT_EQ(statuses, (std::multiset<int>{ok, 409})) << m.body << wa.Body() << wb.Body();
    const Response& refused = wa.Status() == 409 ? wa : wb;
    EXPECT_EQ(code(refused), "LAST_ADMIN");
    EXPECT_EQ(message(refused), "There must be at least one enabled admin");
    // Without the lock both requests could count two administrators, each see the other as the one
    // who remains, and together leave none.
    EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users WHERE role = 'admin' AND NOT disabled"),
              1);
    if (m.method == "DELETE") break;
    // Both administrators again, both signed in, for the next move.
    exec("UPDATE users SET role = 'admin', disabled = false");
    // New Browsers drop the old cookies, since the moves can end a session; both then sign in
    // afresh.
    admin = Browser();
    other = Browser();
    ASSERT_EQ(call(admin, "POST", "/auth/login", login("boss", "correct horse battery")).Status(),
              200);
    ASSERT_EQ(call(other, "POST", "/auth/login", login("chief", "correct horse battery")).Status(),
              200);
  }
  // A support account's administrator role never counts: demoting it needs no other.
  int64_t support = makeUser("support", "correct horse battery", "admin");
  exec("UPDATE users SET access_until = now() + interval '1 day' WHERE id = $1", {support});
  // The last move deleted one of the two, and which one depends on the race. If boss's row still
  // exists, boss's browser is used, otherwise chief's.
  Browser& alive =
      scalar<int64_t>("SELECT count(*) FROM users WHERE id = $1", {boss}) ? admin : other;
  EXPECT_EQ(
      call(alive, "PUT", fmt::format("/admin/users/{}", support), "{\"role\":\"user\"}").Status(),
      200);
}

// The account has the admin role, and access_until marks it as a support account. Creating a user
// is refused with 403 while reading the list is still allowed.
TEST_F(UserAdmin, SupportAccountsCannotChangeAccounts) {
  int64_t support = makeUser("support", "correct horse battery", "admin");
  exec("UPDATE users SET access_until = now() + interval '1 day' WHERE id = $1", {support});
  Browser s;
  ASSERT_EQ(call(s, "POST", "/auth/login", login("support", "correct horse battery")).Status(),
            200);
  Response w = call(s, "POST", "/admin/users", user("carl"));
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(code(w), "FORBIDDEN");
  EXPECT_EQ(call(s, "GET", "/admin/users").Status(), 200);
}

// The account starts locked, with failed sign-ins and an open session, so that the reset has each
// of these to clear.
TEST_F(UserAdmin, ResetPasswordForcesAChangeAndEndsSessions) {
  int64_t id = makeUser("carl", "correct horse battery");
  exec("UPDATE users SET failed_logins = 7, locked_until = now() + interval '1 hour' WHERE id = $1",
       {id});
  exec("INSERT INTO sessions (id, user_id, expires_at) VALUES ('s1', $1, now() + interval '1 h')",
       {id});
  std::string path = fmt::format("/admin/users/{}/reset-password", id);
  Response w = call(admin, "POST", path);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  std::string generated(body(w).at("password").as_string());
  // Without a body the server makes up the password, 14 characters long, and returns it so that
  // the administrator can pass it on.
  EXPECT_EQ(generated.size(), 14u);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM sessions WHERE user_id = $1", {id}), 0);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(closedUsers, std::vector<int64_t>{id}) << "the user's live channels close at once";
  }
  // The lock and the failure count must go too, or carl could not sign in with the new password.
  // The forced change stays set.
  EXPECT_EQ(scalar<bool>("SELECT must_change_password AND locked_until IS NULL AND "
                         "failed_logins = 0 FROM users WHERE id = $1",
                         {id}),
            true);
  EXPECT_EQ(audits("password_reset", id), 1);
  Browser carl;
  ASSERT_EQ(call(carl, "POST", "/auth/login", login("carl", generated)).Status(), 200);
  // Signing in works, but this route answers PASSWORD_CHANGE_REQUIRED until carl has chosen a
  // password of his own.
  EXPECT_EQ(code(call(carl, "GET", "/admin/users")), "PASSWORD_CHANGE_REQUIRED");

  // A typed password has to meet the account rules as well; "carl" is shorter than the ten
  // characters they ask for.
  Response typed = call(admin, "POST", path, "{\"password\":\"carl\"}");
  EXPECT_EQ(typed.Status(), 422);
  EXPECT_EQ(field(typed), "password");
  typed = call(admin, "POST", path, "{\"password\":\"a brand new secret\"}");
  ASSERT_EQ(typed.Status(), 200);
  EXPECT_EQ(body(typed).at("password").as_string(), "a brand new secret");
  // Two entries, one for the generated and one for the accepted typed password; the refused one
  // left none.
  EXPECT_EQ(audits("password_reset", id), 2);

  // For an account whose auth_source is 'directory' the reset is refused, because its password is
  // kept elsewhere.
  exec("UPDATE users SET auth_source = 'directory' WHERE id = $1", {id});
  Response dir = call(admin, "POST", path);
  EXPECT_EQ(dir.Status(), 422);
  EXPECT_EQ(message(dir), "This password is managed by the company directory. Reset it there.");
  EXPECT_EQ(call(admin, "POST", "/admin/users/999999/reset-password").Status(), 404);
}

TEST_F(UserAdmin, UnlockClearsTheLock) {
  int64_t id = makeUser("carl", "correct horse battery");
  exec("UPDATE users SET failed_logins = 7, locked_until = now() + interval '1 hour' WHERE id = $1",
       {id});
  Response list = call(admin, "GET", "/admin/users");
  // boss is at index 0 and carl at 1. The flag follows from locked_until lying in the future.
  EXPECT_TRUE(body(list).at(1).at("locked").as_bool());
  ASSERT_EQ(call(admin, "POST", fmt::format("/admin/users/{}/unlock", id)).Status(), 204);
  EXPECT_EQ(scalar<bool>("SELECT locked_until IS NULL FROM users WHERE id = $1", {id}), true);
  EXPECT_EQ(audits("unlock", id), 1);
  EXPECT_EQ(call(admin, "POST", "/admin/users/999999/unlock").Status(), 404);
  // Counted over all accounts, so the unlock of an unknown id is shown to have written nothing.
  EXPECT_EQ(auditCount("unlock"), 1);
}

// No user 42 is created: the route hands the id to the rotation service, which has an empty
// rotation for an unknown user. The responses end in a newline, hence the "\n" in each exact
// comparison.
TEST_F(UserAdmin, KioskRotationGoesToThePageService) {
  std::string path = "/admin/users/42/kiosk-rotation";
  Response empty = call(admin, "GET", path);
  ASSERT_EQ(empty.Status(), 200) << empty.Body();
  EXPECT_EQ(empty.Body(), "[]\n");
  std::string list = "[{\"pageId\":\"pg_a\",\"seconds\":30,\"slug\":\"a\"}]";
  Response put = call(admin, "PUT", path, list, {{"X-Edit-Session", "tab-1_A"}});
  ASSERT_EQ(put.Status(), 200) << put.Body();
  EXPECT_EQ(put.Body(), list + "\n");
  // The service is told who acts and from which designer tab, which its audit entry needs.
  EXPECT_EQ(rotations.lastActor.Username, "boss");
  EXPECT_EQ(rotations.lastActor.EditSession, "tab-1_A");
  EXPECT_EQ(call(admin, "GET", path).Body(), list + "\n");

  // An unusable tab header, too long or with a space, does not stop the save; the service just
  // receives an empty tab.
  for (std::string bad : {std::string(65, 'a'), std::string("tab 1")}) {
    ASSERT_EQ(call(admin, "PUT", path, list, {{"X-Edit-Session", bad}}).Status(), 200);
    EXPECT_EQ(rotations.lastActor.EditSession, "") << bad;
  }
  // The field path carries the index of the bad entry, so the page can mark the right row.
  Response refused = call(admin, "PUT", path, "[{\"pageId\":\"pg_a\",\"seconds\":2}]");
  EXPECT_EQ(refused.Status(), 422);
  EXPECT_EQ(field(refused), "entries[0].seconds");
  // A single object where a list belongs is a malformed body and gets 400, not the 422 of a bad
  // value.
  EXPECT_EQ(call(admin, "PUT", path, "{\"pageId\":\"pg_a\"}").Status(), 400);
}

TEST_F(UserAdmin, AuditListPagesAndFilters) {
  // Rows g = 1 to 1005 are each one second older than the one before, so no two share a time and
  // the order across pages is fixed.
  exec(
      "INSERT INTO audit_log (ts, username, action, entity, entity_id) "
      "SELECT now() - make_interval(secs => g), 'bot', 'tick', 'thing', g::text "
      "FROM generate_series(1, 1005) g");
  Response big = call(admin, "GET", "/admin/audit?limit=5000&action=tick");
  ASSERT_EQ(big.Status(), 200) << big.Body();
  // A limit of 5000 is cut to 1000, and a limit of 0 below falls back to 100; neither is refused.
  EXPECT_EQ(body(big).at("items").as_array().size(), 1000u);
  Response def = call(admin, "GET", "/admin/audit?action=tick&limit=0");
  EXPECT_EQ(body(def).at("items").as_array().size(), 100u);

  Response first = call(admin, "GET", "/admin/audit?action=tick&limit=1000");
  std::string cursor(body(first).at("nextCursor").as_string());
  // The first page takes 1000 of the 1005 rows, so the cursor must lead to exactly the 5 that
  // remain. A null nextCursor marks the end.
  Response rest = call(admin, "GET", "/admin/audit?action=tick&limit=1000&cursor=" + cursor);
  EXPECT_EQ(body(rest).at("items").as_array().size(), 5u);
  EXPECT_TRUE(body(rest).at("nextCursor").is_null());

  // The user filter ignores case: "BOT" finds the rows of "bot".
  Response bob = call(admin, "GET", "/admin/audit?user=BOT&entity=thing&limit=3");
  EXPECT_EQ(body(bob).at("items").at(0).at("username").as_string(), "bot");
  EXPECT_EQ(body(call(admin, "GET", "/admin/audit?user=nobody")).at("items").as_array().size(), 0u);

  // "12x" begins with digits but is refused as a whole, not read as 12.
  Response badCursor = call(admin, "GET", "/admin/audit?cursor=12x");
  EXPECT_EQ(badCursor.Status(), 422);
  EXPECT_EQ(message(badCursor), "Invalid cursor");
  Response badTime = call(admin, "GET", "/admin/audit?from=yesterday");
  EXPECT_EQ(badTime.Status(), 422);
  EXPECT_EQ(field(badTime), "from");
  // The rows are at most about 17 minutes old, so a window in the year 2000 holds none of them.
  // The start time also exercises fractions of a second.
  Response window = call(
      admin, "GET", "/admin/audit?action=tick&from=2000-01-01T00:00:00.5Z&to=2001-01-01T00:00:00Z");
  EXPECT_EQ(body(window).at("items").as_array().size(), 0u);
}

TEST_F(UserAdmin, VerifyChecksTheChainAndRecordsItself) {
  Response w = call(admin, "POST", "/admin/audit/verify");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = body(w);
  EXPECT_TRUE(v.at("ok").as_bool());
  // The brokenAt key is left out altogether when the chain is intact.
  EXPECT_FALSE(v.as_object().contains("brokenAt"));
  EXPECT_EQ(v.at("message").as_string(),
            fmt::format("All {} audit rows are intact.", v.at("rows").as_int64()));
  // The check writes its own entry, with its result in the details.
  EXPECT_EQ(auditCount("verify", "entity = 'audit' AND details->>'ok' = 'true'"), 1);

  // An unreadable anchor is logged and the chain is checked alone.
  { std::ofstream(dataDir / "audit.anchor") << "not json"; }
  // The stream lives in a block of its own, so the file is written and closed before this request.
  // The damaged anchor does not fail the check, and the run is recorded like the first.
  EXPECT_EQ(call(admin, "POST", "/admin/audit/verify").Status(), 200);
  EXPECT_EQ(auditCount("verify"), 2);
}

}  // namespace
}  // namespace kel::api
