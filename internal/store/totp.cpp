// Store functions of the table user_totp.
#include "internal/store/totp.hpp"

#include <utility>
#include <vector>

#include "internal/store/users.hpp"

namespace kel::store {
namespace {

// Never writes a secret in clear: the sealed text, or an error.
Result<std::string> sealTOTP(const TOTPBox& box, std::string_view secret) {
  // A failed seal returns from here before either caller reaches its write.
  auto sealed = box.Box().Seal(secret);
  if (!sealed) return Err::Wrap(sealed.err(), "encrypt two-step secret");
  return sealed;
}

}  // namespace

Result<TOTPState> GetTOTP(const core::Context& ctx, Q& q, const TOTPBox& box, int64_t userID) {
  std::string stored;
  bool enabled = false;
  kel::Err e = q.QueryRow(ctx, "SELECT secret, enabled FROM user_totp WHERE user_id = $1", {userID})
                   .Scan(stored, enabled);
  // A missing row arrives as an error too, so it must be told apart before the general check.
  if (Is(e, NoRows())) return TOTPState{};
  if (e) return e;
  // A secret still stored in clear is returned as it is, without using the box. Stored then holds
  // that same text, which is what EnableTOTP compares with the column.
  if (!secretbox::IsSealed(stored)) return TOTPState{stored, enabled, stored};
  auto plain = box.Box().Open(stored);
  if (!plain) return Err::Wrap(plain.err(), "two-step secret of user {}", userID);
  return TOTPState{std::move(*plain), enabled, std::move(stored)};
}

kel::Err SetTOTPPending(const core::Context& ctx, Q& q, const TOTPBox& box, int64_t userID,
                        std::string_view secret) {
  auto sealed = sealTOTP(box, secret);
  if (!sealed) return sealed.err();
  // For an enabled account the WHERE clause turns the update into no change, and the result does
  // not tell the caller so. Resetting last_step keeps steps accepted under the old secret from
  // blocking codes of the new one.
  auto r = q.Exec(ctx,
                  "INSERT INTO user_totp (user_id, secret) VALUES ($1, $2) "
                  "ON CONFLICT (user_id) DO UPDATE SET secret = EXCLUDED.secret, last_step = 0 "
                  "WHERE NOT user_totp.enabled",
                  {userID, *sealed});
  return r ? kel::Err() : r.err();
}

// The match is on the exact column text, so pass Stored unchanged; the opened secret would not
// match a sealed row.
kel::Err EnableTOTP(const core::Context& ctx, Q& q, int64_t userID, int64_t step,
                    std::string_view stored) {
  return ExecOne(ctx, q,
                 "UPDATE user_totp SET enabled = true, last_step = $2 "
                 "WHERE user_id = $1 AND secret = $3 AND NOT enabled",
                 {userID, step, std::string(stored)});
}

kel::Err DeleteTOTP(const core::Context& ctx, Q& q, int64_t userID) {
  auto r = q.Exec(ctx, "DELETE FROM user_totp WHERE user_id = $1", {userID});
  return r ? kel::Err() : r.err();
}

// With last_step at 100, step 100 changes no row and gives false; step 101 changes one and gives
// true, after which 100 and 101 are both refused.
Result<bool> UseTOTPStep(const core::Context& ctx, Q& q, int64_t userID, int64_t step) {
  auto r = q.Exec(ctx, "UPDATE user_totp SET last_step = $2 WHERE user_id = $1 AND last_step < $2",
                  {userID, step});
  if (!r) return r.err();
  return r->rowsAffected == 1;
}

// Works in two passes: collect the clear secrets, then replace them one by one.
Result<int64_t> SealTOTPSecrets(const core::Context& ctx, Q& q, const TOTPBox& box) {
  if (!box) return int64_t{0};
  std::vector<std::pair<int64_t, std::string>> plain;
  {
    auto cur = q.Query(ctx, "SELECT user_id, secret FROM user_totp ORDER BY user_id");
    if (!cur) return cur.err();
    while (cur->Next()) {
      int64_t id = 0;
      std::string secret;
      if (kel::Err e = cur->Scan(id, secret)) return e;
      // Sealed rows are skipped, so running this again does not seal them twice.
      if (!secret.empty() && !secretbox::IsSealed(secret))
        plain.emplace_back(id, std::move(secret));
    }
    if (kel::Err e = cur->Error()) return e;
  }  // the cursor's connection is free again before writing
  for (const auto& [id, secret] : plain) {
    auto sealed = sealTOTP(box, secret);
    if (!sealed) return sealed.err();
    // Comparing with the text read earlier protects a secret replaced in between; matching no row
    // is not an error.
    auto r = q.Exec(ctx, "UPDATE user_totp SET secret = $3 WHERE user_id = $1 AND secret = $2",
                    {id, secret, *sealed});
    if (!r) return r.err();
  }
  // Counts the secrets collected, including those whose update matched no row.
  return static_cast<int64_t>(plain.size());
}

}  // namespace kel::store
