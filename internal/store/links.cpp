// Store functions of the table user_tokens, and the administrators' addresses for
// account mails.
#include "internal/store/links.hpp"

#include <openssl/evp.h>

#include "internal/core/base64.hpp"
#include "internal/core/random.hpp"

namespace kel::store {
namespace {

// Made tokens have 43 characters; the bounds leave room and keep out junk unqueried.
constexpr size_t kMinTokenLen = 40;
constexpr size_t kMaxTokenLen = 64;

// Hashes the token's Base64 text, not the 32 raw bytes behind it. Making and looking up a token
// both go through here, so a change to the hash makes the links already stored impossible to find.
Result<Bytes> tokenHash(std::string_view token) {
  Bytes out(32);
  unsigned int n = 0;
  if (EVP_Digest(token.data(), token.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != 32)
    return Err::New("sign-in link: SHA-256 failed");
  return out;
}

}  // namespace

// One shared error object, which lets callers recognise the refusal with Is() and tell it from a
// database failure.
const kel::Err& ErrLinkInvalid() {
  static const kel::Err e = Err::New("this link is not valid any more");
  return e;
}

Result<std::string> NewUserToken(const core::Context& ctx, Q& q, int64_t userID,
                                 std::string_view kind, core::Duration validity,
                                 std::optional<int64_t> createdBy, const core::Clock& clock) {
  std::string raw(32, '\0');
  core::RandomBytes(raw.data(), raw.size());
  std::string token = core::Base64Encode(raw, core::B64::URL);
  auto hash = tokenHash(token);
  if (!hash) return hash.err();
  // Runs before the insert; the other way round the new invitation would be marked as used too.
  // Both statements go through q, so a caller who needs them to take effect together passes a
  // transaction.
  if (kind != kLinkReset) {
    auto r = q.Exec(ctx,
                    "UPDATE user_tokens SET used_at = now() "
                    "WHERE user_id = $1 AND kind = $2 AND used_at IS NULL",
                    {userID, kind});
    if (!r) return r.err();
  }
  // The expiry is taken from the given clock but later compared with the database's now(), so a
  // difference between the two clocks lengthens or shortens the validity.
  const core::WallTime expires =
      clock.Now() + std::chrono::duration_cast<core::WallTime::duration>(validity);
  auto r = q.Exec(ctx,
                  "INSERT INTO user_tokens (user_id, kind, token_hash, expires_at, created_by) "
                  "VALUES ($1, $2, $3, $4, $5)",
                  {userID, kind, *hash, expires, createdBy});
  if (!r) return r.err();
  // The only place where the plain token is handed out; it cannot be recovered from the stored
  // hash.
  return token;
}

Result<TokenUser> LookupUserToken(const core::Context& ctx, Q& q, std::string_view token,
                                  bool lock) {
  if (token.size() < kMinTokenLen || token.size() > kMaxTokenLen) return ErrLinkInvalid();
  auto hash = tokenHash(token);
  if (!hash) return hash.err();
  TokenUser out;
  int64_t userID = 0;
  std::string sql =
      "SELECT id, kind, user_id FROM user_tokens WHERE token_hash = $1 AND used_at IS NULL "
      "AND expires_at > now()";
  // The lock lasts until the transaction ends, so it protects a later UseUserToken only when both
  // calls run in the same transaction.
  if (lock) sql += " FOR UPDATE";
  kel::Err e = q.QueryRow(ctx, sql, {*hash}).Scan(out.TokenID, out.Kind, userID);
  // No row covers unknown, used and expired alike. Other errors are passed on unchanged, so an
  // outage does not look like a bad link.
  if (Is(e, NoRows())) return ErrLinkInvalid();
  if (e) return e;
  auto u = GetUser(ctx, q, userID);
  if (!u) return u.err();
  // Checked at look-up time, so disabling an account also stops links handed out earlier.
  if (u->Disabled) return ErrLinkInvalid();
  out.User = std::move(*u);
  return out;
}

// An account without unused links is no error; the update then changes no row.
kel::Err UseUserToken(const core::Context& ctx, Q& q, int64_t userID) {
  auto r =
      q.Exec(ctx, "UPDATE user_tokens SET used_at = now() WHERE user_id = $1 AND used_at IS NULL",
             {userID});
  return r ? kel::Err() : r.err();
}

Result<std::vector<std::string>> AdminEmails(const core::Context& ctx, Q& q) {
  auto cur = q.Query(ctx,
                     "SELECT email FROM users WHERE role = 'admin' AND NOT disabled AND "
                     "email IS NOT NULL AND email <> '' ORDER BY id");
  if (!cur) return cur.err();
  std::vector<std::string> out;
  while (cur->Next()) {
    std::string e;
    if (kel::Err err = cur->Scan(e)) return err;
    out.push_back(std::move(e));
  }
  if (kel::Err err = cur->Error()) return err;
  return out;
}

}  // namespace kel::store
