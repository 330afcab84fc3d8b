// Readable failures of the tag import's tests.
#pragma once

#include <ostream>

#include "internal/tagimport/tagimport.hpp"

namespace kel::tagimport {
inline void PrintTo(const Tag& t, std::ostream* os) {
  *os << "{" << t.Name << " | " << t.Address << " | " << t.DataType << " | " << t.StringLength
      << " | " << t.Description << "}";
}
}  // namespace kel::tagimport
