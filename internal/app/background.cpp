// The background jobs of a running server, each supervised in the job wait group.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "internal/api/api.hpp"
#include "internal/api/hub.hpp"
#include "internal/app/heartbeat.hpp"
#include "internal/app/jobs.hpp"
#include "internal/app/logging.hpp"
#include "internal/app/steps.hpp"
#include "internal/app/writes.hpp"
#include "internal/live/live.hpp"
#include "internal/notify/notify.hpp"
#include "internal/services/events.hpp"
#include "internal/services/monitor.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

namespace fs = std::filesystem;

// Starts the long-running jobs over the objects that earlier steps left in the run state, and
// records the server's start event between them. The store, recorder, hub, monitor, cache, write
// service and server are dereferenced without a null check, so they must exist before this call;
// only the notifier may be absent. Jobs hold references into the run state and to the logger, so
// both must outlive the jobs.
void StartBackgroundJobs(const StepEnv& env, runState& s) {
  const core::Logger& log = env.log;
  store::Pool& pool = s.st->Pool();
  services::Recorder& recorder = *s.recorder;
  RecordFunc record = [&recorder](services::Event e) { recorder.Record(std::move(e)); };
  api::Hub& hub = *s.hub;
  auto startJob = [&s, &log](std::function<void(const core::Context&)> fn) {
    StartJob(s, log, std::move(fn));
  };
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
  // LoggingPaused is called here, on the starting thread; the job keeps only its result.
  startJob([record, &cache, paused = LoggingPaused(s), &pool](const core::Context& c) {
    WatchStates(c, record, cache, paused, pool, core::RealClock());
  });
  startJob([&pool, &log](const core::Context& c) { PruneEvents(c, pool, core::RealClock(), log); });

  // 41.
  recorder.Record(MakeEvent("server", s.serverName, "started", env.build.version));

  // 42. System tags, session clean-up, audit anchor, disk guard.
  const writesvc::Service& writes = *s.writes->svc;
  // The client and hold counts are passed as functions, so each call reads the hub and the write
  // service as they are then, not as they were at start.
  startJob(
      [&cache, &hub, &writes, bufferRows = LoggingBufferRows(s), &log](const core::Context& c) {
        SystemTags(cache,
                   SystemTagSources{
                       .bufferRows = bufferRows,
                       .clients = [&hub] { return static_cast<int64_t>(hub.Clients()); },
                       .holds = [&writes] { return static_cast<int64_t>(writes.Holds().size()); }},
                   log)
            .Run(c);
      });
  api::Server& server = *s.server;
  startJob([&pool, &server, &log](const core::Context& c) {
    SessionCleanup(
        c, pool,
        [&server] {
          // Read at each call, so a changed idle policy reaches the clean-up without restarting
          // the job.
          api::Server::IdleRule r = server.IdlePolicy();
          return IdlePolicy{r.enabled, r.after};
        },
        core::RealClock(), log);
  });
  const std::string anchorPath = (fs::path(env.dataDir) / kAuditAnchorFile).string();
  startJob([&pool, anchorPath, &log](const core::Context& c) {
    AuditAnchor(c, pool, anchorPath, core::RealClock(), log);
  });
  notify::Notifier* notifier = s.notifier.get();
  // The data directory, hooks and callbacks are copied into the job, so it does not depend on env
  // for them; the notifier stays a raw pointer owned by the run state.
  startJob([dataDir = env.dataDir, notifier, pause = LoggingPause(s), early = EarlyRetention(s),
            used = env.hooks.diskUsedPercent, clock = env.hooks.diskGuardClock,
            &log](const core::Context& c) {
    DiskGuardDeps d{.dataDir = dataDir, .setLoggingPaused = pause, .runEarlyRetention = early};
    // Only a set hook replaces the disk reading; its error is passed on as a failed reading.
    if (used)
      d.disk = [used](const std::string&) -> Result<sysinfo::Disk> {
        Result<double> p = used();
        if (!p) return p.err();
        constexpr uint64_t total = 1000000;
        // One percent is 10,000 of the 1,000,000 units: 92.5 gives 925,000 used and 75,000 left.
        // The clamp keeps the unsigned subtraction from wrapping, so 120 counts as 100 and leaves
        // 0.
        return sysinfo::Disk{
            total, total - static_cast<uint64_t>(std::llround(std::clamp(*p, 0.0, 100.0) * 1e4))};
      };
    // Without a notifier the alert callback stays unset.
    if (notifier)
      d.alert = [notifier](std::string_view title, std::string_view text) {
        notifier->System(title, text);
      };
    DiskGuard(std::move(d), log, clock ? *clock : core::RealClock()).Run(c);
  });
}

}  // namespace kel::app
