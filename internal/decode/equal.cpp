// The read-back comparison of a write (Equal) and the linearity test that decides
// whether a tag formula can be reversed for a write.
#include <algorithm>
#include <cmath>

#include "internal/decode/decode.hpp"
#include "internal/decode/detail.hpp"

namespace kel::decode {
namespace detail {

Linear linearFormula(std::string_view formula, FormulaFunc formulas) {
  if (!formulas) return {};
  const Result<double> b = formulas(formula, 0);
  const Result<double> c = formulas(formula, 1);
  if (!b || !c) return {};
  const double slope = *c - *b;
  if (slope == 0 || !std::isfinite(slope) || !std::isfinite(*b)) return {};
  static constexpr double kPoints[] = {-37.25, 0.5, 2, 255, 12345.678, -98765.4};
  for (double x : kPoints) {
    const Result<double> y = formulas(formula, x);
    if (!y) return {};
    const double expected = x * slope + *b;
    const double tol = 1e-9 * std::max({1.0, std::fabs(*y), std::fabs(expected)});
    // Written as "not within" so that a NaN at a test point also means not linear.
    if (!(std::fabs(*y - expected) <= tol)) return {};
  }
  return {true, slope, *b};
}

Result<double> invertFormula(std::string_view formula, double y, FormulaFunc formulas) {
  const Linear l = linearFormula(formula, formulas);
  if (!l.linear) return ErrNotInvertible();
  return (y - l.intercept) / l.slope;
}

double formulaSlope(const Spec& spec, FormulaFunc formulas) {
  if (spec.Formula.empty()) return 1;
  const Linear l = linearFormula(spec.Formula, formulas);
  return l.linear ? l.slope : 1;
}

}  // namespace detail

bool FormulaInvertible(std::string_view formula, FormulaFunc formulas) {
  return formula.empty() || detail::linearFormula(formula, formulas).linear;
}

bool Equal(const Value& written, const Value& readBack, const Spec& spec, FormulaFunc formulas) {
  const Type type = spec.DataType.Id();
  if (type == Type::BOOL)
    return written.IsBool() && readBack.IsBool() && written.Bool() == readBack.Bool();
  if (spec.DataType.IsText())
    return written.IsString() && readBack.IsString() && written.String() == readBack.String();

  const Result<double> ra = detail::number(written), rb = detail::number(readBack);
  if (!ra || !rb) return false;
  const double a = *ra, b = *rb;
  if (std::isnan(a) || std::isnan(b)) return false;
  // An infinity is near nothing but itself (the relative tolerance would grow with it).
  if (std::isinf(a) || std::isinf(b)) return a == b;
  const double d = std::fabs(a - b);
  const double s = std::fabs(spec.scale() * detail::formulaSlope(spec, formulas));
  switch (type) {
    case Type::FLOAT32:
      return d <= std::max(1e-6 * std::max(std::fabs(a), std::fabs(b)), 1e-6 * s);
    case Type::FLOAT64:
      return d <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
    case Type::DATETIME:
      return d < 1000;
    default:
      return d <= 0.5 * s + 1e-9;
  }
}

}  // namespace kel::decode
