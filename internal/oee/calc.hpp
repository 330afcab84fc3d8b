// OEE of one machine over a range, bucket by bucket and in total, from its running tag,
// part counter and reject counter; and several machines combined into one figure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"

namespace kel::store {
class Q;
}

namespace kel::oee {

using core::WallTime;

struct Inputs {
  int64_t RunningTagID = 0;
  int64_t CountTagID = 0;
  int64_t RejectTagID = 0;  // 0: none
  bool CountIsGood = false;
  double IdealPerHour = 0;
};

// Per cent; absent when it cannot be computed.
struct Row {
  std::optional<double> Availability, Performance, Quality, OEE;
};

struct Bucket {
  WallTime Start{};
  WallTime End{};
  std::string Label;
  double PlannedHours = 0;
  std::optional<double> RunHours, Parts, Rejects, Good;
  Row R;
  double Ideal = 0;         // not written
  bool HasRejects = false;  // not written
};
void WriteJSON(core::JsonWriter& w, const Bucket& b);
// The keys without the braces, for views that carry them at their own top level.
void WriteFields(core::JsonWriter& w, const Bucket& b);

struct Figures {
  std::vector<Bucket> Buckets;
  Bucket Total;
  std::vector<std::string> Missing;
  std::vector<aggregate::Point> RunPoints;
  core::Duration RunMaxGap{0};
};

// Planned production hours within (from, to).
using PlannedFunc = std::function<double(WallTime from, WallTime to)>;

Row Values(std::optional<double> run, std::optional<double> parts, std::optional<double> rejects,
           double planned, double ideal, bool hasRejects);
Bucket newBucket(WallTime start, WallTime end, std::string label, std::optional<double> run,
                 double planned, std::optional<double> count, std::optional<double> rejects,
                 const Inputs& in);
// At most 2001 buckets; the total always covers the whole range.
Result<Figures> Compute(const core::Context& ctx, store::Q& q, const Inputs& in,
                        const aggregate::Buckets& b, WallTime from, WallTime to,
                        const PlannedFunc& planned);
// Buckets of one span from several machines.
Bucket Combine(const std::vector<Bucket>& list);

}  // namespace kel::oee
