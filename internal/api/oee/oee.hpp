// The OEE routes of the runtime: the plant overview and the machine and line details,
// computed per machine behind a small cache, and the supervisors' OEE set-up.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/live/live.hpp"
#include "internal/oee/config.hpp"
#include "internal/oee/periods.hpp"

namespace date {
class time_zone;
}
namespace kel::store {
class Q;
}

namespace kel::api {

class RouteSet;

// One machine over one period.
struct machineOEE {
  oee::Bucket Total;
  std::vector<oee::Bucket> Hours;
  std::vector<oee::Stop> Stops;
  std::vector<std::string> Missing;
};

// Results by (machine, period start s, period end s). One computation runs per key at a
// time; the map is swept of entries older than 300 s when a new key joins more than 1000.
class oeeCache {
 public:
  using Key = std::tuple<int64_t, int64_t, int64_t>;
  Result<machineOEE> get(const Key& k, core::Duration maxAge, const core::Clock& clock,
                         const std::function<Result<machineOEE>()>& compute);
  void clear();
  size_t size() const;

 private:
  struct entry {
    std::mutex mu;
    // Nanoseconds since the epoch: the insertion, then the end of each computation. Read
    // by the sweep without the entry's mutex, which a computation may hold for long.
    std::atomic<int64_t> at{0};
    std::optional<machineOEE> val;
    kel::Err err;
  };
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<entry>> entries_;
};

struct OEEDeps {
  store::Q* db = nullptr;                // the pool
  const date::time_zone* loc = nullptr;  // the plant's zone
  // The newest value of a tag; empty: no live cache.
  std::function<std::optional<live::Value>(int64_t)> latest;
};

class OEERoutes {
 public:
  // srv and deps must outlive the value.
  OEERoutes(Server& srv, OEEDeps deps);
  OEERoutes(const OEERoutes&) = delete;
  OEERoutes& operator=(const OEERoutes&) = delete;

  void Register(RouteSet& s);

  void oeeOverview(Response& w, Request& r);
  void oeeMachine(Response& w, Request& r);
  void oeeLine(Response& w, Request& r);
  void oeeConfig(Response& w, Request& r);
  void putOEEConfig(Response& w, Request& r);
  void deleteOEEConfig(Response& w, Request& r);
  void putOEESettings(Response& w, Request& r);

  // How many computations ran (the cache's test seam).
  int computations() const { return computations_.load(); }

 private:
  std::optional<oee::Period> oeePeriod(Response& w, const Request& r,
                                       const std::vector<aggregate::ShiftDef>& shifts,
                                       core::WallTime now);
  Result<machineOEE> machineResult(const core::Context& ctx,
                                   const std::vector<aggregate::ShiftDef>& shifts,
                                   core::WallTime now, const oee::Machine& m, const oee::Period& p);
  Result<machineOEE> compute(const core::Context& ctx,
                             const std::vector<aggregate::ShiftDef>& shifts, core::WallTime now,
                             const oee::Machine& m, const oee::Period& p);
  void writeView(core::JsonWriter& j, const oee::Machine& m, const machineOEE& res,
                 core::WallTime now) const;
  std::vector<oee::Stop> liveReason(std::vector<oee::Stop> stops, const oee::Machine& m) const;
  void oeeDetailFor(Response& w, Request& r, const std::function<bool(const oee::Machine&)>& pick,
                    std::optional<std::string> name);

  Server& srv_;
  OEEDeps d_;
  oeeCache cache_;
  std::atomic<int> computations_{0};
};

}  // namespace kel::api
