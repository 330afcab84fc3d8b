/*
 * Checks names by Unicode character and keys by byte, and passes trimming, lower-casing and
 * folding on to the shared text helpers.
 */
#include "internal/recipes/names.hpp"

#include <unicode/uchar.h>

#include "internal/core/gofmt.hpp"
#include "internal/model/text.hpp"

namespace kel::recipes {

namespace {
constexpr size_t kMaxNameRunes = 60;

// ICU's u_isdigit accepts decimal digits of every script, not just 0 to 9.
bool letterOrDigit(char32_t r) {
  const auto c = static_cast<UChar32>(r);
  return u_isalpha(c) || u_isdigit(c);
}
}  // namespace

bool ValidName(std::string_view s) {
  if (s.empty() || !core::ValidUTF8(s)) return false;
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++runes) {
    const core::Rune r = core::DecodeRune(s, i);
    i += static_cast<size_t>(r.len);
    // Counts characters, not bytes: 60 two-byte letters pass with 120 bytes, and a 61st character
    // fails whatever it is.
    if (runes >= kMaxNameRunes) return false;
    if (letterOrDigit(r.r)) continue;
    if (runes == 0) return false;
    if (r.r != ' ' && r.r != '.' && r.r != '_' && r.r != '-') return false;
  }
  return true;
}

bool ValidKey(std::string_view s) {
  // Bytes equal characters here, since each byte of a non-ASCII letter fails the tests below.
  if (s.empty() || s.size() > 60) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s.substr(1))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

std::string Trim(std::string_view s) { return std::string(core::TrimSpace(s)); }

std::string Lower(std::string_view s) { return model::ToLower(s); }

bool SameFolded(std::string_view a, std::string_view b) { return model::EqualFold(a, b); }

}  // namespace kel::recipes
