// Small helpers the parser, the evaluator and the value conversions share.
#pragma once

#include <limits>

namespace kel::calc::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace kel::calc::detail
