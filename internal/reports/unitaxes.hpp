// Value axes by unit for the charts of reports and dashboards: series that measure
// different things (°C beside rpm) each get an axis of their own, named with the unit,
// instead of flat lines on a scale made for another.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "internal/platform/pdf/pdf.hpp"
#include "internal/reports/axisscale.hpp"
#include "internal/reports/pdftext.hpp"

namespace kel::reports {

// The lowest and highest value of one series; empty while it has none.
struct valueExtent {
  double lo = INFINITY, hi = -INFINITY;
  void add(double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  bool empty() const { return !(lo <= hi); }
};

struct unitAxis {
  std::string unit{};
  std::vector<size_t> series{};  // the series drawn on it, in series order
  axisScaleT scale{};
  std::string heading{};  // printed above its top tick; see headAxes
};

// One axis per unit of the series that have values, in the order the units first appear
// (units[i] and extents[i] belong to series i; a series without values is on none),
// scaled to the values of its series; withZero keeps 0 inside every axis, as bars need.
std::vector<unitAxis> unitAxes(const std::vector<std::string>& units,
                               const std::vector<valueExtent>& extents, bool withZero);

// Heads every axis: with its unit, or, for an axis without one, with the names of its
// series (names[i] is series i's), so no axis is left for the reader to guess.
void headAxes(std::vector<unitAxis>& axes, const std::vector<std::string>& names);

// The axis listing series i; null for none.
const unitAxis* axisOf(const std::vector<unitAxis>& axes, size_t i);

// The room beside a plot for n axes of `width` mm each: axis k stands on the left for an
// even k and on the right for an odd one, the first two next to the plot, the others
// outside them.
struct axisRoom {
  double left = 0, right = 0;
};
axisRoom roomFor(size_t n, double width);

// Whether any axis carries a heading, so it needs a line above the plot.
bool named(const std::vector<unitAxis>& axes);
// The line above the plot that the axis names take, in mm: a name stands over its top
// tick's label.
constexpr double kAxisNameRow = 3;

struct axesLook {
  double font = 6.5;  // points
  double width = 13;  // mm beside the plot per axis, its labels' cell 1 mm narrower
  platform::pdf::RGB text{110, 110, 110};
  platform::pdf::RGB grid{222, 226, 230};
  double gridWidth = 0.15;
};

// The height of v on an axis of a plot whose top and height are given.
double heightOf(const unitAxis& a, double v, double top, double height);

// Draws the grid lines of the first axis across the plot (left, top, width, height), and
// the tick labels of every axis beside it, at most one every 3 mm, with the axis' heading
// above its top tick (the two axes next to the plot may reach over it towards its middle
// with a long one); where there are several axes, one that holds a single series takes
// that series' colour. The writer's text colour is left at the look's.
void drawUnitAxes(platform::pdf::Writer& w, const Translator& tr, const std::vector<unitAxis>& axes,
                  const std::vector<platform::pdf::RGB>& colours, double left, double top,
                  double width, double height, const axesLook& look);

}  // namespace kel::reports
