// The entry of the tag import: recognising the kind of file and handing it to its
// reader.
#include "internal/tagimport/tagimport.hpp"

#include "internal/core/json.hpp"
#include "internal/tagimport/internal.hpp"

namespace kel::tagimport {

namespace {

// An L5X file under another name, such as project.xml, is recognised by this root element.
constexpr std::string_view kL5XMarker = "<RSLogix5000Content";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

kel::Result<Result> Parse(std::string_view name, std::string_view bytes) {
  // The size and empty checks come first, so no reader sees an empty file or one over the limit.
  if (bytes.size() > kMaxFileBytes) return kel::Err::New(std::string(msg::kTooLarge));
  if (bytes.empty()) return kel::Err::New(std::string(msg::kEmpty));
  const std::string n = lower(name);
  // Content goes before the name: a workbook called list.csv still reaches parseXLSX.
  if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4))
    return parseXLSX(bytes);
  // Either sign is enough. The marker is looked for in the raw bytes, so a UTF-16 file is known as
  // L5X by its ending alone.
  if (endsWith(n, ".l5x") || bytes.substr(0, kL5XSniff).find(kL5XMarker) != std::string_view::npos)
    return parseL5X(bytes);
  auto rows = readRows(toUTF8(bytes));
  if (!rows) return rows.err();
  return parseRows(*rows);
}

void WriteJSON(core::JsonWriter& w, const Result& r) {
  w.BeginObject();
  w.Key("format").String(r.Format);
  w.Key("tags").BeginArray();
  for (const Tag& t : r.Tags) {
    w.BeginObject();
    w.Key("name").String(t.Name);
    w.Key("address").String(t.Address);
    w.Key("dataType").String(t.DataType);
    // Zero means the tag has no string length, and the key is then left out.
    if (t.StringLength != 0) w.Key("stringLength").Int(t.StringLength);
    if (!t.Description.empty()) w.Key("description").String(t.Description);
    w.EndObject();
  }
  w.EndArray();
  if (!r.Skipped.empty()) {
    w.Key("skipped").BeginArray();
    for (const std::string& s : r.Skipped) w.String(s);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace kel::tagimport
