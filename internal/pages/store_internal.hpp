// Helpers of the page store files, not used outside package pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::pages {

// s as a JSON string value.
std::string jsonText(std::string_view s);
std::string jsonInt(int64_t v);
// s without Unicode white space at either end.
std::string trimSpace(std::string_view s);
// The number of characters (code points) of UTF-8 text.
size_t charCount(std::string_view s);
// ^[a-z0-9][a-z0-9-]{1,62}$
bool validSlug(std::string_view s);
// ^(?:[a-z0-9-]{0,64}|as_[a-zA-Z0-9]{2,32}(?:@[0-9]{1,3}x[0-9]{1,3})?)$
bool validIcon(std::string_view s);

}  // namespace kel::pages
