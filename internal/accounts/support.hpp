// The time-limited support account for the maker's engineers: the grant (a new password
// shown once and an end of access, in one transaction) and the early end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/accounts/accounts.hpp"

namespace kel::accounts {

// The fixed name of the support account.
inline constexpr std::string_view kSupportUsername = "tolvane-support";

struct SupportGrant {
  int64_t UserID = 0;
  core::WallTime Until{};
  std::string Password;  // shown once
};
// Allows support access for hours (2, 24 or 168) from now: makes the account, or gives
// the existing one a fresh password and a new end, ending its sessions. An account of
// that name without an access end is someone else's and is refused.
Result<SupportGrant> AllowSupport(const core::Context& ctx, const Env& env, const Actor& by,
                                  int64_t hours);
// Ends support access now; the account's id, or 0 when there was none to end.
Result<int64_t> EndSupport(const core::Context& ctx, const Env& env, const Actor& by);

}  // namespace kel::accounts
