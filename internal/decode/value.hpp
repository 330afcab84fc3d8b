// Value: the dynamically typed value of one tag as the codec gives and takes it:
// nothing, a boolean, a signed or unsigned 64-bit integer, a 64-bit float or a text.
// Numbers live inline (no allocation); only texts past the small-string size allocate.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kel::core {
class JsonWriter;
}

namespace kel::decode {

class Value {
 public:
  // The order of the alternatives; Kind() of a default Value is None.
  enum class Kind : uint8_t { None, Bool, Int, Uint, Float, String };

  Value() = default;
  Value(bool b) : v_(std::in_place_index<1>, b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v_(std::in_place_index<2>, int64_t{i}) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : v_(std::in_place_index<3>, uint64_t{u}) {}
  Value(double d) : v_(std::in_place_index<4>, d) {}
  // A 32-bit float has two widenings (exact, or through its shortest digits): say which
  // with a double.
  Value(float) = delete;
  Value(std::string s) : v_(std::in_place_index<5>, std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_index<5>, s) {}
  Value(const char* s) : v_(std::in_place_index<5>, s) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool IsNone() const noexcept { return kind() == Kind::None; }
  bool IsBool() const noexcept { return kind() == Kind::Bool; }
  bool IsInt() const noexcept { return kind() == Kind::Int; }
  bool IsUint() const noexcept { return kind() == Kind::Uint; }
  bool IsFloat() const noexcept { return kind() == Kind::Float; }
  bool IsString() const noexcept { return kind() == Kind::String; }
  // Any of the three number kinds.
  bool IsNumber() const noexcept {
    return kind() == Kind::Int || kind() == Kind::Uint || kind() == Kind::Float;
  }

  // The held alternative; the caller has checked the kind (undefined otherwise).
  bool Bool() const noexcept { return *std::get_if<1>(&v_); }
  int64_t Int() const noexcept { return *std::get_if<2>(&v_); }
  uint64_t Uint() const noexcept { return *std::get_if<3>(&v_); }
  double Float() const noexcept { return *std::get_if<4>(&v_); }
  const std::string& String() const noexcept { return *std::get_if<5>(&v_); }

  // Same kind and same content (a float NaN equals nothing).
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string> v_;
};

// The name of the value's kind as messages print it (the %T of a value): "bool",
// "int64", "uint64", "float64", "string", and "<nil>" for no value.
std::string_view TypeName(const Value& v) noexcept;

// The number a value stands for: a boolean 1 or 0, an integer widened, a float itself;
// none for a text or no value.
std::optional<double> NumberOf(const Value& v) noexcept;

// The value as texts and messages print it (the %v of a value): "true" or "false", the
// integer in decimal, the float's shortest digits, the text itself, "<nil>" for no value.
std::string TextOf(const Value& v);

// Writes v as its JSON value (None as null); false, writing nothing, for a NaN or an
// infinity, which JSON cannot carry.
bool WriteJSON(core::JsonWriter& w, const Value& v);

}  // namespace kel::decode
