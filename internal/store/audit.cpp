// The audit hash chain: canonical form and row hash, append and sealing under the
// advisory lock, verification with and without the anchor, paging and counting.
#include "internal/store/audit.hpp"

#include <openssl/evp.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <any>
#include <memory>

#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/random.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit_internal.hpp"

namespace kel::store {
namespace {

namespace json = boost::json;

// The columns scanAudit reads, in its order.
constexpr std::string_view kAuditColumns =
    "id, ts, user_id, username, action, entity, entity_id, details, hash";

// Details come back from jsonb; the database bounds their size, this bounds the work.
constexpr core::ParseLimits kStoredDetailsLimits{.maxDepth = 512, .maxBytes = size_t{256} << 20};

// Only the address of this object matters: WithAuditUser stores the id under it and AuditUser
// looks it up by the same pointer. The value 0 is not read.
const char kAuditUserKey = 0;

// entry.Details is text for callers, while details keeps the parsed value that canonicalRow needs
// to sort its keys. prevHash is filled only when scanAudit is called with withPrev, and otherwise
// stays empty.
struct auditRow {
  AuditEntry entry;
  json::value details;  // as decoded from the database; an object
  std::string prevHash;
};

// Feeds a and then b into one digest, so the result equals the SHA-256 of the two joined, as 64
// hex digits, without building the joined string. An empty a adds nothing, which is how the first
// row of the chain is hashed.
Result<std::string> sha256Hex(std::string_view a, std::string_view b) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A context that could not be allocated takes the same error path as a failing digest call, so
  // no partial hash is handed out.
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(md.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), out, &n) != 1 || n != 32)
    return Err::New("audit: SHA-256 failed");
  return core::HexEncode(out, n);
}

// The hashed JSON of a row: keys in this fixed order, details with sorted keys.
std::string canonicalRow(core::WallTime ts, std::optional<int64_t> userID,
                         std::string_view username, std::string_view action,
                         std::string_view entity, const std::optional<std::string>& entityID,
                         const json::value& details) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Field("ts", core::FormatTime(ts));
  // An absent id is written as null and the key stays. Leaving the key out, or writing 0, would
  // give another text and so another hash for rows already stored.
  w.Key("userId");
  if (userID)
    w.Int(*userID);
  else
    w.Null();
  w.Field("username", username).Field("action", action).Field("entity", entity);
  w.Key("entityId");
  if (entityID)
    w.String(*entityID);
  else
    w.Null();
  // Sorting makes the hash independent of the order in which jsonb gives keys back:
  // {"b":1,"a":2.50} is hashed as {"a":2.5,"b":1} both when appended and when verified.
  w.Key("details").Raw(core::CanonicalJSON(details));
  w.EndObject();
  return out;
}

// The previous hash goes in as its hex text, directly followed by the row's JSON. AppendAudit
// calls this form with the values it is about to insert.
Result<std::string> chainHash(std::string_view prev, core::WallTime ts,
                              std::optional<int64_t> userID, std::string_view username,
                              std::string_view action, std::string_view entity,
                              const std::optional<std::string>& entityID,
                              const json::value& details) {
  return sha256Hex(prev, canonicalRow(ts, userID, username, action, entity, entityID, details));
}

Result<std::string> chainHash(std::string_view prev, const auditRow& r) {
  const AuditEntry& e = r.entry;
  return chainHash(prev, e.TS, e.UserID, e.Username, e.Action, e.Entity, e.EntityID, r.details);
}

// Reads one row of kAuditColumns (plus prev_hash when withPrev).
Result<auditRow> scanAudit(const Row& row, bool withPrev) {
  auditRow r;
  AuditEntry& e = r.entry;
  std::string details;
  // The targets must follow the order of kAuditColumns, with prev_hash last, where VerifyAudit's
  // query puts it. A column added to the list needs a target in both branches.
  kel::Err err = withPrev ? row.Scan(e.ID, e.TS, e.UserID, e.Username, e.Action, e.Entity,
                                     e.EntityID, details, e.Hash, r.prevHash)
                          : row.Scan(e.ID, e.TS, e.UserID, e.Username, e.Action, e.Entity,
                                     e.EntityID, details, e.Hash);
  if (err) return err;
  auto v = core::ParseJSON(details, kStoredDetailsLimits);
  if (!v) return Err::Wrap(v.err(), "audit row {}: details", e.ID);
  // A stored JSON null counts as an empty object and is hashed as {}. An array or a plain value is
  // an error instead, which ends the caller's whole read.
  if (v->is_null()) *v = json::object();
  if (!v->is_object()) return Err::Newf("audit row {}: details are not a JSON object", e.ID);
  r.details = std::move(*v);
  e.Details = core::ToJSON(r.details);
  return r;
}

// Waits until the lock is free. PostgreSQL has no early unlock for this kind; it goes with the end
// of the transaction. It must come before the newest hash is read, or two appends could chain to
// the same row and fork the log.
kel::Err lockAudit(const core::Context& ctx, Tx& tx) {
  auto r = tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {kAuditLockKey});
  return r ? kel::Err() : r.err();
}

// Tests whether q also implements Beginner, so that a q without transactions is turned down before
// any statement runs.
kel::Err needTx(Q& q) {
  if (!dynamic_cast<Beginner*>(&q)) return Err::Wrap(CannotBegin(), "audit");
  return {};
}

// The hash of the newest sealed row; empty when none.
Result<std::string> latestSealedHash(const core::Context& ctx, Q& q) {
  std::string h;
  kel::Err e =
      q.QueryRow(ctx, "SELECT hash FROM audit_log WHERE hash <> '' ORDER BY id DESC LIMIT 1")
          .Scan(h);
  // No sealed row is not an error here: the empty string is the previous hash with which the chain
  // starts.
  if (Is(e, NoRows())) return std::string();
  if (e) return e;
  return h;
}

// Seals every unsealed row in id order; the audit lock is held.
Result<int64_t> sealLocked(const core::Context& ctx, Tx& tx) {
  std::vector<auditRow> rows;
  {
    // The block ends the cursor's life before the same transaction runs the lookup and the updates
    // below. The unsealed rows are therefore held in memory together.
    auto cur = tx.Query(
        ctx, fmt::format("SELECT {} FROM audit_log WHERE hash = '' ORDER BY id", kAuditColumns));
    if (!cur) return cur.err();
    while (cur->Next()) {
      auto r = scanAudit(cur->Current(), false);
      if (!r) return r.err();
      rows.push_back(std::move(*r));
    }
    if (kel::Err e = cur->Error()) return e;
  }
  if (rows.empty()) return int64_t{0};
  // Starts from the nearest sealed row below the first unsealed one. With rows 1 and 2 sealed and
  // 3 and 4 not, prev is row 2's hash; with nothing sealed below, it stays empty and the chain
  // begins here.
  std::string prev;
  kel::Err e = tx.QueryRow(ctx,
                           "SELECT hash FROM audit_log WHERE hash <> '' AND id < $1 "
                           "ORDER BY id DESC LIMIT 1",
                           {rows.front().entry.ID})
                   .Scan(prev);
  if (e && !Is(e, NoRows())) return e;
  int64_t n = 0;
  for (const auditRow& r : rows) {
    auto h = chainHash(prev, r);
    if (!h) return h.err();
    auto u = tx.Exec(ctx, "UPDATE audit_log SET prev_hash = $2, hash = $3 WHERE id = $1",
                     {r.entry.ID, prev, *h});
    if (!u) return u.err();
    // Hands this row's new hash to the next one, so id order in the query above is what makes the
    // links right.
    prev = std::move(*h);
    ++n;
  }
  return n;
}

// Seals first when unsealed rows lie below the first or above the last sealed row: an
// upgrade leaves them below every sealed row, an older build writing to the same
// database above. Either way the oldest or the newest row is unsealed, which two probes
// of the primary key tell without scanning the log. (A row in a gap between sealed rows
// is no product of the program; it stays for verification to report.)
kel::Err sealStragglers(const core::Context& ctx, Tx& tx) {
  bool unsealed = false;
  // On an empty table both probes give NULL, and COALESCE turns that into false so that it can be
  // read into a bool. With a single row both probes look at that row.
  kel::Err e = tx.QueryRow(ctx,
                           "SELECT COALESCE((SELECT hash = '' FROM audit_log ORDER BY id LIMIT 1) "
                           "OR (SELECT hash = '' FROM audit_log ORDER BY id DESC LIMIT 1), false)")
                   .Scan(unsealed);
  if (e) return e;
  if (!unsealed) return {};
  auto n = sealLocked(ctx, tx);
  return n ? kel::Err() : n.err();
}

// Floor always cuts downwards, also for times before 1970: a second of 02.123456789 becomes
// 02.123456.
core::WallTime toMicros(core::WallTime t) {
  return std::chrono::floor<std::chrono::microseconds>(t);
}

}  // namespace

// An absent map and an empty one both give {}. Parsing each value here, before any hash or SQL is
// made, means one bad value fails the whole call.
Result<json::value> normaliseAuditDetails(const std::optional<AuditDetails>& details) {
  json::object obj;
  if (details) {
    for (const auto& [k, text] : *details) {
      auto v = core::ParseJSON(text);
      if (!v) return Err::Wrap(v.err(), "audit details");
      obj[k] = std::move(*v);
    }
  }
  return json::value(std::move(obj));
}

// Resembles the hashed form but is not it: id and hash are added, and the details are copied from
// e.Details without sorting, so this text can't be used to recompute a hash.
void WriteJSON(core::JsonWriter& w, const AuditEntry& e) {
  w.BeginObject();
  w.Field("id", e.ID);
  w.Field("ts", core::FormatTime(e.TS));
  w.Key("userId");
  if (e.UserID)
    w.Int(*e.UserID);
  else
    w.Null();
  w.Field("username", e.Username).Field("action", e.Action).Field("entity", e.Entity);
  w.Key("entityId");
  if (e.EntityID)
    w.String(*e.EntityID);
  else
    w.Null();
  // Raw puts the text in as it stands, so e.Details has to be valid JSON. An empty string would
  // leave the key without a value, hence the {}.
  w.Key("details").Raw(e.Details.empty() ? std::string_view("{}") : std::string_view(e.Details));
  w.Field("hash", e.Hash);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const VerifyResult& r) {
  w.BeginObject();
  w.Field("ok", r.OK).Field("rows", r.Rows);
  if (r.BrokenAt) w.Field("brokenAt", *r.BrokenAt);
  w.Field("message", r.Message);
  w.EndObject();
}

kel::Err AppendAudit(const core::Context& ctx, Q& q, const AuditEvent& ev,
                     const core::Clock& clock) {
  // This check and the parsing of the details come before the transaction, so a call that fails on
  // either does not wait for the lock.
  if (kel::Err e = needTx(q)) return e;
  auto details = normaliseAuditDetails(ev.Details);
  if (!details) return details.err();
  const std::string detailsText = core::CanonicalJSON(*details);
  // 0 becomes null once, here, and the same variable goes into both the hash and the INSERT.
  // Converting at only one of the two places would make verification report the row.
  const std::optional<int64_t> userID =
      ev.UserID != 0 ? std::optional<int64_t>(ev.UserID) : std::nullopt;
  const std::optional<std::string> entityID =
      ev.EntityID.empty() ? std::nullopt : std::optional<std::string>(ev.EntityID);
  // The order matters: lock, seal stragglers, read the newest hash, insert. If the newest hash
  // were read before sealing, the new row would link past the rows just sealed and the chain would
  // break at it.
  return InTx(ctx, q, [&](Tx& tx) -> kel::Err {
    if (kel::Err e = lockAudit(ctx, tx)) return e;
    if (kel::Err e = sealStragglers(ctx, tx)) return e;
    auto prev = latestSealedHash(ctx, tx);
    if (!prev) return prev.err();
    // timestamptz holds microseconds: the stored time must format as hashed.
    const core::WallTime ts = toMicros(ev.At ? *ev.At : clock.Now());
    auto h = chainHash(*prev, ts, userID, ev.Username, ev.Action, ev.Entity, entityID, *details);
    if (!h) return h.err();
    auto r =
        tx.Exec(ctx,
                "INSERT INTO audit_log (ts, user_id, username, action, entity, entity_id, "
                "details, prev_hash, hash) VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9)",
                {ts, userID, ev.Username, ev.Action, ev.Entity, entityID, detailsText, *prev, *h});
    return r ? kel::Err() : r.err();
  });
}

kel::Err Audit(const core::Context& ctx, Q& q, std::string_view username, std::string_view action,
               std::string_view entity, int64_t entityID,
               const std::optional<std::string>& beforeJSON,
               const std::optional<std::string>& afterJSON, const core::Clock& clock) {
  AuditEvent ev;
  ev.UserID = AuditUser(ctx);
  ev.Username = username;
  ev.Action = action;
  ev.Entity = entity;
  if (entityID != 0) ev.EntityID = std::to_string(entityID);
  // Makes the map present but empty, so a call without before and after stores {}. The two texts
  // are parsed later, in AppendAudit, which fails when one is not JSON.
  ev.Details.emplace();
  if (beforeJSON) ev.Details->emplace("before", *beforeJSON);
  if (afterJSON) ev.Details->emplace("after", *afterJSON);
  return AppendAudit(ctx, q, ev, clock);
}

core::Context WithAuditUser(const core::Context& ctx, int64_t userID) {
  // The any must hold exactly an int64_t, the type AuditUser asks for.
  return core::WithValue(ctx, &kAuditUserKey, std::any(userID));
}

int64_t AuditUser(const core::Context& ctx) {
  const int64_t* id = ctx.ValueAs<int64_t>(&kAuditUserKey);
  return id ? *id : 0;
}

Result<int64_t> SealLegacy(const core::Context& ctx, Q& q) {
  if (kel::Err e = needTx(q)) return e;
  int64_t n = 0;
  // n leaves the function only when InTx reports success, so a failed transaction gives its error
  // and no count. A second run finds nothing unsealed and gives 0.
  kel::Err e = InTx(ctx, q, [&](Tx& tx) -> kel::Err {
    if (kel::Err e = lockAudit(ctx, tx)) return e;
    auto r = sealLocked(ctx, tx);
    if (!r) return r.err();
    n = *r;
    return {};
  });
  if (e) return e;
  return n;
}

Result<VerifyResult> VerifyAudit(const core::Context& ctx, Q& q) {
  auto cur =
      q.Query(ctx, fmt::format("SELECT {}, prev_hash FROM audit_log ORDER BY id", kAuditColumns));
  if (!cur) return cur.err();
  // The first row must carry an empty prev_hash, so removing the oldest row shows at the one that
  // follows it.
  std::string prev;
  int64_t count = 0;
  while (cur->Next()) {
    auto r = scanAudit(cur->Current(), true);
    if (!r) return r.err();
    // Counted before the checks, so Rows includes the row at fault.
    ++count;
    const int64_t id = r->entry.ID;
    // Tested first, because an unsealed row would otherwise fail the hash comparison below and be
    // reported as changed.
    if (r->entry.Hash.empty())
      return VerifyResult{
          false, count, id,
          fmt::format("Row {} is not sealed into the chain yet; start the server once to seal "
                      "v1 rows.",
                      id)};
    auto h = chainHash(prev, *r);
    if (!h) return h.err();
    // Both comparisons are needed. prev_hash is not part of the row's JSON, so a change to it
    // alone shows only in the first; a changed column shows only in the second. With row 3 of 5
    // deleted, row 4 still names row 3's hash while prev holds row 2's: BrokenAt is 4 and Rows 3.
    if (r->prevHash != prev || *h != r->entry.Hash)
      return VerifyResult{false, count, id,
                          fmt::format("Row {} was changed, or a row before it was removed.", id)};
    prev = std::move(r->entry.Hash);
  }
  // Without this check, a read that stopped halfway would be reported as an intact, shorter log.
  if (kel::Err e = cur->Error()) return e;
  return VerifyResult{true, count, std::nullopt,
                      fmt::format("All {} audit rows are intact.", count)};
}

Result<VerifyResult> VerifyAuditAnchored(const core::Context& ctx, Q& q,
                                         const std::optional<AuditAnchor>& anchor) {
  auto res = VerifyAudit(ctx, q);
  if (!res) return res;
  // A broken chain keeps its own BrokenAt and message; the anchor is consulted only for a chain
  // that holds.
  if (!res->OK || !anchor || anchor->ID == 0) return res;
  std::string hash;
  kel::Err e = q.QueryRow(ctx, "SELECT hash FROM audit_log WHERE id = $1", {anchor->ID}).Scan(hash);
  if (e && !Is(e, NoRows())) return e;
  // The only error that can get here is NoRows, so a missing row and a differing hash give the
  // same answer. BrokenAt may then name a row that is gone: with rows 4 and 5 cut off and the
  // anchor at 5, Rows is 3 and BrokenAt 5.
  if (e || hash != anchor->Hash) {
    res->OK = false;
    res->BrokenAt = anchor->ID;
    res->Message = fmt::format(
        "The chain is consistent, but row {} no longer matches the copy kept outside the "
        "database ({}): the log was rewritten or rows were removed.",
        anchor->ID, core::FormatTime(std::chrono::floor<std::chrono::seconds>(anchor->At)));
    return res;
  }
  res->Message += fmt::format(" Row {} matches the copy kept outside the database.", anchor->ID);
  return res;
}

Result<AuditPage> ListAudit(const core::Context& ctx, Q& q, const AuditFilter& f) {
  // A value out of range falls back to 100 and is not clamped: 5000 gives 100, not 1000.
  const int limit = f.Limit < 1 || f.Limit > 1000 ? 100 : f.Limit;
  std::string sql = fmt::format("SELECT {} FROM audit_log WHERE true", kAuditColumns);
  Args args;
  // The argument is pushed first, so args.size() is its placeholder number: the first condition
  // used gets $1, the next $2. Filter values travel only as arguments; the SQL text is built from
  // the literals below.
  auto cond = [&](std::string_view fmtText, Arg a) {
    args.push_back(std::move(a));
    sql += fmt::format(fmt::runtime(fmtText), args.size());
  };
  if (f.From) cond(" AND ts >= ${}", *f.From);
  if (f.To) cond(" AND ts < ${}", *f.To);
  if (!f.Username.empty()) cond(" AND lower(username) = lower(${}::text)", f.Username);
  if (!f.Action.empty()) cond(" AND action = ${}", f.Action);
  if (!f.Entity.empty()) cond(" AND entity = ${}", f.Entity);
  if (f.BeforeID != 0) cond(" AND id < ${}", f.BeforeID);
  // Asks for one row more than the page holds, to learn whether more follow. It must be the last
  // condition, since it closes the statement.
  cond(" ORDER BY id DESC LIMIT ${}", limit + 1);
  auto cur = q.Query(ctx, sql, args);
  if (!cur) return cur.err();
  AuditPage page;
  while (cur->Next()) {
    auto r = scanAudit(cur->Current(), false);
    if (!r) return r.err();
    page.Entries.push_back(std::move(r->entry));
  }
  if (kel::Err e = cur->Error()) return e;
  // With 120 rows and limit 100, ids 120 to 20 arrive, 20 is dropped and NextBeforeID is 21, so
  // the next page starts at 20. Exactly limit rows leave it 0.
  if (page.Entries.size() > static_cast<size_t>(limit)) {
    page.Entries.resize(static_cast<size_t>(limit));
    page.NextBeforeID = page.Entries.back().ID;
  }
  return page;
}

Result<int64_t> FailedLoginsSince(const core::Context& ctx, Q& q, core::WallTime since) {
  int64_t n = 0;
  kel::Err e = q.QueryRow(ctx,
                          "SELECT count(*) FROM audit_log WHERE action = 'login_failed' AND "
                          "ts >= $1",
                          {since})
                   .Scan(n);
  if (e) return e;
  return n;
}

Result<AuditAnchor> LatestAudit(const core::Context& ctx, Q& q, const core::Clock& clock) {
  AuditAnchor a;
  kel::Err e =
      q.QueryRow(ctx, "SELECT id, hash FROM audit_log WHERE hash <> '' ORDER BY id DESC LIMIT 1")
          .Scan(a.ID, a.Hash);
  // Returned before the clock is read, so At stays zero. VerifyAuditAnchored treats the id 0 as no
  // anchor.
  if (Is(e, NoRows())) return AuditAnchor{};
  if (e) return e;
  // The moment of this reading, not the row's own ts.
  a.At = clock.Now();
  return a;
}

}  // namespace kel::store
