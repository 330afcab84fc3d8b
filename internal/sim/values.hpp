// Conversions of the simulator's values: codec values (which expressions compute too) to
// numbers, and the JSON texts of simulation settings to values. Not for other packages.
#pragma once

#include <string>
#include <string_view>

#include "internal/decode/value.hpp"

namespace kel::sim::detail {

// true 1, false 0, numbers as they are, anything else 0.
double ToFloat(const decode::Value& v);
// A JSON scalar as a value: numbers as floats, texts, booleans; null, arrays, objects
// and text that does not parse give nothing.
decode::Value FromJSON(std::string_view json);

}  // namespace kel::sim::detail
