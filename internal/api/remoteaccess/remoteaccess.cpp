// The remote-access switch and the outside-access rules: the view of the tunnel and the
// three settings, and their change in one transaction with its audit entries.
#include "internal/api/remoteaccess/remoteaccess.hpp"

#include <thread>

#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/json.hpp"
#include "internal/core/supervise.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;

// The relay's answer is out before the tunnel that carried it goes.
constexpr core::Duration kOffFromOutsideDelay = 1s;

void writeView(Response& w, bool configured, bool adminTwoStep, std::string_view mode, bool relay,
               const RemoteStatus& st) {
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("configured", configured)
        .Field("adminTwoStep", adminTwoStep)
        .Field("remoteControl", mode);
    if (relay) j.Field("viaRelay", true);
    WriteRemoteStatusFields(j, st);
    j.EndObject();
  });
}

std::string jsonBool(bool b) { return b ? "true" : "false"; }

}  // namespace

RemoteAccessRoutes::RemoteAccessRoutes(Server& srv, RemoteAccessDeps deps)
    : srv_(srv), d_(std::move(deps)) {
  std::tie(bgCtx_, bgCancel_) = core::WithCancel(core::Context::Background());
}

RemoteAccessRoutes::~RemoteAccessRoutes() {
  bgCancel_();
  std::unique_lock lk(mu_);
  done_.wait(lk, [this] { return running_ == 0; });
}

void RemoteAccessRoutes::Register(RouteSet& s) {
  auto h = [this](void (RemoteAccessRoutes::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("getRemoteAccess", h(&RemoteAccessRoutes::getRemoteAccess));
  s.Handle("setRemoteAccess", h(&RemoteAccessRoutes::setRemoteAccess));
  s.Handle("getSupport", h(&RemoteAccessRoutes::getSupport));
  s.Handle("allowSupport", h(&RemoteAccessRoutes::allowSupport));
  s.Handle("endSupport", h(&RemoteAccessRoutes::endSupport));
}

void RemoteAccessRoutes::after(const core::Context& ctx, core::Duration d,
                               std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    ++running_;
  }
  std::thread([this, ctx, d, fn = std::move(fn)] {
    core::Recover(srv_.log(), "remote-access timer", [&] {
      if (srv_.clock().Sleep(ctx, d)) fn();
    });
    std::lock_guard lk(mu_);
    --running_;
    done_.notify_all();
  }).detach();
}

void RemoteAccessRoutes::remoteViewNow(Response& w, const Request& r, const RemoteStatus& st) {
  writeView(w, true, remoteAdminTwoStep(r.ctx, *d_.db), remoteControlMode(r.ctx, *d_.db),
            viaRelay(r), st);
}

void RemoteAccessRoutes::getRemoteAccess(Response& w, Request& r) {
  const bool twoStep = remoteAdminTwoStep(r.ctx, *d_.db);
  const std::string mode = remoteControlMode(r.ctx, *d_.db);
  RemoteStatus st;
  if (d_.remote) st = d_.remote->Status();
  writeView(w, d_.remote != nullptr, twoStep, mode, viaRelay(r), st);
}

void RemoteAccessRoutes::setRemoteAccess(Response& w, Request& r) {
  if (!plantAdminOnly(w, r)) return;
  if (!d_.remote)
    return validationError(w, "on",
                           "Remote access is not set up for this plant. Tolvane sets it up "
                           "(config.yaml, remoteAccess).");
  std::optional<bool> on, adminTwoStep;
  std::optional<std::string> mode;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Bool("on", on).Bool("adminTwoStep", adminTwoStep).Str("remoteControl", mode);
      }))
    return;
  if (!on && !adminTwoStep && !mode) return validationError(w, "on", "Nothing to change");
  if (mode && *mode != "off" && *mode != "supervisors" && *mode != "all")
    return validationError(w, "remoteControl", "Choose off, supervisors or all");

  const User& me = currentUser(r);
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    store::AuditEvent ev{me.ID, me.Username, "", "settings", "", {}};
    if (on) {
      if (kel::Err e = store::PutSetting(r.ctx, tx, "remote_access_off", jsonBool(!*on))) return e;
      ev.Action = *on ? "remote_access_on" : "remote_access_off";
      ev.EntityID = "remote_access_off";
      ev.Details.reset();
      if (kel::Err e = store::AppendAudit(r.ctx, tx, ev, srv_.clock())) return e;
    }
    if (mode) {
      std::string value;
      core::JsonWriter(value).String(*mode);
      if (kel::Err e = store::PutSetting(r.ctx, tx, "remote_control", value)) return e;
      ev.Action = "remote_control";
      ev.EntityID = "remote_control";
      ev.Details = store::AuditDetails{{"mode", value}};
      if (kel::Err e = store::AppendAudit(r.ctx, tx, ev, srv_.clock())) return e;
    }
    if (adminTwoStep) {
      if (kel::Err e =
              store::PutSetting(r.ctx, tx, "remote_admin_password_only", jsonBool(!*adminTwoStep)))
        return e;
      ev.Action = "remote_admin_two_step";
      ev.EntityID = "remote_admin_password_only";
      ev.Details = store::AuditDetails{{"required", jsonBool(*adminTwoStep)}};
      if (kel::Err e = store::AppendAudit(r.ctx, tx, ev, srv_.clock())) return e;
    }
    return {};
  });
  if (err) return srv_.fail(w, r, err);

  if (on && !*on && viaRelay(r)) {
    // Switching off the tunnel this answer travels through: the answer goes out first,
    // the switch follows on a timer that nothing cancels.
    RemoteStatus st = d_.remote->Status();
    st.Paused = true;
    remoteViewNow(w, r, st);
    (void)w.Flush();
    RemoteSwitch* sw = d_.remote;
    after(bgCtx_, kOffFromOutsideDelay, [this, sw, by = me.Username] {
      sw->SetPaused(true);
      srv_.log().Info("remote access switched", {{"on", false}, {"by", by}, {"fromOutside", true}});
    });
    return;
  }
  if (on) {
    d_.remote->SetPaused(!*on);
    srv_.log().Info("remote access switched", {{"on", *on}, {"by", me.Username}});
  }
  remoteViewNow(w, r, d_.remote->Status());
}

}  // namespace kel::api
