// Text forms that messages, logs and hashes quote exactly: %q quoting, the default
// (%v) and JSON forms of floating-point numbers, and UTF-8 decoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::core {

// U+FFFD, given for every byte that does not start a valid UTF-8 sequence.
inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t r;
  int len;  // bytes taken; 1 for an invalid byte (r is then kRuneError)
};

// Decodes the rune at s[pos] (pos < s.size()). Rejects overlong forms, surrogates and
// values past U+10FFFF.
Rune DecodeRune(std::string_view s, size_t pos);
bool ValidUTF8(std::string_view s);
void AppendUTF8(std::string& out, char32_t r);

// Unicode White_Space, the set users meet when they paste text.
bool IsSpaceRune(char32_t r) noexcept;
// s without leading and trailing Unicode white space (the White_Space property);
// invalid bytes are not space and are kept.
std::string_view TrimSpace(std::string_view s) noexcept;

// s in double quotes with backslash escapes; printable characters stay as they are,
// invalid bytes become \xNN (the %q form).
std::string Quote(std::string_view s);

// The default text of a number (%v): the shortest digits that read back exactly, in
// exponent form when the decimal exponent is below -4 or 6 and above (123456,
// 1.234567e+06, 1e-05); +Inf, -Inf and NaN by name. bits is 64 or 32 (a float32 gets
// its own shortest digits).
std::string FormatFloatV(double v, int bits = 64);

// A duration as Go prints one: 0s, 250ms, 1.5s, 32s, 1m0s, 2h3m4s.
std::string DurationText(std::chrono::nanoseconds d);

// The shortest digits in plain notation ('f') or exponent notation ('e'), as
// strconv.FormatFloat(v, 'f'|'e', -1, bits) writes them.
std::string FormatFloatF(double v, int bits = 64);
std::string FormatFloatE(double v, int bits = 64);

// A number as JSON writes it: plain notation from 1e-6 up to below 1e21, exponent
// notation outside (1e+21, 1e-7); non-finite numbers have no JSON form and give "null".
void AppendJSONFloat(std::string& out, double v, int bits = 64);

}  // namespace kel::core
