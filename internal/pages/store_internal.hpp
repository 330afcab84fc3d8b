// Helpers of the page store files, not used outside package pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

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
// The SHA-256 digest of bytes in lower-case hex (asset and import digests).
Result<std::string> sha256Hex(std::string_view bytes);
// A new symbol with its draft as version 1; its row id.
Result<int64_t> insertSymbol(const core::Context& ctx, store::Q& q, std::string_view publicID,
                             std::string_view name, std::string_view category,
                             std::string_view doc);

}  // namespace kel::pages
