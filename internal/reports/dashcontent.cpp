// Content widgets of the dashboard PDF: headings, free text, signature boxes and
// pictures.
#include <date/tz.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/reports/dashpdf.hpp"

namespace kel::reports {

namespace {

// Upper case for ASCII and the Latin-1 letters, the range the core fonts print.
std::string upper(std::string_view s) {
  // Works on UTF-8 bytes: ASCII letters drop by 32, and a two-byte letter led by 0xC3 has its
  // second byte lowered. Thus C3 A9 (é) becomes C3 89 (É). Other bytes pass through unchanged.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters where char is signed: 0xC3 would otherwise be negative and never equal the
    // constant below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 32));
    } else if (c == 0xC3 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      out.push_back(static_cast<char>(c));
      // U+00E0..U+00FE but the division sign map down by 0x20.
      out.push_back(static_cast<char>(n >= 0xA0 && n <= 0xBE && n != 0xB7 ? n - 0x20 : n));
      // The second byte has been written already, so it is skipped. A 0xC3 that ends the text has
      // no partner and is copied by the last branch.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// Prints label and value pairs in a bordered table, filled row by row. The source of a field
// decides where its value comes from; a field with none of the known sources takes what was typed
// under its label.
void fields(dashDoc& d, const dashboards::Widget& wd, const widgetProps& p, double x, double y,
            double w, double h) {
  if (p.fields.empty()) return;
  // Typed values arrive as a JSON object keyed by label. Broken JSON, another JSON type or a value
  // that is not a string simply leaves the field blank.
  std::map<std::string, std::string, std::less<>> typed;
  if (auto it = d.options().Values.find(wd.ID); it != d.options().Values.end()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(it->second, ec);
    if (!ec && v.is_object())
      for (const auto& kv : v.as_object())
        if (kv.value().is_string())
          typed[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  const int64_t a = p.across < 1 ? 2 : std::min<int64_t>(p.across, 3);
  const size_t n = p.fields.size();
  // Rounds up, so five fields two across take (5 + 2 - 1) / 2 = 3 rows.
  const size_t rows = (n + static_cast<size_t>(a) - 1) / static_cast<size_t>(a);
  // Rows are at most 7 high and shrink when the widget is too low to hold them all.
  const double rh = std::min(7.0, h / static_cast<double>(rows));
  const double cw = w / static_cast<double>(a), lw = 0.42 * cw;
  const double fs = fontFor(rh);
  const DashboardOptions& o = d.options();
  platform::pdf::Writer& wr = d.writer();
  // Field i sits in column i % a and row i / a: with two across, field 3 is in the second column
  // of the second row.
  auto place = [&](size_t i) {
    return std::pair{x + static_cast<double>(i % static_cast<size_t>(a)) * cw,
                     y + static_cast<double>(i / static_cast<size_t>(a)) * rh};
  };
  for (size_t i = 0; i < n; ++i) {
    const fieldEntry& f = p.fields[i];
    std::string value;
    if (f.source == "made") {
      // Without a time zone the date is that of UTC, which can differ from the local date near
      // midnight.
      auto s = std::chrono::floor<std::chrono::seconds>(o.Now);
      value = o.Loc ? date::format("%Y-%m-%d", date::make_zoned(o.Loc, s).get_local_time())
                    : date::format("%Y-%m-%d", s);
    } else if (f.source == "text") {
      value = f.text;
    } else if (f.source == "column") {
      // A column value follows the widget's own window, while the period and tag sources below use
      // the period of the whole dashboard.
      auto [from, to] = d.window(p);
      value = columnValue(d.rows(), p.table.tableId, f.column, p.decimals.value_or(2), from, to);
    } else if (f.source == "period") {
      value = d.period(o.From, o.To);
    } else if (f.source == "tag") {
      value = d.totalText(f.tagId, f.fn.empty() ? "last" : f.fn, f.decimals.value_or(1), "", o.From,
                          o.To);
    } else if (auto it = typed.find(f.label); it != typed.end()) {
      value = it->second;
    }
    auto [xi, yi] = place(i);
    wr.SetFont("Helvetica", "B", fs);
    d.cell(upper(f.label), 'L', true, xi, yi, lw, rh);
    wr.SetFont("Helvetica", "", fs);
    d.cell(value, 'L', true, xi + lw, yi, cw - lw, rh);
  }
  // Empty bordered cells complete the last row. Five fields two across need one more pair; a full
  // last row needs none.
  for (size_t i = n; i % static_cast<size_t>(a) != 0; ++i) {
    auto [xi, yi] = place(i);
    d.cell("", 'L', true, xi, yi, lw, rh);
    d.cell("", 'L', true, xi + lw, yi, cw - lw, rh);
  }
}

void heading(dashDoc& d, const dashboards::Widget& wd, const widgetProps& p, double x, double y,
             double w, double h) {
  platform::pdf::Writer& wr = d.writer();
  std::string style;
  // Bold and underline are on unless the properties turn them off explicitly.
  if (!p.bold || *p.bold) style += "B";
  if (!p.underline || *p.underline) style += "U";
  if (auto c = rgb(p.color)) wr.SetTextColor(c->r, c->g, c->b);
  // The font is three quarters of textSize, so the default of 12 prints at 9.
  wr.SetFont("Helvetica", style, 0.75 * (p.textSize > 0 ? p.textSize : 12));
  // The designer gives a heading its title only; a text of its own comes first.
  d.cell(p.text.empty() ? wd.Title : p.text,
         p.align == "left"    ? 'L'
         : p.align == "right" ? 'R'
                              : 'C',
         false, x + 1, y, w - 2, h);
}

// Prints the text paragraph by paragraph, wrapping each to the box less 3 on either side. Printing
// stops at the first line that would cross the bottom edge, and the rest is dropped.
void text(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y, double w,
          double h) {
  platform::pdf::Writer& wr = d.writer();
  const double fs = 0.75 * (p.textSize > 0 ? p.textSize : 16);
  const double lh = 0.45 * fs;
  const char align = p.align == "right" ? 'R' : p.align == "center" ? 'C' : 'L';
  double top = y + 1.5;
  size_t start = 0;
  const std::string_view all = p.text;
  // The comparison includes the end, so a text that ends in a line break still yields its last,
  // empty paragraph.
  while (start <= all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    std::string para(all.substr(start, nl - start));
    // A paragraph is bold as a whole when it is enclosed in double asterisks. The length test
    // keeps a bare "****" from counting. Markers inside a paragraph are erased below without
    // making anything bold.
    const bool bold = para.size() > 4 && para.starts_with("**") && para.ends_with("**");
    for (size_t at = para.find("**"); at != std::string::npos; at = para.find("**", at))
      para.erase(at, 2);
    wr.SetFont("Helvetica", bold ? "B" : "", fs);
    std::vector<std::string> lines = splitText(wr, d.tr(), para, w - 6);
    // An empty paragraph must still take up one line, or blank lines between paragraphs would
    // vanish.
    if (lines.empty()) lines.emplace_back();
    for (const auto& l : lines) {
      if (top + lh > y + h) return;
      wr.SetXY(x + 3, top);
      wr.Cell(w - 6, lh, l, "", 0, align);
      top += lh;
    }
    if (nl == all.size()) break;
    start = nl + 1;
  }
}

void signatures(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
                double w, double h) {
  if (p.boxes.empty()) return;
  platform::pdf::Writer& wr = d.writer();
  const double n = static_cast<double>(p.boxes.size());
  // The boxes share the width left after 4 at each side and 6 between neighbours. With w = 98 and
  // three boxes each is (98 - 8 - 12) / 3 = 26 wide, starting at 4, 36 and 68.
  const double bw = (w - 8 - (n - 1) * 6) / n;
  for (size_t i = 0; i < p.boxes.size(); ++i) {
    const double bx = x + 4 + (6 + bw) * static_cast<double>(i);
    wr.SetFont("Helvetica", "B", 8);
    d.cell(upper(p.boxes[i]), 'C', false, bx, y + 1, bw, 4);
    // The frame is left out when the widget is no more than 10 high, since too little would remain
    // below the caption.
    if (h - 8 > 2) wr.Rect(bx + 0.05 * bw, y + 6.5, 0.9 * bw, h - 8, "D");
  }
}

void picture(dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
             double w, double h) {
  if (p.asset.empty()) return;
  dashDoc::picture pic = d.image(p.asset);
  if (!pic.ok) return d.note("The image cannot be printed (PNG or JPEG only).", x, y, w);
  auto [pw, ph] = p.fit == "cover" ? std::pair{w, h} : fit(pic.width, pic.height, w, h);
  // Half of the spare width and height goes before the picture, which centres it in the widget.
  d.writer().Image(pic.name, x + (w - pw) / 2, y + (h - ph) / 2, pw, ph);
}

}  // namespace kel::reports

namespace kel::reports {

namespace {

// Reads the number back out of a printed cell. A trailing percent sign is dropped without
// dividing, so "12.5 %" reads as 12.5; this lets a column use the result of a "dev" column.
std::optional<double> cellNumber(std::string_view t) {
  t = core::TrimSpace(t);
  if (!t.empty() && t.back() == '%') t = core::TrimSpace(t.substr(0, t.size() - 1));
  auto n = numOf(Cell(std::string(t)));
  return n;
}

// A negative count of decimals means the default text of the number instead of a fixed number of
// places.
std::string decimalsText(double v, int64_t d) {
  if (d < 0) return DefaultText(Cell(v));
  return fmt::format("{:.{}f}", v, d);
}

}  // namespace

// Builds the texts of the grid body, n rows by cols.size() columns. Each row is filled from left
// to right and computed columns read the texts already in it, so a column can build on those to
// its left; one further right is still empty at that point.
std::vector<std::vector<std::string>> gridCells(
    const std::vector<gridColumn>& cols, size_t n,
    const std::map<std::string, std::vector<std::string>, std::less<>>& rowTexts,
    const std::vector<std::vector<std::optional<std::string>>>& typed) {
  std::vector<std::vector<std::string>> out(n, std::vector<std::string>(cols.size()));
  for (size_t i = 0; i < n; ++i) {
    auto& row = out[i];
    auto num = [&](int64_t pos) -> std::optional<double> {
      // Positions come from the widget's settings and may point outside the row; such a position
      // counts as no number.
      if (pos < 0 || static_cast<size_t>(pos) >= row.size()) return std::nullopt;
      return cellNumber(row[static_cast<size_t>(pos)]);
    };
    for (size_t j = 0; j < cols.size(); ++j) {
      const gridColumn& c = cols[j];
      if (c.kind == "no") {
        row[j] = std::to_string(i + 1);
      } else if (c.kind == "text") {
        // Preset texts are keyed by the column's index written as text, "0" for the first column.
        auto it = rowTexts.find(std::to_string(j));
        if (it != rowTexts.end() && i < it->second.size()) row[j] = it->second[i];
      } else if (c.kind == "avg") {
        // Cells without a number are left out of both sum and count: "10", "x" and "20" average to
        // 30 / 2 = 15. With no number at all the cell stays empty.
        double sum = 0;
        int k = 0;
        for (int64_t pos : c.of)
          if (auto v = num(pos)) {
            sum += *v;
            ++k;
          }
        if (k > 0) row[j] = decimalsText(sum / k, c.decimals);
      } else if (c.kind == "dev") {
        // Deviation in percent of the first listed column from a reference, which is the second
        // listed column or, without one, the fixed c.ref. A value of 11 against 10 gives 10
        // percent. A missing or zero reference leaves the cell empty, which also avoids the
        // division by zero.
        std::optional<double> a = c.of.empty() ? std::nullopt : num(c.of[0]);
        std::optional<double> ref = c.of.size() >= 2 ? num(c.of[1]) : c.ref;
        if (a && ref && *ref != 0)
          row[j] = decimalsText((*a - *ref) / *ref * 100, c.decimals) + "%";
      } else if (i < typed.size() && j < typed[i].size() && typed[i][j]) {
        row[j] = *typed[i][j];
      }
    }
  }
  return out;
}

void grid(dashDoc& d, const dashboards::Widget& wd, const widgetProps& p, double x, double y,
          double w, double h) {
  if (p.gridColumns.empty()) return;
  // A count below 1 means three rows, and 60 is the upper limit.
  const size_t n = static_cast<size_t>(p.rowCount < 1 ? 3 : std::min<int64_t>(p.rowCount, 60));
  std::vector<std::vector<std::optional<std::string>>> typed;
  if (auto it = d.options().Values.find(wd.ID); it != d.options().Values.end()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(it->second, ec);
    if (!ec && v.is_array())
      for (const auto& r : v.as_array()) {
        // A row that is not an array is kept as an empty one, and a cell that is not a string as
        // nothing, so that later rows and cells keep their positions.
        std::vector<std::optional<std::string>> row;
        if (r.is_array())
          for (const auto& c : r.as_array())
            row.push_back(c.is_string() ? std::optional<std::string>(std::string(c.as_string()))
                                        : std::nullopt);
        typed.push_back(std::move(row));
      }
  }
  const auto cells = gridCells(p.gridColumns, n, p.rowTexts, typed);
  double S = 0;
  // Widths are relative shares, and one that is not positive counts as 1. Shares 2, 0 and 1 on a
  // width of 80 give 40, 20 and 20.
  for (const auto& c : p.gridColumns) S += c.width > 0 ? c.width : 1;
  std::vector<double> widths;
  for (const auto& c : p.gridColumns) widths.push_back((c.width > 0 ? c.width : 1) * w / S);
  // One row more than n, for the header.
  const double rh = std::min(7.0, h / static_cast<double>(n + 1));
  const double fs = fontFor(rh);
  platform::pdf::Writer& wr = d.writer();
  wr.SetFont("Helvetica", "B", fs);
  double cx = x;
  for (size_t j = 0; j < widths.size(); ++j) {
    d.cell(p.gridColumns[j].name, 'C', true, cx, y, widths[j], rh);
    cx += widths[j];
  }
  wr.SetFont("Helvetica", "", fs);
  for (size_t k = 0; k < n; ++k) {
    cx = x;
    for (size_t j = 0; j < widths.size(); ++j) {
      d.fitTextAs(cells[k][j], 'C', "", true, true, cx, y + static_cast<double>(k + 1) * rh,
                  widths[j], rh, fs, "Helvetica");
      cx += widths[j];
    }
  }
}

void checks(dashDoc& d, const dashboards::Widget& wd, const widgetProps& p, double x, double y,
            double w, double h) {
  if (p.options.empty()) return;
  // The answer is stored as a JSON string that must equal an option's text exactly to be ticked.
  std::string chosen;
  if (auto it = d.options().Values.find(wd.ID); it != d.options().Values.end()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(it->second, ec);
    if (!ec && v.is_string()) chosen = std::string(v.as_string());
  }
  platform::pdf::Writer& wr = d.writer();
  const double rh = std::min(7.0, h / static_cast<double>(p.options.size()));
  wr.SetFont("Helvetica", "", fontFor(rh));
  for (size_t i = 0; i < p.options.size(); ++i) {
    const double yi = y + static_cast<double>(i) * rh;
    wr.Rect(x, yi, 0.25 * w, rh, "D");
    // The box is 3.5 wide but leaves at least 1.5 of the row free: a row 4 high gets a box of 2.5.
    const double s = std::min(3.5, rh - 1.5);
    const double bx = x + 0.125 * w - s / 2, by = yi + rh / 2 - s / 2;
    wr.SetDrawColor(47, 158, 68);
    wr.SetLineWidth(0.35);
    wr.Rect(bx, by, s, s, "D");
    if (p.options[i] == chosen) {
      // Two strokes form the tick, placed as fractions of the box so that it scales with it.
      wr.Line(bx + 0.2 * s, by + 0.55 * s, bx + 0.42 * s, by + 0.8 * s);
      wr.Line(bx + 0.42 * s, by + 0.8 * s, bx + 0.85 * s, by + 0.2 * s);
    }
    // Colour and line width go back before the label's border is drawn; otherwise it and the next
    // row's frame would come out in the green of the box.
    wr.SetDrawColor(68, 68, 68);
    wr.SetLineWidth(0.2);
    d.cell(p.options[i], 'C', true, x + 0.25 * w, yi, 0.75 * w, rh);
  }
}

}  // namespace kel::reports
