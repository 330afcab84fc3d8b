// Value axes by unit: grouping the series, their scales, and the labels beside the plot.
#include "internal/reports/unitaxes.hpp"

#include <algorithm>
#include <optional>

namespace kel::reports {

// Axes come out in the order in which their units first appear, and each keeps the indexes of its
// series. Series without values are left out and so belong to no axis; a missing unit counts as
// the empty one, which has an axis of its own.
std::vector<unitAxis> unitAxes(const std::vector<std::string>& units,
                               const std::vector<valueExtent>& extents, bool withZero) {
  std::vector<unitAxis> out;
  // Runs parallel to out: entry k is the extent of all series on axis k, so both must grow
  // together.
  std::vector<valueExtent> range;
  for (size_t i = 0; i < extents.size(); ++i) {
    if (extents[i].empty()) continue;
    const std::string unit = i < units.size() ? units[i] : std::string();
    auto it =
        std::find_if(out.begin(), out.end(), [&](const unitAxis& a) { return a.unit == unit; });
    if (it == out.end()) {
      out.push_back({unit, {}, {}});
      range.emplace_back();
      // push_back may move the elements, so the iterator is taken afresh.
      it = out.end() - 1;
    }
    it->series.push_back(i);
    valueExtent& r = range[static_cast<size_t>(it - out.begin())];
    r.add(extents[i].lo);
    r.add(extents[i].hi);
  }
  for (size_t k = 0; k < out.size(); ++k) {
    if (withZero) range[k].add(0);
    const double lo = range[k].lo, hi = range[k].hi;
    axisScaleT& sc = out[k].scale;
    sc = scaleFor("", std::nullopt, std::nullopt, std::nullopt, lo, hi);
    // Values that never cross zero get no tick beyond it (a pump at rest reads 0 to 1).
    if (lo >= 0 && sc.lower < 0)
      sc = scaleFor("manual", 0.0, std::nullopt, std::nullopt, lo, hi);
    else if (hi <= 0 && sc.upper > 0)
      sc = scaleFor("manual", std::nullopt, 0.0, std::nullopt, lo, hi);
  }
  return out;
}

void headAxes(std::vector<unitAxis>& axes, const std::vector<std::string>& names) {
  for (unitAxis& a : axes) {
    a.heading = a.unit;
    if (!a.heading.empty()) continue;
    for (size_t i : a.series)
      if (i < names.size() && !names[i].empty())
        a.heading += (a.heading.empty() ? "" : ", ") + names[i];
  }
}

const unitAxis* axisOf(const std::vector<unitAxis>& axes, size_t i) {
  for (const unitAxis& a : axes)
    if (std::find(a.series.begin(), a.series.end(), i) != a.series.end()) return &a;
  return nullptr;
}

// Axes alternate between the sides beginning on the left, which gets the odd one: three axes of
// width 12 need 24 on the left and 12 on the right.
axisRoom roomFor(size_t n, double width) {
  return {width * static_cast<double>((n + 1) / 2), width * static_cast<double>(n / 2)};
}

bool named(const std::vector<unitAxis>& axes) {
  return std::any_of(axes.begin(), axes.end(),
                     [](const unitAxis& a) { return !a.heading.empty(); });
}

// Page positions grow downwards, so the lower bound lies at top + height and the upper one at top.
// A scale without span puts everything at the bottom.
double heightOf(const unitAxis& a, double v, double top, double height) {
  const double span = a.scale.upper - a.scale.lower;
  return top + height - (span > 0 ? height * (v - a.scale.lower) / span : 0);
}

void drawUnitAxes(platform::pdf::Writer& w, const Translator& tr, const std::vector<unitAxis>& axes,
                  const std::vector<platform::pdf::RGB>& colours, double left, double top,
                  double width, double height, const axesLook& look) {
  constexpr double kLabelHeight = 3;
  w.SetFont("Helvetica", "", look.font);
  w.SetDrawColor(look.grid.r, look.grid.g, look.grid.b);
  w.SetLineWidth(look.gridWidth);
  const double cellW = look.width - 1;
  for (size_t k = 0; k < axes.size(); ++k) {
    const unitAxis& a = axes[k];
    const bool onLeft = k % 2 == 0;
    // Axes 0 and 1 stand next to the plot, 2 and 3 one column further out.
    const double out = look.width * static_cast<double>(k / 2);
    const double cx = onLeft ? left - look.width - out : left + width + 1 + out;
    const char align = onLeft ? 'R' : 'L';
    platform::pdf::RGB c = look.text;
    // Only an axis with a single series can take that series' colour, and a lone axis needs none
    // to be told apart.
    if (axes.size() > 1 && a.series.size() == 1 && a.series[0] < colours.size())
      c = colours[a.series[0]];
    w.SetTextColor(c.r, c.g, c.b);
    const std::vector<double> ticks = a.scale.ticks();
    const double lower = a.scale.lower, upper = a.scale.upper, step = a.scale.step;
    // Where labels (3 mm high) would overlap, every m-th tick is labelled, evenly, and
    // the last one when it keeps a label's height clear.
    size_t m = 1;
    if (ticks.size() >= 2 && upper > lower && step > 0) {
      const double gap = height * step / (upper - lower);
      // At height 60, a scale of 0 to 100 with step 2 has ticks 1.2 mm apart; 3 / 1.2 = 2.5, so
      // every third is labelled. The small subtraction keeps an exact quotient from being rounded
      // up to the next number.
      if (gap > 0 && gap < kLabelHeight)
        m = static_cast<size_t>(std::ceil(kLabelHeight / gap - 1e-9));
    }
    std::optional<double> lastY;
    for (size_t i = 0; i < ticks.size(); ++i) {
      const double yv = heightOf(a, ticks[i], top, height);
      const bool last = i + 1 == ticks.size();
      if (i % m != 0 && !(last && (!lastY || std::fabs(*lastY - yv) >= kLabelHeight))) continue;
      // Only the first axis draws grid lines, since the ticks of the others may lie at different
      // heights.
      if (k == 0) w.Line(left, yv, left + width, yv);
      w.SetXY(cx, yv - 1.5);
      w.Cell(cellW, 3, tickText(ticks[i], step), "", 0, align);
      lastY = yv;
    }
    if (!a.heading.empty()) {
      // A heading wider than the labels' column reaches over the plot from the inner axes,
      // up to the plot's middle; an outer axis keeps to its column.
      const double wide = w.StringWidth(tr(a.heading)) + 2;
      const double reach = k < 2 ? std::max(cellW, look.width - 1 + width / 2) : cellW;
      const double hw = std::min(wide, reach);
      double hx = cx;
      char hAlign = align;
      if (hw > cellW) {
        // A wide heading is aligned to the outer edge of its column and grows towards the plot; on
        // the right its box must also start further left.
        hAlign = onLeft ? 'L' : 'R';
        if (!onLeft) hx = cx + cellW - hw;
      }
      w.SetXY(hx, top - 1.5 - kAxisNameRow);
      w.Cell(std::max(hw, cellW), 3, tr(clip(w, a.heading, std::max(hw, cellW))), "", 0, hAlign);
    }
  }
  // The loop may leave a series' colour set, so the text colour is restored for what is drawn
  // next.
  w.SetTextColor(look.text.r, look.text.g, look.text.b);
}

}  // namespace kel::reports
