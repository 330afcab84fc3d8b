// Chart drawing of the dashboard PDF: the value axis with its grid, labels and legend,
// and the XY graph.
#include <algorithm>
#include <cmath>

#include "internal/reports/axisscale.hpp"
#include "internal/reports/dashpdf.hpp"

namespace kel::reports {

dashDoc::plotArea dashDoc::axesScale(const std::vector<std::string>& names,
                                     const std::vector<pdf::RGB>& colours, double x, double y,
                                     double w, double h, double lower, double upper, double step) {
  const double legend = names.size() >= 2 ? 5 : 0;
  plotArea a{x + 13, y + 2, w - 16, h - 8 - legend, lower, upper};
  w_.SetFont("Helvetica", "", 6.5);
  w_.SetTextColor(110, 110, 110);
  w_.SetDrawColor(222, 226, 230);
  w_.SetLineWidth(0.15);
  const axisScaleT scale{lower, upper, step};
  const std::vector<double> ticks = scale.ticks();
  const size_t k = static_cast<size_t>(std::max(2.0, a.height / 4));
  const size_t b = ticks.size() / k;
  auto yOf = [&](double v) { return a.top + a.height - a.height * (v - lower) / (upper - lower); };
  for (size_t i = 0; i < ticks.size(); ++i) {
    const double yv = yOf(ticks[i]);
    w_.Line(a.left, yv, a.left + a.width, yv);
    if (i % (b + 1) == 0 || i + 1 == ticks.size()) {
      w_.SetXY(x, yv - 1.5);
      w_.Cell(12, 3, tickText(ticks[i], step), "", 0, 'R');
    }
  }
  if (names.size() >= 2) {
    double lx = a.left;
    for (size_t i = 0; i < names.size(); ++i) {
      const pdf::RGB c = i < colours.size() ? colours[i] : seriesColour("", i);
      w_.SetFillColor(c.r, c.g, c.b);
      w_.Rect(lx, y + h - 3.5, 2.5, 2.5, "F");
      const double tw = std::min(50.0, w_.StringWidth(tr_(names[i])) + 2);
      w_.SetXY(lx + 3, y + h - 4);
      w_.Cell(tw, 3.5, tr_(clip(w_, names[i], tw)), "", 0, 'L');
      lx += 6 + tw;
      if (lx > x + w - 10) break;
    }
  }
  w_.SetTextColor(17, 17, 17);
  return a;
}

void xy(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y, double w,
        double h) {
  pdf::Writer& wr = d.writer();
  const xyProps& q = p.xy;
  auto [from, to] = d.window(p);
  const xyResult data = xyData(d.rows(), q, from, to);
  if (!data.note.empty()) return d.note(data.note, x, y, w);
  const axisScaleT xs = scaleFor(q.xScale, q.xMin, q.xMax, q.xStep, data.xMin, data.xMax);
  const axisScaleT ys = scaleFor(q.yScale, q.yMin, q.yMax, q.yStep, data.yMin, data.yMax);
  std::vector<pdf::RGB> colours;
  for (size_t i = 0; i < data.names.size(); ++i) colours.push_back(seriesColour("", i));
  const auto a = d.axesScale(data.names, colours, x, y, w, h - 5, ys.lower, ys.upper, ys.step);
  auto X = [&](double v) { return a.left + a.width * (v - xs.lower) / (xs.upper - xs.lower); };
  auto Y = [&](double v) {
    return a.top + a.height - a.height * (v - a.lower) / (a.upper - a.lower);
  };
  // X ticks and their labels.
  wr.SetFont("Helvetica", "", 6.5);
  wr.SetTextColor(110, 110, 110);
  const std::vector<double> ticks = xs.ticks();
  const size_t every = ticks.size() / static_cast<size_t>(std::max(2.0, a.width / 10));
  wr.SetDrawColor(222, 226, 230);
  wr.SetLineWidth(0.15);
  for (size_t i = 0; i < ticks.size(); ++i) {
    const double tx = X(ticks[i]);
    wr.Line(tx, a.top, tx, a.top + a.height);
    if (i % (every + 1) == 0 || i + 1 == ticks.size()) {
      wr.SetXY(tx - 8, a.top + a.height + 0.5);
      wr.Cell(16, 3, tickText(ticks[i], xs.step), "", 0, 'C');
    }
  }
  wr.SetXY(a.left, a.top + a.height + 3.5);
  const std::string caption = (q.xLabel.empty() ? q.xColumn : q.xLabel) + "  /  " +
                              (q.yLabel.empty() ? q.yColumn : q.yLabel);
  wr.Cell(a.width, 3, d.tr()(caption), "", 0, 'C');
  // Reference lines and bands.
  for (const auto& r : q.refLines) {
    const pdf::RGB c = rgb(r.color).value_or(pdf::RGB{224, 49, 49});
    if (r.to) {
      const double lo = std::min(r.value, *r.to), hi = std::max(r.value, *r.to);
      wr.SetFillColor(c.r, c.g, c.b);
      wr.SetAlpha(0.12);
      if (r.axis == "x") {
        const double x0 = std::max(a.left, X(lo)), x1 = std::min(a.left + a.width, X(hi));
        if (x0 < x1) wr.Rect(x0, a.top, x1 - x0, a.height, "F");
      } else {
        const double y0 = std::max(a.top, Y(hi)), y1 = std::min(a.top + a.height, Y(lo));
        if (y0 < y1) wr.Rect(a.left, y0, a.width, y1 - y0, "F");
      }
      wr.SetAlpha(1);
    } else {
      wr.SetDrawColor(c.r, c.g, c.b);
      wr.SetLineWidth(0.3);
      wr.SetDash(1.2, 0.8);
      if (r.axis == "x" && xs.lower <= r.value && r.value <= xs.upper)
        wr.Line(X(r.value), a.top, X(r.value), a.top + a.height);
      else if (r.axis == "y" && a.lower <= r.value && r.value <= a.upper)
        wr.Line(a.left, Y(r.value), a.left + a.width, Y(r.value));
      wr.SetDash(0, 0);
    }
  }
  // The series.
  auto inside = [&](double px, double py) {
    return px >= a.left - 0.01 && px <= a.left + a.width + 0.01 && py >= a.top - 0.01 &&
           py <= a.top + a.height + 0.01;
  };
  for (size_t s = 0; s < data.series.size(); ++s) {
    const pdf::RGB c = colours[s];
    wr.SetDrawColor(c.r, c.g, c.b);
    wr.SetFillColor(c.r, c.g, c.b);
    wr.SetLineWidth(0.35);
    bool havePrev = false, prevIn = false;
    double px0 = 0, py0 = 0;
    for (const auto& pt : data.series[s]) {
      const double px = X(pt.x), py = Y(pt.y);
      const bool in = inside(px, py);
      if (in) {
        if (q.lineStyle != "points" && havePrev && prevIn) wr.Line(px0, py0, px, py);
        if (q.lineStyle != "line") wr.Circle(px, py, 0.45, "F");
      }
      havePrev = true;
      prevIn = in;
      px0 = px;
      py0 = py;
    }
  }
  wr.SetTextColor(17, 17, 17);
  wr.SetDrawColor(0, 0, 0);
  wr.SetLineWidth(0.2);
}

}  // namespace kel::reports
