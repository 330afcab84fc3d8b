// A tag's history for trends: the points of a range thinned to at most a number of them,
// from hourly summaries and raw rows by the one rule of source.hpp, or only the value in
// force at the start and each change after it. Logging gaps become null points one
// millisecond after the point before them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/history/source.hpp"
#include "internal/store/db.hpp"

namespace kel::history {

struct TrendQuery {
  WallTime From, To;         // From before To
  int64_t MaxPoints = 2000;  // at least 2
  bool Changes = false;      // the value at From and each change after it, never averaged
};

struct TrendPoint {
  int64_t Ms = 0;     // Unix milliseconds
  std::string Value;  // JSON: a number, a boolean, a text or null
};

struct Trend {
  std::vector<TrendPoint> Points;  // in time order
  int64_t BucketMs = 0;            // 0: the raw part is raw rows, else the width of its averages
  int64_t GapMs = 0;               // points further apart have no data between them; 0: no limit
  int64_t SummaryUntil = 0;        // points before this come from hourly summaries; 0: none
  int64_t SummaryBucketMs = 0;     // the summaries' bucket width, whole hours; 0: none
  bool Truncated = false;          // the changes stopped at MaxPoints
};

// The trend of s over the query's range. Its statements run one after the other on q,
// without a common snapshot.
kel::Result<Trend> ReadTrend(const core::Context& ctx, store::Q& q, const Source& s,
                             const TrendQuery& tq);

}  // namespace kel::history
