/*
 * Builds the report workbook by writing each XML part as a string and packing the parts into a zip
 * archive held in memory. XLSX drives it: it checks the hooks, settles the sheet names, grows the
 * content types, sheet list and relationships side by side, and then adds the parts one after
 * another. The parts refer to each other by bare numbers and names, so ids, part paths and style
 * indexes must agree between functions. The chart points at cells of the Data sheet by address,
 * and its place on the Summary sheet depends on how many rows summaryTop makes.
 */
#include "internal/reports/xlsx.hpp"

#include "internal/reports/logbook.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "internal/core/gofmt.hpp"
#include "internal/platform/zipstream/memory.hpp"
#include "internal/reports/reportpdf.hpp"

namespace kel::reports {

namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPkgRel = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kSheetType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
// Excel accepts at most 31 characters in a sheet name. The code counts bytes of the unescaped
// name, which is never more generous than counting characters.
constexpr size_t kMaxSheetName = 31;

// The short type is joined to kRel with a slash, and the target is relative to the folder of the
// part that owns the relationship. Nothing is escaped here, so arguments must already be fit for
// an XML attribute.
std::string rel(std::string_view id, std::string_view type, std::string_view target) {
  return fmt::format("<Relationship Id=\"{}\" Type=\"{}/{}\" Target=\"{}\"/>", id, kRel, type,
                     target);
}

std::string rels(const std::string& body) {
  return std::string(kDecl) + "<Relationships xmlns=\"" + std::string(kPkgRel) + "\">" + body +
         "</Relationships>";
}

// Numbers in fixed notation, the shortest text that reads back the same.
void appendNum(std::string& out, double v) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 characters. 400 bytes hold them with sign and point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Callers drop NaN and infinities beforehand, because to_chars would write them as words, which
  // are no cell value.
  if (r.ec != std::errc())
    out.push_back('0');
  else
    out.append(buf, r.ptr);
}

template <class Int>
void appendInt(std::string& out, Int v) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
  // of room and its error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Letters come out last one first and are then reversed. For column 27, v starts at 28 and gives
// 'B', then becomes 1 and gives 'A', so the result is "AB". A negative column appends nothing.
void appendColName(std::string& out, int64_t col) {
  char buf[16];
  size_t n = 0;
  for (int64_t v = col + 1; v > 0 && n < sizeof buf; v = (v - 1) / 26)
    buf[n++] = static_cast<char>('A' + (v - 1) % 26);
  while (n > 0) out.push_back(buf[--n]);
}

// Seconds are floored first, so minutes are never rounded up. With a zone the local time is
// printed, without one the time is printed unshifted.
std::string rangeTime(core::WallTime t, const date::time_zone* loc) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  if (!loc) return date::format("%Y-%m-%d %H:%M", s);
  return date::format("%Y-%m-%d %H:%M", date::make_zoned(loc, s).get_local_time());
}

// Touches A to Z alone. Bytes of multi-byte UTF-8 characters are all above 0x7F and pass through
// unchanged.
std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The first n bytes of s or less, never splitting a character.
std::string cutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size()) {
    const core::Rune r = core::DecodeRune(s, i);
    // A length of at least 1 guarantees that the loop moves on even where nothing can be decoded.
    const size_t len = static_cast<size_t>(std::max(r.len, 1));
    // Stops before a character that would cross the limit: "aé" cut to 2 bytes gives "a", since
    // the second character needs bytes 2 and 3.
    if (i + len > n) break;
    i += len;
  }
  return std::string(s.substr(0, i));
}

// Appends s as XML text; plain ASCII runs are copied whole, the rest goes character by
// character.
void escTo(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size()) {
      const unsigned char b = static_cast<unsigned char>(s[j]);
      // Both quote marks end a run too, because the escaped text also goes into attributes, such
      // as the sheet names. Byte 0x7F takes the slow path but is copied as it is.
      if (b < 0x20 || b > 0x7E || b == '&' || b == '<' || b == '>' || b == '"' || b == '\'') break;
      ++j;
    }
    if (j > i) {
      out.append(s, i, j - i);
      i = j;
      // The run reached the end of the text, so there is no character left to decode.
      if (i >= s.size()) break;
    }
    const core::Rune r = core::DecodeRune(s, i);
    const size_t len = static_cast<size_t>(std::max(r.len, 1));
    const char32_t c = r.r;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Written raw, a carriage return would be read back by an XML parser as a line feed, and in
      // an attribute all three would turn into spaces. Character references survive both.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default: {
        // These are the ranges XML 1.0 allows besides tab, line feed and carriage return, which
        // are handled above. A byte such as 0x01 fails the test and is replaced.
        const bool ok = (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                        (c >= 0x10000 && c <= 0x10FFFF);
        // An error rune of length 1 marks a byte that could not be decoded. A genuine U+FFFD in
        // the text is three bytes long and is copied like other characters.
        if (!ok || (c == core::kRuneError && len == 1))
          out += "\xEF\xBF\xBD";
        else
          out.append(s, i, len);
      }
    }
    i += len;
  }
}

// The column counts from 0 and the row from 1, so column 1 in row 5 is "B5". The text sits inline
// in the cell, so the workbook needs no shared strings part, and xml:space keeps leading and
// trailing blanks.
void appendTextCell(std::string& out, int64_t col, int64_t row, std::string_view text, int style) {
  out += "<c r=\"";
  appendColName(out, col);
  appendInt(out, row);
  out += "\" t=\"inlineStr\" s=\"";
  appendInt(out, style);
  out += "\"><is><t xml:space=\"preserve\">";
  escTo(out, text);
  out += "</t></is></c>";
}

void appendNumCell(std::string& out, int64_t col, int64_t row, std::optional<double> v,
                   int decimals) {
  // Nothing is appended in this case, which numCell passes on as an empty string and summaryTop
  // tests for.
  if (!v || !std::isfinite(*v)) return;
  out += "<c r=\"";
  appendColName(out, col);
  appendInt(out, row);
  out += "\" s=\"";
  // Styles 4 to 10 of xlsxStyles are the number formats with 0 to 6 decimals, so 3 decimals use
  // style 7. Just the display is rounded: the value itself is written in full.
  appendInt(out, 4 + std::clamp(decimals, 0, 6));
  out += "\"><v>";
  appendNum(out, *v);
  out += "</v></c>";
}

void openRow(std::string& out, int64_t row) {
  out += "<row r=\"";
  appendInt(out, row);
  out += "\">";
}

}  // namespace

// One object serves the whole process and is handed out by mutable reference, so a hook replaced
// here takes effect for later calls of Result::XLSX.
xlsxHooks& defaultXLSXHooks() {
  static xlsxHooks hooks{[](const FormResult& f) { return formTable(f); },
                         [](const Result& r) { return std::string(kDecl) + xlsxLogbookSheet(r); }};
  return hooks;
}

// Must give the same letters as appendColName: xlsxChart builds its references with this function,
// while dataSheet names the cells with the other.
std::string colName(int64_t col) {
  std::string out;
  for (int64_t n = col + 1; n > 0; n = (n - 1) / 26)
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escTo(out, s);
  return out;
}

std::string textCell(int64_t col, int64_t row, std::string_view text, int style) {
  std::string out;
  appendTextCell(out, col, row, text, style);
  return out;
}

std::string numCell(int64_t col, int64_t row, std::optional<double> v, int decimals) {
  std::string out;
  appendNumCell(out, col, row, v, decimals);
  return out;
}

// The cells already carry their own references, so they have to be made with this same row number
// and passed in column order. Empty strings add nothing.
std::string sheetRow(int64_t row, const std::vector<std::string>& cells) {
  std::string out;
  openRow(out, row);
  for (const auto& c : cells) out += c;
  return out + "</row>";
}

// Cells pick a style by its position in cellXfs: 0 plain, 1 large bold title, 2 white bold on the
// brand colour, 3 bold, 4 to 10 numbers. Inserting an entry shifts those after it, and the count
// attributes are written by hand and must follow.
std::string xlsxStyles(std::string_view colour) {
  std::string s(kDecl);
  s += fmt::format(R"(<styleSheet xmlns="{}"><numFmts count="7">)", kMain);
  // Custom number formats start at id 164, as lower ids are reserved for built-in ones. Three
  // decimals, for example, become id 167 with the code "0.000".
  for (int d = 0; d <= 6; ++d)
    s += fmt::format(R"(<numFmt numFmtId="{}" formatCode="{}"/>)", 164 + d,
                     d == 0 ? std::string("0") : "0." + std::string(static_cast<size_t>(d), '0'));
  // Spreadsheet programs reserve the first two fills for none and gray125, so the brand fill comes
  // third and style 2 refers to it as fillId 2.
  s += R"(</numFmts><fonts count="4">)"
       R"(<font><sz val="11"/><name val="Calibri"/></font>)"
       R"(<font><b/><sz val="16"/><name val="Calibri"/></font>)"
       R"(<font><b/><sz val="11"/><color rgb="FFFFFFFF"/><name val="Calibri"/></font>)"
       R"(<font><b/><sz val="11"/><name val="Calibri"/></font>)"
       R"(</fonts><fills count="3"><fill><patternFill patternType="none"/></fill>)"
       R"(<fill><patternFill patternType="gray125"/></fill>)";
  // FF is the opaque alpha byte in front of the colour, which therefore has to be six hex digits
  // without a leading sign.
  s += fmt::format(
      R"(<fill><patternFill patternType="solid"><fgColor rgb="FF{}"/></patternFill></fill>)",
      colour);
  s +=
      R"(</fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border>)"
      R"(</borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/>)"
      R"(</cellStyleXfs><cellXfs count="11">)"
      R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
      R"(<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>)"
      R"(<xf numFmtId="0" fontId="2" fillId="2" borderId="0" xfId="0" applyFont="1" applyFill="1"/>)"
      R"(<xf numFmtId="0" fontId="3" fillId="0" borderId="0" xfId="0" applyFont="1"/>)";
  // Repeats the numbering of the numFmts loop above: both loops must cover the same range, or a
  // cell style would name a format that does not exist.
  for (int d = 0; d <= 6; ++d)
    s += fmt::format(
        R"(<xf numFmtId="{}" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)",
        164 + d);
  s += R"(</cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/>)"
       R"(</cellStyles></styleSheet>)";
  return s;
}

// n is the number of the next row to write, and each step that uses a row advances it. Without
// company and address the title is row 1, the range row 2, the heading row 4 and the first total
// row 5.
std::pair<std::vector<std::string>, int64_t> summaryTop(const Result& r) {
  std::vector<std::string> rows;
  int64_t n = 1;
  auto line = [&](std::string_view text, int style) {
    rows.push_back(sheetRow(n, {textCell(0, n, text, style)}));
    ++n;
  };
  if (!r.Brand.Company.empty()) line(r.Brand.Company, 3);
  if (!r.Brand.Address.empty()) line(r.Brand.Address, 0);
  line(r.Title, 1);
  line(rangeTime(r.From, r.Loc) + "  to  " + rangeTime(r.To, r.Loc), 0);
  ++n;  // an empty row
  rows.push_back(sheetRow(n, {textCell(0, n, "Total", 2), textCell(1, n, "Value", 2)}));
  ++n;
  // Header[0] heads the label column, so Total[k] belongs to Header[k + 1]. Comparing k + 1 with
  // the size also keeps an empty header from wrapping below zero.
  for (size_t k = 0; k + 1 < r.Header.size(); ++k) {
    // A header with no matching total still gets its row, with the name and no value. Missing
    // decimals fall back to 2.
    const std::optional<double> total = k < r.Total.size() ? r.Total[k] : std::nullopt;
    const int dec = k < r.Decimals.size() ? r.Decimals[k] : 2;
    std::vector<std::string> cells{textCell(0, n, r.Header[k + 1], 0)};
    if (std::string c = numCell(1, n, total, dec); !c.empty()) cells.push_back(std::move(c));
    rows.push_back(sheetRow(n, cells));
    ++n;
  }
  if (!r.Missing.empty()) {
    std::string names;
    for (const auto& m : r.Missing) names += (names.empty() ? "" : ", ") + m;
    line("No history for: " + names, 0);
  }
  if (!r.Brand.Footer.empty()) line(r.Brand.Footer, 0);
  // n is the first unused row here. With one total and no footer that is 6, so 7 is returned. The
  // drawing counts rows from 0, so the chart's top edge is at sheet row 8, leaving two rows free.
  return {std::move(rows), n + 1};
}

std::string summarySheet(const Result& r) {
  std::string s(kDecl);
  s += fmt::format(R"(<worksheet xmlns="{}" xmlns:r="{}">)", kMain, kRel);
  s += R"(<cols><col min="1" max="1" width="44" customWidth="1"/>)"
       R"(<col min="2" max="2" width="16" customWidth="1"/></cols><sheetData>)";
  // Binding to the member keeps the returned pair alive until the loop ends.
  for (const auto& row : summaryTop(r).first) s += row;
  // The schema wants the drawing after sheetData. Its rId1 is resolved by the sheet1.xml.rels part
  // that XLSX adds.
  s += R"(</sheetData><drawing r:id="rId1"/></worksheet>)";
  return s;
}

// Lays out the header in row 1, the results from row 2 on and the totals directly beneath.
// xlsxChart relies on this layout for its cell ranges.
std::string dataSheet(const Result& r) {
  std::string s(kDecl);
  s += fmt::format(R"(<worksheet xmlns="{}" xmlns:r="{}">)", kMain, kRel);
  // At least 2, because the second column entry below runs from 2 to this number and must not end
  // before it starts.
  const size_t heads = std::max<size_t>(r.Header.size(), 2);
  // Room for every cell at once: growing a part of many megabytes copies it again.
  size_t labels = 0;
  for (const auto& l : r.Labels) labels += l.size();
  // An estimate, with label bytes doubled to leave space for escaping. Should it fall short, the
  // string still grows as usual.
  s.reserve(4096 + 2 * labels + (r.Rows.size() + 2) * (heads * 64 + 160));
  s += fmt::format(R"(<cols><col min="1" max="1" width="24" customWidth="1"/>)"
                   R"(<col min="2" max="{}" width="18" customWidth="1"/></cols><sheetData>)",
                   heads);
  // Cells are written straight into the part: a workbook of a long result has
  // hundreds of thousands of them.
  openRow(s, 1);
  for (size_t c = 0; c < r.Header.size(); ++c)
    appendTextCell(s, static_cast<int64_t>(c), 1, r.Header[c], 2);
  s += "</row>";
  // The header decides how many value columns there are: figures beyond it are left out, and short
  // rows simply end early.
  const size_t values = r.Header.empty() ? 0 : r.Header.size() - 1;
  auto dec = [&](size_t k) { return k < r.Decimals.size() ? r.Decimals[k] : 2; };
  for (size_t i = 0; i < r.Rows.size(); ++i) {
    // One for counting from 1 and one for the header row, so Rows[0] lands in row 2.
    const int64_t row = static_cast<int64_t>(i) + 2;
    openRow(s, row);
    appendTextCell(s, 0, row, i < r.Labels.size() ? std::string_view(r.Labels[i]) : "", 0);
    for (size_t k = 0; k < values && k < r.Rows[i].size(); ++k)
      appendNumCell(s, static_cast<int64_t>(k) + 1, row, r.Rows[i][k], dec(k));
    s += "</row>";
  }
  // With two result rows the totals stand in row 4, just past the chart's ranges, so they are not
  // plotted as a further point.
  const int64_t last = static_cast<int64_t>(r.Rows.size()) + 2;
  openRow(s, last);
  appendTextCell(s, 0, last, "Total", 3);
  for (size_t k = 0; k < values && k < r.Total.size(); ++k)
    appendNumCell(s, static_cast<int64_t>(k) + 1, last, r.Total[k], dec(k));
  s += "</row>";
  s += "</sheetData></worksheet>";
  return s;
}

// Refers to the chart as rId1 and the logo as rId2, matching the drawing relationships XLSX
// writes. The extension is merely tested for being empty, and both functions must get the same
// one.
std::string xlsxDrawing(const Result& r, std::string_view logoExt) {
  const int64_t n = summaryTop(r).second;
  std::string s(kDecl);
  s +=
      R"(<xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" )"
      R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">)";
  // Anchors count rows and columns from 0, and the end marker sits at the start of its cell. The
  // chart thus covers columns A to H and 22 rows from n on.
  s += fmt::format(
      R"(<xdr:twoCellAnchor><xdr:from><xdr:col>0</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>{}</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from>)"
      R"(<xdr:to><xdr:col>8</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>{}</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to>)"
      R"(<xdr:graphicFrame macro=""><xdr:nvGraphicFramePr><xdr:cNvPr id="2" name="Chart 1"/><xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr>)"
      R"(<xdr:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/></xdr:xfrm>)"
      R"(<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/chart">)"
      R"(<c:chart xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" xmlns:r="{}" r:id="rId1"/>)"
      R"(</a:graphicData></a:graphic></xdr:graphicFrame><xdr:clientData/></xdr:twoCellAnchor>)",
      n, n + 22, kRel);
  // The logo is pinned to D1, to the right of the two text columns. Sizes are in EMU, 360000 to
  // the centimetre, so it is 4 by 1.8 cm whatever the picture's own proportions.
  if (!logoExt.empty())
    s += fmt::format(
        R"(<xdr:oneCellAnchor><xdr:from><xdr:col>3</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>0</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from>)"
        R"(<xdr:ext cx="1440000" cy="648000"/><xdr:pic><xdr:nvPicPr><xdr:cNvPr id="3" name="Logo"/><xdr:cNvPicPr/></xdr:nvPicPr>)"
        R"(<xdr:blipFill><a:blip xmlns:r="{}" r:embed="rId2"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill>)"
        R"(<xdr:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="1440000" cy="648000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></xdr:spPr>)"
        R"(</xdr:pic><xdr:clientData/></xdr:oneCellAnchor>)",
        kRel);
  s += "</xdr:wsDr>";
  return s;
}

// Each series holds both a reference to the Data sheet and a cached copy of the values, so the two
// must describe the same cells. A kind other than "bar" is drawn as lines.
std::string xlsxChart(const Result& r) {
  const bool bar = r.ChartKind() == "bar";
  std::string s(kDecl);
  s += fmt::format(
      R"(<c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" )"
      R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="{}"><c:chart>)"
      R"(<c:title><c:tx><c:rich><a:bodyPr/><a:p><a:r><a:t>{}</a:t></a:r></a:p></c:rich></c:tx>)"
      R"(<c:overlay val="0"/></c:title><c:autoTitleDeleted val="0"/><c:plotArea><c:layout/>)",
      kRel, esc(r.Title));
  s += bar ? R"(<c:barChart><c:barDir val="col"/><c:grouping val="clustered"/>)"
           : R"(<c:lineChart><c:grouping val="standard"/>)";
  const size_t values = r.Header.empty() ? 0 : r.Header.size() - 1;
  // The last sheet row with results: the header takes row 1, so 10 results end in row 11.
  const size_t R = r.Rows.size() + 1;
  const std::string colour = r.Brand.color();
  // Every series carries the same category cache: made once.
  std::string labels;
  for (size_t j = 0; j < r.Labels.size(); ++j) {
    labels += "<c:pt idx=\"";
    appendInt(labels, j);
    labels += "\"><c:v>";
    escTo(labels, r.Labels[j]);
    labels += "</c:v></c:pt>";
  }
  s.reserve(s.size() + 4096 + values * (labels.size() + r.Rows.size() * 64 + 1024));
  for (size_t k = 0; k < values; ++k) {
    // Column A holds the labels, so series 0 reads column B.
    const std::string L = colName(static_cast<int64_t>(k) + 1);
    s += fmt::format(
        R"(<c:ser><c:idx val="{0}"/><c:order val="{0}"/><c:tx><c:strRef><c:f>Data!${1}$1</c:f>)"
        R"(<c:strCache><c:ptCount val="1"/><c:pt idx="0"><c:v>{2}</c:v></c:pt></c:strCache></c:strRef></c:tx>)",
        k, L, esc(r.Header[k + 1]));
    // The brand colour goes to the first series alone; the others get their colours from the
    // program that opens the workbook.
    if (k == 0)
      s += fmt::format(R"(<c:spPr><a:solidFill><a:srgbClr val="{}"/></a:solidFill></c:spPr>)",
                       colour);
    if (!bar) s += R"(<c:marker><c:symbol val="circle"/><c:size val="4"/></c:marker>)";
    s += fmt::format(
        R"(<c:cat><c:strRef><c:f>Data!$A$2:$A${}</c:f><c:strCache><c:ptCount val="{}"/>)", R,
        r.Labels.size());
    s += labels;
    s += fmt::format(
        R"(</c:strCache></c:strRef></c:cat><c:val><c:numRef><c:f>Data!${0}$2:${0}${1}</c:f>)"
        R"(<c:numCache><c:formatCode>General</c:formatCode><c:ptCount val="{2}"/>)",
        L, R, r.Rows.size());
    for (size_t j = 0; j < r.Rows.size(); ++j) {
      const auto& row = r.Rows[j];
      // A missing or non-finite value gets no point, while ptCount still counts its row and later
      // points keep their own index. With dispBlanksAs set to gap, the line breaks there instead
      // of joining its neighbours.
      if (k < row.size() && row[k] && std::isfinite(*row[k])) {
        s += "<c:pt idx=\"";
        appendInt(s, j);
        s += "\"><c:v>";
        appendNum(s, *row[k]);
        s += "</c:v></c:pt>";
      }
    }
    s += "</c:numCache></c:numRef></c:val></c:ser>";
  }
  // The series group names the two axes by these ids, and each axis names the other in crossAx, so
  // a changed id must be changed in all these places.
  s += R"(<c:axId val="111"/><c:axId val="222"/>)";
  s += bar ? "</c:barChart>" : "</c:lineChart>";
  s += R"(<c:catAx><c:axId val="111"/><c:scaling><c:orientation val="minMax"/></c:scaling>)"
       R"(<c:delete val="0"/><c:axPos val="b"/><c:crossAx val="222"/></c:catAx>)"
       R"(<c:valAx><c:axId val="222"/><c:scaling><c:orientation val="minMax"/></c:scaling>)"
       R"(<c:delete val="0"/><c:axPos val="l"/><c:majorGridlines/><c:crossAx val="111"/></c:valAx>)"
       R"(</c:plotArea><c:legend><c:legendPos val="b"/><c:overlay val="0"/></c:legend>)"
       R"(<c:plotVisOnly val="1"/><c:dispBlanksAs val="gap"/></c:chart></c:chartSpace>)";
  return s;
}

// Writes every cell as text, numbers included, and freezes the header row. Unlike dataSheet, it
// does not cut rows to the header's length.
std::string xlsxTableSheet(const Table& t) {
  std::string s(kDecl);
  s += fmt::format(R"(<worksheet xmlns="{}" xmlns:r="{}">)", kMain, kRel);
  s += R"(<sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" )"
       R"(activePane="bottomLeft" state="frozen"/></sheetView></sheetViews><cols>)";
  const size_t C = t.Header.size();
  // One column gets the wide entry alone, never two entries for one column.
  if (C >= 2) s += fmt::format(R"(<col min="1" max="{}" width="20" customWidth="1"/>)", C - 1);
  // The last column is the wide one: with three columns, 1 and 2 get width 20 and 3 gets 70. An
  // empty header still yields a valid entry for column 1.
  s += fmt::format(R"(<col min="{0}" max="{0}" width="70" customWidth="1"/></cols><sheetData>)",
                   std::max<size_t>(C, 1));
  openRow(s, 1);
  for (size_t c = 0; c < C; ++c) appendTextCell(s, static_cast<int64_t>(c), 1, t.Header[c], 2);
  s += "</row>";
  for (size_t i = 0; i < t.Rows.size(); ++i) {
    const int64_t row = static_cast<int64_t>(i) + 2;
    openRow(s, row);
    for (size_t c = 0; c < t.Rows[i].size(); ++c)
      appendTextCell(s, static_cast<int64_t>(c), row, t.Rows[i][c], 0);
    s += "</row>";
  }
  s += "</sheetData></worksheet>";
  return s;
}

// Returns the part without the XML declaration, which the caller has to prepend. Without a logbook
// just the heading row is written.
std::string xlsxLogbookSheet(const Result& r) {
  std::string s = fmt::format(R"(<worksheet xmlns="{}" xmlns:r="{}">)", kMain, kRel);
  s += R"(<sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" )"
       R"(activePane="bottomLeft" state="frozen"/></sheetView></sheetViews>)"
       R"(<cols><col min="1" max="1" width="18" customWidth="1"/>)"
       R"(<col min="2" max="4" width="18" customWidth="1"/>)"
       R"(<col min="5" max="5" width="80" customWidth="1"/></cols><sheetData>)";
  std::vector<std::string> row;
  int64_t c = 0;
  for (const char* h : {"Time", "Type", "User", "Equipment", "Note"})
    row.push_back(textCell(c++, 1, h, 2));
  s += sheetRow(1, row);
  if (r.Logbook)
    for (size_t i = 0; i < r.Logbook->size(); ++i) {
      const int64_t n = static_cast<int64_t>(i) + 2;
      row.clear();
      c = 0;
      // The texts of an entry fill columns from A on in the order they come, so that order must
      // match the headings above.
      for (const auto& text : cells((*r.Logbook)[i], r.Loc))
        row.push_back(textCell(c++, n, text, 0));
      s += sheetRow(n, row);
    }
  if (r.Logbook && !r.LogbookNote.empty()) {
    // The note takes the row after the last entry: with three entries in rows 2 to 4 it stands in
    // row 5.
    const int64_t n = static_cast<int64_t>(r.Logbook->size()) + 2;
    s += sheetRow(n, {textCell(0, n, r.LogbookNote, 0)});
  }
  s += "</sheetData></worksheet>";
  return s;
}

// Cuts before escaping, so an ampersand counts as one byte although it is written as five, and the
// cut cannot fall inside a reference.
std::string sheetName(std::string_view title) {
  std::string kept;
  for (char c : title)
    if (std::string_view("[]:*?/\\").find(c) == std::string_view::npos) kept.push_back(c);
  if (kept.size() > kMaxSheetName) kept.resize(kMaxSheetName);
  return esc(kept);
}

// Refuses a result it cannot render in full before building anything. The return type needs its
// kel:: prefix, since plain Result means the report result in this namespace.
kel::Result<std::string> XLSX(const Result& r, const xlsxHooks& hooks) {
  if (r.Form && !hooks.formTable)
    return kel::Err::New("the form sheet is not available in this build");
  if (r.Logbook && !hooks.logbookSheet)
    return kel::Err::New("the logbook sheet is not available in this build");
  // Stays empty for a missing logo or another picture type, and the workbook is then made without
  // one. The content type, the picture part, the drawing and its relationships all depend on it.
  std::string ext;
  if (!r.Logo.empty() && r.LogoType == "image/png") ext = "png";
  if (!r.Logo.empty() && r.LogoType == "image/jpeg") ext = "jpeg";
  std::vector<Table> tables;
  // The form's table goes first and so becomes the first of the extra sheets.
  if (r.Form) tables.push_back(hooks.formTable(*r.Form));
  for (const Table* t : allTables(r)) tables.push_back(*t);

  // Sheet names: empty ones get one from their id, repeated ones (ignoring case) a
  // number, so that spreadsheet programs open the workbook without repairs.
  std::vector<std::string> taken{"summary", "data"};
  if (r.Logbook) taken.push_back("logbook");
  std::vector<std::string> names;
  for (size_t i = 0; i < tables.size(); ++i) {
    std::string kept;
    for (char c : tables[i].Title)
      if (std::string_view("[]:*?/\\").find(c) == std::string_view::npos) kept.push_back(c);
    std::string base = kept.substr(0, std::min(kept.size(), kMaxSheetName));
    // Uses the number of the sheet's part, so the first table without a usable title is called
    // "Sheet10".
    if (base.empty()) base = "Sheet" + std::to_string(10 + i);
    std::string name = base;
    for (int k = 2; std::find(taken.begin(), taken.end(), lowerASCII(esc(name))) != taken.end();
         ++k) {
      const std::string suffix = " (" + std::to_string(k) + ")";
      // Each try starts again from the base, so suffixes do not pile up. The cut makes room for
      // the suffix: " (2)" takes 4 bytes and leaves 27 for the title.
      name = cutRunes(base, kMaxSheetName - suffix.size()) + suffix;
    }
    taken.push_back(lowerASCII(esc(name)));
    names.push_back(esc(name));
  }

  std::string types =
      std::string(kDecl) +
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)";
  if (!ext.empty())
    types += fmt::format(R"(<Default Extension="{}" ContentType="image/{}"/>)", ext, ext);
  types +=
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
      R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)";
  types += fmt::format(R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{0}"/>)"
                       R"(<Override PartName="/xl/worksheets/sheet2.xml" ContentType="{0}"/>)",
                       kSheetType);
  types +=
      R"(<Override PartName="/xl/drawings/drawing1.xml" ContentType="application/vnd.openxmlformats-officedocument.drawing+xml"/>)"
      R"(<Override PartName="/xl/charts/chart1.xml" ContentType="application/vnd.openxmlformats-officedocument.drawingml.chart+xml"/>)";
  // The r:id values here must match the ids in wbRels. rId3 belongs to the styles, so the logbook,
  // though sheet 3, uses rId4.
  std::string sheets = R"(<sheet name="Summary" sheetId="1" r:id="rId1"/>)"
                       R"(<sheet name="Data" sheetId="2" r:id="rId2"/>)";
  std::string wbRels = rel("rId1", "worksheet", "worksheets/sheet1.xml") +
                       rel("rId2", "worksheet", "worksheets/sheet2.xml") +
                       rel("rId3", "styles", "styles.xml");
  if (r.Logbook) {
    types += fmt::format(R"(<Override PartName="/xl/worksheets/sheet3.xml" ContentType="{}"/>)",
                         kSheetType);
    sheets += R"(<sheet name="Logbook" sheetId="3" r:id="rId4"/>)";
    wbRels += rel("rId4", "worksheet", "worksheets/sheet3.xml");
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    // One number serves as part name, sheet id and relationship id. Starting at 10 keeps clear of
    // the fixed sheets, whether or not there is a logbook.
    const size_t n = 10 + i;
    types += fmt::format(R"(<Override PartName="/xl/worksheets/sheet{}.xml" ContentType="{}"/>)", n,
                         kSheetType);
    sheets += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", names[i], n, n);
    wbRels += rel("rId" + std::to_string(n), "worksheet", fmt::format("worksheets/sheet{}.xml", n));
  }
  types += "</Types>";

  platform::zipstream::MemoryWriter z({.Level = 6, .ZeroDates = true});
  auto add = [&](const std::string& name, std::string bytes) {
    return z.Add(name, std::move(bytes));
  };
  // A set error ends the build at once and is returned as the failed result, so no partial archive
  // gets out.
  kel::Err e;
  if (!ext.empty() && (e = add("xl/media/logo." + ext, r.Logo))) return e;
  if ((e = add("[Content_Types].xml", types))) return e;
  if ((e = add("_rels/.rels", rels(rel("rId1", "officeDocument", "xl/workbook.xml"))))) return e;
  if ((e = add(
           "xl/workbook.xml",
           std::string(kDecl) +
               fmt::format(R"(<workbook xmlns="{}" xmlns:r="{}"><sheets>{}</sheets></workbook>)",
                           kMain, kRel, sheets))))
    return e;
  if ((e = add("xl/_rels/workbook.xml.rels", rels(wbRels)))) return e;
  if ((e = add("xl/styles.xml", xlsxStyles(r.Brand.color())))) return e;
  if ((e = add("xl/worksheets/sheet1.xml", summarySheet(r)))) return e;
  if ((e = add("xl/worksheets/_rels/sheet1.xml.rels",
               rels(rel("rId1", "drawing", "../drawings/drawing1.xml")))))
    return e;
  if ((e = add("xl/worksheets/sheet2.xml", dataSheet(r)))) return e;
  if ((e = add("xl/drawings/drawing1.xml", xlsxDrawing(r, ext)))) return e;
  std::string drawingRels = rel("rId1", "chart", "../charts/chart1.xml");
  // Follows the same condition as the picture in xlsxDrawing, so rId2 exists exactly when the
  // drawing refers to it.
  if (!ext.empty()) drawingRels += rel("rId2", "image", "../media/logo." + ext);
  if ((e = add("xl/drawings/_rels/drawing1.xml.rels", rels(drawingRels)))) return e;
  if ((e = add("xl/charts/chart1.xml", xlsxChart(r)))) return e;
  if (r.Logbook && (e = add("xl/worksheets/sheet3.xml", hooks.logbookSheet(r)))) return e;
  // The index order must be the one used for names and content types above, or a sheet would show
  // another table's rows.
  for (size_t i = 0; i < tables.size(); ++i)
    if ((e = add(fmt::format("xl/worksheets/sheet{}.xml", 10 + i), xlsxTableSheet(tables[i]))))
      return e;
  return z.Finish();
}

// The reports:: prefix is needed: inside the class the bare name finds this member, which takes no
// arguments.
kel::Result<std::string> Result::XLSX() const { return reports::XLSX(*this, defaultXLSXHooks()); }

}  // namespace kel::reports
