// The record-table part of the run: the record routes over the pool, the access view
// and the server's local zone.
#pragma once

#include <memory>

#include "internal/api/records/records.hpp"
#include "internal/app/state.hpp"

namespace kel::app {

struct recordState {
  std::unique_ptr<api::RecordAccess> access;
  std::unique_ptr<api::Records> routes;
};

// After the page view and the API server: the record-table routes.
Err StartRecords(const StepEnv& env, runState& s);

}  // namespace kel::app
