// The time-limited support account: its state, the grant and the early end (changes of
// package accounts), and the end by itself on a timer that cuts the account's holds and
// live connections.
#include <fmt/format.h>

#include "internal/accounts/support.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/remoteaccess/remoteaccess.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/users.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;

// Added to the timer's wait so that supportEnded runs clearly after the end. Its check returns
// without cutting anything while the stored end is still later than the clock, and no further
// timer would follow.
constexpr core::Duration kEndGrace = 1s;
// Bounds the user lookup in supportEnded, so a database that hangs leads to the cut-off there
// after 30 seconds instead of holding it up.
constexpr core::Duration kEndLookup = 30s;

void writeSupportView(core::JsonWriter& j, const supportView& v) {
  j.BeginObject().Field("active", v.active);
  if (v.until) j.Field("until", core::FormatTime(*v.until));
  j.Field("username", v.username);
  if (v.lastLogin) j.Field("lastLogin", core::FormatTime(*v.lastLogin));
  j.Field("address", v.address).EndObject();
}

}  // namespace

Result<supportView> RemoteAccessRoutes::supportState(const core::Context& ctx,
                                                     const Request& r) const {
  supportView v;
  v.address = d_.publicURL;
  // The configured public address wins; only when it is empty is one derived from the request, and
  // without linkBase the address stays empty.
  if (v.address.empty() && d_.linkBase) v.address = d_.linkBase(r);
  Result<store::User> u = store::GetUserByName(ctx, *d_.db, kSupportUsername);
  if (!u) {
    // No account yet is an ordinary state, not a failure: the view goes out inactive, with the
    // address already filled in. Other errors reach the caller.
    if (kel::Is(u.err(), store::NotFound())) return v;
    return u.err();
  }
  v.lastLogin = u->LastLogin;
  // Active needs an end, an end still ahead, and an account that is not disabled. An end equal to
  // the present moment already counts as over, the same boundary as in supportEnded.
  v.active = u->AccessUntil && *u->AccessUntil > srv_.clock().Now() && !u->Disabled;
  // An end that has passed, or that belongs to a disabled account, is left out of the view.
  if (v.active) v.until = u->AccessUntil;
  return v;
}

// Passes this object as the gate, so that package accounts can call back into EndSessions,
// Narrowed, CutOff and Unlocked below. The database and hasher pointers are dereferenced here and
// must be set.
accounts::Env RemoteAccessRoutes::env() {
  return accounts::Env{.db = *d_.db,
                       .hasher = *d_.hasher,
                       .clock = srv_.clock(),
                       .gate = *this,
                       .rechecks = srv_.rechecks(),
                       .log = &srv_.log()};
}

kel::Err RemoteAccessRoutes::EndSessions(const core::Context& ctx, store::Q& q, int64_t userID,
                                         std::string_view keepID) {
  return srv_.EndUserSessions(ctx, q, userID, keepID);
}

void RemoteAccessRoutes::Narrowed(int64_t userID) { srv_.AccountChanged(userID); }

void RemoteAccessRoutes::CutOff(const core::Context& ctx, int64_t userID, std::string_view) {
  cutOffSupport(ctx, userID);
}

void RemoteAccessRoutes::Unlocked(int64_t userID) {
  if (d_.unlockAccount) d_.unlockAccount(userID);
}

// Shared by the gate's CutOff and by the timer. The server is told of the account change first,
// then the holds are released, then the connections closed; the last two are skipped when their
// hooks are not set.
void RemoteAccessRoutes::cutOffSupport(const core::Context& ctx, int64_t userID) {
  srv_.AccountChanged(userID);
  // The release must not stop halfway because the context ended: in supportEnded's timeout case
  // the context passed in has already expired.
  if (d_.releaseUser) d_.releaseUser(core::WithoutCancel(ctx), userID);
  if (d_.closeUser) d_.closeUser(userID);
}

// Keeps one pending end at a time: a new grant cancels the previous wait before its own begins.
// The lock covers only the swap of supportTimer_, which allows calls from several threads.
void RemoteAccessRoutes::scheduleSupportEnd(core::WallTime end, int64_t userID) {
  auto [ctx, cancel] = core::WithCancel(bgCtx_);
  {
    std::lock_guard lk(mu_);
    if (supportTimer_) supportTimer_();
    supportTimer_ = cancel;
  }
  // An end at 17:00:00 scheduled at 09:00:00 gives a wait of 8 hours and 1 second.
  const core::Duration wait = end + kEndGrace - srv_.clock().Now();
  after(ctx, wait, [this, end, userID] { supportEnded(end, userID); });
}

// The stored row decides when it can be read; the end and user id captured with the timer serve
// only when the database cannot answer.
void RemoteAccessRoutes::supportEnded(core::WallTime end, int64_t userID) {
  auto [ctx, cancel] = core::WithTimeout(bgCtx_, kEndLookup);
  Result<store::User> u = store::GetUserByName(ctx, *d_.db, kSupportUsername);
  // Without the database the grant ends as given: an extension would have replaced
  // this timer, and the sessions this server remembers must not outlive the access.
  if (!u && (store::IsUnavailable(u.err()) || kel::Is(u.err(), core::DeadlineExceeded()))) {
    cutOffSupport(ctx, userID);
    cancel();
    srv_.log().Info("Tolvane support access ended by itself", {{"until", core::FormatTime(end)}});
    return;
  }
  // Nothing is cut when the account is gone, the lookup failed in some other way, the end was
  // cleared, or it now lies later than the clock.
  if (!u || !u->AccessUntil || *u->AccessUntil > srv_.clock().Now()) return cancel();
  cutOffSupport(ctx, u->ID);
  cancel();
  srv_.log().Info("Tolvane support access ended by itself",
                  {{"until", core::FormatTime(*u->AccessUntil)}});
}

void RemoteAccessRoutes::getSupport(Response& w, Request& r) {
  Result<supportView> v = supportState(r.ctx, r);
  if (!v) return srv_.fail(w, r, v.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) { writeSupportView(j, *v); });
}

void RemoteAccessRoutes::allowSupport(Response& w, Request& r) {
  if (!plantAdminOnly(w, r)) return;
  // Stays 0 when the body leaves the field out; AllowSupport receives the number as sent.
  int64_t hours = 0;
  if (!readJSON(w, r, [&](JsonIn& in) { in.Int("hours", hours); })) return;
  const accounts::Actor me{currentUser(r).ID, currentUser(r).Username};
  Result<accounts::SupportGrant> g = accounts::AllowSupport(r.ctx, env(), me, hours);
  if (!g) return srv_.fail(w, r, g.err());
  // Armed only after AllowSupport has succeeded, with the end it returned, so the timer and the
  // grant agree.
  scheduleSupportEnd(g->Until, g->UserID);
  srv_.log().Info("Tolvane support access allowed",
                  {{"by", me.Username}, {"until", core::FormatTime(g->Until)}});
  Result<supportView> v = supportState(r.ctx, r);
  if (!v) return srv_.fail(w, r, v.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("support");
    writeSupportView(j, *v);
    // The password stands beside the support view, not inside it, so getSupport, which writes the
    // same view, does not show it.
    j.Field("password", g->Password).EndObject();
  });
}

void RemoteAccessRoutes::endSupport(Response& w, Request& r) {
  if (!plantAdminOnly(w, r)) return;
  const accounts::Actor me{currentUser(r).ID, currentUser(r).Username};
  Result<int64_t> ended = accounts::EndSupport(r.ctx, env(), me);
  if (!ended) return srv_.fail(w, r, ended.err());
  // A zero id gets the same 204 but no log entry. The pending timer is not stopped in this
  // handler; when it fires, supportEnded reads the row again and goes by what it holds then.
  if (*ended == 0) return w.WriteHeader(204);
  srv_.log().Info("Tolvane support access ended", {{"by", me.Username}});
  w.WriteHeader(204);
}

}  // namespace kel::api
