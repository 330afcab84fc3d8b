// Decoding: register words to a tag value. This runs for every tag of every scan, so
// the spec's names are already resolved to codes and numbers never allocate.
#include <bit>
#include <cmath>
#include <string>

#include "internal/core/gofmt.hpp"
#include "internal/decode/decode.hpp"

namespace kel::decode {
namespace {

inline uint16_t swap16(uint16_t w) { return static_cast<uint16_t>(w << 8 | w >> 8); }

// The n (1, 2 or 4) words as one number, most significant byte first, with the byte
// order applied: bytes swapped inside each word, then the words reversed.
inline uint64_t assemble(const uint16_t* w, int n, bool byteSwap, bool wordSwap) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint16_t x = w[wordSwap ? n - 1 - i : i];
    if (byteSwap) x = swap16(x);
    v = v << 16 | x;
  }
  return v;
}

// Packed BCD to its value; leading zero nibbles end the conversion early.
inline Result<Value> fromBCD(uint32_t v) {
  int64_t result = 0, weight = 1;
  while (v != 0) {
    const uint32_t digit = v & 0xF;
    if (digit > 9) return ErrNotBCD();
    result += digit * weight;
    weight *= 10;
    v >>= 4;
  }
  return result;
}

// Go's strings.ToValidUTF8(s, "?"): each run of invalid bytes becomes one "?".
std::string toValidUTF8(std::string_view s) {
  if (core::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    const core::Rune r = core::DecodeRune(s, i);
    if (r.r == core::kRuneError && r.len == 1) {
      if (!inBad) out += '?';
      inBad = true;
      i += 1;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, r.len));
    i += r.len;
  }
  return out;
}

Value decodeString(std::span<const uint16_t> words, int64_t length, bool swap) {
  // The bytes of the first length places, high byte of each word first (exchanged under
  // swap); length is at most twice the words the caller checked are there. Tags hold at
  // most a few hundred bytes, so the stack buffer serves all but odd specs.
  const size_t len = static_cast<size_t>(length);
  char stack[256];
  std::string heap;
  char* bytes = stack;
  if (len > sizeof stack) {
    heap.resize(len);
    bytes = heap.data();
  }
  const size_t whole = len / 2;
  for (size_t j = 0; j < whole; ++j) {
    const uint16_t w = swap ? swap16(words[j]) : words[j];
    bytes[2 * j] = static_cast<char>(w >> 8);
    bytes[2 * j + 1] = static_cast<char>(w & 0xFF);
  }
  if (len % 2) bytes[len - 1] = static_cast<char>(swap ? words[whole] & 0xFF : words[whole] >> 8);
  size_t end = len;
  while (end > 0 && (bytes[end - 1] == '\0' || bytes[end - 1] == ' ')) --end;
  // Inner zero bytes go; the bytes are checked for UTF-8 only when one is not ASCII.
  unsigned char any = 0;
  bool zero = false;
  for (size_t k = 0; k < end; ++k) {
    any |= static_cast<unsigned char>(bytes[k]);
    zero |= bytes[k] == '\0';
  }
  std::string text;
  if (!zero) {
    text = std::string(bytes, end);
  } else {
    text.reserve(end);
    for (size_t k = 0; k < end; ++k)
      if (bytes[k] != '\0') text += bytes[k];
  }
  if (any < 0x80 || core::ValidUTF8(text)) return Value(std::move(text));
  return Value(toValidUTF8(text));
}

Value decodeWString(std::span<const uint16_t> words, int64_t n, bool swap) {
  std::u32string runes;
  runes.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const uint16_t u = swap ? swap16(words[i]) : words[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      const uint16_t u2 = swap ? swap16(words[i + 1]) : words[i + 1];
      if (u2 >= 0xDC00 && u2 < 0xE000) {
        runes += static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
        ++i;
        continue;
      }
    }
    // An unpaired surrogate becomes U+FFFD.
    runes += (u >= 0xD800 && u < 0xE000) ? core::kRuneError : static_cast<char32_t>(u);
  }
  size_t end = runes.size();
  while (end > 0 && (runes[end - 1] == 0 || runes[end - 1] == U' ')) --end;
  std::string text;
  text.reserve(end);
  for (size_t i = 0; i < end; ++i)
    if (runes[i] != 0) core::AppendUTF8(text, runes[i]);
  return Value(std::move(text));
}

// Scale, offset and formula, applied to a numeric raw value of a Scaled spec.
Result<Value> applyScale(double x, const Spec& spec, FormulaFunc formulas) {
  double y = x * spec.scale() + spec.Offset;
  if (!spec.Formula.empty()) {
    if (!formulas) return ErrNotFinite();
    Result<double> r = formulas(spec.Formula, y);
    if (!r) return r.err();
    y = *r;
  }
  if (!std::isfinite(y)) return ErrNotFinite();
  return y;  // the Value is built in place inside the Result
}

// The checks of Validate without building an error, for the common case.
inline bool usable(const Spec& s) {
  const Type t = s.DataType.Id();
  if (t == Type::Unknown) return false;
  if (!s.ByteOrder.Empty() && !s.ByteOrder.Valid()) return false;
  if (t == Type::BOOL && (s.BitIndex < 0 || s.BitIndex > 15)) return false;
  if ((t == Type::STRING || t == Type::WSTRING) && s.StringLength < 1) return false;
  return s.StringPadding.Empty() || s.StringPadding.Valid();
}

}  // namespace

Result<Value> Words(std::span<const uint16_t> words, const Spec& spec, FormulaFunc formulas) {
  if (!usable(spec)) return spec.Validate();
  const int64_t n = spec.Registers();
  if (static_cast<int64_t>(words.size()) < n)
    return Err::Newf("{} needs {} registers, got {}", spec.DataType.Name(), n, words.size());

  const Type type = spec.DataType.Id();
  const bool byteSwap = spec.ByteOrder.byteSwap();
  const bool wordSwap = spec.ByteOrder.wordSwap();
  const uint16_t* w = words.data();
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool isFloat = false;
  switch (type) {
    case Type::WSTRING:
      return decodeWString(words, n, byteSwap);
    case Type::STRING:
      return decodeString(words, spec.StringLength, byteSwap);
    case Type::BOOL:
      return ((w[0] >> spec.BitIndex) & 1) != 0;
    case Type::INT16:
      i = static_cast<int16_t>(assemble(w, 1, byteSwap, wordSwap));
      break;
    case Type::UINT16:
      i = static_cast<int64_t>(assemble(w, 1, byteSwap, wordSwap));
      break;
    case Type::INT32:
      i = static_cast<int32_t>(assemble(w, 2, byteSwap, wordSwap));
      break;
    case Type::UINT32:
      i = static_cast<int64_t>(assemble(w, 2, byteSwap, wordSwap));
      break;
    case Type::INT64:
      i = static_cast<int64_t>(assemble(w, 4, byteSwap, wordSwap));
      break;
    case Type::UINT64:
      u = assemble(w, 4, byteSwap, wordSwap);
      if (!spec.Scaled()) return u;
      return applyScale(static_cast<double>(u), spec, formulas);
    case Type::FLOAT32:
      f = WidenFloat32(
          std::bit_cast<float>(static_cast<uint32_t>(assemble(w, 2, byteSwap, wordSwap))));
      isFloat = true;
      break;
    case Type::FLOAT64:
      f = std::bit_cast<double>(assemble(w, 4, byteSwap, wordSwap));
      isFloat = true;
      break;
    case Type::BCD16:
    case Type::BCD32: {
      Result<Value> r = fromBCD(
          static_cast<uint32_t>(assemble(w, type == Type::BCD16 ? 1 : 2, byteSwap, wordSwap)));
      if (!r || !spec.Scaled()) return r;
      return applyScale(static_cast<double>(r->Int()), spec, formulas);
    }
    case Type::DATETIME:
      // Seconds to milliseconds; scale, offset and formula never apply.
      return static_cast<int64_t>(assemble(w, 2, byteSwap, wordSwap)) * 1000;
    case Type::Unknown:
      return Err::Newf("unknown data type {}", core::Quote(spec.DataType.Name()));
  }

  if (isFloat) {
    if (!std::isfinite(f)) return ErrNotFinite();
    if (!spec.Scaled()) return f;
    return applyScale(f, spec, formulas);
  }
  if (!spec.Scaled()) return i;
  return applyScale(static_cast<double>(i), spec, formulas);
}

std::array<OrderValue, 4> AllByteOrders(std::span<const uint16_t> words, const Spec& spec,
                                        FormulaFunc formulas) {
  std::array<OrderValue, 4> out;
  Spec s = spec;
  for (size_t k = 0; k < ByteOrders.size(); ++k) {
    s.ByteOrder = ByteOrders[k];
    out[k].order = ByteOrders[k];
    if (Result<Value> r = Words(words, s, formulas)) out[k].value = std::move(*r);
  }
  return out;
}

}  // namespace kel::decode
