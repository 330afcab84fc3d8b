/*
 * Renders a Value as a type name, a number, a text or JSON. Each function switches on kind()
 * before calling an accessor, because the accessors dereference the variant's pointer unchecked. A
 * new Kind needs a case in each switch.
 */
#include "internal/decode/value.hpp"

#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"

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

// Integers beyond 2^53 may round: the largest uint64 becomes 2^64. Booleans convert here although
// IsNumber() is false for them.
std::optional<double> NumberOf(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return v.Bool() ? 1.0 : 0.0;
    case Value::Kind::Int:
      return static_cast<double>(v.Int());
    case Value::Kind::Uint:
      return static_cast<double>(v.Uint());
    case Value::Kind::Float:
      return v.Float();
    // Unlike the other switches, this default lets a newly added kind read as having no number
    // without a compiler warning.
    default:
      return std::nullopt;
  }
}

std::string TextOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return v.Bool() ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(v.Int());
    case Value::Kind::Uint:
      return std::to_string(v.Uint());
    case Value::Kind::Float:
      return core::FormatFloatV(v.Float());
    case Value::Kind::String:
      return v.String();
    case Value::Kind::None:
      break;
  }
  return "<nil>";
}

bool WriteJSON(core::JsonWriter& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      w.Null();
      return true;
    case Value::Kind::Bool:
      w.Bool(v.Bool());
      return true;
    case Value::Kind::Int:
      w.Int(v.Int());
      return true;
    case Value::Kind::Uint:
      w.Uint(v.Uint());
      return true;
    case Value::Kind::Float:
      // Tested before the writer is touched, so after false the caller still has to supply a value
      // or drop the entry.
      if (!std::isfinite(v.Float())) return false;
      w.Double(v.Float());
      return true;
    case Value::Kind::String:
      w.String(v.String());
      return true;
  }
  return false;
}

}  // namespace kel::decode
