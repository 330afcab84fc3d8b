// Conversion of logged values to their column's storage type, so that a tag whose type
// changed, or a number read back from the outage buffer, lands in a form PostgreSQL
// takes, and a value that does not fit becomes NULL instead of failing its batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/tablelog/buffer.hpp"

namespace kel::tablelog {

// The storage types of data-table columns; Unknown for any other text.
enum class ColumnType : uint8_t {
  Unknown,
  Boolean,
  Smallint,
  Integer,
  Bigint,
  Numeric20,  // numeric(20,0)
  Real,
  Double,  // double precision
  Text,
};
ColumnType ColumnTypeOf(std::string_view storageType);

// An exact integer for numeric(20,0): its range is far inside 128 bits.
__extension__ typedef __int128 Big;

// What goes into a column: NULL (monostate), a boolean, a 16-, 32- or 64-bit integer, a
// 32- or 64-bit float, an exact integer, or a text.
using Cell =
    std::variant<std::monostate, bool, int16_t, int32_t, int64_t, float, double, Big, std::string>;

// The value to write into a column of the storage type, or NULL. Allocates only a text
// result.
Cell convert(const Value& v, ColumnType type);
Cell convert(const Value& v, std::string_view storageType);

// The value as a 64-bit float, when it has one: numbers, booleans as 1 or 0, decimal
// texts that parse.
std::optional<double> toFloat(const Value& v);
// The value as an exact integer, when it has one: integers, booleans, floats rounded
// half away from zero, decimal texts (as an integer, else as a float). Magnitudes of
// 2^127 and more have none; every column bounds them far lower.
std::optional<Big> toBig(const Value& v);
// The value as a signed integer within [lowest, highest]; none outside.
std::optional<int64_t> intIn(const Value& v, int64_t lowest, int64_t highest);

// The default text of a float: the shortest form that reads back the same value, in
// exponent form with a sign and at least two digits below 1e-4 and from 1e6 (1e+06,
// 1.5e-05), and NaN, +Inf, -Inf.
std::string FloatText(double v);
void AppendFloatText(std::string& out, double v);
// Decimal digits of an exact integer, with a minus sign when negative.
std::string BigText(Big v);

}  // namespace kel::tablelog
