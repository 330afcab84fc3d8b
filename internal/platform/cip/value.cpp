// The %T names of the dynamic value's kinds.
#include "internal/platform/cip/value.hpp"

namespace kel::platform::cip {

const char* TypeName(const Value& v) {
  static constexpr const char* kNames[] = {
      "<nil>",  "bool",   "int8",    "int16",   "int32",  "int64",     "uint8",   "uint16",
      "uint32", "uint64", "float32", "float64", "string", "[86]uint8", "[]uint8", "[]interface {}"};
  return kNames[v.v.index()];
}

}  // namespace kel::platform::cip
