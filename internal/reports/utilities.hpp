// The utilities section of a report: use and cost per utility, per meter and per day,
// from the energy summary of the report's range.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/energy/summary.hpp"
#include "internal/reports/reports.hpp"
#include "internal/store/db.hpp"

namespace kel::reports {

// The energy summary of [from, to) in buckets of the given kind, in loc.
using EnergySource = std::function<kel::Result<energy::Summary>(
    const core::Context&, store::Q&, core::WallTime from, core::WallTime to,
    std::string_view bucket, const date::time_zone* loc)>;
// The source the reports' utilities sections read; the application sets it. Without
// one a report with that section fails its build.
EnergySource& EnergySummaries();

// The two tables, and the per-day table when it is due.
kel::Result<std::vector<Table>> loadUtilities(const core::Context& ctx, store::Q& q,
                                              const UtilitySection& s, core::WallTime from,
                                              core::WallTime to, const date::time_zone* loc);

// Fixed-point, exactly decimals digits, no grouping.
std::string num(int decimals, double v);
// num of the value; empty for none.
std::string numPtr(std::optional<double> v, int decimals);
// The texts that are not empty, in order.
std::vector<std::string> nonEmpty(const std::vector<std::string>& texts);

}  // namespace kel::reports
