// The services step: the system-event recorder, the note of the last stop and the
// service manager; and the recorder's writer task, started later.
#include <algorithm>
#include <filesystem>

#include "internal/app/heartbeat.hpp"
#include "internal/app/jobs.hpp"
#include "internal/app/steps.hpp"
#include "internal/services/events.hpp"
#include "internal/services/monitor.hpp"
#include "internal/services/services.hpp"
#include "internal/services/storesink.hpp"
#include "internal/store/events.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kDefaultServerName = "Kelvanor";
// Upper bound on the last flush in StartRecorder's stop step, so that a database that does not
// answer cannot hold up the shutdown for longer.
constexpr core::Duration kRecorderFlush = 3s;
}  // namespace

// Needs s.st to be open already. The recorder made here has no writer task until StartRecorder
// runs.
Err StartServices(const StepEnv& env, runState& s) {
  const config::Config& cfg = env.cfg;
  const core::Logger& log = env.log;
  store::Pool& pool = s.st->Pool();
  // 7-10. Server name, recorder, last stop, service manager.
  s.serverName = cfg.Redundancy.ServerName.empty() ? std::string(kDefaultServerName)
                                                   : cfg.Redundancy.ServerName;
  s.heartbeatPath = (fs::path(env.dataDir) / kHeartbeatFile).string();
  s.sink = std::make_unique<services::StoreEventSink>(pool);
  s.recorder = std::make_unique<services::Recorder>(*s.sink, log);
  services::Recorder& recorder = *s.recorder;
  // Captures the recorder by reference, as the manager's callback below does, so s.recorder must
  // not be replaced or freed while either can still be called.
  RecordFunc record = [&recorder](services::Event e) { recorder.Record(std::move(e)); };
  NoteLastStop(s.heartbeatPath, record, s.serverName);
  s.manager = std::make_unique<services::Manager>(
      log, [&recorder](std::string_view id, std::string_view event, std::string_view user) {
        recorder.Record(MakeEvent("service", id, event, {}, user));
      });
  // The manager is closed before the halt task is joined; the joinable check covers a run in which
  // that task was never started.
  s.end.Add([&s] {
    s.manager->Close();
    if (s.haltTask.joinable()) s.haltTask.join();
  });

  return {};
}

// Only holds the service; the manager learns of it in RegisterServices, so a call made after that
// has no effect unless RegisterServices runs again.
void AddLater(runState& s, std::string id, std::function<void(const core::Context&)> run) {
  s.laterServices.emplace_back(std::move(id), std::move(run));
}

// Hands the held services to the manager in the order of kOrder, whatever order the steps added
// them in. An id not listed ranks 8, after "energy" at 7: energy, x, alarms becomes alarms,
// energy, x. The sort is stable, so several unlisted ids keep the order they were added in.
Err RegisterServices(runState& s) {
  static constexpr std::string_view kOrder[] = {"alarms",      "notifications", "reports",
                                                "backups",     "updates",       "recipes",
                                                "maintenance", "energy"};
  auto held = std::move(s.laterServices);
  s.laterServices.clear();
  std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) {
    auto rank = [](std::string_view id) {
      return std::find(std::begin(kOrder), std::end(kOrder), id) - std::begin(kOrder);
    };
    return rank(a.first) < rank(b.first);
  });
  // The first failure ends the loop: services already added stay with the manager, the rest are
  // dropped with held.
  for (auto& [id, run] : held)
    if (Err e = s.manager->Add(id, std::move(run))) return e;
  return {};
}

void StartMonitor(const StepEnv& env, runState& s) {
  store::Pool& pool = s.st->Pool();
  // 32. The resource monitor.
  const std::string home = fs::path(env.dataDir).parent_path().string();
  // The folder names are paired with the parent of the data folder: /srv/k/data gives /srv/k.
  s.monitor = std::make_unique<services::Monitor>(
      home, std::vector<std::string>{"data", "logs", "backups", "reports", "archive"},
      [&pool](const core::Context& c) { return store::DatabasePIDs(c, pool); });
}

void StartRecorder(const StepEnv& env, runState& s) {
  const core::Logger& log = env.log;
  services::Recorder& recorder = *s.recorder;
  // 39. The recorder's writer task.
  {
    // Built on Background, so the end of the run's own context does not stop the writer; only
    // recCancel does.
    auto [rctx, cancel] = core::WithCancel(core::Context::Background());
    s.recCtx = rctx;
    s.recCancel = cancel;
    s.recTask = std::thread([&recorder, rctx = rctx] { recorder.Run(rctx); });
  }
  s.recorderStop.Set([&s, &log] {
    // The writer finishes an insert it has begun (a cut insert might be stored twice),
    // then what is still queued is written here.
    s.recCancel();
    // Joined before the flush, so the writer and the flush never write at the same time. The flush
    // needs a new context, as the writer's is cancelled by now.
    s.recTask.join();
    auto [fctx, cancel] = core::WithTimeout(core::Context::Background(), kRecorderFlush);
    Err e = s.recorder->Flush(fctx);
    if (e) log.Warn("system events not written", {{"err", e}});
    cancel();
  });
  s.end.Add([&s] { s.recorderStop(); });
}

}  // namespace kel::app
