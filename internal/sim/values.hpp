// Conversions between the value kinds the simulator meets: codec values, expression
// results and the JSON texts of simulation settings. Not for other packages.
#pragma once

#include <string>
#include <string_view>

#include "internal/calc/value.hpp"
#include "internal/decode/value.hpp"

namespace kel::sim::detail {

// The default text form of a value (%v): numbers in their shortest form, booleans as
// true/false, nothing as "<nil>".
std::string ValueText(const decode::Value& v);
// true 1, false 0, numbers as they are, anything else 0.
double ToFloat(const decode::Value& v);
decode::Value FromCalc(const calc::Value& v);
// A codec value as an expression operand; nothing stays nothing.
calc::Value ToCalc(const decode::Value& v);
// A JSON scalar as a value: numbers as floats, texts, booleans; null, arrays, objects
// and text that does not parse give nothing.
decode::Value FromJSON(std::string_view json);

}  // namespace kel::sim::detail
