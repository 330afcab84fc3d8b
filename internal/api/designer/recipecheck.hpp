// The designer's Check of recipe navigators against the page's audience.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/pages/issue.hpp"

namespace kel::store {
class Q;
}
namespace kel::access {
class Service;
}

namespace kel::api {

// Warnings for the recipe navigators of doc (the draft of page pageID) whose template
// does not exist, or whose template's machine neither the page itself nor any published
// screen of the page's audience (its grants) shows, so that those people would see no
// recipes there. A page without grants (administrators only) gets none.
Result<std::vector<pages::Issue>> RecipeAudienceIssues(const core::Context& ctx, store::Q& db,
                                                       const access::Service& view, int64_t pageID,
                                                       std::string_view doc);

}  // namespace kel::api
