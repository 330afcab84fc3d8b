// Value widgets of the dashboard PDF: bucketed history of a tag, one figure over a
// range, the live value, and the painters that print them (kpi, gauge, status lamp,
// bucket table, alarm summary), with the table that flows over pages.
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

#include "internal/core/gofmt.hpp"
#include "internal/history/series.hpp"
#include "internal/live/live.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/reports/pdfcolors.hpp"
#include "internal/reports/taglabel.hpp"

namespace kel::reports {

namespace {

// Also the colour the status lamp falls back to when its configured colour cannot be read.
constexpr platform::pdf::RGB kGrey{134, 142, 150};
// The most buckets one widget reads.
constexpr int kMaxWidgetBuckets = 400;

// Names outside this list make buckets() fail before it reads any history. combine() gives avg,
// min, max and last a rule of their own and adds up the rest.
bool validFn(std::string_view fn) {
  for (std::string_view f :
       {"avg", "sum", "min", "max", "last", "count", "delta", "runtime", "integral"})
    if (fn == f) return true;
  return false;
}

bool validKind(std::string_view k) {
  for (std::string_view f : {"hour", "day", "week", "month", "shift"})
    if (k == f) return true;
  return false;
}

}  // namespace

// ---- data and texts ----

std::optional<double> combine(std::string_view fn, const std::vector<double>& values) {
  // No values give no figure rather than 0, so numText prints "-". The check also keeps the
  // dereferences and back() below from touching an empty vector.
  if (values.empty()) return std::nullopt;
  // Each value weighs the same, however many readings its bucket held: buckets of 10 and 20 give
  // 15.
  if (fn == "avg") {
    double s = 0;
    for (double v : values) s += v;
    return s / static_cast<double>(values.size());
  }
  if (fn == "max") return *std::max_element(values.begin(), values.end());
  if (fn == "min") return *std::min_element(values.begin(), values.end());
  // Takes the final element, so callers have to pass the values in time order.
  if (fn == "last") return values.back();
  // What is left (sum, count, delta, runtime, integral) adds up over buckets: hourly counts of 1,
  // 1, 0, 0, 0 make 2.
  double s = 0;
  for (double v : values) s += v;
  return s;
}

// A missing value, NaN and infinity all print as "-". Negative decimals leave the number of places
// to FormatFloatF, and more than 10 are cut to 10.
std::string numText(std::optional<double> v, int decimals) {
  if (!v || !std::isfinite(*v)) return "-";
  if (decimals < 0) return core::FormatFloatF(*v);
  return fmt::format("{:.{}f}", *v, std::min(decimals, 10));
}

// The threshold with the highest start at or below the value wins: with starts 0, 50 and 80, a
// value of 60 takes the colour of 50. A value below every start has no colour, and the caller
// keeps its own.
std::optional<platform::pdf::RGB> widgetProps::thresholdColour(std::optional<double> v) const {
  if (!v) return std::nullopt;
  std::vector<const thresholdEntry*> order;
  for (const auto& t : thresholds) order.push_back(&t);
  // Sorts pointers, so the configured list keeps its order. Being stable, the sort leaves equal
  // starts as listed, and the loop below then settles on the later one.
  std::stable_sort(
      order.begin(), order.end(),
      [](const thresholdEntry* a, const thresholdEntry* b) { return a->from < b->from; });
  const thresholdEntry* found = nullptr;
  for (const auto* t : order)
    if (t->from <= *v) found = t;
  if (!found) return std::nullopt;
  return rgb(found->color);
}

std::string widgetProps::tagLabel(size_t i) const {
  if (i >= tags.size()) return {};
  if (!tags[i].label.empty()) return tags[i].label;
  return "Tag " + std::to_string(tags[i].tagId);
}

// Reads a tag's machine, name and unit once per document and answers from tags_ afterwards. A tag
// that cannot be read is stored with empty fields, so it is not queried again either.
const dashDoc::tagInfo& dashDoc::tagOf(int64_t id) const {
  auto it = tags_.find(id);
  if (it != tags_.end()) return it->second;
  tagInfo t;
  if (o_.DB && o_.DB
                   ->QueryRow(ctx_,
                              "SELECT m.name, t.name, t.unit FROM tags t JOIN machines m ON m.id = "
                              "t.machine_id WHERE t.id = $1",
                              {id})
                   .Scan(t.machine, t.name, t.unit))
    t = {};
  return tags_.emplace(id, std::move(t)).first->second;
}

// The default labels are worked out from all tags of the widget together, not one by one. A label
// set in the widget replaces its default, and a tag without any default reads as "Tag 99999".
std::vector<std::string> dashDoc::penNames(const widgetProps& p) const {
  std::vector<tagName> names;
  names.reserve(p.tags.size());
  for (const tagEntry& e : p.tags) {
    const tagInfo& t = tagOf(e.tagId);
    names.push_back({t.machine, t.name});
  }
  std::vector<std::string> out = defaultTagLabels(names);
  for (size_t i = 0; i < out.size(); ++i)
    if (!p.tags[i].label.empty() || out[i].empty()) out[i] = p.tagLabel(i);
  return out;
}

kel::Result<dashDoc::bucketRead> dashDoc::buckets(int64_t tag, std::string_view fn,
                                                  std::string_view kind, core::WallTime from,
                                                  core::WallTime to) const {
  // An empty or reversed range is an error here, not an empty result, so the bucket walk below
  // starts with from before to.
  if (!validFn(fn) || !validKind(kind) || !(from < to))
    return kel::Err::New("not a valid function or period");
  if (!o_.DB) return kel::Err::New("no database");
  auto series = history::Load(ctx_, *o_.DB, tag, from, to);
  if (!series) return series.err();
  const aggregate::Bucketer b = aggregate::NewBucketer(
      std::string(kind), o_.Loc ? o_.Loc : date::locate_zone("UTC"), o_.Shifts);
  // Counted before anything is computed, so a long range costs nothing.
  int n = 0;
  // Walks the bucket starts only. With hourly buckets from midnight, 400 hours pass and 401 are
  // refused.
  for (core::WallTime s = b.Start(from).first; s < to; s = b.Next(s))
    if (++n > kMaxWidgetBuckets) return kel::Err::Newf("too many {}s in this range", kind);
  bucketRead out;
  out.results = aggregate::Compute(series->Points, b, fn, series->MaxGap, from, to);
  out.unit = aggregate::UnitFor(fn, series->Unit);
  out.table = series->Table;
  // Stays unset when the series has no points; notLoggedYet hands it on with the table name to
  // find when logging began.
  if (!series->Points.empty()) out.firstValue = series->Points.front().T;
  return out;
}

// Counts the leading buckets that are empty in all reads and end no later than the moment logging
// began. summary folds that many rows into one.
dashDoc::notLogged dashDoc::notLoggedYet(const std::vector<bucketRead>& reads,
                                         core::WallTime from) const {
  if (!o_.DB) return {};
  std::vector<std::pair<std::string, std::optional<core::WallTime>>> logged;
  std::map<core::WallTime, std::pair<core::WallTime, bool>> buckets;  // start: end, a value
  for (const auto& r : reads) {
    logged.emplace_back(r.table, r.firstValue);
    for (const auto& b : r.results) {
      // Reads are merged by bucket start: try_emplace keeps an entry that is already there, and
      // one tag with a value is enough to mark the bucket as filled.
      auto& [end, value] = buckets.try_emplace(b.start, b.end, false).first->second;
      value = value || b.value.has_value();
    }
  }
  auto began = loggingBegan(ctx_, *o_.DB, logged, from);
  if (!began || !*began) return {};
  notLogged out{0, **began};
  for (const auto& [start, b] : buckets) {
    // Stops at the first bucket that does not qualify, so later gaps are never counted. With
    // hourly buckets from 00:00 and logging from 03:00, the buckets ending at 01:00, 02:00 and
    // 03:00 count, which gives 3.
    if (b.second || b.first > out.began) break;
    ++out.rows;
  }
  return out;
}

kel::Result<dashDoc::figure> dashDoc::total(int64_t tag, std::string_view fn, core::WallTime from,
                                            core::WallTime to) const {
  // Exactly seven days still reads hourly, about 168 buckets; longer ranges go by day, which keeps
  // them under the bucket limit for over a year.
  const std::string_view kind = to - from <= std::chrono::hours(24 * 7) ? "hour" : "day";
  auto b = buckets(tag, fn, kind, from, to);
  if (!b) return b.err();
  // Buckets without a finite value are left out, so they do not pull an average down. If none
  // remains, the result is still a success with the unit and no value, which kpi prints as "-"
  // beside the unit.
  std::vector<double> values;
  for (const auto& r : b->results)
    if (r.value && std::isfinite(*r.value)) values.push_back(*r.value);
  return figure{combine(fn, values), b->unit};
}

std::string dashDoc::totalText(int64_t tag, std::string_view fn, int decimals,
                               std::string_view unit, core::WallTime from,
                               core::WallTime to) const {
  // A tag id of zero or less prints as nothing at all, while a failed read prints "no history".
  // The unit follows only a real value, so "-" stands alone.
  if (tag <= 0) return {};
  auto f = total(tag, fn, from, to);
  if (!f) return "no history";
  const std::string num = numText(f->value, decimals);
  const std::string u = unit.empty() ? f->unit : std::string(unit);
  if (!u.empty() && f->value) return num + " " + u;
  return num;
}

// A missing Latest callback and a tag without a live value look the same to the painters: no
// number.
std::optional<double> dashDoc::liveNumber(int64_t tag) const {
  if (!o_.Latest) return std::nullopt;
  auto v = o_.Latest(tag);
  if (!v) return std::nullopt;
  return decode::NumberOf(v->V);
}

// ---- the flowing table ----

void dashDoc::table(const std::vector<std::string>& header, std::vector<double> widths,
                    bool boldLast, double x, double y, double w, double h,
                    const std::vector<char>& aligns,
                    const std::vector<std::vector<std::string>>& rows) {
  // Needs room for a 5 mm heading and one 5 mm row: h = 10 passes, h = 9.9 draws nothing. The
  // empty header is refused here because the equal split below divides by its size.
  if (std::floor((h - 5) / 5) < 1 || header.empty()) return;
  if (widths.empty()) widths.assign(header.size(), w / static_cast<double>(header.size()));
  const size_t n = std::min(widths.size(), header.size());
  auto alignOf = [&](size_t c) { return c < aligns.size() ? aligns[c] : 'L'; };
  // Headings wrap between words (smaller type before a word is broken), up to three lines.
  size_t L = 1;
  for (size_t c = 0; c < n; ++c)
    L = std::max(
        L, fitWords(w_, "Helvetica", "B", tr_(header[c]), widths[c] - 1.5, 7.5, 6, 3).Lines.size());
  // All headings share the height of the tallest: one line gives 5 mm, two give 7.4 and three give
  // 10.6.
  const double hh = std::max(5.0, 1 + 3.2 * static_cast<double>(std::min<size_t>(L, 3)));
  // Captures widths and hh by reference, so the heading repeated on a new page uses the widened
  // columns.
  auto drawHeader = [&](double left, double top) {
    double cx = left;
    for (size_t c = 0; c < n; ++c) {
      w_.SetFillColor(241, 243, 245);
      w_.Rect(cx, top, widths[c], hh, "F");
      w_.Line(cx, top + hh, cx + widths[c], top + hh);
      fitTextAs(header[c], alignOf(c), "B", false, true, cx, top, widths[c], hh, 7.5, "Helvetica");
      cx += widths[c];
    }
  };
  drawHeader(x, y);
  // Checks again with the real heading height. With two heading lines, h = 12 leaves no room for a
  // row and only the heading stays; h = 13 goes on.
  if (std::floor((h - (hh - 5) - 5) / 5) < 1) return;
  // Rows may run past the widget's own box down to the grid's bottom before the page is changed.
  double bottom = std::max(y + h, gridBottom());
  double t = y + hh;
  bool continued = false;
  int changes = 0;
  std::vector<FittedText> cells(n);
  for (size_t r = 0; r < rows.size(); ++r) {
    if (w_.Error()) return;
    const char* style = boldLast && r + 1 == rows.size() ? "B" : "";
    // A cell too wide for one line wraps between its words onto up to four lines of the row.
    size_t lines = 1;
    // The whole row is fitted before anything is drawn, since its height decides whether it still
    // belongs on this page. A row shorter than the heading gets empty cells.
    for (size_t c = 0; c < n; ++c) {
      cells[c] = c < rows[r].size()
                     ? fitWords(w_, "Helvetica", style, tr_(rows[r][c]), widths[c] - 1.5, 7.5, 6, 4)
                     : FittedText{};
      lines = std::max(lines, cells[c].Lines.size());
    }
    // One line takes 5 mm, two take 7.9 and four take 14.3.
    const double rh = lines == 1 ? 5.0 : 1.5 + 3.2 * static_cast<double>(lines);
    // The 0.01 absorbs rounding in the added heights, so a row that exactly fills the page stays
    // on it: 240 mm hold 48 rows of 5 mm.
    if (t + rh > bottom + 0.01) {
      // The first break leaves the page the table started on, which is not noted. Later breaks
      // leave pages the table flowed onto, and their reach has to be stored before pageBreak
      // changes the page number.
      if (changes++ > 0) {
        double& fb = flowBottoms_[w_.PageNo()];
        fb = std::max(fb, t);
      }
      auto [top, bot] = pageBreak();
      bottom = bot;
      // From the second page on the table spans the full width: 95 mm on a 190 mm page doubles
      // each column, so 28.5 becomes 57. Setting w makes this happen once. The row in hand was
      // wrapped for narrower columns, so its lines still fit.
      if (w > 0 && w < contentWidth() - 0.5) {
        const double f = contentWidth() / w;
        for (auto& cw : widths) cw *= f;
        w = contentWidth();
      }
      x = 10;
      drawHeader(x, top);
      t = top + hh;
      continued = true;
    }
    double cx = x;
    for (size_t c = 0; c < n && c < rows[r].size(); ++c) {
      const FittedText& f = cells[c];
      w_.SetFont("Helvetica", style, f.Size > 0 ? f.Size : 7.5);
      if (lines == 1) {
        w_.SetXY(cx, t);
        w_.Cell(widths[c], 5, f.Lines.empty() ? "" : f.Lines[0], "B", 0, alignOf(c));
      } else {
        // Centres a cell with fewer lines than its row: one line in a 7.9 mm row starts 2.35 mm
        // down.
        double ly = t + (rh - 3.2 * static_cast<double>(f.Lines.size())) / 2;
        for (const auto& l : f.Lines) {
          w_.SetXY(cx, ly);
          w_.Cell(widths[c], 3.2, l, "", 0, alignOf(c));
          ly += 3.2;
        }
        // The wrapped lines are printed without a border, so the rule under the row is drawn
        // separately.
        w_.Line(cx, t + rh, cx + widths[c], t + rh);
      }
      cx += widths[c];
    }
    t += rh;
  }
  // Records where the table really ended, but only if it left its page or outgrew its box.
  if (continued || t > y + h + 0.01) flowEnd_ = flowPos{w_.PageNo(), t};
  if (continued) {
    double& fb = flowBottoms_[w_.PageNo()];
    fb = std::max(fb, t);
  }
}

// ---- painters ----

void kpi(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y, double w,
         double h) {
  if (p.tags.empty()) return d.note("No tag chosen.", x, y, w);
  platform::pdf::Writer& wr = d.writer();
  // Every figure of this widget uses this window; the comparison shifts it back by its own length.
  auto [from, to] = d.window(p);
  const std::string fn = p.fn.empty() ? "avg" : p.fn;
  auto fig = d.total(p.tags[0].tagId, fn, from, to);
  if (!fig) return d.note("No history for this tag.", x, y, w);
  const double c = p.compare ? 4.5 : 0;
  // The figure takes the height left beside the comparison line, between 3 and 13 mm: h = 10 with
  // a comparison gives 4.5 mm, set as 11.25 pt.
  const double s = std::clamp(h - c - 1, 3.0, 13.0);
  if (auto col = p.thresholdColour(fig->value)) textC(wr, *col);
  wr.SetFont("Helvetica", "B", s / 0.4);
  const std::string text = numText(fig->value, p.decimals.value_or(1));
  // Measured while the bold font is still set, because the unit is placed right after this width.
  const double tw = wr.Error() ? 0 : wr.StringWidth(text);
  const double top = y + (h - s - c) / 2;
  wr.SetXY(x + 4, top);
  wr.Cell(tw + 1, s, text, "", 0, 'L');
  textC(wr, kGrey);
  const std::string unit = p.unit.empty() ? fig->unit : p.unit;
  if (!unit.empty()) {
    wr.SetFont("Helvetica", "", s);
    wr.SetXY(x + 5 + tw, top);
    wr.Cell(w - tw - 6, s, d.tr()(clip(wr, unit, w - tw - 6)), "", 0, 'L');
  }
  // Without a current value there is nothing to compare. A previous value of 0 also ends here, as
  // no percentage can be taken of it.
  if (!p.compare || !fig->value) return;
  auto before = d.total(p.tags[0].tagId, fn, from - (to - from), from);
  if (!before || !before->value || *before->value == 0) return;
  // Dividing by the absolute value keeps the sign meaningful for negative figures: from -10 to -5
  // is +50 %. No change at all counts as a gain and prints "+0.0 %" in green.
  const double change = (*fig->value - *before->value) / std::fabs(*before->value) * 100;
  if (!std::isfinite(change)) return;
  if (change >= 0)
    wr.SetTextColor(47, 158, 68);
  else
    wr.SetTextColor(224, 49, 49);
  wr.SetFont("Helvetica", "", 8);
  wr.SetXY(x + 4, top + s + 0.5);
  wr.Cell(w - 8, 4,
          fmt::format("{}{:.1f} % against the period before", change >= 0 ? "+" : "-",
                      std::fabs(change)),
          "", 0, 'L');
}

void gauge(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
           double w, double h) {
  if (p.tags.empty()) return d.note("No tag chosen.", x, y, w);
  platform::pdf::Writer& wr = d.writer();
  std::optional<double> value;
  // The widget's own unit, else the figure's, as the screen shows it.
  std::string unit = p.unit;
  if (p.live) {
    value = d.liveNumber(p.tags[0].tagId);
    if (unit.empty()) unit = d.tagOf(p.tags[0].tagId).unit;
  } else {
    auto [from, to] = d.window(p);
    // A failed read leaves the value empty, and the gauge is drawn anyway with "-" and an empty
    // arc.
    if (auto f = d.total(p.tags[0].tagId, p.fn.empty() ? "avg" : p.fn, from, to)) {
      value = f->value;
      if (unit.empty()) unit = f->unit;
    }
  }
  const double lo = p.min.value_or(0), hi = p.max.value_or(100);
  double f = 0;
  // Equal ends would divide by zero and leave the arc empty. Swapped ends work: from 100 to 0, a
  // value of 25 fills 0.75.
  if (value && lo != hi) f = std::clamp((*value - lo) / (hi - lo), 0.0, 1.0);
  const double r = std::min(w / 2 - 4, h - 10);
  // Written as a negation so that a NaN radius is turned away too.
  if (!(r >= 3)) return;
  const double t = std::max(1.5, 0.18 * r);
  const double cx = x + w / 2, cy = y + r + 2;
  // Draws from angle a to b as short lines, where 0 is the left end, half of pi the top and pi the
  // right end. A half circle takes 40 pieces, shorter arcs fewer, but at least 2.
  auto arc = [&](double a, double b, const platform::pdf::RGB& c) {
    wr.SetDrawColor(c.r, c.g, c.b);
    wr.SetLineWidth(t);
    wr.SetLineCapRound(true);
    const int n = std::max(2, static_cast<int>(40 * (b - a) / std::numbers::pi));
    auto pt = [&](int i) {
      const double an = a + i * (b - a) / n;
      return std::pair{cx - r * std::cos(an), cy - r * std::sin(an)};
    };
    auto prev = pt(0);
    for (int i = 1; i <= n; ++i) {
      auto next = pt(i);
      wr.Line(prev.first, prev.second, next.first, next.second);
      prev = next;
    }
    // The writer is shared with the other painters, so the cap and line width are put back after
    // each arc.
    wr.SetLineCapRound(false);
    wr.SetLineWidth(0.2);
  };
  arc(0, std::numbers::pi, {222, 226, 230});
  // Painted over the grey track. At 0 it is skipped, since the round caps would leave a dot at the
  // left end.
  if (f > 0) arc(0, f * std::numbers::pi, p.thresholdColour(value).value_or(seriesColour("", 0)));
  wr.SetFont("Helvetica", "B", std::clamp(0.9 * r, 9.0, 20.0));
  wr.SetXY(cx - r, cy - 0.45 * r);
  wr.Cell(2 * r, 0.4 * r, numText(value, p.decimals.value_or(1)), "", 0, 'C');
  wr.SetFont("Helvetica", "", 7);
  textC(wr, kGrey);
  if (!unit.empty()) {
    wr.SetXY(cx - r, cy - 1);
    wr.Cell(2 * r, 3.5, d.tr()(clip(wr, unit, 2 * r)), "", 0, 'C');
  }
  const double ey = cy + t / 2 + 0.5;
  wr.SetXY(cx - r - 6, ey);
  wr.Cell(12, 3.5, core::FormatFloatF(lo), "", 0, 'C');
  wr.SetXY(cx + r - 6, ey);
  wr.Cell(12, 3.5, core::FormatFloatF(hi), "", 0, 'C');
}

void status(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
            double w, double h) {
  if (p.tags.empty()) return d.note("No tag chosen.", x, y, w);
  platform::pdf::Writer& wr = d.writer();
  const std::optional<double> v = d.liveNumber(p.tags[0].tagId);
  std::string label, colour;
  // No live value is a state of its own, kept apart from 0, which means off. Any other number,
  // negative ones included, means on.
  if (!v) {
    label = "No value";
    colour = "#adb5bd";
  } else if (*v != 0) {
    label = p.onText.empty() ? "On" : p.onText;
    colour = p.onColor.empty() ? "#2f9e44" : p.onColor;
  } else {
    label = p.offText.empty() ? "Off" : p.offText;
    colour = p.offColor.empty() ? "#868e96" : p.offColor;
  }
  const platform::pdf::RGB c = rgb(colour).value_or(kGrey);
  // The lamp shrinks with the box: h = 5 gives a radius of 2. If no radius is left, only the text
  // is drawn, starting further left.
  const double r = std::min(3.0, h / 2 - 0.5);
  if (r > 0) {
    wr.SetFillColor(c.r, c.g, c.b);
    wr.Circle(x + 4 + r, y + h / 2, r, "F");
  }
  wr.SetFont("Helvetica", "B", 11);
  d.cell(label, 'L', false, x + 6 + 2 * std::max(r, 0.0), y, w - 8 - 2 * std::max(r, 0.0), h);
}

void summary(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
             double w, double h) {
  if (p.tags.empty()) return d.note("No tags chosen.", x, y, w);
  const std::string fn = p.fn.empty() ? "avg" : p.fn;
  const std::string kind = p.bucket.empty() ? "hour" : p.bucket;
  auto [from, to] = d.window(p);
  // Holds each bucket start found for any tag, in time order, and so decides the rows. A tag
  // without a given bucket still gets a cell there.
  std::map<core::WallTime, std::string> starts;
  std::vector<std::map<core::WallTime, std::optional<double>>> byTag(p.tags.size());
  std::vector<std::vector<double>> present(p.tags.size());
  std::vector<std::string> units(p.tags.size());
  std::vector<dashDoc::bucketRead> reads;
  for (size_t i = 0; i < p.tags.size(); ++i) {
    auto b = d.buckets(p.tags[i].tagId, fn, kind, from, to);
    // A tag that cannot be read keeps its column, filled with "-". Only when no tag yields a
    // bucket does the note replace the table.
    if (!b) continue;
    reads.push_back(*b);
    units[i] = b->unit;
    for (const auto& r : b->results) {
      starts.emplace(r.start, r.label);
      byTag[i][r.start] = r.value;
      if (r.value) present[i].push_back(*r.value);
    }
  }
  if (starts.empty()) return d.note("No history in this time range.", x, y, w);
  const int dec = p.decimals.value_or(1);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(starts.size() + 1);
  // The periods before logging began read as one row that says so.
  const dashDoc::notLogged none = d.notLoggedYet(reads, from);
  size_t k = 0;
  for (const auto& [start, label] : starts) {
    // The count comes from the same reads as starts, so the first none.rows entries are exactly
    // the periods not logged yet. The first one creates the row; each later one only rewrites its
    // period, which ends up running from the first label to the last.
    if (k++ < none.rows) {
      if (k == 1) {
        rows.emplace_back(p.tags.size() + 1);
        rows.back()[0] = label;
        rows.back()[1] = "not logged yet";
      } else
        rows.back()[0] = starts.begin()->second + " to " + label;
      continue;
    }
    std::vector<std::string> row{label};
    for (size_t i = 0; i < p.tags.size(); ++i) {
      auto it = byTag[i].find(start);
      row.push_back(numText(it == byTag[i].end() ? std::nullopt : it->second, dec));
    }
    rows.push_back(std::move(row));
  }
  // Combines the bucket values with the widget's own function, so under avg this row holds the
  // mean of the buckets, not their sum. It has to come last because table() is told to print its
  // last row bold.
  std::vector<std::string> totalRow{"Total"};
  for (size_t i = 0; i < p.tags.size(); ++i)
    totalRow.push_back(numText(combine(fn, present[i]), dec));
  rows.push_back(std::move(totalRow));
  std::vector<std::string> header{"Period"};
  const std::vector<std::string> names = d.penNames(p);
  for (size_t i = 0; i < p.tags.size(); ++i) header.push_back(columnHeading(names[i], units[i]));
  // The period column takes 30 % of the width up to 45 mm: 28.5 of 95, but 45 of 190. The tags
  // share the rest equally.
  const double first = std::min(45.0, 0.3 * w);
  std::vector<double> widths{first};
  std::vector<char> aligns{'L'};
  for (size_t i = 0; i < p.tags.size(); ++i) {
    widths.push_back((w - first) / static_cast<double>(p.tags.size()));
    aligns.push_back('R');
  }
  d.table(header, widths, true, x, y, w, h, aligns, rows);
}

namespace {

// What the columns' texts need at the table's 7.5 pt: each column's widest whole text
// and its widest unbreakable piece, with the cells' padding.
struct columnNeeds {
  std::vector<double> whole, piece;
};

columnNeeds measureColumns(platform::pdf::Writer& wr, const Translator& tr,
                           const std::vector<std::string>& header,
                           const std::vector<std::vector<std::string>>& rows) {
  const size_t n = header.size();
  columnNeeds out{std::vector<double>(n, 0), std::vector<double>(n, 0)};
  auto measure = [&](size_t c, const std::string& text) {
    // Widths are taken from the translated text, the form in which table() prints it.
    const std::string t = tr(text);
    out.whole[c] = std::max(out.whole[c], wr.StringWidth(t) + 1.6);
    // At no width every piece stands on its own line.
    for (const auto& l : wrapWords(wr, t, 0).Lines)
      out.piece[c] = std::max(out.piece[c], wr.StringWidth(l) + 1.6);
  };
  // StringWidth depends on the font set, so headings are measured in bold and rows in regular
  // type.
  wr.SetFont("Helvetica", "B", 7.5);
  for (size_t c = 0; c < n; ++c) measure(c, header[c]);
  wr.SetFont("Helvetica", "", 7.5);
  for (const auto& r : rows)
    for (size_t c = 0; c < n && c < r.size(); ++c) measure(c, r[c]);
  return out;
}

// Column widths after what the texts need: the shares of w when each column holds its
// texts whole on one line; otherwise each column its whole texts and the room left by the
// shares, or, narrower still, each its widest unbreakable piece and the room left after
// what a whole line would need.
std::vector<double> fitColumns(platform::pdf::Writer& wr, const Translator& tr,
                               const std::vector<std::string>& header,
                               const std::vector<std::vector<std::string>>& rows,
                               const std::vector<double>& shares, double w) {
  const size_t n = header.size();
  // The shares fit one particular number of columns; a table with another number is split evenly.
  if (shares.size() != n) return std::vector<double>(n, w / static_cast<double>(n));
  const auto [whole, piece] = measureColumns(wr, tr, header, rows);
  std::vector<double> out(n);
  double needed = 0, least = 0;
  bool sharesDo = true;
  for (size_t c = 0; c < n; ++c) {
    out[c] = shares[c] * w;
    sharesDo = sharesDo && out[c] >= whole[c];
    needed += whole[c];
    least += piece[c];
  }
  if (sharesDo) return out;
  // With w = 100, shares 0.2 and 0.8 and texts needing 30 and 50, the shares would give the first
  // column only 20. Each column gets its need plus its share of the 20 left: 34 and 66.
  if (needed <= w) {
    for (size_t c = 0; c < n; ++c) out[c] = whole[c] + (w - needed) * shares[c];
  } else if (least <= w) {
    // Here least <= w < needed, so the divisor is above zero. Pieces of 20 and 20, whole texts of
    // 20 and 80 and w = 70 give 20 and 50: the room goes to the column that has to wrap.
    for (size_t c = 0; c < n; ++c)
      out[c] = piece[c] + (w - least) * (whole[c] - piece[c]) / (needed - least);
  } else {
    // Only the texts shrink, not the cells' padding.
    const double pad = 1.6 * static_cast<double>(n);
    // Pieces of 21.6 and 41.6 in a width of 33.2 become 11.6 and 21.6, which again add up to w.
    for (size_t c = 0; c < n; ++c) out[c] = 1.6 + (piece[c] - 1.6) * (w - pad) / (least - pad);
  }
  return out;
}

// The widest unbreakable pieces of the columns together.
double leastWidth(platform::pdf::Writer& wr, const Translator& tr,
                  const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows) {
  double sum = 0;
  for (double p : measureColumns(wr, tr, header, rows).piece) sum += p;
  return sum;
}

}  // namespace

void alarms(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
            double w, double h) {
  const DashboardOptions& o = d.options();
  if (!o.Alarms || !o.DB) return d.note("The alarm history cannot be read.", x, y, w);
  auto [from, to] = d.window(p);
  AlarmWidgetQuery section;
  section.Summary = true;
  auto tables = o.Alarms(d.ctx(), *o.DB, from, o.Loc, section, to);
  // A failed read and an empty list get the same note. A table without rows is a valid answer and
  // shows its own text instead.
  if (!tables || tables->empty()) return d.note("The alarm history cannot be read.", x, y, w);
  const Table& t = tables->front();
  if (t.Rows.empty()) return d.note(t.Empty, x, y, w);
  if (t.Header.size() == 5 && leastWidth(d.writer(), d.tr(), t.Header, t.Rows) > w) {
    // Too narrow for five columns: each alarm's source goes under its name.
    std::vector<std::string> header{t.Header[0], t.Header[1], t.Header[2], "Alarm, source"};
    std::vector<std::vector<std::string>> rows;
    rows.reserve(t.Rows.size());
    // The line break puts the source on a line of its own in the cell. Rows without exactly five
    // cells are left out, as the indexes need all five.
    for (const auto& r : t.Rows)
      if (r.size() == 5) rows.push_back({r[0], r[1], r[2], r[4] + "\n" + r[3]});
    return d.table(header,
                   fitColumns(d.writer(), d.tr(), header, rows, {0.16, 0.12, 0.18, 0.54}, w), false,
                   x, y, w, h, {'L', 'R', 'R', 'L'}, rows);
  }
  d.table(t.Header,
          fitColumns(d.writer(), d.tr(), t.Header, t.Rows, {0.14, 0.10, 0.14, 0.27, 0.35}, w),
          false, x, y, w, h, {'L', 'R', 'R', 'L', 'L'}, t.Rows);
}

}  // namespace kel::reports
