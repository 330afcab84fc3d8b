// Production lines in the store: listing with machine counts, reading, creating and
// renaming with a URL-safe slug unique among lines, and find-or-create for imports.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/model/model.hpp"
#include "internal/store/db.hpp"

namespace kel::store {

// All lines by sort order, then lower-case name.
Result<std::vector<model::Line>> ListLines(const core::Context& ctx, Q& q);
// NotFound() when there is no such line.
Result<model::Line> GetLine(const core::Context& ctx, Q& q, int64_t id);
// Stores the trimmed name and the description with a fresh slug and the next sort
// order; the stored line. A name taken in any case: VALIDATION_FAILED on name.
Result<model::Line> CreateLine(const core::Context& ctx, Q& q, const model::Line& l);
// Writes name (trimmed), slug, description and sort order of line l.ID; the stored line.
Result<model::Line> UpdateLine(const core::Context& ctx, Q& q, const model::Line& l);
// The line whose name equals the trimmed name ignoring case, unchanged; else a new one
// from l: its trimmed name, description and sort order.
Result<model::Line> FindOrCreateLine(const core::Context& ctx, Q& q, const model::Line& l);

}  // namespace kel::store
