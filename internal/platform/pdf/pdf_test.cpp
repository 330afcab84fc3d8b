/*
 * Exercises Writer by rendering small documents to memory and reading them back through the
 * pdftest helpers, which give page count, document info and extracted text. Checks on the Writer
 * itself, such as cursor, font and recorded calls, cover what the bytes do not show. Output closes
 * the document, so footer and "{nb}" text can be checked only after it.
 */
#include "internal/platform/pdf/pdf.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/pdf/pdftest.hpp"

namespace kel::platform::pdf {
namespace {

using testing::Info;
using testing::Text;

TEST(Writer, PagesFooterAndPageCount) {
  Writer w(Orientation::Landscape);
  w.SetMargins(12, 12, 12);
  w.SetAutoPageBreak(true, 18);
  int headers = 0;
  w.SetHeader([&] {
    ++headers;
    w.SetFont("Helvetica", "B", 8);
    w.Cell(0, 5, "Running head", "", 1);
  });
  w.SetFooter([&] {
    // This is y 198 on a 210 mm high page, past the break trigger at 192, so a cell drawn inside
    // the footer hook must not start another page.
    w.SetY(w.PageHeight() - 12);
    w.SetFont("Helvetica", "", 8);
    w.Cell(0, 5, "Page " + std::to_string(w.PageNo()) + " of {nb}", "", 0, 'R');
  });
  w.AddPage();
  w.SetFont("Times", "BI", 10);
  // The header ends at y 17, and 29 rows of 6 mm reach 191; a thirtieth would pass 192. Sixty rows
  // therefore fill pages as 29, 29 and 2.
  for (int i = 0; i < 60; ++i) w.Cell(50, 6, "Row " + std::to_string(i), "B", 1);
  EXPECT_EQ(w.PageCount(), 3);
  auto pdf = w.Output();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  const std::string info = Info(*pdf);
  EXPECT_EQ(testing::Pages(*pdf), 3) << info;
  EXPECT_NE(info.find("841.89 x 595.276 pts"), std::string::npos) << info;
  EXPECT_NE(Text(*pdf, 2).find("Page 2 of 3"), std::string::npos);
  EXPECT_NE(Text(*pdf, 3).find("Row 59"), std::string::npos);
  // Closing runs the last footer but no further header, so the count still equals the pages.
  EXPECT_EQ(headers, 3);
  // The font of the body comes back after the hooks.
  EXPECT_EQ(w.FontFamily(), "Times");
  EXPECT_EQ(w.FontStyle(), "BI");
}

TEST(Writer, EarlierPagesStayWritable) {
  Writer w;
  w.SetAutoPageBreak(false);
  w.AddPage();
  w.SetFont("Helvetica", "", 10);
  w.Cell(40, 5, "first");
  w.AddPage();
  w.SetTextColor(200, 0, 0);
  w.Cell(40, 5, "second");
  w.SetPage(1);
  w.SetXY(10, 50);
  // The alias is resolved at close, so page 1 shows the final total of 2 although page 2 already
  // exists.
  w.Cell(40, 5, "back on one {nb}");
  auto pdf = w.Output();
  ASSERT_TRUE(pdf) << pdf.err().Text();
  EXPECT_NE(Text(*pdf, 1).find("back on one 2"), std::string::npos) << Text(*pdf, 1);
  EXPECT_NE(Text(*pdf, 2).find("second"), std::string::npos);
}

TEST(Writer, WidthsWrapAndWinAnsi) {
  Writer w;
  w.AddPage();
  w.SetFont("Helvetica", "", 10);
  const double a = w.StringWidth("MMMM");
  w.SetFont("Courier", "", 10);
  EXPECT_NEAR(w.StringWidth("iiii"), w.StringWidth("MMMM"), 1e-9);  // fixed pitch
  EXPECT_GT(a, w.StringWidth("iiii") * 0.9);
  w.SetFont("Helvetica", "", 10);
  w.SetY(20);
  w.MultiCell(30, 5, "one two three four five six seven eight\nnine");
  // Three lines of 5 mm would end at exactly 35, so passing takes at least four, the forced break
  // before "nine" included.
  EXPECT_GT(w.GetY(), 35);
  // Bytes 0x80 and 0x85 are Windows-1252; the extracted text is compared as UTF-8.
  w.Cell(60, 5, std::string("Euro \x80 and ellipsis \x85"));
  auto pdf = w.Output();
  ASSERT_TRUE(pdf);
  const std::string text = Text(*pdf);
  EXPECT_NE(text.find("Euro \u20ac and ellipsis \u2026"), std::string::npos) << text;
  EXPECT_NE(text.find("nine"), std::string::npos);
}

TEST(Writer, RecordsCallsAndKeepsTheFirstError) {
  Writer w;
  w.SetRecording(true);
  w.Cell(10, 5, "before any page");  // an error: no page
  EXPECT_TRUE(w.Error());
  w.ClearError();
  w.AddPage();
  w.SetFillColor(10, 20, 30);
  w.SetAlpha(0.5);
  w.Rect(10, 20, 30, 40, "F");
  w.SetAlpha(1);
  w.SetDash(1.2, 0.8);
  w.Line(0, 0, 100, 100);
  w.SetDash(0, 0);
  w.SetLineCapRound(true);
  w.Circle(50, 50, 2);
  w.Polygon({{0, 0}, {10, 0}, {5, 5}});
  w.Link(10, 10, 20, 5, "https://example.test/a");
  w.Rotated(35, 105, 148, [&] { w.Text(50, 150, "turned"); });
  // The refused cell leaves no entry, so the rect comes first and the six drawing calls make up
  // the minimum.
  ASSERT_GE(w.Calls().size(), 6u);
  const DrawCall& rect = w.Calls()[0];
  EXPECT_EQ(rect.kind, "rect");
  EXPECT_EQ(rect.page, 1);
  EXPECT_EQ(rect.fillColor, (RGB{10, 20, 30}));
  EXPECT_EQ(rect.alpha, 0.5);
  EXPECT_EQ(rect.h, 40);

  auto bad = w.RegisterImage("x", "not a png", "png");
  EXPECT_FALSE(bad);
  EXPECT_TRUE(w.Error());
  w.Cell(10, 5, "ignored");
  // A failed Output must leave the document open, since the same writer delivers it once the error
  // is cleared.
  EXPECT_FALSE(w.Output());
  w.ClearError();
  auto pdf = w.Output();
  ASSERT_TRUE(pdf) << pdf.err().Text();
}

TEST(Writer, EmptyDocumentHasOnePage) {
  Writer w;
  auto pdf = w.Output();
  ASSERT_TRUE(pdf);
  EXPECT_EQ(testing::Pages(*pdf), 1);
}

TEST(Writer, ParallelDocuments) {
  std::string out[2];
  auto render = [&](int i) {
    Writer w;
    w.AddPage();
    w.SetFont("Helvetica", "", 10);
    for (int r = 0; r < 200; ++r) w.Cell(0, 5, "doc " + std::to_string(i) + " row", "", 1);
    auto pdf = w.Output();
    // Each thread writes only its own slot, and both are joined before the reads. A failed render
    // leaves its slot empty, which the text checks then catch.
    if (pdf) out[i] = *pdf;
  };
  std::thread a(render, 0), b(render, 1);
  a.join();
  b.join();
  EXPECT_NE(Text(out[0]).find("doc 0 row"), std::string::npos);
  EXPECT_EQ(Text(out[0]).find("doc 1 row"), std::string::npos);
  EXPECT_NE(Text(out[1]).find("doc 1 row"), std::string::npos);
}

}  // namespace
}  // namespace kel::platform::pdf
