// A stand-in for the model's formula evaluator in the codec's tests: a fixed table of
// formula texts, passed where the codec takes its evaluator. Also the tests' shorthand
// for a codec spec.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "internal/decode/spec.hpp"

namespace kel::decode::testing {

inline Spec spec(std::string type, std::string order = "", int64_t length = 0,
                 std::string padding = "") {
  Spec s;
  s.DataType = type;
  s.ByteOrder = order;
  s.StringLength = length;
  s.StringPadding = padding;
  return s;
}

inline Result<double> FakeFormula(std::string_view formula, double v) {
  if (formula == "{value}/10") return v / 10;
  if (formula == "{value}*2") return v * 2;
  if (formula == "2*{value}+3") return 2 * v + 3;
  if (formula == "({value}-32)/1.8") return (v - 32) / 1.8;
  if (formula == "{value}*{value}") return v * v;
  if (formula == "{value}>5") return v > 5 ? 1.0 : 0.0;
  if (formula == "{value}*0") return 0.0;
  if (formula == "{value}+1e-6*{value}*{value}") return v + 1e-6 * v * v;       // nearly linear
  if (formula == "{value}+0*sqrt({value}+1)") return v + 0 * std::sqrt(v + 1);  // NaN below -1
  if (formula == "1/{value}") return 1 / v;                                     // Inf at 0
  if (formula == "nan") return std::numeric_limits<double>::quiet_NaN();
  return Err::New("fake formula: cannot evaluate");
}

}  // namespace kel::decode::testing
