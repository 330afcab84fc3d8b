// Hourly summaries of every numeric and boolean data-table column (history_rollups):
// count, average, minimum, maximum and last value per column and hour, on the hour grid
// of HourStart, so that long ranges read summaries instead of raw rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/tablelog/sink.hpp"

namespace kel::retention {

// Every column type but "text" (and the empty text) is summarised.
bool Summarisable(std::string_view columnType);

// One pass over all data tables: every complete hour before HourStart(now) that is not
// yet summarised, plus the 24 hours before each table's mark. A failing table is
// logged and joined into the error; the others go on. log: module=retention is added.
kel::Err RollUp(const core::Context& ctx, tablelog::Pool& db, core::Logger log, core::WallTime now);

// The service "rollups": a pass 30 s after start, then at HourStart of each pass's end
// plus 62 minutes (2 minutes past the next hour).
struct RollupJob {
  tablelog::Pool* DB = nullptr;
  core::Logger Log;
  const core::Clock* Clock = &core::RealClock();

  void Run(const core::Context& ctx) const;
};

// Deletes the summaries older than their table's rollup_retention_days (0: kept for
// ever); gives the number deleted.
Result<int64_t> deleteOldRollups(const core::Context& ctx, tablelog::Pool& db);

// Runs fn in a transaction begun on db: committed when fn gives no error, else rolled
// back.
kel::Err inTx(const core::Context& ctx, tablelog::DB& db,
              const std::function<kel::Err(store::Tx&)>& fn);

// One table up to end, in 24-hour chunks of one transaction each.
kel::Err rollUpTable(const core::Context& ctx, tablelog::Pool& db, int64_t tableID,
                     core::WallTime end);

}  // namespace kel::retention
