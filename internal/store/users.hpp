// Accounts (table users): plain data-access functions. Each runs one statement (two for
// the password setters) on the Q it is given and opens no transaction of its own;
// password hashes arrive already made (package auth).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::store {

// One account. JSON (WriteJSON) leaves out PasswordHash, FailedLogins and PasswordHint;
// unset optional fields are null; times are RFC 3339 in UTC.
struct User {
  int64_t ID = 0;
  std::string Username;
  std::string DisplayName;
  std::string Email;  // empty: none (null in the table)
  std::string PasswordHash;
  std::string Role;
  bool IsKiosk = false;
  bool HideNavigation = false;
  bool MustChangePassword = false;
  bool TwoFactor = false;  // an enabled user_totp row exists
  std::string AuthSource;  // local or directory
  bool Disabled = false;
  std::optional<int64_t> HomePageID;
  int64_t FailedLogins = 0;
  std::optional<core::WallTime> LockedUntil;
  core::WallTime CreatedAt{};
  std::optional<core::WallTime> LastLogin;
  std::optional<core::WallTime> AccessUntil;
  std::optional<bool> IdleEnabled;
  std::optional<int64_t> IdleMinutes;
  std::optional<core::WallTime> OneTimeUntil;
  std::string PasswordHint;
  std::string Phone;
};
void WriteJSON(core::JsonWriter& w, const User& u);

// A new account for CreateUser.
struct UserInput {
  std::string Username{};
  std::string DisplayName{};
  std::string Email{};  // empty: none
  std::string PasswordHash{};
  std::string Role{};
  bool IsKiosk = false;
  bool HideNavigation = false;
  bool MustChangePassword = false;
};

// What UpdateUser changes; absent fields keep the stored value.
struct UserChanges {
  std::optional<std::string> DisplayName{};
  std::optional<std::string> Email{};  // the empty text clears the address
  std::optional<std::string> Role{};
  std::optional<bool> IsKiosk{};
  std::optional<bool> HideNavigation{};
  std::optional<bool> Disabled{};
  // Present with a page id sets the home page, present with nothing clears it.
  std::optional<std::optional<int64_t>> HomePageID{};
};

// Runs a statement that must touch a row: NotFound() when it touched none.
kel::Err ExecOne(const core::Context& ctx, Q& q, std::string_view sql, const Args& args = {});

Result<int64_t> CountUsers(const core::Context& ctx, Q& q);
// Administrators that are not disabled and have no access end (support accounts do).
Result<int64_t> CountAdmins(const core::Context& ctx, Q& q);
// Addresses of administrators that are not disabled, not kiosk accounts and have no
// access end, by account id.
Result<std::vector<std::string>> NotifyAdminEmails(const core::Context& ctx, Q& q);

// The stored row. A taken name or address: Conflict NAME_TAKEN (field username) or
// EMAIL_TAKEN (field email).
Result<User> CreateUser(const core::Context& ctx, Q& q, const UserInput& in);
// An account of the company directory (auth_source directory); violations stay raw.
Result<User> CreateDirectoryUser(const core::Context& ctx, Q& q, std::string_view username,
                                 std::string_view displayName, std::string_view passwordHash,
                                 std::string_view role);
// Sets display name and role; the stored row. NotFound() for an unknown id.
Result<User> SyncDirectoryUser(const core::Context& ctx, Q& q, int64_t id,
                               std::string_view displayName, std::string_view role);

// NotFound() when there is no such account. Names and addresses are compared without
// regard to case.
Result<User> GetUser(const core::Context& ctx, Q& q, int64_t id);
Result<User> GetUserByEmail(const core::Context& ctx, Q& q, std::string_view email);
Result<User> GetUserByName(const core::Context& ctx, Q& q, std::string_view username);
// All accounts by lower-case user name.
Result<std::vector<User>> ListUsers(const core::Context& ctx, Q& q);

// The given changes in one statement; NotFound(), NAME_TAKEN or EMAIL_TAKEN. No rule of
// its own: the callers check roles, kiosk administrators and the last administrator.
kel::Err UpdateUser(const core::Context& ctx, Q& q, int64_t id, const UserChanges& c);
// New hash and must-change flag, one-time end cleared; then the account's pending
// password requests are marked done. Atomic only inside the caller's transaction.
kel::Err SetUserPassword(const core::Context& ctx, Q& q, int64_t id, std::string_view hash,
                         bool mustChange);
// A one-time password that stops working at until: must change, failed sign-ins and
// lock cleared; then the pending password requests are marked done.
kel::Err SetOneTimePassword(const core::Context& ctx, Q& q, int64_t id, std::string_view hash,
                            core::WallTime until);
// The person's own name, address (empty: none) and phone; NAME_TAKEN or EMAIL_TAKEN.
kel::Err UpdateOwnProfile(const core::Context& ctx, Q& q, int64_t id, std::string_view displayName,
                          std::string_view email, std::string_view phone);
// last_login now, failed sign-ins 0, lock cleared.
kel::Err LoginSucceeded(const core::Context& ctx, Q& q, int64_t id);
kel::Err RehashPassword(const core::Context& ctx, Q& q, int64_t id, std::string_view hash);
kel::Err SetPasswordHint(const core::Context& ctx, Q& q, int64_t id, std::string_view hint);
kel::Err UnlockUser(const core::Context& ctx, Q& q, int64_t id);
// auth_source back to local; no error for an unknown id.
kel::Err MakeLocalUser(const core::Context& ctx, Q& q, int64_t id);
// Its sessions, two-step row, tokens and password requests go with it.
kel::Err DeleteUser(const core::Context& ctx, Q& q, int64_t id);
// The account's own idle sign-out switch and time; absent: the site setting applies.
kel::Err SetUserIdle(const core::Context& ctx, Q& q, int64_t id, std::optional<bool> enabled,
                     std::optional<int64_t> minutes);

// Takes the table users in SHARE ROW EXCLUSIVE mode until the end of the transaction q
// belongs to (q must be one), then counts as CountAdmins. Two changes that each remove
// an administrator queue behind each other, so the second counts after the first.
Result<int64_t> LockAndCountAdmins(const core::Context& ctx, Q& q);

// The account's production lines (column line_ids); an empty list means every line.
Result<std::vector<int64_t>> UserLineIDs(const core::Context& ctx, Q& q, int64_t id);
kel::Err SetUserLineIDs(const core::Context& ctx, Q& q, int64_t id,
                        const std::vector<int64_t>& lines);

// Home pages: the public id of a page, and a page's id and kind by its public id;
// NotFound() when there is none.
Result<std::string> PagePublicID(const core::Context& ctx, Q& q, int64_t pageID);
struct PageRef {
  int64_t ID = 0;
  std::string Kind;  // page or popup
};
Result<PageRef> PageByPublicID(const core::Context& ctx, Q& q, std::string_view publicID);

namespace detail {
// The 23 user columns of table alias u, in the order of User.
inline constexpr std::string_view kUserColumns =
    "u.id, u.username, u.display_name, COALESCE(u.email, ''), u.password_hash, u.role, "
    "u.is_kiosk, u.hide_navigation, u.must_change_password, "
    "EXISTS (SELECT 1 FROM user_totp t WHERE t.user_id = u.id AND t.enabled), u.auth_source, "
    "u.disabled, u.home_page_id, u.failed_logins, u.locked_until, u.created_at, u.last_login, "
    "u.access_until, u.idle_enabled, u.idle_minutes, u.one_time_until, u.password_hint, u.phone";
// Reads the 23 user columns starting at column first.
kel::Err ScanUserAt(const Row& row, int first, User& u);
}  // namespace detail

}  // namespace kel::store
