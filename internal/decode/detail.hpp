// Helpers shared by the codec's own files and its tests; not for other packages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/decode/spec.hpp"
#include "internal/decode/value.hpp"

namespace kel::decode::detail {

// Encode allocates its words up front, so a spec read from outside (a huge string
// length) is refused past this many registers rather than exhausting memory.
inline constexpr int64_t kMaxEncodeRegisters = 65535;

// An error whose text is the cause's text followed by ": " and rest (the "%w: ..."
// form); the cause stays recognisable with kel::Is.
Err Wrapf(const Err& cause, std::string rest);

Result<int64_t> toInt(const Value& v);
Result<double> toFloat(const Value& v);
// The engineering value as a number; refusals wrap ErrWrongType.
Result<double> number(const Value& v);
Result<uint32_t> toBCD(int64_t n, int digits);
std::vector<uint16_t> encodeWString(std::string_view text, int64_t n, const StringPadding& pad,
                                    bool swap);

struct Range {
  double lo = 0;
  double hi = 0;
};
// The raw range of an integer codec type; 0 to 0 for any other type.
Range intRange(Type t) noexcept;

struct Linear {
  bool linear = false;
  double slope = 0;
  double intercept = 0;
};
Linear linearFormula(std::string_view formula, FormulaFunc formulas);
Result<double> invertFormula(std::string_view formula, double y, FormulaFunc formulas);
// The slope of the spec's formula when it has one and it is linear, otherwise 1.
double formulaSlope(const Spec& spec, FormulaFunc formulas);

// The widening through to_chars and from_chars that the fast path of WidenFloat32 must
// match bit for bit.
double widenFloat32Slow(float f) noexcept;

}  // namespace kel::decode::detail
