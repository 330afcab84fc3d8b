// Directory sign-in through the API against a real LDAP server (the ldapjs directory
// of test/peers/ldap on 127.0.0.1): local accounts made and refreshed, nested groups,
// wrong passwords, filter injection in the typed name, unreachable directories, the
// last administrator, and the administrators' settings and test routes.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/api/accounts/auth_testing.hpp"
#include "internal/directory/load.hpp"
#include "internal/directory/testing/ldappeer.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
using directory::testing::Blackhole;
using directory::testing::ClosedPort;
using directory::testing::LDAPPeer;
using testing::Browser;

// Made once per suite and shared by its tests, so a test changes the stored settings and leaves
// the peer alone. DirectoryOutage inherits the same static functions, so each of the two suites
// gets a peer of its own.
LDAPPeer* peer = nullptr;

// The store-backed sessions, or a database that does not answer while down is set.
class SwitchedSessions final : public SessionStore {
 public:
  explicit SwitchedSessions(store::Q& q) : real_(q) {}
  // Atomic, so that a test can set it while another thread is inside one of the calls below.
  std::atomic<bool> down{false};

  kel::Err CreateSession(const core::Context& ctx, std::string_view id, int64_t userID,
                         core::WallTime expires, std::string_view ip) override {
    return down ? gone() : real_.CreateSession(ctx, id, userID, expires, ip);
  }
  Result<std::pair<Session, User>> GetSessionUser(const core::Context& ctx,
                                                  std::string_view id) override {
    if (down) return gone();
    return real_.GetSessionUser(ctx, id);
  }
  kel::Err DeleteSession(const core::Context& ctx, std::string_view id) override {
    return down ? gone() : real_.DeleteSession(ctx, id);
  }
  Result<SessionRead> GetSessionUserTouch(const core::Context& ctx, std::string_view id,
                                          const SessionTouch& t) override {
    if (down) return gone();
    return real_.GetSessionUserTouch(ctx, id, t);
  }
  Result<std::vector<std::string>> DeleteSessionFamily(const core::Context& ctx,
                                                       std::string_view id) override {
    if (down) return gone();
    return real_.DeleteSessionFamily(ctx, id);
  }

 private:
  // The error is a lost connection and not a missing session. That difference lets the server
  // answer from what it remembers, which is what DirectoryOutage checks.
  static kel::Err gone() { return kel::Err::Of(store::ConnError("connection refused")); }
  StoreSessions real_;
};

// A test site whose database already holds the peer's directory settings. A test that needs
// another setup edits a copy of peer->Settings() and hands it to store(); the next sign-in uses it
// with no restart of the server.
class DirectorySignIn : public testing::AuthSite {
 protected:
  static void SetUpTestSuite() { peer = new LDAPPeer(); }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  void SetUp() override {
    // A peer that did not start fails each test here with its own error text, before any site is
    // built.
    ASSERT_FALSE(peer->Error()) << peer->Error().Text();
    AuthSite::SetUp();
    // A fatal failure inside AuthSite::SetUp only returns from that function. Without this check
    // store() would go on with a site that is half made.
    if (HasFatalFailure()) return;
    store(peer->Settings());
  }
  // The member's name does not hide the namespace: a name before :: is looked up among namespaces
  // and types only. A failed ASSERT leaves this helper but not the test that called it.
  void store(const directory::Config& c) {
    Result<std::string> text = directory::Marshal(c, dirBox);
    ASSERT_TRUE(text) << text.err().Text();
    ASSERT_FALSE(store::PutSetting(ctx, pool(), directory::kSettingsKey, *text));
  }
  // Uses a new Browser for each call, so no cookie carries over from one sign-in to the next and
  // the session made is not kept for the test.
  Response signIn(std::string_view user, std::string_view password) {
    Browser b;
    return call(b, "POST", "/auth/login", login(user, password));
  }
  // A missing account is recorded as a failure and comes back as an empty User, so the caller's
  // own checks fail too instead of reading a result that holds an error.
  store::User account(std::string_view name) {
    auto u = store::GetUserByName(ctx, pool(), name);
    EXPECT_TRUE(u) << name;
    return u ? *u : store::User{};
  }
};

TEST_F(DirectorySignIn, DirectoryUsersGetALocalAccount) {
  Response w = signIn("anna", "anna-pass-1");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  store::User anna = account("anna");
  EXPECT_EQ(anna.AuthSource, "directory");
  EXPECT_EQ(anna.DisplayName, "Anna Operator");
  EXPECT_EQ(anna.Role, "user");
  EXPECT_EQ(auditCount("create",
                       "details->>'source' = 'directory' AND user_id = " + std::to_string(anna.ID)),
            1);
  // Later sign-ins in any case find the same account and refresh it.
  exec("UPDATE users SET display_name = 'old', role = 'viewer' WHERE id = $1", {anna.ID});
  // The row was just changed by hand to 'old' and 'viewer'. Only a refresh from the directory can
  // bring back the name and role checked next.
  ASSERT_EQ(signIn("ANNA", "anna-pass-1").Status(), 200);
  EXPECT_EQ(account("anna").DisplayName, "Anna Operator");
  EXPECT_EQ(account("anna").Role, "user");
  // A lookup that told case apart would have made a second row for "ANNA".
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users"), 1);

  // Nested groups: Bob is a supervisor only through Engineers.
  ASSERT_EQ(signIn("bob", "bob-pass-1").Status(), 200);
  EXPECT_EQ(account("bob").Role, "supervisor");

  // The directory checks later password confirmations too.
  EXPECT_TRUE(accounts->CheckPasswordLimited(ctx, srv->rechecks(), anna.ID, "anna-pass-1"));
  // The wrong password must fail here; otherwise the check above would also pass with a
  // confirmation that accepts anything.
  EXPECT_FALSE(accounts->CheckPasswordLimited(ctx, srv->rechecks(), anna.ID, "anna-pass-2"));
}

TEST_F(DirectorySignIn, RefusedDirectoryUsers) {
  struct Case {
    std::string name, user, password;
    int status;
    std::string code;
    // Whether the refusal must add a key to the server's throttle.
    bool counted;
  } cases[] = {
      {"wrong password", "anna", "anna-pass-2", 401, "INVALID_CREDENTIALS", true},
      {"unknown", "zed", "anna-pass-1", 401, "INVALID_CREDENTIALS", true},
      {"disabled in the directory", "dave", "dave-pass-1", 401, "INVALID_CREDENTIALS", true},
      {"two entries", "twin", "twin-pass-1", 401, "INVALID_CREDENTIALS", true},
      {"not a local user name", "*", "star-pass-1", 401, "INVALID_CREDENTIALS", true},
      // Each would find Anna if it reached the filter unescaped.
      {"star", "*", "anna-pass-1", 401, "INVALID_CREDENTIALS", true},
      {"prefix", "an*", "anna-pass-1", 401, "INVALID_CREDENTIALS", true},
      {"closing parenthesis", "anna)(cn=*", "anna-pass-1", 401, "INVALID_CREDENTIALS", true},
      {"or", ")(|(sAMAccountName=anna", "anna-pass-1", 401, "INVALID_CREDENTIALS", true},
      {"nul", std::string("anna\0", 5), "anna-pass-1", 401, "INVALID_CREDENTIALS", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b;
    b.remote = "127.0.0." + std::to_string(30 + n++) + ":1";
    size_t keys = srv->throttle().Size();
    Response w = call(b, "POST", "/auth/login", login(c.user, c.password));
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    EXPECT_EQ(code(w), c.code);
    // Compares the number of keys before and after the call, so keys left by earlier cases do not
    // matter.
    EXPECT_EQ(srv->throttle().Size() - keys, c.counted ? 1u : 0u);
  }
  // A refusal must not leave a local account behind, whatever its cause.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users"), 0);

  // Right password, but no group maps to a role: refused, nothing counted.
  directory::Config flat = peer->Settings();
  // Bob reaches a mapped group only through Engineers, so with nesting off his password is still
  // right but no role is left for him.
  flat.NestedGroups = false;
  store(flat);
  size_t keys = srv->throttle().Size();
  Response w = signIn("bob", "bob-pass-1");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(code(w), "DIRECTORY_NO_ACCESS");
  EXPECT_EQ(message(w),
            "Your account is not in a group that can use this system. Ask your administrator.");
  // This sign-in comes from a Browser with the default address, which no case above used, so a
  // counted failure would show as a new key.
  EXPECT_EQ(srv->throttle().Size(), keys);
  EXPECT_EQ(auditCount("login_failed", "details->>'reason' = 'no_group'"), 1);
}

// An account the directory no longer lets in is not admitted on what this server
// remembered of its sessions while the database is away.
class DirectoryOutage : public DirectorySignIn {
 protected:
  // Puts the switchable sessions in place of the server's own. The server gets a plain pointer;
  // the fixture keeps the ownership.
  void editServer(ServerDeps& d) override {
    switched = std::make_unique<SwitchedSessions>(pool());
    d.sessions = switched.get();
  }
  std::unique_ptr<SwitchedSessions> switched;
};

TEST_F(DirectoryOutage, ARefusedAccountIsNotAdmittedFromMemory) {
  Browser bob, anna;
  ASSERT_EQ(call(bob, "POST", "/auth/login", login("bob", "bob-pass-1")).Status(), 200);
  ASSERT_EQ(call(anna, "POST", "/auth/login", login("anna", "anna-pass-1")).Status(), 200);
  // Both sessions are read once while the database still answers, so that the server has something
  // to remember of each.
  ASSERT_EQ(call(bob, "GET", "/auth/me").Status(), 200);
  ASSERT_EQ(call(anna, "GET", "/auth/me").Status(), 200);
  directory::Config flat = peer->Settings();
  flat.NestedGroups = false;
  store(flat);
  // The refusal comes from a new browser, not from the one that holds Bob's session. What is
  // forgotten must therefore go by account and not by the session that asked.
  ASSERT_EQ(code(signIn("bob", "bob-pass-1")), "DIRECTORY_NO_ACCESS");

  switched->down = true;
  // The answer is 503 and not 401: with the database away the server cannot say that the session
  // is invalid, only that it cannot check it.
  EXPECT_EQ(call(bob, "GET", "/auth/me").Status(), 503) << "refused by the directory";
  // Anna is the counter-check. Without her, a server that remembered nobody would pass the line
  // above.
  EXPECT_EQ(call(anna, "GET", "/auth/me").Status(), 200) << "still remembered";
}

TEST_F(DirectorySignIn, UnreachableDirectoryAnswersPromptly) {
  // Its port stands for a server that never answers, so in that case the sign-in can end only by
  // running into a time limit.
  Blackhole hole;
  struct Case {
    std::string name, url;
  } cases[] = {{"nothing listens", fmt::format("ldaps://127.0.0.1:{}", ClosedPort())},
               {"never answers", fmt::format("ldaps://127.0.0.1:{}", hole.Port())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    directory::Config cfg = peer->Settings();
    cfg.URL = c.url;
    store(cfg);
    size_t keys = srv->throttle().Size();
    // Real time is measured here, not the site's test clock, because the wait on the network is
    // real.
    auto start = std::chrono::steady_clock::now();
    Response w = signIn("anna", "anna-pass-1");
    // Fails if the directory timeout is not applied to a silent server. The closed port alone
    // would not show that, as it refuses at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(w.Status(), 503);
    EXPECT_EQ(code(w), "DIRECTORY_UNAVAILABLE");
    EXPECT_EQ(message(w),
              "The directory server did not answer. Try again, or ask your administrator.");
    EXPECT_EQ(srv->throttle().Size(), keys) << "an unreachable directory counts nothing";
  }
}

TEST_F(DirectorySignIn, TheLastAdministratorStaysAnAdministrator) {
  ASSERT_EQ(signIn("carol", "carol-pass-1").Status(), 200);
  // With the full settings Carol's role comes from the Admins group; this is the state that the
  // next steps take away.
  EXPECT_EQ(account("carol").Role, "admin");

  // The directory no longer makes Carol an administrator, but she is the only one.
  directory::Config c = peer->Settings();
  // Relies on Admins being the last mapping in the peer's settings. If their order changes,
  // another group is dropped and the test no longer checks what it says.
  c.Groups.pop_back();  // Admins
  store(c);
  Response w = signIn("carol", "carol-pass-1");
  ASSERT_EQ(w.Status(), 200);
  // The role in the answer and the one in the database are both checked, so the two cannot drift
  // apart.
  EXPECT_EQ(body(w).at("user").at("role").as_string(), "admin");
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users WHERE role = 'admin'"), 1);

  // With another administrator the directory's word applies.
  makeUser("root", "root-password-1", "admin");
  // The settings are the same as at the last sign-in. Only the second administrator is new, so the
  // change of role comes from that alone.
  ASSERT_EQ(signIn("carol", "carol-pass-1").Status(), 200);
  EXPECT_EQ(account("carol").Role, "user");
}

TEST_F(DirectorySignIn, SettingsAndTestRoutes) {
  makeUser("root", "root-password-1", "admin");
  Browser admin;
  ASSERT_EQ(call(admin, "POST", "/auth/login", login("root", "root-password-1")).Status(), 200);

  Response w = call(admin, "GET", "/admin/directory");
  ASSERT_EQ(w.Status(), 200);
  // The service password is not sent back, even to an administrator. The page learns only from
  // passwordSet that there is one.
  EXPECT_EQ(body(w).at("bindPassword").as_string(), "");
  EXPECT_TRUE(body(w).at("passwordSet").as_bool());

  // Only groups change: the stored password stays.
  boost::json::object put = body(w).as_object();
  // The answer is sent back as the next request. passwordSet belongs to answers only and is taken
  // out; bindPassword stays in as an empty string, which means keep the stored one.
  put.erase("passwordSet");
  put["groups"] = boost::json::array{boost::json::object{
      {"group", "cn=Operators,ou=groups,dc=plant,dc=local"}, {"role", "viewer"}}};
  w = call(admin, "PUT", "/admin/directory", boost::json::serialize(put));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_TRUE(body(w).at("passwordSet").as_bool());
  // The change must be in the audit log, but its details must not hold the service account's
  // password.
  EXPECT_EQ(auditCount("update", "entity = 'directory' AND details::text NOT LIKE '%svc-secret%'"),
            1);
  // Shows two things at once: the stored password still works for the lookup, and Anna's role now
  // follows the new mapping to viewer.
  ASSERT_EQ(signIn("anna", "anna-pass-1").Status(), 200);
  EXPECT_EQ(account("anna").Role, "viewer");

  // Another CA with a blank password cannot take the stored one.
  put["caCert"] = peer->OtherCA();
  w = call(admin, "PUT", "/admin/directory", boost::json::serialize(put));
  EXPECT_EQ(w.Status(), 422);
  // A blank password is kept when only the groups change, but with a changed CA it must be typed
  // again, so the refusal names that field.
  EXPECT_EQ(field(w), "bindPassword");
  put["caCert"] = peer->CA();
  put["bindPassword"] = "svc-secret";
  // The CA and the password are right again, so the url is the only field left that can be
  // refused.
  put["url"] = "ldap://127.0.0.1:1";
  w = call(admin, "PUT", "/admin/directory", boost::json::serialize(put));
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "url");

  // The test route stores nothing and answers 200 for every outcome.
  put["url"] = peer->URL("ldaps");
  // With nesting off and only Operators mapped, Bob is in no mapped group, which the last case
  // below needs.
  put["nestedGroups"] = false;
  // An empty user name tests the connection and the service account only. A name without a
  // password adds the lookup, and a name with a password also checks the password and the groups.
  struct Case {
    std::string name, user, password;
    bool ok;
    std::string message;
  } cases[] = {
      {"connection only", "", "", true,
       "Connected, and the service account can read the directory."},
      {"lookup", "bob", "", true, "Found cn=Bob Engineer,ou=people,dc=plant,dc=local"},
      {"password right", "anna", "anna-pass-1", true,
       "Found cn=Anna Operator,ou=people,dc=plant,dc=local"},
      {"password wrong", "anna", "anna-pass-9", false, "No such user, or the password is wrong."},
      {"no group", "bob", "bob-pass-1", false,
       "The password is right, but the user is in none of the groups below."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object t{{"config", put}, {"username", c.user}, {"password", c.password}};
    w = call(admin, "POST", "/admin/directory/test", boost::json::serialize(t));
    ASSERT_EQ(w.Status(), 200) << w.Body();
    // The outcome is in the body's ok and not in the status, so a wrong password still gives 200
    // with ok false.
    EXPECT_EQ(body(w).at("ok").as_bool(), c.ok);
    EXPECT_EQ(body(w).at("message").as_string(), c.message);
  }
  // Without a password Bob is found, yet no group gives him a role. The role must then be an empty
  // string and not be left out, or at() would throw.
  boost::json::object t{{"config", put}, {"username", "bob"}};
  EXPECT_EQ(body(call(admin, "POST", "/admin/directory/test", boost::json::serialize(t)))
                .at("role")
                .as_string(),
            "");
  put["url"] = fmt::format("ldaps://127.0.0.1:{}", ClosedPort());
  // Without a user name the route only tries to connect, and that must fail on the closed port.
  t = {{"config", put}};
  w = call(admin, "POST", "/admin/directory/test", boost::json::serialize(t));
  EXPECT_FALSE(body(w).at("ok").as_bool());
  // rfind with position 0 tests the start of the text only; the rest is the cause, which can
  // differ between systems.
  EXPECT_EQ(std::string(body(w).at("message").as_string()).rfind("Could not connect: ", 0), 0u);
  // The url just tested must not turn up in the stored settings.
  EXPECT_TRUE(body(call(admin, "GET", "/admin/directory")).at("url").as_string() !=
              put["url"].as_string());
}

}  // namespace
}  // namespace kel::api
