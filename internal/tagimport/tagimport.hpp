// Tag import from engineering-tool exports: TIA Portal tag tables, Studio 5000 tag CSV
// and L5X files, GX Works label and device comment lists, as delimited text or as
// workbooks. Turns one uploaded file into proposed tags; stores nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::tagimport {

// One proposed tag.
struct Tag {
  std::string Name;
  std::string Address;   // as the machine's driver takes it
  std::string DataType;  // a data type name of the value codec
  int64_t StringLength = 0;
  std::string Description;

  bool operator==(const Tag&) const = default;
};

// What one file yields.
struct Result {
  std::string Format;
  std::vector<Tag> Tags;
  std::vector<std::string> Skipped;  // "%d %s", in order of first occurrence
};

// The largest file Parse reads.
inline constexpr size_t kMaxFileBytes = 16u << 20;

// Reads one exported tag list; name is the uploaded file's name (only its ending is
// looked at). An error's text is a lower-case sentence for the user. Reentrant.
kel::Result<Result> Parse(std::string_view name, std::string_view bytes);

// {"format", "tags": [{"name","address","dataType","stringLength"?,"description"?}],
//  "skipped"?}.
void WriteJSON(core::JsonWriter& w, const Result& r);

}  // namespace kel::tagimport
