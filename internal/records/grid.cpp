/*
 * Turns the bytes of an import file into rows of strings. ReadGrid chooses the reader: CSV text is
 * split by a delimiter guessed from its first line, while a workbook is opened as a zip archive.
 * There the shared strings are read first, because the sheet's cells refer to them by index and
 * are resolved as each cell ends. The XML arrives as events, and both handlers keep a stack of
 * open elements to tell from a text's parents whether it counts. Both readers stop adding rows at
 * the caller's limit, without an error.
 */
#include "internal/records/grid.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "internal/core/csv.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/tagimport/zippart.hpp"

namespace kel::records {

namespace {

constexpr uint64_t kMaxPart = 64u << 20;
// The last index allowed, counted from 0, so a row holds at most 1001 cells however far a
// reference points.
constexpr int kMaxColumn = 1000;  // A to ALM
constexpr std::string_view kTooLarge = "the Excel file is too large";

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// An invalid byte decodes as kRuneError with length 1. A U+FFFD that really stands in the text is
// three bytes long and passes.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const core::Rune r = core::DecodeRune(s, i);
    if (r.r == core::kRuneError && r.len == 1) return false;
    i += static_cast<size_t>(r.len);
  }
  return true;
}

Result<Grid> readCSV(std::string_view s, size_t max) {
  // Left in place, the byte order mark would become part of the first heading.
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  if (!validUTF8(s))
    return kel::Err::New(
        "the file is not UTF-8 text: save it from Excel as CSV UTF-8, or import the .xlsx "
        "file");
  // Without a line break, find gives npos and the whole text is the first line.
  const std::string_view first = s.substr(0, s.find('\n'));
  size_t semi = 0, comma = 0, tab = 0;
  for (char c : first) {
    semi += c == ';';
    comma += c == ',';
    tab += c == '\t';
  }
  core::CSVOptions opts;
  opts.lax = true;
  // Semicolons must outnumber commas to win; otherwise tabs must. A tie with commas, or a line
  // with none of the three, gives the comma. "a;b,c;d" has two semicolons and one comma, so "b,c"
  // stays one cell.
  opts.delimiter = semi > comma ? ';' : tab > comma ? '\t' : ',';
  core::CSVReader rd(s, opts);
  Grid out;
  // Records past max are not parsed, though the UTF-8 check above has covered the whole file.
  while (out.size() < max) {
    auto rec = rd.Next();
    if (!rec) break;
    if (rec->err) return rec->err;
    out.push_back(std::move(rec->fields));
  }
  return out;
}

// Local names on the stack of open elements.
struct stack {
  std::vector<std::string> names;
  bool top(std::string_view a) const { return !names.empty() && names.back() == a; }
  // Counts from the innermost element: 0 is the top, 1 its parent. False when the stack is not
  // that deep.
  bool at(size_t fromTop, std::string_view a) const {
    return names.size() > fromTop && names[names.size() - 1 - fromTop] == a;
  }
};

// Each si: its t, then the t of each run.
struct sharedHandler {
  std::vector<std::string>& out;
  stack st;
  // Text counts only in a t directly under si, or under an r of an si, so phonetic text in rPh is
  // left out. Runs are joined: "Te" and "mp" give "Temp".
  void on(const tagimport::xmlEvent& ev) {
    if (ev.kind == tagimport::xmlEvent::Start) {
      st.names.emplace_back(ev.name);
      // An si without text gets an entry too, or the indexes of the strings after it would shift.
      if (ev.name == "si") out.emplace_back();
    } else if (ev.kind == tagimport::xmlEvent::End) {
      if (!st.names.empty()) st.names.pop_back();
    } else if (!out.empty() && st.top("t") &&
               (st.at(1, "si") || (st.at(1, "r") && st.at(2, "si")))) {
      out.back().append(ev.text);
    }
  }
};

// Gathers one cell between the start and end of its c element, then cell() puts it into the last
// row. The strings and the grid are held by reference and must outlive the handler.
struct sheetHandler {
  sheetHandler(const std::vector<std::string>& s, Grid& r, size_t m) : ss(s), rows(r), max(m) {}
  const std::vector<std::string>& ss;
  Grid& rows;
  size_t max;
  stack st;
  bool inRow = false;
  int position = 0;
  std::string ref, type, v, is;
  bool inCell = false;

  void on(const tagimport::xmlEvent& ev) {
    using K = tagimport::xmlEvent;
    if (ev.kind == K::Start) {
      st.names.emplace_back(ev.name);
      if (ev.name == "row" && st.at(1, "sheetData")) {
        // Past the limit inRow stays false, so later cells are ignored. The row's own number is
        // not read: rows 1, 2 and 5 become grid rows 0, 1 and 2.
        inRow = rows.size() < max;
        if (inRow) rows.emplace_back();
        position = 0;
      } else if (ev.name == "c" && inRow && st.at(1, "row")) {
        inCell = true;
        ref = ev.attr ? ev.attr("r") : "";
        type = ev.attr ? ev.attr("t") : "";
        v.clear();
        is.clear();
      }
      return;
    }
    if (ev.kind == K::End) {
      // Runs before the pop below, while c is still on top and its parent is at 1.
      if (ev.name == "c" && inCell && st.at(1, "row")) cell();
      if (ev.name == "row") inRow = false;
      if (!st.names.empty()) st.names.pop_back();
      return;
    }
    // Drops the text of other elements, such as a cell's formula.
    if (!inCell || (!st.top("t") && !st.top("v"))) return;
    if (st.top("v") && st.at(1, "c"))
      v.append(ev.text);
    else if (st.top("t") && (st.at(1, "is") || (st.at(1, "r") && st.at(2, "is"))))
      is.append(ev.text);
  }

  void cell() {
    inCell = false;
    const int idx = ref.empty() ? position : colIndex(ref);
    ++position;
    // Must come before the resize: colIndex gives -1 for a reference it cannot read and the
    // largest int for a huge one.
    if (idx < 0 || idx > kMaxColumn) return;
    std::string text;
    if (type == "b") {
      text = v == "1" ? "true" : "false";
    } else if (type == "s") {
      size_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // An index that is not wholly a number or lies past the list leaves the raw text: "7" with
      // three strings stays "7".
      text = ec == std::errc() && p == v.data() + v.size() && n < ss.size() ? ss[n] : v;
    } else if (type == "inlineStr") {
      text = is;
    } else {
      text = v;
    }
    auto& row = rows.back();
    // Skipped columns become empty texts, so B2 and D2 alone give "", B2, "", D2. Rows are not
    // padded at the end and may differ in length.
    if (row.size() <= static_cast<size_t>(idx)) row.resize(static_cast<size_t>(idx) + 1);
    row[static_cast<size_t>(idx)] = std::move(text);
  }
};

// The sheet number of a worksheet member: its base name less "sheet" and ".xml".
int64_t sheetNumber(std::string_view name) {
  // Without a slash, npos + 1 wraps to 0 and the whole name is kept.
  std::string_view base = name.substr(name.rfind('/') + 1);
  if (base.starts_with("sheet")) base.remove_prefix(5);
  if (base.ends_with(".xml")) base.remove_suffix(4);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(base.data(), base.data() + base.size(), n);
  return ec == std::errc() && p == base.data() + base.size() ? n : 0;
}

Result<Grid> readXLSX(std::string_view bytes, size_t max) {
  auto zr = tagimport::ZipReader::Open(bytes);
  if (!zr) return kel::Err::New("the file is not an Excel .xlsx file");
  const tagimport::ZipReader& z = **zr;
  std::vector<std::string> ss;
  // A workbook may lack this part; the list then stays empty.
  if (int64_t i = z.Find("xl/sharedStrings.xml"); i >= 0) {
    sharedHandler h{ss, {}};
    if (kel::Err e = z.WalkXML(i, kMaxPart, kTooLarge, "", [&](const auto& ev) { h.on(ev); }))
      return e;
  }
  // The lowest number wins, whatever the order in the archive: sheet2 is taken before sheet10.
  int64_t sheet = -1, best = std::numeric_limits<int64_t>::max();
  for (int64_t i = 0; i < z.Entries(); ++i) {
    const std::string name = z.Name(i);
    const std::string low = lowerASCII(name);
    if (!low.starts_with("xl/worksheets/") || !low.ends_with(".xml")) continue;
    const int64_t n = sheetNumber(name);
    if (n < best) {
      best = n;
      sheet = i;
    }
  }
  if (sheet < 0) return kel::Err::New("the Excel file has no sheet");
  Grid rows;
  sheetHandler h(ss, rows, max);
  if (kel::Err e = z.WalkXML(sheet, kMaxPart, kTooLarge, "", [&](const auto& ev) { h.on(ev); }))
    return e;
  return rows;
}

}  // namespace

int colIndex(std::string_view ref) {
  if (ref.empty() || ref[0] < 'A' || ref[0] > 'Z') return -1;
  int64_t n = 0;
  for (char c : ref) {
    if (c < 'A' || c > 'Z') break;
    // Letters are digits from 1 to 26: AA is 1 * 26 + 1 = 27, less 1 below gives 26.
    n = n * 26 + (c - 'A' + 1);
    // Stops a long run of letters before n can overflow.
    if (n > 1'000'000) return std::numeric_limits<int>::max();
  }
  return static_cast<int>(n - 1);
}

Result<Grid> ReadGrid(std::string_view fileName, std::string_view bytes, size_t maxRows) {
  // Either sign is enough, so CSV text named .xlsx goes to readXLSX and is refused there.
  const bool workbook =
      lowerASCII(fileName).ends_with(".xlsx") ||
      (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4));
  return workbook ? readXLSX(bytes, maxRows) : readCSV(bytes, maxRows);
}

}  // namespace kel::records
