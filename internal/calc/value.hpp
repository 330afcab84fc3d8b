// Value: what an expression computes and what a tag lookup hands in: nothing, a boolean,
// a signed or unsigned 64-bit integer, a 64-bit float or a text. The language is loosely
// typed; the conversions below are the only way operands change kind.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kel::calc {

class Value {
 public:
  // The order of the alternatives; a default Value is None.
  enum class Kind : uint8_t { None, Bool, Int, Uint, Float, String };

  Value() = default;
  Value(bool b) : v_(std::in_place_index<1>, b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v_(std::in_place_index<2>, int64_t{i}) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : v_(std::in_place_index<3>, uint64_t{u}) {}
  Value(double d) : v_(std::in_place_index<4>, d) {}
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

  // The held alternative; the caller has checked the kind.
  bool Bool() const noexcept { return *std::get_if<1>(&v_); }
  int64_t Int() const noexcept { return *std::get_if<2>(&v_); }
  uint64_t Uint() const noexcept { return *std::get_if<3>(&v_); }
  double Float() const noexcept { return *std::get_if<4>(&v_); }
  const std::string& String() const noexcept { return *std::get_if<5>(&v_); }

  // Same kind and same content (a float NaN equals nothing). Not the language's "==".
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string> v_;
};

// The number a value stands for: booleans 1 or 0; a text trimmed of white space and read
// as a decimal number (NaN when it is not one or is too large); nothing gives NaN.
double Num(const Value& v) noexcept;

// Whether a value counts as true: nothing is false; a text is true when not empty (so
// "0" and "false" are true); numbers when neither 0 nor NaN.
bool Truthy(const Value& v) noexcept;

// The text of a value: whole numbers below 1e15 without a decimal point, other numbers
// rounded to 6 decimals in plain notation, NaN, +Inf and -Inf by name; nothing is "".
std::string Str(const Value& v);

// The equality of "==": texts and booleans compare as such, any other two present values
// by number (NaN equals nothing), and nothing equals only nothing.
bool Loose(const Value& a, const Value& b) noexcept;

// A decimal number (optional sign, digits with an optional point, optional exponent),
// exactly as written, without surrounding blanks. None for anything else and for numbers
// too large for a 64-bit float; a number too small for one reads as 0.
std::optional<double> ReadDecimal(std::string_view s) noexcept;

// s without white space at both ends (Unicode white space, as users paste it).
std::string_view TrimSpace(std::string_view s) noexcept;

}  // namespace kel::calc
