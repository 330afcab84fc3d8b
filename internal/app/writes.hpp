// The write service's part of the run: the service over the poller, catalog, live
// cache and audit log, the access view it uses while no HMI page exists, and the views
// the API reads of it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/api/health.hpp"
#include "internal/api/writes/writes.hpp"
#include "internal/app/state.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::app {

// What the access view gives while no page is published: level 0 on every page, no
// allowed write, no actions. Only an administrator's test write reaches a machine then.
class NoPagesAccess final : public writesvc::Access {
 public:
  Result<std::optional<writesvc::AllowedWrite>> AllowedWrite(const core::Context&, std::string_view,
                                                             std::string_view, std::string_view,
                                                             bool) override {
    return std::optional<writesvc::AllowedWrite>();
  }
  Result<writesvc::Level> Level(const core::Context&, const writesvc::User&,
                                std::string_view) override {
    return writesvc::kLevelNone;
  }
  Result<std::vector<writesvc::AllowedWrite>> MomentaryActions(const core::Context&) override {
    return std::vector<writesvc::AllowedWrite>{};
  }
  Result<std::vector<writesvc::AllowedWrite>> WriteActions(const core::Context&) override {
    return std::vector<writesvc::AllowedWrite>{};
  }
};

// The write service as the health report reads it. No momentary control can be held
// yet, so there are no holds and no failed releases to list.
class WritesHealth final : public api::HealthWrites {
 public:
  explicit WritesHealth(const writesvc::Service& s) : s_(s) {}
  std::vector<api::HoldInfo> Holds() override { return {}; }
  std::vector<api::ReleaseFailure> ReleaseFailures() override { return {}; }
  bool Enabled() override { return s_.Enabled(); }

 private:
  const writesvc::Service& s_;
};

struct writeState {
  NoPagesAccess access;
  std::unique_ptr<writesvc::ExecutorOf<poller::Poller>> exec;
  std::unique_ptr<writesvc::CatalogOf<catalog::Catalog>> catalog;
  std::unique_ptr<writesvc::LiveOf<live::Cache>> live;
  std::unique_ptr<writesvc::Service> svc;
  std::unique_ptr<WritesHealth> health;
  std::unique_ptr<api::WriteRoutes> routes;
};

// The writes switch: the configured value, off when the setting writes_enabled holds
// the JSON value false (a missing or unreadable setting keeps the configured value).
bool WritesSwitch(const core::Context& ctx, store::Q& q, bool configured);

// Builds the write service after the acquisition step and hands its test-write route
// to s.routes.
Err StartWrites(const StepEnv& env, runState& s);

}  // namespace kel::app
