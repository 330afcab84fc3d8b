/*
 * Draws a dashboard definition as a PDF and returns its bytes. DashboardPDF builds a dashDoc,
 * whose Render lays out one tab after another: layTab assigns each widget a page and a row, block
 * draws its background, border and header, and a painter looked up by kind fills the rest.
 * Positions are in millimetres on a grid of rows 5 high that starts 32 below the top edge.
 * Painters whose content runs on use pageBreak and report their end in flowEnd_, which layTab uses
 * to move later widgets down. Errors stay in the writer and are returned by Render.
 */
#include "internal/reports/dashpdf.hpp"

#include <date/tz.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonfields.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/platform/picture/picture.hpp"
#include "internal/reports/pdfcolors.hpp"
#include "internal/reports/reportpdf.hpp"
#include "internal/reports/statictable.hpp"

namespace kel::reports {

namespace json = boost::json;

namespace {

// Kinds that print no title unless one is set or hideTitle is explicitly false; block() applies
// the rule.
const std::set<std::string, std::less<>>& untitledKinds() {
  static const std::set<std::string, std::less<>> kinds{"static", "fields",     "heading", "grid",
                                                        "checks", "signatures", "text",    "image"};
  return kinds;
}

}  // namespace

// ---- settings ----

widgetProps readWidgetProps(std::string_view text) {
  // Reading does not fail: empty text, broken JSON or a value that is not an object gives default
  // settings, with raw still holding the text.
  widgetProps p;
  p.raw = std::string(text);
  if (text.empty()) return p;
  // One parse for every reading of the props: a static table's run to megabytes.
  auto v = core::ParseJSON(text);
  if (!v || !v->is_object()) return p;
  p.table = readTableProps(v->as_object());
  p.xy = readXYProps(v->as_object());
  core::JsonFields o(v->as_object());
  // Decimals, clamped to what a widget can show.
  auto optInt = [](core::JsonFields& f, std::string_view k, std::optional<int>& out) {
    int64_t n = 0;
    if (f.Int(k, n)) out = static_cast<int>(std::clamp<int64_t>(n, -1, 10));
  };
  o.Text("background", p.background);
  o.Text("border", p.border);
  o.Bool("hideBorder", p.hideBorder);
  o.Bool("hideTitle", p.hideTitle);
  o.Number("titleSize", p.titleSize);
  o.Text("titleColor", p.titleColor);
  o.Text("titleAlign", p.titleAlign);
  o.Bool("titleBold", p.titleBold);
  o.Text("logoLeft", p.logoLeft);
  o.Text("logoRight", p.logoRight);
  o.Bool("showStart", p.showStart);
  o.Bool("showEnd", p.showEnd);
  o.Text("ownTime", p.ownTime);
  o.Text("text", p.text);
  o.Text("color", p.color);
  o.Text("align", p.align);
  o.Text("asset", p.asset);
  o.Text("fit", p.fit);
  o.Number("textSize", p.textSize);
  o.Bool("bold", p.bold);
  o.Bool("underline", p.underline);
  o.Texts("boxes", p.boxes);
  o.Texts("options", p.options);
  o.Int("rowCount", p.rowCount);
  if (auto* x = o.Get("rowTexts"); x && x->is_object())
    for (const auto& kv : x->as_object()) {
      if (!kv.value().is_array()) continue;
      auto& list = p.rowTexts[std::string(kv.key())];
      // An entry that is not a string becomes an empty one instead of being skipped, so the later
      // texts keep their positions in the list.
      for (const auto& t : kv.value().as_array())
        list.push_back(t.is_string() ? std::string(t.as_string()) : std::string());
    }
  o.Objects("tags", [&](core::JsonFields& t, size_t) {
    tagEntry e;
    t.Int("tagId", e.tagId);
    t.Text("label", e.label);
    t.Text("color", e.color);
    t.Bool("line", e.line);
    p.tags.push_back(std::move(e));
  });
  o.Text("fn", p.fn);
  o.Text("bucket", p.bucket);
  o.Text("unit", p.unit);
  optInt(o, "decimals", p.decimals);
  o.Bool("live", p.live);
  o.Bool("compare", p.compare);
  o.Bool("stacked", p.stacked);
  o.Number("min", p.min);
  o.Number("max", p.max);
  o.Objects("thresholds", [&](core::JsonFields& t, size_t) {
    thresholdEntry e;
    // A threshold is dropped when it has no numeric start, since its colour would have nowhere to
    // begin.
    if (!t.Number("from", e.from)) return;
    t.Text("color", e.color);
    p.thresholds.push_back(std::move(e));
  });
  o.Text("onText", p.onText);
  o.Text("offText", p.offText);
  o.Text("onColor", p.onColor);
  o.Text("offColor", p.offColor);
  o.Bool("showValues", p.showValues);
  o.Bool("donut", p.donut);
  o.Objects("fields", [&](core::JsonFields& fo, size_t) {
    fieldEntry f{};
    fo.Text("label", f.label);
    fo.Text("source", f.source);
    fo.Text("text", f.text);
    fo.Int("tagId", f.tagId);
    fo.Text("fn", f.fn);
    optInt(fo, "decimals", f.decimals);
    fo.Text("column", f.column);
    p.fields.push_back(std::move(f));
  });
  o.Int("across", p.across);
  o.Objects("gridColumns", [&](core::JsonFields& co, size_t) {
    gridColumn g;
    co.Text("name", g.name);
    co.Text("kind", g.kind);
    co.Ints("of", g.of);
    co.Number("ref", g.ref);
    int64_t d = 0;
    if (co.Int("decimals", d)) g.decimals = std::clamp<int64_t>(d, -1, 10);
    co.Number("width", g.width);
    p.gridColumns.push_back(std::move(g));
  });
  return p;
}

// Maps a widget kind to the function that draws its content. Trend and area share one painter and
// differ in its flag. A kind that is not listed still gets its background, border and header from
// block().
const painterTable& painters() {
  static const painterTable table{
      {"rows", loggedRows},
      {"xy", xy},
      {"heading", heading},
      {"text", text},
      {"signatures", signatures},
      {"image", picture},
      {"grid", grid},
      {"checks", checks},
      {"fields", fields},
      {"kpi", kpi},
      {"gauge", gauge},
      {"status", status},
      {"table", summary},
      {"alarms", alarms},
      {"trend", [](dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
                   double w, double h) { trend(d, false, p, x, y, w, h); }},
      {"area", [](dashDoc& d, const dashboards::Widget&, const widgetProps& p, double x, double y,
                  double w, double h) { trend(d, true, p, x, y, w, h); }},
      {"bar", bars},
      {"static", staticTable},
      {"pie", pie}};
  return table;
}

// ---- pure helpers ----

std::optional<platform::pdf::RGB> rgb(std::string_view c) {
  // Accepts three or six hex digits, with or without one leading "#", and gives nothing for other
  // input, which callers treat as no colour set.
  c = core::TrimSpace(c);
  if (!c.empty() && c[0] == '#') c.remove_prefix(1);
  auto hex = [](char ch) {
    return ch >= '0' && ch <= '9'   ? ch - '0'
           : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
           : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                    : -1;
  };
  // Every character is checked first, so the -1 of hex() cannot enter the sums below.
  for (char ch : c)
    if (hex(ch) < 0) return std::nullopt;
  // A short digit stands for itself doubled, and 17 * d equals 16 * d + d: "#0af" gives 0, 170,
  // 255.
  if (c.size() == 3) return platform::pdf::RGB{hex(c[0]) * 17, hex(c[1]) * 17, hex(c[2]) * 17};
  if (c.size() == 6)
    return platform::pdf::RGB{hex(c[0]) * 16 + hex(c[1]), hex(c[2]) * 16 + hex(c[3]),
                              hex(c[4]) * 16 + hex(c[5])};
  return std::nullopt;
}

// Uses the given colour if it can be read, otherwise the palette entry for the series index. The
// index wraps, so series 8 has the colour of series 0. The last line dereferences without a check
// and relies on every palette entry being a valid colour.
platform::pdf::RGB seriesColour(std::string_view colour, size_t i) {
  static const char* kPalette[8] = {"#228be6", "#fd7e14", "#40c057", "#be4bdb",
                                    "#fab005", "#15aabf", "#fa5252", "#7950f2"};
  if (auto c = rgb(colour)) return *c;
  return *rgb(kPalette[i % 8]);
}

// One factor scales both sides, so the proportions stay, and a small picture is enlarged too. For
// example 400 x 100 in a box of 70 x 16 takes min(0.175, 0.16) and becomes 64 x 16. A size of zero
// or less returns zeros before the division.
std::pair<double, double> fit(double w, double h, double bw, double bh) {
  if (w <= 0 || h <= 0) return {0, 0};
  const double f = std::min(bw / w, bh / h);
  return {w * f, h * f};
}

// Font size in points for a row height in millimetres, kept between 6 and 9: a height of 5 gives
// 8, 3 gives 6 and 10 gives 9.
double fontFor(double rowHeight) { return std::max(6.0, std::min(9.0, 1.6 * rowHeight)); }

std::vector<std::string> wrapLines(platform::pdf::Writer& w, std::string_view text, double width) {
  return wrapWords(w, text, width).Lines;
}

std::optional<std::pair<core::WallTime, core::WallTime>> presetRange(std::string_view preset,
                                                                     core::WallTime now,
                                                                     const date::time_zone* loc) {
  using namespace std::chrono;
  // Days, weeks and months are counted on the calendar of this zone, with UTC when none is given.
  // A preset that cannot be read yields no range, and window() then falls back to the document's
  // range.
  const date::time_zone* z = loc ? loc : date::locate_zone("UTC");
  auto local = date::make_zoned(z, floor<seconds>(now)).get_local_time();
  auto midnightLocal = date::floor<date::days>(local);
  auto toSys = [&](date::local_seconds l) {
    // A clock change can make a local time occur twice or not at all, and the conversion would
    // throw without a choice. The earliest instant is taken.
    return core::WallTime(z->to_sys(l, date::choose::earliest));
  };
  const core::WallTime midnight = toSys(midnightLocal);
  if (preset == "today") return std::pair{midnight, now};
  // The one preset that ends at midnight instead of now. Its start is a calendar day back, so the
  // range can last 23 or 25 hours.
  if (preset == "yesterday") return std::pair{toSys(midnightLocal - date::days(1)), midnight};
  if (preset == "week") {
    const date::weekday wd{date::local_days(midnightLocal)};
    // Sunday is encoded as 0, so it gives (0 + 6) % 7 = 6 days back, while Monday gives 0.
    const unsigned back = (wd.c_encoding() + 6) % 7;  // days since Monday
    return std::pair{toSys(midnightLocal - date::days(back)), now};
  }
  if (preset == "month") {
    const date::year_month_day ymd{date::local_days(midnightLocal)};
    return std::pair{toSys(date::local_days(ymd.year() / ymd.month() / 1)), now};
  }
  if (preset.size() < 2) return std::nullopt;
  // What is left is a count and a one-letter unit, such as "7d". The digits must reach right up to
  // the unit, so "1.5h" is refused, as are zero, negative counts and counts above 100000.
  int64_t n = 0;
  auto r = std::from_chars(preset.data(), preset.data() + preset.size() - 1, n);
  if (r.ec != std::errc() || r.ptr != preset.data() + preset.size() - 1 || n < 1 || n > 100000)
    return std::nullopt;
  switch (preset.back()) {
    case 'd': {
      // Days keep the local clock time, whereas hours and minutes are exact spans. Over a clock
      // change "1d" therefore differs from "24h".
      auto l = date::make_zoned(z, floor<seconds>(now)).get_local_time() - date::days(n);
      return std::pair{toSys(l), now};
    }
    case 'h':
      return std::pair{now - hours(n), now};
    case 'm':
      return std::pair{now - minutes(n), now};
    default:
      return std::nullopt;
  }
}

// Turns a picture into a freshly encoded PNG, or nothing if a step fails. The byte count and the
// picture's dimensions are checked before decoding, because a small file can unpack into a very
// large picture.
std::optional<std::string> plainPNG(std::string_view bytes) {
  if (bytes.size() > kMaxPictureBytes) return std::nullopt;
  auto info = platform::picture::Probe(bytes);
  if (!info || !PictureSizeOK(info->Width, info->Height)) return std::nullopt;
  auto img = platform::picture::Decode(bytes, kMaxPicturePixels);
  if (!img) return std::nullopt;
  auto png = platform::picture::EncodePNG(*img);
  if (!png) return std::nullopt;
  return std::move(*png);
}

namespace {

// Collects each positive integer stored under "tableId", at whatever nesting it occurs. The
// widget's settings are depth 0, and anything deeper than 8 is ignored, which bounds the
// recursion.
void tableIDs(const json::value& v, std::set<int64_t>& out, int depth) {
  if (depth > 8) return;
  if (v.is_object()) {
    for (const auto& [k, m] : v.as_object()) {
      if (k == "tableId" && m.is_int64() && m.as_int64() > 0) out.insert(m.as_int64());
      tableIDs(m, out, depth + 1);
    }
  } else if (v.is_array()) {
    for (const auto& m : v.as_array()) tableIDs(m, out, depth + 1);
  }
}

// Every data table the document's filters and widgets name, also those named deeper in a
// widget's settings.
std::set<int64_t> readTables(const dashboards::Definition& def) {
  std::set<int64_t> out = def.Tables();
  for (const auto& t : def.Tabs)
    for (const auto& w : t.Widgets) {
      if (w.Props.empty()) continue;
      boost::system::error_code ec;
      json::value v = json::parse(w.Props, ec);
      // Settings that do not parse add no table and do not stop the others from being read.
      if (!ec) tableIDs(v, out, 0);
    }
  return out;
}

}  // namespace

// ---- the document ----

dashDoc::dashDoc(const core::Context& ctx, DashboardOptions opts, const painterTable& table)
    : ctx_(ctx),
      o_(std::move(opts)),
      painters_(table),
      w_(o_.Definition.Page && o_.Definition.Page->Orientation == "landscape"
             ? platform::pdf::Orientation::Landscape
             : platform::pdf::Orientation::Portrait),
      tr_(textTranslation()) {
  // If the local zone cannot be found either, Loc stays null, and presetRange then works in UTC.
  if (!o_.Loc) {
    auto z = aggregate::LocalZone();
    if (z) o_.Loc = *z;
  }
  // The time is fixed once, so all widgets with a range of their own end at the same instant.
  if (o_.Now == core::WallTime{}) o_.Now = std::chrono::system_clock::now();
  // Page breaks are decided by layTab and pageBreak. The writer must not add pages by itself when
  // something lands near the bottom edge, as the footer does.
  w_.SetAutoPageBreak(false, 0);
  w_.SetMargins(10, 10, 10);
  W_ = w_.PageWidth();
  H_ = w_.PageHeight();
  // Whole grid rows per page: 32 are kept free above the grid and 20 below. A page 297 high holds
  // (297 - 52) / 5 = 49 rows.
  rows_ = static_cast<int>(std::floor((H_ - 52) / 5));
  // This is the address of the context, not a copy, so src_ is usable only as long as that context
  // lives.
  src_.ctx = &ctx_;
  src_.q = o_.DB;
  src_.loc = o_.Loc;
  src_.filters = o_.Definition.Filters;
  src_.choices = o_.Choices;
  src_.screen = o_.ScreenFilter;
  formula_ = [](std::string_view f, const std::map<std::string, Cell>& row) {
    return rowFormula(f, row);
  };
}

kel::Result<std::string> dashDoc::Render() {
  // The logo is registered before the first page because page() draws it on each one by name. If
  // it cannot be used, logoName_ stays empty and the page head takes the full width.
  if (!o_.Definition.Logo.empty() && o_.Logo) {
    picture p = image(o_.Definition.Logo);
    if (p.ok) {
      logoName_ = p.name;
      logoW_ = p.width;
      logoH_ = p.height;
    }
  }
  for (const auto& tab : o_.Definition.Tabs) {
    layTab(tab.Widgets);
    if (ctx_.Done()) break;
  }
  // The context is checked before the writer, so a stopped run returns its own reason. A passed
  // deadline gets a message the reader can act on; other causes are returned unchanged.
  if (kel::Err e = ctx_.Err()) {
    if (!kel::Is(e, core::DeadlineExceeded())) return e;
    return core::EWrap(e, "INTERNAL",
                       "The dashboard took too long to draw, so it was stopped. Choose a "
                       "shorter time range or fewer formulas in its tables and try again.");
  }
  if (kel::Err e = w_.Error()) return e;
  return w_.Output();
}

// Adds a page and draws its fixed parts. After a writer error it adds nothing and returns the
// current number, so a caller that loops must check the error itself, as pageBreak does.
int dashDoc::newPage() {
  if (w_.Error()) return w_.PageNo();
  w_.AddPage();
  page();
  return w_.PageNo();
}

void dashDoc::goPage(int n) {
  if (n == w_.PageNo()) return;
  if (n >= 1 && n <= w_.PageCount()) w_.SetPage(n);
  // Setting 7 first makes the second call a real change of font whatever was selected before, so
  // the page just entered gets a font setting of its own.
  w_.SetFont("Helvetica", "", 7);
  w_.SetFont("Helvetica", "", 8);
}

// Moves content that runs on to the next page with room and returns the top and bottom of the free
// area there. The next page may exist already, when a neighbouring widget ran on before, and is
// then reused. Content begins 4 below what flowBottoms_ records for the page, so a recorded 100
// gives a top of 104, and a page with less than 15 left is passed over.
std::pair<double, double> dashDoc::pageBreak() {
  const double bottom = gridBottom();
  for (int guard = 0; guard < 10000; ++guard) {
    const int next = w_.PageNo() + 1;
    if (next > w_.PageCount())
      newPage();
    else
      goPage(next);
    // Without this exit the loop would go on without ever reaching a new page, since newPage adds
    // none after an error.
    if (w_.Error()) return {32, bottom};
    auto it = flowBottoms_.find(w_.PageNo());
    const double top = it != flowBottoms_.end() ? it->second + 4 : 32;
    if (!(bottom < top + 15)) return {top, bottom};
  }
  return {32, bottom};
}

void dashDoc::page() {
  const dashboards::Page pg = o_.Definition.Page ? *o_.Definition.Page : dashboards::Page{};
  if (!pg.Frame || *pg.Frame) {
    w_.SetDrawColor(17, 17, 17);
    w_.SetLineWidth(0.25);
    w_.Rect(8, 8, W_ - 16, H_ - 26, "D");
  }
  // A is the width for the lines of the page head. It shrinks by the logo's width plus 4, so long
  // titles are cut before they reach the logo.
  double A = contentWidth();
  if (!logoName_.empty() && logoW_ > 0 && logoH_ > 0) {
    auto [lw, lh] = fit(logoW_, logoH_, 70, 16);
    w_.Image(logoName_, 10 + contentWidth() - lw, 10, lw, lh);
    A = contentWidth() - (lw + 4);
  }
  w_.SetXY(10, 10);
  textC(w_, rgb(pg.Color).value_or(platform::pdf::RGB{201, 42, 42}));
  // The text is measured in the current font, so the font must be set before each call.
  auto line = [&](std::string_view text, double h) {
    w_.Cell(A, h, tr_(clip(w_, text, A)), "", 1, 'L');
  };
  if (!o_.Definition.Company.empty()) {
    w_.SetFont("Helvetica", "B", 13);
    line(o_.Definition.Company, 6.5);
  }
  w_.SetFont("Helvetica", "B", 10);
  line(pg.Title.empty() ? o_.Name : pg.Title, 5.5);
  if (!pg.Subtitle.empty()) {
    w_.SetFont("Helvetica", "", 8);
    textC(w_, {85, 85, 85});
    line(pg.Subtitle, 4);
  }
  // Worked out on the first page and kept, since page() runs for each new page while readTables
  // parses the settings of every widget.
  if (!filterLine_) {
    // The line names only the conditions the reads apply.
    rowSource shown = src_;
    if (!shown.screen.empty()) shown.screen = appliedScreen(src_, readTables(o_.Definition));
    filterLine_ = filterText(shown);
  }
  const std::string& filters = *filterLine_;
  if (!filters.empty()) {
    w_.SetFont("Helvetica", "", 8);
    textC(w_, {85, 85, 85});
    line("Filter: " + filters, 4);
  }
  textC(w_, kBody);
  w_.SetFont("Helvetica", "", 8);
  const double third = contentWidth() / 3;
  w_.SetXY(10, H_ - 11);
  w_.Cell(third, 4, tr_(clip(w_, pg.Footer, third)), "", 0, 'L');
  // The total is unknown while pages are still being added, so the text keeps the placeholder
  // {nb}; the doubled braces make fmt print single ones.
  w_.Cell(third, 4, fmt::format("Page {} of {{nb}}", w_.PageNo()), "", 0, 'C');
}

// Places one tab, starting on a new page. P is the current page and T the grid row at its top, so
// a widget lies wd.Y - T rows down. Sorting by row and then column lets one forward pass do,
// because the content above a widget has been drawn before it.
void dashDoc::layTab(const std::vector<dashboards::Widget>& widgets) {
  std::vector<dashboards::Widget> sorted = widgets;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const dashboards::Widget& a, const dashboards::Widget& b) {
                     return a.Y != b.Y ? a.Y < b.Y : a.X < b.X;
                   });
  // Says that from grid row "from" onwards widgets go on "page", with grid row "top" at its upper
  // edge. Page -1 means that a new page is still to be added.
  struct push {
    int64_t from = 0;
    int page = -1;
    int64_t top = 0;
  };
  int P = newPage();
  int64_t T = 0;
  std::vector<push> pending;
  for (const auto& wd : sorted) {
    bool first = true;
    while (!pending.empty() && pending.front().from <= wd.Y) {
      const push p = pending.front();
      pending.erase(pending.begin());
      // The first entry that is due replaces the position. A further one does so only if it puts
      // the widget lower: on a later page, or on the same page with a smaller top row. The content
      // that ran furthest therefore decides.
      if (first || p.page > P || (p.page == P && p.top < T)) {
        P = p.page;
        T = p.top;
      }
      first = false;
    }
    int64_t e = std::max<int64_t>(0, wd.Y - T);
    // A widget that would cross the bottom starts a new page: with 49 rows, one at row 40 with
    // height 12 ends at 52 and moves. One already at the top stays, as a new page would not give
    // it more room, and block() cuts it to the page.
    if (wd.Y - T > 0 && e + std::min<int64_t>(wd.H, rows_) > rows_) {
      P = newPage();
      T = wd.Y;
      e = 0;
    }
    // The widget before may have run on and left the writer on a later page.
    goPage(P);
    flowEnd_.reset();
    block(static_cast<int>(std::min<int64_t>(e, 100000)), wd);
    if (flowEnd_) {
      // Grid rows in use on the page where the content ended. An end at 83 gives 10.2, so 11 rows;
      // the tiny subtraction keeps rounding noise on an exact row edge from costing one more.
      const int64_t u = static_cast<int64_t>(std::ceil((flowEnd_->y - 32) / 5 - 1e-9));
      const int64_t r = wd.Y + wd.H;
      push np{r, -1, r};
      if (u < rows_) {
        np.page = flowEnd_->page;
        // Puts the first row below the widget right under the content: with r = 30 and u = 11 the
        // top is 19, and a widget at row 30 lands on row 30 - 19 = 11.
        np.top = r - u;
      }
      auto at =
          std::find_if(pending.begin(), pending.end(), [&](const push& p) { return p.from > r; });
      // The list stays ordered by "from", because the loop above looks at its front only.
      pending.insert(at, np);
    }
    for (auto& p : pending)
      if (p.page == -1) p.page = newPage();
    if (w_.Error() || ctx_.Done()) return;
  }
  goPage(w_.PageCount());
}

// Draws one widget, e rows below the top of the grid on the current page. The order matters: the
// background goes first so that it covers nothing, then the border, the header and the content in
// the space that remains.
void dashDoc::block(int e, const dashboards::Widget& wd) {
  if (wd.Kind == "timerange") return;
  const widgetProps p = readWidgetProps(wd.Props);
  if (e >= rows_) return;
  double x = 10 + static_cast<double>(wd.X) * columnWidth();
  double y = 32 + 5.0 * e;
  const double bw = static_cast<double>(wd.W) * columnWidth();
  // The height is cut at the bottom of the grid: with 49 rows, a widget of 10 rows at row 45 keeps
  // 4, which is 20 millimetres.
  double bh = 5.0 * static_cast<double>(std::min<int64_t>(wd.H, rows_ - e));
  if (auto bg = rgb(p.background)) {
    w_.SetFillColor(bg->r, bg->g, bg->b);
    w_.Rect(x, y, bw, bh, "F");
  }
  if (auto bc = rgb(p.border); bc && !p.hideBorder) {
    w_.SetDrawColor(bc->r, bc->g, bc->b);
    w_.SetLineWidth(0.25);
    w_.Rect(x, y, bw, bh, "D");
  }
  // A title that is set prints, as the screen shows it; a heading's title is its content.
  bool show = !untitledKinds().contains(wd.Kind) ||
              (wd.Kind != "heading" && !core::TrimSpace(wd.Title).empty());
  // An explicit setting overrides the rule for the kind both ways, so false prints a title even
  // for a heading.
  if (p.hideTitle) show = !*p.hideTitle;
  if (show || !p.logoLeft.empty() || !p.logoRight.empty() || p.showStart || p.showEnd) {
    const double s = header(wd.Title, show, x, y, bw, bh, p);
    y += s;
    bh -= s;
  }
  if (bh <= 1) return;
  // Every painter starts with the same thin grey line, and the colours are put back afterwards so
  // that none carries over to the next widget.
  w_.SetDrawColor(68, 68, 68);
  w_.SetLineWidth(0.2);
  if (auto it = painters_.find(wd.Kind); it != painters_.end())
    it->second(*this, wd, p, x, y, bw, bh);
  textC(w_, kBody);
  w_.SetDrawColor(0, 0, 0);
}

// Draws the title, the logos and the time range at the top of a widget and returns the height
// used, which block() takes off the content. A 9 point title has a line of 0.3528 * 9 * 1.25 =
// 3.97, so the header gets the minimum of 6, or 9 with a range line. It never exceeds the widget's
// height.
double dashDoc::header(const std::string& title, bool show, double x, double y, double w, double h,
                       const widgetProps& p) {
  const double f = p.titleSize > 0 ? 0.7 * p.titleSize : 9;
  const double L = 0.3528 * f * 1.25;
  const bool range = p.showStart || p.showEnd;
  double s = std::max(6.0, 1 + L);
  if (range) s += 3;
  if (!p.logoLeft.empty() || !p.logoRight.empty()) s = std::max(s, 9.0);
  s = std::min(s, h);
  // Both edges move inwards as logos are placed, and the title and the range share what is left
  // between them.
  double xl = x + 1, xr = x + w - 1;
  if (!p.logoLeft.empty()) {
    picture pic = image(p.logoLeft);
    if (pic.ok && pic.width > 0 && pic.height > 0) {
      auto [lw, lh] = fit(pic.width, pic.height, 28, s - 1.5);
      w_.Image(pic.name, xl, y + (s - lh) / 2, lw, lh);
      xl += lw + 1.5;
    }
  }
  if (!p.logoRight.empty()) {
    picture pic = image(p.logoRight);
    if (pic.ok && pic.width > 0 && pic.height > 0) {
      auto [lw, lh] = fit(pic.width, pic.height, 28, s - 1.5);
      w_.Image(pic.name, xr - lw, y + (s - lh) / 2, lw, lh);
      xr -= lw + 1.5;
    }
  }
  const double tw = xr - xl;
  const char align = p.titleAlign == "left" ? 'L' : p.titleAlign == "right" ? 'R' : 'C';
  const double ty = range ? y + (s - L - 3) / 2 : y + (s - L) / 2;
  if (show && tw > 2) {
    w_.SetFont("Helvetica", p.titleBold && !*p.titleBold ? "" : "B", f);
    if (auto c = rgb(p.titleColor)) textC(w_, *c);
    w_.SetXY(xl, ty);
    w_.Cell(tw, L, tr_(clip(w_, title, tw)), "", 0, align);
    textC(w_, kBody);
  }
  if (range && tw > 2) {
    auto [from, to] = window(p);
    std::vector<std::string> parts;
    if (p.showStart) parts.push_back("From " + localFormat(from, o_.Loc, "%d/%m/%Y %H:%M"));
    if (p.showEnd) parts.push_back("To " + localFormat(to, o_.Loc, "%d/%m/%Y %H:%M"));
    w_.SetFont("Helvetica", "", 6.5);
    textC(w_, {110, 110, 110});
    // The range goes right under the title, or takes the middle of the header when no title shows.
    w_.SetXY(xl, show ? ty + L : y + (s - 3) / 2);
    const std::string text = fmt::format("{}", fmt::join(parts, "  \u00b7  "));
    w_.Cell(tw, 3, tr_(clip(w_, text, tw)), "", 0, align);
    textC(w_, kBody);
  }
  return s;
}

// ---- helpers ----

void dashDoc::cell(std::string_view text, char align, bool border, double x, double y, double w,
                   double h) {
  // The text is cut 1.5 short of the cell, so it does not touch the edges.
  w_.SetXY(x, y);
  w_.Cell(w, h, tr_(clip(w_, text, w - 1.5)), border ? "1" : "", 0, align);
}

void dashDoc::note(std::string_view text, double x, double y, double w) {
  w_.SetFont("Helvetica", "", 8);
  textC(w_, {134, 142, 150});
  w_.SetXY(x + 2, y + 1);
  w_.Cell(w - 4, 5, tr_(clip(w_, text, w - 4)), "", 0, 'L');
  textC(w_, kBody);
}

void dashDoc::fitTextAs(std::string_view text, char align, std::string_view style, bool border,
                        bool wrap, double x, double y, double w, double h, double size,
                        std::string_view family) {
  if (border) w_.Rect(x, y, w, h, "D");
  if (wrap) {
    double g = size;
    std::vector<std::string> lines;
    double L = 0;
    // Translated once here, so everything below works on the translated bytes: clipBytes is used
    // instead of clip, and the text is not translated again when drawn.
    const std::string t = tr_(text);
    for (;;) {
      w_.SetFont(family, style, g);
      WrappedText r = wrapWords(w_, t, w - 1.5);
      lines = std::move(r.Lines);
      L = 0.3528 * g * 1.15;
      // Smaller until every word fits whole, rather than breaking one.
      if ((r.Fits && static_cast<double>(lines.size()) * L <= h) || g <= 6) break;
      g -= 0.5;
    }
    // At least one line is kept, which also keeps m - 1 from wrapping below zero. With a height of
    // 10 at size 6 a line takes 2.43, so four fit; of six lines the first three stay and the rest
    // are joined into the fourth.
    const size_t m = std::max<size_t>(1, static_cast<size_t>(std::floor(h / L)));
    if (lines.size() > m) {
      std::string rest;
      for (size_t i = m - 1; i < lines.size(); ++i) rest += (rest.empty() ? "" : " ") + lines[i];
      lines.resize(m - 1);
      lines.push_back(rest);
    }
    // The joined rest, or a word still too wide at the smallest size, is cut.
    for (auto& l : lines) l = clipBytes(w_, l, w - 1.5);
    double ty = y + (h - static_cast<double>(lines.size()) * L) / 2;
    for (const auto& l : lines) {
      w_.SetXY(x, ty);
      w_.Cell(w, L, l, "", 0, align);
      ty += L;
    }
  } else {
    w_.SetFont(family, style, size);
    const double L = 0.3528 * size * 1.15;
    w_.SetXY(x, y + (h - L) / 2);
    w_.Cell(w, L, tr_(clip(w_, text, w - 1.5)), "", 0, align);
  }
  // Puts Helvetica back at the requested size, as the text may have used another family or been
  // shrunk.
  w_.SetFont("Helvetica", style, size);
}

// A widget's own preset wins if it can be read; otherwise the range of the whole document applies.
std::pair<core::WallTime, core::WallTime> dashDoc::window(const widgetProps& p) const {
  if (!p.ownTime.empty())
    if (auto r = presetRange(p.ownTime, o_.Now, o_.Loc)) return *r;
  return {o_.From, o_.To};
}

std::string dashDoc::period(core::WallTime from, core::WallTime to) const {
  return localFormat(from, o_.Loc, "%Y-%m-%d %H:%M") + " - " +
         localFormat(to, o_.Loc, "%Y-%m-%d %H:%M");
}

dashDoc::picture dashDoc::image(const std::string& name) {
  // The header is read before any bytes reach the writer; oversized pictures are
  // never looked at.
  auto tryRegister = [&](const std::string& bytes) -> picture {
    // Gives an empty result when the format cannot be printed or the writer refuses the bytes, so
    // the caller can try another form. Each attempt takes a new number, and a name is never used
    // twice.
    auto format = printablePicture(bytes);
    if (!format) return {};
    const std::string reg = "img" + std::to_string(++pictures_);
    auto size = w_.RegisterImage(reg, bytes, *format);
    if (!size) {
      // The writer keeps its error, and newPage and Render both stop on it. Clearing it lets one
      // unusable picture be left out instead of ending the document.
      w_.ClearError();
      return {};
    }
    // Converts points to millimetres: 72 points give 25.4.
    return {reg, true, size->width * 25.4 / 72, size->height * 25.4 / 72};
  };
  if (o_.Logo) {
    // The lookup function is asked first, and its bytes go in unchanged if the writer takes them,
    // else re-encoded as PNG. If neither works, the pictures passed in the options are tried, and
    // those are always re-encoded.
    auto got = o_.Logo(ctx_, name);
    if (got && (got->first == "image/png" || got->first == "image/jpeg")) {
      if (picture p = tryRegister(got->second); p.ok) return p;
      if (auto png = plainPNG(got->second))
        if (picture p = tryRegister(*png); p.ok) return p;
    }
  }
  if (auto it = o_.Images.find(name); it != o_.Images.end() && !it->second.empty()) {
    if (auto png = plainPNG(it->second)) return tryRegister(*png);
    return {};
  }
  return {};
}

kel::Result<std::string> DashboardPDF(const core::Context& ctx, DashboardOptions opts) {
  dashDoc d(ctx, std::move(opts), painters());
  return d.Render();
}

}  // namespace kel::reports
