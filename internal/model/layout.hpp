// The layout of an internal (software-only) machine: all its tags in one block of
// holding registers from address 0, so that the built-in simulator holds their values
// as registers and the poller reads them like any Modbus machine.
#pragma once

#include <vector>

#include "internal/model/model.hpp"

namespace kel::model {

// One group "Internal tags" (kind "holding_register") holding copies of every tag in
// order, each at the next free address, with usable byte orders, bits, scales and write
// limits; no group when there are no tags. The group keeps the first non-zero group id
// of the input, so a machine laid out again keeps its group.
std::vector<Group> LayoutInternal(const std::vector<Group>& groups);

}  // namespace kel::model
