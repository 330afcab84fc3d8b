// The logging manager: reloads, writers, status, snapshots and the pause flag. Its
// mutex guards the reload marks and the loaded definitions only; writers are started
// and stopped, and the database read, without it.
#include "internal/tablelog/manager.hpp"

#include <algorithm>
#include <thread>

#include "internal/core/gofmt.hpp"
#include "internal/core/supervise.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"

namespace kel::tablelog {
namespace {

// Whether any column is active and has a tag.
bool hasColumns(const model::DataTable& t) {
  return std::any_of(t.Columns.begin(), t.Columns.end(),
                     [](const model::Column& c) { return c.Active && c.TagID; });
}

core::Logger withModule(core::Logger log) { return log.With({{"module", "tablelog"}}); }

}  // namespace

// Members are set in declaration order, so clock_ reads the moved-in cfg_. The sink waits for the
// body because it takes the logger tagged by withModule. DB and Buffer are dereferenced here and
// must not be null.
Manager::Manager(Config cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.Clock ? *cfg_.Clock : core::RealClock()), sched_(clock_) {
  cfg_.Log = withModule(cfg_.Log);
  if (cfg_.RetryDelay <= core::Duration::zero()) cfg_.RetryDelay = kRetryDelay;
  sink_ = std::make_unique<tablelog::sink>(*cfg_.DB, *cfg_.Buffer, cfg_.Log, cfg_.ReadOnly);
}

Manager::~Manager() {
  for (auto& [id, w] : writers_) w->stop();
}

void Manager::ReloadAll() {
  {
    std::lock_guard lk(mu_);
    all_ = true;
  }
  wake_.Post();
}

void Manager::TableChanged(int64_t tableID) {
  {
    std::lock_guard lk(mu_);
    pending_.insert(tableID);
  }
  wake_.Post();
}

void Manager::Run(const core::Context& ctx) {
  // The sink outlives Run's context: it is cancelled only once every writer stopped,
  // so the rows they took still reach PostgreSQL or the buffer.
  auto [sinkCtx, sinkCancel] = core::WithCancel(core::Context::Background());
  std::thread sinkTask([this, c = sinkCtx] { sink_->run(c); });
  // The timers get a context of their own too: the end of ctx must not stop them while writers
  // holding a pointer to sched_ still exist.
  auto [schedCtx, schedCancel] = core::WithCancel(core::Context::Background());
  std::thread schedTask([this, c = schedCtx] {
    core::Supervise(
        c, cfg_.Log, "table writer timers", [this](const core::Context& cc) { sched_.run(cc); },
        clock_);
  });

  while (!ctx.Done()) {
    bool retry = false;
    if (kel::Err e = reload(ctx); e && !ctx.Done()) {
      cfg_.Log.Error(
          "loading data tables failed, retrying",
          {{"in", core::FormatFloatV(std::chrono::duration<double>(cfg_.RetryDelay).count()) + "s"},
           {"err", e}});
      retry = true;
    }
    if (retry)
      wake_.WaitFor(ctx, clock_, cfg_.RetryDelay);
    else
      wake_.Wait(ctx);
  }

  // Writers hand rows to the sink and use the scheduler, so they are stopped and destroyed before
  // either task is told to end.
  for (auto& [id, w] : writers_) w->stop();
  writers_.clear();
  schedCancel();
  schedTask.join();
  sinkCancel();
  sinkTask.join();
}

kel::Err Manager::reload(const core::Context& ctx) {
  std::set<int64_t> ids;
  bool all;
  {
    std::lock_guard lk(mu_);
    // Takes the marks in one step and leaves the set empty. A change marked while the database is
    // read below lands in the new set and waits for the next reload.
    ids.swap(pending_);
    all = all_;
    all_ = false;
  }
  // Puts back what was not finished, merged with marks made in the meantime. With ids {3, 5, 8}
  // and a failing read of 5, table 3 is done and {5, 8} return to pending_.
  auto restore = [&] {
    std::lock_guard lk(mu_);
    if (all) all_ = true;
    pending_.insert(ids.begin(), ids.end());
  };
  if (all) {
    auto list = store::ListDataTables(ctx, *cfg_.DB);
    if (!list) {
      restore();
      return list.err();
    }
    for (const auto& t : *list) ids.insert(t.ID);
    // A deleted table is missing from the list. Adding the ids of the running writers makes the
    // loop look it up, get NotFound and stop its writer.
    for (const auto& [id, w] : writers_) ids.insert(id);
  }
  while (!ids.empty()) {
    const int64_t id = *ids.begin();
    auto def = store::GetDataTable(ctx, *cfg_.DB, id, false);
    if (!def && Is(def.err(), store::NotFound())) {
      stopWriter(id);
      std::lock_guard lk(mu_);
      status_.erase(id);
    } else if (!def) {
      restore();
      return def.err();
    } else {
      {
        std::lock_guard lk(mu_);
        status_[id] = *def;
      }
      if (def->Enabled)
        startWriter(ctx, *def);
      else
        stopWriter(id);
    }
    // Erased last, so an id whose read failed is still in ids when restore runs.
    ids.erase(ids.begin());
  }
  return {};
}

std::unique_ptr<writer> Manager::newWriter(const model::DataTable& def) {
  auto w = std::make_unique<writer>(*cfg_.Cache, *sink_, def, clock_);
  // A pointer, not a copy: SetPaused then reaches running writers without a restart.
  w->paused = &paused_;
  w->loc = cfg_.Loc;
  w->log = cfg_.Log;
  w->sched = &sched_;
  w->shifts = cfg_.ShiftStart;
  w->batches = [this](const core::Context& c, int64_t after) { return batchesSince(c, after); };
  return w;
}

void Manager::startWriter(const core::Context& ctx, const model::DataTable& def) {
  std::unique_ptr<writer> w = newWriter(def);
  if (auto it = writers_.find(def.ID); it != writers_.end()) {
    // The fresh writer serves as the comparison: if same finds no difference, it is dropped and
    // the old one runs on. Otherwise the old one stops before the new one starts. This replacement
    // logs no "logging stopped" line.
    if (it->second->same(*w)) return;
    it->second->stop();
    writers_.erase(it);
  }
  writer& started = *w;
  writers_[def.ID] = std::move(w);
  started.start(ctx);
  cfg_.Log.Info("logging started", {{"table", def.Name},
                                    {"mode", def.LogMode},
                                    {"columns", static_cast<int64_t>(started.columns())}});
}

void Manager::stopWriter(int64_t id) {
  auto it = writers_.find(id);
  if (it == writers_.end()) return;
  it->second->stop();
  const std::string name = it->second->name();
  writers_.erase(it);
  cfg_.Log.Info("logging stopped", {{"table", name}});
}

std::vector<TableStatus> Manager::Status() const {
  std::vector<model::DataTable> defs;
  {
    // The definitions are copied so that sorting and the calls into the sink run without mu_ held.
    std::lock_guard lk(mu_);
    defs.reserve(status_.size());
    for (const auto& [id, t] : status_) defs.push_back(t);
  }
  std::sort(defs.begin(), defs.end(),
            [](const model::DataTable& a, const model::DataTable& b) { return a.Name < b.Name; });
  std::vector<TableStatus> out;
  out.reserve(defs.size());
  for (const model::DataTable& t : defs) {
    const tablelog::tableStats st = sink_->tableStats(t.ID);
    TableStatus s;
    s.ID = t.ID;
    s.Name = t.Name;
    s.Status = "logging";
    s.RowsWritten = st.written;
    s.LastError = st.lastError;
    if (st.lastInsert != core::WallTime{}) s.LastInsert = st.lastInsert;
    // The first matching rule wins: a disabled table with a failed insert reads "disabled", though
    // LastError still carries the message.
    if (!t.Enabled)
      s.Status = "disabled";
    else if (!hasColumns(t))
      s.Status = "no_columns";
    else if (!st.lastError.empty())
      s.Status = "error";
    out.push_back(std::move(s));
  }
  return out;
}

kel::Err Manager::Snapshot(int64_t tableID, std::string_view source) {
  model::DataTable def;
  {
    std::lock_guard lk(mu_);
    auto it = status_.find(tableID);
    if (it == status_.end()) return kel::Err::Newf("data table {} is not loaded", tableID);
    def = it->second;
  }
  if (!def.Enabled) return SwitchedOff();
  if (!hasColumns(def)) return NoColumns();
  // A row taken while paused would be dropped unseen; say so instead of answering done.
  if (Paused()) return LoggingPaused();
  // A writer made for this one row: it is not started and not put in writers_, which belongs to
  // the Run task. The row goes to the shared sink, so success means handed over, not yet stored.
  std::unique_ptr<writer> w = newWriter(def);
  w->snapshot("manual", source);
  return {};
}

BufferHealth Manager::Buffer() const {
  const BufferStats b = cfg_.Buffer->Stats();
  return BufferHealth{.Bytes = b.Bytes,
                      .Rows = b.Rows,
                      .Batches = b.Batches,
                      .PendingRows = sink_->pendingRows(),
                      .DroppedRows = sink_->droppedRows(),
                      .SpilledRows = sink_->spilledRows()};
}

Result<std::vector<BatchEvent>> Manager::batchesSince(const core::Context& ctx, int64_t after) {
  // Both queries must use $1, since the same argument list goes with either; the IS NOT NULL test
  // is true for -1. The newest-record query does not skip refused loads, the other does. That one
  // returns at most 100 records; asking again after the last ID gets the rest.
  const std::string_view sql =
      after < 0 ? "SELECT id, recipe_name, username FROM recipe_batch_records WHERE $1::bigint IS "
                  "NOT NULL ORDER BY id DESC LIMIT 1"
                : "SELECT id, recipe_name, username FROM recipe_batch_records WHERE id > $1 AND "
                  "result <> 'refused' ORDER BY id LIMIT 100";
  auto rows = cfg_.DB->Query(ctx, sql, {after});
  if (!rows) return rows.err();
  std::vector<BatchEvent> out;
  while (rows->Next()) {
    BatchEvent e;
    if (kel::Err err = rows->Scan(e.ID, e.Recipe, e.User)) return err;
    out.push_back(std::move(e));
  }
  if (kel::Err err = rows->Error()) return err;
  return out;
}

}  // namespace kel::tablelog
