// The value axis of the dashboard charts: round bounds and steps, tick values and their
// labels. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::reports {

struct axisScaleT {
  double lower = 0, upper = 1, step = 1;
  // The multiples of step between the bounds, a fixed bound that is none of them
  // included; at most 200 and the upper bound.
  std::vector<double> ticks() const;
};

// 1, 2 or 5 times a power of ten near span / n.
double niceStep(double n, double span);
// Rounded to 12 significant digits.
double roundAxis(double v);
axisScaleT scaleFor(std::string_view mode, std::optional<double> min, std::optional<double> max,
                    std::optional<double> step, double lo, double hi);
std::string tickText(double v, double step);
std::string shortNum(double x);

}  // namespace kel::reports
