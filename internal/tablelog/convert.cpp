// Value conversion per storage type: one table of integer bounds, the float and exact
// integer readings of a value, and the default text of a float.
#include "internal/tablelog/convert.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace kel::tablelog {
namespace {

using Kind = decode::Value::Kind;

// Turns a decoded value into the Cell for a column's storage type, or an empty Cell when the value
// has no reading that fits. convert chooses the path: integer and numeric columns go through
// toBig, which keeps whole numbers exact in 128 bits, while real, double and boolean columns go
// through toFloat. A string counts as a number only when its Decimal flag is set; otherwise only a
// text column takes it. This constant is the largest finite value of a real column.
constexpr double kRealMax = 3.4028234663852886e38;
// numeric(20,0) holds 20 digits.
constexpr Big kNumericMax = Big{10000000000} * Big{10000000000} - 1;

// Both bounds are inclusive; convert hands them to intIn.
struct IntColumn {
  ColumnType type;
  int64_t lowest;
  int64_t highest;
};
constexpr std::array<IntColumn, 3> kIntColumns{{
    {ColumnType::Smallint, -32768, 32767},
    {ColumnType::Integer, -2147483648LL, 2147483647LL},
    {ColumnType::Bigint, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
}};

struct TypeName {
  std::string_view name;
  ColumnType type;
};
// Names are compared exactly, so a different spelling or spacing of a type gives Unknown, and
// convert then returns an empty cell.
constexpr std::array<TypeName, 8> kTypeNames{{
    {"boolean", ColumnType::Boolean},
    {"smallint", ColumnType::Smallint},
    {"integer", ColumnType::Integer},
    {"bigint", ColumnType::Bigint},
    {"numeric(20,0)", ColumnType::Numeric20},
    {"real", ColumnType::Real},
    {"double precision", ColumnType::Double},
    {"text", ColumnType::Text},
}};

std::optional<double> parseFloat(std::string_view s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range && p == s.data() + s.size()) {
    // Too large or too small for a double: the sign and size decide.
    bool neg = !s.empty() && s[0] == '-';
    // from_chars leaves d unchanged when the value is out of range, so the result is built here:
    // "1e400" becomes infinity and "-1e-400" becomes -0.0.
    bool tiny = s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos;
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  // The whole string must be consumed: "12abc" stops at the "a" and is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

// An optional sign and base-10 digits that fit 128 bits.
std::optional<Big> parseInteger(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // Any 38 digits stay below 2^127, about 1.7e38, so the loop cannot overflow. An empty string or
  // a lone sign is refused too.
  if (i == s.size() || s.size() - i > 38) return std::nullopt;
  Big v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::optional<Big> bigOfFloat(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  double r = std::round(d);  // halves away from zero
  // Converting a double beyond the integer's range is undefined behaviour, so the limit sits just
  // under 2^127. NaN and the infinities were turned away above.
  if (std::fabs(r) >= 1.7e38) return std::nullopt;
  return static_cast<Big>(r);
}

}  // namespace

ColumnType ColumnTypeOf(std::string_view storageType) {
  for (const auto& t : kTypeNames)
    if (t.name == storageType) return t.type;
  return ColumnType::Unknown;
}

// Integers beyond 2^53 may be rounded to the nearest double: 9007199254740993 reads as
// 9007199254740992. Paths that need exact integers use toBig instead.
std::optional<double> toFloat(const Value& v) {
  switch (v.V.kind()) {
    case Kind::Int:
      return static_cast<double>(v.V.Int());
    case Kind::Uint:
      return static_cast<double>(v.V.Uint());
    case Kind::Bool:
      return v.V.Bool() ? 1.0 : 0.0;
    case Kind::Float:
      return v.V.Float();
    case Kind::String:
      if (v.Decimal) return parseFloat(v.V.String());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Big> toBig(const Value& v) {
  switch (v.V.kind()) {
    case Kind::Int:
      return Big{v.V.Int()};
    case Kind::Uint:
      return Big{v.V.Uint()};
    case Kind::Bool:
      return Big{v.V.Bool() ? 1 : 0};
    case Kind::Float:
      return bigOfFloat(v.V.Float());
    case Kind::String: {
      if (!v.Decimal) return std::nullopt;
      // The exact reading comes first so that long integers keep all their digits. Only forms such
      // as "2.5" or "1e3" go through a double, giving 3 and 1000.
      if (auto i = parseInteger(v.V.String())) return i;
      auto d = parseFloat(v.V.String());
      if (!d) return std::nullopt;
      return bigOfFloat(*d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> intIn(const Value& v, int64_t lowest, int64_t highest) {
  auto b = toBig(v);
  // The comparison is made in 128 bits before narrowing, so 40000 for a smallint gives nothing
  // instead of a wrapped number.
  if (!b || *b < lowest || *b > highest) return std::nullopt;
  return static_cast<int64_t>(*b);
}

void AppendFloatText(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // The shortest digits in exponent form tell the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = 0;
  // from_chars accepts a minus but no plus, so "e+06" is read from the "06" and "e-05" from the
  // "-05".
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // Plain notation covers exponents -4 to 5: 123456 and 0.0001 are written out, while 1000000
  // becomes "1e+06" and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    out.append(s);
    return;
  }
  // This overwrites buf, which s still views, so s must not be used from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

std::string FloatText(double v) {
  std::string out;
  AppendFloatText(out, v);
  return out;
}

std::string BigText(Big v) {
  // Most values fit 64 bits, where the digits need no 128-bit division.
  if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max()) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, static_cast<int64_t>(v));
    return std::string(b, r.ptr);
  }
  // Holds the 39 digits of the largest magnitude and a sign; digits are filled in from the end
  // backwards.
  char buf[48];
  char* p = buf + sizeof buf;
  bool neg = v < 0;
  // Negate digit by digit so that the smallest value needs no special case.
  do {
    // The remainder takes the sign of v: -123 yields -3, -2 and -1, written right to left as 123
    // before the minus is put in front.
    int d = static_cast<int>(v % 10);
    *--p = static_cast<char>('0' + (d < 0 ? -d : d));
    v /= 10;
  } while (v != 0);
  if (neg) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

Cell convert(const Value& v, ColumnType type) {
  if (v.V.IsNone()) return {};
  const bool text = v.V.IsString() && !v.Decimal;
  switch (type) {
    case ColumnType::Text:
      // A decimal string is stored with its digits as they came, without a detour through a number
      // that could reformat them.
      if (v.V.IsString()) return v.V.String();
      if (v.V.IsBool()) return std::string(v.V.Bool() ? "true" : "false");
      if (v.V.IsInt()) return std::to_string(v.V.Int());
      if (v.V.IsUint()) return std::to_string(v.V.Uint());
      // Reached only by floats, since the other kinds have returned above; a new kind of value
      // would need its own line before this one.
      return FloatText(v.V.Float());
    case ColumnType::Boolean: {
      if (v.V.IsBool()) return v.V.Bool();
      if (text) return {};
      auto f = toFloat(v);
      if (!f) return {};
      // NaN is stored as true; 0 and -0.0 are false.
      return *f != 0 || std::isnan(*f);
    }
    case ColumnType::Real: {
      if (text) return {};
      auto f = toFloat(v);
      // Checked as a double before narrowing: 1e39 and the infinities give an empty cell, while
      // NaN is kept. A double column has no such limit and keeps infinities.
      if (!f || !(std::isnan(*f) || std::fabs(*f) <= kRealMax)) return {};
      return static_cast<float>(*f);
    }
    case ColumnType::Double: {
      if (text) return {};
      auto f = toFloat(v);
      if (!f) return {};
      return *f;
    }
    case ColumnType::Numeric20: {
      if (text) return {};
      auto b = toBig(v);
      // The limit is twenty nines on either side of zero, so the largest unsigned 64-bit value
      // still fits.
      if (!b || *b > kNumericMax || *b < -kNumericMax) return {};
      return *b;
    }
    case ColumnType::Smallint:
    case ColumnType::Integer:
    case ColumnType::Bigint: {
      if (text) return {};
      for (const auto& c : kIntColumns) {
        if (c.type != type) continue;
        auto i = intIn(v, c.lowest, c.highest);
        if (!i) return {};
        // The returned integer's width follows the column type; intIn has already checked the
        // range, so these casts lose nothing.
        if (type == ColumnType::Smallint) return static_cast<int16_t>(*i);
        if (type == ColumnType::Integer) return static_cast<int32_t>(*i);
        return *i;
      }
      return {};
    }
    default:
      return {};
  }
}

// Looks the name up on each call; code with many values for one column can resolve it once with
// ColumnTypeOf and use the other overload.
Cell convert(const Value& v, std::string_view storageType) {
  return convert(v, ColumnTypeOf(storageType));
}

}  // namespace kel::tablelog
