// Reading a tag's history for aggregation: the data-table column that logs it, hourly
// roll-ups where raw rows are gone or too many, then raw rows.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/context.hpp"
#include "internal/store/db.hpp"

namespace kel::aggregate {

// The most raw rows one series reads.
inline constexpr int64_t kMaxRawRows = 2'000'000;

// NOT_STORED: the tag is logged by no active data-table column. One shared value;
// compare with Is.
const kel::Err& NotStored();

// The tag's series from `from` (inclusive) to `to` (exclusive). Runs its queries one
// after the other on q, without a transaction of its own.
kel::Result<Series> Load(const core::Context& ctx, store::Q& q, int64_t tagID, WallTime from,
                         WallTime to);

// A numeric or boolean column value as a float (true 1, false 0); none for NULL, text,
// other types and values that are not finite.
std::optional<double> ToFloat(const store::Row& r, int col);

}  // namespace kel::aggregate
