// Builders of catalogue rows for other packages' tests.
#pragma once

#include <string>

#include "internal/catalog/catalog.hpp"

namespace kel::catalog::testing {

// A tag of machine with its data type set both ways (the codec spec and the row's own).
inline Tag TestTag(int64_t id, int64_t machine, std::string name, std::string type) {
  Tag t;
  t.ID = id;
  t.MachineID = machine;
  t.Name = std::move(name);
  t.Spec.DataType = type;
  t.DataType = type;
  return t;
}

}  // namespace kel::catalog::testing
