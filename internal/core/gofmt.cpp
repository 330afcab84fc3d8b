/*
 * Turns floats, durations and strings into exact text, and decodes and encodes UTF-8. For floats,
 * shortest reduces the magnitude to a digit string and a point position, which appendE or appendF
 * lays out; sign and non-finite values are handled by the callers, since Digits holds neither.
 * AppendJSONFloat skips Digits for mid-range magnitudes. Quote and TrimSpace step through their
 * input with DecodeRune, where kRuneError with length 1 marks an invalid byte.
 */
#include "internal/core/gofmt.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kel::core {

Rune DecodeRune(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(pos);
  if (c0 < 0x80) return {c0, 1};
  const size_t left = s.size() - pos;
  // The bound is tested before the byte is read, so a sequence cut off by the end of s reads
  // nothing past it and counts as invalid.
  auto cont = [&](size_t i) { return i < left && (b(pos + i) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only begin overlong forms, so the range starts at C2. C3 A9 gives 3
  // << 6 | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1))
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(pos + 1) & 0x3F)), 2};
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c0 & 0x0F) << 12 | (b(pos + 1) & 0x3F) << 6 | (b(pos + 2) & 0x3F);
    // Three bytes can spell a value that fits in fewer: E0 80 80 gives 0 and is turned down. Only
    // one byte is then consumed, so the two continuation bytes come out as errors of their own.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    return {kRuneError, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c0 & 0x07) << 18 | (b(pos + 1) & 0x3F) << 12 | (b(pos + 2) & 0x3F) << 6 |
                 (b(pos + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {kRuneError, 1};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // A properly encoded U+FFFD also decodes to kRuneError, but with length 3; the length tells it
    // from a bad byte.
    if (r.r == kRuneError && r.len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += r.len;
  }
  return true;
}

void AppendUTF8(std::string& out, char32_t r) {
  // Surrogates and values past the Unicode range have no UTF-8 form, so U+FFFD is written in their
  // place and the output stays valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Letters, marks, numbers, punctuation and symbols print as they are; so does the
// ASCII space. Everything else (controls, other spaces, unassigned) is escaped.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of places, highest first and zero padded: 0xAB with 4 digits
// gives 00ab. Higher bits that do not fit are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Shortest round-trip digits of |v|: digits d1d2...dn with the decimal point after
// position dp (value = 0.d1d2...dn × 10^dp).
struct Digits {
  // A double needs at most 17 significant digits to read back exactly, so the array cannot fill
  // up.
  char d[40];
  int nd = 0;
  int dp = 0;
};

// Without a precision, to_chars picks the fewest digits that read back. 1234.5 is written
// 1.2345e+03, so the digits are 12345, exp is 3 and dp is 4. For 32 bits the value is narrowed
// first; 0.1f taken as a double would need many more digits.
Digits shortest(double v, int bits) {
  char buf[64];
  std::to_chars_result res =
      bits == 32
          ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::fabs(v)),
                          std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  Digits g;
  const char* p = buf;
  const char* end = res.ptr;
  for (; p < end && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') g.d[g.nd++] = *p;
  int exp = 0;
  if (p < end) {
    const char* e = p + 1;
    // from_chars accepts a minus sign but no plus, so e+03 would otherwise fail and leave exp at
    // 0.
    if (e < end && *e == '+') ++e;
    std::from_chars(e, end, exp);
  }
  while (g.nd > 1 && g.d[g.nd - 1] == '0') --g.nd;
  // An nd of 0 is the mark by which appendE and appendF recognise zero.
  if (g.nd == 1 && g.d[0] == '0') {
    g.dp = 0;
    g.nd = 0;  // zero has no digits
  } else {
    g.dp = exp + 1;
  }
  return g;
}

// dp counts from before the first digit and the exponent from after it, hence dp - 1. The exponent
// has a sign and at least two digits.
void appendE(std::string& out, const Digits& g) {
  if (g.nd == 0) {
    out += "0e+00";
    return;
  }
  out += g.d[0];
  if (g.nd > 1) {
    out += '.';
    out.append(g.d + 1, g.nd - 1);
  }
  int exp = g.dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

void appendF(std::string& out, const Digits& g) {
  if (g.nd == 0) {
    out += '0';
    return;
  }
  // The layout depends on where the point falls. Digits 125 give 0.00125 with dp -2, 12500 with dp
  // 5 and 12.5 with dp 2.
  if (g.dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-g.dp), '0');
    out.append(g.d, g.nd);
    return;
  }
  if (g.dp >= g.nd) {
    out.append(g.d, g.nd);
    out.append(static_cast<size_t>(g.dp - g.nd), '0');
    return;
  }
  out.append(g.d, g.dp);
  out += '.';
  out.append(g.d + g.dp, g.nd - g.dp);
}

// True means the text is complete. Callers run this before writing a sign, because infinity brings
// its own and a NaN may have its sign bit set.
bool special(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

}  // namespace

bool IsSpaceRune(char32_t r) noexcept {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into the caller's bytes, not a copy, so it is valid only as long as they
// are.
std::string_view TrimSpace(std::string_view s) noexcept {
  // Most texts start and end in a printable ASCII byte: nothing to decode.
  auto plain = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != ' ' && (c < '\t' || c > '\r');
  };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  size_t b = 0;
  while (b < s.size()) {
    Rune r = DecodeRune(s, b);
    if (r.r == kRuneError && r.len == 1) break;
    if (!IsSpaceRune(r.r)) break;
    b += static_cast<size_t>(r.len);
  }
  size_t e = s.size();
  while (e > b) {
    // The last rune starts at most four bytes back, at a byte that is no continuation.
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    Rune r = DecodeRune(s, start);
    // A rune that ends before e means stray continuation bytes follow it. For 20 80 the step back
    // lands on the blank, whose length is 1, so trimming stops and the 80 is kept.
    if (start + static_cast<size_t>(r.len) != e) break;
    if (r.r == kRuneError && r.len == 1) break;
    if (!IsSpaceRune(r.r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    Rune r = DecodeRune(s, i);
    // r.r holds only the replacement here, so the escape is made from the raw byte c. A real
    // U+FFFD has length 3 and goes on to isPrint.
    if (r.r == kRuneError && r.len == 1 && c >= 0x80) {
      out += "\\x";
      appendHex(out, c, 2);
      i += 1;
      continue;
    }
    i += r.len;
    switch (r.r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrint(r.r)) {
      AppendUTF8(out, r.r);
    } else if (r.r < 0x20 || r.r == 0x7F) {
      out += "\\x";
      appendHex(out, r.r, 2);
    } else if (r.r < 0x10000) {
      out += "\\u";
      appendHex(out, r.r, 4);
    } else {
      out += "\\U";
      appendHex(out, r.r, 8);
    }
  }
  out += '"';
  return out;
}

std::string FormatFloatV(double v, int bits) {
  std::string out;
  if (special(out, v)) return out;
  // signbit, unlike v < 0, also sees negative zero, which is written as -0.
  if (std::signbit(v)) out += '-';
  Digits g = shortest(v, bits);
  // %g with the shortest digits decides on a precision of 6.
  const int exp = g.dp - 1;
  // 0.0001 is the digit 1 with dp -3, so exp is -4 and it stays plain; 0.00001 has exp -5 and
  // becomes 1e-05.
  if (g.nd > 0 && (exp < -4 || exp >= 6)) {
    appendE(out, g);
    return out;
  }
  appendF(out, g);
  return out;
}

std::string FormatFloatF(double v, int bits) {
  std::string out;
  if (special(out, v)) return out;
  if (std::signbit(v)) out += '-';
  appendF(out, shortest(v, bits));
  return out;
}

std::string FormatFloatE(double v, int bits) {
  std::string out;
  if (special(out, v)) return out;
  if (std::signbit(v)) out += '-';
  appendE(out, shortest(v, bits));
  return out;
}

void AppendJSONFloat(std::string& out, double v, int bits) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double a = std::fabs(v);
  bool useE = false;
  if (a != 0) {
    if (bits == 32) {
      // The limits are compared as floats because 1e-6f widened to a double lies slightly below
      // 1e-6 and would wrongly switch to exponent form.
      const float f = static_cast<float>(a);
      useE = f < 1e-6f || f >= 1e21f;
    } else {
      useE = a < 1e-6 || a >= 1e21;
    }
  }
  if (!useE && a < (bits == 32 ? 1e7 : 1e15)) {
    // The shortest digits that read back as v, in fixed notation: as 'f' with the
    // least precision, written straight into out. Below 10^15 (10^7 for a float32)
    // every digit of the whole part is one of them; above, the exact whole number can
    // be longer than the shortest digits padded with zeros, which is what 'f' writes.
    char buf[64];
    const double mag = v == 0 ? 0.0 : v;  // no sign on a negative zero
    const std::to_chars_result r =
        bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(mag),
                                   std::chars_format::fixed)
                   : std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  if (std::signbit(v) && v != 0) out += '-';
  Digits g = shortest(v, bits);
  if (!useE) {
    appendF(out, g);
    return;
  }
  std::string e;
  appendE(e, g);
  // e-07 becomes e-7; e+21 stays.
  const size_t n = e.size();
  // Only a one-digit negative exponent has this padding zero; 1e-10 has a 1 at n - 2 and is left
  // alone.
  if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
  out += e;
}

namespace {

// v / 10^prec with trailing fraction zeros dropped.
std::string fixedText(uint64_t v, int prec) {
  std::string whole = std::to_string(v);
  if (prec == 0) return whole;
  while (static_cast<int>(whole.size()) <= prec) whole.insert(0, "0");
  // The padding guarantees at least one digit before the point. 1500 with prec 3 splits into 1 and
  // 500 and gives 1.5; 5 with prec 9 gives 0.000000005.
  std::string frac = whole.substr(whole.size() - prec);
  whole.resize(whole.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Unsigned negation is defined even for the lowest int64 value, where -n would overflow.
  uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + fixedText(u, 3) + "\u00b5s";
  if (u < 1'000'000'000) return sign + fixedText(u, 6) + "ms";
  // The remainder stays in nanoseconds to keep the fraction: 90.5 seconds gives mins 1 and secNs
  // 30500000000, written 1m30.5s.
  uint64_t secNs = u % 60'000'000'000;
  uint64_t mins = u / 60'000'000'000;
  std::string out = sign;
  if (mins >= 60) out += std::to_string(mins / 60) + "h";
  // mins is the total, not the part left after hours, so exactly one hour still writes its zero
  // minutes: 1h0m0s.
  if (mins > 0) out += std::to_string(mins % 60) + "m";
  return out + fixedText(secNs, 9) + "s";
}

}  // namespace kel::core
