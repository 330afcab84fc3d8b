/*
 * Renders small dashboards and checks them against figures worked out by hand: page numbers,
 * positions, drawing calls, and the text and images read back from the finished PDF. The layout
 * tests hand dashDoc a painter table of their own, whose single painter notes where each widget
 * was put and can flow over pages. The content tests go through drawOne instead, which uses the
 * built-in painters and returns the calls the writer recorded. The remaining tests call the pure
 * helpers directly, or DashboardPDF where threads, deadlines or cancellation matter. Positions are
 * in mm on the A4 page, where the grid runs from 32 to 32 + 49 * 5 = 277.
 */
#include "internal/reports/dashpdf.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/core.hpp"
#include "internal/platform/pdf/pdftest.hpp"
#include "internal/platform/picture/picture.hpp"

namespace kel::reports {
namespace {

using dashboards::Widget;

// The page and box a widget's painter was given. Page numbers start at 1, so a page of 0 means
// that the widget was never drawn: looking up an unknown id in the map creates such an entry.
struct placed {
  int page = 0;
  double y = 0, h = 0;
};

// A painter that flows "flow" rows of 5 mm through the page continuation, as the
// row tables do, and records where each widget was drawn.
struct flowPainter {
  // A pointer, because the painter table holds a copy of this object and the copies must all write
  // to the caller's map. The map has to outlive the rendering.
  std::map<std::string, placed>* seen;
  void operator()(dashDoc& d, const Widget& w, const widgetProps& p, double, double y, double,
                  double h) const {
    (*seen)[w.ID] = {d.writer().PageNo(), y, h};
    int rows = 0;
    // The row count is read from the stored props, 7 being the length of the searched key with its
    // quotes and colon. Without the key the painter only records its box and leaves the flow state
    // untouched.
    if (auto at = p.raw.find("\"flow\":"); at != std::string::npos)
      rows = std::atoi(p.raw.c_str() + at + 7);
    if (rows == 0) return;
    // A flow may run past its own box down to the end of the grid before it needs another page.
    // For a box from 32 to 82 the bottom is therefore 277, which leaves room for 49 rows.
    double t = y, bottom = std::max(y + h, d.gridBottom());
    int changes = 0;
    for (int i = 0; i < rows; ++i) {
      // The 0.01 mm absorbs floating-point error, so a row that ends exactly on the bottom still
      // fits.
      if (t + 5 > bottom + 0.01) {
        // The first page left is the one the widget was laid on, and gets no entry. Each later
        // page is one the flow continued on, so its bottom is noted before leaving, for another
        // flow that continues there. The larger value is kept, since a flow that reached further
        // down may have noted it already.
        if (changes++ > 0) {
          double& fb = d.flowBottoms()[d.writer().PageNo()];
          fb = std::max(fb, t);
        }
        auto [top, bot] = d.pageBreak();
        t = top;
        bottom = bot;
      }
      t += 5;
    }
    // Set only when the rows outgrew the box, on this page or a later one. A flow that stays
    // inside its box leaves the layout of the widgets below as it is.
    if (changes > 0 || t > y + h + 0.01) d.flowEnd() = flowPos{d.writer().PageNo(), t};
    // The page the flow ends on has not been left, so the loop has not noted it.
    if (changes > 0) {
      double& fb = d.flowBottoms()[d.writer().PageNo()];
      fb = std::max(fb, t);
    }
  }
};

// Extra props are appended inside the JSON object and so must start with a comma. The title is
// hidden so that no title strip shifts the content box: a widget in row 0 is then painted at
// exactly 32.
Widget widget(std::string id, int64_t x, int64_t y, int64_t w, int64_t h, std::string props = "") {
  return Widget{std::move(id), "rows", x, y, w, h, "", "{\"hideTitle\":true" + props + "}"};
}

struct rendered {
  std::map<std::string, placed> seen;
  std::string pdf;
};

// Runs the tabs through Render with the recording painter, in UTC. The document keeps references
// to the context and the painter table, so both are declared before it and live longer. When
// rendering fails the test is marked as failed and the PDF stays empty.
rendered render(std::vector<std::vector<Widget>> tabs, DashboardOptions o = {}) {
  rendered out;
  for (auto& ws : tabs) o.Definition.Tabs.push_back(dashboards::Tab{"t", "Tab", std::move(ws)});
  o.Loc = date::locate_zone("UTC");
  painterTable table{{"rows", flowPainter{&out.seen}}};
  core::Context ctx;
  dashDoc d(ctx, std::move(o), table);
  auto pdf = d.Render();
  EXPECT_TRUE(pdf) << pdf.err().Text();
  if (pdf) out.pdf = *pdf;
  return out;
}

// The pages and heights expected here follow from 49 rows a page; row 45 plus 5 rows would need
// 50.
TEST(DashLayout, MovesAndFlows) {
  // Row 45 with 5 rows goes to a new page; its neighbour of the same y follows it.
  auto r = render({{widget("a", 0, 45, 6, 5), widget("b", 6, 45, 6, 5)}});
  EXPECT_EQ(r.seen["a"].page, 2);
  EXPECT_EQ(r.seen["a"].y, 32);
  EXPECT_EQ(r.seen["b"].page, 2);
  EXPECT_EQ(r.seen["b"].y, 32);
  EXPECT_EQ(platform::pdf::testing::Pages(r.pdf), 2);

  // 60 rows high from the top: cut to the 49 rows of the page, not continued.
  r = render({{widget("tall", 0, 0, 12, 60)}});
  EXPECT_EQ(r.seen["tall"].y + r.seen["tall"].h, 32 + 49 * 5);
  EXPECT_EQ(platform::pdf::testing::Pages(r.pdf), 1);

  // A flow that ends in the last grid row: the widget below starts a new page.
  r = render({{widget("flow", 0, 0, 12, 10, ",\"flow\":98"), widget("next", 0, 10, 12, 2)}});
  // Rows 1 to 49 fill page 1 from 32 to 277 and rows 50 to 98 do the same on page 2, so page 3 is
  // the first with room.
  EXPECT_EQ(r.seen["next"].page, 3);
  EXPECT_EQ(r.seen["next"].y, 32);

  // One that ends halfway: the widget at y + h starts on the next whole grid row.
  r = render({{widget("flow", 0, 0, 12, 10, ",\"flow\":60"), widget("next", 0, 10, 12, 2),
               widget("beside", 6, 4, 6, 2)}});
  // 49 of the 60 rows stand on page 1 and 11 on page 2, so the flow ends at 32 + 55 = 87, already
  // a whole grid row.
  EXPECT_EQ(r.seen["next"].page, 2);
  EXPECT_EQ(r.seen["next"].y, 32 + 11 * 5);
  EXPECT_EQ(r.seen["beside"].page, 1);  // starts above the flow's end: stays

  // Two flows continuing on one page: the second starts 4 mm under the first.
  r = render({{widget("f1", 0, 0, 6, 10, ",\"flow\":60"), widget("f2", 6, 0, 6, 10, ",\"flow\":60"),
               widget("after", 0, 10, 12, 2)}});
  EXPECT_EQ(r.seen["after"].page, 2);
  // Two runs of 11 rows without a gap would end at 142. With the 4 mm between them the second ends
  // at 146, so the widget below must start lower than 142.
  EXPECT_GT(r.seen["after"].y, 32 + 22 * 5);
}

// Seven tabs of one small widget give seven pages, since each tab starts its own. Page 3 stands
// for the inner pages, and its total of 7 can only be right if the whole document was counted. The
// sign ≥ is expected in print as the two characters >=.
TEST(DashLayout, PagesCountAndHeader) {
  std::vector<std::vector<Widget>> tabs(7, std::vector<Widget>{widget("w", 0, 0, 4, 4)});
  DashboardOptions o;
  o.Name = "Line 1 dashboard";
  o.Definition.Company = "Acme Plant ≥ 2";
  o.Definition.Page = dashboards::Page{.Subtitle = "Sub", .Footer = "Foot"};
  o.Definition.Filters = {dashboards::Filter{"f", "Line", 7, "line", "=", "L2"}};
  auto r = render(tabs, o);
  ASSERT_EQ(platform::pdf::testing::Pages(r.pdf), 7);
  const std::string p3 = platform::pdf::testing::Text(r.pdf, 3);
  EXPECT_NE(p3.find("Page 3 of 7"), std::string::npos) << p3;
  EXPECT_NE(p3.find("Acme Plant >= 2"), std::string::npos);
  EXPECT_NE(p3.find("Line 1 dashboard"), std::string::npos);
  EXPECT_NE(p3.find("Filter: Line = L2"), std::string::npos);
  EXPECT_NE(p3.find("Foot"), std::string::npos);
  // A definition without tabs: one blank page.
  auto blank = render({});
  EXPECT_EQ(platform::pdf::testing::Pages(blank.pdf), 1);
  // The blank page carries no page number line either.
  EXPECT_EQ(platform::pdf::testing::Text(blank.pdf).find("Page"), std::string::npos);
}

// Spaces around a colour, a missing # and upper case are accepted, and three digits are doubled,
// so f00 reads as ff0000. Five digits, names and empty text give no colour, and a series then
// takes one by its index.
TEST(DashHelpers, Colours) {
  EXPECT_EQ(rgb(" #1C7ED6 "), (platform::pdf::RGB{28, 126, 214}));
  EXPECT_EQ(rgb("f00"), (platform::pdf::RGB{255, 0, 0}));
  EXPECT_FALSE(rgb("#12345"));
  EXPECT_FALSE(rgb("red"));
  EXPECT_FALSE(rgb(""));
  EXPECT_EQ(seriesColour("nope", 9), (platform::pdf::RGB{253, 126, 20}));
  // The smaller of the two scales wins: 100 / 200 = 0.5 and 20 / 100 = 0.2 give 40 by 20.
  EXPECT_EQ(fit(200, 100, 100, 20), (std::pair<double, double>{40, 20}));
  EXPECT_EQ(fontFor(3), 6);
  EXPECT_EQ(fontFor(10), 9);
}

// Weeks start on Monday, so on Sunday the 14th the week goes back to the 8th. Days begin at local
// midnight, which is why the times are built in the zone and not in UTC.
TEST(DashHelpers, Presets) {
  const date::time_zone* z = date::locate_zone("Europe/Berlin");
  // Sunday 2025-12-14 15:30 local.
  const core::WallTime now = z->to_sys(date::local_days(date::year(2025) / 12 / 14) +
                                       std::chrono::hours(15) + std::chrono::minutes(30));
  auto local = [&](int d, int h) {
    return core::WallTime(
        z->to_sys(date::local_days(date::year(2025) / 12 / d) + std::chrono::hours(h)));
  };
  auto week = presetRange("week", now, z);
  ASSERT_TRUE(week);
  EXPECT_EQ(week->first, local(8, 0));
  EXPECT_EQ(week->second, now);
  EXPECT_EQ(presetRange("yesterday", now, z)->second, local(14, 0));
  EXPECT_EQ(presetRange("today", now, z)->first, local(14, 0));
  EXPECT_EQ(presetRange("month", now, z)->first, local(1, 0));
  EXPECT_EQ(presetRange("15m", now, z)->first, now - std::chrono::minutes(15));
  // No clock change falls in these two days, so two days back is the same local time on the 12th.
  EXPECT_EQ(presetRange("2d", now, z)->first, local(12, 15) + std::chrono::minutes(30));
  for (const char* bad : {"0d", "d", "7x", "", "-1h"})
    EXPECT_FALSE(presetRange(bad, now, z)) << bad;
}

// Covers three layers: wrapLines and wrapWords break text at a given width, fitWords also shrinks
// the type, and fitTextAs draws the result.
TEST(DashHelpers, FitTextAndWrap) {
  platform::pdf::Writer w;
  w.SetRecording(true);
  w.AddPage();
  w.SetFont("Helvetica", "", 8);
  // A word is never broken inside: too wide, it stands whole on its line for the caller
  // to shrink or cut; an identifier goes on after its dots and underscores.
  EXPECT_EQ(wrapLines(w, "Supercalifragilisticexpialidocious", 10),
            (std::vector<std::string>{"Supercalifragilisticexpialidocious"}));
  EXPECT_FALSE(wrapWords(w, "Supercalifragilisticexpialidocious", 10).Fits);
  EXPECT_EQ(wrapLines(w, "W", 0.5), (std::vector<std::string>{"W"}));
  EXPECT_TRUE(wrapLines(w, "  \n ", 10).empty());
  // Widths as wide as the named text.
  const struct {
    const char* text;
    const char* measure;
    std::vector<std::string> want;
    bool fits;
  } cases[] = {
      {"sim_01.temperature avg", "sim_01.temperature", {"sim_01.temperature", "avg"}, true},
      {"sim_01.temperature", "temperature", {"sim_01.", "temperature"}, true},
      {"sim_01.temperature", "sim_", {"sim_", "01.", "temperature"}, false},
      {"Active for", "Active", {"Active", "for"}, true},
      {"Line one\nLine two", "Line one and more", {"Line one", "Line two"}, true},
  };
  for (const auto& c : cases) {
    // Widths are measured from a sample text in the current font, so the cases do not depend on
    // figures for single letters; 0.01 covers rounding.
    auto r = wrapWords(w, c.text, w.StringWidth(c.measure) + 0.01);
    EXPECT_EQ(r.Lines, c.want) << c.text;
    EXPECT_EQ(r.Fits, c.fits) << c.text;
  }
  // Smaller type before a word is cut; cut only at the floor.
  w.SetFont("Helvetica", "B", 7);
  // Measured at size 7, so the word is too wide at the starting size of 7.5 and fits at 7.
  const double at7 = w.StringWidth("Priority") + 0.01;
  auto f = fitWords(w, "Helvetica", "B", "Priority", at7, 7.5, 6, 3);
  EXPECT_EQ(f.Lines, (std::vector<std::string>{"Priority"}));
  EXPECT_EQ(f.Size, 7);
  f = fitWords(w, "Helvetica", "B", "Priority", 5, 7.5, 6, 3);
  EXPECT_EQ(f.Size, 6);
  ASSERT_EQ(f.Lines.size(), 1u);
  // The byte 0x85 is the ellipsis in Windows-1252, the mark of a text that was cut.
  EXPECT_EQ(f.Lines[0].back(), '\x85');

  DashboardOptions o;
  o.Loc = date::locate_zone("UTC");
  painterTable none;
  core::Context ctx;
  dashDoc d(ctx, o, none);
  // Text needs a page to stand on, and Render, which would lay the pages, is not called here.
  d.newPage();
  d.writer().SetRecording(true);
  const std::string text(400, 'a');
  d.fitTextAs(std::string("Many words ") +
                  "that will never fit in this small box at all, however "
                  "small the type becomes in the end",
              'L', "", false, true, 10, 40, 30, 8, 9, "Helvetica");
  const auto& calls = d.writer().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().size, 6);
  EXPECT_EQ(calls.back().text.back(), '\x85');
  // The text was printed at 6, yet the writer is left at the size of 9 that was asked for, so
  // later text does not shrink with it.
  EXPECT_EQ(d.writer().FontSizePt(), 9);
}

// Binary mode keeps picture bytes unchanged. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& name) {
  std::ifstream in(std::filesystem::path(KEL_PICTURE_TESTDATA) / name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts the pictures in a PDF with the pdfimages tool, whose list has two heading lines and then
// one line per picture. The check before subtracting keeps the unsigned count from wrapping below
// zero.
size_t images(const std::string& pdf) {
  platform::pdf::testing::TempFile f(pdf);
  const std::string out = platform::pdf::testing::Run("pdfimages -list '" + f.Path() + "' 2>&1");
  size_t n = 0;
  for (size_t at = out.find("\n"); at != std::string::npos; at = out.find("\n", at + 1)) ++n;
  return n > 2 ? n - 2 : 0;
}

TEST(DashPictures, PageLogoSources) {
  const std::string wide = readFile("wide.png");
  const std::string grey = readFile("grey16_interlaced.png");
  const std::string gif = readFile("two.gif");
  const std::string rgba = readFile("rgba.png");
  struct Case {
    // The type and bytes are what the logo loader returns; sent is a picture passed along in
    // Images under the same name, left out when empty. An SVG logo prints only through the sent
    // picture, and the GIF prints when sent but not when loaded.
    std::string mime, bytes, sent;
    bool printed;
  };
  const std::vector<Case> cases = {
      {"image/png", wide, "", false},
      {"image/svg+xml", "<svg/>", rgba, true},
      {"image/svg+xml", "<svg/>", "", false},
      {"image/png", grey, "", true},
      {"image/gif", gif, "", false},
      {"image/gif", gif, gif, true},
      {"image/jpeg", "\xff\xd8\xff\xe0 cut short", "", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    DashboardOptions o;
    o.Definition.Logo = "logo1";
    o.Logo = [&](const core::Context&,
                 const std::string&) -> kel::Result<std::pair<std::string, std::string>> {
      return std::pair{c.mime, c.bytes};
    };
    if (!c.sent.empty()) o.Images["logo1"] = c.sent;
    auto r = render({{widget("w", 0, 0, 4, 4)}}, o);
    ASSERT_FALSE(r.pdf.empty()) << i;
    EXPECT_EQ(images(r.pdf) > 0, c.printed) << i;
  }
}

// Two documents are drawn at once, each with its own context and options, and each thread writes
// only its own string, read after the joins. Neither title may turn up in the other document,
// which would show state shared between renders.
TEST(DashDocument, ParallelRenders) {
  std::string out[2];
  auto one = [&](int i) {
    DashboardOptions o;
    o.Name = "Dashboard " + std::to_string(i);
    o.Loc = date::locate_zone("UTC");
    o.Definition.Tabs = {dashboards::Tab{"t", "T", {widget("w", 0, 0, 4, 4)}}};
    core::Context ctx;
    auto pdf = DashboardPDF(ctx, o);
    if (pdf) out[i] = *pdf;
  };
  std::thread a(one, 0), b(one, 1);
  a.join();
  b.join();
  EXPECT_NE(platform::pdf::testing::Text(out[0]).find("Dashboard 0"), std::string::npos);
  EXPECT_NE(platform::pdf::testing::Text(out[1]).find("Dashboard 1"), std::string::npos);
  EXPECT_EQ(platform::pdf::testing::Text(out[1]).find("Dashboard 0"), std::string::npos);
}

}  // namespace
}  // namespace kel::reports

namespace kel::reports {
namespace {

// Renders a one-tab document with the built-in painters and returns a copy of the calls, as the
// document ends with this function. Recording has to be on before Render. The list holds the page
// header and footer too, so callers filter by position and size.
std::vector<platform::pdf::DrawCall> drawOne(const dashboards::Widget& w, DashboardOptions o = {}) {
  o.Loc = date::locate_zone("UTC");
  o.Definition.Tabs = {dashboards::Tab{"t", "T", {w}}};
  core::Context ctx;
  dashDoc d(ctx, o, painters());
  d.writer().SetRecording(true);
  auto pdf = d.Render();
  EXPECT_TRUE(pdf) << pdf.err().Text();
  if (pdf) {
    EXPECT_EQ(platform::pdf::testing::Pages(*pdf), 1);
  }
  return d.writer().Calls();
}

TEST(DashContent, SignaturesHeadingAndText) {
  auto calls = drawOne(
      dashboards::Widget{"s", "signatures", 0, 0, 12, 6, "", R"({"boxes":["Prüfer","approved"]})"});
  std::vector<const platform::pdf::DrawCall*> boxes;
  std::vector<std::string> labels;
  for (const auto& c : calls) {
    // Only shapes below 32 belong to the widget; the page header is drawn above.
    if (c.kind == "rect" && c.text == "D" && c.y > 32) boxes.push_back(&c);
    if (c.kind == "cell" && c.w > 80 && c.w < 90) labels.push_back(c.text);
  }
  ASSERT_EQ(boxes.size(), 2u);
  // Each box is 90% of its 88 mm share, thus 79.2 mm wide, while the label cells found above are
  // between 80 and 90 mm.
  EXPECT_NEAR(boxes[0]->w / 0.9, 88, 1e-9);
  // The label is expected in capitals and in Windows-1252, where Ü is the byte 0xDC. The literal
  // is split because F and E would otherwise be read as further digits of the hex escape.
  EXPECT_EQ(labels, (std::vector<std::string>{"PR\xDC"
                                              "FER",
                                              "APPROVED"}));

  calls = drawOne(dashboards::Widget{"t", "text", 0, 0, 12, 3, "",
                                     R"({"text":"**Bold line**\nsecond\nthird\nfourth"})"});
  std::vector<std::string> lines;
  for (const auto& c : calls)
    if (c.kind == "cell" && c.y >= 32 && c.w > 180) lines.push_back(c.font + ":" + c.text);
  // 15 mm at 5.4 mm a line: two lines, the first bold without its marks.
  EXPECT_EQ(lines, (std::vector<std::string>{"Helvetica B:Bold line", "Helvetica :second"}));
}

TEST(DashContent, Pictures) {
  // 200 by 100 pixels at 4 bytes each, a shape of 2:1 that differs clearly from the 190 by 20 mm
  // box.
  platform::picture::Image img{200, 100, std::string(200 * 100 * 4, '\x7f')};
  auto png = platform::picture::EncodePNG(img);
  ASSERT_TRUE(png);
  for (std::string fitMode : {"", "cover"}) {
    DashboardOptions o;
    o.Images["pic"] = *png;
    // 12 columns of 190 mm: 6.32 columns give 100 mm; a 4-row box under no strip is 20 mm.
    auto calls = drawOne(dashboards::Widget{"i", "image", 0, 0, 12, 4, "",
                                            R"({"asset":"pic","fit":")" + fitMode + "\"}"},
                         o);
    const platform::pdf::DrawCall* im = nullptr;
    for (const auto& c : calls)
      if (c.kind == "image") im = &c;
    ASSERT_TRUE(im) << fitMode;
    if (fitMode.empty()) {
      // Without a fit mode the whole picture is shown: the height of 20 mm limits it to 40 mm in
      // width, and the remaining 150 mm are split evenly on both sides. With cover the drawn size
      // is that of the box.
      EXPECT_NEAR(im->h, 20, 1e-6);
      EXPECT_NEAR(im->w, 40, 1e-6);
      EXPECT_NEAR(im->x, 10 + (190 - 40) / 2.0, 1e-6);
    } else {
      EXPECT_NEAR(im->w, 190, 1e-6);
      EXPECT_NEAR(im->h, 20, 1e-6);
    }
  }
  // Neither a sent picture nor a logo loader exists for this name; the widget prints a note and
  // the document still succeeds.
  auto calls = drawOne(dashboards::Widget{"i", "image", 0, 0, 12, 4, "", R"({"asset":"none"})"});
  bool noted = false;
  for (const auto& c : calls)
    if (c.text == "The image cannot be printed (PNG or JPEG only).") noted = true;
  EXPECT_TRUE(noted);
}

}  // namespace
}  // namespace kel::reports

namespace kel::reports {
namespace {

TEST(DashContent, GridCellsAndChecks) {
  std::vector<gridColumn> cols(6);
  cols[0].kind = "no";
  cols[1].kind = "input";
  cols[2].kind = "input";
  cols[3].kind = "input";
  // The column numbers count from 0. The average of the first row takes 90 from "90%" and 80 from
  // " 80 ", skips "word" and the calculated column 5, and gives 85. The deviation is (90 - 100) /
  // 100 = -10.0%.
  cols[4] = gridColumn{"Avg", "avg", {1, 2, 3, 5}, {}, 0, 0};
  cols[5] = gridColumn{"Dev", "dev", {1}, 100, 1, 0};
  std::vector<std::vector<std::optional<std::string>>> typed = {
      {std::nullopt, "90%", " 80 ", "word"}, {std::nullopt, "110"}};
  auto cells = gridCells(cols, 3, {}, typed);
  EXPECT_EQ(cells[0], (std::vector<std::string>{"1", "90%", " 80 ", "word", "85", "-10.0%"}));
  EXPECT_EQ(cells[1][5], "10.0%");
  // A row nobody typed in still gets its number, and its calculated cells stay empty instead of
  // showing 0.
  EXPECT_EQ(cells[2], (std::vector<std::string>{"3", "", "", "", "", ""}));
  // Negative decimals print the shortest exact form: (1 + 2.5) / 2 = 1.75, not rounded to 2.
  cols[4].decimals = -1;
  EXPECT_EQ(gridCells(cols, 1, {}, {{std::nullopt, "1", "2.5"}})[0][4], "1.75");
  // One fixed text is given for two rows: the first row shows it and the second stays empty.
  cols[1].kind = "text";
  EXPECT_EQ(gridCells(cols, 2, {{"1", {"fixed"}}}, {})[1][1], "");
  EXPECT_EQ(gridCells(cols, 2, {{"1", {"fixed"}}}, {})[0][1], "fixed");

  DashboardOptions o;
  // Values hold raw JSON, so a chosen option keeps its quotes.
  o.Values["c"] = "\"Yes\"";
  auto calls =
      drawOne(dashboards::Widget{"c", "checks", 0, 0, 12, 4, "", R"({"options":["Yes","No"]})"}, o);
  size_t ticks = 0;
  for (const auto& c : calls)
    if (c.kind == "line" && c.drawColor == (platform::pdf::RGB{47, 158, 68})) ++ticks;
  // A tick is drawn as two green strokes, so two lines mean that only "Yes" is ticked.
  EXPECT_EQ(ticks, 2u);
}

TEST(DashDocument, ADocumentPastItsDeadlineStopsWithASentence) {
  // A static table whose formulas take a while; the deadline passes while it is computed.
  std::string cells;
  // Each of the 400 formulas sums 99 columns by 1000 rows and adds the cell below it, which makes
  // one long chain. The range stops at CU, the column before CV, so no formula includes itself.
  for (int r = 1; r <= 400; ++r)
    cells += (r > 1 ? "," : "") + std::string("\"CV") + std::to_string(r) +
             "\":{\"text\":\"=SUM(A1:CU1000)+CV" + std::to_string(r + 1) + "\"}";
  DashboardOptions o;
  o.Loc = date::locate_zone("UTC");
  o.Definition.Tabs = {
      dashboards::Tab{"t",
                      "T",
                      {Widget{"s", "static", 0, 0, 12, 40, "",
                              "{\"staticRows\":1000,\"staticCols\":100,\"cells\":{" + cells + "}}"},
                       widget("after", 0, 40, 4, 4)}}};
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(1));
  // Sleeping past the 1 ms deadline before the call makes the outcome independent of the speed of
  // the machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto pdf = DashboardPDF(ctx, o);
  ASSERT_FALSE(pdf);
  // An expired deadline becomes an error with a sentence the user can act on, unlike the
  // cancellation below, which passes through unchanged.
  EXPECT_EQ(core::CodeOf(pdf.err()), "INTERNAL");
  const auto* e = kel::As<core::Error>(pdf.err());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message,
            "The dashboard took too long to draw, so it was stopped. Choose a shorter time range "
            "or fewer formulas in its tables and try again.");
  cancel();

  // Canceled (the asker went away): the context's own error, nothing more.
  auto [gone, stop] = core::WithCancel(core::Context::Background());
  stop();
  auto none = DashboardPDF(gone, o);
  ASSERT_FALSE(none);
  EXPECT_TRUE(kel::Is(none.err(), core::Canceled()));
}

}  // namespace
}  // namespace kel::reports
