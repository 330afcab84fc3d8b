#include "internal/services/monitor.hpp"

#include <unistd.h>

#include <filesystem>

#include "internal/core/json.hpp"
#include "internal/core/supervise.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::services {
namespace {

constexpr int64_t kMinuteMs = 60000;

int64_t unixMs(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void addTo(Component& c, const sysinfo::Process& p) {
  ++c.processes;
  c.cpuPercent += p.cpuPercent;
  c.memBytes += p.memBytes;
  // An unknown start time (zero) never wins over a known one.
  if (p.startTime != core::WallTime{} &&
      (c.startedAt == core::WallTime{} || p.startTime < c.startedAt))
    c.startedAt = p.startTime;
}

}  // namespace

void WriteJSON(core::JsonWriter& w, const Component& c) {
  w.BeginObject()
      .Field("id", c.id)
      .Field("processes", c.processes)
      .Field("cpuPercent", c.cpuPercent)
      .Field("memBytes", c.memBytes)
      .Field("startedAt", core::FormatTime(c.startedAt))
      .EndObject();
}

void WriteJSON(core::JsonWriter& w, const Point& p) {
  w.BeginObject().Field("ts", p.ts).Field("cpu", p.cpu).Field("mem", p.mem).EndObject();
}

void WriteJSON(core::JsonWriter& w, const Folder& f) {
  w.BeginObject().Field("name", f.name).Field("bytes", f.bytes).EndObject();
}

std::vector<Component> BuildComponents(const std::vector<sysinfo::Process>& procs,
                                       const std::unordered_set<int64_t>& dbPIDs, int64_t selfPID) {
  std::unordered_set<int64_t> parents;
  for (const sysinfo::Process& p : procs)
    if (dbPIDs.count(p.pid)) parents.insert(p.ppid);
  Component server{"server"};
  Component database{"database"};
  for (const sysinfo::Process& p : procs) {
    if (p.pid == selfPID)
      addTo(server, p);
    else if (dbPIDs.count(p.pid) || parents.count(p.pid))
      addTo(database, p);
  }
  std::vector<Component> out;
  if (server.processes > 0) out.push_back(std::move(server));
  if (database.processes > 0) out.push_back(std::move(database));
  return out;
}

void PointHistory::Add(int64_t tsMs, double cpu, double mem) {
  recent_.push_back({tsMs, cpu, mem});
  while (recent_.size() > kRecent) recent_.pop_front();

  // Floor to the minute, also for instants before 1970.
  int64_t start = tsMs - tsMs % kMinuteMs;
  if (tsMs % kMinuteMs < 0) start -= kMinuteMs;
  if (accCount_ > 0 && accStart_ != start) {
    minutes_.push_back({accStart_, accCPU_ / accCount_, accMem_ / accCount_});
    while (minutes_.size() > kMinutes) minutes_.pop_front();
    accCPU_ = accMem_ = 0;
    accCount_ = 0;
  }
  if (accCount_ == 0) accStart_ = start;
  accCPU_ += cpu;
  accMem_ += mem;
  ++accCount_;
}

std::vector<Point> PointHistory::Range(int64_t fromMs, int64_t toMs) const {
  std::vector<Point> out;
  auto take = [&](const Point& p) {
    if (p.ts >= fromMs && p.ts <= toMs) out.push_back(p);
  };
  if (recent_.empty() || fromMs < recent_.front().ts) {
    for (const Point& p : minutes_) take(p);
    if (accCount_ > 0) take({accStart_, accCPU_ / accCount_, accMem_ / accCount_});
  } else {
    for (const Point& p : recent_) take(p);
  }
  return out;
}

Monitor::Monitor(std::string home, std::vector<std::string> folders, DatabasePIDsFunc databasePIDs,
                 MonitorOptions opt)
    : home_(std::move(home)),
      folderNames_(std::move(folders)),
      databasePIDs_(std::move(databasePIDs)),
      opt_(opt),
      src_(opt.source ? *opt.source : sysinfo::LocalSource()),
      clock_(opt.clock ? *opt.clock : core::RealClock()),
      selfPID_(opt.selfPID ? opt.selfPID : static_cast<int64_t>(::getpid())) {}

void Monitor::Run(const core::Context& ctx) {
  sysinfo::Sampler sampler(src_, clock_);
  // Thrown away: it only sets the baselines the first tick measures against.
  sampler.Sample();
  core::SteadyTime next = clock_.Steady() + opt_.every;
  for (;;) {
    if (!clock_.Sleep(ctx, next - clock_.Steady())) return;
    // Like a ticker: ticks missed while a tick ran long are skipped, not queued.
    const core::SteadyTime now = clock_.Steady();
    while (next <= now) next += opt_.every;
    tick(ctx, sampler);
  }
}

void Monitor::tick(const core::Context& ctx, sysinfo::Sampler& sampler) {
  const core::WallTime t = clock_.Now();
  sysinfo::SampleResult s = sampler.Sample();

  if (databasePIDs_) {
    auto [dbCtx, cancel] = core::WithTimeout(ctx, opt_.databaseTimeout);
    Result<std::vector<int64_t>> pids = Err::New("no answer");
    core::Recover(core::Logger(), "resource monitor", [&] { pids = databasePIDs_(dbCtx); });
    cancel();
    // On failure the previous set stays, so a short outage keeps the database visible.
    if (pids) dbSet_ = std::unordered_set<int64_t>(pids->begin(), pids->end());
  }

  std::vector<Component> comps = BuildComponents(s.processes, dbSet_, selfPID_);
  double cpu = 0, memBytes = 0;
  for (const Component& c : comps) {
    cpu += c.cpuPercent;
    memBytes += static_cast<double>(c.memBytes);
  }
  const double mem =
      s.host.memTotalBytes > 0 ? 100.0 * memBytes / static_cast<double>(s.host.memTotalBytes) : 0.0;
  {
    std::lock_guard lk(mu_);
    host_ = std::move(s.host);
    components_ = std::move(comps);
    history_.Add(unixMs(t), cpu, mem);
  }

  const core::SteadyTime now = clock_.Steady();
  if (!lastFolders_ || now - *lastFolders_ >= opt_.foldersEvery) {
    std::vector<Folder> folders = measureFolders(ctx);
    std::lock_guard lk(mu_);
    folders_ = std::move(folders);
    lastFolders_ = now;
  }
}

std::vector<Folder> Monitor::measureFolders(const core::Context& ctx) const {
  std::vector<Folder> out;
  out.reserve(folderNames_.size());
  for (const std::string& name : folderNames_) {
    const std::string path = (std::filesystem::path(home_) / name).string();
    out.push_back({name, sysinfo::FolderSize(ctx, path, opt_.walk).bytes});
  }
  return out;
}

MonitorSnapshot Monitor::Snapshot() const {
  std::lock_guard lk(mu_);
  return MonitorSnapshot{host_, components_,
                         std::vector<Point>(history_.Recent().begin(), history_.Recent().end()),
                         folders_};
}

std::vector<Point> Monitor::History(core::WallTime from, core::WallTime to) const {
  std::lock_guard lk(mu_);
  return history_.Range(unixMs(from), unixMs(to));
}

}  // namespace kel::services
