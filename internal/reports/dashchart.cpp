// Chart drawing of the dashboard PDF: the value axis with its grid, labels and legend,
// and the XY graph.
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "internal/history/series.hpp"
#include "internal/reports/axisscale.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/reports/unitaxes.hpp"

namespace kel::reports {

// Draws the trend, bar, pie and XY widgets through the document's PDF writer, each within the box
// x, y, w, h, where y grows downward. A widget gathers its values first and leaves a note instead
// of a chart when there are none. Bars and XY then call axesScale, here, and place their values in
// the plotArea it returns; the trend lays out its own plot, as it may need several value axes.
// Colours, alpha, dash and line width stay set in the writer from call to call, so the order of
// the setters matters and shared ones are put back after use.
dashDoc::plotArea dashDoc::axesScale(const std::vector<std::string>& names,
                                     const std::vector<platform::pdf::RGB>& colours, double x,
                                     double y, double w, double h, double lower, double upper,
                                     double step) {
  // The same condition as in legend: a row is kept free only when a legend will be drawn.
  const double legendRow = names.size() >= 2 ? 5 : 0;
  // Leaves 13 on the left, 3 on the right, 2 above and 6 below, besides the legend row. A box of
  // 100 by 60 with two names gives a plot of 84 by 47.
  plotArea a{x + 13, y + 2, w - 16, h - 8 - legendRow, lower, upper};
  const std::vector<unitAxis> one{{"", {}, axisScaleT{lower, upper, step}}};
  drawUnitAxes(w_, tr_, one, colours, a.left, a.top, a.width, a.height, axesLook{});
  legend(names, colours, a.left, x, y, w, h);
  // The legend leaves its grey text colour set; what follows expects the dark one.
  w_.SetTextColor(17, 17, 17);
  return a;
}

// One row at the bottom of the box, starting at from, the left edge of the plot. A single series
// gets none, and callers shrink their plot by the same rule.
void dashDoc::legend(const std::vector<std::string>& names,
                     const std::vector<platform::pdf::RGB>& colours, double from, double x,
                     double y, double w, double h) {
  if (names.size() < 2) return;
  w_.SetFont("Helvetica", "", 6.5);
  w_.SetTextColor(110, 110, 110);
  double lx = from;
  for (size_t i = 0; i < names.size(); ++i) {
    // Falls back to the colour for the position when the caller gave fewer colours than names.
    const platform::pdf::RGB c = i < colours.size() ? colours[i] : seriesColour("", i);
    w_.SetFillColor(c.r, c.g, c.b);
    w_.Rect(lx, y + h - 3.5, 2.5, 2.5, "F");
    // As wide as the name needs, but at most 50; clip shortens a longer name to fit.
    const double tw = std::min(50.0, w_.StringWidth(tr_(names[i])) + 2);
    w_.SetXY(lx + 3, y + h - 4);
    w_.Cell(tw, 3.5, tr_(clip(w_, names[i], tw)), "", 0, 'L');
    // 3 for the square before the name and 3 of space after it.
    lx += 6 + tw;
    // A further entry would begin within 10 of the right edge, so the remaining names are left
    // out.
    if (lx > x + w - 10) break;
  }
}

// For charts without limits of their own: scaleFor gets no fixed minimum, maximum or step and
// works from lo and hi alone.
dashDoc::plotArea dashDoc::axes(const std::vector<std::string>& names,
                                const std::vector<platform::pdf::RGB>& colours, double x, double y,
                                double w, double h, double lo, double hi) {
  const axisScaleT s = scaleFor("", std::nullopt, std::nullopt, std::nullopt, lo, hi);
  return axesScale(names, colours, x, y, w, h, s.lower, s.upper, s.step);
}

// Averages the readings over kTrendSlots equal parts of the span seconds after from; a slot
// without readings stays empty, so the caller can tell a gap from a zero. Were there 100 slots
// over 1000 s, a reading at 25 s would give 25 * 100 / 1000 = 2.5 and fall into slot 2.
std::vector<std::optional<double>> trendSlots(const aggregate::Series& s, core::WallTime from,
                                              double span) {
  std::vector<double> sum(kTrendSlots, 0);
  std::vector<int> cnt(kTrendSlots, 0);
  for (const auto& pt : s.Points) {
    std::optional<double> v;
    if (pt.S) {
      // A point that carries statistics gives its average, unless it covers no reading; other
      // points give their own value.
      if (pt.S->N >= 1) v = pt.S->Avg;
    } else {
      v = pt.V;
    }
    if (!v || !std::isfinite(*v)) continue;
    // Truncation goes towards zero, so a reading less than one slot before from becomes 0 and
    // still counts in the first slot; rounding down would make it -1 and drop it.
    double at = std::trunc(std::chrono::duration<double>(pt.T - from).count() * kTrendSlots / span);
    // The reading at the end of the span is the last slot's, not one past it.
    if (at == kTrendSlots && pt.T == from + std::chrono::duration_cast<core::Duration>(
                                                std::chrono::duration<double>(span)))
      at = kTrendSlots - 1;
    // Written as a negation so that a NaN, as a span of zero can give, is skipped too, before the
    // cast to an index.
    if (!(at >= 0 && at < kTrendSlots)) continue;
    const auto l = static_cast<size_t>(at);
    // Each point weighs the same, however many readings its statistics cover.
    sum[l] += *v;
    ++cnt[l];
  }
  std::vector<std::optional<double>> out(kTrendSlots);
  for (size_t l = 0; l < out.size(); ++l)
    if (cnt[l] > 0) out[l] = sum[l] / cnt[l];
  return out;
}

namespace {

constexpr int kSlots = kTrendSlots;
constexpr size_t kMaxBars = 60;

// Adds one colour for each tag to the end of colours, so callers pass an empty list and may then
// index it by tag.
void seriesStyle(const dashDoc& d, const widgetProps& p, std::vector<std::string>& names,
                 std::vector<platform::pdf::RGB>& colours) {
  names = d.penNames(p);
  for (size_t i = 0; i < p.tags.size(); ++i) colours.push_back(seriesColour(p.tags[i].color, i));
}

// Whole seconds, in the given time zone; without one the time is formatted as it stands.
std::string clockText(core::WallTime t, const date::time_zone* loc, bool withDay) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  const char* f = withDay ? "%m-%d %H:%M" : "%H:%M";
  if (!loc) return date::format(f, s);
  return date::format(f, date::make_zoned(loc, s).get_local_time());
}

// The first and the last instant with a reading inside [from, to] over all series; a
// reading just before from counts as one at from, as its slot does. Equal when there is
// at most one instant.
std::pair<core::WallTime, core::WallTime> readingSpan(
    const std::vector<std::optional<aggregate::Series>>& hists, core::WallTime from,
    core::WallTime to) {
  std::optional<core::WallTime> lo, hi;
  for (const auto& h : hists) {
    if (!h) continue;
    for (const auto& pt : h->Points) {
      // Empty statistics and missing or infinite values must not widen the time axis, since they
      // draw nothing.
      const bool value = pt.S ? pt.S->N >= 1 : pt.V && std::isfinite(*pt.V);
      if (!value || pt.T > to) continue;
      const core::WallTime t = std::max(pt.T, from);
      if (!lo || t < *lo) lo = t;
      if (!hi || t > *hi) hi = t;
    }
  }
  if (!lo) return {from, from};
  return {*lo, *hi};
}

}  // namespace

// Loads each tag's history, narrows the time axis to where readings are, averages each series into
// slots and only then scales the axes, which therefore fit the drawn averages and not single
// peaks. Areas and lines come last, over the grid.
void trend(dashDoc& d, bool area, const widgetProps& p, double x, double y, double w, double h) {
  if (p.tags.empty()) return d.note("No tags chosen.", x, y, w);
  platform::pdf::Writer& wr = d.writer();
  auto [from, to] = d.window(p);
  const double span = std::chrono::duration<double>(to - from).count();
  const DashboardOptions& o = d.options();
  // gap is the largest distance in slots that a line still bridges. Its default of kSlots is more
  // than two slots can be apart, so such a line never breaks.
  struct slotSeries {
    std::vector<std::optional<double>> avg = std::vector<std::optional<double>>(kSlots);
    int gap = kSlots;
  };
  std::vector<slotSeries> series(p.tags.size());
  std::vector<std::string> units(p.tags.size());
  std::vector<valueExtent> extents(p.tags.size());
  std::vector<std::optional<aggregate::Series>> hists(p.tags.size());
  // With an empty time range or no database nothing is loaded; the series stay empty and the chart
  // ends in the note below. A tag whose history fails to load is likewise just left out.
  for (size_t i = 0; i < p.tags.size() && span > 0 && o.DB; ++i)
    if (auto hist = history::Load(d.ctx(), *o.DB, p.tags[i].tagId, from, to))
      hists[i] = std::move(*hist);
  // The time axis spans the readings inside the range, as the screen's does: a tag logged
  // for an hour of a day fills the chart instead of a sliver of it.
  auto [first, last] = readingSpan(hists, from, to);
  // With one instant or none the narrowed span would be zero and could not be divided by, so the
  // whole window is shown.
  if (!(first < last)) first = from, last = to;
  const double shown = std::chrono::duration<double>(last - first).count();
  for (size_t i = 0; i < p.tags.size(); ++i) {
    if (!hists[i]) continue;
    const aggregate::Series& hist = *hists[i];
    units[i] = hist.Unit;
    // The longest permitted pause in slots, rounded up, plus one. Were there 100 slots over 1000
    // s, a MaxGap of 25 s would give 2.5, then 3, then 4.
    if (hist.MaxGap > core::Duration(0))
      series[i].gap = static_cast<int>(std::ceil(
                          std::chrono::duration<double>(hist.MaxGap).count() * kSlots / shown)) +
                      1;
    // Counted from first and over shown, the same span the time labels use; with from and span the
    // curve would not match them.
    series[i].avg = trendSlots(hist, first, shown);
    for (const auto& a : series[i].avg)
      if (a) extents[i].add(*a);
  }
  // Each unit on an axis of its own: a temperature beside a speed keeps its shape.
  std::vector<unitAxis> axes = unitAxes(units, extents, false);
  if (axes.empty()) return d.note("No history in this time range.", x, y, w);
  std::vector<std::string> names;
  std::vector<platform::pdf::RGB> colours;
  seriesStyle(d, p, names, colours);
  headAxes(axes, names);
  const double legend = names.size() >= 2 ? 5 : 0;
  const axisRoom room = roomFor(axes.size(), 13);
  const double nameRow = named(axes) ? kAxisNameRow : 0;
  const double left = x + room.left, top = y + 2 + nameRow;
  // At least 3 stays free on the right, as in a chart with one axis.
  const double width = w - room.left - std::max(3.0, room.right);
  // The margins of axesScale, less the row for the axis names when there is one.
  const double height = h - 8 - legend - nameRow;
  drawUnitAxes(wr, d.tr(), axes, colours, left, top, width, height, axesLook{});
  d.legend(names, colours, left, x, y, w, h);
  // The middle of the slot: slot 0 lies half a slot width right of the left edge.
  auto X = [&](size_t l) { return left + (static_cast<double>(l) + 0.5) * width / kSlots; };
  for (size_t i = 0; i < series.size(); ++i) {
    const unitAxis* ax = axisOf(axes, i);
    if (!ax) continue;
    auto Y = [&](double v) { return heightOf(*ax, v, top, height); };
    const platform::pdf::RGB c = colours[i];
    const auto& s = series[i].avg;
    if (area) {
      wr.SetFillColor(c.r, c.g, c.b);
      wr.SetAlpha(0.18);
      // The area stands on zero, or on the lower end of the scale when that is higher: a scale
      // from 20 to 80 fills down to 20, one from -10 to 10 down to 0.
      const double base = Y(std::max(ax->scale.lower, 0.0));
      std::vector<std::pair<double, double>> run;
      // Closes the points gathered so far down to the base and fills them as one shape, then
      // starts afresh. A single point has no width and is dropped.
      auto flush = [&] {
        if (run.size() >= 2) {
          std::vector<std::pair<double, double>> poly;
          poly.reserve(run.size() + 2);
          poly.emplace_back(run.front().first, base);
          poly.insert(poly.end(), run.begin(), run.end());
          poly.emplace_back(run.back().first, base);
          wr.Polygon(poly, "F");
        }
        run.clear();
      };
      // The filling ends at each empty slot, while the line further down bridges up to gap slots.
      for (size_t l = 0; l < kSlots; ++l) {
        if (s[l])
          run.emplace_back(X(l), Y(*s[l]));
        else
          flush();
      }
      // The last run has no empty slot after it to close it.
      flush();
      // Put back before the line is drawn, which would come out nearly transparent otherwise.
      wr.SetAlpha(1);
    }
    wr.SetDrawColor(c.r, c.g, c.b);
    wr.SetLineWidth(0.4);
    std::optional<size_t> prev;
    for (size_t l = 0; l < kSlots; ++l) {
      if (!s[l]) continue;
      // With a gap of 4, slots 10 and 14 are joined and slots 10 and 15 are not.
      if (prev && static_cast<int>(l - *prev) <= series[i].gap)
        wr.Line(X(*prev), Y(*s[*prev]), X(l), Y(*s[l]));
      prev = l;
    }
  }
  wr.SetLineWidth(0.2);
  wr.SetFont("Helvetica", "", 6.5);
  wr.SetTextColor(110, 110, 110);
  // Above 36 hours a time of day alone is ambiguous: 48 hours get the day as well, 24 hours do
  // not.
  const bool withDay = shown > 36 * 3600.0;
  const double ly = top + height + 0.5;
  wr.SetXY(left, ly);
  wr.Cell(30, 3, clockText(first, o.Loc, withDay), "", 0, 'L');
  wr.SetXY(left + width / 2 - 15, ly);
  wr.Cell(30, 3, clockText(first + (last - first) / 2, o.Loc, withDay), "", 0, 'C');
  wr.SetXY(left + width - 30, ly);
  wr.Cell(30, 3, clockText(last, o.Loc, withDay), "", 0, 'R');
  wr.SetTextColor(17, 17, 17);
}

// Fetches the same buckets for each tag and matches them by position: bucket m of all tags shares
// column m. Tags marked line are drawn as lines over the bars of the others. Without settings it
// uses "delta" for each "shift".
void bars(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y, double w,
          double h) {
  if (p.tags.empty()) return d.note("No tags chosen.", x, y, w);
  platform::pdf::Writer& wr = d.writer();
  const std::string fn = p.fn.empty() ? "delta" : p.fn;
  const std::string kind = p.bucket.empty() ? "shift" : p.bucket;
  auto [from, to] = d.window(p);
  std::vector<std::vector<aggregate::Result>> res(p.tags.size());
  size_t most = 0, from0 = 0;
  for (size_t i = 0; i < p.tags.size(); ++i) {
    auto b = d.buckets(p.tags[i].tagId, fn, kind, from, to);
    if (!b) continue;
    res[i] = std::move(b->results);
    // The labels come from the tag with the most buckets, the first one on a tie, so that no
    // column is left without one.
    if (res[i].size() > most) {
      most = res[i].size();
      from0 = i;
    }
  }
  if (most == 0) return d.note("No history in this time range.", x, y, w);
  std::vector<std::string> labels;
  for (const auto& r : res[from0]) labels.push_back(r.label);
  // Keeps the end of the range: of 70 buckets the first 10 go. The results below are cut by the
  // same rule.
  if (labels.size() > kMaxBars) labels.erase(labels.begin(), labels.end() - kMaxBars);
  for (auto& r : res)
    if (r.size() > kMaxBars) r.erase(r.begin(), r.end() - kMaxBars);
  const size_t n = labels.size();
  // A tag with fewer buckets, an empty bucket and an infinite value all read as no value.
  auto value = [&](size_t i, size_t m) -> std::optional<double> {
    if (m >= res[i].size() || !res[i][m].value || !std::isfinite(*res[i][m].value))
      return std::nullopt;
    return res[i][m].value;
  };
  // Both start at 0, so the range handed to the axis includes the line the bars stand on.
  double lo = 0, hi = 0;
  size_t barTags = 0;
  for (const auto& t : p.tags)
    if (!t.line) ++barTags;
  for (size_t m = 0; m < n; ++m) {
    double sum = 0;
    for (size_t i = 0; i < p.tags.size(); ++i) {
      auto v = value(i, m);
      if (!v) continue;
      lo = std::min(lo, *v);
      if (!p.stacked || p.tags[i].line) hi = std::max(hi, *v);
      // In a stack the height that counts is the running sum: values of 5 and 3 need an axis up to
      // 8. Line tags stand outside the stack and count by themselves above.
      if (p.stacked && !p.tags[i].line) {
        sum += *v;
        hi = std::max(hi, sum);
      }
    }
  }
  std::vector<std::string> names;
  std::vector<platform::pdf::RGB> colours;
  seriesStyle(d, p, names, colours);
  const auto a = d.axes(names, colours, x, y, w, h, lo, hi);
  auto Y = [&](double v) {
    return a.top + a.height - a.height * (v - a.lower) / (a.upper - a.lower);
  };
  // B is the column of one bucket, C the three quarters of it that bars may fill and D the share
  // of one bar. A width of 120 with 6 buckets and 3 bar tags side by side gives 20, 15 and 5.
  const double B = a.width / static_cast<double>(n), C = 0.75 * B;
  const double D = barTags > 0 && !p.stacked ? C / static_cast<double>(barTags) : C;
  // Numbers show unless switched off, but only over bars wider than 4, where they have room.
  const bool showVals = (!p.showValues || *p.showValues) && D > 4 && !p.stacked;
  wr.SetFont("Helvetica", "", 6);
  for (size_t m = 0; m < n; ++m) {
    const double gs = a.left + static_cast<double>(m) * B + (B - C) / 2;
    double sum = 0;
    size_t j = 0;
    for (size_t i = 0; i < p.tags.size(); ++i) {
      if (p.tags[i].line) continue;
      // Counted before the value is looked at, so a tag without a value leaves its place empty and
      // the bars after it do not move up. Line tags take no place.
      const size_t pos = j++;
      auto v = value(i, m);
      if (!v) continue;
      double y0, y1, left;
      if (p.stacked) {
        y0 = Y(sum);
        y1 = Y(sum + *v);
        sum += *v;
        left = gs;
      } else {
        y0 = Y(0);
        y1 = Y(*v);
        left = gs + static_cast<double>(pos) * D;
      }
      wr.SetFillColor(colours[i].r, colours[i].g, colours[i].b);
      // The smaller y and the absolute height let a negative value hang down from zero.
      wr.Rect(left, std::min(y0, y1), 0.92 * D, std::fabs(y1 - y0), "F");
      if (showVals) {
        wr.SetXY(left - 2, Y(*v) - 3.2);
        wr.Cell(D + 4, 3, shortNum(*v), "", 0, 'C');
      }
    }
  }
  // After all bars, so the lines lie on top of them.
  for (size_t i = 0; i < p.tags.size(); ++i) {
    if (!p.tags[i].line) continue;
    wr.SetDrawColor(colours[i].r, colours[i].g, colours[i].b);
    wr.SetFillColor(colours[i].r, colours[i].g, colours[i].b);
    wr.SetLineWidth(0.45);
    std::optional<std::pair<double, double>> prev;
    for (size_t m = 0; m < n; ++m) {
      auto v = value(i, m);
      if (!v) {
        // A bucket without a value breaks the line instead of being bridged.
        prev.reset();
        continue;
      }
      const std::pair<double, double> pt{a.left + (static_cast<double>(m) + 0.5) * B, Y(*v)};
      if (prev) wr.Line(prev->first, prev->second, pt.first, pt.second);
      wr.Circle(pt.first, pt.second, 0.6, "F");
      prev = pt;
    }
    wr.SetLineWidth(0.2);
  }
  wr.SetFont("Helvetica", "", 6);
  wr.SetTextColor(110, 110, 110);
  // Labels every e-th column so that each label has at least 16 of width. 30 buckets on a width of
  // 120 give 16 * 30 / 120 = 4, so every fourth is named.
  const size_t e =
      std::max<size_t>(1, static_cast<size_t>(std::ceil(16 * static_cast<double>(n) / a.width)));
  const double lw = static_cast<double>(e) * B;
  for (size_t m = 0; m < n; m += e) {
    const double mid = a.left + (static_cast<double>(m) + 0.5) * B;
    wr.SetXY(mid - lw / 2, a.top + a.height + 0.5);
    wr.Cell(lw, 3, d.tr()(clip(wr, labels[m], lw)), "", 0, 'C');
  }
  wr.SetTextColor(17, 17, 17);
}

// Sums the tags, draws each one's share as a slice and lists all of them on the right.
void pie(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y, double w,
         double h) {
  if (p.tags.empty()) return d.note("No tags chosen.", x, y, w);
  platform::pdf::Writer& wr = d.writer();
  auto [from, to] = d.window(p);
  const std::string fn = p.fn.empty() ? "delta" : p.fn;
  std::vector<double> counted(p.tags.size(), 0);
  double sum = 0;
  for (size_t i = 0; i < p.tags.size(); ++i) {
    std::optional<double> v;
    if (p.live) {
      v = d.liveNumber(p.tags[i].tagId);
    } else if (auto f = d.total(p.tags[i].tagId, fn, from, to)) {
      v = f->value;
    }
    // Only positive values make a slice. A tag with a negative or missing one counts as 0 and
    // still gets its legend row, with 0.0 %.
    if (v && std::isfinite(*v) && *v > 0) counted[i] = *v;
    sum += counted[i];
  }
  // Guards the divisions by sum below.
  if (!(sum > 0) || !std::isfinite(sum)) return d.note("No values in this time range.", x, y, w);
  const double L = std::min(55.0, 0.45 * w);
  // The circle takes what the legend leaves, bounded by the height. A box of 100 by 60 gives the
  // legend 45 and the radius min(24.5, 28) = 24.5.
  const double r = std::min((w - L) / 2 - 3, h / 2 - 2);
  // Too small to read; this also stops a radius that came out negative.
  if (!(r >= 3)) return;
  const double cx = x + 3 + r, cy = y + h / 2;
  // y grows downward, so this is the top of the circle and growing angles run clockwise.
  double start = -std::numbers::pi / 2;
  for (size_t i = 0; i < p.tags.size(); ++i) {
    if (counted[i] <= 0) continue;
    const double span = 2 * std::numbers::pi * counted[i] / sum;
    // About 60 edges for a full circle, so a quarter gets about 15; a thin slice still gets two.
    const int n = std::max(2, static_cast<int>(60 * span / (2 * std::numbers::pi)));
    std::vector<std::pair<double, double>> poly{{cx, cy}};
    for (int k = 0; k <= n; ++k) {
      const double an = start + k * span / n;
      poly.emplace_back(cx + r * std::cos(an), cy + r * std::sin(an));
    }
    const platform::pdf::RGB c = seriesColour(p.tags[i].color, i);
    wr.SetFillColor(c.r, c.g, c.b);
    wr.Polygon(poly, "F");
    start += span;
  }
  // An unset donut means a ring. The hole is a disc in the background colour, white by default,
  // painted over the slices and so drawn after them.
  if (!p.donut || *p.donut) {
    const platform::pdf::RGB hole = rgb(p.background).value_or(platform::pdf::RGB{255, 255, 255});
    wr.SetFillColor(hole.r, hole.g, hole.b);
    wr.Circle(cx, cy, 0.55 * r, "F");
  }
  wr.SetFont("Helvetica", "", 7.5);
  wr.SetTextColor(17, 17, 17);
  const double nt = static_cast<double>(p.tags.size());
  const std::vector<std::string> names = d.penNames(p);
  for (size_t j = 0; j < p.tags.size(); ++j) {
    // Rows are 5 apart and centred on the circle: four of them begin 10 above its middle.
    const double ly = cy - 2.5 * nt + 5 * static_cast<double>(j);
    const platform::pdf::RGB c = seriesColour(p.tags[j].color, j);
    wr.SetFillColor(c.r, c.g, c.b);
    wr.Rect(x + w - L, ly + 1, 2.5, 2.5, "F");
    d.cell(fmt::format("{}  {:.1f} %", names[j], counted[j] / sum * 100), 'L', false,
           x + w - L + 3.5, ly, L - 4, 4.5);
  }
}

// xyData pairs the values and supplies a note when there is nothing to draw. Grid and reference
// marks are drawn before the series, so the points stay on top.
void xy(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y, double w,
        double h) {
  platform::pdf::Writer& wr = d.writer();
  const xyProps& q = p.xy;
  auto [from, to] = d.window(p);
  const xyResult data = xyData(d.rows(), q, from, to);
  if (!data.note.empty()) return d.note(data.note, x, y, w);
  const axisScaleT xs = scaleFor(q.xScale, q.xMin, q.xMax, q.xStep, data.xMin, data.xMax);
  const axisScaleT ys = scaleFor(q.yScale, q.yMin, q.yMax, q.yStep, data.yMin, data.yMax);
  std::vector<platform::pdf::RGB> colours;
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
  // Thins the labels to about one per 10 of width. 24 ticks on a width of 80 give 24 / 8 = 3, so
  // ticks 0, 4, 8 and so on are labelled, and the last one in any case.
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
    const platform::pdf::RGB c = rgb(r.color).value_or(platform::pdf::RGB{224, 49, 49});
    if (r.to) {
      // The two ends of a band may be given in either order.
      const double lo = std::min(r.value, *r.to), hi = std::max(r.value, *r.to);
      wr.SetFillColor(c.r, c.g, c.b);
      wr.SetAlpha(0.12);
      if (r.axis == "x") {
        // Cut to the plot. A band wholly outside ends up with x0 not below x1 and is not drawn.
        const double x0 = std::max(a.left, X(lo)), x1 = std::min(a.left + a.width, X(hi));
        if (x0 < x1) wr.Rect(x0, a.top, x1 - x0, a.height, "F");
      } else {
        // The higher value has the smaller y, so hi gives the top edge.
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
      // Back to solid, or the series would be dashed too.
      wr.SetDash(0, 0);
    }
  }
  // The series.
  auto inside = [&](double px, double py) {
    return px >= a.left - 0.01 && px <= a.left + a.width + 0.01 && py >= a.top - 0.01 &&
           py <= a.top + a.height + 0.01;
  };
  for (size_t s = 0; s < data.series.size(); ++s) {
    const platform::pdf::RGB c = colours[s];
    wr.SetDrawColor(c.r, c.g, c.b);
    wr.SetFillColor(c.r, c.g, c.b);
    wr.SetLineWidth(0.35);
    bool havePrev = false, prevIn = false;
    double px0 = 0, py0 = 0;
    for (const auto& pt : data.series[s]) {
      const double px = X(pt.x), py = Y(pt.y);
      const bool in = inside(px, py);
      if (in) {
        // A segment needs both ends inside, so a line that leaves the plot stops at its last
        // inside point. A lineStyle other than "points" and "line" draws both.
        if (q.lineStyle != "points" && havePrev && prevIn) wr.Line(px0, py0, px, py);
        if (q.lineStyle != "line") wr.Circle(px, py, 0.45, "F");
      }
      havePrev = true;
      // Outside points are remembered too; otherwise a curve coming back in would be joined
      // straight to the point where it left.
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
