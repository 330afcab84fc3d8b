/*
 * Walks UTF-8 text one decoded character at a time to lower-case, fold, compare and count it, and
 * adds, subtracts and parses integers without overflow. The text loops step by the byte length the
 * decoder reports, so multi-byte characters stay whole. The validators build their name lookups on
 * these results.
 */
#include "internal/model/text.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <limits>

#include "internal/calc/value.hpp"
#include "internal/core/gofmt.hpp"

namespace kel::model {

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII skips the decoder and the Unicode tables: 'A' is 65, and 65 + 32 gives 97, 'a'.
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    const core::Rune r = core::DecodeRune(s, i);
    core::AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.r))));
    i += static_cast<size_t>(r.len);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const core::Rune ra = core::DecodeRune(a, i), rb = core::DecodeRune(b, j);
    i += static_cast<size_t>(ra.len);
    j += static_cast<size_t>(rb.len);
    if (ra.r == rb.r) continue;
    if (u_foldCase(static_cast<UChar32>(ra.r), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.r), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Both texts must be used up: "ab" against "abc" leaves the loop with j at 2 of 3 and is
  // unequal.
  return i == a.size() && j == b.size();
}

}  // namespace kel::model

namespace kel::model::detail {

std::string FoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const core::Rune r = core::DecodeRune(s, i);
    core::AppendUTF8(
        out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r.r), U_FOLD_CASE_DEFAULT)));
    i += static_cast<size_t>(r.len);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(core::DecodeRune(s, i).len);
  return n;
}

std::string_view Trim(std::string_view s) noexcept { return calc::TrimSpace(s); }

int64_t SatAdd(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SatSub(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Subtracting a negative b can only overflow upwards, hence the reversed test.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool WholeIn(std::string_view s, int64_t lo, int64_t hi) noexcept {
  // A leading "+" is accepted as a sign, as strconv.Atoi does.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects trailing characters, as in "12a", and digits too large for int64.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  return v >= lo && v <= hi;
}

}  // namespace kel::model::detail
