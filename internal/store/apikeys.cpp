// Store functions of the table api_keys.
#include "internal/store/apikeys.hpp"

#include <openssl/evp.h>

#include <chrono>

#include "internal/core/base64.hpp"
#include "internal/core/random.hpp"

namespace kel::store {
namespace {

// API keys are created, listed, revoked and checked here without storing their text. The caller
// passes the text from NewAPIKeyText to CreateAPIKey, which saves a hash and a short prefix for
// display. CheckAPIKey hashes a presented key the same way and looks for that hash among the live
// rows. Revoking marks a row and keeps it, so the list still shows it.
constexpr std::string_view kColumns =
    "id, name, prefix, created_by, created_at, expires_at, last_used_at, revoked_at";

// The hash has no salt, so equal keys give equal hashes and CheckAPIKey can find the row by
// comparison. Changing the algorithm would make every stored key unknown.
Result<Bytes> keyHash(std::string_view key) {
  Bytes out(32);
  unsigned int n = 0;
  if (EVP_Digest(key.data(), key.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != 32)
    return Err::New("api key: SHA-256 failed");
  return out;
}

// An expiry outside the server's range (written by another program) shows as none, so the
// key stays listed and can be revoked; sign-in compares the stored expiry itself.
kel::Err scanKey(const Row& row, APIKey& k, UnreadableRows& unread) {
  LenientTime expires;
  // The targets must stand in the order of kColumns, which both the INSERT and the list query
  // return.
  if (kel::Err e = row.Scan(k.ID, k.Name, k.Prefix, k.CreatedBy, k.CreatedAt, expires, k.LastUsedAt,
                            k.RevokedAt))
    return e;
  k.ExpiresAt = expires.Value;
  unread.Blank(expires, "expiresAt", k.ID);
  return {};
}

}  // namespace

// CreateAPIKey does not store this text, so it cannot be recovered later; the caller has to hand
// it over while it still holds it.
std::string NewAPIKeyText() {
  std::string raw(32, '\0');
  core::RandomBytes(raw.data(), raw.size());
  return std::string(kAPIKeyMark) + core::Base64Encode(raw, core::B64::URL);
}

Result<APIKey> CreateAPIKey(const core::Context& ctx, Q& q, std::string_view name,
                            std::string_view key, std::string_view createdBy,
                            std::optional<core::WallTime> expires) {
  auto hash = keyHash(key);
  if (!hash) return hash.err();
  RowResult r = q.QueryRow(ctx,
                           fmt::format("INSERT INTO api_keys (name, prefix, hash, created_by, "
                                       "expires_at) VALUES ($1, $2, $3, $4, $5) RETURNING {}",
                                       kColumns),
                           {name, key.substr(0, kAPIKeyPrefixLen), *hash, createdBy, expires});
  if (kel::Err e = r.Error()) {
    // The unique constraint decides, not a lookup beforehand, so two simultaneous requests cannot
    // both get the same name.
    if (UniqueViolation(e))
      return NewConflict("NAME_TAKEN", "name", "A key with this name exists.");
    return e;
  }
  APIKey k;
  UnreadableRows unread("api key");
  if (kel::Err e = scanKey(r.Current(), k, unread)) return e;
  return k;
}

Result<std::vector<APIKey>> ListAPIKeys(const core::Context& ctx, Q& q) {
  // false sorts before true, so keys that are not revoked come first, each group by name. Expired
  // keys stay in the first group.
  auto cur = q.Query(
      ctx, fmt::format("SELECT {} FROM api_keys ORDER BY revoked_at IS NOT NULL, name", kColumns));
  if (!cur) return cur.err();
  std::vector<APIKey> out;
  UnreadableRows unread("api keys");
  while (cur->Next()) {
    APIKey k;
    if (kel::Err e = scanKey(cur->Current(), k, unread)) {
      // Skip decides whether an unreadable row may be left out; any other error ends the listing.
      if (unread.Skip(e, k.ID)) continue;
      return e;
    }
    out.push_back(std::move(k));
  }
  // Next also returns false when reading fails, so this check tells a complete list from a broken
  // one.
  if (kel::Err e = cur->Error()) return e;
  unread.Log(ctx);
  return out;
}

Result<std::string> RevokeAPIKey(const core::Context& ctx, Q& q, int64_t id) {
  std::string name;
  // COALESCE keeps the first revocation time, so revoking again changes nothing and still returns
  // the name.
  kel::Err e = q.QueryRow(ctx,
                          "UPDATE api_keys SET revoked_at = COALESCE(revoked_at, now()) "
                          "WHERE id = $1 RETURNING name",
                          {id})
                   .Scan(name);
  if (kel::Is(e, NoRows())) return NotFound();
  if (e) return e;
  return name;
}

Result<std::string> CheckAPIKey(const core::Context& ctx, Q& q, std::string_view key,
                                core::WallTime now) {
  auto hash = keyHash(key);
  if (!hash) return hash.err();
  int64_t id = 0;
  std::string name;
  std::optional<core::WallTime> lastUsed;
  kel::Err e = q.QueryRow(ctx,
                          "SELECT id, name, last_used_at FROM api_keys WHERE hash = $1 AND "
                          "revoked_at IS NULL AND (expires_at IS NULL OR expires_at > now())",
                          {*hash})
                   .Scan(id, name, lastUsed);
  // An unknown, revoked or expired key gives an empty name without an error, so callers must test
  // the name as well.
  if (kel::Is(e, NoRows())) return std::string();
  if (e) return e;
  // Limits writes for busy keys: a last use 30 seconds ago is left alone, one 61 seconds ago is
  // renewed. Expiry is judged by the database clock, and now serves just this interval.
  if (!lastUsed || now - *lastUsed > std::chrono::seconds(60)) {
    auto r = q.Exec(ctx, "UPDATE api_keys SET last_used_at = now() WHERE id = $1", {id});
    if (!r) return r.err();
  }
  return name;
}

}  // namespace kel::store
