// API keys for outside systems: an administrator makes one (the key is shown once; the
// store keeps its SHA-256 and prefix) and revokes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/apikeys.hpp"

namespace kel::accounts {

struct NewKey {
  store::APIKey Stored;
  std::string Key;  // the whole key, shown once
};
// name is trimmed (1 to 60 characters); expiresAt, when given, an RFC 3339 time in the
// future. The audit entry names the account of ctx (store::WithAuditUser) and username.
Result<NewKey> CreateAPIKey(const core::Context& ctx, store::Q& db, std::string_view username,
                            std::string_view name, const std::optional<std::string>& expiresAt,
                            const core::Clock& clock);
// NOT_FOUND for an unknown key; revoking a revoked key keeps its first revocation.
kel::Err RevokeAPIKey(const core::Context& ctx, store::Q& db, std::string_view username, int64_t id,
                      const core::Clock& clock);

}  // namespace kel::accounts
