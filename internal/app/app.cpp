// New and Run of the server: the start-up in its fixed order, the wait, the orderly
// stop, and the end steps that undo whatever was started on every way out of Run.
#include "internal/app/app.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/api/accounts/apikeys.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/api.hpp"
#include "internal/api/assistant/ai.hpp"
#include "internal/api/backups/backups.hpp"
#include "internal/api/datatables/datatables.hpp"
#include "internal/api/demoplant/demoplant.hpp"
#include "internal/api/health.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/machines/machines.hpp"
#include "internal/api/redundancy/redundancy.hpp"
#include "internal/api/remoteaccess/remoteaccess.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/session_store.hpp"
#include "internal/api/sqlconn/sqlconn.hpp"
#include "internal/api/system/system.hpp"
#include "internal/api/updates/updates.hpp"
#include "internal/app/adapters.hpp"
#include "internal/app/alarms.hpp"
#include "internal/app/energy.hpp"
#include "internal/app/exchange.hpp"
#include "internal/app/heartbeat.hpp"
#include "internal/app/history.hpp"
#include "internal/app/iec104.hpp"
#include "internal/app/jobs.hpp"
#include "internal/app/listeners.hpp"
#include "internal/app/logfile.hpp"
#include "internal/app/logging.hpp"
#include "internal/app/maintenance.hpp"
#include "internal/app/notify.hpp"
#include "internal/app/oee.hpp"
#include "internal/app/pages.hpp"
#include "internal/app/recipes.hpp"
#include "internal/app/records.hpp"
#include "internal/app/redundancy.hpp"
#include "internal/app/reports.hpp"
#include "internal/app/sparkplug.hpp"
#include "internal/app/steps.hpp"
#include "internal/app/uaserver.hpp"
#include "internal/app/writes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/backup/backup.hpp"
#include "internal/broker/broker.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/config/files.hpp"
#include "internal/core/correlation.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/supervise.hpp"
#include "internal/directory/load.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"
#include "internal/driver/opcua/opcua.hpp"
#include "internal/driver/registry.hpp"
#include "internal/live/live.hpp"
#include "internal/poller/poller.hpp"
#include "internal/remote/remote.hpp"
#include "internal/secretbox/secretbox.hpp"
#include "internal/services/events.hpp"
#include "internal/services/monitor.hpp"
#include "internal/services/services.hpp"
#include "internal/services/storesink.hpp"
#include "internal/simhost/host.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/events.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/store.hpp"
#include "internal/store/totp.hpp"
#include "internal/uaserver/server.hpp"
#include "internal/updates/manager.hpp"
#include "internal/web/web.hpp"

namespace kel::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Err& ErrRestartRequested() {
  static const Err e = Err::New("restart requested from the Diagnostics page");
  return e;
}

namespace {

constexpr std::string_view kJobName = "background job";
constexpr core::Duration kStopDeadline = 10s;

}  // namespace

runState::runState() = default;
runState::~runState() = default;

std::string SecondsText(core::Duration d) {
  return core::FormatFloatV(std::chrono::duration<double>(d).count()) + "s";
}

void StartJob(runState& s, const core::Logger& log, std::function<void(const core::Context&)> fn) {
  s.jobs.emplace_back(
      [jctx = s.jobCtx, &log, fn = std::move(fn)] { core::Supervise(jctx, log, kJobName, fn); });
}

// --- New ----------------------------------------------------------------------------

Result<std::unique_ptr<App>> New(config::Config cfg, BuildInfo build, std::string logDir,
                                 std::string dataDir) {
  if (Err e = config::detail::MkdirAll(logDir)) return Err::Wrap(e, "create log dir");
  core::Level level;
  if (!core::ParseLevel(cfg.Logging.Level, &level))
    return Err::Newf("logging level: unknown level name {}", core::Quote(cfg.Logging.Level));
  auto file = RotatingFile::Open({.path = (fs::path(logDir) / "tolvane.log").string()});
  if (!file) return file.err();
  std::shared_ptr<RotatingFile> logW(std::move(*file));
  core::Logger log(core::LogHandler(core::NewJSONHandler(
      [logW](core::Level, std::string_view line) {
        std::string out;
        out.reserve(line.size() + 1);
        out.append(line).push_back('\n');
        // One write per line keeps lines whole when several threads log at once.
        [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
        logW->WriteLine(line);
      },
      level)));
  std::unique_ptr<App> a(new App());
  a->cfg_ = std::move(cfg);
  a->build_ = std::move(build);
  a->log_ = std::move(log);
  a->logW_ = std::move(logW);
  a->logDir_ = std::move(logDir);
  a->dataDir_ = std::move(dataDir);
  a->opcuaCerts_ = std::make_shared<driver::opcua::CertStore>(a->dataDir_);
  return a;
}

App::~App() {
  if (logW_) logW_->Close();
}

Err App::Diagnostics(BundleWriter& w) const { return WriteDiagnostics(w, cfg_, logDir_); }

// --- Restart requests and the wait --------------------------------------------------

bool App::RequestRestart(std::string user) {
  if (!AllowRestart) return false;
  std::lock_guard lk(mu_);
  if (restart_) return false;
  restart_ = std::move(user);
  cv_.notify_all();
  return true;
}

void App::wake() {
  std::lock_guard lk(mu_);
  woken_ = true;
  cv_.notify_all();
}

void App::serveFailed(Err err) {
  std::lock_guard lk(mu_);
  if (!serveErr_) serveErr_ = std::move(err);
  cv_.notify_all();
}

// The first of: a serving failure (returned), a restart request (user set), the end of
// ctx (no error, no user).
Err App::waitForEnd(const core::Context& ctx, std::string* restartUser) {
  core::DoneRegistration reg = ctx.OnDone([this] { wake(); });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return serveErr_ || restart_ || woken_; });
  if (serveErr_) return serveErr_;
  // The request stays queued: the run is ending for it, so later ones are refused.
  if (restart_) *restartUser = *restart_;
  return {};
}

// --- Run ----------------------------------------------------------------------------

Err App::Run(const core::Context& ctx) {
  {
    // A pair runs the application once per Active period: nothing of a run before.
    std::lock_guard lk(mu_);
    woken_ = false;
    serveErr_ = {};
  }
  runState s;
  // Single server: the log file closes when Run returns (a pair's run owns it).
  if (!pair_) {
    s.end.Add([this] {
      if (logW_) logW_->Close();
    });
  }
  if (Err e = startUp(ctx, s)) return e;
  if (hooks_.started) hooks_.started();

  std::string user;
  Err serveErr = waitForEnd(ctx, &user);
  const bool restart = !serveErr && !user.empty();
  if (restart) log_.Info("restart requested", {{"user", user}});
  return stop(s, restart, user, serveErr);
}

Err App::startUp(const core::Context& ctx, runState& s) {
  const config::Config& cfg = cfg_;
  const core::Logger& log = log_;
  std::function<void(std::string)> restart;
  if (AllowRestart && !pair_ && !cfg_.Redundancy.Enabled)
    restart = [this](std::string user) { RequestRestart(std::move(user)); };
  StepEnv env{ctx,
              cfg_,
              log_,
              build_,
              dataDir_,
              hooks_,
              std::move(restart),
              (fs::path(logDir_) / "tolvane.log").string(),
              [this](BundleWriter& w) { return Diagnostics(w); }};
  if (pair_) env.writesAllowed = [p = pair_] { return p->writesAllowed(); };
  env.opcuaCerts = opcuaCerts_;
  if (Err e = StartDatabase(env, s)) return e;
  if (Err e = StartServices(env, s)) return e;
  if (Err e = StartAcquisition(env, s)) return e;
  if (Err e = StartPages(env, s)) return e;
  if (Err e = StartWrites(env, s)) return e;

  // 23. The data folder.
  if (Err e = config::detail::MkdirAll(dataDir_)) return Err::Wrap(e, "create data dir");
  if (Err e = StartLogging(env, s)) return e;

  // 25. The job context and the wait group of the background jobs.
  {
    auto [jctx, cancel] = core::WithCancel(core::Context::Background());
    s.jobCtx = jctx;
    s.jobCancel = cancel;
  }
  s.jobStop.Set([&s] {
    s.jobCancel();
    s.manager->Close();
    if (s.haltTask.joinable()) s.haltTask.join();
    for (std::thread& t : s.jobs) t.join();
    s.jobs.clear();
  });
  s.end.Add([&s] { s.jobStop(); });
  // Arranged after the job stop so that it runs before it: the releases go out
  // through the poller, which must still run.
  s.end.Add([&s] { s.holdsRelease(); });

  if (Err e = StartAlarms(env, s)) return e;
  if (Err e = StartNotify(env, s)) return e;
  s.iec104 = StartIEC104(env, s, cfg.IEC104.AllowedMasters);
  RegisterIEC104Routes(s);
  StartMonitor(env, s);
  StartRemote(env, s);
  if (Err e = StartAPI(env, s)) return e;
  WireRemoteAccess(s);
  if (pair_) attachPair(s);
  if (Err e = StartMachines(env, s)) return e;
  StartDataTables(env, s);
  if (Err e = StartLoggingServices(env, s)) return e;
  StartHistory(env, s);
  if (Err e = WireAlarms(env, s)) return e;
  if (Err e = StartRecipes(env, s)) return e;
  if (Err e = StartRecords(env, s)) return e;
  if (Err e = StartEnergy(env, s)) return e;
  if (Err e = StartOEE(env, s)) return e;
  if (Err e = StartMaintenance(env, s)) return e;
  WireNotify(s);
  WireAssistant(env, s);
  if (Err e = StartBackups(env, s)) return e;
  StartRedundancyRoutes(s);
  if (Err e = StartUpdates(env, s)) return e;
  if (Err e = StartReports(env, s)) return e;
  // 38. The managed services built since the API server, in their fixed order.
  if (Err e = RegisterServices(s)) return e;
  if (Err e = WirePages(env, s)) return e;
  StartDemoPlant(env, s);
  s.exchange = WireExchange(env, s);
  StartRecorder(env, s);
  StartBackgroundJobs(env, s);
  StartSparkplug(env, s);
  StartOPCUAServer(env, s);
  StartWriteJobs(env, s);

  // 43-44. The handler and the listeners.
  if (hooks_.routed) hooks_.routed(s.routes);
  api::RouteHooks hooks = s.routes.Hooks();
  hooks.ws = s.hub->wsv1();
  hooks.wsLive = s.hub->liveWS();
  api::Handler handler = s.server->Routes(web::Handler(), hooks);
  RunRemote(env, s, handler);
  if (pair_) {
    // The pair owns the listener: the application is mounted on it while it serves.
    s.accounts->SetOwnAddress(false, cfg.HTTP.Listen);
    pair_->mount(std::move(handler));
    log.Info("Kelvanor running as the Active server",
             {{"version", build_.version}, {"server", cfg.Redundancy.ServerName}});
    s.end.Add([this] { pair_->mount(nullptr); });
    return {};
  }
  s.listeners = std::make_unique<Listeners>(
      ListenerOptions{.http = cfg.HTTP,
                      .dataDir = dataDir_,
                      .version = build_.version,
                      .log = log,
                      .setOwnAddress =
                          [&s](std::string_view scheme, std::string_view addr) {
                            s.accounts->SetOwnAddress(scheme == "https", addr);
                          },
                      .onServeError = [this](Err e) { serveFailed(std::move(e)); }});
  if (Err e = s.listeners->Open(std::move(handler))) return e;
  if (hooks_.listening) hooks_.listening(*s.listeners);
  s.end.Add([&s] {
    auto [lctx, cancel] = core::WithTimeout(core::Context::Background(), kStopDeadline);
    s.listeners->Shutdown(lctx);  // nothing more after the orderly stop did it
    cancel();
  });
  return {};
}

// The orderly stop. After a serving failure the steps run too (so held controls are
// released and retained values saved), but the "stopped" event and the clean
// heartbeat stay out: the next start records the failure as an unexpected stop.
Err App::stop(runState& s, bool restart, const std::string& restartUser, Err serveErr) {
  log_.Info(pair_ ? "stopping the Active server's work" : "shutting down");
  auto [deadline, cancel] = core::WithTimeout(core::Context::Background(), kStopDeadline);
  s.holdsRelease();
  s.pollingHalt();
  s.jobStop();
  // In a pair the listener stays: the Standby page takes over before the live channel
  // closes, and requests still under the application finish before its parts go.
  if (pair_) pair_->mount(nullptr);
  s.hub->Shutdown();
  if (pair_) pair_->waitMounted(deadline);
  Err httpErr = s.listeners ? s.listeners->Shutdown(deadline) : Err();
  cancel();
  if (!serveErr) {
    s.recorder->Record(restart
                           ? MakeEvent("server", s.serverName, "stopped", "restart", restartUser)
                           : MakeEvent("server", s.serverName, "stopped"));
  }
  s.recorderStop();
  // With the database away the "stopped" event is still queued: the next start has it
  // from the heartbeat file.
  if (!serveErr)
    WriteHeartbeat(s.heartbeatPath, true, core::RealClock().Now(), log_, s.recorder->Pending() > 0);
  if (serveErr) return Err::Wrap(serveErr, "http server");
  if (httpErr) return Err::Wrap(httpErr, "http shutdown");
  if (restart) return ErrRestartRequested();
  return {};
}

// --- Inside a pair -------------------------------------------------------------------

void App::attachPair(runState& s) {
  s.server->SetRedundancy(pair_);
  pairHooks h;
  h.banner = [&s](std::string_view level, std::string_view text) {
    if (s.hub) s.hub->Banner(level, text);
  };
  h.alert = [&s](std::string_view subject, std::string_view body) {
    if (s.notifier) s.notifier->System(subject, body);
  };
  h.audit = [this, &s](std::string_view action, const store::AuditDetails& details) {
    auto [actx, cancel] = core::WithTimeout(core::Context::Background(), 3s);
    store::AuditEvent ev;
    ev.Username = "system";
    ev.Action = std::string(action);
    ev.Entity = "server";
    ev.EntityID = cfg_.Redundancy.ServerName;
    ev.Details = details;
    if (Err e = store::AppendAudit(actx, s.st->Pool(), ev))
      log_.Warn("audit redundancy event", {{"err", e}});
    cancel();
  };
  pair_->attach(std::move(h));
  s.end.Add([this] { pair_->detach(); });
}

Err App::RunRedundant(const core::Context& ctx, pgha::Cluster cl) {
  struct closeLog {
    App& a;
    ~closeLog() {
      if (a.logW_) a.logW_->Close();
    }
  } closer{*this};
  if (Result<std::string> host = pairDBHost(cfg_.Redundancy); !host) return host.err();
  pairDeps d;
  d.cfg = cfg_;
  d.version = build_.version;
  d.dataDir = dataDir_;
  d.opcuaCerts = opcuaCerts_;
  d.log = log_;
  d.cl = clusterOf(std::move(cl));
  d.run = [this](const core::Context& c) { return Run(c); };
  auto p = std::make_unique<app::pair>(std::move(d), nullptr);
  Result<std::unique_ptr<redundancy::Node>> node = redundancy::NewNode(p->nodeSettings());
  if (!node) return node.err();
  p->setNode(nodeOf(std::move(*node)));
  pair_ = p.get();
  Err e = p->serve(ctx);
  pair_ = nullptr;
  return e;
}

// --- ConnectDB ----------------------------------------------------------------------

Result<std::unique_ptr<store::Store>> ConnectDB(const core::Context& ctx, std::string_view url,
                                                const core::Logger& log, const core::Clock& clock) {
  return store::OpenRetry(ctx, url, clock, [&log](core::Duration wait, const Err& err) {
    log.Warn("Starting: waiting for database", {{"in", SecondsText(wait)}, {"err", err}});
  });
}

}  // namespace kel::app
