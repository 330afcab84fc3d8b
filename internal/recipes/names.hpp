// The two name rules of recipe templates and rules, and the text helpers every recipe
// check shares: Unicode trimming, lower-casing and case folding, and byte limits.
#pragma once

#include <string>
#include <string_view>

namespace kel::recipes {

// 1 to 60 characters: a letter or decimal digit of any script, then letters, digits,
// space, dot, underscore or hyphen-minus. Invalid UTF-8 fails.
bool ValidName(std::string_view s);
// An ASCII letter followed by 0 to 59 ASCII letters, digits or underscores.
bool ValidKey(std::string_view s);

// s without Unicode white space at both ends.
std::string Trim(std::string_view s);
// Simple per-character lower-casing, as key_norm and the search use it.
std::string Lower(std::string_view s);
// Equal under simple case folding, as the author check of a review uses it.
bool SameFolded(std::string_view a, std::string_view b);

}  // namespace kel::recipes
