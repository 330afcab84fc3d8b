// The redundancy routes over the pair's interface and package redundancy.
#include "internal/api/redundancy/redundancy.hpp"

#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/redundancy/failover.hpp"
#include "internal/store/db.hpp"

namespace kel::api {
namespace {

// Serves the status, switchover and failover routes by asking the server for its pair on each
// request, where null means a single server and is settled before the database is touched. A
// failover takes two calls on two servers: failoverTicket ties a ticket to the current session and
// this server's name, then failoverLogin on the partner redeems it and sets cookies for that same
// session.
constexpr int kHistoryRows = 50;

void notRedundant(Response& w) {
  writeError(w, "NOT_REDUNDANT", "This server is not one of a redundant pair.");
}

redundancy::Actor actorOf(const Request& r) {
  // The actor is the signed-in user, so a request can't name someone else.
  const User& u = currentUser(r);
  return {u.ID, u.Username};
}

}  // namespace

void RedundancyRoutes::Register(RouteSet& s) {
  // Turns a member function into a handler. The inner lambda keeps a plain this pointer, so this
  // object must outlive the handlers registered with it.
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
  // History and status are both fetched before the answer is begun, so a failed query can still be
  // answered as an error.
  auto history = redundancy::History(r.ctx, *d_.db, kHistoryRows);
  if (!history) return srv_.fail(w, r, history.err());
  const std::string status = pair->Status(r.ctx);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    // Raw puts the pair's status in unescaped, so Status must return one complete JSON value.
    j.BeginObject().Field("enabled", true).Key("status").Raw(status).Key("history").BeginArray();
    for (const redundancy::Event& e : *history)
      j.BeginObject()
          .Field("at", core::FormatTime(e.At))
          .Field("kind", e.Kind)
          .Field("text", e.Text)
          .Field("level", e.Level)
          .EndObject();
    j.EndArray().EndObject();
  });
}

void RedundancyRoutes::switchover(Response& w, Request& r) {
  const Redundancy* pair = srv_.redundancy();
  if (!pair) return notRedundant(w);
  if (Err e = redundancy::Switchover(r.ctx, *d_.db, *pair, actorOf(r), srv_.clock(), srv_.log()))
    return srv_.fail(w, r, e);
  w.WriteHeader(202);
}

void RedundancyRoutes::failoverTicket(Response& w, Request& r) {
  const Redundancy* pair = srv_.redundancy();
  if (!pair) return notRedundant(w);
  Result<std::string> ticket = redundancy::IssueTicket(r.ctx, *d_.db, currentSession(r).ID,
                                                       pair->ServerName(), srv_.clock());
  if (!ticket) return srv_.fail(w, r, ticket.err());
  writeJSON(w, 200,
            [&](core::JsonWriter& j) { j.BeginObject().Field("ticket", *ticket).EndObject(); });
}

void RedundancyRoutes::failoverLogin(Response& w, Request& r) {
  std::string ticket;
  if (!readJSON(w, r, [&](JsonIn& in) { in.Str("ticket", ticket); })) return;
  const Redundancy* pair = srv_.redundancy();
  // Here a single server answers as for a failed sign-in, not with NOT_REDUNDANT, because the
  // caller is a browser without a session.
  if (!pair) return writeError(w, "UNAUTHENTICATED", "Please sign in.");
  // The account's own sign-in rules are the server's.
  auto admit = [this](const redundancy::TicketAccount& a) {
    // A User filled with just the ticket account's values lets idledOut apply the server's own
    // idle rule. A disabled account or a session idle too long is turned away although its ticket
    // matches.
    User u;
    u.ID = a.UserID;
    u.IsKiosk = a.IsKiosk;
    u.Disabled = a.Disabled;
    u.IdleEnabled = a.IdleEnabled;
    u.IdleMinutes = a.IdleMinutes;
    return !u.Disabled && !srv_.idledOut(a.LastSeen, u);
  };
  // The name passed is that of the redeeming server, which lets a ticket issued by A be refused on
  // A and accepted on B.
  Result<redundancy::Carried> c =
      redundancy::RedeemTicket(r.ctx, *d_.db, ticket, pair->ServerName(), admit, srv_.clock());
  if (!c) return srv_.fail(w, r, c.err());
  const std::string slot = slotOf(r);
  // A tab with a slot gets two cookies, its own and the main one, both for the same session and
  // expiry. Without a slot only the main one is set.
  if (!slot.empty())
    if (Err e = srv_.setCookie(w, r, auth::CookieFor(slot), c->SessionID, c->UserID, c->Expires))
      return srv_.fail(w, r, e);
  if (Err e = srv_.setCookie(w, r, auth::CookieFor(""), c->SessionID, c->UserID, c->Expires))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

}  // namespace kel::api
