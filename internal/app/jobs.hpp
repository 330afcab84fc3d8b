// The background jobs that belong to no one subsystem: system tags, session clean-up,
// the audit anchor, the disk guard and the retained-values saver, plus the diagnostics
// bundle. Each job runs until its context ends; Run starts them under core::Supervise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/sysinfo/sysinfo.hpp"

namespace kel::live {
class Cache;
}
namespace kel::store {
class Q;
}
namespace kel::simhost {
class Host;
}
namespace kel::config {
struct Config;
}

namespace kel::app {

class BundleWriter;

inline constexpr core::Duration kSystemTagsEvery = std::chrono::seconds(2);
inline constexpr core::Duration kSessionCleanupEvery = std::chrono::minutes(5);
inline constexpr core::Duration kSessionGrace = std::chrono::seconds(60);
inline constexpr core::Duration kAuditAnchorEvery = std::chrono::seconds(60);
inline constexpr core::Duration kDiskGuardEvery = std::chrono::seconds(60);
inline constexpr core::Duration kRetainedEvery = std::chrono::seconds(5);
inline constexpr std::string_view kAuditAnchorFile = "audit.anchor";

// value × 10 plus 0.5, cut to a whole number, divided by 10.
double RoundTenth(double v);

// Counts the system-tags job publishes besides CPU and memory; an empty function leaves
// its value out (the subsystem that owns it does not run).
struct SystemTagSources {
  std::function<int64_t()> bufferRows{};  // $sys.buffer_rows
  std::function<int64_t()> clients{};     // $sys.clients
  std::function<int64_t()> holds{};       // $sys.holds
};

// The system-tags job: every 2 s, the first one period after start.
class SystemTags {
 public:
  SystemTags(live::Cache& cache, SystemTagSources src, core::Logger log,
             sysinfo::SystemSource& sys = sysinfo::LocalSource(),
             const core::Clock& clock = core::RealClock());
  // One tick: the memory warning, then one SetSystem of every value there is.
  void Tick();
  void Run(const core::Context& ctx);

 private:
  live::Cache& cache_;
  SystemTagSources src_;
  core::Logger log_;
  sysinfo::SystemSource& sys_;
  const core::Clock& clock_;
  sysinfo::CPU cpu_;
  std::optional<core::SteadyTime> lastMemWarn_;
};

// The site's idle sign-out policy, read at each pass.
struct IdlePolicy {
  bool enabled = false;
  core::Duration after{0};
};
using IdlePolicyFunc = std::function<IdlePolicy()>;

// One pass of the session clean-up (expired, past access end, idle beyond the policy
// plus 60 s): warn "session cleanup failed" or info "expired sessions removed".
void SessionCleanupPass(const core::Context& ctx, store::Q& q, const IdlePolicy& policy,
                        const core::Logger& log);
// Every 5 minutes, the first one period after start.
void SessionCleanup(const core::Context& ctx, store::Q& q, const IdlePolicyFunc& policy,
                    const core::Clock& clock, const core::Logger& log);

// One pass of the audit anchor: the newest sealed row's id and hash into the file;
// nothing for an empty log or a failed read; error "audit anchor not written".
void AuditAnchorPass(const core::Context& ctx, store::Q& q, const std::string& path,
                     const core::Clock& clock, const core::Logger& log);
// A pass at once, every 60 s, and a last one on a fresh 2 s deadline when ctx ends.
void AuditAnchor(const core::Context& ctx, store::Q& q, const std::string& path,
                 const core::Clock& clock, const core::Logger& log);

// The disk guard's memory of one job run.
struct DiskPolicy {
  bool paused = false;
  std::optional<core::WallTime> lastEarly;
  bool noticed = false;

  struct Actions {
    bool warn = false;
    bool early = false;
    bool pause = false;
    bool resume = false;
    bool notice = false;
  };
  Actions step(core::WallTime now, double percent);
};

// What the disk guard acts on. Each function may be empty when the subsystem that owns
// it does not run; its part of the round is then left out.
struct DiskGuardDeps {
  std::string dataDir{};
  // The disk figures (sysinfo::DiskUsage unless a test replaces it).
  std::function<Result<sysinfo::Disk>(const std::string&)> disk{};
  std::function<void(bool)> setLoggingPaused{};
  std::function<Err(const core::Context&)> runEarlyRetention{};
  std::function<void(std::string_view level, std::string_view text)> banner{};
  std::function<void(std::string_view title, std::string_view text)> alert{};
};

class DiskGuard {
 public:
  DiskGuard(DiskGuardDeps deps, core::Logger log, const core::Clock& clock = core::RealClock());
  // One round; ctx is the job context (early retention runs on it).
  void Round(const core::Context& ctx);
  // A round at once, then every 60 s.
  void Run(const core::Context& ctx);
  const DiskPolicy& Policy() const { return policy_; }

 private:
  DiskGuardDeps deps_;
  core::Logger log_;
  const core::Clock& clock_;
  DiskPolicy policy_;
  std::optional<core::SteadyTime> lastFillingLog_;
};

// The retained-values saver: SaveRetentive every 5 s; when ctx ends one last save on a
// fresh 3 s deadline. Failures log warn "save retentive internal tags".
void SaveRetained(const core::Context& ctx, simhost::Host& host, store::Q& q,
                  const core::Clock& clock, const core::Logger& log);

// The diagnostics bundle: config.redacted.yaml, then "logs/" + name of up to three
// files of logDir whose names begin with "tolvane" (greatest names first), each at
// most its last 20 MiB.
Err WriteDiagnostics(BundleWriter& w, const config::Config& cfg, const std::string& logDir);
inline constexpr size_t kBundleLogLimit = 20u << 20;
// The pieces a log file is copied into the bundle in.
inline constexpr size_t kBundlePiece = 64u << 10;

}  // namespace kel::app
