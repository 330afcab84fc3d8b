#include "internal/decode/value.hpp"

namespace kel::decode {

std::string_view TypeName(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::None:
      return "<nil>";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int64";
    case Value::Kind::Uint:
      return "uint64";
    case Value::Kind::Float:
      return "float64";
    case Value::Kind::String:
      return "string";
  }
  return "<nil>";
}

}  // namespace kel::decode
