// Text and number helpers shared by the model's files: Unicode lower-casing and case
// folding (simple mappings, rune by rune), character counts and saturating sums.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <string>
#include <string_view>

namespace kel::model {

// Every character lower-cased by its simple Unicode mapping; invalid UTF-8 bytes become
// U+FFFD.
std::string ToLower(std::string_view s);
// Whether a and b are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kel::model

namespace kel::model::detail {

using model::EqualFold;
using model::ToLower;
// s with every character replaced by its simple case folding: two texts are EqualFold
// exactly when their keys are equal.
std::string FoldKey(std::string_view s);
// Unicode characters of s; an invalid byte counts as one.
size_t RuneCount(std::string_view s);
// s without Unicode white space at both ends.
std::string_view Trim(std::string_view s) noexcept;
// a + b and a - b clamped to the int64 range.
int64_t SatAdd(int64_t a, int64_t b) noexcept;
int64_t SatSub(int64_t a, int64_t b) noexcept;
// Whether s is an optional sign and decimal digits whose value lies in lo..hi.
bool WholeIn(std::string_view s, int64_t lo, int64_t hi) noexcept;
// Whether v is one of set.
inline bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

}  // namespace kel::model::detail
