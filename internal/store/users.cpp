// Store functions of the table users.
#include "internal/store/users.hpp"

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::store {
namespace {

// NAME_TAKEN / EMAIL_TAKEN for the unique violations of users; other errors unchanged.
kel::Err userConflict(kel::Err err) { return ConflictFromUnique(std::move(err)); }

// The order matters: a failed query is reported as its own error, and only a query that worked but
// gave no row becomes NotFound().
Result<User> scanOne(const RowResult& r) {
  if (kel::Err e = r.Error()) return e;
  if (!r.Found()) return NotFound();
  User u;
  if (kel::Err e = detail::ScanUserAt(r.Current(), 0, u)) return e;
  return u;
}

// The text of where goes into the statement as it stands, so it must be fixed SQL with its values
// in args. It has to use the alias u, as kUserColumns does.
Result<User> queryUser(const core::Context& ctx, Q& q, std::string_view where, const Args& args) {
  return scanOne(q.QueryRow(
      ctx, fmt::format("SELECT {} FROM users u WHERE {}", detail::kUserColumns, where), args));
}

// Most accounts have no pending request, so zero rows is a success here; ExecOne would turn that
// into NotFound().
kel::Err closePasswordRequests(const core::Context& ctx, Q& q, int64_t id) {
  auto r = q.Exec(ctx,
                  "UPDATE password_requests SET status = 'done', decided_at = now() "
                  "WHERE user_id = $1 AND status = 'pending'",
                  {id});
  return r ? kel::Err() : r.err();
}

// The key is written even without a value, so readers find the same keys for each account. The
// constexpr test picks the branch by type: times go out as formatted text, other types through
// Value.
template <class T>
void optionalField(core::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (!v)
    w.Null();
  else if constexpr (std::is_same_v<T, core::WallTime>)
    w.String(core::FormatTime(*v));
  else
    w.Value(*v);
}

}  // namespace

namespace detail {

// Columns are read by position, so the scans must keep the order of kUserColumns, and a new column
// goes into both at the same place. With first = 2, ID comes from column 2, TwoFactor from 11 and
// Phone from 24. After an error the remaining fields keep their defaults and the first error is
// returned.
kel::Err ScanUserAt(const Row& row, int first, User& u) {
  int col = first;
  kel::Err e;
  auto scan = [&](auto& field) {
    if (!e) e = ScanColumn(row, col, field);
    ++col;
  };
  scan(u.ID);
  scan(u.Username);
  scan(u.DisplayName);
  // Null addresses arrive as empty text through the COALESCE in kUserColumns, so a plain string is
  // enough.
  scan(u.Email);
  scan(u.PasswordHash);
  scan(u.Role);
  scan(u.IsKiosk);
  scan(u.HideNavigation);
  scan(u.MustChangePassword);
  // Computed by a subquery on user_totp and not stored in users, so a set-up that is still pending
  // reads as false.
  scan(u.TwoFactor);
  scan(u.AuthSource);
  scan(u.Disabled);
  scan(u.HomePageID);
  scan(u.FailedLogins);
  scan(u.LockedUntil);
  scan(u.CreatedAt);
  scan(u.LastLogin);
  scan(u.AccessUntil);
  scan(u.IdleEnabled);
  scan(u.IdleMinutes);
  scan(u.OneTimeUntil);
  scan(u.PasswordHint);
  scan(u.Phone);
  return e;
}

}  // namespace detail

void WriteJSON(core::JsonWriter& w, const User& u) {
  w.BeginObject();
  w.Field("id", u.ID).Field("username", u.Username).Field("displayName", u.DisplayName);
  w.Field("email", u.Email).Field("role", u.Role).Field("isKiosk", u.IsKiosk);
  w.Field("hideNavigation", u.HideNavigation).Field("mustChangePassword", u.MustChangePassword);
  w.Field("twoFactor", u.TwoFactor).Field("authSource", u.AuthSource);
  w.Field("disabled", u.Disabled);
  optionalField(w, "homePageId", u.HomePageID);
  optionalField(w, "lockedUntil", u.LockedUntil);
  w.Field("createdAt", core::FormatTime(u.CreatedAt));
  optionalField(w, "lastLogin", u.LastLogin);
  optionalField(w, "accessUntil", u.AccessUntil);
  optionalField(w, "idleEnabled", u.IdleEnabled);
  optionalField(w, "idleMinutes", u.IdleMinutes);
  optionalField(w, "oneTimeUntil", u.OneTimeUntil);
  w.Field("phone", u.Phone);
  w.EndObject();
}

// PostgreSQL counts the rows that matched, even if the new values equal the old ones. NotFound()
// therefore means that the WHERE clause found nothing, not that nothing changed.
kel::Err ExecOne(const core::Context& ctx, Q& q, std::string_view sql, const Args& args) {
  auto r = q.Exec(ctx, sql, args);
  if (!r) return r.err();
  if (r->rowsAffected == 0) return NotFound();
  return {};
}

Result<int64_t> CountUsers(const core::Context& ctx, Q& q) {
  int64_t n = 0;
  if (kel::Err e = q.QueryRow(ctx, "SELECT count(*) FROM users").Scan(n)) return e;
  return n;
}

Result<int64_t> CountAdmins(const core::Context& ctx, Q& q) {
  int64_t n = 0;
  if (kel::Err e = q.QueryRow(ctx,
                              "SELECT count(*) FROM users WHERE role = 'admin' AND NOT disabled "
                              "AND access_until IS NULL")
                       .Scan(n))
    return e;
  return n;
}

Result<std::vector<std::string>> NotifyAdminEmails(const core::Context& ctx, Q& q) {
  auto cur = q.Query(ctx,
                     "SELECT email FROM users WHERE role = 'admin' AND NOT disabled AND "
                     "access_until IS NULL AND NOT is_kiosk AND email IS NOT NULL AND "
                     "email <> '' ORDER BY id");
  if (!cur) return cur.err();
  std::vector<std::string> out;
  while (cur->Next()) {
    std::string e;
    if (kel::Err err = cur->Scan(e)) return err;
    out.push_back(std::move(e));
  }
  // Next() also ends the loop when reading fails. Without this check a broken read would pass for
  // a complete, shorter list.
  if (kel::Err err = cur->Error()) return err;
  return out;
}

// The alias in INSERT INTO users AS u is needed because the RETURNING columns are written with u.
// An empty address is stored as null, so accounts without one do not collide on the unique
// address, and it comes back as empty text.
Result<User> CreateUser(const core::Context& ctx, Q& q, const UserInput& in) {
  auto u = scanOne(q.QueryRow(
      ctx,
      fmt::format("INSERT INTO users AS u (username, display_name, password_hash, role, "
                  "is_kiosk, hide_navigation, must_change_password, email) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, NULLIF($8::text, '')) RETURNING {}",
                  detail::kUserColumns),
      {in.Username, in.DisplayName, in.PasswordHash, in.Role, in.IsKiosk, in.HideNavigation,
       in.MustChangePassword, in.Email}));
  if (!u) return userConflict(u.err());
  return u;
}

// Columns not named here, such as email and must_change_password, take the defaults of the table.
Result<User> CreateDirectoryUser(const core::Context& ctx, Q& q, std::string_view username,
                                 std::string_view displayName, std::string_view passwordHash,
                                 std::string_view role) {
  return scanOne(
      q.QueryRow(ctx,
                 fmt::format("INSERT INTO users AS u (username, display_name, password_hash, role, "
                             "auth_source) VALUES ($1, $2, $3, $4, 'directory') RETURNING {}",
                             detail::kUserColumns),
                 {username, displayName, passwordHash, role}));
}

// Updates and reads back in one statement. An unknown id updates nothing, so RETURNING gives no
// row and scanOne answers NotFound(). It does not test auth_source, so the caller must pass an
// account of the directory.
Result<User> SyncDirectoryUser(const core::Context& ctx, Q& q, int64_t id,
                               std::string_view displayName, std::string_view role) {
  return scanOne(q.QueryRow(ctx,
                            fmt::format("UPDATE users AS u SET display_name = $2, role = $3 "
                                        "WHERE id = $1 RETURNING {}",
                                        detail::kUserColumns),
                            {id, displayName, role}));
}

Result<User> GetUser(const core::Context& ctx, Q& q, int64_t id) {
  return queryUser(ctx, q, "u.id = $1", {id});
}

// Accounts with a null address never match. The cast gives the parameter a definite type for
// lower().
Result<User> GetUserByEmail(const core::Context& ctx, Q& q, std::string_view email) {
  return queryUser(ctx, q, "u.email IS NOT NULL AND lower(u.email) = lower($1::text)", {email});
}

Result<User> GetUserByName(const core::Context& ctx, Q& q, std::string_view username) {
  return queryUser(ctx, q, "lower(u.username) = lower($1::text)", {username});
}

Result<std::vector<User>> ListUsers(const core::Context& ctx, Q& q) {
  auto cur = q.Query(
      ctx, fmt::format("SELECT {} FROM users u ORDER BY lower(u.username)", detail::kUserColumns));
  if (!cur) return cur.err();
  std::vector<User> out;
  while (cur->Next()) {
    User u;
    if (kel::Err e = detail::ScanUserAt(cur->Current(), 0, u)) return e;
    out.push_back(std::move(u));
  }
  // Tells the real end of the rows from a failed read, as in NotifyAdminEmails.
  if (kel::Err e = cur->Error()) return e;
  return out;
}

// Absent fields travel as null, and COALESCE then keeps the stored value. Null cannot also mean
// "clear", so email and home_page_id each come with a boolean that says whether a value was given.
kel::Err UpdateUser(const core::Context& ctx, Q& q, int64_t id, const UserChanges& c) {
  const bool homeGiven = c.HomePageID.has_value();
  // Three cases: an absent HomePageID gives $9 false and keeps the column; present but empty gives
  // true and null, which clears it; present with 7 gives true and 7, which sets it.
  Arg home(nullptr);
  if (homeGiven && *c.HomePageID) home = Arg(**c.HomePageID);
  return userConflict(
      ExecOne(ctx, q,
              "UPDATE users SET "
              "email = CASE WHEN $2::boolean THEN NULLIF($3::text, '') ELSE email END, "
              "display_name = COALESCE($4::text, display_name), "
              "role = COALESCE($5::text, role), "
              "is_kiosk = COALESCE($6::boolean, is_kiosk), "
              "hide_navigation = COALESCE($7::boolean, hide_navigation), "
              "disabled = COALESCE($8::boolean, disabled), "
              "home_page_id = CASE WHEN $9::boolean THEN $10::bigint ELSE home_page_id END "
              "WHERE id = $1",
              {id, c.Email.has_value(), c.Email.value_or(""), c.DisplayName, c.Role, c.IsKiosk,
               c.HideNavigation, c.Disabled, homeGiven, home}));
}

// The hash goes first, so an unknown id returns NotFound() before any request is touched. Clearing
// one_time_until keeps the end of an earlier one-time password from applying to the new one. The
// failed sign-ins and the lock stay as they are, unlike in SetOneTimePassword.
kel::Err SetUserPassword(const core::Context& ctx, Q& q, int64_t id, std::string_view hash,
                         bool mustChange) {
  if (kel::Err e = ExecOne(ctx, q,
                           "UPDATE users SET password_hash = $2, must_change_password = $3, "
                           "one_time_until = NULL WHERE id = $1",
                           {id, hash, mustChange}))
    return e;
  return closePasswordRequests(ctx, q, id);
}

// Lifts the lock along with the new hash, so the account does not stay locked with a password
// whose time is running out.
kel::Err SetOneTimePassword(const core::Context& ctx, Q& q, int64_t id, std::string_view hash,
                            core::WallTime until) {
  if (kel::Err e = ExecOne(ctx, q,
                           "UPDATE users SET password_hash = $2, must_change_password = true, "
                           "one_time_until = $3, failed_logins = 0, locked_until = NULL "
                           "WHERE id = $1",
                           {id, hash, until}))
    return e;
  return closePasswordRequests(ctx, q, id);
}

// Unlike UpdateUser this writes all three columns on each call, so the caller must pass the
// current value of a field that should stay. An empty phone is stored as empty text, an empty
// address as null.
kel::Err UpdateOwnProfile(const core::Context& ctx, Q& q, int64_t id, std::string_view displayName,
                          std::string_view email, std::string_view phone) {
  return userConflict(ExecOne(ctx, q,
                              "UPDATE users SET display_name = $2, email = NULLIF($3::text, ''), "
                              "phone = $4 WHERE id = $1",
                              {id, displayName, email, phone}));
}

kel::Err LoginSucceeded(const core::Context& ctx, Q& q, int64_t id) {
  return ExecOne(ctx, q,
                 "UPDATE users SET last_login = now(), failed_logins = 0, locked_until = NULL "
                 "WHERE id = $1",
                 {id});
}

// Replaces only the hash; the must-change flag, the one-time end and pending requests stay. It
// suits a new hash of the same password, while a changed password belongs in SetUserPassword.
kel::Err RehashPassword(const core::Context& ctx, Q& q, int64_t id, std::string_view hash) {
  return ExecOne(ctx, q, "UPDATE users SET password_hash = $2 WHERE id = $1", {id, hash});
}

kel::Err SetPasswordHint(const core::Context& ctx, Q& q, int64_t id, std::string_view hint) {
  return ExecOne(ctx, q, "UPDATE users SET password_hint = $2 WHERE id = $1", {id, hint});
}

// Resets the counter together with the lock, as LoginSucceeded does, but leaves last_login alone
// because nobody has signed in.
kel::Err UnlockUser(const core::Context& ctx, Q& q, int64_t id) {
  return ExecOne(ctx, q, "UPDATE users SET failed_logins = 0, locked_until = NULL WHERE id = $1",
                 {id});
}

// Changes the source only; the stored password hash stays what it was.
kel::Err MakeLocalUser(const core::Context& ctx, Q& q, int64_t id) {
  auto r = q.Exec(ctx, "UPDATE users SET auth_source = 'local' WHERE id = $1", {id});
  return r ? kel::Err() : r.err();
}

// Does not look at the role. A caller that must keep one administrator has to check that first, in
// the same transaction, with LockAndCountAdmins.
kel::Err DeleteUser(const core::Context& ctx, Q& q, int64_t id) {
  return ExecOne(ctx, q, "DELETE FROM users WHERE id = $1", {id});
}

// Both columns are written each time and an absent value is stored as null. To change only the
// minutes, pass the current switch as well.
kel::Err SetUserIdle(const core::Context& ctx, Q& q, int64_t id, std::optional<bool> enabled,
                     std::optional<int64_t> minutes) {
  return ExecOne(ctx, q, "UPDATE users SET idle_enabled = $2, idle_minutes = $3 WHERE id = $1",
                 {id, enabled, minutes});
}

// The lock mode conflicts with itself and with inserts, updates and deletes, while plain reads go
// on. PostgreSQL refuses LOCK TABLE outside a transaction block. The count must be a statement of
// its own after the lock: with two administrators and two changes that each remove one, the second
// waits for the first to commit and then counts 1, not 2, under the default isolation level.
Result<int64_t> LockAndCountAdmins(const core::Context& ctx, Q& q) {
  if (auto r = q.Exec(ctx, "LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE"); !r) return r.err();
  return CountAdmins(ctx, q);
}

Result<std::vector<int64_t>> UserLineIDs(const core::Context& ctx, Q& q, int64_t id) {
  std::vector<int64_t> lines;
  kel::Err e = q.QueryRow(ctx, "SELECT line_ids FROM users WHERE id = $1", {id}).Scan(lines);
  // A missing account must not look like an empty list, which is a valid value with its own
  // meaning.
  if (kel::Is(e, NoRows())) return NotFound();
  if (e) return e;
  return lines;
}

// Replaces the whole list; passing an empty one lifts the restriction to certain lines.
kel::Err SetUserLineIDs(const core::Context& ctx, Q& q, int64_t id,
                        const std::vector<int64_t>& lines) {
  return ExecOne(ctx, q, "UPDATE users SET line_ids = $2::bigint[] WHERE id = $1", {id, lines});
}

Result<std::string> PagePublicID(const core::Context& ctx, Q& q, int64_t pageID) {
  std::string pub;
  kel::Err e = q.QueryRow(ctx, "SELECT public_id FROM pages WHERE id = $1", {pageID}).Scan(pub);
  // Scan reports a missing row as NoRows(); it is changed to NotFound() so that callers test for
  // one error throughout the store functions here.
  if (kel::Is(e, NoRows())) return NotFound();
  if (e) return e;
  return pub;
}

// The way back from PagePublicID: it turns the public id into the internal one that home_page_id
// holds. The kind comes along so that the caller can tell a page from a popup without a second
// query.
Result<PageRef> PageByPublicID(const core::Context& ctx, Q& q, std::string_view publicID) {
  PageRef p;
  kel::Err e = q.QueryRow(ctx, "SELECT id, kind FROM pages WHERE public_id = $1", {publicID})
                   .Scan(p.ID, p.Kind);
  if (kel::Is(e, NoRows())) return NotFound();
  if (e) return e;
  return p;
}

}  // namespace kel::store
