// The audit log (table audit_log): an append-only record of changes and sign-in events
// kept as a SHA-256 hash chain. Each row hashes the previous row's hash and its own
// canonical JSON, so a changed or removed row breaks the chain; the anchor file
// (auditanchor.hpp) catches rows cut off the end. Appends and sealing are serialised
// by one transaction-level advisory lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/auditanchor.hpp"
#include "internal/store/db.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::store {

// Key of the advisory lock that every append and the sealing take.
inline constexpr int64_t kAuditLockKey = 0x544F4C41;

// The details object of a row: each top-level key with its value as JSON text (build
// the values with core::JsonWriter). Values that are not valid JSON fail the append.
using AuditDetails = std::map<std::string, std::string, std::less<>>;

// One row to append.
struct AuditEvent {
  int64_t UserID = 0;      // 0: no account (stored as null)
  std::string Username{};  // who acted
  std::string Action{};    // action word, such as login_failed
  std::string Entity{};    // kind of object
  std::string EntityID{};  // empty: none (stored as null)
  std::optional<AuditDetails> Details{};
  // When it happened; absent: the moment of the append. An entry kept while the
  // database was away keeps the time it was made.
  std::optional<core::WallTime> At{};
};

// A row as read back. JSON keys in this order: id, ts, userId (or null), username,
// action, entity, entityId (or null), details, hash.
struct AuditEntry {
  int64_t ID = 0;
  core::WallTime TS{};
  std::optional<int64_t> UserID;
  std::string Username;
  std::string Action;
  std::string Entity;
  std::optional<std::string> EntityID;
  std::string Details = "{}";  // compact JSON object
  std::string Hash;
};
void WriteJSON(core::JsonWriter& w, const AuditEntry& e);

// JSON keys: ok, rows, brokenAt (left out when none), message.
struct VerifyResult {
  bool OK = false;
  int64_t Rows = 0;  // rows examined
  std::optional<int64_t> BrokenAt;
  std::string Message;
};
void WriteJSON(core::JsonWriter& w, const VerifyResult& r);

// Appends one row under the audit lock, in a transaction begun on q (a savepoint when q
// is a transaction; the lock then lasts until the caller's transaction ends). Rows left
// unsealed by an upgrade or an older build are sealed first, so no row ever chains
// above unsealed ones. The row time is ev.At or else clock's, cut to whole
// microseconds. Errors:
// "audit: q cannot begin a transaction", "audit details: ...", database errors.
kel::Err AppendAudit(const core::Context& ctx, Q& q, const AuditEvent& ev,
                     const core::Clock& clock = core::RealClock());

// The usual way to write a row: details {"before": before, "after": after} with each
// key only when its value (JSON text) is given, the entity id in decimal (none for 0)
// and the user id of WithAuditUser (0 when ctx carries none).
kel::Err Audit(const core::Context& ctx, Q& q, std::string_view username, std::string_view action,
               std::string_view entity, int64_t entityID,
               const std::optional<std::string>& beforeJSON,
               const std::optional<std::string>& afterJSON,
               const core::Clock& clock = core::RealClock());

// A context whose Audit rows name this account.
core::Context WithAuditUser(const core::Context& ctx, int64_t userID);
// The account id attached by WithAuditUser; 0 when none.
int64_t AuditUser(const core::Context& ctx);

// Chains every unsealed row (hash empty: written before the chain existed) in id order
// under the audit lock; gives the number sealed. Run once at every start after Migrate.
Result<int64_t> SealLegacy(const core::Context& ctx, Q& q);

// Walks the whole log in id order, recomputing every hash; the first row at fault ends
// the walk. Takes no lock: one query, one snapshot.
Result<VerifyResult> VerifyAudit(const core::Context& ctx, Q& q);
// VerifyAudit, then (when intact and an anchor with an id is given) checks that the
// anchored row still holds the anchored hash.
Result<VerifyResult> VerifyAuditAnchored(const core::Context& ctx, Q& q,
                                         const std::optional<AuditAnchor>& anchor);

// A page query of the log, newest first. Absent bounds and empty texts filter nothing.
struct AuditFilter {
  std::optional<core::WallTime> From{};  // ts at or after
  std::optional<core::WallTime> To{};    // ts before (exclusive)
  std::string Username{};                // compared without regard to case
  std::string Action{};
  std::string Entity{};
  int64_t BeforeID = 0;  // only ids below; 0: from the newest
  int Limit = 0;         // below 1 or above 1000: 100
};
struct AuditPage {
  std::vector<AuditEntry> Entries;
  int64_t NextBeforeID = 0;  // the last entry's id when more rows follow, else 0
};
Result<AuditPage> ListAudit(const core::Context& ctx, Q& q, const AuditFilter& f);

// Rows with action login_failed at or after since.
Result<int64_t> FailedLoginsSince(const core::Context& ctx, Q& q, core::WallTime since);

// The newest sealed row's id and hash with clock's current time: what the anchor job
// writes. Id 0, empty hash and the zero time when no row is sealed.
Result<AuditAnchor> LatestAudit(const core::Context& ctx, Q& q,
                                const core::Clock& clock = core::RealClock());

}  // namespace kel::store
