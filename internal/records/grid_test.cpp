/*
 * Checks ReadGrid and colIndex against small files built in the test itself. Workbooks are real
 * zip archives: sheet wraps rows in worksheet XML, and zipOf packs the parts through a temporary
 * file and returns its bytes. Results are compared as whole grids, refusals by their exact
 * message, and the row limit by the number of rows left.
 */
#include "internal/records/grid.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kel::records {
namespace {

using Parts = std::vector<std::pair<std::string, std::string>>;

// A zip archive of the parts, in that order, made with libzip.
std::string zipOf(const Parts& parts) {
  // The process id keeps test processes that run at the same time apart. Calls within one process
  // share the path, so each removes its file when done.
  const auto path =
      std::filesystem::temp_directory_path() / ("kel-grid-" + std::to_string(::getpid()) + ".zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, text] : parts) {
    // libzip does not copy the buffer, and the 0 tells it not to free it. The text must live until
    // zip_close, which is why it is taken from parts by reference.
    zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  // The archive is written only here, so the file can be read only afterwards.
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(path);
  return ss.str();
}

std::string sheet(std::string rows) {
  return R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         rows + "</sheetData></worksheet>";
}

TEST(ReadGrid, Workbooks) {
  const std::string shared =
      R"(<sst xmlns="x"><si><t>Batch</t></si><si><r><t>Te</t></r><r><t>mp</t></r></si>)"
      R"(<si><t>a</t><rPh><t>skip</t></rPh></si></sst>)";
  // sheet10 comes first in the archive, so taking the first sheet found would show "ten".
  const std::string book = zipOf({
      {"xl/sharedStrings.xml", shared},
      {"xl/worksheets/sheet10.xml", sheet(R"(<row><c r="A1"><v>ten</v></c></row>)")},
      {"xl/worksheets/sheet2.xml",
       sheet(
           R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
           R"(<row r="2"><c r="B2"><v>B2</v></c><c r="D2"><v>D2</v></c><c r="b2"><v>x</v></c>)"
           R"(<c r="ALN2"><v>far</v></c></row>)"
           R"(<row r="5"><c t="b"><v>0</v></c><c t="b"><v>1</v></c><c t="s"><v>7</v></c>)"
           R"(<c t="inlineStr"><is><t>in</t><r><t>line</t></r></is></c><c t="s"><v>2</v></c></row>)"
           R"(<row r="6"/>)")},
  });
  auto g = ReadGrid("upload.csv", book, 100);  // the zip signature wins over the name
  ASSERT_TRUE(g) << g.err().Text();
  // b2 has no upper-case column and ALN2 is column 1001, so both are dropped. Index 7 lies past
  // the three shared strings and stays as text, and the empty row 6 is kept.
  EXPECT_EQ(
      *g,
      (Grid{{"Batch", "Temp"}, {"", "B2", "", "D2"}, {"false", "true", "7", "inline", "a"}, {}}));
  auto cut = ReadGrid("upload.xlsx", book, 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2u);

  struct Case {
    std::string name, bytes, err;
  };
  // In turn: a workbook name in capitals over CSV text, an archive without a worksheet, and a byte
  // that is not valid UTF-8.
  const std::vector<Case> refused{
      {"data.XLSX", "a,b\n1,2\n", "the file is not an Excel .xlsx file"},
      {"x.xlsx", zipOf({{"xl/workbook.xml", "<workbook/>"}}), "the Excel file has no sheet"},
      {"x.csv", "caf\xE9;1\n",
       "the file is not UTF-8 text: save it from Excel as CSV UTF-8, or import the .xlsx file"},
  };
  for (const Case& c : refused) {
    auto r = ReadGrid(c.name, c.bytes, 10);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.err().Text(), c.err);
  }
}

TEST(ReadGrid, CSV) {
  struct Case {
    std::string text;
    Grid want;
  };
  // The second line has two tabs and two commas, and the tie goes to the comma. The third loses
  // its byte order mark and its blank line but keeps the blank before y. In the last, an unclosed
  // quote runs to the end of the text, line break included.
  const std::vector<Case> cases{
      {"a;b,c;d\n1;2\n", {{"a", "b,c", "d"}, {"1", "2"}}},
      {"a\tb\tc,d,e\n1\t2\n", {{"a\tb\tc", "d", "e"}, {"1\t2"}}},
      {"\xEF\xBB\xBFx, y\r\n\r\n\"q\"\"t\",a\"b\n", {{"x", " y"}, {"q\"t", "a\"b"}}},
      {"a;b;c", {{"a", "b", "c"}}},
      {"\"open,1\n", {{"open,1\n"}}},
  };
  for (const Case& c : cases) {
    auto g = ReadGrid("f.csv", c.text, 100);
    ASSERT_TRUE(g) << c.text;
    EXPECT_EQ(*g, c.want) << c.text;
  }
  std::string big;
  for (int i = 0; i < 60000; ++i) big += std::to_string(i) + "\n";
  auto g = ReadGrid("big.csv", big, 50001);
  ASSERT_TRUE(g);
  // Reading stops at the limit and the other 8999 lines are left out without an error.
  EXPECT_EQ(g->size(), 50001u);
}

TEST(ColIndex, Letters) {
  EXPECT_EQ(colIndex("A1"), 0);
  EXPECT_EQ(colIndex("Z9"), 25);
  EXPECT_EQ(colIndex("AA3"), 26);
  // (1 * 26 + 12) * 26 + 13 = 1001, less 1 is 1000, the last column a sheet's cell may use.
  EXPECT_EQ(colIndex("ALM1"), 1000);
  EXPECT_EQ(colIndex("b1"), -1);
  EXPECT_EQ(colIndex("1A"), -1);
}

}  // namespace
}  // namespace kel::records
