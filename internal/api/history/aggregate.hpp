// Tag aggregates: one value per hour, shift, day, week or month of a tag's logged
// history, for administrators, API keys and (behind the access view) operators.
#pragma once

#include <atomic>

#include "internal/api/api.hpp"
#include "internal/api/history/history.hpp"
#include "internal/core/clock.hpp"

namespace date {
class time_zone;
}

namespace kel::api {

// Borrowed: the application keeps each alive while the server runs.
struct AggregateDeps {
  store::Q* db = nullptr;                // the pool
  const date::time_zone* loc = nullptr;  // the server's zone; none: UTC
  const core::Clock* clock = nullptr;    // none: the real clock
};

class Aggregates {
 public:
  Aggregates(Server& srv, AggregateDeps deps);
  Aggregates(const Aggregates&) = delete;
  Aggregates& operator=(const Aggregates&) = delete;

  // tagAggregate and appTagAggregate. The operator route waits for the access view:
  // until SetAccess it answers 503 SERVICE_STARTING.
  void Register(RouteSet& s);
  void SetAccess(const HistoryAccess* a) { access_.store(a); }

  void tagAggregate(Response& w, Request& r);
  void appTagAggregate(Response& w, Request& r);

 private:
  Server& srv_;
  AggregateDeps d_;
  std::atomic<const HistoryAccess*> access_{nullptr};
};

// True when err is none; otherwise answers a failure of the history load (404
// NOT_STORED, 422 on "from" for a refusal of the range or the column, else the common
// failure answer) and gives false.
bool summaryError(Server& srv, Response& w, const Request& r, const kel::Err& err);

}  // namespace kel::api
