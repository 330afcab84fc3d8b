// The background jobs of the server and the diagnostics bundle (see jobs.hpp).
#include "internal/app/jobs.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "internal/app/app.hpp"
#include "internal/config/config.hpp"
#include "internal/config/yaml.hpp"
#include "internal/core/core.hpp"
#include "internal/live/live.hpp"
#include "internal/simhost/host.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/auditanchor.hpp"
#include "internal/store/sessions.hpp"

namespace kel::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 12.34 becomes 123.4, plus 0.5 is 123.9, cut to 123 and so 12.3; 12.36 becomes 124.1 and so 12.4.
double RoundTenth(double v) { return std::trunc(v * 10 + 0.5) / 10; }

// --- System tags -------------------------------------------------------------------

namespace {

constexpr double kMemWarnMiB = 1024;
constexpr core::Duration kMemWarnEvery = 10min;

// An id that is not in the table gives an empty unit, not an error; sysName does the same for
// names.
std::string_view sysUnit(int64_t id) {
  for (const core::SysTag& t : core::kSysTags)
    if (t.id == id) return t.unit;
  return {};
}
std::string_view sysName(int64_t id) {
  for (const core::SysTag& t : core::kSysTags)
    if (t.id == id) return t.name;
  return {};
}

live::Value sysValue(int64_t id, double v, int64_t ts) {
  live::Value out;
  out.TagID = id;
  out.Tag = std::string(sysName(id));
  out.TS = ts;
  out.V = decode::Value(v);
  out.Q = std::string(live::kGood);
  out.U = std::string(sysUnit(id));
  return out;
}

}  // namespace

// The cache, the source and the clock are kept as references, so they must outlive this object.
SystemTags::SystemTags(live::Cache& cache, SystemTagSources src, core::Logger log,
                       sysinfo::SystemSource& sys, const core::Clock& clock)
    : cache_(cache),
      src_(std::move(src)),
      log_(std::move(log)),
      sys_(sys),
      clock_(clock),
      cpu_(sys, clock) {}

void SystemTags::Tick() {
  const double mb = sysinfo::MemMB(sys_);
  const core::SteadyTime now = clock_.Steady();
  if (mb > kMemWarnMiB) {
    // The first reading above the limit warns at once, later ones at most every ten minutes. A
    // reading at or below the limit forgets the last warning, so the next rise warns at once
    // again. Steady time keeps changes of the wall clock out of the interval.
    if (!lastMemWarn_ || now - *lastMemWarn_ >= kMemWarnEvery) {
      log_.Warn("memory use is high", {{"mb", static_cast<int64_t>(mb)}});
      lastMemWarn_ = now;
    }
  } else {
    lastMemWarn_.reset();
  }
  const double cpu = cpu_.Percent();
  // Wall time in Unix milliseconds, taken once so that all values of a tick share it.
  const int64_t ts =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  std::vector<live::Value> vals;
  vals.push_back(sysValue(-1, RoundTenth(cpu), ts));
  vals.push_back(sysValue(-2, RoundTenth(mb), ts));
  // Without a source the tag is left out instead of published as 0, which would read as a real
  // count.
  if (src_.bufferRows) vals.push_back(sysValue(-3, static_cast<double>(src_.bufferRows()), ts));
  if (src_.clients) vals.push_back(sysValue(-4, static_cast<double>(src_.clients()), ts));
  if (src_.holds) vals.push_back(sysValue(-5, static_cast<double>(src_.holds()), ts));
  cache_.SetSystem(vals);
}

void SystemTags::Run(const core::Context& ctx) {
  while (clock_.Sleep(ctx, kSystemTagsEvery)) Tick();
}

// --- Session clean-up --------------------------------------------------------------

void SessionCleanupPass(const core::Context& ctx, store::Q& q, const IdlePolicy& policy,
                        const core::Logger& log) {
  Result<int64_t> n =
      store::DeleteExpiredSessions(ctx, q, policy.enabled, policy.after, kSessionGrace);
  if (!n) {
    log.Warn("session cleanup failed", {{"err", n.err()}});
    return;
  }
  // A pass that removes nothing stays silent, or the log would gain a line every five minutes.
  if (*n > 0) log.Info("expired sessions removed", {{"count", *n}});
}

void SessionCleanup(const core::Context& ctx, store::Q& q, const IdlePolicyFunc& policy,
                    const core::Clock& clock, const core::Logger& log) {
  while (clock.Sleep(ctx, kSessionCleanupEvery)) {
    // Asked again on each pass, so a changed policy takes effect without a restart. An empty
    // function gives the default policy, with idle sign-out off.
    SessionCleanupPass(ctx, q, policy ? policy() : IdlePolicy{}, log);
  }
}

// --- Audit anchor ------------------------------------------------------------------

void AuditAnchorPass(const core::Context& ctx, store::Q& q, const std::string& path,
                     const core::Clock& clock, const core::Logger& log) {
  Result<store::AuditAnchor> a = store::LatestAudit(ctx, q, clock);
  // Id 0 stands for an empty log. In both cases the file keeps its earlier anchor and the next
  // pass tries again.
  if (!a || a->ID == 0) return;
  if (Err e = store::WriteAuditAnchor(path, a->ID, a->Hash, a->At))
    log.Error("audit anchor not written", {{"err", e}});
}

void AuditAnchor(const core::Context& ctx, store::Q& q, const std::string& path,
                 const core::Clock& clock, const core::Logger& log) {
  do {
    AuditAnchorPass(ctx, q, path, clock, log);
  } while (clock.Sleep(ctx, kAuditAnchorEvery));
  // ctx has ended by now, so the last pass needs a context without its cancellation. It anchors
  // rows added since the previous pass, and the timeout keeps a slow database from holding up the
  // stop.
  auto [last, cancel] = core::WithTimeout(core::WithoutCancel(ctx), 2s);
  AuditAnchorPass(last, q, path, clock, log);
  cancel();
}

// --- Disk guard --------------------------------------------------------------------

DiskPolicy::Actions DiskPolicy::step(core::WallTime now, double percent) {
  Actions a;
  a.warn = percent >= 80;
  // Runs again each hour while the disk stays at 90 % or more. lastEarly is not cleared below
  // that, so a disk swinging around 90 % still triggers at most one run an hour.
  if (percent >= 90 && (!lastEarly || now - *lastEarly >= 1h)) {
    a.early = true;
    lastEarly = now;
  }
  // The gap between 90 and 85 prevents repeated notices: 90 gives one, 87 and then 91 give none,
  // and only after a reading such as 84 does 90 give another.
  if (percent >= 90 && !noticed) {
    a.notice = true;
    noticed = true;
  } else if (percent < 85) {
    noticed = false;
  }
  // Pausing starts at 95 and ends below 93, so logging does not flap: 95 pauses, 94 changes
  // nothing, 92.9 resumes. Both actions are set only in the round where the state changes.
  if (percent >= 95 && !paused) {
    a.pause = true;
    paused = true;
  }
  if (!a.pause && percent < 93 && paused) {
    a.resume = true;
    paused = false;
  }
  return a;
}

DiskGuard::DiskGuard(DiskGuardDeps deps, core::Logger log, const core::Clock& clock)
    : deps_(std::move(deps)), log_(std::move(log)), clock_(clock) {
  // Filled in here so that Round can call it without a check; the other functions may stay empty.
  if (!deps_.disk) deps_.disk = [](const std::string& p) { return sysinfo::DiskUsage(p); };
}

void DiskGuard::Round(const core::Context& ctx) {
  Result<sysinfo::Disk> d = deps_.disk(deps_.dataDir);
  // Without a figure the policy is not stepped, so a pause in force stays in force.
  if (!d) return;
  const double used = d->UsedPercent();
  // Cut, not rounded: 94.9 is shown as 94, so a message never states a threshold that has not been
  // reached.
  const int whole = static_cast<int>(used);
  const DiskPolicy::Actions a = policy_.step(clock_.Now(), used);
  const core::SteadyTime now = clock_.Steady();
  // The policy sets warn on every round at 80 % or more; this limits the log line to one in ten
  // minutes.
  if (a.warn && (!lastFillingLog_ || now - *lastFillingLog_ >= 10min)) {
    log_.Warn("disk is filling up", {{"usedPercent", used}});
    lastFillingLog_ = now;
  }
  if (a.notice && deps_.alert) {
    deps_.alert(fmt::format("Disk {} % full", whole),
                fmt::format("The drive with the Kelvanor data ({}) is {} % full.\n\nAt 95 % "
                            "Kelvanor pauses data-table logging until space is freed. Free "
                            "space on the drive or shorten the retention periods in Settings "
                            "→ Data retention.\n",
                            deps_.dataDir, whole));
  }
  if (a.early && deps_.runEarlyRetention) {
    log_.Warn("disk above 90 %: running retention now", {{"usedPercent", used}});
    // Runs within the round, so the steps below wait for it. An error after ctx has ended comes
    // with the stop and is not logged.
    if (Err e = deps_.runEarlyRetention(ctx); e && !ctx.Done())
      log_.Error("early retention failed", {{"err", e}});
  }
  // Still decided by the figure read at the start of the round. Space freed by the retention run
  // above counts from the next round on.
  if (a.pause && deps_.setLoggingPaused) {
    log_.Error("disk almost full: data table logging paused", {{"usedPercent", whole}});
    deps_.setLoggingPaused(true);
    if (deps_.banner)
      deps_.banner("error", fmt::format("Disk {} % full: data-table logging is paused. Free "
                                        "space or shorten retention; logging resumes by itself.",
                                        whole));
    if (deps_.alert)
      deps_.alert("Data logging paused: disk full",
                  fmt::format("The drive with the Kelvanor data ({}) is {} % full, so data-table "
                              "logging is paused.\n\nIt resumes by itself when the drive is "
                              "below 93 %. Free space on the drive or shorten the retention "
                              "periods.\n",
                              deps_.dataDir, whole));
  }
  if (a.resume && deps_.setLoggingPaused) {
    log_.Info("disk space recovered: data table logging resumed", {{"usedPercent", used}});
    deps_.setLoggingPaused(false);
    if (deps_.banner) deps_.banner("info", "Disk space recovered: data-table logging resumed.");
  }
}

void DiskGuard::Run(const core::Context& ctx) {
  do {
    Round(ctx);
  } while (clock_.Sleep(ctx, kDiskGuardEvery));
}

// --- Retained values ---------------------------------------------------------------

void SaveRetained(const core::Context& ctx, simhost::Host& host, store::Q& q,
                  const core::Clock& clock, const core::Logger& log) {
  while (clock.Sleep(ctx, kRetainedEvery)) {
    // A save cut short by the stop is not worth a warning, because the last save below follows.
    if (Err e = host.SaveRetentive(ctx, q); e && !ctx.Done())
      log.Warn("save retentive internal tags", {{"err", e}});
  }
  // The ended ctx would stop this save too, hence a fresh deadline. Its failure is logged without
  // a condition, since no further save makes up for it.
  auto [last, cancel] = core::WithTimeout(core::WithoutCancel(ctx), 3s);
  if (Err e = host.SaveRetentive(last, q)) log.Warn("save retentive internal tags", {{"err", e}});
  cancel();
}

// --- Diagnostics bundle ------------------------------------------------------------

namespace {

// Streams the last limit bytes of p into the entry name in 64 KiB pieces, so a large
// log is never held whole; a file that cannot be opened adds nothing. The writer's error.
Err copyTail(const fs::path& p, const std::string& name, size_t limit, BundleWriter& w) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure; returning before Begin leaves no empty entry in the bundle.
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  if (Err e = w.Begin(name)) return e;
  // With a limit of 20 MiB a 25 MiB file is copied from 5 MiB on, so the first line may be cut.
  const std::streamoff from =
      size > static_cast<std::streamoff>(limit) ? size - static_cast<std::streamoff>(limit) : 0;
  in.seekg(from);
  std::vector<char> buf(kBundlePiece);
  std::streamoff left = size - from;
  while (left > 0) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<std::streamoff>(left, kBundlePiece)));
    const std::streamsize n = in.gcount();
    // The file may have become shorter since it was measured; the entry then ends early. Lines
    // added meanwhile are not copied, because left was fixed before the loop.
    if (n <= 0) break;
    if (Err e = w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return e;
    left -= n;
  }
  return w.End();
}

}  // namespace

Err WriteDiagnostics(BundleWriter& w, const config::Config& cfg, const std::string& logDir) {
  Result<std::string> yaml = config::detail::Encode(config::Redacted(cfg));
  if (!yaml) return yaml.err();
  if (Err e = w.Add("config.redacted.yaml", *yaml)) return e;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Errors land in ec instead of being thrown. They are checked after the loop, when the
  // configuration is already in the bundle.
  for (fs::directory_iterator it(logDir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) return Err::Newf("read {}: {}", logDir, ec.message());
  // Directory order is unspecified, so the names are sorted downwards before the first three
  // matches are taken.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() > b.path().filename().string();
  });
  int taken = 0;
  for (const fs::directory_entry& e : entries) {
    if (taken >= 3) break;
    const std::string name = e.path().filename().string();
    std::error_code fec;
    // An entry whose type cannot be read counts as not regular and is skipped without failing the
    // bundle.
    if (!e.is_regular_file(fec) || !name.starts_with("tolvane")) continue;
    // Counted before the copy, so a file that cannot be opened still uses up one of the three
    // places.
    taken++;
    if (Err err = copyTail(e.path(), "logs/" + name, kBundleLogLimit, w)) return err;
  }
  return {};
}

}  // namespace kel::app
