// The system's own CSV files: one strict reader and one writer (RFC 4180, comma
// separated, LF records) and the numbers they read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::core {

// A text that reads as a 64-bit float: decimal with optional fraction and exponent,
// the hexadecimal form, or inf, infinity, nan in any case, each with an optional sign;
// the whole text, in the C locale. A value beyond the float range does not read.
std::optional<double> csvNumber(std::string_view s);
// An optional sign and decimal digits that fit 64 bits.
std::optional<int64_t> csvWholeNumber(std::string_view s);

// Appends one field as the writer writes it: quoted (quotes doubled) when it holds a
// comma, quote or line break, starts with white space or is "\.".
void AppendCSVField(std::string& out, std::string_view field);

// Writes records through a buffer onto a sink; the sink's first error is kept and
// ends the writing.
class CSVWriter {
 public:
  using Sink = std::function<kel::Err(std::string_view)>;
  explicit CSVWriter(Sink sink, size_t bufferBytes = 4096);
  kel::Err Write(const std::vector<std::string>& record);
  kel::Err Flush();

 private:
  kel::Err put(std::string_view s);
  Sink sink_;
  size_t cap_;
  std::string buf_;
  kel::Err err_;
};

// Reads records strictly: a quote inside an unquoted field, or a quote in a quoted
// field that is neither doubled nor before a comma or the line's end, makes the record
// unreadable. White space at the start of every field is dropped, empty lines are
// skipped, CR LF counts as LF, a quoted field may span lines, and records may have any
// number of fields. After an unreadable record, reading goes on on the next line.
//
// The lax mode reads files from spreadsheet programs instead: any one-byte delimiter,
// white space kept, a quote inside an unquoted field or a lone quote inside a quoted
// one kept as text, and a quoted field still open at the end taken as it stands; no
// record is unreadable then.
struct CSVOptions {
  char delimiter = ',';
  bool lax = false;
};

class CSVReader {
 public:
  explicit CSVReader(std::string_view text) : s_(text) {}
  CSVReader(std::string_view text, CSVOptions opts) : s_(text), opts_(opts) {}
  struct Record {
    std::vector<std::string> fields;
    int64_t line = 0;  // where the record starts
    kel::Err err;      // the record could not be read; its text names line and column
  };
  // The next record; none at the end of the text.
  std::optional<Record> Next();

 private:
  std::string_view s_;
  CSVOptions opts_{};
  size_t pos_ = 0;
  int64_t line_ = 1;
};

}  // namespace kel::core
