// Row reading and usage counting of the symbol library, shared by its operations and
// their tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/pages/publish_types.hpp"

namespace kel::store {
class Row;
}

namespace kel::pages {

// Reads id, public_id, name, category, built_in, current_version, draft_rev, updated_at,
// then the draft and the published document as text (each only when asked for; a NULL
// published document reads as empty).
kel::Err scanSymbol(const store::Row& row, Symbol& s, std::string* draft, std::string* published);

// How one page uses the symbol publicID (whose current version is current): none when
// neither its draft nor its published document holds an instance. PublishedWith is the
// lowest version a published instance pins, so a page with one old instance among new
// ones is outdated too.
std::optional<Usage> usageOf(std::string_view publicID, int64_t current, int64_t pageID,
                             std::string_view pagePublicID, std::string_view name,
                             std::string_view draft, const std::optional<std::string>& published);

}  // namespace kel::pages
