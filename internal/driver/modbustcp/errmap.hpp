// Modbus failures as the shared driver error codes of the acquisition engine, with
// the sentence that tells the operator what to check: one table, which the driver wraps
// in its driver error.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"

namespace kel::driver::modbustcp {

struct DriverFailure {
  std::string_view Code;
  std::string Message;
};

// Serial lines get their own hints for time-outs and unknown failures.
enum class LinkKind { Network, Serial };

// The first matching row of the table in errmap.cpp decides; a row naming an error
// value matches err or anything that wraps it. Never fails: the last row is UNKNOWN
// with "Unexpected error: <text>". (An error that already is a driver error is the
// driver's business and should be passed through before calling this.)
DriverFailure MapDriverError(const Err& err, LinkKind kind);

}  // namespace kel::driver::modbustcp
