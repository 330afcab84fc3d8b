// Reconnect now: wakes the machine's runner through the poller, when it offers that.
#include "internal/api/machines/machines.hpp"
#include "internal/api/respond.hpp"

namespace kel::api {

// 202 in every case: whether the machine exists plays no part, and nothing is audited.
void MachineRoutes::retryMachine(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // A copy: GCC 12 takes the optional's value for a pointer that may dangle.
  const int64_t machineID = *id;
  if (d_.retrier) d_.retrier->RetryMachine(machineID);
  w.WriteHeader(202);
}

}  // namespace kel::api
