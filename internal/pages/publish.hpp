// Helpers of publishing shared by the page and symbol operations and their tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/pages/analyze.hpp"
#include "internal/pages/document.hpp"
#include "internal/pages/issue.hpp"

namespace kel::store {
class Q;
class Tx;
}  // namespace kel::store

namespace kel::pages {

// The document text with every symbol instance's symbolVersion set from the decoded
// (and analysed) document, matched by the path of component ids; members the model does
// not know are kept. Compact, keys sorted.
Result<std::string> pinVersions(std::string_view text, const Document& doc);

// Replaces the page's allowed-write index with entries, in one bulk copy.
kel::Err rebuildIndex(const core::Context& ctx, store::Tx& tx, int64_t pageID,
                      const std::vector<IndexEntry>& entries);

// NOT_IN_MENU and NO_ACCESS for a page of kind "page" nobody reaches or may open.
Result<std::vector<Issue>> reachWarnings(const core::Context& ctx, store::Q& q, int64_t pageID);

// PUBLISH_BLOCKED with the issues as details.
kel::Err publishBlocked(std::string message, const std::vector<Issue>& issues);
std::string issuesJSON(const std::vector<Issue>& issues);
// s as a JSON string.
std::string quotedJSON(std::string_view s);

}  // namespace kel::pages
