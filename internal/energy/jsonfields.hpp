// JSON output helpers the energy files share.
#pragma once

#include <optional>
#include <string_view>

#include "internal/core/json.hpp"

namespace kel::energy::detail {

// k with v's value, or null when v is empty.
template <class T>
void optField(core::JsonWriter& w, std::string_view k, const std::optional<T>& v) {
  w.Key(k);
  if (v)
    w.Value(*v);
  else
    w.Null();
}

}  // namespace kel::energy::detail
