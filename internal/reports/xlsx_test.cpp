/*
 * Builds workbooks from a small fixed report, unzips them in memory and searches the XML text of
 * their parts, so a changed style index, relationship id or part order fails a test. result()
 * makes the report, XLSX() turns it into bytes, and unpack() gives back the part names in archive
 * order and the texts by name. The first test follows a plain report from cells to chart, the
 * second adds a logo, extra sheets and hooks, and ends with direct calls of the cell and name
 * helpers. The first test also runs the unzip command, so that has to be installed.
 */
#include "internal/reports/xlsx.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include "internal/platform/pdf/pdftest.hpp"

namespace kel::reports {
namespace {

// The entries of an archive in their order, with their texts.
struct archive {
  std::vector<std::string> names;
  std::map<std::string, std::string> parts;
};

archive unpack(const std::string& bytes) {
  archive out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller: libzip reads straight from bytes, which must stay
  // alive until the archive is discarded below.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  EXPECT_NE(z, nullptr);
  if (!z) {
    // An opened archive owns its source, so the source is freed by hand only when opening failed.
    if (src) zip_source_free(src);
    return out;
  }
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // Holds for each entry unpacked, the logo image included: a stored entry fails here.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, data.data(), data.size());
      zip_fclose(f);
    }
    // names keeps the archive's order, which the map cannot, since it sorts by name.
    out.names.emplace_back(st.name);
    out.parts[st.name] = std::move(data);
  }
  zip_discard(z);
  zip_error_fini(&err);
  return out;
}

// The DOS times and dates of the central directory, all of them.
std::vector<int> dosTimes(const std::string& bytes) {
  std::vector<int> out;
  // In a central directory header, bytes 12 and 13 after the signature's start are the time and 14
  // and 15 the date, so each header adds four values. The size check keeps these reads inside the
  // string.
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos && at + 16 < bytes.size();
       at = bytes.find("PK\x01\x02", at + 4))
    for (size_t k : {12, 13, 14, 15}) out.push_back(static_cast<unsigned char>(bytes[at + k]));
  return out;
}

// Counts matches that do not overlap, going on behind each match. sub must not be empty, or the
// search would never move on.
size_t count(const std::string& s, std::string_view sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

// Row i has the label "L" plus i and the values i * 1.5 and 2.0, with a null second value in row
// 1. On the data sheet the header takes row 1, so row i lands on sheet row i + 2 and the null
// belongs to C3.
Result result(size_t rows) {
  Result r;
  r.Title = "Daily <energy>";
  r.Header = {"Period", "Energy (kWh)", "Peak"};
  r.Loc = date::locate_zone("Europe/Berlin");
  r.From = core::WallTime(std::chrono::seconds(1714536000));  // 2024-05-01 06:00 in Berlin
  r.To = r.From + std::chrono::hours(24);
  for (size_t i = 0; i < rows; ++i) {
    r.Labels.push_back("L" + std::to_string(i));
    r.Rows.push_back({static_cast<double>(i) * 1.5, i == 1 ? std::nullopt : std::optional(2.0)});
  }
  r.Total = {12.25, std::nullopt};
  // One column asks for more decimals than the six that get written, the other gives -1; the tests
  // tell them apart by styles 10 and 4.
  r.Decimals = {9, -1};
  r.Brand.Company = "Acme & Sons";
  r.Brand.Color = "#1a2b3c";
  return r;
}

TEST(Workbook, PartsAndOrder) {
  Result r = result(8);
  auto bytes = XLSX(r, {});
  ASSERT_TRUE(bytes) << bytes.err().Text();
  const archive a = unpack(*bytes);
  EXPECT_EQ(a.names, (std::vector<std::string>{
                         "[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                         "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml",
                         "xl/worksheets/_rels/sheet1.xml.rels", "xl/worksheets/sheet2.xml",
                         "xl/drawings/drawing1.xml", "xl/drawings/_rels/drawing1.xml.rels",
                         "xl/charts/chart1.xml"}));
  // Zero stamps mean that the time of the build leaves no trace in these fields.
  for (int t : dosTimes(*bytes)) EXPECT_EQ(t, 0);
  for (const auto& [name, text] : a.parts) {
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<")) << name;
    // The single line break is the one after the XML declaration; the rest of each part is one
    // line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << name;
  }
  // Without a logo there must be no image type and no second relationship of the drawing.
  EXPECT_EQ(a.parts.at("[Content_Types].xml").find("image/"), std::string::npos);
  EXPECT_EQ(a.parts.at("xl/drawings/_rels/drawing1.xml.rels").find("rId2"), std::string::npos);
  const std::string& styles = a.parts.at("xl/styles.xml");
  EXPECT_NE(styles.find(R"(<numFmt numFmtId="170" formatCode="0.000000"/>)"), std::string::npos);
  // The brand colour #1a2b3c comes out in upper case with FF in front, the opaque alpha.
  EXPECT_NE(styles.find(R"(<fgColor rgb="FF1A2B3C"/>)"), std::string::npos);
  EXPECT_NE(styles.find(R"(<cellXfs count="11">)"), std::string::npos);
  const std::string& summary = a.parts.at("xl/worksheets/sheet1.xml");
  EXPECT_NE(summary.find("2024-05-01 06:00  to  2024-05-02 06:00"), std::string::npos);
  EXPECT_NE(
      summary.find(R"(<c r="A1" t="inlineStr" s="3"><is><t xml:space="preserve">Acme &amp; Sons)"),
      std::string::npos);
  // Decimals 9 use six decimals (style 10); the null total writes no B cell.
  EXPECT_NE(summary.find(R"(<c r="B6" s="10"><v>12.25</v></c>)"), std::string::npos);
  // The row closes straight after A7, which proves that the null total leaves out the whole B7
  // cell.
  EXPECT_NE(
      summary.find(
          R"(<row r="7"><c r="A7" t="inlineStr" s="0"><is><t xml:space="preserve">Peak</t></is></c></row>)"),
      std::string::npos);
  const std::string& data = a.parts.at("xl/worksheets/sheet2.xml");
  EXPECT_NE(data.find(R"(<c r="C2" s="4"><v>2</v></c>)"), std::string::npos);  // decimals -1
  EXPECT_EQ(data.find(R"(<c r="C3")"), std::string::npos);                     // null
  // The total row: the header in row 1, eight rows in 2 to 9, then row 10.
  EXPECT_NE(data.find(R"(<c r="A10" t="inlineStr" s="3">)"), std::string::npos);
  // 8 rows: clustered columns; the brand fill on the first series only; the chart
  // under the summary's 7 rows with two free rows between.
  const std::string& chart = a.parts.at("xl/charts/chart1.xml");
  EXPECT_NE(chart.find(R"(<c:barDir val="col"/><c:grouping val="clustered"/>)"), std::string::npos);
  EXPECT_EQ(count(chart, R"(<a:srgbClr val="1A2B3C"/>)"), 1u);
  EXPECT_EQ(count(chart, "<c:ser>"), 2u);
  EXPECT_NE(chart.find("<a:t>Daily &lt;energy&gt;</a:t>"), std::string::npos);
  EXPECT_NE(chart.find("<c:f>Data!$C$2:$C$9</c:f>"), std::string::npos);
  // The point count stays 8 although the point with index 1 is left out, so the later points keep
  // their places.
  EXPECT_NE(chart.find(R"(<c:ptCount val="8"/>)"), std::string::npos);
  EXPECT_EQ(chart.find(R"(<c:pt idx="1"><c:v>2</c:v>)"), std::string::npos);  // absent value
  // Drawing anchors count rows from 0, so 7 + 2 = 9 means sheet row 10.
  EXPECT_NE(a.parts.at("xl/drawings/drawing1.xml").find("<xdr:row>9</xdr:row>"), std::string::npos);

  // The archive passes an independent check.
  platform::pdf::testing::TempFile f(*bytes, ".xlsx");
  EXPECT_NE(
      platform::pdf::testing::Run("unzip -t '" + f.Path() + "' 2>&1").find("No errors detected"),
      std::string::npos);

  // 9 rows: a line chart with circle markers of size 4.
  auto line = XLSX(result(9), {});
  ASSERT_TRUE(line);
  const std::string lc = unpack(*line).parts.at("xl/charts/chart1.xml");
  EXPECT_NE(lc.find(R"(<c:lineChart><c:grouping val="standard"/>)"), std::string::npos);
  // One marker for each of the two series.
  EXPECT_EQ(count(lc, R"(<c:marker><c:symbol val="circle"/><c:size val="4"/></c:marker>)"), 2u);
}

TEST(Workbook, LogosSheetsAndNames) {
  Result r = result(2);
  // Only the first bytes look like a JPEG; the rest is plain text. The fixed picture size checked
  // below therefore cannot come from the image.
  r.Logo = "\xFF\xD8\xFF\xE0jpeg bytes";
  r.LogoType = "image/jpeg";
  auto bytes = XLSX(r, {});
  ASSERT_TRUE(bytes);
  archive a = unpack(*bytes);
  EXPECT_EQ(a.names.front(), "xl/media/logo.jpeg");
  EXPECT_EQ(a.parts.at("xl/media/logo.jpeg"), r.Logo);
  const std::string& types = a.parts.at("[Content_Types].xml");
  const size_t jpeg = types.find(R"(<Default Extension="jpeg" ContentType="image/jpeg"/>)");
  ASSERT_NE(jpeg, std::string::npos);
  // The logo's type goes between rels and xml. A missing rels entry fails too, because npos is
  // larger than any position.
  EXPECT_LT(types.find(R"(Extension="rels")"), jpeg);
  EXPECT_LT(jpeg, types.find(R"(Extension="xml")"));
  EXPECT_NE(a.parts.at("xl/drawings/_rels/drawing1.xml.rels").find("../media/logo.jpeg"),
            std::string::npos);
  EXPECT_NE(a.parts.at("xl/drawings/drawing1.xml").find(R"(<xdr:ext cx="1440000" cy="648000"/>)"),
            std::string::npos);
  r.LogoType = "image/gif";
  bytes = XLSX(r, {});
  ASSERT_TRUE(bytes);
  // A GIF logo is left out without an error, and the content types are the first entry again.
  EXPECT_EQ(unpack(*bytes).names.front(), "[Content_Types].xml");

  // A form (through its hook), its checklist and two tables; a logbook through its hook.
  r = result(2);
  r.Form = FormResult{};
  r.Form->Checklist = Table{"Checks", {"Item", "Done"}, {{"Valve", "yes"}}, "", {}};
  // No entries, yet the workbook still gets its Logbook sheet.
  r.Logbook = std::vector<LogbookEntry>{};
  // Each title tries one naming rule: 40 characters are cut to 31, the characters / : [ ] are
  // dropped, "data" clashes with the Data sheet despite its case, and an empty title takes the
  // sheet's number. In the last one the cut after 31 bytes splits the two-byte letter, and its
  // half becomes U+FFFD.
  r.Tables = {Table{std::string(40, 'x'), {"Only"}, {{"one"}}, "None", {}},
              Table{"Sales/Q1: [plan]", {"A", "B", "C"}, {}, "", {}},
              Table{"data", {"A", "B"}, {}, "", {}}, Table{"", {"A", "B"}, {}, "", {}},
              Table{std::string(30, 'y') + "\xC3\xA9", {"A", "B"}, {}, "", {}}};
  EXPECT_FALSE(XLSX(r, {}));  // neither section is in this build without its hook
  xlsxHooks hooks;
  hooks.formTable = [](const FormResult&) { return Table{"Form", {"Field", "Value"}, {}, "", {}}; };
  hooks.logbookSheet = [](const Result&) { return std::string("<?xml?>\n<worksheet/>"); };
  bytes = XLSX(r, hooks);
  ASSERT_TRUE(bytes) << bytes.err().Text();
  a = unpack(*bytes);
  const std::string& wb = a.parts.at("xl/workbook.xml");
  EXPECT_NE(wb.find(R"(<sheet name="Logbook" sheetId="3" r:id="rId4"/>)"), std::string::npos);
  // From the form on, the sheet id, the relationship id and the number in the file name agree,
  // starting at 10: form 10, checklist 11, tables from 12. The logbook differs, with sheet id 3
  // and rId4.
  EXPECT_NE(wb.find(R"(<sheet name="Form" sheetId="10" r:id="rId10"/>)"), std::string::npos);
  EXPECT_NE(wb.find(R"(<sheet name="Checks" sheetId="11" r:id="rId11"/>)"), std::string::npos);
  EXPECT_NE(wb.find(R"(<sheet name=")" + std::string(31, 'x') + R"(" sheetId="12" r:id="rId12"/>)"),
            std::string::npos);
  EXPECT_NE(wb.find(R"(<sheet name="SalesQ1 plan" sheetId="13")"), std::string::npos);
  EXPECT_NE(wb.find(R"x(<sheet name="data (2)" sheetId="14")x"), std::string::npos);
  EXPECT_NE(wb.find(R"(<sheet name="Sheet15" sheetId="15")"), std::string::npos);
  EXPECT_NE(
      wb.find(R"(<sheet name=")" + std::string(30, 'y') + "\xEF\xBF\xBD" + R"(" sheetId="16")"),
      std::string::npos);
  // The hook's text is stored as it is, without a check or a wrapper.
  EXPECT_EQ(a.parts.at("xl/worksheets/sheet3.xml"), "<?xml?>\n<worksheet/>");
  const std::string& rels = a.parts.at("xl/_rels/workbook.xml.rels");
  // Each r:id in the workbook part needs a relationship of the same id, or the sheet cannot be
  // found.
  for (int n : {4, 10, 11, 12, 13, 14, 15, 16})
    EXPECT_NE(rels.find("Id=\"rId" + std::to_string(n) + "\""), std::string::npos) << n;
  const std::string& one = a.parts.at("xl/worksheets/sheet12.xml");
  // The last column gets width 70 and those before it 20. With a single column there is no narrow
  // range; with three, columns 1 and 2 share one.
  EXPECT_NE(one.find(R"(<cols><col min="1" max="1" width="70" customWidth="1"/></cols>)"),
            std::string::npos);
  EXPECT_NE(
      one.find(R"(<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>)"),
      std::string::npos);
  // This table has a row, so its text "None" must not appear.
  EXPECT_EQ(one.find("None"), std::string::npos);
  EXPECT_NE(
      a.parts.at("xl/worksheets/sheet13.xml")
          .find(
              R"(<col min="1" max="2" width="20" customWidth="1"/><col min="3" max="3" width="70")"),
      std::string::npos);

  EXPECT_EQ(colName(0), "A");
  // Column letters have no zero digit: 0 to 25 are A to Z, the next 676 run from AA (26) to ZZ
  // (701), and 702 starts three letters.
  EXPECT_EQ(colName(26), "AA");
  EXPECT_EQ(colName(701), "ZZ");
  EXPECT_EQ(colName(702), "AAA");
  // Tab and line breaks become character references. The control character and the invalid UTF-8
  // byte each become U+FFFD, since XML 1.0 allows neither.
  EXPECT_EQ(esc("a&<>\"'\t\n\r\x01\xFF"),
            "a&amp;&lt;&gt;&#34;&#39;&#x9;&#xA;&#xD;\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(numCell(0, 1, std::nullopt, 2), "");
  EXPECT_EQ(numCell(0, 1, INFINITY, 2), "");
  // Columns count from 0 and rows from 1, so (1, 3) is B3. Large values are written with all their
  // digits, not with an exponent, and without trailing decimals.
  EXPECT_EQ(numCell(1, 3, 1e21, 9), R"(<c r="B3" s="10"><v>1000000000000000000000</v></c>)");
  EXPECT_EQ(sheetName(std::string(40, 'z')), std::string(31, 'z'));
}

}  // namespace
}  // namespace kel::reports
