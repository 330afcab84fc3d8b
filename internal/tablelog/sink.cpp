// The row sink's batching, flushing, disk spill, replay and bookkeeping. The insert
// step itself (one transaction, one COPY) is in sink_insert.cpp.
#include "internal/tablelog/sink.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "internal/store/errors.hpp"

namespace kel::tablelog {
namespace {

// check_violation: what a partitioned table answers for a row no partition takes.
constexpr std::string_view kRefusedForNow = "23514";

class poolDB final : public Pool {
 public:
  explicit poolDB(store::Pool& p) : p_(p) {}
  Result<std::unique_ptr<store::Tx>> Begin(const core::Context& ctx) override {
    return p_.Begin(ctx);
  }
  kel::Err Ping(const core::Context& ctx) override { return p_.Ping(ctx); }
  Result<store::CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                                 const store::Args& args) override {
    return p_.Exec(ctx, sql, args);
  }
  Result<store::Rows> Query(const core::Context& ctx, std::string_view sql,
                            const store::Args& args) override {
    return p_.Query(ctx, sql, args);
  }
  store::RowResult QueryRow(const core::Context& ctx, std::string_view sql,
                            const store::Args& args) override {
    return p_.QueryRow(ctx, sql, args);
  }

 private:
  store::Pool& p_;
};

}  // namespace

std::unique_ptr<Pool> PoolOf(store::Pool& pool) { return std::make_unique<poolDB>(pool); }

const kel::Err& DataTableDeleted() {
  static const kel::Err e = kel::Err::New("data table was deleted");
  return e;
}

sink::sink(DB& db, Buffer& buf, core::Logger log, bool readOnly, const core::Clock& clock)
    : db_(db), buf_(buf), log_(std::move(log)), clock_(clock), readOnly_(readOnly) {}

void sink::add(int64_t tableID, const std::vector<int64_t>& columnIDs, row r) {
  std::unique_lock lk(mu_);
  if (rows_ >= kMaxWaitingRows) {
    // The flush is stuck: the waiting rows go to disk here, in the writer's task, so
    // memory stays bounded. Their keys are taken now, so they keep their place.
    std::vector<keyed> taken = takeLocked();
    const int64_t n = rows_;
    rows_ = 0;
    spilled_ += n;
    lk.unlock();
    log_.Warn("too many rows waiting in memory; moving them to the disk buffer", {{"rows", n}});
    toDisk(taken);
    lk.lock();
  }
  // Rows join the table's newest batch while its column set stays the same. The index
  // of that batch is kept per table: a scan of pending_ under the lock grows with the
  // number of tables. A new batch is sized as the table's last one was, so that a
  // steady table's rows are not moved as its batch grows.
  opened& slot = lastBatch_[tableID];
  batch* open = nullptr;
  if (slot.batch != kNone && pending_[slot.batch].ColumnIDs == columnIDs)
    open = &pending_[slot.batch];
  if (!open) {
    slot.batch = pending_.size();
    pending_.push_back(batch{tableID, columnIDs, rowsLocked(slot.rows)});
    open = &pending_.back();
  }
  open->Rows.push_back(std::move(r));
  if (++rows_ >= kFlushAtRows) {
    std::lock_guard fl(fullMu_);
    full_ = true;
    fullCv_.notify_one();
  }
}

std::vector<sink::keyed> sink::takeLocked() {
  std::vector<keyed> out;
  out.reserve(pending_.size());
  uint64_t key = pending_.empty() ? 0 : buf_.Reserve(pending_.size());
  // A table that added nothing since the last take is forgotten, so the map holds only
  // the tables that log.
  for (auto it = lastBatch_.begin(); it != lastBatch_.end();) {
    if (it->second.batch == kNone) {
      it = lastBatch_.erase(it);
      continue;
    }
    it->second.rows = std::min(pending_[it->second.batch].Rows.size(), kMaxReserve);
    it->second.batch = kNone;
    ++it;
  }
  for (auto& b : pending_) out.push_back(keyed{key++, std::move(b)});
  pending_.clear();
  return out;
}

void sink::run(const core::Context& ctx) {
  core::DoneRegistration reg = ctx.OnDone([this] {
    std::lock_guard fl(fullMu_);
    fullCv_.notify_all();
  });
  auto nextTick = std::chrono::steady_clock::now() + kFlushEvery;
  for (;;) {
    {
      std::unique_lock fl(fullMu_);
      fullCv_.wait_until(fl, nextTick, [&] { return full_ || ctx.Done(); });
      full_ = false;
    }
    if (ctx.Done()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      // A ticker keeps its period and holds at most one missed tick.
      nextTick += kFlushEvery;
      if (nextTick < now) nextTick = now;
    }
    flush(ctx);
  }
  auto [last, cancel] = core::WithTimeout(core::Context(), kLastFlush);
  flush(last);
  cancel();
}

void sink::flush(const core::Context& ctx) {
  std::vector<keyed> taken;
  {
    std::lock_guard lk(mu_);
    taken = takeLocked();
    rows_ = 0;
  }
  flushTaken(ctx, taken);
  recycle(taken);
}

std::vector<Value> sink::values(size_t n) {
  std::vector<Value> out;
  {
    std::lock_guard lk(mu_);
    if (!spares_.empty()) {
      out = std::move(spares_.back());
      spares_.pop_back();
      spareBytes_ -= out.capacity() * sizeof(Value);
    }
  }
  out.resize(n);
  return out;
}

std::vector<row> sink::rowsLocked(size_t n) {
  std::vector<row> out;
  if (!rowSpares_.empty()) {
    out = std::move(rowSpares_.back());
    rowSpares_.pop_back();
    rowSpareBytes_ -= out.capacity() * sizeof(row);
  }
  out.reserve(n);
  return out;
}

void sink::recycle(std::vector<keyed>& taken) {
  for (keyed& k : taken) recycle(k.b);
}

void sink::recycle(batch& b) {
  // Emptied here, outside the lock: the values go now, the lists' memory stays.
  size_t lists = 0;
  for (row& r : b.Rows) {
    r.Values.clear();
    lists += r.Values.capacity() > 0;
  }
  if (lists > 0) {
    std::lock_guard lk(mu_);
    for (row& r : b.Rows) {
      const size_t bytes = r.Values.capacity() * sizeof(Value);
      if (bytes == 0) continue;
      if (spares_.size() >= kMaxSpareLists || spareBytes_ + bytes > kMaxSpareBytes) break;
      spareBytes_ += bytes;
      spares_.push_back(std::move(r.Values));
    }
  }
  b.Rows.clear();
  const size_t bytes = b.Rows.capacity() * sizeof(row);
  if (bytes == 0) return;
  std::lock_guard lk(mu_);
  if (rowSpares_.size() >= kMaxSpareRowLists || rowSpareBytes_ + bytes > kMaxSpareRowBytes) return;
  rowSpareBytes_ += bytes;
  rowSpares_.push_back(std::move(b.Rows));
}

void sink::flushTaken(const core::Context& ctx, std::vector<keyed>& taken) {
  if (readOnly_) {
    toDisk(taken);
    return;
  }
  if (!buf_.Empty()) {
    // Buffered rows are older than these; the buffer must drain before any of these
    // is inserted directly.
    auto [emptied, err] = replay(ctx, taken.empty() ? UINT64_MAX : taken.front().key);
    if (!emptied) {
      toDisk(taken);
      return;
    }
  }
  // Each table's batches in the order taken, one table after another on a connection;
  // up to kInsertConns tables at once, so one table's COPY and round trips do not wait
  // for another's.
  std::vector<std::vector<size_t>> tables;
  {
    std::unordered_map<int64_t, size_t> of;
    for (size_t i = 0; i < taken.size(); ++i) {
      auto [it, added] = of.try_emplace(taken[i].b.TableID, tables.size());
      if (added) tables.emplace_back();
      tables[it->second].push_back(i);
    }
  }
  // A batch is done once inserted or refused for good. The first outage stops every
  // table before its next batch; whatever is not done then goes to disk under its own
  // key, so each table's buffered rows follow its inserted ones.
  std::vector<char> done(taken.size(), 0);
  std::atomic<bool> stop{false};
  std::atomic<size_t> nextTable{0};
  std::mutex outMu;
  kel::Err downErr;
  uint64_t downKey = 0;
  bool reached = false;
  std::exception_ptr fault;
  auto work = [&] {
    try {
      for (size_t t; !stop && (t = nextTable++) < tables.size();)
        for (size_t i : tables[t]) {
          if (stop) return;
          const batch& b = taken[i].b;
          kel::Err err = insert(ctx, b.TableID, b.ColumnIDs, b.Rows);
          if (err && (unavailable(ctx, err) || noPartition(ctx, b.TableID, err))) {
            stop = true;
            std::lock_guard lk(outMu);
            if (!downErr || taken[i].key < downKey) {
              downErr = err;
              downKey = taken[i].key;
            }
            break;
          }
          done[i] = 1;
          {
            std::lock_guard lk(outMu);
            reached = true;
          }
          record(b.TableID, b.Rows, err);
          // Done with for good: recycled here, while the other tables still insert.
          recycle(taken[i].b);
        }
    } catch (...) {
      stop = true;
      std::lock_guard lk(outMu);
      if (!fault) fault = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (size_t n = 1; n < std::min(tables.size(), kInsertConns); ++n) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer tables at once
    }
  }
  work();
  for (auto& h : helpers) h.join();
  if (fault) std::rethrow_exception(fault);
  if (reached) setUp();
  if (downErr) {
    setDown(downErr);
    toDisk(taken, 0, &done);
  }
}

// before is the first key of the batches the calling flush holds in memory. A batch
// at or after it was spilled by add while this flush ran, and is newer than what the
// flush holds: the replay stops there, and the flush's batches go to disk ahead of it.
std::pair<bool, kel::Err> sink::replay(const core::Context& ctx, uint64_t before) {
  const auto start = clock_.Steady();
  for (int n = 0; n < kReplayBatches && clock_.Steady() - start < kReplayTime; ++n) {
    Buffer::Entry e;
    if (kel::Err err = buf_.Oldest(e)) {
      if (!e.found || e.key >= before) {
        log_.Error("reading row buffer failed", {{"err", err}});
        return {false, err};
      }
      // An entry that does not decode would hold back every later row for good: its
      // bytes go to a side file and the replay goes on behind it.
      auto aside = buf_.SetAside(e.key);
      if (!aside) {
        log_.Error("reading row buffer failed", {{"err", err}});
        return {false, aside.err()};
      }
      {
        std::lock_guard lk(mu_);
        dropped_ += aside->rows;
      }
      log_.Error("undecodable row buffer entry set aside", {{"key", static_cast<int64_t>(e.key)},
                                                            {"file", aside->path},
                                                            {"rows", aside->rows},
                                                            {"err", err}});
      continue;
    }
    if (!e.found) {
      log_.Info("row buffer replayed");
      return {true, {}};
    }
    if (e.key >= before) return {false, {}};
    kel::Err err = insert(ctx, e.b.TableID, e.b.ColumnIDs, e.b.Rows, true);
    if (err && (unavailable(ctx, err) || noPartition(ctx, e.b.TableID, err))) {
      setDown(err);
      return {false, err};
    }
    setUp();
    record(e.b.TableID, e.b.Rows, err);
    if (kel::Err derr = buf_.Delete(e.key)) {
      log_.Error("removing replayed rows from the buffer failed; they may be inserted twice",
                 {{"err", derr}});
      return {false, derr};
    }
  }
  return {false, {}};
}

void sink::toDisk(std::vector<keyed>& batches, size_t from, const std::vector<char>* done) {
  for (size_t i = from; i < batches.size(); ++i) {
    if (done && (*done)[i]) continue;
    const batch& b = batches[i].b;
    const auto rows = static_cast<int64_t>(b.Rows.size());
    auto removed = buf_.Put(b.TableID, b.ColumnIDs, b.Rows, batches[i].key);
    if (!removed) {
      // Its removals rolled back with its transaction: only this batch is lost.
      if (countLost(writeLost_, rows, !readOnly_))
        log_.Error("row buffer write failed; rows lost",
                   {{"table", b.TableID}, {"rows", rows}, {"err", removed.err()}});
      continue;
    }
    if (*removed > 0 && !readOnly_ && countLost(fullRemoved_, *removed, true))
      log_.Error("row buffer full; oldest buffered rows removed", {{"rows", *removed}});
  }
}

bool sink::countLost(int64_t& kind, int64_t n, bool drop) {
  std::lock_guard lk(mu_);
  const bool first = kind == 0;
  kind += n;
  if (drop) dropped_ += n;
  return first;
}

void sink::record(int64_t tableID, const std::vector<row>& rows, const kel::Err& err) {
  const auto n = static_cast<int64_t>(rows.size());
  const bool deleted = err && Is(err, DataTableDeleted());
  {
    std::lock_guard lk(mu_);
    auto& st = stats_[tableID];
    if (!err) {
      st.written += n;
      st.lastInsert = clock_.Now();
      st.lastError.clear();
      return;
    }
    if (!deleted) {
      dropped_ += n;
      st.lastError = err.Text();
    }
  }
  if (deleted)
    log_.Warn("rows for a deleted data table discarded", {{"table", tableID}, {"rows", n}});
  else
    log_.Error("inserting rows failed; rows lost", {{"table", tableID}, {"rows", n}, {"err", err}});
}

void sink::setDown(const kel::Err& err) {
  std::lock_guard lk(mu_);
  if (!dbDown_) {
    if (store::SQLState(err) == kRefusedForNow)
      log_.Warn("no partition of the table takes the rows; buffering rows on disk", {{"err", err}});
    else
      log_.Warn("database unavailable; buffering rows on disk", {{"err", err}});
  }
  dbDown_ = true;
}

void sink::setUp() {
  std::lock_guard lk(mu_);
  if (dbDown_) {
    std::vector<core::Attr> attrs;
    if (writeLost_ > 0) attrs.emplace_back("lostRows", writeLost_);
    if (fullRemoved_ > 0) attrs.emplace_back("removedRows", fullRemoved_);
    log_.LogAttrs(core::Context(), attrs.empty() ? core::Level::Info : core::Level::Warn,
                  "database available again", std::move(attrs));
  }
  dbDown_ = false;
  writeLost_ = 0;
  fullRemoved_ = 0;
}

bool sink::unavailable(const core::Context& ctx, const kel::Err& err) {
  if (Is(err, DataTableDeleted())) return false;
  // A connection that broke mid-statement says nothing of the server now: the server
  // may already be back (a ping would pass) while these rows never reached it.
  if (store::IsUnavailable(err)) return true;
  const std::string code = store::SQLState(err);
  if (!code.empty()) {
    const std::string_view cls = std::string_view(code).substr(0, 2);
    return cls == "08" || cls == "53" || cls == "57" || cls == "58" || code == "40001" ||
           code == "40P01" || code == "55P03";
  }
  if (ctx.Done()) return true;
  auto [pctx, cancel] = core::WithTimeout(ctx, kPingLimit);
  const bool down = static_cast<bool>(db_.Ping(pctx));
  cancel();
  return down;
}

bool sink::noPartition(const core::Context& ctx, int64_t tableID, const kel::Err& err) {
  if (store::SQLState(err) != kRefusedForNow) return false;
  // A row no partition takes waits on disk, as in an outage, until a partition that
  // takes it is attached; a check of a plain table refuses it for good.
  auto tx = db_.Begin(ctx);
  if (!tx) return true;  // gone meanwhile: an outage keeps the rows as well
  bool partitioned = false;
  kel::Err e = (*tx)
                   ->QueryRow(ctx,
                              "SELECT c.relkind = 'p' FROM data_tables t JOIN pg_class c ON "
                              "c.oid = to_regclass(quote_ident('data') || '.' || "
                              "quote_ident(t.name)) WHERE t.id = $1",
                              {tableID})
                   .Scan(partitioned);
  (void)(*tx)->Rollback(ctx);
  if (e) return !kel::Is(e, store::NoRows());
  return partitioned;
}

tablelog::tableStats sink::tableStats(int64_t tableID) const {
  std::lock_guard lk(mu_);
  auto it = stats_.find(tableID);
  return it == stats_.end() ? tablelog::tableStats{} : it->second;
}

int64_t sink::pendingRows() const {
  std::lock_guard lk(mu_);
  return rows_;
}

int64_t sink::spilledRows() const {
  std::lock_guard lk(mu_);
  return spilled_;
}

int64_t sink::droppedRows() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

}  // namespace kel::tablelog
