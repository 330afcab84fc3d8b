/*
 * Checks the axis from range to labels: a table of inputs runs through scaleFor and ticks(), then
 * single values through the rounding, step and label functions. The cases cover plain, flat and
 * infinite ranges and fixed bounds.
 */
#include "internal/reports/axisscale.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kel::reports {
namespace {

TEST(AxisScale, Scales) {
  struct Case {
    std::string mode;
    std::optional<double> min, max, step;
    double lo, hi;
    axisScaleT want;
    std::vector<double> ticks;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The last case repeats the fixed bounds 5 and 97 under "auto", where they must have no effect;
  // under "manual" they stay as first and last tick although neither is a multiple of 20.
  const std::vector<Case> cases = {
      {"", {}, {}, {}, 0, 100, {0, 100, 20}, {0, 20, 40, 60, 80, 100}},
      {"", {}, {}, {}, 3, 3, {2.7, 3.3, 0.1}, {2.7, 2.8, 2.9, 3, 3.1, 3.2, 3.3}},
      {"", {}, {}, {}, 0, 0, {-1, 1, 0.5}, {-1, -0.5, 0, 0.5, 1}},
      {"manual", 5, 97, {}, 0, 100, {5, 97, 20}, {5, 20, 40, 60, 80, 97}},
      {"", {}, {}, {}, 0, inf, {0, 1, 0.2}, {0, 0.2, 0.4, 0.6, 0.8, 1}},
      {"auto", 5, 97, {}, 0, 100, {0, 100, 20}, {0, 20, 40, 60, 80, 100}},
  };
  for (const auto& c : cases) {
    axisScaleT s = scaleFor(c.mode, c.min, c.max, c.step, c.lo, c.hi);
    EXPECT_DOUBLE_EQ(s.lower, c.want.lower) << c.lo << " " << c.hi;
    EXPECT_DOUBLE_EQ(s.upper, c.want.upper) << c.lo << " " << c.hi;
    EXPECT_DOUBLE_EQ(s.step, c.want.step) << c.lo << " " << c.hi;
    // Compares the ticks exactly, which works because roundAxis brings each computed one back to
    // the double nearest its short decimal form.
    EXPECT_EQ(s.ticks(), c.ticks) << c.lo << " " << c.hi;
  }
  EXPECT_EQ(roundAxis(0.1 + 0.2), 0.3);
  EXPECT_EQ(niceStep(5, 92), 20);
}

TEST(AxisScale, Texts) {
  EXPECT_EQ(tickText(1500000, 500000), "1.5M");
  EXPECT_EQ(tickText(0.3, 0.1), "0.3");
  EXPECT_EQ(tickText(2, 0.25), "2.00");
  EXPECT_EQ(tickText(4000000, 2000000), "4.0M");
  EXPECT_EQ(shortNum(2500000), "2.5M");
  EXPECT_EQ(shortNum(12345), "12.3k");
  EXPECT_EQ(shortNum(250.4), "250");
  EXPECT_EQ(shortNum(7), "7");
  EXPECT_EQ(shortNum(3.14159), "3.1");
}

}  // namespace
}  // namespace kel::reports
