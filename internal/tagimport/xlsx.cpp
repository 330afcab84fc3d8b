// Workbooks: the first sheet of an XLSX file, its cells placed by their references and
// shared strings resolved. Parts are inflated through a counter, so a part that lies
// about its size is cut at the limit and never parsed.
#include <zip.h>

#include <fmt/format.h>
#include <charconv>
#include <cstring>
#include <memory>

#include "internal/tagimport/internal.hpp"
#include "internal/tagimport/xmlread.hpp"
#include "internal/tagimport/zippart.hpp"

namespace kel::tagimport {

namespace {

constexpr std::string_view kSharedStrings = "xl/sharedStrings.xml";
constexpr std::string_view kSheet = "xl/worksheets/sheet1.xml";

// Shared strings: each si is its t text and then the t texts of its runs.
class sharedStrings {
 public:
  explicit sharedStrings(std::vector<std::string>& out) : out_(out) {}
  void on(const xmlEvent& ev) {
    if (ev.kind == xmlEvent::Start) {
      path_.emplace_back(ev.name);
      if (ev.name == "si" && path_.size() == 2) out_.emplace_back();
    } else if (ev.kind == xmlEvent::End) {
      if (!path_.empty()) path_.pop_back();
    } else if (!out_.empty() && !path_.empty() && path_.back() == "t" && inSi()) {
      out_.back().append(ev.text);
    }
  }

 private:
  // t directly in si, or in r directly in si.
  bool inSi() const {
    size_t n = path_.size();
    if (n == 3 && path_[1] == "si") return true;
    return n == 4 && path_[1] == "si" && path_[2] == "r";
  }
  std::vector<std::string>& out_;
  std::vector<std::string> path_;
};

// The rows of sheetData; the first cell beyond XFD is kept as the failure.
class sheetRows {
 public:
  sheetRows(const std::vector<std::string>& ss, std::vector<Row>& rows) : ss_(ss), rows_(rows) {}
  std::string beyond;  // the reference of a cell beyond XFD

  void on(const xmlEvent& ev) {
    if (!beyond.empty()) return;
    if (ev.kind == xmlEvent::Start) {
      path_.emplace_back(ev.name);
      startEl(ev);
    } else if (ev.kind == xmlEvent::End) {
      endEl();
      if (!path_.empty()) path_.pop_back();
    } else if (inCell_) {
      size_t n = path_.size();
      if (n == 5 && path_[4] == "v") v_.append(ev.text);
      if (n == 6 && path_[4] == "is" && path_[5] == "t") is_.append(ev.text);
    }
  }

 private:
  // worksheet > sheetData > row > c > (v | is > t)
  void startEl(const xmlEvent& ev) {
    size_t n = path_.size();
    if (n == 3 && path_[1] == "sheetData" && ev.name == "row") {
      rows_.emplace_back();
    } else if (n == 4 && path_[1] == "sheetData" && path_[2] == "row" && ev.name == "c") {
      std::string ref = ev.attr("r");
      col_ = columnIndex(ref);
      if (col_ < 0) {
        beyond = ref.empty() ? "?" : ref;
        return;
      }
      type_ = ev.attr("t");
      v_.clear();
      is_.clear();
      inCell_ = true;
    }
  }

  void endEl() {
    if (!inCell_ || path_.size() != 4) return;
    inCell_ = false;
    std::string text;
    if (type_ == "s") {
      size_t idx = 0;
      auto [p, ec] = std::from_chars(v_.data(), v_.data() + v_.size(), idx);
      if (ec == std::errc() && p == v_.data() + v_.size() && idx < ss_.size()) text = ss_[idx];
    } else if (type_ == "inlineStr") {
      text = is_;
    } else {
      text = v_;
    }
    Row& row = rows_.back();
    if (row.size() <= static_cast<size_t>(col_)) row.resize(static_cast<size_t>(col_) + 1);
    row[static_cast<size_t>(col_)] = std::move(text);  // a later cell wins
  }

  const std::vector<std::string>& ss_;
  std::vector<Row>& rows_;
  std::vector<std::string> path_;
  bool inCell_ = false;
  int col_ = 0;
  std::string type_, v_, is_;
};

}  // namespace

int columnIndex(std::string_view ref) {
  int n = 0;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    n = n * 26 + (c - 'A' + 1);
    if (n > kMaxColumns) return -1;
  }
  return n == 0 ? 0 : n - 1;
}

kel::Result<Result> parseXLSX(std::string_view bytes) {
  auto zr = ZipReader::Open(bytes);
  if (!zr) return kel::Err::Wrap(zr.err(), std::string(msg::kZipOpen));
  const ZipReader& a = **zr;
  auto readPart = [&](int64_t i, const std::function<void(const xmlEvent&)>& on) {
    return a.WalkXML(i, kMaxPartBytes, msg::kWorkbookTooLarge, msg::kWorkbookRead, on);
  };

  std::vector<std::string> ss;
  if (zip_int64_t i = a.Find(kSharedStrings); i >= 0) {
    sharedStrings h(ss);
    if (auto e = readPart(i, [&](const xmlEvent& ev) { h.on(ev); })) return e;
  }
  zip_int64_t si = a.Find(kSheet);
  if (si < 0) return kel::Err::New(std::string(msg::kNoSheet));
  std::vector<Row> rows;
  sheetRows h(ss, rows);
  if (auto e = readPart(si, [&](const xmlEvent& ev) { h.on(ev); })) return e;
  if (!h.beyond.empty()) return kel::Err::Newf(msg::kBeyondXFD, h.beyond);
  return parseRows(rows);
}

}  // namespace kel::tagimport
