// Accounts against a real server: taken names and addresses as field errors, look-ups
// without regard to case, the two-step flag, partial updates, the password setters and
// the password requests they close, administrator counts and lists, unknown ids.
#include <functional>

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/links.hpp"
#include "internal/store/users_testing.hpp"

namespace kel::store {
namespace {

using namespace std::chrono_literals;

// Sets up accounts, calls the store's account functions and checks both what they return and what
// the tables then hold. Most rows come from makeUser, which goes through CreateUser; states such
// as locks, disabled accounts or second-step rows are forced with raw SQL. Effects are read back
// with GetUser or with scalar queries on the columns themselves. A Result tests true when it holds
// a value, while a kel::Err tests true when it holds an error, so ASSERT_FALSE around a call that
// returns an Err means the call succeeded. Within a test the steps build on the rows left by
// earlier ones, so their order matters.
class UsersDB : public testing::AccountDB {};

TEST_F(UsersDB, CreateRefusesTakenNamesAndAddresses) {
  makeUser("admin", "admin", "Boss@Example.com");
  struct Case {
    const char* name;
    UserInput in;
    std::string code, field;
  };
  const Case cases[] = {
      {"name in another case",
       {.Username = "Admin", .PasswordHash = "h", .Role = "user"},
       "NAME_TAKEN",
       "username"},
      {"address in another case",
       {.Username = "anna", .Email = "boss@EXAMPLE.com", .PasswordHash = "h", .Role = "user"},
       "EMAIL_TAKEN",
       "email"},
  };
  // The cases differ from the stored account by letter case alone, and the second uses a free name
  // so that the address is what collides.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = CreateUser(ctx, pool(), c.in);
    ASSERT_FALSE(u);
    // As gives a null pointer when the error is of another kind; the assertion after it stops the
    // test before the fields are read through that pointer.
    const Conflict* cf = As<Conflict>(u.err());
    ASSERT_NE(cf, nullptr) << u.err().Text();
    EXPECT_EQ(cf->Code, c.code);
    EXPECT_EQ(cf->Field, c.field);
  }
  // Values the table refuses stay database errors.
  auto bad = CreateUser(ctx, pool(), {.Username = "x y", .PasswordHash = "h", .Role = "user"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(As<Conflict>(bad.err()), nullptr);
  // SQLSTATE 23514 is PostgreSQL's check_violation. The same hash and role are accepted for anna
  // just below, so it is the name with the space that the table turns down.
  EXPECT_EQ(SQLState(bad.err()), "23514");

  // Any number of accounts without an address; the empty address is stored as null.
  auto a = CreateUser(ctx, pool(), {.Username = "anna", .PasswordHash = "h", .Role = "user"});
  auto b = CreateUser(ctx, pool(), {.Username = "bert", .PasswordHash = "h", .Role = "viewer"});
  // Stops here if either insert failed, because the checks below read through a.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Email, "");
  // The admin has an address, so the two are anna and bert. The refused "Admin" and "x y" had no
  // address either and would raise the count had they left a row behind.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users WHERE email IS NULL"), 2);
  EXPECT_EQ(a->AuthSource, "local");
  EXPECT_FALSE(a->TwoFactor);
}

TEST_F(UsersDB, LooksUpWithoutRegardToCaseAndReadsTheTwoStepFlag) {
  const int64_t id = makeUser("admin", "admin", "boss@example.com");
  // This account has no address, so the look-up by an empty address further down has a row it
  // could wrongly match.
  const int64_t other = makeUser("other");
  struct Case {
    const char* name;
    // Wrapping each look-up in a function lets one loop run three different calls; the call
    // happens inside the loop, under the trace that names its case.
    std::function<Result<User>()> get;
    int64_t id;  // 0: not found
  };
  const Case cases[] = {
      {"by id", [&] { return GetUser(ctx, pool(), id); }, id},
      {"by name in upper case", [&] { return GetUserByName(ctx, pool(), "ADMIN"); }, id},
      {"by address in mixed case", [&] { return GetUserByEmail(ctx, pool(), "Boss@Example.COM"); },
       id},
      {"unknown id", [&] { return GetUser(ctx, pool(), 999); }, 0},
      {"unknown name", [&] { return GetUserByName(ctx, pool(), "nobody"); }, 0},
      {"empty address finds none", [&] { return GetUserByEmail(ctx, pool(), ""); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = c.get();
    // Id 0 marks the cases that must fail, and they must fail with NotFound rather than with some
    // other error. The continue keeps them away from the checks that read the user.
    if (c.id == 0) {
      ASSERT_FALSE(u);
      EXPECT_TRUE(Is(u.err(), NotFound())) << u.err().Text();
      continue;
    }
    ASSERT_TRUE(u) << u.err().Text();
    EXPECT_EQ(u->ID, c.id);
    EXPECT_EQ(u->Username, "admin");
  }

  // Both accounts get a row here and differ in the enabled column, so the flag has to follow that
  // column and not the mere presence of a row.
  exec("INSERT INTO user_totp (user_id, secret, enabled) VALUES ($1, 's', true), ($2, 's', false)",
       {id, other});
  auto users = ListUsers(ctx, pool());
  ASSERT_TRUE(users) << users.err().Text();
  // The size is asserted first because the lines below index into the list; they also rely on
  // admin being listed before other.
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].Username, "admin");
  EXPECT_TRUE((*users)[0].TwoFactor);
  EXPECT_FALSE((*users)[1].TwoFactor);  // only pending
}

TEST_F(UsersDB, UpdateChangesOnlyWhatIsGiven) {
  const int64_t id = makeUser("anna", "user", "anna@example.com");
  makeUser("bert", "user", "bert@example.com");
  exec("INSERT INTO pages (public_id, name, slug, draft) VALUES ('p1', 'Home', 'home', '{}')");
  // The id is read back from the table's single row because the insert does not choose it.
  const int64_t page = scalar<int64_t>("SELECT id FROM pages");
  struct Case {
    const char* name;
    UserChanges c;
    std::function<void(const User&)> check;
  };
  const Case cases[] = {
      {"nothing given",
       {},
       [](const User& u) {
         EXPECT_EQ(u.Email, "anna@example.com");
         EXPECT_EQ(u.Role, "user");
       }},
      {"several fields",
       {.DisplayName = "Anna", .Role = "supervisor", .IsKiosk = true, .HomePageID = page},
       [&](const User& u) {
         EXPECT_EQ(u.DisplayName, "Anna");
         EXPECT_EQ(u.Role, "supervisor");
         EXPECT_TRUE(u.IsKiosk);
         EXPECT_FALSE(u.HideNavigation);
         EXPECT_EQ(u.HomePageID, page);
         EXPECT_EQ(u.Email, "anna@example.com");
       }},
      {"home page present but empty clears it",
       {.HomePageID = std::optional<int64_t>()},
       [](const User& u) {
         EXPECT_FALSE(u.HomePageID);
         EXPECT_TRUE(u.IsKiosk);
       }},
      {"empty address clears it", {.Email = ""}, [](const User& u) { EXPECT_EQ(u.Email, ""); }},
      {"disable and hide",
       {.HideNavigation = true, .Disabled = true},
       [](const User& u) {
         EXPECT_TRUE(u.HideNavigation);
         EXPECT_TRUE(u.Disabled);
       }},
  };
  // The cases run in order on the same account and are not reset in between. IsKiosk is set by the
  // second case, for example, and the third expects it still to be true while the home page is
  // cleared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An update with no fields given must succeed as well, which is what the first case checks.
    ASSERT_FALSE(UpdateUser(ctx, pool(), id, c.c));
    auto u = GetUser(ctx, pool(), id);
    ASSERT_TRUE(u) << u.err().Text();
    c.check(*u);
  }
  // Differs from bert's stored address in letter case only, so the uniqueness check on updates has
  // to ignore case just as it does on creation.
  kel::Err taken = UpdateUser(ctx, pool(), id, {.Email = "BERT@example.com"});
  ASSERT_NE(As<Conflict>(taken), nullptr) << taken.Text();
  EXPECT_EQ(As<Conflict>(taken)->Code, "EMAIL_TAKEN");
  // The own-profile update is a separate function and has to report the same conflict by itself.
  kel::Err profile = UpdateOwnProfile(ctx, pool(), id, "A", "bert@example.com", "123");
  ASSERT_NE(As<Conflict>(profile), nullptr) << profile.Text();
  EXPECT_EQ(As<Conflict>(profile)->Code, "EMAIL_TAKEN");
  ASSERT_FALSE(UpdateOwnProfile(ctx, pool(), id, "A", "", "+41 1"));
  auto u = GetUser(ctx, pool(), id);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->DisplayName, "A");
  EXPECT_EQ(u->Phone, "+41 1");
  // Asks the table directly, since a User shows a null address as an empty string and could not
  // tell the two apart.
  EXPECT_EQ(scalar<bool>("SELECT email IS NULL FROM users WHERE id = $1", {id}), true);
}

TEST_F(UsersDB, PasswordSettersClearLocksAndCloseRequests) {
  const int64_t id = makeUser("anna");
  const int64_t other = makeUser("bert");
  // A count of failed logins and a lock one hour ahead give the password setter something to
  // clear; on a new account the checks below would prove nothing.
  exec("UPDATE users SET failed_logins = 4, locked_until = now() + interval '1 hour' WHERE id = $1",
       {id});
  // Bert's request is the control: it has to stay open when anna's password is set.
  exec("INSERT INTO password_requests (user_id) VALUES ($1), ($2)", {id, other});
  const core::WallTime until = *core::ParseTime("2030-01-01T00:00:00Z");
  ASSERT_FALSE(SetOneTimePassword(ctx, pool(), id, "$one", until));
  auto u = GetUser(ctx, pool(), id);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->PasswordHash, "$one");
  EXPECT_TRUE(u->MustChangePassword);
  EXPECT_EQ(u->OneTimeUntil, until);
  EXPECT_EQ(u->FailedLogins, 0);
  EXPECT_FALSE(u->LockedUntil);
  // Anna was made first and so has the lower id. The ordered list "done,pending" therefore means
  // that her request was closed and bert's was left alone.
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(status, ',' ORDER BY user_id) FROM "
                                "password_requests"),
            "done,pending");
  EXPECT_EQ(
      scalar<bool>("SELECT decided_at IS NOT NULL FROM password_requests WHERE user_id = $1", {id}),
      true);

  // An ordinary password replaces the one-time one: with false as the last argument the duty to
  // change it goes away, and so does the one-time expiry set above.
  ASSERT_FALSE(SetUserPassword(ctx, pool(), id, "$two", false));
  u = GetUser(ctx, pool(), id);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->PasswordHash, "$two");
  EXPECT_FALSE(u->MustChangePassword);
  EXPECT_FALSE(u->OneTimeUntil);

  // Sets a counter and a lock again, because the first setter has already cleared them and
  // LoginSucceeded must be seen to do so itself.
  exec("UPDATE users SET failed_logins = 2, locked_until = now() WHERE id = $1", {id});
  ASSERT_FALSE(LoginSucceeded(ctx, pool(), id));
  u = GetUser(ctx, pool(), id);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->LastLogin);
  EXPECT_EQ(u->FailedLogins, 0);
  EXPECT_FALSE(u->LockedUntil);

  ASSERT_FALSE(RehashPassword(ctx, pool(), id, "$three"));
  ASSERT_FALSE(SetPasswordHint(ctx, pool(), id, "the usual"));
  ASSERT_FALSE(SetUserIdle(ctx, pool(), id, true, 15));
  u = GetUser(ctx, pool(), id);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->PasswordHash, "$three");
  EXPECT_EQ(u->PasswordHint, "the usual");
  // Compared with true rather than tested as a condition, because an optional holding false would
  // also count as true in a condition.
  EXPECT_EQ(u->IdleEnabled, true);
  EXPECT_EQ(u->IdleMinutes, 15);
  // Passing no value for both settings removes the account's own values instead of storing false
  // and zero.
  ASSERT_FALSE(SetUserIdle(ctx, pool(), id, std::nullopt, std::nullopt));
  u = GetUser(ctx, pool(), id);
  ASSERT_TRUE(u);
  // Tests whether a value is present, so a stored false would fail here.
  EXPECT_FALSE(u->IdleEnabled);
  EXPECT_FALSE(u->IdleMinutes);
  // The table refuses a hint over 100 characters and idle times outside 1 to 1440.
  EXPECT_TRUE(SetPasswordHint(ctx, pool(), id, std::string(101, 'x')));
  EXPECT_TRUE(SetUserIdle(ctx, pool(), id, true, 0));
}

TEST_F(UsersDB, UnknownIdsAreNotFoundWhereARowMustExist) {
  // The database is fresh and this test makes no accounts, so no row has this id.
  const int64_t none = 424242;
  struct Case {
    const char* name;
    std::function<kel::Err()> run;
    // False marks a call that must succeed although no row matches, which here is MakeLocalUser
    // alone.
    bool notFound;
  };
  const core::WallTime until = *core::ParseTime("2030-01-01T00:00:00Z");
  const Case cases[] = {
      {"UpdateUser", [&] { return UpdateUser(ctx, pool(), none, {}); }, true},
      {"SetUserPassword", [&] { return SetUserPassword(ctx, pool(), none, "h", false); }, true},
      {"SetOneTimePassword", [&] { return SetOneTimePassword(ctx, pool(), none, "h", until); },
       true},
      {"UpdateOwnProfile", [&] { return UpdateOwnProfile(ctx, pool(), none, "a", "", ""); }, true},
      {"LoginSucceeded", [&] { return LoginSucceeded(ctx, pool(), none); }, true},
      {"RehashPassword", [&] { return RehashPassword(ctx, pool(), none, "h"); }, true},
      {"SetPasswordHint", [&] { return SetPasswordHint(ctx, pool(), none, "h"); }, true},
      {"UnlockUser", [&] { return UnlockUser(ctx, pool(), none); }, true},
      {"DeleteUser", [&] { return DeleteUser(ctx, pool(), none); }, true},
      {"SetUserIdle", [&] { return SetUserIdle(ctx, pool(), none, true, 5); }, true},
      {"SyncDirectoryUser", [&] { return SyncDirectoryUser(ctx, pool(), none, "a", "user").err(); },
       true},
      {"MakeLocalUser", [&] { return MakeLocalUser(ctx, pool(), none); }, false},
  };
  // Naming the case in the trace matters here, since the same two checks serve all the functions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kel::Err e = c.run();
    if (c.notFound)
      EXPECT_TRUE(Is(e, NotFound())) << e.Text();
    else
      EXPECT_FALSE(e) << e.Text();
  }
}

TEST_F(UsersDB, DirectoryAccountsAndAdministratorLists) {
  auto d = CreateDirectoryUser(ctx, pool(), "dir.user", "Dir User", "$h", "viewer");
  ASSERT_TRUE(d) << d.err().Text();
  EXPECT_EQ(d->AuthSource, "directory");
  auto s = SyncDirectoryUser(ctx, pool(), d->ID, "Dir U.", "supervisor");
  ASSERT_TRUE(s) << s.err().Text();
  EXPECT_EQ(s->DisplayName, "Dir U.");
  EXPECT_EQ(s->Role, "supervisor");
  // Turning the account into a local one changes where it signs in from; the next line reads it
  // back to see the stored source.
  ASSERT_FALSE(MakeLocalUser(ctx, pool(), d->ID));
  EXPECT_EQ(GetUser(ctx, pool(), d->ID)->AuthSource, "local");
  auto dup = CreateDirectoryUser(ctx, pool(), "DIR.user", "x", "$h", "user");
  // The name differs from dir.user by case only. Unlike CreateUser, this function passes the
  // database error on, so the caller has to ask UniqueViolation about it instead of looking for a
  // Conflict.
  ASSERT_FALSE(dup);
  EXPECT_EQ(As<Conflict>(dup.err()), nullptr);  // stays a raw violation
  EXPECT_TRUE(UniqueViolation(dup.err()));

  // The administrators differ in one property each: admin1 is plain, admin2 gets disabled, admin3
  // has an end of access, admin4 is a kiosk and admin5 has no address. That way each list below
  // shows which property it filters on.
  const int64_t a1 = makeUser("admin1", "admin", "a1@example.com");
  const int64_t a2 = makeUser("admin2", "admin", "a2@example.com");
  const int64_t a3 = makeUser("admin3", "admin", "a3@example.com");
  const int64_t a4 = makeUser("admin4", "admin", "a4@example.com");
  makeUser("admin5", "admin");
  // Has an address but not the role, so it must appear in neither address list.
  makeUser("oper", "user", "op@example.com");
  exec("UPDATE users SET disabled = true WHERE id = $1", {a2});
  exec("UPDATE users SET access_until = now() + interval '1 day' WHERE id = $1", {a3});
  exec("UPDATE users SET is_kiosk = true WHERE id = $1", {a4});
  (void)a1;
  // dir.user, five administrators and oper make seven; the refused duplicate added none.
  EXPECT_EQ(*CountUsers(ctx, pool()), 7);
  EXPECT_EQ(*CountAdmins(ctx, pool()), 3);  // admin1, admin4 (kiosk), admin5
  // Leaves out admin2 (disabled), admin3 (end of access), admin4 (kiosk) and admin5 (no address).
  EXPECT_EQ(*NotifyAdminEmails(ctx, pool()), (std::vector<std::string>{"a1@example.com"}));
  // The wider list: an end of access that still lies ahead and the kiosk flag do not exclude an
  // account here, but being disabled or having no address does.
  EXPECT_EQ(*AdminEmails(ctx, pool()),
            (std::vector<std::string>{"a1@example.com", "a3@example.com", "a4@example.com"}));
}

TEST_F(UsersDB, DeleteTakesTheAccountsRowsAlong) {
  const int64_t id = makeUser("anna");
  const int64_t admin = makeUser("admin", "admin");
  exec("INSERT INTO sessions (id, user_id, expires_at) VALUES ('s1', $1, now() + interval '1 h')",
       {id});
  exec("INSERT INTO user_totp (user_id, secret) VALUES ($1, 's')", {id});
  exec("INSERT INTO password_requests (user_id) VALUES ($1)", {id});
  // The account to be deleted is the owner of this token and the creator of the next one, so both
  // links to it are covered.
  auto tok = NewUserToken(ctx, pool(), id, "invite", std::chrono::hours(1), admin);
  ASSERT_TRUE(tok) << tok.err().Text();
  auto tok2 = NewUserToken(ctx, pool(), admin, "reset", std::chrono::hours(1), id);
  ASSERT_TRUE(tok2) << tok2.err().Text();
  ASSERT_FALSE(DeleteUser(ctx, pool(), id));
  // The three counts are added up, so a sum of zero means that each of the tables is empty.
  EXPECT_EQ(scalar<int64_t>("SELECT (SELECT count(*) FROM sessions) + (SELECT count(*) FROM "
                            "user_totp) + (SELECT count(*) FROM password_requests)"),
            0);
  // The invite went with its owner. The reset token belongs to the administrator and stays, with
  // its creator set to null.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM user_tokens"), 1);
  EXPECT_EQ(scalar<bool>("SELECT created_by IS NULL FROM user_tokens"), true);
}

TEST_F(UsersDB, JSONLeavesOutSecretsAndCounters) {
  // Built in memory with no row behind it; the fields not set here show what their defaults look
  // like in the output.
  User u;
  u.ID = 3;
  u.Username = "anna";
  u.DisplayName = "Anna";
  u.PasswordHash = "$argon2id$secret";
  u.Role = "user";
  u.AuthSource = "local";
  u.FailedLogins = 4;
  u.PasswordHint = "my hint";
  // The fraction of a second checks that it is kept in the output, while the whole-second time
  // below has to appear without one.
  u.CreatedAt = *core::ParseTime("2026-03-01T08:00:00.25Z");
  u.IdleMinutes = 15;
  u.AccessUntil = *core::ParseTime("2026-04-01T00:00:00Z");
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, u);
  // Compares the whole text, so the order of the keys counts too. The password hash, the hint and
  // the failed-login count were all set above and must not show up; idleMinutes is written even
  // though idleEnabled is null.
  EXPECT_EQ(out, R"({"id":3,"username":"anna","displayName":"Anna","email":"","role":"user",)"
                 R"("isKiosk":false,"hideNavigation":false,"mustChangePassword":false,)"
                 R"("twoFactor":false,"authSource":"local","disabled":false,"homePageId":null,)"
                 R"("lockedUntil":null,"createdAt":"2026-03-01T08:00:00.25Z","lastLogin":null,)"
                 R"("accessUntil":"2026-04-01T00:00:00Z","idleEnabled":null,"idleMinutes":15,)"
                 R"("oneTimeUntil":null,"phone":""})");
}

}  // namespace
}  // namespace kel::store
