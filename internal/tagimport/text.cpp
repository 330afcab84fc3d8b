// Delimited text: decoding UTF-16 and byte-order marks, and a lenient RFC 4180 reader
// for what engineering tools write (any field count, stray quotes kept).
#include <array>

#include "internal/tagimport/internal.hpp"

namespace kel::tagimport {

namespace {

void putUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string fromUTF16(std::string_view b, bool little) {
  std::string out;
  out.reserve(b.size());
  const size_t units = b.size() / 2;  // an odd last byte is dropped
  auto unit = [&](size_t i) -> uint32_t {
    auto lo = static_cast<uint8_t>(b[2 * i]), hi = static_cast<uint8_t>(b[2 * i + 1]);
    return little ? (hi << 8 | lo) : (lo << 8 | hi);
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t v = unit(i + 1);
      if (v >= 0xDC00 && v < 0xE000) {
        putUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    putUTF8(out, u);
  }
  return out;
}

char delimiter(std::string_view text) {
  std::string_view sample = text.substr(0, kDelimiterSample);
  constexpr std::array<char, 3> kCandidates{',', ';', '\t'};
  char best = ',';
  size_t bestCount = 0;
  for (char c : kCandidates) {
    size_t n = 0;
    for (char x : sample) n += x == c;
    if (n > bestCount) best = c, bestCount = n;
  }
  return best;
}

}  // namespace

std::string toUTF8(std::string_view b) {
  if (b.size() >= 2) {
    if (b[0] == '\xFF' && b[1] == '\xFE') return fromUTF16(b.substr(2), true);
    if (b[0] == '\xFE' && b[1] == '\xFF') return fromUTF16(b.substr(2), false);
  }
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  return std::string(b);
}

// Lenient: a quote opens a quoted field only at the field's start; inside, a doubled
// quote is one quote, a quote before the delimiter or the end of a line closes the
// field, and any other quote is an ordinary character. A quoted field still open at
// the end of the text is the one failure.
kel::Result<std::vector<Row>> readRows(std::string_view text) {
  const char d = delimiter(text);
  std::vector<Row> rows;
  Row row;
  std::string field;
  size_t i = 0, line = 1;
  const size_t n = text.size();
  bool lineEmpty = true;  // nothing at all on the current record yet
  auto endField = [&] {
    row.push_back(std::move(field));
    field.clear();
  };
  auto endRecord = [&]() -> kel::Err {
    if (lineEmpty) {
      row.clear();
      return {};
    }
    endField();
    if (rows.size() == kMaxRecords) return kel::Err::New(std::string(msg::kTooManyRows));
    rows.push_back(std::move(row));
    row.clear();
    lineEmpty = true;
    return {};
  };
  while (i < n) {
    char c = text[i];
    if (c == '"' && field.empty()) {
      // A quoted field (quotes count only at its very start).
      size_t start = line;
      lineEmpty = false;
      ++i;
      bool closed = false;
      while (i < n) {
        char q = text[i];
        if (q == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          char next = i + 1 < n ? text[i + 1] : '\n';
          if (next == d || next == '\n' || next == '\r') {
            ++i;
            closed = true;
            break;
          }
          field += '"';  // a quote that does not close the field
          ++i;
          continue;
        }
        if (q == '\n') ++line;
        field += q;
        ++i;
      }
      if (!closed)
        return kel::Err::Wrap(kel::Err::Newf("line {}: a quoted field is not closed", start),
                              std::string(msg::kTable));
      continue;
    }
    if (c == d) {
      lineEmpty = false;
      endField();
      ++i;
      continue;
    }
    if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (c == '\n') {
      ++line;
      ++i;
      if (auto e = endRecord()) return e;
      continue;
    }
    lineEmpty = false;
    field += c;
    ++i;
  }
  if (auto e = endRecord()) return e;
  return rows;
}

}  // namespace kel::tagimport
