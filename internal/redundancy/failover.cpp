// The switchover's entry, the failover tickets and the pair's history.
#include "internal/redundancy/failover.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json.hpp>

#include "internal/api/api.hpp"
#include "internal/core/core.hpp"
#include "internal/core/random.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::redundancy {
namespace {

kel::Err pleaseSignIn() { return core::E("UNAUTHENTICATED", "Please sign in."); }

// The digest is unsalted, so the same ticket gives the same bytes each time and RedeemTicket can
// find the session by comparing hashes in SQL.
store::Bytes sha256(std::string_view s) {
  store::Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_sha256(), nullptr);
  out.resize(n);
  return out;
}

// The action must begin with the prefix, which the query in History ensures; substr would throw on
// a shorter string. For example, "redundancy_role" gives the kind "role". Details that don't parse
// or aren't an object leave the defaults in place.
Event fromRow(std::string_view action, std::string_view details, core::WallTime ts) {
  Event e{ts, std::string(action.substr(std::string_view("redundancy_").size())), "", "info"};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(details, ec);
  if (ec || !v.is_object()) return e;
  const auto& o = v.as_object();
  // Each field is taken on its own: one that is absent or of another type keeps its default, and a
  // time that can't be parsed keeps the row's time.
  if (const auto* at = o.if_contains("at"); at && at->is_string())
    if (auto t = core::ParseTime(std::string_view(at->as_string())); t) e.At = *t;
  if (const auto* t = o.if_contains("text"); t && t->is_string()) e.Text = t->as_string();
  if (const auto* l = o.if_contains("level"); l && l->is_string()) e.Level = l->as_string();
  return e;
}

}  // namespace

kel::Err Switchover(const core::Context& ctx, store::Q& db, const api::Redundancy& pair,
                    const Actor& by, const core::Clock& clock, const core::Logger& log) {
  if (kel::Err e = pair.Switchover(ctx)) return core::E("SWITCHOVER_REFUSED", e.Text());
  store::AuditEvent ev;
  ev.UserID = by.ID;
  ev.Username = by.Username;
  ev.Action = "switchover";
  ev.Entity = "server";
  // The pair has already accepted by now, so an error returned here would tell the caller that the
  // switchover hadn't started.
  if (kel::Err e = store::AppendAudit(ctx, db, ev, clock))
    log.Warn("audit switchover", {{"err", e}});
  return {};
}

Result<std::string> IssueTicket(const core::Context& ctx, store::Q& db, std::string_view sessionID,
                                std::string_view issuer, const core::Clock& clock) {
  // Two hex digits for each of the 24 bytes give the ticket's 48 characters.
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return kel::Err::New("random source failed");
  std::string ticket = core::HexEncode(raw, sizeof raw);
  // The ticket lives in columns of the session row, so issuing again overwrites the old hash and
  // the older ticket no longer matches anything.
  Result<store::CommandTag> tag = db.Exec(
      ctx,
      "UPDATE sessions SET failover_hash = $1, failover_expires = $2, failover_issuer = $3 "
      "WHERE id = $4",
      {sha256(ticket), clock.Now() + kTicketLife, std::string(issuer), std::string(sessionID)});
  if (!tag) return tag.err();
  // The session went while the request ran: there is nothing to carry over.
  if (tag->rowsAffected == 0) return pleaseSignIn();
  return ticket;
}

Result<Carried> RedeemTicket(const core::Context& ctx, store::Q& db, std::string_view ticket,
                             std::string_view self, const AdmitFunc& admit,
                             const core::Clock& clock) {
  if (ticket.empty()) return pleaseSignIn();
  const core::WallTime now = clock.Now();
  // The verdict is kept outside the transaction. A refused ticket must still commit the update
  // that clears it, so the lambda returns success and the refusal is made afterwards; returning it
  // from inside would roll the clearing back.
  bool accepted = false;
  Carried out;
  kel::Err err = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // The row lock makes a second redemption of the same ticket wait until the first has cleared
    // the hash, so both can't be accepted. Only the session is locked, not the user.
    store::RowResult row =
        tx.QueryRow(ctx,
                    "SELECT s.id, s.user_id, s.expires_at, s.failover_expires, s.failover_issuer, "
                    "s.last_seen, u.is_kiosk, u.disabled, u.idle_enabled, u.idle_minutes "
                    "FROM sessions s JOIN users u ON u.id = s.user_id "
                    "WHERE s.failover_hash = $1 FOR UPDATE OF s",
                    {sha256(ticket)});
    std::optional<core::WallTime> ticketExpires;
    std::string issuer;
    TicketAccount a;
    kel::Err e = row.Scan(out.SessionID, out.UserID, out.Expires, ticketExpires, issuer, a.LastSeen,
                          a.IsKiosk, a.Disabled, a.IdleEnabled, a.IdleMinutes);
    // An unknown ticket leaves accepted false and ends in the same refusal as the other cases.
    if (kel::Is(e, store::NoRows())) return {};
    if (e) return e;
    a.UserID = out.UserID;
    // The tests run left to right, so admit is asked only about a ticket that is in time and came
    // from the other server. The limits are exclusive: a ticket issued at 12:00:00 passes at
    // 12:02:59 and fails at 12:03:00.
    accepted =
        now < out.Expires && ticketExpires && now < *ticketExpires && issuer != self && admit(a);
    // A ticket is used once, whatever the outcome.
    auto done = accepted ? tx.Exec(ctx,
                                   "UPDATE sessions SET failover_hash = NULL, "
                                   "failover_expires = NULL, last_seen = $2 WHERE id = $1",
                                   {out.SessionID, now})
                         : tx.Exec(ctx,
                                   "UPDATE sessions SET failover_hash = NULL, "
                                   "failover_expires = NULL WHERE id = $1",
                                   {out.SessionID});
    // If the update fails, its error rolls back and is returned before accepted is looked at, so
    // no session is handed over while its ticket is still stored.
    return done.err();
  });
  if (err) return err;
  if (!accepted) return pleaseSignIn();
  return out;
}

// The escaped underscore matches literally instead of as a wildcard, which gives fromRow the
// prefix it relies on. Order follows the audit id, so an event whose details carry their own time
// may appear out of time order.
Result<std::vector<Event>> History(const core::Context& ctx, store::Q& db, int limit) {
  Result<store::Rows> rows =
      db.Query(ctx,
               "SELECT action, details::text, ts FROM audit_log "
               "WHERE action LIKE 'redundancy\\_%' ESCAPE '\\' ORDER BY id DESC LIMIT $1",
               {limit});
  if (!rows) return rows.err();
  std::vector<Event> out;
  while (rows->Next()) {
    std::string action;
    std::optional<std::string> details;
    core::WallTime ts;
    if (kel::Err e = rows->Scan(action, details, ts)) return e;
    out.push_back(fromRow(action, details.value_or(""), ts));
  }
  // Next also ends the loop when reading fails; without this check a broken read would pass for a
  // short history.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

}  // namespace kel::redundancy
