// Value: what an expression computes and what a tag lookup hands in (decode's tag value:
// nothing, a boolean, a signed or unsigned 64-bit integer, a 64-bit float or a text). The
// language is loosely typed; the conversions below are the only way operands change kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/decode/value.hpp"

namespace kel::calc {

// The tag value of package decode: what a lookup hands in is what the codec gave.
using Value = decode::Value;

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
