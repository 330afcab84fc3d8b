/*
 * Reads and writes CSV text and parses its numbers independently of the process locale. The writer
 * builds each record as one line, collects lines in a buffer and hands them to a sink; its first
 * error sticks. The reader walks the input with a position and a line counter that persist between
 * calls to Next, and reports a malformed record in the record itself so that reading can go on.
 */
#include "internal/core/csv.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/core/gofmt.hpp"

namespace kel::core {

namespace {

// Created once and kept, so that strtod_l takes '.' as the decimal point whatever locale the
// process has set.
locale_t cLocale() {
  static const locale_t l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return l;
}

// Line ends are left out on purpose: Next skips these characters before a field and must not run
// into the next record.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

// The whole text must be a number. Beyond decimals, strtod's other forms pass too, such as "1e5",
// "0x10" and "inf".
std::optional<double> csvNumber(std::string_view s) {
  if (s.empty() || isSpace(s[0]) || s[0] == '\n' || s[0] == '\r') return std::nullopt;
  if (s.find('(') != std::string_view::npos) return std::nullopt;  // no nan(...) forms
  // A text that starts with no sign, digit, point or the first letter of inf or nan is
  // no number to strtod either.
  if (std::string_view("0123456789+-.iInN").find(s[0]) == std::string_view::npos)
    return std::nullopt;
  // Plain decimals ([-]digits[.digits]) are read without a copy: both readers round
  // correctly, so they agree; every other form goes through strtod.
  {
    // "-12.50" counts as plain; "5." and ".5" lack digits on one side of the point and go to
    // strtod.
    size_t i = s[0] == '-' ? 1 : 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    bool plain = digits > 0;
    if (plain && i < s.size() && s[i] == '.') {
      size_t frac = 0;
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++frac;
      plain = frac > 0;
    }
    double v = 0;
    if (plain && i == s.size()) {
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return v;
    }
  }
  // strtod needs a terminating zero, which a view does not promise.
  std::string z(s);
  char* end = nullptr;
  errno = 0;
  double v = strtod_l(z.c_str(), &end, cLocale());
  if (end != z.c_str() + z.size()) return std::nullopt;
  // Overflow such as "1e999" is refused. A written "inf" sets no ERANGE and passes, and a value
  // too small for a double keeps strtod's result.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> csvWholeNumber(std::string_view s) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  for (char c : d)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars knows no '+', so that sign is dropped. The minus stays in the text because the
  // lowest int64_t, -9223372036854775808, has no positive counterpart.
  std::string t = neg ? "-" + std::string(d) : std::string(d);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

CSVWriter::CSVWriter(Sink sink, size_t bufferBytes) : sink_(std::move(sink)), cap_(bufferBytes) {
  buf_.reserve(cap_);
}

// With a capacity of 10 and 8 bytes buffered, a text of 5 flushes the 8 and is then buffered,
// while one of 12 flushes and goes straight to the sink.
kel::Err CSVWriter::put(std::string_view s) {
  if (err_) return err_;
  if (buf_.size() + s.size() > cap_) {
    if (auto e = Flush()) return e;
    if (s.size() >= cap_) {
      err_ = sink_(s);
      return err_;
    }
  }
  buf_.append(s);
  return {};
}

namespace {

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // The reader drops leading blanks unless it is lax, so a field that starts with a space needs
  // quotes to survive.
  return core::IsSpaceRune(core::DecodeRune(f, 0).r);
}

}  // namespace

void AppendCSVField(std::string& out, std::string_view field) {
  if (!needsQuotes(field)) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

kel::Err CSVWriter::Write(const std::vector<std::string>& record) {
  std::string line;
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) line += ',';
    AppendCSVField(line, record[i]);
  }
  line += '\n';
  // The line is passed on in one piece, so a flush falls between records.
  return put(line);
}

kel::Err CSVWriter::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  err_ = sink_(buf_);
  // Cleared even when the sink failed; the stored error stops later calls from reaching the sink.
  buf_.clear();
  return err_;
}

std::optional<CSVReader::Record> CSVReader::Next() {
  const size_t n = s_.size();
  // Empty lines are skipped.
  while (pos_ < n &&
         (s_[pos_] == '\n' || (s_[pos_] == '\r' && pos_ + 1 < n && s_[pos_ + 1] == '\n'))) {
    pos_ += s_[pos_] == '\n' ? 1 : 2;
    ++line_;
  }
  if (pos_ >= n) return std::nullopt;
  Record rec;
  // The line where the record starts; line_ moves on when a quoted field spans lines.
  rec.line = line_;
  size_t lineStart = pos_;
  // Counts bytes from 1, not characters.
  auto col = [&] { return static_cast<int64_t>(pos_ - lineStart) + 1; };
  auto failHere = [&](std::string what) {
    rec.err = kel::Err::New(fmt::format("line {}, column {}: {}", line_, col(), what));
    rec.fields.clear();
    // Go on on the next line.
    size_t nl = s_.find('\n', pos_);
    pos_ = nl == std::string_view::npos ? n : nl + 1;
    ++line_;
    return rec;
  };
  auto atLineEnd = [&](size_t i) {
    // A '\r' without '\n' after it is ordinary data.
    return i >= n || s_[i] == '\n' || (s_[i] == '\r' && i + 1 < n && s_[i + 1] == '\n');
  };
  for (;;) {
    const char delim = opts_.delimiter;
    if (!opts_.lax)
      while (pos_ < n && isSpace(s_[pos_])) ++pos_;
    std::string field;
    if (pos_ < n && s_[pos_] == '"') {
      ++pos_;
      for (;;) {
        if (pos_ >= n && opts_.lax) break;
        if (pos_ >= n) {
          // The position is already at the end of the input, so the next call returns nullopt.
          rec.err = kel::Err::New(fmt::format("line {}: a quoted field is not closed", rec.line));
          rec.fields.clear();
          return rec;
        }
        char c = s_[pos_];
        if (c == '"') {
          if (pos_ + 1 < n && s_[pos_ + 1] == '"') {
            field += '"';
            pos_ += 2;
            continue;
          }
          ++pos_;
          if (pos_ < n && s_[pos_] == delim) break;
          if (atLineEnd(pos_)) break;
          if (opts_.lax) {
            // Lax mode keeps the stray quote and stays inside the field: "a"b" reads as a"b.
            field += '"';
            continue;
          }
          return failHere("a quote in a quoted field must be doubled");
        }
        if (c == '\r' && pos_ + 1 < n && s_[pos_ + 1] == '\n') {
          // Skips the '\r', so a CRLF inside quotes is stored as a single '\n'.
          ++pos_;
          continue;
        }
        if (c == '\n') {
          ++line_;
          lineStart = pos_ + 1;
        }
        field += c;
        ++pos_;
      }
    } else {
      while (!atLineEnd(pos_) && s_[pos_] != delim) {
        if (s_[pos_] == '"' && !opts_.lax)
          return failHere("a quote inside a field that is not quoted");
        field += s_[pos_];
        ++pos_;
      }
    }
    rec.fields.push_back(std::move(field));
    if (pos_ < n && s_[pos_] == delim) {
      ++pos_;
      // Another field follows even at the end of the input, so "a," yields two fields, the second
      // empty.
      continue;
    }
    // The end of the record.
    if (pos_ < n) {
      pos_ += s_[pos_] == '\n' ? 1 : 2;
      ++line_;
    }
    return rec;
  }
}

}  // namespace kel::core
