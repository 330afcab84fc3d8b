// The resource monitor of the Diagnostics page: every few seconds it samples the host,
// the server's own process and the database server's processes, keeps a short history
// of their combined CPU and memory share plus per-minute averages for a week, and once a
// minute measures the server's folders.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/sysinfo/dirsize.hpp"
#include "internal/sysinfo/sysinfo.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::services {

// JSON: id ("server" or "database"), processes, cpuPercent, memBytes, startedAt.
struct Component {
  std::string id;
  int processes = 0;
  double cpuPercent = 0;
  uint64_t memBytes = 0;
  core::WallTime startedAt{};  // the earliest start among its processes
};

// JSON: ts (Unix milliseconds), cpu (per cent of all processors), mem (per cent of the
// host's physical memory).
struct Point {
  int64_t ts = 0;
  double cpu = 0;
  double mem = 0;
};

// JSON: name (folder under the home folder), bytes.
struct Folder {
  std::string name;
  uint64_t bytes = 0;
};

void WriteJSON(core::JsonWriter& w, const Component& c);
void WriteJSON(core::JsonWriter& w, const Point& p);
void WriteJSON(core::JsonWriter& w, const Folder& f);

// Groups sampled processes: selfPID is "server"; the database set and the processes that
// started any of them (the database server's main process) are "database"; the rest is
// ignored. "server" first, then "database", each only when it has a process.
std::vector<Component> BuildComponents(const std::vector<sysinfo::Process>& procs,
                                       const std::unordered_set<int64_t>& dbPIDs, int64_t selfPID);

// The recent points and the minute averages. Not thread-safe (the monitor locks it).
class PointHistory {
 public:
  static constexpr size_t kRecent = 200;     // ten minutes of 3 s points
  static constexpr size_t kMinutes = 10080;  // seven days of minutes

  void Add(int64_t tsMs, double cpu, double mem);
  const std::deque<Point>& Recent() const { return recent_; }
  const std::deque<Point>& Minutes() const { return minutes_; }
  // Points with from ≤ ts ≤ to, oldest first: the recent points when from lies inside
  // them, else the minute averages followed by the unfinished minute.
  std::vector<Point> Range(int64_t fromMs, int64_t toMs) const;

 private:
  std::deque<Point> recent_;
  std::deque<Point> minutes_;
  int64_t accStart_ = 0;
  double accCPU_ = 0;
  double accMem_ = 0;
  int accCount_ = 0;
};

// The database server's process ids (the store's query on the pool).
using DatabasePIDsFunc = std::function<Result<std::vector<int64_t>>(const core::Context&)>;

struct MonitorOptions {
  sysinfo::SystemSource* source = nullptr;  // null: the local machine
  const core::Clock* clock = nullptr;       // null: the real clock
  int64_t selfPID = 0;                      // 0: this process
  core::Duration every = std::chrono::seconds(3);
  core::Duration foldersEvery = std::chrono::seconds(60);
  core::Duration databaseTimeout = std::chrono::seconds(1);
  sysinfo::WalkLimits walk;
};

struct MonitorSnapshot {
  sysinfo::Host host;
  std::vector<Component> components;
  std::vector<Point> points;
  std::vector<Folder> folders;
};

class Monitor {
 public:
  // home holds the folders named in folders (the application passes "data", "logs",
  // "backups", "reports", "archive").
  Monitor(std::string home, std::vector<std::string> folders, DatabasePIDsFunc databasePIDs,
          MonitorOptions opt = {});

  // The sampling task; returns when ctx ends. Failed readings degrade to zeros.
  void Run(const core::Context& ctx);

  // Copies of the latest figures; empty lists and a zero host before the first tick.
  // Any thread.
  MonitorSnapshot Snapshot() const;
  // Points with from ≤ ts ≤ to, oldest first. Any thread.
  std::vector<Point> History(core::WallTime from, core::WallTime to) const;

 private:
  void tick(const core::Context& ctx, sysinfo::Sampler& sampler);
  std::vector<Folder> measureFolders(const core::Context& ctx) const;

  const std::string home_;
  const std::vector<std::string> folderNames_;
  const DatabasePIDsFunc databasePIDs_;
  const MonitorOptions opt_;
  sysinfo::SystemSource& src_;
  const core::Clock& clock_;
  const int64_t selfPID_;

  // Owned by Run's task.
  std::unordered_set<int64_t> dbSet_;
  std::optional<core::SteadyTime> lastFolders_;

  mutable std::mutex mu_;  // the results below
  sysinfo::Host host_;
  std::vector<Component> components_;
  std::vector<Folder> folders_;
  PointHistory history_;
};

}  // namespace kel::services
