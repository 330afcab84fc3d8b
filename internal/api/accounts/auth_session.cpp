// Sign-out (the whole family of the session: the root it was claimed from and every
// slot claimed from that root), session slots for browser tabs, the signed-in user and
// the person's own idle sign-out choice.
#include <chrono>

#include "internal/accounts/own.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/session_store.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

int64_t wholeMinutes(core::Duration d) {
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

// What the API core knows of the runtime settings, for servers without the settings
// area, with the alarm audio when it is known (every signed-in screen sounds by it).
std::string coreRuntime(const RuntimeSettings& s, const std::string& alarmAudio) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Field("idleMinutes", s.idleMinutes).Field("idleEnabled", s.idleEnabled);
  j.Key("allowedUrls").BeginArray();
  for (const std::string& u : s.allowedUrls) j.String(u);
  j.EndArray();
  if (!alarmAudio.empty()) j.Key("alarmAudio").Raw(alarmAudio);
  j.EndObject();
  return out;
}

}  // namespace

void Accounts::writeIdleInfo(core::JsonWriter& j, const User& u) const {
  Server::IdleRule site = srv_.IdlePolicy();
  Server::IdleRule mine = srv_.idleFor(u);
  j.BeginObject()
      .Field("enabled", mine.enabled)
      .Field("minutes", wholeMinutes(mine.after))
      .Field("own", u.IdleEnabled.has_value() || u.IdleMinutes.has_value())
      .Field("siteEnabled", site.enabled)
      .Field("siteMinutes", wholeMinutes(site.after))
      .Field("kiosk", u.IsKiosk)
      .EndObject();
}

void Accounts::logout(Response& w, Request& r) {
  // Ended here at once whatever the database does: refused from now on, and deleted with
  // its audit entry now or as soon as the database answers.
  if (std::optional<Server::SignedOut> out = srv_.signOut(r.ctx, srv_.sessionUser(r))) {
    if (d_.releaseUser) d_.releaseUser(r.ctx, out->userID);
    if (d_.closeSession)
      for (const std::string& id : out->sessions) d_.closeSession(id);
  }
  srv_.clearCookie(w, r);
  // A tab's sign-out also ends the browser's default sign-in, which belongs to the
  // same family.
  if (!slotOf(r).empty())
    w.Header().Add("Set-Cookie",
                   auth::CookieFor("") + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  w.WriteHeader(204);
}

void Accounts::claimSlot(Response& w, Request& r) {
  std::string slot(r.header.Get("X-Session-Slot"));
  if (!auth::ValidSlot(slot)) {
    validationError(w, "slot",
                    "Send a slot of 4 to 16 lower-case letters and digits in X-Session-Slot");
    return;
  }
  // The parent: the session of the slot named in X-Session-From, else of the plain
  // cookie.
  Request parent = r;
  parent.header.Del("X-Session-Slot");
  parent.rawQuery.clear();
  parent.target = parent.path;
  if (std::string from(r.header.Get("X-Session-From")); auth::ValidSlot(from))
    parent.header.Set("X-Session-Slot", from);
  Server::SessionCheck sc = srv_.sessionUser(parent);
  if (sc.err) {
    srv_.fail(w, r, sc.err);
    return;
  }
  if (!sc.refusal.empty()) {
    writeError(w, "UNAUTHENTICATED", "Please sign in.");
    return;
  }
  // Admitted without the database: the new session could not be stored anyway.
  if (sc.session.Remembered) {
    srv_.fail(w, r, kel::Err::Of(store::ConnError("the database does not answer")));
    return;
  }
  std::string id = auth::NewSessionID();
  core::WallTime expiry = srv_.clock().Now() + srv_.sessionTTL();
  if (kel::Err err = store::CreateChildSession(r.ctx, *d_.db, id, sc.session.ID, sc.user.ID, expiry,
                                               clientIP(r))) {
    srv_.fail(w, r, err);
    return;
  }
  if (kel::Err err = srv_.setCookie(w, r, auth::CookieFor(slot), id, sc.user.ID, expiry)) {
    srv_.fail(w, r, err);
    return;
  }
  w.WriteHeader(204);
}

void Accounts::me(Response& w, Request& r) {
  // The account as the session gate read it for this request, or as it last read it
  // when it admitted the session on a remembered verification: a reloaded page knows
  // who is signed in, and nothing waits for the database then.
  const User& me = currentUser(r);
  const bool remembered = currentSession(r).Remembered;
  if (!me.Account) {
    srv_.fail(w, r, kel::Err::New("the signed-in account was not read with its session"));
    return;
  }
  const store::User* u = me.Account.get();
  std::string runtime = d_.runtimeJSON
                            ? d_.runtimeJSON()
                            : coreRuntime(*srv_.runtimeSettings(),
                                          d_.alarmAudioJSON ? d_.alarmAudioJSON() : std::string());
  std::string site = d_.runtimeSiteName ? d_.runtimeSiteName() : std::string();
  if (site.empty()) site = d_.site;
  bool writes = d_.writesEnabled ? d_.writesEnabled() : true;
  std::string rotation;
  if (u->IsKiosk && d_.kioskRotation && !remembered) {
    Result<std::string> list = d_.kioskRotation(r.ctx, u->ID);
    if (list) {
      Result<boost::json::value> v = core::ParseJSON(*list);
      if (v && v->is_array() && !v->as_array().empty()) rotation = std::move(*list);
    }
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("user");
    store::WriteJSON(j, *u);
    j.Field("site", site).Key("runtime").Raw(runtime).Field("writesEnabled", writes);
    if (!rotation.empty()) j.Key("kioskRotation").Raw(rotation);
    j.Key("idle");
    writeIdleInfo(j, me);
    j.Field("passwordHint", u->PasswordHint).EndObject();
  });
}

void Accounts::putMyIdle(Response& w, Request& r) {
  accounts::IdleChoice c;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Bool("useSite", c.UseSite).Bool("enabled", c.Enabled).Int("minutes", c.Minutes);
          },
          kMaxJSONBody))
    return;
  User me = currentUser(r);
  Result<accounts::OwnIdle> own = accounts::SetIdle(r.ctx, env(), accountActor(r), me.IsKiosk, c);
  if (!own) return srv_.fail(w, r, own.err());
  me.IdleEnabled = own->Enabled;
  me.IdleMinutes = own->Minutes;
  writeJSON(w, 200, [&](core::JsonWriter& j) { writeIdleInfo(j, me); });
}

}  // namespace kel::api
