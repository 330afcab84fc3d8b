// JSON of the maintenance records, for the maintenance handlers.
#pragma once

#include <string>

#include "internal/core/json.hpp"
#include "internal/maintenance/plans.hpp"
#include "internal/maintenance/workorders.hpp"

namespace kel::api::maintenance_detail {

template <class T>
std::string toJSON(const T& v) {
  std::string out;
  core::JsonWriter w(out);
  maintenance::WriteJSON(w, v);
  return out;
}

}  // namespace kel::api::maintenance_detail
