// Every change runs in one transaction with its audit entry; cutting sessions off and
// reloading the access view come after the commit.
#include "internal/accounts/users.hpp"

#include "internal/accounts/internal.hpp"
#include "internal/accounts/rules.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::accounts {

using namespace detail;

namespace {

constexpr std::string_view kUsernameMessage =
    "3–32 characters: letters, numbers, . _ or -, no spaces";
constexpr std::string_view kRoleMessage = "Role must be admin, supervisor, user or viewer";
constexpr std::string_view kKioskAdmin =
    "A kiosk account (always signed in on a wall screen) cannot be an administrator";
constexpr int kGeneratedPassword = 14;

// {role, displayName, email, kiosk, disabled, homePageId} of the audit details.
std::string auditSide(const store::User& u) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject()
      .Field("role", u.Role)
      .Field("displayName", u.DisplayName)
      .Field("email", u.Email)
      .Field("kiosk", u.IsKiosk)
      .Field("disabled", u.Disabled);
  // Written as null when there is none, so the key is present on both sides of an entry.
  j.Key("homePageId");
  if (u.HomePageID)
    j.Int(*u.HomePageID);
  else
    j.Null();
  j.EndObject();
  return out;
}

// A JSON array such as [3,7]. An empty list gives [], which the audit entry of an update keeps
// apart from null, meaning that the lines were not part of the change.
std::string intList(const std::vector<int64_t>& v) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginArray();
  for (int64_t x : v) j.Int(x);
  j.EndArray();
  return out;
}

// An administrator the installation may depend on. One with an access end, such as the support
// account, does not count, so disabling, demoting or deleting it is not held back by LAST_ADMIN.
bool ordinaryAdmin(const store::User& u) {
  return u.Role == auth::kRoleAdmin && !u.Disabled && !u.AccessUntil;
}

// Inside tx: LAST_ADMIN unless another enabled administrator without an access end
// remains; holds a table lock until tx ends.
kel::Err keepOneAdmin(const core::Context& ctx, store::Q& tx) {
  Result<int64_t> n = store::LockAndCountAdmins(ctx, tx);
  if (!n) return n.err();
  // Called before the change is written, so the count still includes the account about to go: 2
  // leaves one behind and passes, 1 would leave none and is refused.
  if (*n > 1) return {};
  return refuse("LAST_ADMIN", "There must be at least one enabled admin");
}

// The callback is optional. It is called after the commit, so a reload can read the new state.
void usersChanged(const core::Context& ctx, const Env& env) {
  if (env.usersChanged) env.usersChanged(ctx);
}

// The home page of a change: absent stays absent, empty clears it.
Result<std::optional<std::optional<int64_t>>> homePageOf(const core::Context& ctx, const Env& env,
                                                         int64_t id, const UserChange& c,
                                                         const PageLevel& level) {
  // The outer optional says whether to change the home page, the inner one what to store. No
  // HomePage gives an empty outer value, "" gives a set outer value with nothing inside, and a
  // page gives its numeric id.
  std::optional<std::optional<int64_t>> home;
  if (!c.HomePage) return home;
  home.emplace();
  if (c.HomePage->empty()) return home;
  Result<store::PageRef> page = store::PageByPublicID(ctx, env.db, *c.HomePage);
  if (!page && !kel::Is(page.err(), store::NotFound())) return page.err();
  // An unknown page and one of another kind get the same answer; a failed lookup was returned
  // above.
  if (!page || page->Kind != "page") return Invalid("homePage", "Choose a page (not a popup)");
  // Without a level callback the page's visibility is not checked. The level is worked out for the
  // account as stored, before this change is applied, and zero or less means it cannot see the
  // page.
  if (level) {
    Result<store::User> stored = store::GetUser(ctx, env.db, id);
    if (!stored) return stored.err();
    Result<int> l = level(*stored, *c.HomePage);
    if (!l) return l.err();
    if (*l <= 0)
      return Invalid("homePage",
                     "The user cannot view this page. Grant access and publish it first.");
  }
  *home = page->ID;
  return home;
}

}  // namespace

// All checks on the input come before the hash, so a bad request costs no derivation, and the hash
// comes before the transaction, so the derivation does not hold it open. A failed audit entry
// undoes the new account as well.
Result<store::User> CreateUser(const core::Context& ctx, const Env& env, const Actor& by,
                               NewUser n) {
  // Trimmed first, so that the name rule, the password rule and the stored row all work on the
  // same name: " ann " becomes "ann".
  n.Username = std::string(core::TrimSpace(n.Username));
  if (!auth::ValidUsername(n.Username)) return Invalid("username", kUsernameMessage);
  if (std::string msg = auth::ValidatePassword(n.Password, n.Username); !msg.empty())
    return Invalid("password", msg);
  const std::string role = n.Role.value_or(std::string(auth::kRoleUser));
  if (!auth::ValidRole(role)) return Invalid("role", kRoleMessage);
  Result<std::optional<std::string>> email = CleanEmail(n.Email);
  if (!email) return email.err();
  if (n.IsKiosk && role == auth::kRoleAdmin) return Invalid("role", kKioskAdmin);
  Result<std::string> hash = env.hasher.HashPassword(n.Password);
  if (!hash) return hash.err();
  store::User created;
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    store::UserInput in;
    in.Username = n.Username;
    in.DisplayName = std::string(core::TrimSpace(n.DisplayName));
    in.PasswordHash = *hash;
    in.Role = role;
    in.IsKiosk = n.IsKiosk;
    in.HideNavigation = n.HideNavigation;
    in.MustChangePassword = n.MustChangePassword;
    in.Email = email->value_or("");
    Result<store::User> u = store::CreateUser(ctx, tx, in);
    if (!u) return u.err();
    // Kept outside the lambda, because it is returned after the commit.
    created = std::move(*u);
    return auditUser(ctx, tx, by, "create", created.ID,
                     {{"username", jsonString(created.Username)},
                      {"role", jsonString(created.Role)},
                      {"kiosk", created.IsKiosk ? "true" : "false"},
                      {"email", jsonString(created.Email)}},
                     env.clock);
  });
  if (err) return err;
  usersChanged(ctx, env);
  return created;
}

// Merges a partial change into the stored account. The fields of the request are optional, and an
// absent one is passed on as absent. Role, email and home page are checked first; rules that
// depend on the stored row wait for the transaction, where the row is read after any lock. Before
// and After are both read there, so the audit entry describes exactly this change.
Result<UserUpdate> UpdateUser(const core::Context& ctx, const Env& env, const Actor& by, int64_t id,
                              const UserChange& c, const PageLevel& level) {
  if (c.Role && !auth::ValidRole(*c.Role)) return Invalid("role", kRoleMessage);
  // Judged from the request alone, since the account is not read yet. Setting the role "viewer" on
  // a plain user is therefore true as well and takes the lock; ordinaryAdmin later decides whether
  // the administrator count matters.
  const bool takesAdmin = c.Disabled.value_or(false) || (c.Role && *c.Role != auth::kRoleAdmin);
  if (id == by.ID && takesAdmin)
    return refuse("CANNOT_CHANGE_SELF", "You cannot disable or demote your own account");
  Result<std::optional<std::string>> email = CleanEmail(c.Email);
  if (!email) return email.err();
  Result<std::optional<std::optional<int64_t>>> home = homePageOf(ctx, env, id, c, level);
  if (!home) return home.err();

  UserUpdate out;
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    // A change that may take an administrator away locks the table before it reads, so
    // two such changes see each other's result.
    if (takesAdmin)
      if (Result<int64_t> n = store::LockAndCountAdmins(ctx, tx); !n) return n.err();
    Result<store::User> b = store::GetUser(ctx, tx, id);
    if (!b) return b.err();
    out.Before = std::move(*b);
    // Only needed when the stored account counts as an administrator. The table is already locked,
    // so the number cannot change before the update.
    if (takesAdmin && ordinaryAdmin(out.Before))
      if (kel::Err e = keepOneAdmin(ctx, tx)) return e;
    // The rule applies to the result, not to the request: making a stored administrator a kiosk is
    // refused even when no role is given, while a change that sets both role user and kiosk
    // passes.
    const bool kiosk = c.IsKiosk.value_or(out.Before.IsKiosk);
    const std::string& role = c.Role ? *c.Role : out.Before.Role;
    if (kiosk && role == auth::kRoleAdmin)
      return store::NewConflict("VALIDATION_FAILED", "role", std::string(kKioskAdmin));
    store::UserChanges sc;
    sc.DisplayName = c.DisplayName;
    sc.Email = *email;
    sc.Role = c.Role;
    sc.IsKiosk = c.IsKiosk;
    sc.HideNavigation = c.HideNavigation;
    sc.Disabled = c.Disabled;
    sc.HomePageID = *home;
    if (kel::Err e = store::UpdateUser(ctx, tx, id, sc)) return e;
    // An absent list leaves the lines alone; an empty one is still handed to the store as the new
    // list.
    if (c.Lines)
      if (kel::Err e = store::SetUserLineIDs(ctx, tx, id, *c.Lines)) return e;
    // Only disabling deletes the stored sessions. A changed role or kiosk setting leads to the
    // CutOff after the commit alone.
    if (c.Disabled.value_or(false))
      if (kel::Err e = env.gate.EndSessions(ctx, tx, id, {})) return e;
    // Read again, so that After and the audit entry show what was stored and not what was asked
    // for.
    Result<store::User> a = store::GetUser(ctx, tx, id);
    if (!a) return a.err();
    out.After = std::move(*a);
    return auditUser(ctx, tx, by, "update", id,
                     {{"before", auditSide(out.Before)},
                      {"after", auditSide(out.After)},
                      {"lines", c.Lines ? intList(*c.Lines) : "null"}},
                     env.clock);
  });
  if (err) return err;
  // Compares the stored states, so sending the role the account already has cuts nobody off. A
  // disabled account is cut off on every update, even one that only changes its name.
  if (out.After.Disabled || out.After.Role != out.Before.Role ||
      out.After.IsKiosk != out.Before.IsKiosk)
    env.gate.CutOff(ctx, out.After.ID, {});
  usersChanged(ctx, env);
  return out;
}

// Returns the account as it was, since the row is gone afterwards. Deleting oneself is refused
// before the database is touched; an unknown id fails at the read inside the transaction.
Result<store::User> DeleteUser(const core::Context& ctx, const Env& env, const Actor& by,
                               int64_t id) {
  if (id == by.ID) return refuse("CANNOT_DELETE_SELF", "You cannot delete your own account");
  store::User before;
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    // Locked before the read, as for a change: concurrent deletions queue.
    if (Result<int64_t> n = store::LockAndCountAdmins(ctx, tx); !n) return n.err();
    Result<store::User> b = store::GetUser(ctx, tx, id);
    if (!b) return b.err();
    // Taken before the deletion: the administrator check, the audit entry and the caller all need
    // the old values.
    before = std::move(*b);
    if (ordinaryAdmin(before))
      if (kel::Err e = keepOneAdmin(ctx, tx)) return e;
    if (kel::Err e = env.gate.EndSessions(ctx, tx, id, {})) return e;
    if (kel::Err e = store::DeleteUser(ctx, tx, id)) return e;
    return auditUser(ctx, tx, by, "delete", id,
                     {{"before", auditSide(before)}, {"username", jsonString(before.Username)}},
                     env.clock);
  });
  if (err) return err;
  env.gate.CutOff(ctx, id, {});
  usersChanged(ctx, env);
  return before;
}

// Sets the given password, or a generated one when it is empty, and returns the plain text,
// because only its hash is stored. The new hash, the unlock and the end of the sessions are
// committed together, so no old session outlives a password that was replaced.
Result<std::string> ResetPassword(const core::Context& ctx, const Env& env, const Actor& by,
                                  int64_t id, std::string password) {
  Result<store::User> u = store::GetUser(ctx, env.db, id);
  // A missing account is not refused yet. A given password stops just below, since its check needs
  // the username; an empty one goes on to the transaction.
  if (!u && !kel::Is(u.err(), store::NotFound())) return u.err();
  if (u && u->AuthSource == "directory")
    return Invalid("password",
                   "This password is managed by the company directory. Reset it there.");
  if (!password.empty()) {
    if (!u) return u.err();
    if (std::string msg = auth::ValidatePassword(password, u->Username); !msg.empty())
      return Invalid("password", msg);
  } else {
    password = auth::RandomPassword(kGeneratedPassword);
  }
  Result<std::string> hash = env.hasher.HashPassword(password);
  if (!hash) return hash.err();
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::SetUserPassword(ctx, tx, id, *hash, true)) return e;
    if (kel::Err e = store::UnlockUser(ctx, tx, id)) return e;
    if (kel::Err e = env.gate.EndSessions(ctx, tx, id, {})) return e;
    return auditUser(ctx, tx, by, "password_reset", id, {}, env.clock);
  });
  if (err) return err;
  // The stored lock was cleared in the transaction; the gate hears of it only now, so a change
  // that was rolled back lifts nothing there.
  env.gate.Unlocked(id);
  env.gate.CutOff(ctx, id, {});
  return password;
}

kel::Err UnlockUser(const core::Context& ctx, const Env& env, const Actor& by, int64_t id) {
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    // The store:: prefix is needed: a bare UnlockUser would name the function being defined here.
    if (kel::Err e = store::UnlockUser(ctx, tx, id)) return e;
    return auditUser(ctx, tx, by, "unlock", id, {}, env.clock);
  });
  if (err) return err;
  env.gate.Unlocked(id);
  return {};
}

// Runs the check first and records it afterwards, so the entry can carry the outcome and is not
// among the rows just counted. A log that fails the check is still a result, with OK false, and is
// recorded; only a check that could not run returns an error, and then no entry is written.
Result<store::VerifyResult> VerifyAudit(const core::Context& ctx, store::Q& db, const Actor& by,
                                        const std::optional<store::AuditAnchor>& anchor,
                                        const core::Clock& clock) {
  Result<store::VerifyResult> res = store::VerifyAuditAnchored(ctx, db, anchor);
  if (!res) return res;
  // The check is answered even when its own entry cannot be written.
  (void)store::AppendAudit(ctx, db,
                           {by.ID, by.Username, "verify", "audit", "",
                            store::AuditDetails{{"ok", res->OK ? "true" : "false"},
                                                {"rows", std::to_string(res->Rows)}}},
                           clock);
  return res;
}

}  // namespace kel::accounts
