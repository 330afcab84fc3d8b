/*
 * Turns a data range and optional fixed bounds into a chart axis, then into tick values and short
 * labels. scaleFor settles the bounds, takes a step from niceStep unless a manual one is given,
 * and moves each bound that isn't fixed out to a multiple of the step. ticks() walks the result,
 * and tickText derives its decimals from the same step. Computed bounds and ticks pass through
 * roundAxis, so that floating-point residue doesn't reach comparisons or labels.
 */
#include "internal/reports/axisscale.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

namespace kel::reports {

double roundAxis(double v) {
  if (!std::isfinite(v)) return v;
  char buf[64];
  // Printing to 12 digits and reading back drops the residue: 0.1 + 0.2 becomes exactly 0.3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 12);
  double back = v;
  if (r.ec != std::errc() || std::from_chars(buf, r.ptr, back).ec != std::errc()) return v;
  // Negative zero compares equal to 0 and leaves as plain 0.
  return back == 0 ? 0.0 : back;
}

double niceStep(double n, double span) {
  // For span 92 and n 5, x is 18.4, p is 10 and f is 1.84, which picks 2 and gives 20.
  const double x = std::fabs(span) / n;
  // Written as a negation so that NaN also falls back to 1.
  if (!(x > 0) || std::isinf(x)) return 1;
  const double p = std::pow(10.0, std::floor(std::log10(x)));
  const double f = x / p + 1e-9;
  const double m = f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10;
  return roundAxis(p * m);
}

axisScaleT scaleFor(std::string_view mode, std::optional<double> min, std::optional<double> max,
                    std::optional<double> step, double lo, double hi) {
  // An empty mode counts as manual once a bound or step is given; any other mode, such as "auto",
  // ignores all three.
  const bool manual = mode == "manual" || (mode.empty() && (min || max || step));
  bool fixLo = false, fixHi = false;
  if (manual && min) {
    lo = *min;
    fixLo = true;
  }
  if (manual && max) {
    hi = *max;
    fixHi = true;
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    lo = 0;
    hi = 1;
  }
  if (lo > hi) std::swap(lo, hi);
  // A flat range needs width: 3 to 3 is padded by 0.3 to 2.7 and 3.3, unless a bound is fixed.
  if (lo == hi) {
    const double pad = hi == 0 ? 1 : 0.1 * std::fabs(hi);
    if (!fixLo) lo -= pad;
    if (!fixHi) hi += pad;
  }
  double s = manual && step && *step > 0 ? *step : niceStep(5, hi - lo);
  if (!(s > 0) || !std::isfinite(s)) s = 1;
  axisScaleT out{lo, hi, s};
  // The 1e-9 keeps a bound that is already a multiple, give or take rounding, from moving out one
  // step more.
  if (!fixLo) out.lower = roundAxis(std::floor(lo / s + 1e-9) * s);
  if (!fixHi) out.upper = roundAxis(std::ceil(hi / s - 1e-9) * s);
  // Reached when both bounds are fixed alike: 5 and 5 become 5 and 6.
  if (out.lower >= out.upper) out.upper = roundAxis(out.lower + s);
  return out;
}

std::vector<double> axisScaleT::ticks() const {
  std::vector<double> out;
  const double s = step > 0 ? step : 1;
  const double m = std::ceil(lower / s - 1e-9) * s;
  const double tol = 1e-6 * s;
  // A fixed lower bound between multiples gets its own tick: for 5 with step 20, m is 20, so 5
  // goes first.
  if (m > lower + tol) out.push_back(lower);
  // The size limit ends the walk when a tiny manual step meets a wide range.
  for (int i = 0; out.size() < 200; ++i) {
    double v = roundAxis(m + i * s);
    if (v > upper + tol) break;
    if (v == 0) v = 0;
    out.push_back(v);
  }
  if (out.empty() || upper > out.back() + tol) out.push_back(upper);
  return out;
}

std::string shortNum(double x) {
  const double a = std::fabs(x);
  if (a >= 1000000) return fmt::format("{:.1f}M", x / 1000000);
  if (a >= 10000) return fmt::format("{:.1f}k", x / 1000);
  if (a >= 100 || x == std::trunc(x)) return fmt::format("{:.0f}", x);
  if (a >= 1) return fmt::format("{:.1f}", x);
  return fmt::format("{:.2f}", x);
}

std::string tickText(double v, double step) {
  // Finds the fewest decimals that show the step exactly: 0.25 becomes whole at k = 2, so 2 prints
  // as "2.00". Six is the limit.
  int d = 6;
  for (int k = 0; k <= 6; ++k) {
    const double t = step * std::pow(10.0, k);
    if (std::fabs(t - std::round(t)) < 1e-9) {
      d = k;
      break;
    }
  }
  if (d == 0 && std::fabs(v) >= 1000000) return shortNum(v);
  std::string s = fmt::format("{:.{}f}", v, d);
  // A tiny negative value can print as "-0.0"; the sign goes when only zeros are left.
  if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);
  return s;
}

}  // namespace kel::reports
