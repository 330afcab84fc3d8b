// Read-only keys of outside systems (table api_keys). Only the SHA-256 of a key and its
// first characters are stored; the key itself is shown once, when it is made.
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

namespace kel::store {

// "tlv_" and the unpadded URL-safe Base64 of 32 random bytes: 47 characters.
inline constexpr std::string_view kAPIKeyMark = "tlv_";
inline constexpr size_t kAPIKeyPrefixLen = 10;

struct APIKey {
  int64_t ID = 0;
  std::string Name;
  std::string Prefix;  // the key's first 10 characters
  std::string CreatedBy;
  core::WallTime CreatedAt{};
  std::optional<core::WallTime> ExpiresAt;
  std::optional<core::WallTime> LastUsedAt;
  std::optional<core::WallTime> RevokedAt;
};

// A fresh key text from the system's random source.
std::string NewAPIKeyText();

// Stores the key's hash and prefix; the stored row. A taken name: Conflict NAME_TAKEN
// on field name ("A key with this name exists.").
Result<APIKey> CreateAPIKey(const core::Context& ctx, Q& q, std::string_view name,
                            std::string_view key, std::string_view createdBy,
                            std::optional<core::WallTime> expires);
// Active keys first, then revoked ones, each by name.
Result<std::vector<APIKey>> ListAPIKeys(const core::Context& ctx, Q& q);
// Sets revoked_at unless it is set already (the first revocation stays); the key's
// name. NotFound() for an unknown id.
Result<std::string> RevokeAPIKey(const core::Context& ctx, Q& q, int64_t id);
// The name of the active, unexpired key with this text, or empty when none matches.
// Records the use (the database's now) when the last one lies more than 60 s before
// now, so a busy key costs one write a minute.
Result<std::string> CheckAPIKey(const core::Context& ctx, Q& q, std::string_view key,
                                core::WallTime now);

}  // namespace kel::store
