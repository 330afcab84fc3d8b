// The logging manager: the managed service "logging". It keeps one writer per enabled
// data table and the row sink they share, reloads definitions when told a table
// changed, reports each table's logging state, writes manual snapshot rows and stops
// producing rows while the disk guard says the disk is almost full.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"
#include "internal/live/live.hpp"
#include "internal/model/datatable.hpp"
#include "internal/tablelog/historian.hpp"
#include "internal/tablelog/scheduler.hpp"
#include "internal/tablelog/sink.hpp"
#include "internal/tablelog/tables.hpp"

namespace kel::tablelog {

inline constexpr core::Duration kRetryDelay = std::chrono::seconds(5);

struct Config {
  Pool* DB = nullptr;
  live::Cache* Cache = nullptr;
  tablelog::Buffer* Buffer = nullptr;
  core::Logger Log;                      // none: the process's default logger
  core::Duration RetryDelay{0};          // 0 or less: kRetryDelay
  bool ReadOnly = false;                 // every row to the buffer (warm standby)
  const date::time_zone* Loc = nullptr;  // none: the server's zone
  ShiftFunc ShiftStart;                  // none: shift triggers never fire
  const core::Clock* Clock = nullptr;    // none: the real clock (writers and retries)
};

// DB, Cache and Buffer outlive the manager. Run is called by one task at a time; every
// other method from any thread.
class Manager final : public Tables {
 public:
  explicit Manager(Config cfg);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The service's body: returns when ctx ends, after every writer and then the sink
  // (with its last flush) have stopped.
  void Run(const core::Context& ctx);
  void ReloadAll();
  void TableChanged(int64_t tableID) override;
  std::vector<TableStatus> Status() const override;
  kel::Err Snapshot(int64_t tableID, std::string_view source) override;
  BufferHealth Buffer() const override;
  void SetPaused(bool on) { paused_.store(on); }
  bool Paused() const override { return paused_.load(); }

  // Recipe loads recorded after a batch record id; after -1 the newest record.
  Result<std::vector<BatchEvent>> batchesSince(const core::Context& ctx, int64_t after);

 private:
  kel::Err reload(const core::Context& ctx);
  void startWriter(const core::Context& ctx, const model::DataTable& def);
  void stopWriter(int64_t id);
  std::unique_ptr<writer> newWriter(const model::DataTable& def);

  Config cfg_;
  const core::Clock& clock_;
  std::unique_ptr<tablelog::sink> sink_;
  tablelog::scheduler sched_;  // before writers_: they leave it when destroyed

  mutable std::mutex mu_;
  std::set<int64_t> pending_;
  bool all_ = true;
  std::map<int64_t, model::DataTable> status_;

  live::Signal wake_;
  std::map<int64_t, std::unique_ptr<writer>> writers_;  // the Run task's alone
  std::atomic<bool> paused_{false};
};

}  // namespace kel::tablelog
