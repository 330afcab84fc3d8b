// Small page-service operations of the designer's routes that the service's own files
// do not hold: whether a page is on the runtime, and deleting an asset.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::store {
class Pool;
}

namespace kel::pages {

struct Actor;

// The page's published version; none while it is not published. NOT_FOUND "Page not
// found." for an id without a page.
Result<std::optional<int64_t>> PublishedVersion(const core::Context& ctx, store::Pool& db,
                                                int64_t pageID);

// Deletes the asset row and audits "delete" on "asset" (its public id, no details) in
// one transaction; NOT_FOUND "Image not found." when there is no such row.
kel::Err DeleteAsset(const core::Context& ctx, store::Pool& db, const Actor& a, int64_t id);

}  // namespace kel::pages
