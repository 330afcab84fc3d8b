// The dynamic value that the client hands to and from its callers: one native scalar,
// a text, a byte string, the raw 86-byte STRING block, or a list of values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kel::platform::cip {

using ByteString = std::vector<uint8_t>;
using Raw86 = std::array<uint8_t, 86>;

struct Value;

// A list of values. An empty list has no element to show its type, so it may carry
// it: `ElemKind` is the index in Value::V of the element type (0: not given).
struct ValueList : std::vector<Value> {
  using std::vector<Value>::vector;
  size_t ElemKind = 0;
  // An empty list of T, e.g. EmptyOf<int32_t>() for an empty DINT array.
  template <class T>
  static ValueList EmptyOf();
  bool operator==(const ValueList&) const = default;
};

struct Value {
  using V =
      std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                   uint32_t, uint64_t, float, double, std::string, Raw86, ByteString, ValueList>;
  V v;

  Value() = default;
  template <class T>
  requires std::is_constructible_v<V, T&&> Value(T&& x) : v(std::forward<T>(x)) {}
  Value(const char* s) : v(std::string(s)) {}

  bool Empty() const { return v.index() == 0; }
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  T* Get() {
    return std::get_if<T>(&v);
  }
  bool operator==(const Value&) const = default;
};

template <class T>
ValueList ValueList::EmptyOf() {
  ValueList l;
  l.ElemKind = Value::V(T{}).index();
  return l;
}

// The %T name of the value's kind: bool, int8 ... uint64, float32, float64, string,
// [86]uint8, []uint8, []interface {}; "<nil>" for no value.
const char* TypeName(const Value& v);

}  // namespace kel::platform::cip
