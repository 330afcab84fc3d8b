// Workbooks: hand-made archives for the odd cases, one written by a real spreadsheet
// writer, and a sheet that inflates far beyond what it states.
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/tagimport/internal.hpp"
#include "internal/tagimport/tagimport.hpp"
#include "internal/tagimport/testing.hpp"

namespace kel::tagimport {
namespace {

// A zip archive in memory holding the parts given.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& parts) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  // The archive takes over buf and zip_close releases it. This extra reference keeps the bytes
  // readable afterwards and is given back by zip_source_free below.
  zip_source_keep(buf);
  zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  for (const auto& [name, body] : parts) {
    // The final 0 leaves the data with the caller. libzip reads it only in zip_close, so parts
    // must live until then.
    zip_source_t* s = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  // The archive is written into buf here; its size and bytes mean nothing before this call.
  zip_close(z);
  zip_source_open(buf);
  zip_source_seek(buf, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(buf);
  zip_source_seek(buf, 0, SEEK_SET);
  std::string out(static_cast<size_t>(size), '\0');
  zip_source_read(buf, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buf);
  zip_source_free(buf);
  return out;
}

// The nesting matters: sheetRows accepts a row only as the third level, directly inside sheetData.
std::string sheet(std::string_view rows) {
  return "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/"
         "spreadsheetml/2006/main\"><sheetData>" +
         std::string(rows) + "</sheetData></worksheet>";
}

TEST(Workbook, Cells) {
  // The third string joins its own text with that of its two runs to "pump one two"; the cells
  // refer to it as index 2.
  const std::string shared =
      "<sst><si><t>Device</t></si><si><t>Comment</t></si>"
      "<si><t>pump </t><r><t>one</t></r><r><rPr/><t> two</t></r></si></sst>";
  struct Case {
    std::string label, rows;
    std::vector<Tag> tags;
  };
  // In the row with B10 before A10 the references decide, giving 7 as the device and 42 as the
  // comment. Index 99 is out of range and "x" is no number, so both cells stay empty and the row
  // gives no tag. In the second case "Comment" is overwritten by "Device" in column A, which makes
  // the header valid.
  const std::vector<Case> cases = {
      {"shared, rich text, inline and numbers; row numbers ignored",
       R"(<row r="5"><c r="A5" t="s"><v>0</v></c><c r="B5" t="s"><v>1</v></c></row>)"
       R"(<row r="9"><c r="A9" t="inlineStr"><is><t>D1</t></is></c><c r="B9" t="s"><v>2</v></c></row>)"
       R"(<row r="10"><c r="B10" t="n"><v>42</v></c><c r="A10"><v>7</v></c></row>)"
       R"(<row><c r="A11" t="s"><v>99</v></c><c r="B11" t="s"><v>x</v></c></row>)",
       {{"D1", "D1", "INT16", 0, "pump one two"}, {"t_7", "7", "INT16", 0, "42"}}},
      {"cells without references all go to column A, the last wins",
       R"(<row><c t="s"><v>1</v></c><c t="s"><v>0</v></c></row>)"
       R"(<row><c t="inlineStr"><is><t>x</t></is></c><c t="inlineStr"><is><t>D5</t></is></c></row>)",
       {{"D5", "D5", "INT16", 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Part names are found whatever their letter case. Two entries match the sheet's name, and the
    // tags appear only if the first is taken, as the other has no rows.
    std::string z = makeZip({{"XL/SharedStrings.xml", shared},
                             {"xl/worksheets/sheet1.xml", sheet(c.rows)},
                             {"xl/worksheets/sheet1.XML", sheet("")}});
    auto r = Parse("list.csv", z);  // the content decides, not the name
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(r->Format, "GX Works list");
    EXPECT_EQ(r->Tags, c.tags);
  }
}

TEST(Workbook, Failures) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> parts;
    std::string error;
  };
  // XFE is column 16,385, one past the last. The broken shared strings fail although the sheet is
  // sound, because parseXLSX reads them first.
  const std::vector<Case> cases = {
      {{{"xl/workbook.xml", "<workbook/>"}}, "the workbook has no first sheet"},
      {{{"xl/worksheets/sheet1.xml", sheet(R"(<row><c r="XFE1"><v>1</v></c></row>)")}},
       "the workbook has a cell beyond column XFD (XFE1)"},
      {{{"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row></sheetData>"}},
       "the workbook could not be read: line 1: "},
      {{{"xl/sharedStrings.xml", "<sst><si>"}, {"xl/worksheets/sheet1.xml", sheet("")}},
       "the workbook could not be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = Parse("a.xlsx", makeZip(c.parts));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.err().Text(), ::testing::StartsWith(c.error));
  }
}

// Linux reports the peak resident memory of the process here in kB. A difference of two readings
// is how far the peak rose between them; 0 means the line was not found.
int64_t rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

// Rewrites the stated uncompressed size of the one entry of a stored-by-deflate zip in
// both headers, so the archive lies about how large the part is.
void lieAboutSize(std::string& z, uint32_t stated) {
  // Zip fields are little-endian: 1000 (0x3E8) is written as E8 03 00 00.
  auto put32 = [&](size_t at) {
    for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>((stated >> (8 * i)) & 0xFF);
  };
  size_t local = z.find(std::string("PK\x03\x04", 4));
  // The uncompressed size stands 22 bytes into the local header and 24 bytes into the central one.
  // The search takes the first of each, which is right for an archive with one entry.
  put32(local + 22);
  size_t central = z.find(std::string("PK\x01\x02", 4));
  put32(central + 24);
}

TEST(Workbook, InflationBeyondTheLimitIsCut) {
  std::string body = "<worksheet><sheetData>";
  // One MiB more than a part may hold; spaces compress so well that the archive stays small.
  body.append(kMaxPartBytes + (1u << 20), ' ');
  body += "</sheetData></worksheet>";
  std::string z = makeZip({{"xl/worksheets/sheet1.xml", body}});
  body.clear();
  body.shrink_to_fit();
  // Otherwise Parse would refuse the file for its own size and never reach the inflation.
  ASSERT_LT(z.size(), kMaxFileBytes);
  // A stated 1000 bytes passes the check on the stated size, so only counting during inflation can
  // stop this part.
  lieAboutSize(z, 1000);
  int64_t before = rssKiB();
  auto r = Parse("a.xlsx", z);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err().Text(), "the workbook is too large");
  // The high-water mark already covers the test's own 65 MiB buffer; parsing adds
  // little on top.
  EXPECT_LT(rssKiB() - before, 150 * 1024);

  // A stated size over the limit is refused before anything is inflated.
  std::string honest = makeZip({{"xl/worksheets/sheet1.xml", sheet("")}});
  // The opposite lie: the part is tiny, so the refusal can come only from the size it states.
  lieAboutSize(honest, static_cast<uint32_t>(kMaxPartBytes + 1));
  auto h = Parse("a.xlsx", honest);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.err().Text(), "the workbook is too large");
}

TEST(Workbook, FromASpreadsheetWriter) {
  char path[] = "/tmp/kel_tagimport_XXXXXX.xlsx";
  // The 5 is the length of ".xlsx", which must follow the six X characters that are replaced.
  int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  close(fd);
  lxw_workbook* wb = workbook_new(path);
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  // Row 0 is a title and row 1 stays blank, so the header in row 2 has to be searched for.
  worksheet_write_string(ws, 0, 0, "Tag table export", nullptr);
  const char* head[] = {"Name", "Path", "Data Type", "Logical Address", "Comment"};
  for (int c = 0; c < 5; ++c) worksheet_write_string(ws, 2, c, head[c], nullptr);
  worksheet_write_string(ws, 3, 0, "Motor 1 Start", nullptr);
  worksheet_write_string(ws, 3, 2, "Bool", nullptr);
  worksheet_write_string(ws, 3, 3, "%I0.0", nullptr);
  worksheet_write_string(ws, 3, 4, "starts the motor", nullptr);
  worksheet_write_string(ws, 4, 0, "Count", nullptr);
  worksheet_write_string(ws, 4, 2, "DInt", nullptr);
  worksheet_write_string(ws, 4, 3, "%MD10", nullptr);
  // The file is written only on closing, which also frees wb and ws.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::remove(path);
  auto r = Parse("tags.xlsx", ss.str());
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->Format, "TIA Portal PLC tag table");
  std::vector<Tag> want = {{"Motor 1 Start", "I0.0", "BOOL", 0, "starts the motor"},
                           {"Count", "MD10", "INT32", 0, ""}};
  EXPECT_EQ(r->Tags, want);
}

}  // namespace
}  // namespace kel::tagimport
