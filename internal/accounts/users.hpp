// User administration: an administrator adds, changes, removes and unlocks accounts and
// sets new passwords; and the audit log's check, which leaves its own entry. The last
// enabled administrator without an access end always stays.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/users.hpp"

namespace kel::accounts {

// An account to add. Username and DisplayName are trimmed; no role is user.
struct NewUser {
  std::string Username, DisplayName, Password;
  std::optional<std::string> Role, Email;
  bool IsKiosk = false, HideNavigation = false, MustChangePassword = true;
};
// The stored account.
Result<store::User> CreateUser(const core::Context& ctx, const Env& env, const Actor& by,
                               NewUser n);

// A change of an account; absent fields keep the stored value. HomePage is a page's
// public id, empty for none.
struct UserChange {
  std::optional<std::string> DisplayName, Email, Role, HomePage;
  std::optional<bool> IsKiosk, HideNavigation, Disabled;
  std::optional<std::vector<int64_t>> Lines;
};
// The account's level on a page (0 none, 1 view, 2 operate).
using PageLevel =
    std::function<Result<int>(const store::User& account, std::string_view pagePublicID)>;
struct UserUpdate {
  store::User Before, After;
};
// level, when given, refuses a home page the account cannot view. A change that
// disables the account ends its sessions; one of its role, kiosk flag or disabling cuts
// its sessions off after the commit.
Result<UserUpdate> UpdateUser(const core::Context& ctx, const Env& env, const Actor& by, int64_t id,
                              const UserChange& c, const PageLevel& level);

// The account as it was.
Result<store::User> DeleteUser(const core::Context& ctx, const Env& env, const Actor& by,
                               int64_t id);

// Sets password (empty: a generated one) to be changed at the next sign-in, unlocks the
// account and ends its sessions; the password set.
Result<std::string> ResetPassword(const core::Context& ctx, const Env& env, const Actor& by,
                                  int64_t id, std::string password);

kel::Err UnlockUser(const core::Context& ctx, const Env& env, const Actor& by, int64_t id);

// Walks the audit log (and the anchor, when given) and records that it was checked.
Result<store::VerifyResult> VerifyAudit(const core::Context& ctx, store::Q& db, const Actor& by,
                                        const std::optional<store::AuditAnchor>& anchor,
                                        const core::Clock& clock);

}  // namespace kel::accounts
