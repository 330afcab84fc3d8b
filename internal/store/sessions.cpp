// Store functions of the table sessions.
#include "internal/store/sessions.hpp"

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::store {
namespace {

// Runs one SQL statement per call on the Q the caller passes and turns its result into an error or
// a value. The reads with and without touch both end in scanSessionUser, so their select lists
// must begin with the same columns in the same order. Families are kept one level deep: a child is
// stored under the root's id, even when made from another child, and the family delete relies on
// that.
double seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void WriteJSON(core::JsonWriter& w, const Session& s) {
  w.BeginObject();
  // ParentID stays out of the JSON as ID does, since it is a session id too.
  w.Field("userId", s.UserID).Field("createdAt", core::FormatTime(s.CreatedAt));
  w.Field("lastSeen", core::FormatTime(s.LastSeen))
      .Field("expiresAt", core::FormatTime(s.ExpiresAt));
  w.EndObject();
}

kel::Err CreateSession(const core::Context& ctx, Q& q, std::string_view id, int64_t userID,
                       core::WallTime expires, std::string_view ip) {
  auto r = q.Exec(ctx, "INSERT INTO sessions (id, user_id, expires_at, ip) VALUES ($1, $2, $3, $4)",
                  {id, userID, expires, ip});
  return r ? kel::Err() : r.err();
}

kel::Err CreateChildSession(const core::Context& ctx, Q& q, std::string_view id,
                            std::string_view parentID, int64_t userID, core::WallTime expires,
                            std::string_view ip) {
  // The inner COALESCE serves a parent row that exists: its own parent_id, or its id when that is
  // NULL. The outer one serves a missing row, where the subselect yields NULL and $2 itself is
  // stored.
  auto r = q.Exec(ctx,
                  "INSERT INTO sessions (id, user_id, expires_at, ip, parent_id) "
                  "VALUES ($1, $3, $4, $5, COALESCE("
                  "(SELECT COALESCE(p.parent_id, p.id) FROM sessions p WHERE p.id = $2::text), "
                  "$2::text))",
                  {id, parentID, userID, expires, ip});
  return r ? kel::Err() : r.err();
}

namespace {

Result<std::pair<Session, User>> scanSessionUser(RowResult r) {
  // The error comes before Found(), so that a failed query is not reported as NotFound().
  if (kel::Err e = r.Error()) return e;
  if (!r.Found()) return NotFound();
  const Row& row = r.Current();
  std::pair<Session, User> out;
  Session& s = out.first;
  // The indexes follow the select lists of both queries; the first failing column ends the chain
  // and its error is returned.
  kel::Err e = ScanColumn(row, 0, s.ID);
  if (!e) e = ScanColumn(row, 1, s.ParentID);
  if (!e) e = ScanColumn(row, 2, s.UserID);
  if (!e) e = ScanColumn(row, 3, s.CreatedAt);
  if (!e) e = ScanColumn(row, 4, s.LastSeen);
  if (!e) e = ScanColumn(row, 5, s.ExpiresAt);
  // The account's columns start at 6, so a new session column must go before them in both texts
  // and move this index.
  if (!e) e = detail::ScanUserAt(row, 6, out.second);
  if (e) return e;
  return out;
}

// Run for every signed-in request: a fixed text, kept prepared.
const std::string& sessionUserSQL() {
  // Built once, on the first call. A NULL parent_id is read as '' because ParentID is a plain
  // string.
  static const std::string sql = fmt::format(
      "SELECT s.id, COALESCE(s.parent_id, ''), s.user_id, s.created_at, s.last_seen, "
      "s.expires_at, {} FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id = $1",
      detail::kUserColumns);
  return sql;
}

// The read with the touch when due, in one round trip. The select reads the snapshot the
// statement began with: the row before the touch. A session the touch must not keep
// alive (expired, of a disabled account or one whose access ended, or of another
// account than the token's) is not touched.
const std::string& sessionUserTouchSQL() {
  // $2 to $6 are SeenBefore, Expiry, Activity, Now and UserID. GREATEST only ever lengthens: with
  // 8 hours left, an Expiry one hour away changes nothing but last_seen. The EXISTS column stands
  // last, so the columns before it keep the places scanSessionUser expects.
  static const std::string sql = fmt::format(
      "WITH touched AS (UPDATE sessions t SET last_seen = now(), "
      "expires_at = GREATEST(t.expires_at, $3) FROM users w "
      "WHERE t.id = $1 AND w.id = t.user_id AND t.user_id = $6 AND "
      "t.last_seen < $2 AND t.expires_at >= $5 AND NOT w.disabled AND "
      "($4 OR w.is_kiosk) AND (w.access_until IS NULL OR w.access_until > now()) "
      "RETURNING t.id) "
      "SELECT s.id, COALESCE(s.parent_id, ''), s.user_id, s.created_at, s.last_seen, "
      "s.expires_at, {}, EXISTS (SELECT 1 FROM touched) "
      "FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id = $1",
      detail::kUserColumns);
  return sql;
}

}  // namespace

Result<std::pair<Session, User>> GetSessionUser(const core::Context& ctx, Q& q,
                                                std::string_view id) {
  return scanSessionUser(q.QueryRowPrepared(ctx, sessionUserSQL(), {id}));
}

Result<TouchedSession> GetSessionUserTouch(const core::Context& ctx, Q& q, std::string_view id,
                                           const SessionTouch& touch) {
  RowResult r = q.QueryRowPrepared(
      ctx, sessionUserTouchSQL(),
      {id, touch.SeenBefore, touch.Expiry, touch.Activity, touch.Now, touch.UserID});
  if (kel::Err e = r.Error()) return e;
  bool touched = false;
  if (r.Found()) {
    const Row& row = r.Current();
    // Read from the end, so the number of account columns does not matter, and before r is moved
    // away below. Without a row, touched stays false and scanSessionUser gives NotFound().
    if (kel::Err e = ScanColumn(row, row.Columns() - 1, touched)) return e;
  }
  Result<std::pair<Session, User>> su = scanSessionUser(std::move(r));
  if (!su) return su.err();
  return TouchedSession{std::move(su->first), std::move(su->second), touched};
}

// Removes this row alone; children keep its id as their parent_id and remain a family.
kel::Err DeleteSession(const core::Context& ctx, Q& q, std::string_view id) {
  auto r = q.Exec(ctx, "DELETE FROM sessions WHERE id = $1", {id});
  return r ? kel::Err() : r.err();
}

Result<std::vector<std::string>> DeleteSessionFamily(const core::Context& ctx, Q& q,
                                                     std::string_view id) {
  // For a child of root, t holds (child, root), and the delete takes root, if it is still there,
  // and each row naming it. An unknown id leaves t empty, so nothing is joined or deleted.
  auto cur = q.Query(ctx,
                     "WITH t AS (SELECT id, COALESCE(parent_id, id) AS root FROM sessions "
                     "WHERE id = $1) "
                     "DELETE FROM sessions s USING t "
                     "WHERE s.id = t.id OR s.id = t.root OR s.parent_id = t.root RETURNING s.id",
                     {id});
  if (!cur) return cur.err();
  std::vector<std::string> out;
  while (cur->Next()) {
    std::string sid;
    if (kel::Err e = cur->Scan(sid)) return e;
    out.push_back(std::move(sid));
  }
  // Tells a loop ended by a failure from one that ran out of rows.
  if (kel::Err e = cur->Error()) return e;
  return out;
}

kel::Err DeleteUserSessions(const core::Context& ctx, Q& q, int64_t userID,
                            std::string_view keepID) {
  auto r = q.Exec(ctx, "DELETE FROM sessions WHERE user_id = $1 AND id <> $2", {userID, keepID});
  return r ? kel::Err() : r.err();
}

Result<int64_t> DeleteExpiredSessions(const core::Context& ctx, Q& q, bool siteIdle,
                                      core::Duration siteIdleTime, core::Duration grace) {
  // NULL in idle_enabled or idle_minutes means the site's value. With 10 own minutes and 60
  // seconds of grace the limit is 10 * 60 + 60 = 660 seconds, so 12 idle minutes are too many. The
  // grace does not delay the expiry or access rules.
  auto r = q.Exec(
      ctx,
      "DELETE FROM sessions s USING users u WHERE u.id = s.user_id AND ("
      "s.expires_at < now() "
      "OR (u.access_until IS NOT NULL AND u.access_until < now()) "
      "OR (NOT u.is_kiosk AND COALESCE(u.idle_enabled, $1::boolean) AND s.last_seen < now() - "
      "(COALESCE(u.idle_minutes * 60.0::float8, $2::float8) + $3::float8) * interval '1 second'))",
      {siteIdle, seconds(siteIdleTime), seconds(grace)});
  if (!r) return r.err();
  return r->rowsAffected;
}

}  // namespace kel::store
