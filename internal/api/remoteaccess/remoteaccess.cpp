// The remote-access switch and the outside-access rules: the view of the tunnel and the
// three settings, their change through package remote, and the switch of the tunnel.
#include "internal/api/remoteaccess/remoteaccess.hpp"

#include <thread>

#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/json.hpp"
#include "internal/core/supervise.hpp"
#include "internal/remote/rules.hpp"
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

}  // namespace

RemoteAccessRoutes::RemoteAccessRoutes(Server& srv, RemoteAccessDeps deps)
    : srv_(srv), d_(std::move(deps)) {
  // The root is the background context, not a request's, so a timer started by one request goes on
  // after that request has ended.
  std::tie(bgCtx_, bgCancel_) = core::WithCancel(core::Context::Background());
}

RemoteAccessRoutes::~RemoteAccessRoutes() {
  // Cancelling comes before the wait: it wakes the sleeping timers, which then skip their work.
  // The wait keeps mu_, done_ and srv_ in being until the last timer thread is through with them.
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
    // Counted before the thread exists, so the destructor cannot read zero while a thread is just
    // starting.
    std::lock_guard lk(mu_);
    ++running_;
  }
  std::thread([this, ctx, d, fn = std::move(fn)] {
    core::Recover(srv_.log(), "remote-access timer", [&] {
      if (srv_.clock().Sleep(ctx, d)) fn();
    });
    // Reached after fn has returned, so the destructor also waits for work already under way.
    // Notifying under the lock keeps done_ from being destroyed during the call.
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
  // Without a tunnel client the status keeps its default values, while the rules are still read
  // from the database and shown.
  if (d_.remote) st = d_.remote->Status();
  writeView(w, d_.remote != nullptr, twoStep, mode, viaRelay(r), st);
}

void RemoteAccessRoutes::setRemoteAccess(Response& w, Request& r) {
  if (!plantAdminOnly(w, r)) return;
  if (!d_.remote)
    return validationError(w, "on",
                           "Remote access is not set up for this plant. Tolvane sets it up "
                           "(config.yaml, remoteAccess).");
  // A field that is absent or null stays unset here. If all three are unset, SetRules refuses the
  // change.
  remote::RulesChange c;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Bool("on", c.On).Bool("adminTwoStep", c.AdminTwoStep).Str("remoteControl", c.Mode);
      }))
    return;
  const User& me = currentUser(r);
  // The rules are stored before the tunnel is touched, so a refused or failed change returns here
  // with the switch as it was.
  if (kel::Err e = remote::SetRules(r.ctx, *d_.db, {me.ID, me.Username}, c, srv_.clock()))
    return srv_.fail(w, r, e);
  if (c.On && !*c.On && viaRelay(r)) {
    // Switching off the tunnel this answer travels through: the answer goes out first,
    // the switch follows on a timer that nothing cancels.
    RemoteStatus st = d_.remote->Status();
    // The tunnel is still up at this point, so the copy is marked paused to show the state the
    // caller has asked for.
    st.Paused = true;
    remoteViewNow(w, r, st);
    (void)w.Flush();
    RemoteSwitch* sw = d_.remote;
    // The name is copied into the closure because the request is over when the timer fires.
    after(bgCtx_, kOffFromOutsideDelay, [this, sw, by = me.Username] {
      sw->SetPaused(true);
      srv_.log().Info("remote access switched", {{"on", false}, {"by", by}, {"fromOutside", true}});
    });
    return;
  }
  // A change of the other two rules alone leaves the tunnel as it is.
  if (c.On) {
    d_.remote->SetPaused(!*c.On);
    srv_.log().Info("remote access switched", {{"on", *c.On}, {"by", me.Username}});
  }
  remoteViewNow(w, r, d_.remote->Status());
}

}  // namespace kel::api
