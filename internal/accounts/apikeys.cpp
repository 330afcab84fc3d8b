/*
 * Creates and revokes API keys, each in one transaction that holds the change and its audit entry,
 * so neither is stored without the other. Creation checks the name and the expiry before the
 * transaction opens. The key's text goes back to the caller in NewKey, while the audit entry
 * carries just the name, prefix and expiry.
 */
#include "internal/accounts/apikeys.hpp"

#include <fmt/format.h>

#include "internal/accounts/internal.hpp"
#include "internal/accounts/rules.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::accounts {

using namespace detail;

Result<NewKey> CreateAPIKey(const core::Context& ctx, store::Q& db, std::string_view username,
                            std::string_view name, const std::optional<std::string>& expiresAt,
                            const core::Clock& clock) {
  const std::string trimmed(core::TrimSpace(name));
  // Counted after trimming, so a name made of blanks has length 0 and is refused.
  if (size_t n = RuneCount(trimmed); n < 1 || n > 60)
    return Invalid("name", "Name the key after the system that uses it (1 to 60 characters)");
  std::optional<core::WallTime> expires;
  if (expiresAt) {
    Result<core::WallTime> t = core::ParseTime(*expiresAt);
    if (!t) {
      // A time outside the supported range is answered as a bad value that names the range; other
      // parse failures count as a malformed request.
      if (kel::Is(t.err(), core::ErrTimeOutOfRange()))
        return Invalid("expiresAt", fmt::format("expiresAt {}", core::kTimeRangeMessage));
      return refuse("BAD_REQUEST", "Wrong type for expiresAt", "expiresAt");
    }
    // An expiry equal to the present moment is refused too.
    if (*t <= clock.Now()) return Invalid("expiresAt", "Choose an expiry date in the future");
    expires = *t;
  }
  NewKey out;
  out.Key = store::NewAPIKeyText();
  kel::Err err = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    Result<store::APIKey> k = store::CreateAPIKey(ctx, tx, trimmed, out.Key, username, expires);
    if (!k) return k.err();
    // Kept outside the lambda for the caller; if the transaction fails, out is dropped together
    // with the key's text.
    out.Stored = std::move(*k);
    std::string after;
    {
      core::JsonWriter j(after);
      j.BeginObject().Field("name", out.Stored.Name).Field("prefix", out.Stored.Prefix);
      j.Key("expiresAt");
      if (out.Stored.ExpiresAt)
        j.String(core::FormatTime(*out.Stored.ExpiresAt));
      else
        j.Null();
      j.EndObject();
    }
    return store::Audit(ctx, tx, username, "create", "api_key", out.Stored.ID, std::nullopt, after,
                        clock);
  });
  if (err) return err;
  return out;
}

kel::Err RevokeAPIKey(const core::Context& ctx, store::Q& db, std::string_view username, int64_t id,
                      const core::Clock& clock) {
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // The store hands back the key's name, which the audit entry needs because the caller gives
    // just the id.
    Result<std::string> name = store::RevokeAPIKey(ctx, tx, id);
    if (!name) {
      if (kel::Is(name.err(), store::NotFound())) return refuse("NOT_FOUND", "API key not found.");
      return name.err();
    }
    std::string after;
    {
      core::JsonWriter j(after);
      j.BeginObject().Field("name", *name).EndObject();
    }
    return store::Audit(ctx, tx, username, "revoke", "api_key", id, std::nullopt, after, clock);
  });
}

}  // namespace kel::accounts
