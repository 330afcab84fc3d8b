// Encoding: a raw value to register words (Encode), and a value as users see it to the
// words to write, refusing what the registers cannot hold (EncodeEngineering).
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "internal/core/gofmt.hpp"
#include "internal/decode/decode.hpp"
#include "internal/decode/detail.hpp"

namespace kel::decode {
namespace detail {
namespace {

// "%w: rest": the cause's text leads, and the cause is found by Is.
class PrefixedError final : public ErrorValue {
 public:
  PrefixedError(std::string text, Err cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Err Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Err cause_;
};

}  // namespace

Err Wrapf(const Err& cause, std::string rest) {
  return Err::Of(PrefixedError(cause.Text() + ": " + rest, cause));
}

Result<int64_t> toInt(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return v.Int();
    case Value::Kind::Uint:
      return static_cast<int64_t>(v.Uint());  // keeps the bit pattern above 2^63 − 1
    case Value::Kind::Float: {
      // Truncated toward zero. Outside the signed range (only raw callers pass such a
      // value): up to 2^64 the unsigned pattern, so UINT64 encodes it; beyond that
      // saturated; NaN gives 0.
      const double d = v.Float();
      if (std::isnan(d)) return int64_t{0};
      if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
      if (d < 0x1p63) return static_cast<int64_t>(d);
      if (d < 0x1p64) return static_cast<int64_t>(static_cast<uint64_t>(d));
      return static_cast<int64_t>(std::numeric_limits<uint64_t>::max());
    }
    default:
      return Err::Newf("integer type needs a number, got {}", TypeName(v));
  }
}

Result<double> toFloat(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Float:
      return v.Float();
    case Value::Kind::Int:
      return static_cast<double>(v.Int());
    case Value::Kind::Uint:
      return static_cast<double>(v.Uint());
    default:
      return Err::Newf("float type needs a number, got {}", TypeName(v));
  }
}

Result<double> number(const Value& v) {
  // Value holds no kinds beyond these, so the float conversion of a number cannot fail.
  if (!v.IsNumber())
    return Wrapf(ErrWrongType(), fmt::format("needs a number, got {}", TypeName(v)));
  return toFloat(v);
}

Result<uint32_t> toBCD(int64_t n, int digits) {
  if (n < 0) return Err::Newf("BCD cannot hold negative {}", n);
  uint32_t out = 0;
  int64_t rest = n;
  for (int k = 0; k < digits; ++k) {
    out |= static_cast<uint32_t>(rest % 10) << (4 * k);
    rest /= 10;
  }
  if (rest != 0) return Err::Newf("too many digits for {}-digit BCD", digits);
  return out;
}

std::vector<uint16_t> encodeWString(std::string_view text, int64_t n, const StringPadding& pad,
                                    bool swap) {
  std::vector<uint16_t> w(static_cast<size_t>(n), pad.Space() ? 0x0020 : 0);
  const size_t room = static_cast<size_t>(pad.Terminated() ? std::max<int64_t>(n - 1, 0) : n);
  size_t at = 0;
  for (size_t i = 0; i < text.size() && at < room;) {
    const core::Rune r = core::DecodeRune(text, i);  // an invalid byte gives U+FFFD
    i += r.len;
    if (r.r < 0x10000) {
      w[at++] = static_cast<uint16_t>(r.r);
      continue;
    }
    const char32_t c = r.r - 0x10000;
    w[at++] = static_cast<uint16_t>(0xD800 + (c >> 10));
    if (at < room) w[at++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));  // may be cut
  }
  if (swap)
    for (uint16_t& x : w) x = static_cast<uint16_t>(x << 8 | x >> 8);
  return w;
}

Range intRange(Type t) noexcept {
  switch (t) {
    case Type::INT16:
      return {-32768, 32767};
    case Type::INT32:
      return {-2147483648.0, 2147483647.0};
    case Type::INT64:
      return {-0x1p63, std::nextafter(0x1p63, 0.0)};
    case Type::UINT16:
      return {0, 65535};
    case Type::UINT32:
      return {0, 4294967295.0};
    case Type::UINT64:
      return {0, std::nextafter(0x1p64, 0.0)};
    case Type::BCD16:
      return {0, 9999};
    case Type::BCD32:
      return {0, 99999999};
    default:
      return {0, 0};
  }
}

}  // namespace detail

namespace {

using detail::Wrapf;

// n words (1, 2 or 4) of a number held most significant byte first, with the byte
// order applied.
std::vector<uint16_t> numberWords(uint64_t bits, int n, bool byteSwap, bool wordSwap) {
  std::vector<uint16_t> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    uint16_t x = static_cast<uint16_t>(bits >> (16 * (n - 1 - i)));
    if (byteSwap) x = static_cast<uint16_t>(x << 8 | x >> 8);
    w[static_cast<size_t>(wordSwap ? n - 1 - i : i)] = x;
  }
  return w;
}

// Rounded to the nearest binary32; beyond its range an infinity (a plain cast of such a
// double is undefined behaviour).
float toBinary32(double d) {
  // The midpoint of the largest binary32 and 2^128 rounds to even, that is, to infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::fabs(d) >= kOverflow)
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

std::vector<uint16_t> stringWords(std::string_view text, int64_t n, const StringPadding& pad,
                                  bool swap) {
  std::string buf(static_cast<size_t>(2 * n), pad.Space() ? ' ' : '\0');
  const size_t room = pad.Terminated() ? buf.size() - 1 : buf.size();
  text.copy(buf.data(), std::min(text.size(), room));  // a character may be cut
  std::vector<uint16_t> w(static_cast<size_t>(n));
  for (size_t i = 0; i < w.size(); ++i) {
    uint8_t hi = static_cast<uint8_t>(buf[2 * i]), lo = static_cast<uint8_t>(buf[2 * i + 1]);
    if (swap) std::swap(hi, lo);
    w[i] = static_cast<uint16_t>(hi << 8 | lo);
  }
  return w;
}

// The number of UTF-16 code units of a text (an invalid byte counts as one U+FFFD).
int64_t utf16Length(std::string_view text) {
  int64_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const core::Rune r = core::DecodeRune(text, i);
    i += r.len;
    units += r.r >= 0x10000 ? 2 : 1;
  }
  return units;
}

}  // namespace

Result<std::vector<uint16_t>> Encode(const Value& raw, const Spec& spec) {
  if (Err e = spec.Validate()) return e;
  const int64_t n = spec.Registers();
  if (n > detail::kMaxEncodeRegisters)
    return Err::Newf("a value of {} registers is too long to encode (at most {})", n,
                     detail::kMaxEncodeRegisters);
  const bool byteSwap = spec.ByteOrder.byteSwap();
  const bool wordSwap = spec.ByteOrder.wordSwap();
  const Type type = spec.DataType.Id();
  const int words = static_cast<int>(n);

  switch (type) {
    case Type::WSTRING:
      if (!raw.IsString()) return Err::Newf("WSTRING needs a string, got {}", TypeName(raw));
      return detail::encodeWString(raw.String(), n, spec.StringPadding, byteSwap);
    case Type::BOOL:
      // The byte order does not apply.
      if (!raw.IsBool()) return Err::Newf("BOOL needs a bool, got {}", TypeName(raw));
      return std::vector<uint16_t>{static_cast<uint16_t>(raw.Bool() ? 1u << spec.BitIndex : 0u)};
    case Type::STRING:
      if (!raw.IsString()) return Err::Newf("STRING needs a string, got {}", TypeName(raw));
      return stringWords(raw.String(), n, spec.StringPadding, byteSwap);
    case Type::INT16:
    case Type::UINT16:
    case Type::INT32:
    case Type::UINT32:
    case Type::INT64:
    case Type::UINT64: {
      // No range check: the value is cut to the width of its registers.
      Result<int64_t> i = detail::toInt(raw);
      if (!i) return i.err();
      return numberWords(static_cast<uint64_t>(*i), words, byteSwap, wordSwap);
    }
    case Type::BCD16:
    case Type::BCD32: {
      Result<int64_t> i = detail::toInt(raw);
      if (!i) return i.err();
      Result<uint32_t> b = detail::toBCD(*i, type == Type::BCD16 ? 4 : 8);
      if (!b) return b.err();
      return numberWords(*b, words, byteSwap, wordSwap);
    }
    case Type::FLOAT32: {
      Result<double> f = detail::toFloat(raw);
      if (!f) return f.err();
      return numberWords(std::bit_cast<uint32_t>(toBinary32(*f)), words, byteSwap, wordSwap);
    }
    case Type::FLOAT64: {
      Result<double> f = detail::toFloat(raw);
      if (!f) return f.err();
      return numberWords(std::bit_cast<uint64_t>(*f), words, byteSwap, wordSwap);
    }
    case Type::DATETIME: {
      // Unix milliseconds to whole seconds, the fraction dropped toward zero.
      Result<int64_t> i = detail::toInt(raw);
      if (!i) return i.err();
      return numberWords(static_cast<uint32_t>(*i / 1000), words, byteSwap, wordSwap);
    }
    case Type::Unknown:
      break;
  }
  return Err::Newf("unknown data type {}", core::Quote(spec.DataType.Name()));
}

Result<std::vector<uint16_t>> EncodeEngineering(const Value& value, const Spec& spec,
                                                FormulaFunc formulas) {
  // Encode resolves IEC names itself, so spec goes to it unchanged; messages name the
  // data type as the spec does.
  const std::string& name = spec.DataType.Name();
  const Type type = spec.DataType.Id();
  if (!spec.Formula.empty() &&
      (type == Type::BOOL || spec.DataType.IsText() || type == Type::DATETIME))
    return ErrNotInvertible();

  switch (type) {
    case Type::WSTRING:
      if (!value.IsString())
        return Wrapf(ErrWrongType(), fmt::format("WSTRING needs text, got {}", TypeName(value)));
      if (utf16Length(value.String()) > spec.MaxChars())
        return Wrapf(ErrOutOfRange(), fmt::format("at most {} characters", spec.MaxChars()));
      return Encode(value, spec);
    case Type::BOOL:
      if (!value.IsBool())
        return Wrapf(ErrWrongType(),
                     fmt::format("BOOL needs true or false, got {}", TypeName(value)));
      return Encode(value, spec);
    case Type::STRING:
      if (!value.IsString())
        return Wrapf(ErrWrongType(), fmt::format("STRING needs text, got {}", TypeName(value)));
      if (static_cast<int64_t>(value.String().size()) > spec.MaxChars())
        return Wrapf(ErrOutOfRange(), fmt::format("at most {} characters", spec.MaxChars()));
      return Encode(value, spec);
    default:
      break;
  }

  Result<double> num = detail::number(value);
  if (!num) return num.err();
  double x = *num;

  if (type == Type::DATETIME) {
    // Milliseconds; the limit is tested before rounding to whole seconds.
    if (!(x >= 0) || !(x / 1000 <= 4294967295.0))
      return Wrapf(ErrOutOfRange(), "the date must be between 1970 and 2106");
    const double seconds = std::round(x / 1000);
    return Encode(Value(static_cast<int64_t>(seconds) * 1000), spec);
  }

  if (!spec.Formula.empty()) {
    Result<double> inv = detail::invertFormula(spec.Formula, x, formulas);
    if (!inv) return inv.err();
    x = *inv;
  }
  const double raw = (x - spec.Offset) / spec.scale();
  if (!std::isfinite(raw)) return Wrapf(ErrOutOfRange(), "not a finite number");

  if (type == Type::FLOAT32) {
    if (std::fabs(raw) > 3.4028234663852886e38)
      return Wrapf(ErrOutOfRange(), fmt::format("too large for {}", name));
    return Encode(Value(raw), spec);
  }
  if (type == Type::FLOAT64) return Encode(Value(raw), spec);

  const double r = std::round(raw);  // halves away from zero
  const detail::Range range = detail::intRange(type);
  if (r < range.lo || r > range.hi)
    return Wrapf(ErrOutOfRange(),
                 fmt::format("raw value {} does not fit {} ({} to {})", core::FormatFloatV(r), name,
                             core::FormatFloatV(range.lo), core::FormatFloatV(range.hi)));
  if (type == Type::UINT64) return Encode(Value(static_cast<uint64_t>(r)), spec);
  return Encode(Value(static_cast<int64_t>(r)), spec);
}

}  // namespace kel::decode
