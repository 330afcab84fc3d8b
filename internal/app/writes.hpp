// The write service's part of the run: the service over the poller, catalog, live
// cache, audit log and the pages' access view, and the views the API reads of it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/api/health.hpp"
#include "internal/api/writes/channel.hpp"
#include "internal/api/writes/writes.hpp"
#include "internal/app/state.hpp"
#include "internal/store/auditqueue.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::app {

// The write service as the health report reads it.
class WritesHealth final : public api::HealthWrites {
 public:
  explicit WritesHealth(const writesvc::Service& s) : s_(s) {}
  std::vector<api::HoldInfo> Holds() override;
  std::vector<api::ReleaseFailure> ReleaseFailures() override;
  bool Enabled() override { return s_.Enabled(); }

 private:
  const writesvc::Service& s_;
};

// The live-channel hub as the service's banner sender. The hub is made after the
// service, by the API step; no banner can be due before any hold exists.
class HubBanners final : public writesvc::Notifier {
 public:
  explicit HubBanners(const runState& s) : s_(s) {}
  void Banner(std::string_view level, std::string_view text,
              const std::vector<int64_t>& tagIDs) override;

 private:
  const runState& s_;
};

// The guard of the managed service "polling": data collection keeps running while a
// momentary control is held, since the release goes out through it.
Err PollingGuard(const writesvc::Service& s);

struct writeState {
  // Audit entries of writes kept on disk while the database is away.
  std::unique_ptr<store::AuditQueue> auditQueue;
  std::unique_ptr<writesvc::ExecutorOf<poller::Poller>> exec;
  std::unique_ptr<writesvc::CatalogOf<catalog::Catalog>> catalog;
  std::unique_ptr<writesvc::LiveOf<live::Cache>> live;
  std::unique_ptr<HubBanners> banners;
  std::unique_ptr<writesvc::Service> svc;
  std::unique_ptr<WritesHealth> health;
  std::unique_ptr<api::WriteRoutes> routes;
  std::unique_ptr<api::ChannelWrites> channel;  // the hub's write service
};

// The writes switch: the configured value, off when the setting writes_enabled holds
// the JSON value false (a missing or unreadable setting keeps the configured value).
bool WritesSwitch(const core::Context& ctx, store::Q& q, bool configured);

// Builds the write service after the acquisition step, hands its test-write route to
// s.routes and its channel adapter to the hub, and takes the release of held controls
// at every stop (unless a test seam set one). The access view is the pages' one unless
// the hooks name another (a test seam).
Err StartWrites(const StepEnv& env, runState& s);

// The watchdog (every 50 ms), the restart release (every 500 ms) and the drain of the
// audit queue (every second) as supervised background jobs; once the job context exists.
void StartWriteJobs(const StepEnv& env, runState& s);

// Appends what waits in q whenever the database answers, checking every period, and
// logs once per outage how many entries waited; until ctx ends.
void DrainAuditQueue(const core::Context& ctx, store::AuditQueue& q, store::Q& db,
                     const core::Logger& log, core::Duration every);

}  // namespace kel::app
