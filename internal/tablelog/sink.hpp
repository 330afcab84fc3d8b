// The row sink: the one place where logged rows leave memory. Writers hand rows to add;
// the sink task groups them per table and column set and, twice a second or at 1,000
// waiting rows, inserts each batch with one transaction and one COPY, a few tables at
// once. While the database cannot take rows they wait in the outage buffer and are
// replayed, oldest first, before new rows are inserted again, so each table gets its
// rows in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/store/db.hpp"
#include "internal/tablelog/buffer.hpp"

namespace kel::tablelog {

// What the sink needs of the database: transactions and a ping.
class DB {
 public:
  virtual ~DB() = default;
  virtual Result<std::unique_ptr<store::Tx>> Begin(const core::Context& ctx) = 0;
  virtual kel::Err Ping(const core::Context& ctx) = 0;
};

// The database as the logging manager and gap filling take it: queries beside DB.
class Pool : public DB, public store::Q {};

// A Pool over the store's pool, which must outlive it.
std::unique_ptr<Pool> PoolOf(store::Pool& pool);

// "data table was deleted": rows whose data table no longer exists.
const kel::Err& DataTableDeleted();

// Per-table results since start.
struct tableStats {
  int64_t written = 0;
  core::WallTime lastInsert{};  // zero before the first insert
  std::string lastError;
};

// A column as the definition names it at insert time.
struct col {
  std::string name;
  std::string typ;
};

// The sink's fixed values.
inline constexpr auto kFlushEvery = std::chrono::milliseconds(500);
inline constexpr int64_t kFlushAtRows = 1000;
inline constexpr int64_t kMaxWaitingRows = 200000;
inline constexpr auto kLastFlush = std::chrono::seconds(5);
inline constexpr int kReplayBatches = 200;
inline constexpr auto kReplayTime = std::chrono::seconds(2);
inline constexpr int64_t kLockTimeoutMs = 5000;
inline constexpr int64_t kStatementTimeoutMs = 60000;
inline constexpr auto kInsertLimit = std::chrono::seconds(75);
inline constexpr auto kPingLimit = std::chrono::seconds(3);
// Tables a flush inserts at once, each on a pooled connection of its own: the server's
// pool holds four, and the others stay free for requests.
inline constexpr size_t kInsertConns = 2;
// Bounds of the value lists kept for reuse (a few flushes' worth at a steady load).
inline constexpr size_t kMaxSpareLists = 4 * kFlushAtRows;
inline constexpr size_t kMaxSpareBytes = size_t{8} << 20;
// Bounds of the emptied row lists kept for the next batches.
inline constexpr size_t kMaxSpareRowLists = 64;
inline constexpr size_t kMaxSpareRowBytes = size_t{8} << 20;

// add is called by writers from their own tasks; run, and everything it calls, by the
// sink task alone, bar a flush's inserts (with their checks and bookkeeping), which run
// on up to kInsertConns threads of that flush; the counters by anyone. db must take
// calls from several threads at once; db and buf outlive the sink.
class sink final : public rowSink {
 public:
  // log should carry module=tablelog. A read-only sink never touches the database.
  sink(DB& db, Buffer& buf, core::Logger log, bool readOnly,
       const core::Clock& clock = core::RealClock());

  void add(int64_t tableID, const std::vector<int64_t>& columnIDs, row r) override;
  // From the lists of rows already flushed, while any are kept.
  std::vector<Value> values(size_t n) override;
  // The task's body: flushes every kFlushEvery or on request until ctx ends, then once
  // more within kLastFlush.
  void run(const core::Context& ctx);

  void flush(const core::Context& ctx);
  // Inserts buffered batches, oldest first, within the replay budget and only those
  // whose key is below before; gives whether the buffer is now empty.
  std::pair<bool, kel::Err> replay(const core::Context& ctx, uint64_t before = UINT64_MAX);
  // One transaction and one COPY of the rows into the table's physical table. Late rows
  // (replayed or gap-filled) also move the table's roll-up mark back to the hour of the
  // oldest row in the same transaction, so that the hourly summaries take them in even
  // when they lie further back than the roll-up's own look-back, and leave out the rows
  // whose time stamp the table holds already (an earlier insert of theirs may have
  // committed though its answer was lost), so that a replay stores each row once.
  kel::Err insert(const core::Context& ctx, int64_t tableID, const std::vector<int64_t>& columnIDs,
                  const std::vector<row>& rows, bool late = false);
  // Whether a failed insert means the database cannot take rows now (the rows wait on
  // disk) rather than that these rows were refused (they are lost).
  bool unavailable(const core::Context& ctx, const kel::Err& err);
  // Whether err is a partitioned table's refusal of a row that no partition takes.
  bool noPartition(const core::Context& ctx, int64_t tableID, const kel::Err& err);

  tablelog::tableStats tableStats(int64_t tableID) const;
  int64_t pendingRows() const;
  int64_t spilledRows() const;
  int64_t droppedRows() const;

 private:
  // A batch taken from pending, with the buffer key it goes under if it goes to disk.
  struct keyed {
    uint64_t key = 0;
    batch b;
  };

  std::vector<keyed> takeLocked();
  void flushTaken(const core::Context& ctx, std::vector<keyed>& taken);
  // Keeps the value lists of handled rows for values(), and the emptied row lists for
  // the next batches, within their bounds.
  void recycle(std::vector<keyed>& taken);
  // The same for one batch; any thread.
  void recycle(batch& b);
  // A row list for a new batch, with room for at least n rows.
  std::vector<row> rowsLocked(size_t n);
  // The batches from from on, bar those done marks.
  void toDisk(std::vector<keyed>& batches, size_t from = 0,
              const std::vector<char>* done = nullptr);
  void record(int64_t tableID, const std::vector<row>& rows, const kel::Err& err);
  // Adds n rows lost to one kind of buffer failure (and to dropped_ when drop); true
  // for the first of the outage, the one that is logged.
  bool countLost(int64_t& kind, int64_t n, bool drop);
  void setDown(const kel::Err& err);
  void setUp();

  DB& db_;
  Buffer& buf_;
  core::Logger log_;
  const core::Clock& clock_;
  const bool readOnly_;

  mutable std::mutex mu_;
  std::vector<batch> pending_;
  // Per table that added rows since the take before the last: its newest batch in
  // pending_ (kNone: none yet) and the rows of its batch at the last take.
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr size_t kMaxReserve = 1024;
  struct opened {
    size_t batch = kNone;
    size_t rows = 0;
  };
  std::unordered_map<int64_t, opened> lastBatch_;
  // Value lists of flushed rows, emptied: rows are made by the writers' tasks and freed
  // by this one, and memory freed in bulk by another thread goes back to the system
  // and is faulted in again at the next rows.
  std::vector<std::vector<Value>> spares_;
  size_t spareBytes_ = 0;
  // Row lists of flushed batches, emptied, for the same reason: a batch grows past its
  // reserve by moving its rows into fresh memory, faulted in again at every flush.
  std::vector<std::vector<row>> rowSpares_;
  size_t rowSpareBytes_ = 0;
  int64_t rows_ = 0;
  std::map<int64_t, tablelog::tableStats> stats_;
  int64_t dropped_ = 0;
  int64_t spilled_ = 0;
  bool dbDown_ = false;
  // Rows lost to failed buffer writes, and buffered rows removed to make room, since
  // the outage began: each kind is logged once, and its total when the outage ends.
  int64_t writeLost_ = 0;
  int64_t fullRemoved_ = 0;

  // The flush request: a signal of capacity 1.
  std::mutex fullMu_;
  std::condition_variable fullCv_;
  bool full_ = false;
};

// Copies from buf into the data tables the rows newer than each table's latest row,
// deleting each batch once handled. Gives the rows kept; with no error the buffer is
// now empty. The first failure stops it, leaving that batch and later ones in buf.
struct GapFilled {
  int64_t rows = 0;
  kel::Err err;
};
GapFilled FillGap(const core::Context& ctx, Pool& pool, Buffer& buf, core::Logger log);

}  // namespace kel::tablelog
