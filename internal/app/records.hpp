// The production records of the run: the record-table routes over the pool, the access
// view and the server's local zone, and the shift logbook's routes.
#pragma once

#include <memory>

#include "internal/api/logbook/logbook.hpp"
#include "internal/api/records/records.hpp"
#include "internal/app/state.hpp"

namespace kel::app {

struct recordState {
  std::unique_ptr<api::RecordAccess> access;
  std::unique_ptr<api::Records> routes;
  std::unique_ptr<api::Logbook> logbook;  // the shift logbook's routes
};

// After the page view and the API server: the record-table and shift logbook routes.
Err StartRecords(const StepEnv& env, runState& s);

}  // namespace kel::app
