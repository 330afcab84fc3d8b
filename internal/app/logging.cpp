// The data-logging steps: buffer.db, the logging manager and its services, the hourly
// roll-ups and the retention pass with its archives.
#include "internal/app/logging.hpp"

#include "internal/api/backups/backups.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>

#include "internal/aggregate/aggregate.hpp"
#include "internal/api/datatables/datatables.hpp"
#include "internal/api/health.hpp"
#include "internal/api/machines/machines.hpp"
#include "internal/api/shifts.hpp"
#include "internal/live/live.hpp"
#include "internal/logbook/changes.hpp"
#include "internal/retention/retention.hpp"
#include "internal/retention/rollup.hpp"
#include "internal/services/services.hpp"
#include "internal/store/store.hpp"
#include "internal/tablelog/manager.hpp"

namespace kel::app {
namespace {

namespace fs = std::filesystem;

// The manager as the health report reads it.
class healthView final : public api::HealthTables {
 public:
  explicit healthView(const tablelog::Manager& m) : m_(m) {}
  std::vector<api::TableStatus> Status() const override {
    std::vector<api::TableStatus> out;
    for (const tablelog::TableStatus& t : m_.Status())
      out.push_back({t.ID, t.Name, t.Status, t.RowsWritten, t.LastInsert, t.LastError});
    return out;
  }
  std::optional<api::BufferHealth> Buffer() const override {
    const tablelog::BufferHealth b = m_.Buffer();
    return api::BufferHealth{b.Bytes,       b.Rows,        b.Batches,
                             b.PendingRows, b.DroppedRows, b.SpilledRows};
  }
  bool Paused() const override { return m_.Paused(); }

 private:
  const tablelog::Manager& m_;
};

}  // namespace

loggingState::loggingState() = default;
loggingState::~loggingState() = default;

std::string ArchiveDirOf(const core::Context& ctx, store::Q& q, const std::string& root) {
  return api::BackupSettings(ctx, q).archive ? root : std::string();
}

Err StartLogging(const StepEnv& env, runState& s) {
  const core::Logger& log = env.log;
  auto l = std::make_unique<loggingState>();
  // 24. The outage buffer.
  auto buf = tablelog::OpenBuffer((fs::path(env.dataDir) / "buffer.db").string(), 0);
  if (!buf) return buf.err();
  l->buffer = std::move(*buf);
  if (const int64_t rows = l->buffer->Stats().Rows; rows > 0)
    log.Info("rows from an earlier database outage are waiting in the buffer", {{"rows", rows}});
  auto zone = aggregate::LocalZone();
  if (!zone) return Err::Wrap(zone.err(), "local time zone");

  // 26. The logging manager, its shift rule read from the settings at each check.
  store::Pool& pool = s.st->Pool();
  l->db = tablelog::PoolOf(pool);
  tablelog::Config c;
  c.DB = l->db.get();
  c.Cache = s.cache.get();
  c.Buffer = l->buffer.get();
  c.Log = log;
  c.Loc = *zone;
  // A failed read keeps the plan last read: an outage must not write shift-change rows.
  c.ShiftStart = [&pool, loc = *zone, plan = std::make_shared<api::ShiftPlan>()](
                     const core::Context& ctx, core::WallTime t) {
    return aggregate::NewBucketer("shift", loc, plan->Read(ctx, pool)).Start(t).first;
  };
  l->manager = std::make_unique<tablelog::Manager>(std::move(c));
  l->health = std::make_unique<healthView>(*l->manager);

  // The hourly summaries and the retention pass with its archives in the home folder.
  l->rollups = std::make_unique<retention::RollupJob>();
  l->rollups->DB = l->db.get();
  l->rollups->Log = log;
  l->retention = std::make_unique<retention::Job>();
  retention::Job& r = *l->retention;
  r.DB = l->db.get();
  r.Log = log;
  r.Loc = *zone;
  r.ArchiveRoot = (fs::path(env.dataDir).parent_path() / "archive").string();
  r.ArchiveKeepDays = 365;
  r.ArchiveDir = [&pool, root = r.ArchiveRoot](const core::Context& ctx) {
    return ArchiveDirOf(ctx, pool, root);
  };
  // The shift logbook's retention, the one place its guard lets a delete through.
  r.Prune.push_back([&pool](const core::Context& ctx) {
    auto n = logbook::Prune(ctx, pool);
    return retention::Pruned{"logbook_entries", n ? *n : 0, n ? Err() : n.err()};
  });
  s.logging = std::move(l);

  // Arranged before the job stop, so it runs after it: by then the service manager has
  // ended "logging" (writers stopped, the sink's last flush done).
  s.end.Add([&s, &log] {
    s.manager->Close();
    log.Info("table writers flushed");
    s.logging->buffer->Close();
  });
  return {};
}

Err StartLoggingServices(const StepEnv&, runState& s) {
  loggingState& l = *s.logging;
  tablelog::Manager& m = *l.manager;
  api::DataTables* tables = s.dataTables.get();
  api::MachineRoutes* machines = s.machines.get();
  // Attached only while the manager runs: a stopped service reads "stopped" in the list
  // and refuses snapshots as not running.
  if (Err e = s.manager->Add("logging", [&m, tables, machines](const core::Context& c) {
        m.ReloadAll();
        if (tables) tables->SetTables(&m);
        if (machines) machines->SetTables(&m);
        m.Run(c);
        if (tables) tables->SetTables(nullptr);
        if (machines) machines->SetTables(nullptr);
      }))
    return e;
  retention::Job& ret = *l.retention;
  if (Err e = s.manager->Add("retention", [&ret](const core::Context& c) { ret.Run(c); })) return e;
  retention::RollupJob& roll = *l.rollups;
  return s.manager->Add("rollups", [&roll](const core::Context& c) { roll.Run(c); });
}

std::function<void(bool)> LoggingPause(runState& s) {
  if (!s.logging) return {};
  tablelog::Manager& m = *s.logging->manager;
  return [&m](bool on) { m.SetPaused(on); };
}

std::function<int64_t()> LoggingBufferRows(runState& s) {
  if (!s.logging) return {};
  tablelog::Manager& m = *s.logging->manager;
  return [&m] { return m.Buffer().Rows; };
}

std::function<bool()> LoggingPaused(runState& s) {
  if (!s.logging) return {};
  tablelog::Manager& m = *s.logging->manager;
  return [&m] { return m.Paused(); };
}

std::function<Err(const core::Context&)> EarlyRetention(runState& s) {
  if (!s.logging) return {};
  retention::Job& r = *s.logging->retention;
  return [&r](const core::Context& ctx) { return r.RunEarly(ctx).err; };
}

const api::HealthTables* LoggingHealth(const runState& s) {
  return s.logging ? s.logging->health.get() : nullptr;
}

}  // namespace kel::app
