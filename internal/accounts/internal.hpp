// Pieces the account changes share inside the package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/accounts/accounts.hpp"
#include "internal/store/audit.hpp"

namespace kel::accounts::detail {

// A refusal answered with the status of its code.
kel::Err refuse(std::string code, std::string message, std::string field = {});
// s as one JSON string value, for audit details.
std::string jsonString(std::string_view s);
// The id in decimal; empty for 0.
std::string idStr(int64_t id);
// One audit entry on an account (entity user, its id in decimal, none for 0).
kel::Err auditUser(const core::Context& ctx, store::Q& q, const Actor& by, std::string action,
                   int64_t userID, store::AuditDetails details, const core::Clock& clock);
// The rechecks' key of an account.
std::string recheckKey(int64_t userID);
// Counts a failed re-check; the refusal: Locked when that failure locks the key, else
// the field's.
kel::Err recheckFailed(const Env& env, int64_t userID, std::string_view field,
                       std::string_view message);
// Locked while the account's re-checks are locked; else none.
kel::Err recheckLocked(const Env& env, int64_t userID);

}  // namespace kel::accounts::detail
