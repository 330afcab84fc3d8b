// The time-limited support account: its state, the grant (a new password shown once and
// an end of access, in one transaction), the early end, and the end by itself on a
// timer that cuts the account's holds and live connections.
#include <fmt/format.h>

#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/remoteaccess/remoteaccess.hpp"
#include "internal/api/respond.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDisplayName = "Tolvane Support";
constexpr int kPasswordLength = 16;
constexpr core::Duration kEndGrace = 1s;
constexpr core::Duration kEndLookup = 30s;

void writeSupportView(core::JsonWriter& j, const supportView& v) {
  j.BeginObject().Field("active", v.active);
  if (v.until) j.Field("until", core::FormatTime(*v.until));
  j.Field("username", v.username);
  if (v.lastLogin) j.Field("lastLogin", core::FormatTime(*v.lastLogin));
  j.Field("address", v.address).EndObject();
}

std::string quoted(std::string_view s) {
  std::string out;
  core::JsonWriter(out).String(s);
  return out;
}

}  // namespace

Result<supportView> RemoteAccessRoutes::supportState(const core::Context& ctx,
                                                     const Request& r) const {
  supportView v;
  v.address = d_.publicURL;
  if (v.address.empty() && d_.linkBase) v.address = d_.linkBase(r);
  Result<store::User> u = store::GetUserByName(ctx, *d_.db, kSupportUsername);
  if (!u) {
    if (kel::Is(u.err(), store::NotFound())) return v;
    return u.err();
  }
  v.lastLogin = u->LastLogin;
  v.active = u->AccessUntil && *u->AccessUntil > srv_.clock().Now() && !u->Disabled;
  if (v.active) v.until = u->AccessUntil;
  return v;
}

void RemoteAccessRoutes::cutOffSupport(const core::Context& ctx, int64_t userID) {
  srv_.AccountChanged(userID);
  if (d_.releaseUser) d_.releaseUser(core::WithoutCancel(ctx), userID);
  if (d_.closeUser) d_.closeUser(userID);
}

void RemoteAccessRoutes::scheduleSupportEnd(core::WallTime end, int64_t userID) {
  auto [ctx, cancel] = core::WithCancel(bgCtx_);
  {
    std::lock_guard lk(mu_);
    if (supportTimer_) supportTimer_();
    supportTimer_ = cancel;
  }
  const core::Duration wait = end + kEndGrace - srv_.clock().Now();
  after(ctx, wait, [this, end, userID] { supportEnded(end, userID); });
}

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
  int64_t hours = 0;
  if (!readJSON(w, r, [&](JsonIn& in) { in.Int("hours", hours); })) return;
  if (hours != 2 && hours != 24 && hours != 168)
    return validationError(w, "hours", "Choose 2 hours, 24 hours or 7 days");
  std::optional<store::User> existing;
  if (Result<store::User> u = store::GetUserByName(r.ctx, *d_.db, kSupportUsername)) {
    if (!u->AccessUntil)
      return validationError(w, "hours",
                             "An account named tolvane-support already exists. Rename or delete "
                             "it under Users first.");
    existing = std::move(*u);
  } else if (!kel::Is(u.err(), store::NotFound())) {
    return srv_.fail(w, r, u.err());
  }
  const std::string password = auth::RandomPassword(kPasswordLength);
  Result<std::string> hash = d_.hasher->HashPassword(password);
  if (!hash) return srv_.fail(w, r, hash.err());
  const core::WallTime until =
      std::chrono::floor<std::chrono::seconds>(srv_.clock().Now() + std::chrono::hours(hours));

  const User& me = currentUser(r);
  int64_t id = existing ? existing->ID : 0;
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (existing) {
      // A fresh password that is no one-time password: its end goes too.
      if (kel::Err e = store::ExecOne(
              r.ctx, tx,
              "UPDATE users SET password_hash = $2, must_change_password = false, "
              "disabled = false, role = 'admin', display_name = $3, failed_logins = 0, "
              "locked_until = NULL, one_time_until = NULL WHERE id = $1",
              {id, *hash, kDisplayName}))
        return e;
      if (kel::Err e = srv_.EndUserSessions(r.ctx, tx, id)) return e;
    } else {
      store::UserInput in;
      in.Username = kSupportUsername;
      in.DisplayName = kDisplayName;
      in.PasswordHash = *hash;
      in.Role = "admin";
      Result<store::User> made = store::CreateUser(r.ctx, tx, in);
      if (!made) return made.err();
      id = made->ID;
    }
    if (kel::Err e = store::ExecOne(r.ctx, tx, "UPDATE users SET access_until = $2 WHERE id = $1",
                                    {id, until}))
      return e;
    store::AuditEvent ev{me.ID,
                         me.Username,
                         "support_access_allowed",
                         "user",
                         std::to_string(id),
                         store::AuditDetails{{"hours", std::to_string(hours)},
                                             {"until", quoted(core::FormatTime(until))}}};
    return store::AppendAudit(r.ctx, tx, ev, srv_.clock());
  });
  if (err) return srv_.fail(w, r, err);
  if (existing) {
    if (d_.unlockAccount) d_.unlockAccount(id);
    cutOffSupport(r.ctx, id);
  }
  scheduleSupportEnd(until, id);
  srv_.log().Info("Tolvane support access allowed",
                  {{"by", me.Username}, {"until", core::FormatTime(until)}});
  Result<supportView> v = supportState(r.ctx, r);
  if (!v) return srv_.fail(w, r, v.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("support");
    writeSupportView(j, *v);
    j.Field("password", password).EndObject();
  });
}

void RemoteAccessRoutes::endSupport(Response& w, Request& r) {
  if (!plantAdminOnly(w, r)) return;
  Result<store::User> u = store::GetUserByName(r.ctx, *d_.db, kSupportUsername);
  if (!u && !kel::Is(u.err(), store::NotFound())) return srv_.fail(w, r, u.err());
  if (!u || !u->AccessUntil) return w.WriteHeader(204);
  const User& me = currentUser(r);
  const core::WallTime now = srv_.clock().Now();
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::ExecOne(
            r.ctx, tx, "UPDATE users SET access_until = LEAST(access_until, $2) WHERE id = $1",
            {u->ID, now}))
      return e;
    if (kel::Err e = srv_.EndUserSessions(r.ctx, tx, u->ID)) return e;
    return store::AppendAudit(
        r.ctx, tx, {me.ID, me.Username, "support_access_ended", "user", std::to_string(u->ID), {}},
        srv_.clock());
  });
  if (err) return srv_.fail(w, r, err);
  cutOffSupport(r.ctx, u->ID);
  srv_.log().Info("Tolvane support access ended", {{"by", me.Username}});
  w.WriteHeader(204);
}

}  // namespace kel::api
