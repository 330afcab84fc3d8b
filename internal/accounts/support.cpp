/*
 * Grants and ends a time-limited administrator account with a fixed name. An access end on the
 * stored row is what tells this account from an ordinary one that happens to have the name. Both
 * operations change the account, write the audit entry and delete any earlier sessions in one
 * transaction, and call the gate's Unlocked and CutOff only after the commit, so a failed change
 * disturbs nobody.
 */
#include "internal/accounts/support.hpp"

#include "internal/accounts/internal.hpp"
#include "internal/accounts/rules.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::accounts {

using namespace detail;

namespace {

constexpr std::string_view kDisplayName = "Tolvane Support";
constexpr int kPasswordLength = 16;

}  // namespace

Result<SupportGrant> AllowSupport(const core::Context& ctx, const Env& env, const Actor& by,
                                  int64_t hours) {
  if (hours != 2 && hours != 24 && hours != 168)
    return Invalid("hours", "Choose 2 hours, 24 hours or 7 days");
  std::optional<store::User> existing;
  if (Result<store::User> u = store::GetUserByName(ctx, env.db, kSupportUsername)) {
    // Ending support moves the access end and does not clear it, so an account whose access is
    // over still passes here and is used again.
    if (!u->AccessUntil)
      return Invalid("hours",
                     "An account named tolvane-support already exists. Rename or delete it under "
                     "Users first.");
    existing = std::move(*u);
  } else if (!kel::Is(u.err(), store::NotFound())) {
    // Only "not found" leads on to making the account; any other failure to read it stops the
    // grant.
    return u.err();
  }
  SupportGrant out;
  out.Password = auth::RandomPassword(kPasswordLength);
  // Hashed before the transaction opens, so the slow derivation does not hold it.
  Result<std::string> hash = env.hasher.HashPassword(out.Password);
  if (!hash) return hash.err();
  // Whole seconds: a grant of 2 hours at 10:00:00.7 ends at 12:00:00. The same value is stored,
  // audited and returned.
  out.Until = std::chrono::floor<std::chrono::seconds>(env.clock.Now() + std::chrono::hours(hours));
  out.UserID = existing ? existing->ID : 0;
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    if (existing) {
      // A fresh password that is no one-time password: its end goes too.
      if (kel::Err e = store::ExecOne(
              ctx, tx,
              "UPDATE users SET password_hash = $2, must_change_password = false, "
              "disabled = false, role = 'admin', display_name = $3, failed_logins = 0, "
              "locked_until = NULL, one_time_until = NULL WHERE id = $1",
              {out.UserID, *hash, kDisplayName}))
        return e;
      if (kel::Err e = env.gate.EndSessions(ctx, tx, out.UserID, {})) return e;
    } else {
      store::UserInput in;
      in.Username = kSupportUsername;
      in.DisplayName = kDisplayName;
      in.PasswordHash = *hash;
      in.Role = "admin";
      Result<store::User> made = store::CreateUser(ctx, tx, in);
      if (!made) return made.err();
      out.UserID = made->ID;
    }
    // Both branches meet here. In the same transaction as the creation, so a new administrator is
    // never committed without its end.
    if (kel::Err e = store::ExecOne(ctx, tx, "UPDATE users SET access_until = $2 WHERE id = $1",
                                    {out.UserID, out.Until}))
      return e;
    return auditUser(
        ctx, tx, by, "support_access_allowed", out.UserID,
        {{"hours", std::to_string(hours)}, {"until", jsonString(core::FormatTime(out.Until))}},
        env.clock);
  });
  if (err) return err;
  // An account made just now has no lock or session to clear.
  if (existing) {
    env.gate.Unlocked(out.UserID);
    env.gate.CutOff(ctx, out.UserID, {});
  }
  return out;
}

Result<int64_t> EndSupport(const core::Context& ctx, const Env& env, const Actor& by) {
  Result<store::User> u = store::GetUserByName(ctx, env.db, kSupportUsername);
  if (!u && !kel::Is(u.err(), store::NotFound())) return u.err();
  if (!u || !u->AccessUntil) return int64_t{0};
  const core::WallTime now = env.clock.Now();
  kel::Err err = store::InTx(ctx, env.db, [&](store::Tx& tx) -> kel::Err {
    // LEAST keeps an end that has already passed: access that ran out at 09:00 and is ended at
    // 11:00 still reads 09:00.
    if (kel::Err e = store::ExecOne(
            ctx, tx, "UPDATE users SET access_until = LEAST(access_until, $2) WHERE id = $1",
            {u->ID, now}))
      return e;
    if (kel::Err e = env.gate.EndSessions(ctx, tx, u->ID, {})) return e;
    return auditUser(ctx, tx, by, "support_access_ended", u->ID, {}, env.clock);
  });
  if (err) return err;
  env.gate.CutOff(ctx, u->ID, {});
  return u->ID;
}

}  // namespace kel::accounts
