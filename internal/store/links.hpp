// One-use sign-in links (table user_tokens): an invitation lets a new person set a
// first password, a reset link lets a person set a new one. The link carries a random
// token of which only its SHA-256 is stored.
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
#include "internal/store/users.hpp"

namespace kel::store {

inline constexpr std::string_view kLinkInvite = "invite";
inline constexpr std::string_view kLinkReset = "reset";

// "this link is not valid any more": every way a link can be unusable (malformed,
// unknown, used, expired, account disabled), so the answer tells nothing more.
const kel::Err& ErrLinkInvalid();

// A usable link and its account.
struct TokenUser {
  int64_t TokenID = 0;
  std::string Kind;
  store::User User;
};

// Makes a link token (32 random bytes, unpadded URL-safe Base64: 43 characters) valid
// for validity from clock's now, and stores its hash. A new invitation voids the
// account's unused earlier invitations; earlier reset links stay usable. Hand the token
// out only when there is no error.
Result<std::string> NewUserToken(const core::Context& ctx, Q& q, int64_t userID,
                                 std::string_view kind, core::Duration validity,
                                 std::optional<int64_t> createdBy,
                                 const core::Clock& clock = core::RealClock());
// The account of a usable link; ErrLinkInvalid() otherwise. With lock the row is locked
// for update, so that inside the caller's transaction a concurrent use of the same link
// waits and then finds it used.
Result<TokenUser> LookupUserToken(const core::Context& ctx, Q& q, std::string_view token,
                                  bool lock);
// Marks every unused link of the account, of both kinds, as used now.
kel::Err UseUserToken(const core::Context& ctx, Q& q, int64_t userID);
// Addresses of administrators that are not disabled, by account id.
Result<std::vector<std::string>> AdminEmails(const core::Context& ctx, Q& q);

}  // namespace kel::store
