// The plant's shift list as every shift rule reads it: the setting "shifts" when it is
// valid, else three shifts A, B and C from 06:00, 14:00 and 22:00.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::store {
class Q;
}

namespace kel::api {

// Never fails: a missing, unreadable or invalid setting gives the default list.
std::vector<aggregate::ShiftDef> Shifts(const core::Context& ctx, store::Q& q);

// The stored list, the default list when none is stored or it is invalid; an error only
// when the settings could not be read.
Result<std::vector<aggregate::ShiftDef>> ReadShifts(const core::Context& ctx, store::Q& q);

// The shift list for a rule read again and again (the logging's shift check): a read error
// keeps the list last read, so a database outage does not swap in the default plan. The
// default list serves only until a first read succeeds. Safe from any thread.
class ShiftPlan {
 public:
  std::vector<aggregate::ShiftDef> Read(const core::Context& ctx, store::Q& q);

 private:
  std::mutex mu_;
  std::optional<std::vector<aggregate::ShiftDef>> last_;
};

}  // namespace kel::api
