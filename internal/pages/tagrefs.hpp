// Tag and machine references inside page and symbol documents: finding them by the
// shape of the objects that hold them, and rewriting them after a rename. Works on the
// generic JSON tree, so new component types with the same binding shapes are covered.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"

namespace boost::json {
class value;
}

namespace kel::core {
class JsonWriter;
}

namespace kel::pages {

// One reference found. JSON: componentId (left out when empty), path, tag, where.
struct TagRef {
  std::string ComponentID;
  std::string Path;   // e.g. /components/3/bindings/fill/tag
  std::string Tag;    // as written: a tag path, a machine name or a "$" form
  std::string Where;  // "binding", "write", "expression", "param" or "machine"
  bool operator==(const TagRef&) const = default;
};
// A JSON value written compact with keys in byte order: integers as read, fractions as
// shortest doubles.
void WriteSortedJSON(core::JsonWriter& w, const boost::json::value& v);

void WriteJSON(core::JsonWriter& w, const TagRef& r);
void WriteJSON(core::JsonWriter& w, const std::vector<TagRef>& refs);

// One rename of a tag path, or (Machine) of a machine name. JSON: from, to, machine
// (left out when false).
struct Rename {
  std::string From;
  std::string To;
  bool Machine = false;
  bool operator==(const Rename&) const = default;

  // The rename rule for one text; false when it does not apply.
  bool apply(std::string_view text, std::string& out) const;
};
void WriteJSON(core::JsonWriter& w, const Rename& r);
void WriteJSON(core::JsonWriter& w, const std::vector<Rename>& renames);

// Every reference of a document, in walk order; a document that is not JSON gives the
// decoding error.
Result<std::vector<TagRef>> FindTagRefs(std::string_view doc);

// The document with the renames applied and the number of places changed. With no
// change the input bytes come back as they were; otherwise the whole document, compact
// with keys in byte order (integers stay integers).
struct Rewritten {
  std::string Doc;
  int Changes = 0;
};
Result<Rewritten> RewriteTags(std::string_view doc, const std::vector<Rename>& renames);

// The references that concern target (a machine name, or a tag path): exact ones, and
// for a tag path those through a machine parameter that may reach it.
std::pair<std::vector<TagRef>, std::vector<TagRef>> RefsTo(const std::vector<TagRef>& refs,
                                                           std::string_view target);

}  // namespace kel::pages
