// Two-step secrets (table user_totp): each account's secret, sealed with the box of
// purpose "totp", and the last accepted time step, which makes every code usable once.
// Secrets never appear in errors; errors name the account id only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/secretbox/secretbox.hpp"
#include "internal/store/db.hpp"

namespace kel::store {

// The box that seals two-step secrets. The application makes one at start from the
// server secret (auth.jwtSecret) and hands it to everyone who reads or writes secrets;
// read-only afterwards, so any thread may use it. The default value holds no key:
// sealing then fails with "secretbox: no key" and SealTOTPSecrets does nothing.
class TOTPBox {
 public:
  TOTPBox() = default;
  explicit TOTPBox(std::string_view serverSecret)
      : box_(secretbox::Box::New(serverSecret, secretbox::kPurposeTOTP)) {}

  explicit operator bool() const { return static_cast<bool>(box_); }
  const secretbox::Box& Box() const { return box_; }

 private:
  secretbox::Box box_;
};

struct TOTPState {
  std::string Secret;    // in clear; empty when the account has no row
  bool Enabled = false;  // false also while a set-up waits for its confirming code
  std::string Stored;    // the secret as stored (sealed): names this set-up for EnableTOTP
};

// The account's secret in clear and whether two-step sign-in is on; an empty state when
// there is no row. A secret that cannot be opened: "two-step secret of user <id>: ...".
Result<TOTPState> GetTOTP(const core::Context& ctx, Q& q, const TOTPBox& box, int64_t userID);
// Stores a new, not yet enabled secret, sealed ("encrypt two-step secret: ..." when it
// cannot be). Replaces a pending row (last step back to 0); leaves an enabled row as it
// is and succeeds.
kel::Err SetTOTPPending(const core::Context& ctx, Q& q, const TOTPBox& box, int64_t userID,
                        std::string_view secret);
// Switches two-step sign-in on for the set-up whose stored secret is stored (TOTPState's
// Stored, read when the code was checked) and records the confirming step as the last
// accepted one, in one conditional update. NotFound() when the account has no set-up,
// when it is enabled already, or when another set-up replaced that secret meanwhile.
kel::Err EnableTOTP(const core::Context& ctx, Q& q, int64_t userID, int64_t step,
                    std::string_view stored);
// Two-step sign-in off; no error when it was off.
kel::Err DeleteTOTP(const core::Context& ctx, Q& q, int64_t userID);
// Records step as used: true only when it is newer than the last accepted step, in one
// conditional update, so of two sign-ins racing with one code only one wins. False for
// an account without a row.
Result<bool> UseTOTPStep(const core::Context& ctx, Q& q, int64_t userID, int64_t step);
// The start-up pass that seals secrets stored in clear by earlier installations; gives
// how many were found in clear. Does nothing without a key. A secret changed meanwhile
// is left alone.
Result<int64_t> SealTOTPSecrets(const core::Context& ctx, Q& q, const TOTPBox& box);

}  // namespace kel::store
