/*
 * Converts loosely typed values to numbers, truth values and text, and compares them. Num is the
 * base of the others: Truthy, Str and Loose settle the kinds with rules of their own first and
 * hand the rest to it. Texts reach Num through TrimSpace and ReadDecimal, and whatever has no
 * number becomes NaN, which then counts as false and equals nothing.
 */
#include "internal/calc/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/calc/numchars.hpp"
#include "internal/core/gofmt.hpp"

namespace kel::calc {
namespace {

using detail::isDigit;
using detail::kNaN;

}  // namespace

std::string_view TrimSpace(std::string_view s) noexcept { return core::TrimSpace(s); }

// Checks the grammar by hand before converting, since std::from_chars alone would accept "inf" and
// "nan" and would refuse a leading "+".
std::optional<double> ReadDecimal(std::string_view s) noexcept {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const size_t mant = i;
  int digits = 0, dots = 0;
  for (; i < s.size() && (isDigit(s[i]) || s[i] == '.'); ++i) {
    if (s[i] == '.')
      ++dots;
    else
      ++digits;
  }
  // "1." and ".5" pass; "." has no digit and "1.2.3" has two points.
  if (digits == 0 || dots > 1) return std::nullopt;
  const size_t mantEnd = i;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNeg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNeg = s[i] == '-';
      ++i;
    }
    const size_t expStart = i;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Stops growing once past a billion, so a long run of exponent digits cannot overflow; the
      // largest value reached is 9,999,999,999.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (i == expStart) return std::nullopt;
    if (expNeg) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;

  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data() + mant, s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Either far above the largest double or far below the smallest: the decimal
    // exponent of the first significant digit tells which.
    int64_t e10 = 0;
    // Finds the power of ten of the first nonzero digit: "123" gives 2, "0.001" gives -3.
    size_t k = mant;
    int64_t intDigits = 0;
    while (k < mantEnd && (s[k] == '0' || s[k] == '.')) {
      if (s[k] == '.') intDigits = -1;  // now counting zeros after the point
      if (s[k] == '0' && intDigits < 0) --e10;
      ++k;
    }
    if (intDigits < 0) {
      e10 -= 1;
    } else {
      while (k < mantEnd && isDigit(s[k])) {
        ++e10;
        ++k;
      }
      e10 -= 1;
    }
    // Out-of-range values lie far from 1, so the sign is enough: "1e400" gives 400 and is refused,
    // "0.001e-400" gives -403 and reads as 0.
    if (e10 + exp >= 0) return std::nullopt;  // too large
    v = 0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

double Num(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::Float:
      return v.Float();
    case Value::Kind::Int:
      return static_cast<double>(v.Int());
    case Value::Kind::Uint:
      return static_cast<double>(v.Uint());
    case Value::Kind::Bool:
      return v.Bool() ? 1 : 0;
    case Value::Kind::String: {
      auto d = ReadDecimal(TrimSpace(v.String()));
      return d ? *d : kNaN;
    }
    case Value::Kind::None:
      break;
  }
  return kNaN;
}

bool Truthy(const Value& v) noexcept {
  switch (v.kind()) {
    case Value::Kind::None:
      return false;
    case Value::Kind::Bool:
      return v.Bool();
    case Value::Kind::String:
      return !v.String().empty();
    default: {
      const double n = Num(v);
      // NaN differs from 0, so it needs its own test.
      return n != 0 && !std::isnan(n);
    }
  }
}

std::string Str(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      return {};
    case Value::Kind::Bool:
      return v.Bool() ? "true" : "false";
    case Value::Kind::String:
      return v.String();
    default:
      break;
  }
  const double x = Num(v);
  // Below 1e15 the cast is exact, and it turns -0 into 0.
  if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 1e15)
    return fmt::format("{}", static_cast<int64_t>(x));
  double r = std::round(x * 1e6) / 1e6;
  // Past about 1.8e302 the scaled value overflows; such a number has no decimals to
  // round, and it must not turn into +Inf.
  if (std::isfinite(x) && !std::isfinite(r)) r = x;
  // A tiny negative rounds to -0, which reads as 0 like the whole -0 above.
  if (r == 0) return "0";
  return core::FormatFloatF(r);
}

// Not transitive: "5" equals 5 and 5 equals "05", yet the two texts differ.
bool Loose(const Value& a, const Value& b) noexcept {
  if (a.IsString() && b.IsString()) return a.String() == b.String();
  if (a.IsBool() && b.IsBool()) return a.Bool() == b.Bool();
  if (a.IsNone() || b.IsNone()) return a.IsNone() && b.IsNone();
  return Num(a) == Num(b);
}

}  // namespace kel::calc
