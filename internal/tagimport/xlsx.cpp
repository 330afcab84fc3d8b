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

namespace kel::tagimport {

namespace {

constexpr std::string_view kSharedStrings = "xl/sharedStrings.xml";
constexpr std::string_view kSheet = "xl/worksheets/sheet1.xml";

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

struct archive {
  zip_t* z = nullptr;
  ~archive() {
    if (z) zip_discard(z);
  }
};

struct file {
  zip_file_t* f = nullptr;
  ~file() {
    if (f) zip_fclose(f);
  }
};

// The index of the first entry named name ignoring case; -1 when none.
zip_int64_t findPart(zip_t* z, std::string_view name) {
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* s = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (s && equalFold(s, name)) return i;
  }
  return -1;
}

// Reads part i through the XML reader, counting inflated bytes. A part over the limit
// ends with "the workbook is too large", whatever the XML reader made of the cut.
kel::Err readPart(zip_t* z, zip_int64_t i, const std::function<void(const xmlEvent&)>& on) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0)
    return kel::Err::New(zip_strerror(z));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPartBytes)
    return kel::Err::New(std::string(msg::kWorkbookTooLarge));
  file f{zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)};
  if (f.f == nullptr) return kel::Err::New(zip_strerror(z));
  uint64_t total = 0;
  bool tooLarge = false;
  std::string readErr;
  xmlPull pull = [&](char* buf, int n) -> int {
    if (tooLarge || !readErr.empty()) return -1;
    // Ask for one byte past the limit at most, so that crossing it is seen.
    uint64_t room = kMaxPartBytes + 1 - total;
    auto want = static_cast<zip_uint64_t>(std::min<uint64_t>(static_cast<uint64_t>(n), room));
    zip_int64_t got = zip_fread(f.f, buf, want);
    if (got < 0) {
      readErr = zip_file_strerror(f.f);
      return -1;
    }
    total += static_cast<uint64_t>(got);
    if (total > kMaxPartBytes) {
      tooLarge = true;
      return -1;
    }
    return static_cast<int>(got);
  };
  kel::Err e = xmlWalk(pull, false, on);
  if (tooLarge) return kel::Err::New(std::string(msg::kWorkbookTooLarge));
  if (!readErr.empty()) return kel::Err::New(readErr);
  if (e) return kel::Err::Wrap(e, std::string(msg::kWorkbookRead));
  return {};
}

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
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (src == nullptr) {
    kel::Err e = kel::Err::New(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return kel::Err::Wrap(e, std::string(msg::kZipOpen));
  }
  archive a{zip_open_from_source(src, ZIP_RDONLY, &zerr)};
  if (a.z == nullptr) {
    zip_source_free(src);
    kel::Err e = kel::Err::New(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return kel::Err::Wrap(e, std::string(msg::kZipOpen));
  }
  zip_error_fini(&zerr);

  std::vector<std::string> ss;
  if (zip_int64_t i = findPart(a.z, kSharedStrings); i >= 0) {
    sharedStrings h(ss);
    if (auto e = readPart(a.z, i, [&](const xmlEvent& ev) { h.on(ev); })) return e;
  }
  zip_int64_t si = findPart(a.z, kSheet);
  if (si < 0) return kel::Err::New(std::string(msg::kNoSheet));
  std::vector<Row> rows;
  sheetRows h(ss, rows);
  if (auto e = readPart(a.z, si, [&](const xmlEvent& ev) { h.on(ev); })) return e;
  if (!h.beyond.empty()) return kel::Err::Newf(msg::kBeyondXFD, h.beyond);
  return parseRows(rows);
}

}  // namespace kel::tagimport
