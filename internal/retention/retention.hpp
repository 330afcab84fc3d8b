// The retention service: deletes data-table rows older than each table's period (after
// archiving them to gzip CSV files when archiving is on, and never before they are
// summarised), expired hourly summaries, alarm events older than a year and what the
// prune hooks delete, and removes old archive files.
//
// The early pass, asked for by the disk guard, shortens the periods and then runs a
// plain VACUUM on each table it shrank. That makes the freed space reusable inside the
// table, but it seldom gives the file's space back to the drive. VACUUM FULL would, but
// it locks the table against logging for the whole rewrite, so it is not used.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/tablelog/sink.hpp"

namespace date {
class time_zone;
}

namespace kel::retention {

// What one prune hook did.
struct Pruned {
  std::string name;
  int64_t rows = 0;
  kel::Err err;
};
using PruneFunc = std::function<Pruned(const core::Context&)>;

// What a pass deleted: one entry per data table that reached deletion (0 when nothing
// was old enough), "history_rollups", "alarm_events" and prune hooks when they deleted
// rows. On an error, the entries gathered until then.
struct PassResult {
  std::map<std::string, int64_t> rows;
  kel::Err err;
};

// Rows per deletion batch.
inline constexpr int64_t kBatchRows = 10000;

class Job {
 public:
  tablelog::Pool* DB = nullptr;
  core::Logger Log;              // module=retention is added
  core::Duration FirstDelay{0};  // 0 or less: 60 s
  // The archive folder, asked once per table and pass; none or empty: no archive.
  std::function<std::string(const core::Context&)> ArchiveDir;
  std::vector<PruneFunc> Prune;
  std::string ArchiveRoot;  // empty: old archive files are not removed
  int ArchiveKeepDays = 0;  // 0 or less: 365
  // Not in the service's record, but every local-time rule needs them: the zone of
  // cut-offs and archive names (null: the server's), the clock, and the flush of an
  // archive file to disk (empty: fsync), replaceable so a test can make it fail.
  const date::time_zone* Loc = nullptr;
  const core::Clock* Clock = &core::RealClock();
  std::function<kel::Err(int fd)> SyncFile;

  // The service "retention": a pass after FirstDelay, then 24 h after each pass ends.
  void Run(const core::Context& ctx);
  // One normal pass; passes run one at a time.
  PassResult RunOnce(const core::Context& ctx);
  // One early pass (shortened periods, VACUUM after); logs a warning when it deleted.
  PassResult RunEarly(const core::Context& ctx);

  // Writes the rows of table `name` older than cutOff into dir/name/ as a gzip CSV file;
  // no file when there are none.
  kel::Err archive(const core::Context& ctx, const std::string& dir, const std::string& name,
                   core::WallTime cutOff);
  // Removes archive files older than the keep period from the folders of ArchiveRoot.
  void pruneArchive(const core::Context& ctx);

 private:
  PassResult pass(const core::Context& ctx, bool early);
  const date::time_zone* zone() const;
  // Local now minus days calendar days, keeping the clock time.
  core::WallTime daysBack(int64_t days) const;
  core::Logger log() const;

  std::mutex mu_;
};

}  // namespace kel::retention
