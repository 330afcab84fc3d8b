// The small pieces through which Run connects subsystems that do not know each other:
// the API's catalog reloader, machine states and configuration listener over the
// catalog, the live cache and the poller; the simulator host's machine source over the
// store; the formula lookup over the catalog and the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/api/channel.hpp"
#include "internal/api/identity.hpp"
#include "internal/calc/expr.hpp"
#include "internal/simhost/host.hpp"

namespace kel::catalog {
class Catalog;
}
namespace kel::live {
class Cache;
}
namespace kel::store {
class Q;
}

namespace kel::app {

class CatalogReloader final : public api::CatalogReloader {
 public:
  explicit CatalogReloader(catalog::Catalog& c) : c_(c) {}
  Err Reload(const core::Context& ctx) override;

 private:
  catalog::Catalog& c_;
};

class LiveStates final : public api::MachineStates {
 public:
  explicit LiveStates(const live::Cache& c) : c_(c) {}
  std::optional<api::LiveMachineStatus> MachineStatus(int64_t machineID) const override;

 private:
  const live::Cache& c_;
};

// Told of machine changes; forwards to fn (the poller's MachineChanged).
class ConfigForwarder final : public api::ConfigListener {
 public:
  explicit ConfigForwarder(std::function<void(int64_t)> fn) : fn_(std::move(fn)) {}
  void MachineChanged(int64_t machineID) override {
    if (fn_) fn_(machineID);
  }

 private:
  std::function<void(int64_t)> fn_;
};

// The simulated machines of the store for the simulator host.
class StoreSimMachines final : public simhost::Machines {
 public:
  Result<std::vector<simhost::SimulatedMachine>> Simulated(const core::Context& ctx,
                                                           store::Q& q) override;
  Result<model::Machine> Get(const core::Context& ctx, store::Q& q, int64_t id) override;
};

// The formula lookup of calc tags: the name in lower case as a tag path of the current
// catalog snapshot; the latest value only while its quality is "good".
calc::Lookup FormulaLookup(const catalog::Catalog& cat, const live::Cache& cache);

}  // namespace kel::app
