// The write service step: the writes switch, then the service over the poller, the
// catalog, the live cache, the audit log, the shared password re-check throttle and the
// remote-control gate.
#include "internal/app/writes.hpp"

#include <boost/json/value.hpp>

#include <filesystem>

#include "internal/api/accounts/auth.hpp"
#include "internal/api/hub.hpp"
#include "internal/app/heartbeat.hpp"
#include "internal/auth/auth.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/config/files.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/live/live.hpp"
#include "internal/poller/poller.hpp"
#include "internal/services/events.hpp"
#include "internal/services/services.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
constexpr core::Duration kWatchdogEvery = 50ms;
constexpr core::Duration kRestartReleaseEvery = 500ms;
constexpr core::Duration kAuditDrainEvery = 1s;
constexpr core::Duration kAuditDrainLimit = 30s;
}  // namespace

bool WritesSwitch(const core::Context& ctx, store::Q& q, bool configured) {
  Result<std::optional<std::string>> raw = store::GetSetting(ctx, q, "writes_enabled");
  if (!raw || !*raw) return configured;
  Result<boost::json::value> v = core::ParseJSON(**raw);
  // Only a stored false overrides; a stored true does not switch on a configured false.
  if (v && v->is_bool() && !v->get_bool()) return false;
  return configured;
}

Err StartWrites(const StepEnv& env, runState& s) {
  const config::WritesConfig& wc = env.cfg.Writes;
  store::Pool& pool = s.st->Pool();
  s.writes = std::make_unique<writeState>();
  writeState& w = *s.writes;
  w.exec = std::make_unique<writesvc::ExecutorOf<poller::Poller>>(*s.poller);
  w.catalog = std::make_unique<writesvc::CatalogOf<catalog::Catalog>>(*s.cat);
  w.live = std::make_unique<writesvc::LiveOf<live::Cache>>(*s.cache);

  // 20. The writes switch.
  writesvc::Deps d;
  d.Config.Enabled = WritesSwitch(env.ctx, pool, wc.Enabled);
  // 22. The service; the other settings keep the service's defaults.
  d.Config.MaxPerUserPerSec = static_cast<int>(wc.MaxPerUserPerSec);
  d.Config.MaxPerTagPerSec = static_cast<int>(wc.MaxPerTagPerSec);
  d.Config.HeartbeatTimeout = std::chrono::milliseconds(wc.MomentaryHeartbeatTimeoutMs);
  d.Config.MaxHold = std::chrono::milliseconds(wc.MomentaryMaxHoldMs);
  d.Config.OverwriteCheck = 3s;
  d.Access = env.hooks.writeAccess ? env.hooks.writeAccess : s.screenAccess;
  d.Exec = w.exec.get();
  d.Catalog = w.catalog.get();
  d.Live = w.live.get();
  d.Log = env.log;
  // Every change that reached a device is audited, also while the database is away.
  if (Err e = config::detail::MkdirAll(env.dataDir)) return Err::Wrap(e, "create data dir");
  auto queue = store::AuditQueue::Open((fs::path(env.dataDir) / "audit.queue").string());
  if (!queue) return queue.err();
  w.auditQueue = std::move(*queue);
  if (const size_t n = w.auditQueue->Waiting(); n > 0)
    env.log.Info("audit entries from an earlier database outage are waiting", {{"count", n}});
  d.Audit = [&pool, &q = *w.auditQueue, &log = env.log](const core::Context& ctx,
                                                        const store::AuditEvent& ev) {
    const bool waited = q.Waiting() > 0;
    kel::Err e = q.Append(ctx, pool, ev);
    if (!e && !waited && q.Waiting() > 0)
      log.Warn("database unavailable: audit entries are kept on disk until it answers");
    return e;
  };
  // The accounts exist once the API step ran, before any request can ask.
  d.VerifyPassword = [&s](const core::Context& ctx, int64_t userID, std::string_view password) {
    return s.accounts && s.accounts->CheckPasswordLimited(ctx, *s.rechecks, userID, password);
  };
  d.Remote = api::RemoteWriteGate(pool, s.totpBox);
  // A recipe load a crash cut short shows as such, with the values that went out.
  d.LoadJournalDir = (fs::path(env.dataDir) / "recipe-loads").string();
  for (const writesvc::InterruptedLoad& l :
       writesvc::TakeInterruptedLoads(d.LoadJournalDir, env.log)) {
    env.log.Warn("a recipe load was cut short by the last stop", {{"detail", l.Detail}});
    if (s.recorder)
      s.recorder->Record(
          MakeEvent("service", "recipes", "load_interrupted", l.Detail, l.User, l.At));
  }
  // 37. The hub sends the service's banners.
  w.banners = std::make_unique<HubBanners>(s);
  d.Notifier = w.banners.get();
  // Inside a pair only the Active writes, and not once a switchover was accepted.
  d.Active = env.writesAllowed;
  w.svc = writesvc::New(std::move(d));
  w.health = std::make_unique<WritesHealth>(*w.svc);
  w.routes = std::make_unique<api::WriteRoutes>(w.svc.get());
  w.routes->Register(s.routes);
  w.channel = std::make_unique<api::ChannelWrites>(*w.svc);

  // Shut-down step 2 on every way out of Run: every hold released, running writes
  // given the wait to finish.
  if (!s.releaseHolds) {
    writesvc::Service& svc = *w.svc;
    s.releaseHolds = [&svc](const core::Context& ctx, core::Duration wait) {
      svc.Shutdown(ctx, wait);
    };
  }
  return {};
}

void StartWriteJobs(const StepEnv& env, runState& s) {
  writesvc::Service& svc = *s.writes->svc;
  // 42. The watchdog and the restart release.
  StartJob(s, env.log, [&svc](const core::Context& c) { svc.Run(c, kWatchdogEvery); });
  StartJob(s, env.log,
           [&svc](const core::Context& c) { svc.ReleaseOnRestart(c, kRestartReleaseEvery); });
  store::AuditQueue& q = *s.writes->auditQueue;
  store::Pool& pool = s.st->Pool();
  StartJob(s, env.log, [&q, &pool, &log = env.log](const core::Context& c) {
    DrainAuditQueue(c, q, pool, log, kAuditDrainEvery);
  });
}

void DrainAuditQueue(const core::Context& ctx, store::AuditQueue& q, store::Q& db,
                     const core::Logger& log, core::Duration every) {
  // Counted over one outage, however often the database came and went meanwhile.
  int64_t appended = 0;
  int64_t aside = 0;
  while (core::RealClock().Sleep(ctx, every)) {
    if (q.Waiting() == 0) continue;
    // A database that hangs ends the round; the next one starts on a fresh connection.
    auto [dctx, cancel] = core::WithTimeout(ctx, kAuditDrainLimit);
    store::AuditQueue::Drained d = q.Drain(dctx, db);
    cancel();
    appended += d.appended;
    aside += d.setAside;
    if (d.err || q.Waiting() > 0) continue;
    if (aside > 0)
      log.Error("audit entries the database refused were set aside",
                {{"count", aside}, {"file", "audit.queue.bad"}});
    log.Info("audit entries kept during the database outage appended", {{"count", appended}});
    appended = 0;
    aside = 0;
  }
}

std::vector<api::HoldInfo> WritesHealth::Holds() {
  std::vector<api::HoldInfo> out;
  for (const writesvc::HoldInfo& h : s_.Holds())
    out.push_back(api::HoldInfo{h.HoldID, h.User, h.Tag, h.Since, h.Deadline});
  return out;
}

std::vector<api::ReleaseFailure> WritesHealth::ReleaseFailures() {
  std::vector<api::ReleaseFailure> out;
  for (const writesvc::ReleaseFailure& f : s_.ReleaseFailures())
    out.push_back(api::ReleaseFailure{f.TagID, f.Tag, f.Text, f.Since});
  return out;
}

void HubBanners::Banner(std::string_view level, std::string_view text,
                        const std::vector<int64_t>& tagIDs) {
  if (s_.hub) s_.hub->Banner(level, text, tagIDs);
}

Err PollingGuard(const writesvc::Service& s) {
  if (s.Holds().empty()) return {};
  return services::Refused(
      "A held control is active. Data collection can stop when it is released.");
}

}  // namespace kel::app
