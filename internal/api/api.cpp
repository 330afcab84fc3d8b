/*
 * Builds the server's shared state from its dependencies, assembles the route tree, and passes
 * configuration changes on to the other subsystems. Requests run through the filters of the root,
 * then of their group, and end in the handlers that the hooks add. Runtime settings are published
 * as one immutable record behind an atomic pointer, which the tree reads again for its frame
 * policy. Changes to machines flow from the catalogue to the access view, the live channel and the
 * alarm engine. Dependencies given as plain pointers are borrowed, and those that may be null are
 * tested before use.
 */
#include "internal/api/api.hpp"

#include <chrono>

#include "internal/accounts/accounts.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::api {

namespace {
constexpr auto kLockFor = auth::Throttle::kDefaultLockFor;  // 15 minutes

Handler notFoundAPI() {
  return [](Response& w, Request&) { writeError(w, "NOT_FOUND", "No such API endpoint"); };
}
Handler methodNotAllowedAPI() {
  return [](Response& w, Request&) { writeError(w, "METHOD_NOT_ALLOWED", "Method not allowed"); };
}
}  // namespace

// Members are initialised in the order the class declares them: clock_ comes first because
// started_, the gate, the throttles and the limiters use it, and ownRechecks_ precedes rechecks_,
// which may point to it. newGate sees deps after build and site have been moved out, so it cannot
// rely on those two.
Server::Server(ServerDeps deps)
    : clock_(deps.clock ? deps.clock : &core::RealClock()),
      started_(clock_->Now()),
      build_(std::move(deps.build)),
      site_(std::move(deps.site)),
      log_(deps.log.Valid() ? deps.log : core::DefaultLogger()),
      store_(deps.store),
      tokens_(deps.tokens),
      sessions_(deps.sessions),
      gate_(newGate(deps, *clock_, log_)),
      throttle_(20, kLockFor, *clock_),
      loginLock_(5, kLockFor, *clock_),
      ownRechecks_(deps.rechecks ? nullptr
                                 : std::make_unique<auth::Throttle>(5, kLockFor, *clock_)),
      rechecks_(deps.rechecks ? deps.rechecks : ownRechecks_.get()),
      limiter_(deps.limits.rate, deps.limits.burst, *clock_),
      listener_(deps.listener),
      catalog_(deps.catalog),
      access_(deps.access),
      pages_(deps.pages),
      alarms_(deps.alarms),
      live_(deps.live),
      writes_(deps.writes),
      events_(deps.events),
      support_(std::move(deps.support)),
      sqlSealer_(std::move(deps.sqlSealer)),
      idleDefault_(deps.idleDefault),
      sessionHours_(deps.sessionHours),
      dataDir_(std::move(deps.dataDir)),
      accountLimiter_(1.0 / 720.0, 5, *clock_),
      hintLimiter_(0.5, 30, *clock_) {
  // This record answers while runtime_ is still null, that is until the first SetRuntimeSettings,
  // so readers get settings from the start.
  RuntimeSettings d = defaultRuntime(idleDefault_);
  defaults_ = std::make_shared<const Runtime>(
      Runtime{std::make_shared<const RuntimeSettings>(std::move(d)), "'self'"});
}

std::unique_ptr<Server> NewServer(ServerDeps deps) {
  return std::make_unique<Server>(std::move(deps));
}

std::shared_ptr<const RuntimeSettings> Server::runtimeSettings() const {
  // The local pointer keeps the record alive even if a change replaces it in the meantime.
  std::shared_ptr<const Runtime> rt = runtime_.load();
  return rt ? rt->settings : defaults_->settings;
}

void Server::SetRuntimeSettings(RuntimeSettings s) {
  // Worked out before s is moved from below. Settings and frame text then go out under one
  // pointer, so no reader can pair new settings with old frame sources.
  std::string frame = frameSources(s.allowedUrls);
  runtime_.store(std::make_shared<const Runtime>(
      Runtime{std::make_shared<const RuntimeSettings>(std::move(s)), std::move(frame)}));
}

void Server::fail(Response& w, const Request& r, const kel::Err& err) const {
  if (const accounts::Locked* l = kel::As<accounts::Locked>(err))
    return tooManyAttempts(w, l->Wait);
  api::fail(log_, w, r, err);
}

Handler Server::Routes(Handler web, const RouteHooks& hooks) {
  Router root;
  root.Use(correlation);
  root.Use(recoverer(log_));
  std::string connect = "'self'";
  // Read once while the tree is built: a pair set after Routes would not appear in connect-src.
  // With one partner origin P the text becomes "'self' P". The frame sources, in contrast, come
  // from a function that loads the current record at each call.
  if (redundancy_)
    for (const std::string& o : redundancy_->PartnerOrigins()) connect += " " + o;
  root.Use(securityHeaders(std::move(connect), [this] {
    std::shared_ptr<const Runtime> rt = runtime_.load();
    return rt ? rt->frameSrc : defaults_->frameSrc;
  }));

  root.Route("/api/v1", [&](Router& api) {
    // The limiter belongs to the whole of /api/v1 and stands outside requireAuth, so it covers the
    // open and /ext routes too.
    api.Use(limiter_.middleware());
    api.Use(noStore);
    api.Use(csrf);
    api.NotFound(notFoundAPI());
    api.MethodNotAllowed(methodNotAllowedAPI());
    if (hooks.open) api.Group(hooks.open);
    if (hooks.ext) api.Route("/ext", hooks.ext);
    api.Group([&](Router& in) {
      in.Use(requireAuth());
      if (hooks.signedIn) hooks.signedIn(in);
      in.Route("/app", [&](Router& app) {
        app.Use(requireHMI());
        if (hooks.app) hooks.app(app);
      });
      if (hooks.sql) in.Group(hooks.sql);
      // Nested in the signed-in group, so requireAuth applies before requireAdmin; the adminHMI
      // routes add requireHMI as a third condition.
      in.Route("/admin", [&](Router& admin) {
        admin.Use(requireAdmin);
        if (hooks.admin) hooks.admin(admin);
        admin.Group([&](Router& hmi) {
          hmi.Use(requireHMI());
          if (hooks.adminHMI) hooks.adminHMI(hmi);
        });
      });
    });
  });
  root.Handle("", "/api/*", [](Response& w, Request&) {
    writeError(w, "NOT_FOUND", "The API moved to /api/v1");
  });
  // The live channels hang off the root, so the rate limit, noStore and csrf filters of /api/v1 do
  // not apply to them.
  if (hooks.ws) root.With({requireAuth()}).Get("/ws", hooks.ws);
  if (hooks.wsLive) root.With({requireAuth(), requireAdmin}).Get("/ws/live", hooks.wsLive);
  if (web) root.Handle("", "/*", std::move(web));
  self_ = root.Build();
  return self_;
}

void Server::PagesChanged(const core::Context& ctx) {
  if (access_) {
    if (kel::Err err = access_->Reload(ctx))
      log_.ErrorCtx(ctx, "access reload failed", {{"err", err}});
  }
  // Comes after the reload, so that subscriptions are checked against the new access view. A
  // failed reload is logged and does not hold this back.
  if (hub_) hub_->AccessChanged();
}

void Server::machineChanged(int64_t machineID) {
  if (listener_ && machineID != 0) listener_->MachineChanged(machineID);
  if (catalog_) {
    // One limit of ten seconds covers the catalogue and the access reload together, since
    // PagesChanged gets the same context.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    if (kel::Err err = catalog_->Reload(ctx))
      log_.ErrorCtx(ctx, "catalog reload failed", {{"err", err}});
    PagesChanged(ctx);
    cancel();
  }
  // Signalled last, once the catalogue reload has finished, whether or not it succeeded.
  if (alarms_) alarms_->DefsChanged();
}

MachineStatus Server::machineStatus(int64_t machineID, bool enabled) const {
  MachineStatus st;
  // The configuration decides first: a disabled machine reports "disabled" whatever the live cache
  // still holds.
  if (!enabled) {
    st.status = "disabled";
    return st;
  }
  std::optional<LiveMachineStatus> live = live_ ? live_->MachineStatus(machineID) : std::nullopt;
  if (!live) {
    st.status = "unknown";
    return st;
  }
  st.status = live->status;
  st.errorCode = live->errorCode;
  // A latency means something only for a machine that has been seen. With lastSeenMs 0 both fields
  // stay empty and are written as null, while status and errorCode are still passed on.
  if (live->lastSeenMs > 0) {
    st.lastSeen = core::WallTime(std::chrono::milliseconds(live->lastSeenMs));
    st.latencyMs = live->latencyMs;
  }
  return st;
}

void WriteMachineStatus(core::JsonWriter& j, const MachineStatus& st) {
  j.BeginObject();
  j.Field("status", st.status);
  j.Key("lastSeen");
  if (st.lastSeen)
    j.String(core::FormatTime(*st.lastSeen));
  else
    j.Null();
  j.Key("latencyMs");
  if (st.latencyMs)
    j.Int(*st.latencyMs);
  else
    j.Null();
  j.Field("errorCode", st.errorCode);
  j.EndObject();
}

}  // namespace kel::api
