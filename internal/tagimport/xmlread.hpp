// The XML reading the tag import shares: libxml2 parsing by events that never
// loads a DTD, resolves no entity and opens nothing on the network, fed either from
// memory or from a pull function.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::tagimport {

// One event of the reader.
struct xmlEvent {
  enum Kind { Start, End, Text } kind;
  std::string_view name;  // Start and End
  std::string_view text;  // Text: character data or CDATA, entities decoded
  // Start: the attribute by name; empty when absent.
  std::function<std::string(std::string_view)> attr;
};

// Pulls up to n bytes into buf; 0 at the end, -1 on failure.
using xmlPull = std::function<int(char* buf, int n)>;

// Walks the document, calling on for each event; End follows every Start, also of an
// empty element. lenient: missing end tags are supplied and the reading goes on after
// faults it can step over. The error carries the reader's text.
kel::Err xmlWalk(std::string_view doc, bool lenient,
                 const std::function<void(const xmlEvent&)>& on);
kel::Err xmlWalk(const xmlPull& pull, bool lenient, const std::function<void(const xmlEvent&)>& on);

// The text with the document type declaration removed, and every '&' that does not
// begin one of the five predefined entities or a numeric character reference
// written as "&amp;", so that the reader hands any other reference back as written.
// Character data in CDATA sections, comments and processing instructions is kept.
std::string neutraliseEntities(std::string_view doc);

}  // namespace kel::tagimport
