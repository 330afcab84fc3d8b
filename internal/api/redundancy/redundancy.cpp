// The redundancy routes over the pair's interface and the sessions and audit tables.
#include "internal/api/redundancy/redundancy.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json.hpp>

#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/json.hpp"
#include "internal/core/random.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::api {
namespace {

constexpr auto kTicketLife = std::chrono::minutes(3);
constexpr int kHistoryRows = 50;

void notRedundant(Response& w) {
  writeError(w, "NOT_REDUNDANT", "This server is not one of a redundant pair.");
}

void pleaseSignIn(Response& w) { writeError(w, "UNAUTHENTICATED", "Please sign in."); }

store::Bytes sha256(std::string_view s) {
  store::Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_sha256(), nullptr);
  out.resize(n);
  return out;
}

struct historyEvent {
  core::WallTime at;
  std::string kind, text, level;
};

// One audit row of the pair as a history entry: details' at/text/level where present.
historyEvent fromRow(std::string_view action, std::string_view details, core::WallTime ts) {
  historyEvent e{ts, std::string(action.substr(std::string_view("redundancy_").size())), "",
                 "info"};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(details, ec);
  if (ec || !v.is_object()) return e;
  const auto& o = v.as_object();
  if (const auto* at = o.if_contains("at"); at && at->is_string())
    if (auto t = core::ParseTime(std::string_view(at->as_string())); t) e.at = *t;
  if (const auto* t = o.if_contains("text"); t && t->is_string()) e.text = t->as_string();
  if (const auto* l = o.if_contains("level"); l && l->is_string()) e.level = l->as_string();
  return e;
}

}  // namespace

void RedundancyRoutes::Register(RouteSet& s) {
  auto h = [this](void (RedundancyRoutes::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("redundancyStatus", h(&RedundancyRoutes::redundancyStatus));
  s.Handle("switchover", h(&RedundancyRoutes::switchover));
  s.Handle("failoverTicket", h(&RedundancyRoutes::failoverTicket));
  s.Handle("failoverLogin", h(&RedundancyRoutes::failoverLogin));
}

void RedundancyRoutes::redundancyStatus(Response& w, Request& r) {
  const Redundancy* pair = srv_.redundancy();
  if (!pair) return writeJSON(w, 200, R"({"enabled":false})");
  std::vector<historyEvent> history;
  {
    Result<store::Rows> rows =
        d_.db->Query(r.ctx,
                     "SELECT action, details::text, ts FROM audit_log "
                     "WHERE action LIKE 'redundancy\\_%' ESCAPE '\\' ORDER BY id DESC LIMIT $1",
                     {kHistoryRows});
    if (!rows) return srv_.fail(w, r, rows.err());
    while (rows->Next()) {
      std::string action;
      std::optional<std::string> details;
      core::WallTime ts;
      if (Err e = rows->Scan(action, details, ts)) return srv_.fail(w, r, e);
      history.push_back(fromRow(action, details.value_or(""), ts));
    }
    if (Err e = rows->Error()) return srv_.fail(w, r, e);
  }
  const std::string status = pair->Status(r.ctx);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("enabled", true).Key("status").Raw(status).Key("history").BeginArray();
    for (const auto& e : history)
      j.BeginObject()
          .Field("at", core::FormatTime(e.at))
          .Field("kind", e.kind)
          .Field("text", e.text)
          .Field("level", e.level)
          .EndObject();
    j.EndArray().EndObject();
  });
}

void RedundancyRoutes::switchover(Response& w, Request& r) {
  const Redundancy* pair = srv_.redundancy();
  if (!pair) return notRedundant(w);
  if (Err e = pair->Switchover(r.ctx)) return writeError(w, "SWITCHOVER_REFUSED", e.Text());
  const User& me = currentUser(r);
  store::AuditEvent ev;
  ev.UserID = me.ID;
  ev.Username = me.Username;
  ev.Action = "switchover";
  ev.Entity = "server";
  // The switchover runs whether or not its record could be written.
  if (Err e = store::AppendAudit(r.ctx, *d_.db, ev, srv_.clock()))
    srv_.log().Warn("audit switchover", {{"err", e}});
  w.WriteHeader(202);
}

void RedundancyRoutes::failoverTicket(Response& w, Request& r) {
  const Redundancy* pair = srv_.redundancy();
  if (!pair) return notRedundant(w);
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return srv_.fail(w, r, Err::New("random source failed"));
  const std::string ticket = core::HexEncode(raw, sizeof raw);
  Result<store::CommandTag> tag = d_.db->Exec(
      r.ctx,
      "UPDATE sessions SET failover_hash = $1, failover_expires = $2, failover_issuer = $3 "
      "WHERE id = $4",
      {sha256(ticket), srv_.clock().Now() + kTicketLife, pair->ServerName(), currentSession(r).ID});
  if (!tag) return srv_.fail(w, r, tag.err());
  // The session went while the request ran: there is nothing to carry over.
  if (tag->rowsAffected == 0) return pleaseSignIn(w);
  writeJSON(w, 200,
            [&](core::JsonWriter& j) { j.BeginObject().Field("ticket", ticket).EndObject(); });
}

void RedundancyRoutes::failoverLogin(Response& w, Request& r) {
  std::string ticket;
  if (!readJSON(w, r, [&](JsonIn& in) { in.Str("ticket", ticket); })) return;
  const Redundancy* pair = srv_.redundancy();
  if (!pair || ticket.empty()) return pleaseSignIn(w);
  const std::string self = pair->ServerName();
  const core::WallTime now = srv_.clock().Now();
  bool accepted = false;
  std::string sessionID;
  int64_t userID = 0;
  core::WallTime expires{};
  Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> Err {
    store::RowResult row =
        tx.QueryRow(r.ctx,
                    "SELECT s.id, s.user_id, s.expires_at, s.failover_expires, s.failover_issuer, "
                    "s.last_seen, u.is_kiosk, u.disabled, u.idle_enabled, u.idle_minutes "
                    "FROM sessions s JOIN users u ON u.id = s.user_id "
                    "WHERE s.failover_hash = $1 FOR UPDATE OF s",
                    {sha256(ticket)});
    std::optional<core::WallTime> ticketExpires;
    std::string issuer;
    core::WallTime lastSeen;
    User u;
    std::optional<int64_t> idleMinutes;
    Err e = row.Scan(sessionID, userID, expires, ticketExpires, issuer, lastSeen, u.IsKiosk,
                     u.Disabled, u.IdleEnabled, idleMinutes);
    if (kel::Is(e, store::NoRows())) return {};
    if (e) return e;
    u.ID = userID;
    u.IdleMinutes = idleMinutes;
    accepted = now < expires && ticketExpires && now < *ticketExpires && issuer != self &&
               !u.Disabled && !srv_.idledOut(lastSeen, u);
    // A ticket is used once, whatever the outcome.
    auto done = accepted ? tx.Exec(r.ctx,
                                   "UPDATE sessions SET failover_hash = NULL, "
                                   "failover_expires = NULL, last_seen = $2 WHERE id = $1",
                                   {sessionID, now})
                         : tx.Exec(r.ctx,
                                   "UPDATE sessions SET failover_hash = NULL, "
                                   "failover_expires = NULL WHERE id = $1",
                                   {sessionID});
    return done.err();
  });
  if (err) return srv_.fail(w, r, err);
  if (!accepted) return pleaseSignIn(w);
  const std::string slot = slotOf(r);
  if (!slot.empty())
    if (Err e = srv_.setCookie(w, r, auth::CookieFor(slot), sessionID, userID, expires))
      return srv_.fail(w, r, e);
  if (Err e = srv_.setCookie(w, r, auth::CookieFor(""), sessionID, userID, expires))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

}  // namespace kel::api
