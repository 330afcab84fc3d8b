// Small page-service operations of the designer's routes that the service's own files
// do not hold: deleting an asset.
#pragma once

#include <cstdint>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::store {
class Pool;
}

namespace kel::pages {

struct Actor;

// Deletes the asset row and audits "delete" on "asset" (its public id, no details) in
// one transaction; NOT_FOUND "Image not found." when there is no such row.
kel::Err DeleteAsset(const core::Context& ctx, store::Pool& db, const Actor& a, int64_t id);

}  // namespace kel::pages
