/*
 * Checks passwords under a throttle and builds the refusals and audit entries that the other
 * account changes share. A caller asks whether the account's key is locked, checks the password,
 * then reports the outcome under the same key, so failures add up across calls until a success
 * clears them. The throttle, the hasher and the directory settings come in through Env, and
 * nothing is kept here between calls.
 */
#include "internal/accounts/accounts.hpp"

#include <fmt/format.h>

#include "internal/accounts/internal.hpp"
#include "internal/accounts/rules.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/directory/load.hpp"
#include "internal/store/users.hpp"

namespace kel::accounts {

std::string Locked::Text() const {
  // The cast drops fractions of a millisecond: a wait of 1.9 ms reads "locked for 1 ms".
  return fmt::format("locked for {} ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(Wait).count());
}

kel::Err ErrLocked(core::Duration wait) { return kel::Err::Of(Locked(wait)); }

bool CheckPassword(const core::Context& ctx, const Env& env, std::string_view password,
                   const store::User& account) {
  return directory::CheckPassword(ctx, env.db, *env.directoryBox, env.hasher, password, account,
                                  env.directoryTimeout);
}

bool CheckPasswordLimited(const core::Context& ctx, const Env& env, auth::Throttle& t,
                          int64_t userID, std::string_view password) {
  std::string key = detail::recheckKey(userID);
  // Asked first, so a locked key costs neither a read of the account nor a password check.
  if (t.Locked(key) > core::Duration(0)) return false;
  Result<store::User> u = store::GetUser(ctx, env.db, userID);
  if (!u || u->Disabled) return false;
  if (password.empty() || !CheckPassword(ctx, env, password, *u)) {
    t.Fail(key);
    return false;
  }
  t.Succeed(key);
  return true;
}

namespace detail {

kel::Err refuse(std::string code, std::string message, std::string field) {
  return kel::Err::Of(core::Error(std::move(code), std::move(message), std::move(field)));
}

std::string jsonString(std::string_view s) {
  std::string out;
  core::AppendJSONString(out, s);
  return out;
}

std::string idStr(int64_t id) { return id == 0 ? std::string() : std::to_string(id); }

kel::Err auditUser(const core::Context& ctx, store::Q& q, const Actor& by, std::string action,
                   int64_t userID, store::AuditDetails details, const core::Clock& clock) {
  return store::AppendAudit(
      ctx, q, {by.ID, by.Username, std::move(action), "user", idStr(userID), std::move(details)},
      clock);
}

std::string recheckKey(int64_t userID) { return std::to_string(userID); }

kel::Err recheckFailed(const Env& env, int64_t userID, std::string_view field,
                       std::string_view message) {
  // Fail counts first and returns the lock this failure brings, so the try that reaches the limit
  // is already answered with the wait and not with the field's message.
  core::Duration lock = env.rechecks.Fail(recheckKey(userID));
  if (lock > core::Duration(0)) return ErrLocked(lock);
  return Invalid(field, message);
}

kel::Err recheckLocked(const Env& env, int64_t userID) {
  core::Duration left = env.rechecks.Locked(recheckKey(userID));
  if (left > core::Duration(0)) return ErrLocked(left);
  return {};
}

}  // namespace detail

}  // namespace kel::accounts
