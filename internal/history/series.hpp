// A tag's history for aggregation: hourly summaries where the one rule of source.hpp
// says they stand in for raw rows (or where raw rows are too many), then raw rows.
#pragma once

#include <cstdint>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/context.hpp"
#include "internal/history/source.hpp"
#include "internal/store/db.hpp"

namespace kel::history {

// The most raw rows one series reads.
inline constexpr int64_t kMaxRawRows = 2'000'000;

// The tag's series from `from` (inclusive) to `to` (exclusive): NotStored, a refusal of
// a text column or of a range with more than kMaxRawRows raw rows past the summaries, or
// the points in time order (summaries first, then raw rows), led by the summary hour or
// the raw value before the range that gives "delta" its start. Runs its queries one
// after the other on q, without a transaction of its own.
kel::Result<aggregate::Series> Load(const core::Context& ctx, store::Q& q, int64_t tagID,
                                    WallTime from, WallTime to);

}  // namespace kel::history
