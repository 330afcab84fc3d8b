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

#include "internal/api/api.hpp"
#include "internal/api/apikeys.hpp"
#include "internal/api/auth.hpp"
#include "internal/api/health.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/session_store.hpp"
#include "internal/app/adapters.hpp"
#include "internal/app/heartbeat.hpp"
#include "internal/app/jobs.hpp"
#include "internal/app/listeners.hpp"
#include "internal/app/logfile.hpp"
#include "internal/auth/auth.hpp"
#include "internal/broker/broker.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/config/files.hpp"
#include "internal/core/correlation.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/supervise.hpp"
#include "internal/directory/load.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"
#include "internal/driver/registry.hpp"
#include "internal/live/live.hpp"
#include "internal/poller/poller.hpp"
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
#include "internal/web/web.hpp"

namespace kel::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Err& ErrRestartRequested() {
  static const Err e = Err::New("restart requested from the Diagnostics page");
  return e;
}

namespace {

constexpr std::string_view kDefaultServerName = "Kelvanor";
constexpr std::string_view kJobName = "background job";
constexpr core::Duration kStopDeadline = 10s;
constexpr core::Duration kWriteDrain = 2s;
constexpr core::Duration kPollingHaltWait = 15s;
constexpr core::Duration kRecorderFlush = 3s;
constexpr core::Duration kSimCloseDeadline = 3s;

// What this build leaves out of the start-up, by step, because the subsystem that
// owns it is not built yet. This table is the one list of those gaps: each row is
// logged once at start (debug) and nothing in Run pretends to run it. A row goes when
// its subsystem arrives and its step is wired in startUp.
struct Gap {
  std::string_view step;
  std::string_view what;
};
constexpr Gap kGaps[] = {
    {"2", "client certificate folder of the OPC UA driver (no OPC UA driver)"},
    {"3", "notification-settings secret box (no notifier)"},
    {"12-13", "page service with its seed, access view (no HMI pages)"},
    {"14, 31", "Sparkplug B edge node (sparkplug.enabled is refused with a warning)"},
    {"19-22, 42",
     "write service: writes switch (writes_enabled), momentary holds and their watchdog, "
     "restart releases, password re-check of writes; the polling guard and the release of "
     "held controls at every stop have nothing to release yet"},
    {"24-26",
     "outage buffer buffer.db, data-table logging, retention, roll-ups; the disk guard "
     "warns but has no logging to pause and no retention to run early"},
    {"27-28", "alarm engine and notifier: disk notices and backup failure notices go nowhere"},
    {"29-30", "backup runner and report runner"},
    {"31",
     "IEC 104 outstation and OPC UA server (their enabled switches are refused with a "
     "warning)"},
    {"32", "DiagnosticsDeps for the API (service manager, recorder, monitor, log path, restart)"},
    {"33", "recipe monitor and loader, update manager"},
    {"34", "remote-access client"},
    {"36",
     "LoadSettings of the runtime settings, support contact, SQL secret, simulator, "
     "tables, alarms, notifier, reports, backups, updates in ServerDeps"},
    {"37",
     "live-channel hub: page changes, banners and alarm changes; its shutdown with "
     "1012 at stop"},
    {"38",
     "managed services alarms, notifications, reports, backups, updates, recipes, "
     "maintenance, energy"},
    {"42", "system tags $sys.buffer_rows and $sys.holds"},
    {"44", "the API's own address for e-mailed links (no account e-mails yet)"},
    {"pair", "redundant pair: the command line refuses redundancy.enabled"},
};

// Steps arranged for the end of Run, run last arranged first when Run returns.
class EndSteps {
 public:
  EndSteps() = default;
  EndSteps(const EndSteps&) = delete;
  EndSteps& operator=(const EndSteps&) = delete;
  ~EndSteps() { RunAll(); }
  void Add(std::function<void()> fn) { steps_.push_back(std::move(fn)); }
  void RunAll() {
    while (!steps_.empty()) {
      std::function<void()> fn = std::move(steps_.back());
      steps_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// A step that runs at most once: after the orderly stop the end steps find it done.
class Once {
 public:
  void Set(std::function<void()> fn) { fn_ = std::move(fn); }
  void operator()() {
    if (done_ || !fn_) return;
    done_ = true;
    fn_();
  }

 private:
  std::function<void()> fn_;
  bool done_ = false;
};

// Go's text of a whole or fractional number of seconds ("1s", "1.5s").
std::string secondsText(core::Duration d) {
  return core::FormatFloatV(std::chrono::duration<double>(d).count()) + "s";
}

void warnUnavailable(const core::Logger& log, const config::Config& cfg) {
  struct Switch {
    bool on;
    std::string_view key;
    std::string_view what;
  };
  const Switch switches[] = {
      {cfg.Sparkplug.Enabled, "sparkplug.enabled", "the Sparkplug B edge node"},
      {cfg.IEC104.Enabled, "iec104Server.enabled", "the IEC 104 outstation"},
      {cfg.OPCUAServer.Enabled, "opcuaServer.enabled", "the OPC UA server"},
      {cfg.RemoteAccess.Enabled, "remoteAccess.enabled", "remote access"},
  };
  for (const Switch& s : switches) {
    if (s.on)
      log.Warn("not available in this build; the setting is ignored",
               {{"setting", s.key}, {"part", s.what}});
  }
}

}  // namespace

// Everything Run builds, in the order it builds it. The end steps are the last member,
// so they run before any of the objects they close is destroyed.
struct runState {
  std::string serverName;
  std::string heartbeatPath;
  std::unique_ptr<store::Store> st;
  store::TOTPBox totpBox;
  std::unique_ptr<services::StoreEventSink> sink;
  std::unique_ptr<services::Recorder> recorder;
  std::unique_ptr<services::Manager> manager;
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<broker::Broker> broker;
  std::unique_ptr<StoreSimMachines> simMachines;
  std::unique_ptr<simhost::Host> sim;
  std::unique_ptr<live::Cache> cache;
  std::unique_ptr<driver::Registry> drivers;
  std::unique_ptr<poller::PublisherFor<broker::Broker>> publisher;
  std::unique_ptr<poller::Poller> poller;
  std::unique_ptr<auth::Throttle> rechecks;
  std::unique_ptr<services::Monitor> monitor;
  std::unique_ptr<auth::Tokens> tokens;
  std::unique_ptr<auth::PasswordHasher> hasher;
  secretbox::Box directoryBox;
  std::unique_ptr<api::StoreSessions> sessions;
  std::unique_ptr<AdminOnlyTags> tagAccess;
  std::unique_ptr<CatalogReloader> catReloader;
  std::unique_ptr<LiveStates> liveStates;
  std::unique_ptr<ConfigForwarder> configListener;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<api::Hub> hub;
  std::unique_ptr<api::Accounts> accounts;
  std::unique_ptr<api::APIKeys> apiKeys;
  std::unique_ptr<api::HealthRoutes> health;
  std::unique_ptr<Listeners> listeners;

  // Tasks outside the job wait group.
  core::CancelFunc saverCancel;
  std::thread saver;
  core::Context recCtx;
  core::CancelFunc recCancel;
  std::thread recTask;
  std::thread haltTask;

  // The job context and the wait group of background jobs.
  core::Context jobCtx;
  core::CancelFunc jobCancel;
  std::vector<std::thread> jobs;

  // Releases held momentary controls and drains running writes (the write service's
  // Shutdown); empty while no write service exists.
  std::function<void(const core::Context&, core::Duration)> releaseHolds;

  Once holdsRelease;
  Once pollingHalt;
  Once jobStop;
  Once recorderStop;

  EndSteps end;
};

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
  runState s;
  // Single server: the log file closes when Run returns (a pair's run owns it).
  s.end.Add([this] {
    if (logW_) logW_->Close();
  });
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
  for (const Gap& g : kGaps) log.Debug("not in this build", {{"step", g.step}, {"what", g.what}});
  warnUnavailable(log, cfg);

  // 3. The secret boxes this build has users for.
  store::SetMachineSecretKey(cfg.Auth.JWTSecret);
  s.totpBox = store::TOTPBox(cfg.Auth.JWTSecret);
  s.directoryBox = secretbox::Box::New(cfg.Auth.JWTSecret, secretbox::kPurposeDirectorySettings);

  // 4-6. The database.
  auto st = ConnectDB(ctx, cfg.Database.URL, log);
  if (!st) return st.err();
  s.st = std::move(*st);
  s.end.Add([&s] { s.st->Close(); });
  store::Pool& pool = s.st->Pool();
  if (Err e = s.st->Migrate(ctx)) return e;
  if (auto n = store::SealLegacy(ctx, pool); !n) {
    return Err::Wrap(n.err(), "seal audit log");
  } else if (*n > 0) {
    log.Info("added v1 audit rows to the hash chain", {{"rows", *n}});
  }
  if (auto n = store::SealMachineSecrets(ctx, pool); !n) {
    return Err::Wrap(n.err(), "encrypt device passwords");
  } else if (*n > 0) {
    log.Info("encrypted stored device passwords", {{"machines", *n}});
  }
  if (auto sealed = directory::SealStored(ctx, pool, s.directoryBox); !sealed) {
    log.Warn("encrypt the stored directory password", {{"err", sealed.err()}});
  } else if (*sealed) {
    log.Info("encrypted the stored directory password");
  }
  if (auto n = store::SealTOTPSecrets(ctx, pool, s.totpBox); !n) {
    return Err::Wrap(n.err(), "encrypt two-step sign-in secrets");
  } else if (*n > 0) {
    log.Info("encrypted stored two-step sign-in secrets", {{"users", *n}});
  }

  // 7-10. Server name, recorder, last stop, service manager.
  s.serverName = cfg.Redundancy.ServerName.empty() ? std::string(kDefaultServerName)
                                                   : cfg.Redundancy.ServerName;
  s.heartbeatPath = (fs::path(dataDir_) / kHeartbeatFile).string();
  s.sink = std::make_unique<services::StoreEventSink>(pool);
  s.recorder = std::make_unique<services::Recorder>(*s.sink, log);
  services::Recorder& recorder = *s.recorder;
  RecordFunc record = [&recorder](services::Event e) { recorder.Record(std::move(e)); };
  NoteLastStop(s.heartbeatPath, record, s.serverName);
  s.manager = std::make_unique<services::Manager>(
      log, [&recorder](std::string_view id, std::string_view event, std::string_view user) {
        recorder.Record(MakeEvent("service", id, event, {}, user));
      });
  s.end.Add([&s] {
    s.manager->Close();
    if (s.haltTask.joinable()) s.haltTask.join();
  });

  // 11. The catalog.
  s.cat = catalog::New(pool);
  if (Err e = s.cat->Reload(ctx)) return Err::Wrap(e, "load machines");

  // 15. The embedded broker.
  auto b = broker::Start(cfg.MQTT, {}, log);
  if (!b) return b.err();
  s.broker = std::move(*b);
  s.end.Add([&s] { s.broker->Close(); });
  if (!s.broker->Addr().empty()) log.Info("MQTT broker listening", {{"addr", s.broker->Addr()}});

  // 16. The simulator host and its retained-values saver.
  s.simMachines = std::make_unique<StoreSimMachines>();
  s.sim = simhost::New(log, cfg.Simulator.Enabled, *s.simMachines);
  s.end.Add([&s, &log] {
    auto [cctx, cancel] = core::WithTimeout(core::Context::Background(), kSimCloseDeadline);
    if (Err e = s.sim->Close(cctx, s.st->Pool()))
      log.Warn("save retentive internal tags", {{"err", e}});
    cancel();
  });
  if (simhost::Ensured en = s.sim->EnsureAll(ctx, pool); en.Error)
    log.Error("start simulated machines", {{"err", en.Error}});
  {
    auto [sctx, cancel] = core::WithCancel(ctx);
    s.saverCancel = cancel;
    s.saver = std::thread([&s, &log, sctx = sctx] {
      SaveRetained(sctx, *s.sim, s.st->Pool(), core::RealClock(), log);
    });
    // Joined before the host closes, which saves once more itself.
    s.end.Add([&s] {
      s.saverCancel();
      s.saver.join();
    });
  }

  // 17. The live cache, and the formula lookup of the simulators.
  s.cache = std::make_unique<live::Cache>(core::RealClock(), live::kMinInterval);
  s.sim->SetLookup(FormulaLookup(*s.cat, *s.cache));

  // 18-19. The drivers, the poller and the managed service "polling".
  s.drivers = std::make_unique<driver::Registry>();
  if (Err e = driver::modbustcp::Register(*s.drivers)) return Err::Wrap(e, "register drivers");
  s.publisher = std::make_unique<poller::PublisherFor<broker::Broker>>(*s.broker);
  poller::Config pc;
  pc.Site = cfg.Site;
  pc.DB = &pool;
  pc.Cache = s.cache.get();
  pc.Pub = s.publisher.get();
  pc.Log = log;
  pc.Drivers = s.drivers.get();
  s.poller = poller::New(std::move(pc));
  s.pollingHalt.Set([&s, &log] {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    s.haltTask = std::thread([&s, done] {
      s.manager->Halt("polling");
      done->set_value();
    });
    if (f.wait_for(kPollingHaltWait) == std::future_status::ready) {
      log.Info("pollers stopped");
    } else {
      log.Error("pollers did not stop in time; shutting down without waiting for them",
                {{"timeout", secondsText(kPollingHaltWait)}});
    }
  });
  s.end.Add([&s] { s.pollingHalt(); });
  poller::Poller& p = *s.poller;
  if (Err e = s.manager->Add("polling",
                             [&p](const core::Context& c) {
                               p.ReloadAll();
                               p.Run(c);
                             },
                             // No refusal while no write service holds momentary controls.
                             {}))
    return e;

  // 21. The password re-check throttle, shared with the write service once it exists.
  s.rechecks = std::make_unique<auth::Throttle>(5, 15min, core::RealClock());

  // 22. Every way out of Run releases held controls first (a hook until the write
  // service exists).
  s.holdsRelease.Set([&s, &log] {
    if (!s.releaseHolds) return;
    auto [dctx, cancel] = core::WithTimeout(core::Context::Background(), kWriteDrain);
    s.releaseHolds(dctx, kWriteDrain);
    cancel();
    log.Info("held controls released, writes drained");
  });
  s.releaseHolds = hooks_.releaseHolds;

  // 23. The data folder.
  if (Err e = config::detail::MkdirAll(dataDir_)) return Err::Wrap(e, "create data dir");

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
  auto startJob = [&s, &log](std::function<void(const core::Context&)> fn) {
    s.jobs.emplace_back(
        [jctx = s.jobCtx, &log, fn = std::move(fn)] { core::Supervise(jctx, log, kJobName, fn); });
  };

  // 32. The resource monitor.
  const std::string home = fs::path(dataDir_).parent_path().string();
  s.monitor = std::make_unique<services::Monitor>(
      home, std::vector<std::string>{"data", "logs", "backups", "reports", "archive"},
      [&pool](const core::Context& c) { return store::DatabasePIDs(c, pool); });

  // 35-36. Session tokens and the API server.
  s.tokens = std::make_unique<auth::Tokens>(cfg.Auth.JWTSecret, core::RealClock());
  s.sessions = std::make_unique<api::StoreSessions>(pool);
  s.catReloader = std::make_unique<CatalogReloader>(*s.cat);
  s.liveStates = std::make_unique<LiveStates>(*s.cache);
  s.configListener = std::make_unique<ConfigForwarder>([&p](int64_t id) { p.MachineChanged(id); });
  api::ServerDeps deps;
  deps.build = {build_.version, build_.commit, build_.date};
  deps.site = cfg.Site;
  deps.log = log.With({{"module", "api"}});
  deps.store = s.st.get();
  deps.tokens = s.tokens.get();
  deps.sessions = s.sessions.get();
  deps.listener = s.configListener.get();
  deps.catalog = s.catReloader.get();
  deps.live = s.liveStates.get();
  deps.idleDefault = cfg.Auth.IdleMinutes;
  deps.sessionHours = cfg.Auth.SessionHours;
  deps.dataDir = dataDir_;
  deps.rechecks = s.rechecks.get();
  s.server = api::NewServer(std::move(deps));
  // The live channel's hub, and the sign-in routes.
  s.tagAccess = std::make_unique<AdminOnlyTags>();
  api::HubDeps hd;
  hd.server = s.server.get();
  hd.cache = s.cache.get();
  hd.sessions = s.sessions.get();
  hd.access = s.tagAccess.get();
  hd.log = log.With({{"module", "ws"}});
  s.hub = std::make_unique<api::Hub>(std::move(hd));
  s.hasher = std::make_unique<auth::PasswordHasher>();
  api::AccountDeps ad;
  ad.db = &pool;
  ad.hasher = s.hasher.get();
  ad.totp = &s.totpBox;
  ad.directoryBox = &s.directoryBox;
  ad.site = cfg.Site;
  // No write gate in this build: nothing can be written to devices.
  ad.writesEnabled = [] { return false; };
  api::Hub& hub = *s.hub;
  ad.closeSession = [&hub](std::string_view id) { hub.CloseSession(id); };
  ad.closeUser = [&hub](int64_t id) { hub.CloseUser(id); };
  s.accounts = std::make_unique<api::Accounts>(*s.server, std::move(ad));
  api::APIKeyDeps kd;
  kd.db = &pool;
  broker::Broker& mqtt = *s.broker;
  kd.broker = [&mqtt] {
    const broker::Health h = mqtt.Health();
    return api::BrokerFacts{h.Running, h.TCPListen, h.Clients};
  };
  kd.mqttUsername = cfg.MQTT.Username;
  s.apiKeys = std::make_unique<api::APIKeys>(*s.server, std::move(kd));
  api::HealthDeps healthDeps;
  healthDeps.server = s.server.get();
  healthDeps.build = {build_.version, build_.commit, build_.date};
  healthDeps.site = cfg.Site;
  healthDeps.store = s.st.get();
  healthDeps.cache = s.cache.get();
  healthDeps.broker = [&mqtt] { return mqtt.Health(); };
  healthDeps.hub = s.hub.get();
  healthDeps.services = s.manager.get();
  healthDeps.dataDir = dataDir_;
  s.health = std::make_unique<api::HealthRoutes>(std::move(healthDeps));

  // 39. The recorder's writer task.
  {
    auto [rctx, cancel] = core::WithCancel(core::Context::Background());
    s.recCtx = rctx;
    s.recCancel = cancel;
    s.recTask = std::thread([&recorder, rctx = rctx] { recorder.Run(rctx); });
  }
  s.recorderStop.Set([&s, &log] {
    // The writer finishes an insert it has begun (a cut insert might be stored twice),
    // then what is still queued is written here.
    s.recCancel();
    s.recTask.join();
    auto [fctx, cancel] = core::WithTimeout(core::Context::Background(), kRecorderFlush);
    Err e = s.recorder->Flush(fctx);
    if (e) log.Warn("system events not written", {{"err", e}});
    cancel();
  });
  s.end.Add([&s] { s.recorderStop(); });

  // 40. Resource samples, heartbeat, state watch, event pruning.
  services::Monitor& monitor = *s.monitor;
  startJob([&monitor](const core::Context& c) { monitor.Run(c); });
  // The first unclean mark is written here, not left to the job's thread: a process
  // killed right after it serves must still leave an unclean file behind.
  WriteHeartbeat(s.heartbeatPath, false, core::RealClock().Now(), log);
  startJob([&s, &log](const core::Context& c) {
    HeartbeatJob(c, s.heartbeatPath, core::RealClock(), log);
  });
  live::Cache& cache = *s.cache;
  startJob([record, &cache, &pool](const core::Context& c) {
    WatchStates(c, record, cache, PausedFunc(), pool, core::RealClock());
  });
  startJob([&pool, &log](const core::Context& c) { PruneEvents(c, pool, core::RealClock(), log); });

  // 41.
  recorder.Record(MakeEvent("server", s.serverName, "started", build_.version));

  // 42. System tags, session clean-up, audit anchor, disk guard.
  startJob([&cache, &hub, &log](const core::Context& c) {
    SystemTags(cache,
               SystemTagSources{.clients = [&hub] { return static_cast<int64_t>(hub.Clients()); }},
               log)
        .Run(c);
  });
  api::Server& server = *s.server;
  startJob([&pool, &server, &log](const core::Context& c) {
    SessionCleanup(
        c, pool,
        [&server] {
          api::Server::IdleRule r = server.IdlePolicy();
          return IdlePolicy{r.enabled, r.after};
        },
        core::RealClock(), log);
  });
  const std::string anchorPath = (fs::path(dataDir_) / kAuditAnchorFile).string();
  startJob([&pool, anchorPath, &log](const core::Context& c) {
    AuditAnchor(c, pool, anchorPath, core::RealClock(), log);
  });
  startJob([dataDir = dataDir_, &log](const core::Context& c) {
    DiskGuard(DiskGuardDeps{.dataDir = dataDir}, log).Run(c);
  });

  // 43-44. The handler and the listeners.
  // Routes whose handlers this build has; the rest of the list answers 404.
  api::RouteSet routes;
  s.accounts->Register(routes);
  s.apiKeys->Register(routes);
  s.health->Register(routes);
  routes.Handle("liveSnapshot", hub.liveSnapshot());
  api::RouteHooks hooks = routes.Hooks();
  hooks.ws = hub.wsv1();
  hooks.wsLive = hub.liveWS();
  api::Handler handler = server.Routes(web::Handler(), hooks);
  s.listeners = std::make_unique<Listeners>(ListenerOptions{
      .http = cfg.HTTP, .dataDir = dataDir_, .version = build_.version, .log = log});
  if (Err e = s.listeners->Open(std::move(handler))) return e;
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
  log_.Info("shutting down");
  auto [deadline, cancel] = core::WithTimeout(core::Context::Background(), kStopDeadline);
  s.holdsRelease();
  s.pollingHalt();
  s.jobStop();
  s.hub->Shutdown();
  Err httpErr = s.listeners ? s.listeners->Shutdown(deadline) : Err();
  cancel();
  if (!serveErr) {
    s.recorder->Record(restart
                           ? MakeEvent("server", s.serverName, "stopped", "restart", restartUser)
                           : MakeEvent("server", s.serverName, "stopped"));
  }
  s.recorderStop();
  if (!serveErr) WriteHeartbeat(s.heartbeatPath, true, core::RealClock().Now(), log_);
  if (serveErr) return Err::Wrap(serveErr, "http server");
  if (httpErr) return Err::Wrap(httpErr, "http shutdown");
  if (restart) return ErrRestartRequested();
  return {};
}

// --- ConnectDB ----------------------------------------------------------------------

Result<std::unique_ptr<store::Store>> ConnectDB(const core::Context& ctx, std::string_view url,
                                                const core::Logger& log, const core::Clock& clock) {
  return store::OpenRetry(ctx, url, clock, [&log](core::Duration wait, const Err& err) {
    log.Warn("Starting: waiting for database", {{"in", secondsText(wait)}, {"err", err}});
  });
}

}  // namespace kel::app
