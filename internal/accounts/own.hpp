// A signed-in person's own account: the idle sign-out choice, the profile (name,
// address, phone, password hint), the password change (also the way out of a forced
// one) and two-step sign-in; and an administrator's reset of someone's two-step
// sign-in. Password checks here count against the account's re-checks (Env::rechecks);
// a locked account is refused with Locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/accounts/accounts.hpp"
#include "internal/store/users.hpp"

namespace kel::store {
class TOTPBox;
}

namespace kel::accounts {

// The site's idle sign-out (UseSite), or the person's own.
struct IdleChoice {
  bool UseSite = false, Enabled = false;
  int64_t Minutes = 0;
};
// The own choice stored; both none for the site's.
struct OwnIdle {
  std::optional<bool> Enabled;
  std::optional<int64_t> Minutes;
};
// kiosk: the account is a kiosk account, which is never signed out for being idle.
Result<OwnIdle> SetIdle(const core::Context& ctx, const Env& env, const Actor& me, bool kiosk,
                        const IdleChoice& c);

// The texts are trimmed. A new hint that is not empty needs the right password.
struct ProfileChange {
  std::string DisplayName, Email, Phone, Password;
  std::optional<std::string> Hint;
};
// The account after the change.
Result<store::User> UpdateProfile(const core::Context& ctx, const Env& env, const Actor& me,
                                  ProfileChange p);

// Current may be empty while a change is forced. Every other session of the account
// ends; KeepSession is the acting one.
struct PasswordChange {
  std::string Current, Next;
  std::optional<std::string> Hint;
  std::string KeepSession;
};
// The account after the change.
Result<store::User> ChangePassword(const core::Context& ctx, const Env& env, int64_t userID,
                                   const PasswordChange& c);

// The signed-in person's password asked again before a weighty step elsewhere (a report
// signature, a reset): the account read first (its error as it is); Locked while its
// re-checks are locked; a disabled account or an empty or wrong password counts one
// failure and is refused with Locked when that locks it, else on field with message; on
// success the failures are forgotten.
kel::Err RecheckPassword(const core::Context& ctx, const Env& env, int64_t userID,
                         std::string_view password, std::string_view field,
                         std::string_view message);

// A new secret waiting for its confirming code, after the password.
struct TwoFactorSetup {
  std::string Secret, URI;
};
Result<TwoFactorSetup> StartTwoFactor(const core::Context& ctx, const Env& env, const Actor& me,
                                      std::string_view password, const store::TOTPBox& box);
// Turns it on with a first code of the waiting secret.
kel::Err EnableTwoFactor(const core::Context& ctx, const Env& env, const Actor& me,
                         std::string_view code, const store::TOTPBox& box);
// Turns it off, after the password and (when it is on) a code.
kel::Err DisableTwoFactor(const core::Context& ctx, const Env& env, const Actor& me,
                          std::string_view password, std::string_view code,
                          const store::TOTPBox& box);
// Turns the account's two-step sign-in off: an administrator's reset.
kel::Err RemoveTwoFactor(const core::Context& ctx, const Env& env, const Actor& by,
                         int64_t accountID);

}  // namespace kel::accounts
