#include <gtest/gtest.h>

#include <date/tz.h>

#include <algorithm>
#include <sstream>

#include "internal/platform/pdf/pdftest.hpp"
#include "internal/platform/picture/picture.hpp"
#include "internal/reports/pdftext.hpp"
#include "internal/reports/reportpdf.hpp"
#include "internal/reports/result.hpp"

namespace kel::reports {
namespace {

using platform::pdf::testing::Info;
using platform::pdf::testing::Pixel;
using platform::pdf::testing::Text;

Result sample(size_t cols, size_t rows) {
  Result r;
  r.Title = "Line 1 daily";
  r.From = core::WallTime(std::chrono::seconds(1765692000));
  r.To = r.From + std::chrono::hours(24);
  r.Header = {"Period"};
  for (size_t c = 1; c < cols; ++c) r.Header.push_back("Col " + std::to_string(c));
  for (size_t j = 0; j < rows; ++j) {
    r.Labels.push_back("Row label number " + std::to_string(j) + " that is long");
    std::vector<std::optional<double>> row;
    for (size_t c = 1; c < cols; ++c) row.push_back(static_cast<double>(j * c) + 0.5);
    r.Rows.push_back(row);
  }
  r.Total.assign(cols > 0 ? cols - 1 : 0, 1.0);
  r.Decimals.assign(cols > 0 ? cols - 1 : 0, 1);
  return r;
}

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The text in drawing order (of one page when page > 0) with every run of blanks and
// line ends as one space: a wrapped name reads whole.
std::string flowText(const std::string& pdf, int page = 0) {
  platform::pdf::testing::TempFile f(pdf);
  const std::string range =
      page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  std::string out;
  for (char c :
       platform::pdf::testing::Run("pdftotext -raw -enc UTF-8" + range + " '" + f.Path() + "' -")) {
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f';
    if (!blank)
      out.push_back(c);
    else if (!out.empty() && out.back() != ' ')
      out.push_back(' ');
  }
  return out;
}

TEST(ReportPDF, OrientationByColumns) {
  struct Case {
    size_t cols;
    std::string orientation;
    bool landscape;
  };
  const std::vector<Case> cases = {{7, "", true},
                                   {6, "", false},
                                   {7, "Landscape", true},
                                   {6, "landscape", true},
                                   {7, "portrait", false}};
  for (const auto& c : cases) {
    Result r = sample(c.cols, 2);
    r.Brand.Orientation = c.orientation;
    auto pdf = r.PDF();
    ASSERT_TRUE(pdf) << pdf.err().Text();
    EXPECT_EQ(has(Info(*pdf), "841.89 x 595.276"), c.landscape) << c.cols << c.orientation;
  }
}

TEST(ReportPDF, ChartKinds) {
  // Bars, lines, or nothing; the calls recorded by a writer of our own show which.
  for (size_t rows : {1u, 8u, 9u}) {
    Result r = sample(3, rows);
    platform::pdf::Writer w;
    w.SetRecording(true);
    w.AddPage();
    const double before = w.GetY();
    pdfChart(r, w, textTranslation(), 12, 186, 45);
    size_t rects = 0, circles = 0;
    for (const auto& c : w.Calls()) {
      if (c.kind == "rect" && c.w < 20) ++rects;
      if (c.kind == "circle") ++circles;
    }
    if (rows == 1) {
      EXPECT_EQ(w.GetY(), before);
      EXPECT_TRUE(w.Calls().empty());
    } else if (rows == 8) {
      EXPECT_EQ(r.ChartKind(), "bar");
      EXPECT_GE(rects, 16u);
    } else {
      EXPECT_EQ(r.ChartKind(), "line");
      EXPECT_EQ(circles, 2u);  // the first point of each run
    }
  }
}

// A temperature beside a speed: an axis for each unit, named with it, with round ticks
// that fit its own values (none below zero under positive data), so neither series lies
// flat; bars stand on zero. A result without units charts on one unnamed axis.
TEST(ReportPDF, ChartGivesEachUnitItsAxis) {
  const std::string degrees = std::string("\xB0") + "C";  // in the code page
  const struct {
    const char* what;
    size_t rows;
    std::vector<std::string> units;
    std::vector<std::string> names;  // of the axes, left first
    bool rest = false;               // the speed reads 0 throughout
  } cases[] = {
      {"lines", 24, {"\u00b0C", "rpm"}, {degrees, "rpm"}},
      {"bars", 6, {"\u00b0C", "rpm"}, {degrees, "rpm"}},
      {"a speed at rest", 24, {"\u00b0C", "rpm"}, {degrees, "rpm"}, true},
      {"one unit", 24, {"rpm", "rpm"}, {"rpm"}},
      {"no units", 24, {}, {}},
  };
  for (const auto& c : cases) {
    Result r = sample(3, c.rows);
    for (size_t j = 0; j < c.rows; ++j) {
      r.Rows[j][0] = 60 + static_cast<double>(j % 10);
      r.Rows[j][1] = c.rest ? 0 : 1300 + 5 * static_cast<double>(j % 7);
    }
    r.Units = c.units;
    platform::pdf::Writer w;
    w.SetRecording(true);
    w.AddPage();
    w.SetY(40);
    pdfChart(r, w, textTranslation(), 12, 186, 45);
    std::vector<const platform::pdf::DrawCall*> left, right;
    for (const auto& k : w.Calls())
      if (k.kind == "cell" && k.w == 13 && k.h == 3) (k.x < 20 ? left : right).push_back(&k);
    std::vector<std::string> names;
    auto ticks = [&](std::vector<const platform::pdf::DrawCall*>& side) {
      if (!side.empty() && !c.names.empty() &&
          !std::isdigit(static_cast<unsigned char>(side.back()->text.back()))) {
        names.push_back(side.back()->text);
        side.pop_back();
      }
      std::vector<double> out;
      for (const auto* k : side) out.push_back(std::stod(k->text));
      return out;
    };
    const std::vector<double> l = ticks(left), rt = ticks(right);
    EXPECT_EQ(names, c.names) << c.what;
    ASSERT_GE(l.size(), 2u) << c.what;
    const bool bars = c.rows <= 8;
    // Round ticks: equal steps, none below zero, zero on every axis of bars.
    for (const auto* t : {&l, &rt}) {
      if (t->empty()) continue;
      for (double v : *t) EXPECT_GE(v, 0) << c.what;
      for (size_t i = 2; i < t->size(); ++i)
        EXPECT_NEAR((*t)[i] - (*t)[i - 1], (*t)[1] - (*t)[0], 1e-9) << c.what;
      if (bars) {
        EXPECT_EQ(t->front(), 0) << c.what;
      }
    }
    EXPECT_EQ(rt.empty(), c.names.size() < 2) << c.what;
    if (!bars && c.names.size() == 2 && !c.rest) {
      EXPECT_GE(l.front(), 50) << c.what;
      EXPECT_GE(rt.front(), 1200) << c.what;
      // Both lines swing over much of the 42 mm plot.
      for (const platform::pdf::RGB colour :
           {hexColor(r.Brand.color()), platform::pdf::RGB{217, 119, 6}}) {
        double lo = 1e9, hi = -1e9;
        for (const auto& k : w.Calls())
          if (k.kind == "line" && k.lineWidth == 0.4 && k.drawColor == colour) {
            lo = std::min({lo, k.y, k.h});
            hi = std::max({hi, k.y, k.h});
          }
        EXPECT_GT(hi - lo, 20) << c.what;
      }
    }
  }
}

// A day report of five logged columns, two machines' among them: the chart draws four
// series and names the fifth under its legend, the legend names every series it draws
// (on a second line where one is too short), and every axis is headed: with its unit,
// the one without a unit with its column's name. Everything above the table.
TEST(ReportPDF, ChartNamesEveryColumnAndHeadsEveryAxis) {
  Result r = sample(6, 24);
  r.Header = {"Period",
              "sim_01 \u00b7 Temperature avg (\u00b0C)",
              "sim_01 \u00b7 Temperature max (\u00b0C)",
              "sim_01 \u00b7 Counter increase",
              "sim_01 \u00b7 Speed avg (rpm)",
              "press_logix \u00b7 Temperature avg (\u00b0C)"};
  r.Units = {"\u00b0C", "\u00b0C", "", "rpm", "\u00b0C"};
  for (size_t j = 0; j < r.Rows.size(); ++j)
    r.Rows[j] = {60.0 + static_cast<double>(j % 10), 70.0 + static_cast<double>(j % 10),
                 static_cast<double>(300 * j), 1300.0 + static_cast<double>(5 * (j % 7)), 196.0};
  auto pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const std::string all = platform::pdf::testing::RawText(*pdf);
  const size_t table = all.find("\nPeriod\n");
  ASSERT_NE(table, std::string::npos) << all;
  const std::string above = all.substr(0, table);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = above.find(what); at != std::string::npos; at = above.find(what, at + 1)) ++n;
    return n;
  };
  // The legend and the heading of the axis without a unit.
  EXPECT_EQ(count("sim_01 \u00b7 Counter increase"), 2u) << above;
  for (const char* legend :
       {"sim_01 \u00b7 Temperature avg (\u00b0C)", "sim_01 \u00b7 Temperature max (\u00b0C)",
        "sim_01 \u00b7 Speed avg (rpm)"})
    EXPECT_EQ(count(legend), 1u) << legend << "\n" << above;
  EXPECT_EQ(count("Not charted: press_logix \u00b7 Temperature avg (\u00b0C)"), 1u) << above;
  // The axes of degrees and of rpm, headed with their units on lines of their own.
  std::istringstream lines(above);
  std::vector<std::string> alone;
  for (std::string l; std::getline(lines, l);)
    if (l == "\u00b0C" || l == "rpm") alone.push_back(l);
  std::sort(alone.begin(), alone.end());
  EXPECT_EQ(alone, (std::vector<std::string>{"rpm", "\u00b0C"})) << above;
}

TEST(ReportPDF, LongTableRepeatsItsHeader) {
  Result r = sample(4, 120);
  r.Header[2] = "A column name far too wide for its column";
  r.Missing = {"a", "b"};
  auto pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const int n = platform::pdf::testing::Pages(*pdf);
  ASSERT_GE(n, 3);
  for (int p = 1; p <= n; ++p) {
    const std::string t = Text(*pdf, p);
    EXPECT_TRUE(has(t, "Page " + std::to_string(p) + " of " + std::to_string(n))) << p;
    EXPECT_TRUE(has(t, "Line 1 daily")) << p;  // the footer repeats the title
    if (p < n) {
      EXPECT_TRUE(has(t, "Col 3")) << p;
    }
  }
  const std::string all = Text(*pdf);
  EXPECT_TRUE(has(all, "Row label number 119 that is long"));
  EXPECT_TRUE(has(all, "A column name"));
  // Page 2 has no chart legend: the name there is the repeated header's, wrapped whole.
  EXPECT_TRUE(has(flowText(*pdf, 2), "A column name far too wide for its column"));
  EXPECT_TRUE(has(all, "No history for: a, b"));
  EXPECT_TRUE(has(all, "Total"));
}

TEST(ReportPDF, HeadingsWrapInsteadOfBeingCut) {
  // Five columns on a portrait page: about 16 bold characters fit a value column.
  const std::vector<std::string> fits = {
      "Flow",
      "Temperature max (°C)",
      "Line 2 oven zone 3 temperature max (°C)",
      "Period of the shift with a long name",
  };
  Result r = sample(5, 3);
  r.Header = {fits[3], fits[0], fits[1], fits[2],
              "A name far too long for three lines of a narrow column: it must end clipped"};
  r.Brand.Chart = "none";  // its legend would print the names whole
  auto pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const std::string t = flowText(*pdf);
  for (const auto& h : fits) EXPECT_TRUE(has(t, h)) << h << "\n" << t;
  EXPECT_TRUE(has(t, "A name far too long"));
  EXPECT_FALSE(has(t, "it must end clipped"));
  EXPECT_TRUE(has(t, "\u2026"));
  // The rows below are drawn as before.
  const std::string all = Text(*pdf);
  EXPECT_TRUE(has(all, "Row label number 2 that is long"));
  EXPECT_TRUE(has(all, "8.5"));  // row 2, column 4
  EXPECT_TRUE(has(all, "Total"));

  // The tables further down wrap theirs the same way, instead of running into the next
  // column.
  Result x = sample(2, 2);
  x.Brand.Chart = "none";
  x.Tables.push_back(Table{.Title = "Stops",
                           .Header = {"Reason given by the operator at the line",
                                      "A name far too long for three lines of a narrow "
                                      "column: it must end clipped",
                                      "Note"},
                           .Rows = {{"Jam", "12", "cleared"}},
                           .Widths = {30, 30}});
  auto extra = x.PDF();
  ASSERT_TRUE(extra) << extra.err().Text();
  const std::string e = flowText(*extra);
  EXPECT_TRUE(has(e, "Reason given by the operator at the line")) << e;
  EXPECT_TRUE(has(e, "A name far too long"));
  EXPECT_FALSE(has(e, "it must end clipped"));
  EXPECT_TRUE(has(e, "Jam 12 cleared"));
}

// Headings and cells of a narrow report break between words or at the "." and "_" of an
// identifier, never inside one, and the hours before logging began say so in one line.
TEST(ReportPDF, WordsStayWholeAndRowsBeforeLoggingSaySo) {
  Result r = sample(8, 4);
  r.Brand.Chart = "none";
  r.Brand.Orientation = "portrait";
  r.Header = {"Period",     "sim_01.temperature avg (°C)", "Priority",         "Raised",
              "Active for", "Temperature max (°C)",        "Counter increase", "Source"};
  r.Labels = {"00:00", "01:00", "02:00", "03:00"};
  r.Rows[0].assign(7, std::nullopt);
  r.Rows[1].assign(7, std::nullopt);
  r.NotLoggedRows = 2;
  r.LoggingBegan = r.From + std::chrono::minutes(150);
  r.Loc = date::locate_zone("UTC");
  r.Tables.push_back(Table{.Title = "Most frequent alarms",
                           .Header = {"Priority", "Raised", "Active for", "Source", "Alarm"},
                           .Rows = {{"Critical", "12", "1 h 05 min", "sim_01.temperature",
                                     "Temperature far above its limit"}},
                           .Widths = {9, 8, 12, 14}});
  auto pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const std::string t = flowText(*pdf);
  for (const char* broken : {"temperatur e", "Prio rity", "Ra is ed", "Critica l", "Temperatur e"})
    EXPECT_FALSE(has(t, broken)) << broken << "\n" << t;
  for (const char* whole : {"sim_01.", "temperature", "Priority", "Raised", "Critical", "Source"})
    EXPECT_TRUE(has(t, whole)) << whole << "\n" << t;
  EXPECT_TRUE(has(t, "00:00 to 01:00: not logged yet, logging began 2025-12-14 08:30")) << t;
  EXPECT_FALSE(has(t, "01:00 0.5")) << t;
  EXPECT_TRUE(has(t, "02:00"));
}

// With many columns and short row labels, the labels' column gives its spare width to the
// value columns, so their headings wrap between words ("Compressor" stays whole); long
// labels keep it at 0.28 of the width.
TEST(ReportPDF, RowLabelsTakeTheWidthTheyNeed) {
  Result r = sample(11, 3);
  r.Brand.Chart = "none";
  r.Labels = {"17 Dec 00:00", "17 Dec 01:00", "17 Dec 02:00"};
  for (size_t c = 1; c < 11; ++c) r.Header[c] = "Compressor temp. max (°C)";
  auto pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const std::string t = flowText(*pdf);
  EXPECT_TRUE(has(t, "Compressor temp. max (°C) Compressor")) << t;
  EXPECT_FALSE(has(t, "Compresso r")) << t;
  EXPECT_TRUE(has(t, "17 Dec 02:00"));

  const double W = 297.0 - 24;
  auto firstWidth = [&](const Result& x) {
    platform::pdf::Writer w(platform::pdf::Orientation::Landscape);
    w.AddPage();
    return firstColumn(x, w, textTranslation(), W);
  };
  EXPECT_NEAR(firstWidth(r), W / 11, 1e-9) << "an equal share at the least";
  const double mid = firstWidth(sample(11, 3));  // "Row label number 0 that is long"
  EXPECT_GT(mid, W / 11);
  EXPECT_LT(mid, 0.28 * W);
  Result longer = sample(11, 3);
  longer.Labels[1] = "Late shift of the second line, with its cleaning and handover";
  EXPECT_NEAR(firstWidth(longer), 0.28 * W, 1e-9) << "long labels";
  EXPECT_NEAR(firstWidth(sample(3, 3)), 0.28 * W, 1e-9) << "few columns";
}

TEST(ReportPDF, TextsAndColours) {
  EXPECT_EQ(translate("Temp ≥ 80 → stop − 5"), "Temp >= 80 -> stop - 5");
  EXPECT_EQ(translate("€ Œ é 漢"), "\x80 \x8C \xE9 .");
  EXPECT_EQ(hexColor(Branding{.Color = "#1a2b3c"}.color()), (platform::pdf::RGB{26, 43, 60}));
  EXPECT_EQ(hexColor(Branding{.Color = "1A2B3C"}.color()), (platform::pdf::RGB{26, 43, 60}));
  EXPECT_EQ(hexColor(Branding{.Color = "blue"}.color()), (platform::pdf::RGB{43, 42, 39}));
  EXPECT_EQ(hexColor("zz"), (platform::pdf::RGB{0, 0, 0}));
  EXPECT_EQ(format(2.5, 0), "2");
  EXPECT_EQ(format(2.675, 2), "2.67");
  EXPECT_EQ(format(std::nullopt, 2), "");

  platform::pdf::Writer w;
  w.AddPage();
  w.SetFont("Helvetica", "", 10);
  EXPECT_EQ(clip(w, "short", 100), "short");
  const std::string c = clip(w, "ÄÖÜ long text that does not fit", 20);
  EXPECT_EQ(c.substr(c.size() - 3), "\u2026");
  EXPECT_LE(w.StringWidth(translate(c)), 20);
  EXPECT_EQ(clip(w, "WWWW", 0.1), "W\u2026");
  EXPECT_TRUE(splitText(w, textTranslation(), "", 50).empty());
  EXPECT_EQ(splitText(w, textTranslation(), "a b c\n", 500).size(), 1u);

  Result r = sample(2, 2);
  r.Title = "Temp ≥ 80 → stop − 5 €";
  r.Brand.Footer = "Footer text";
  r.Draft = true;
  r.Signatures = {
      Signature{1, 1, "ann", "Reviewed", "looks fine", std::string(64, 'a'), r.From, true}};
  r.Brand.Signoff = true;
  auto pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const std::string t = Text(*pdf);
  EXPECT_TRUE(has(t, "Temp >= 80 -> stop - 5 \u20ac"));
  EXPECT_TRUE(has(t, "Footer text"));
  EXPECT_TRUE(has(t, "Electronic signatures"));
  EXPECT_TRUE(has(t, "Reviewed by ann on 2025-12-14 06:00:00 UTC. looks fine"));
  EXPECT_TRUE(has(t, "Data file SHA-256: aaaa"));
  EXPECT_TRUE(has(t, "Prepared by (name, signature, date):"));
  EXPECT_TRUE(has(platform::pdf::testing::RawText(*pdf), "DRAFT"));
  // The mark is red at low opacity over white: a pale red pixel in the letters.
  bool pale = false;
  for (double x = 60; x < 150 && !pale; x += 1) {
    const std::string px = Pixel(*pdf, 1, x, 160);
    int rr = 0, g = 0, b = 0;
    if (sscanf(px.c_str(), "%d %d %d", &rr, &g, &b) == 3 && rr > 230 && g < 235 && g > 200 &&
        b < 235)
      pale = true;
  }
  EXPECT_TRUE(pale);
}

TEST(ReportPDF, HeaderOnlyResult) {
  Result r = sample(1, 0);
  auto pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  EXPECT_FALSE(has(Text(*pdf), "Total"));
}

TEST(ReportPDF, ExtraTables) {
  Result r = sample(2, 2);
  Table t{"Alarm events", {"Time", "Alarm"}, {}, "No alarm was raised in this period.", {}};
  for (int i = 0; i < 80; ++i) t.Rows.push_back({"06:00", "Pressure high " + std::to_string(i)});
  r.Tables = {Table{"Empty one", {"A"}, {}, "Nothing here.", {}}, t};
  auto pdf = r.PDF();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const std::string all = Text(*pdf);
  EXPECT_TRUE(has(all, "Nothing here."));
  EXPECT_TRUE(has(all, "Pressure high 79"));
  const std::string p2 = Text(*pdf, 2);
  EXPECT_TRUE(has(p2, "Alarm")) << p2;    // the heading row again
  EXPECT_FALSE(has(p2, "Alarm events"));  // not the title
}

}  // namespace
}  // namespace kel::reports

namespace kel::reports {
namespace {

size_t pdfImages(const std::string& pdf) {
  platform::pdf::testing::TempFile f(pdf);
  const std::string out = platform::pdf::testing::Run("pdfimages -list '" + f.Path() + "' 2>&1");
  // Lines of kind "image"; a picture with alpha adds an "smask" line of its own.
  size_t n = 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::string page, num, type;
    cols >> page >> num >> type;
    if (type == "image") ++n;
  }
  return n;
}

TEST(ReportPDF, Logos) {
  platform::picture::Image img{60, 28, std::string(60 * 28 * 4, '\x40')};
  auto png = platform::picture::EncodePNG(img);
  ASSERT_TRUE(png);
  struct Case {
    std::string right, rightType, left, leftType;
    size_t images;
  };
  const std::vector<Case> cases = {
      {*png, "image/png", *png, "image/png", 2},
      {*png, "image/gif", "", "", 0},
      {png->substr(0, 40), "image/png", *png, "image/png", 1},
      {"\xff\xd8\xff\xe0 cut", "image/jpeg", "", "", 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Result r = sample(3, 2);
    r.Logo = cases[i].right;
    r.LogoType = cases[i].rightType;
    r.LogoLeft = cases[i].left;
    r.LogoLeftType = cases[i].leftType;
    auto pdf = r.PDF();
    ASSERT_TRUE(pdf) << i << " " << pdf.err().Text();
    EXPECT_EQ(pdfImages(*pdf), cases[i].images) << i;
  }
}

}  // namespace
}  // namespace kel::reports

namespace kel::reports {
namespace {

// The tables painter on a recording writer, as the report PDF sets it up.
struct drawnTables {
  std::vector<platform::pdf::DrawCall> calls;
  int pages = 0;
};

drawnTables paintTables(const Result& r) {
  platform::pdf::Writer w;
  w.SetMargins(12, 12, 12);
  w.SetAutoPageBreak(true, 18);
  w.SetRecording(true);
  w.AddPage();
  pdfTables(r, w, textTranslation(), 186);
  return {w.Calls(), w.PageCount()};
}

bool bold(const platform::pdf::DrawCall& c) {
  return c.font.substr(c.font.find(' ') + 1).find('B') != std::string::npos;
}

// The cells of the heading rows: bold 9 and filled in the brand colour.
std::vector<const platform::pdf::DrawCall*> headingCells(const drawnTables& d, int page = 0) {
  std::vector<const platform::pdf::DrawCall*> out;
  for (const auto& c : d.calls)
    if (c.kind == "cell" && bold(c) && c.size == 9 && (page == 0 || c.page == page))
      out.push_back(&c);
  return out;
}

TEST(ReportPDF, TableColumnsRowsAndPageBreaks) {
  struct Case {
    std::vector<double> widths;
    std::vector<double> want;
  };
  const double third = 186.0 / 3;
  const std::vector<Case> cases = {
      {{50, 30}, {50, 30, 106}},
      {{50}, {third, third, third}},          // one short: equal columns
      {{50, 30, 20}, {third, third, third}},  // one too many: equal columns
      {{}, {third, third, third}},
  };
  for (const auto& c : cases) {
    Result r;
    r.Tables = {Table{"T", {"A", "B", "C"}, {{"1", "2", "3"}}, "", c.widths}};
    const auto d = paintTables(r);
    const auto heads = headingCells(d);
    ASSERT_EQ(heads.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(heads[i]->w, c.want[i], 1e-9) << i;
      EXPECT_EQ(heads[i]->textColor, (platform::pdf::RGB{255, 255, 255}));
    }
    // Each heading sits on a band of the brand's colour as wide as its column.
    std::vector<const platform::pdf::DrawCall*> bands;
    for (const auto& call : d.calls)
      if (call.kind == "rect" && call.text == "F" &&
          call.fillColor == platform::pdf::RGB{43, 42, 39})
        bands.push_back(&call);
    ASSERT_EQ(bands.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(bands[i]->w, c.want[i], 1e-9) << i;
      EXPECT_DOUBLE_EQ(bands[i]->h, 6.5);
    }
  }

  // A long last cell wraps into lines of 4.5 mm (a word longer than the line broken where
  // it must, so nothing is lost), the first cells wrap between their words in up to three
  // lines of smaller type and only what still does not fit is cut, and the grey rule runs
  // under the whole row across the width.
  Result r;
  const std::string when =
      "a time text far too wide for its narrow column, however small its type may become";
  r.Tables = {Table{
      "Changes", {"Time", "Details"}, {{when, std::string(600, 'x')}, {"06:00", ""}}, "", {20}}};
  auto d = paintTables(r);
  std::vector<const platform::pdf::DrawCall*> first, last, rules;
  for (const auto& c : d.calls) {
    if (c.kind == "cell" && !bold(c)) (c.x < 12 + 20 - 0.01 ? first : last).push_back(&c);
    if (c.kind == "line" && c.drawColor == platform::pdf::RGB{210, 208, 204}) rules.push_back(&c);
  }
  ASSERT_EQ(first.size(), 4u);  // three lines of the long time, then 06:00
  EXPECT_LT(first[0]->size, 8.5);
  EXPECT_TRUE(first[2]->text.ends_with("\x85")) << first[2]->text;  // the ellipsis
  for (size_t i = 0; i < 3; ++i) {
    std::string words = first[i]->text;
    if (words.ends_with("\x85")) words.pop_back();
    EXPECT_TRUE(has(" " + when + " ", " " + words + (i == 2 ? "" : " "))) << words;
  }
  size_t lines = 0, xs = 0;
  for (const auto* c : last)
    if (c->text.starts_with("xxx")) {
      ++lines;
      xs += c->text.size();
      EXPECT_EQ(c->size, 8.5);
    }
  EXPECT_GE(lines, 3u);
  EXPECT_EQ(xs, 600u);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_NEAR(rules[0]->y - first[0]->y, 4.5 * static_cast<double>(lines), 1e-9);
  EXPECT_DOUBLE_EQ(rules[0]->x, 12);
  EXPECT_DOUBLE_EQ(rules[0]->w, 12 + 186);
  // An empty last cell still takes one line.
  EXPECT_NEAR(rules[1]->y - rules[0]->y, 4.5, 1e-9);

  // Rows past the page end: the heading row again on page 2, the title once.
  Table many{"Alarm events", {"Time", "Alarm"}, {}, "", {}};
  for (int i = 0; i < 90; ++i) many.Rows.push_back({"06:00", "Pressure high"});
  r.Tables = {Table{"Nothing", {"A"}, {}, "No alarm events in this period.", {}}, many};
  d = paintTables(r);
  EXPECT_EQ(d.pages, 2);
  EXPECT_EQ(headingCells(d, 1).size(), 2u);
  EXPECT_EQ(headingCells(d, 2).size(), 2u);
  size_t titles = 0, empties = 0;
  for (const auto& c : d.calls) {
    if (c.kind == "cell" && c.text == "Alarm events") {
      ++titles;
      EXPECT_EQ(c.page, 1);
      EXPECT_TRUE(bold(c));
      EXPECT_DOUBLE_EQ(c.size, 11);
    }
    if (c.kind == "cell" && c.text == "No alarm events in this period.") {
      ++empties;
      EXPECT_FALSE(bold(c));
      EXPECT_DOUBLE_EQ(c.size, 9);
    }
    // No row ends below 6 mm above the bottom margin.
    if (c.kind == "cell" && c.size == 8.5) {
      EXPECT_LE(c.y + c.h, 297 - 18 - 6 + 1e-9);
    }
  }
  EXPECT_EQ(titles, 1u);
  EXPECT_EQ(empties, 1u);
}

}  // namespace
}  // namespace kel::reports
