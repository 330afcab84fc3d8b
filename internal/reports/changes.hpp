// The report changes, each one function: its checks, the writes and the audit entry, in
// one transaction where the change is one. A refusal is an error value (model::Errors,
// a core::Error or the store's errors) that rolls the transaction back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/reports/reports.hpp"
#include "internal/reports/runner.hpp"
#include "internal/store/db.hpp"

namespace kel::reports {

// Who changes.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// ---- definitions ----

// Checks rep and stores it (rep.ID 0: a new one); the stored definition.
kel::Result<Report> SaveReport(const core::Context& ctx, store::Q& db, const Actor& by, Report rep,
                               const core::Clock& clock);
kel::Err RemoveReport(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                      const core::Clock& clock);
// Stores rep as a new report, unchecked, its name numbered (" 2", " 3", ...) until no other
// report has it in any case; the stored definition.
kel::Result<Report> AddNumbered(const core::Context& ctx, store::Q& db, const Actor& by, Report rep,
                                const core::Clock& clock);

// ---- runs ----

// Makes rep now at a person's request: for [from, to) when to is given, else for the
// period that holds from (none: the period before the clock's time); the stored run
// is audited. The run and the failure as the runner gives them (a run refused before
// anything was stored has ID 0).
std::pair<Run, kel::Err> RunRequested(const core::Context& ctx, store::Q& db, Runner& runner,
                                      const Actor& by, const Report& rep,
                                      std::optional<WallTime> from, std::optional<WallTime> to,
                                      std::optional<std::string> inputs, const core::Clock& clock);

// The checks of a signature's meaning and reason, before anything is read.
kel::Err CheckSignature(std::string_view meaning, std::string_view reason);
// Signs run runID with its audit entry in the signature's transaction, so a failed
// entry stores no signature.
kel::Result<Signature> SignRun(const core::Context& ctx, store::Q& db, Runner& runner,
                               const Actor& by, int64_t runID, std::string_view meaning,
                               std::string_view reason, const core::Clock& clock);

// ---- reset ----

// The runs of the reports ids (every report when empty); with data, also every data
// table's logged rows, which only a reset of every report may clear.
struct ResetScope {
  std::vector<int64_t> IDs;
  bool Data = false;
};
struct ResetCounts {
  int64_t Deleted = 0;           // runs and saved copies
  int64_t Tables = 0, Rows = 0;  // with Data
};
// What a reset of scope would delete.
kel::Result<ResetCounts> CountReset(const core::Context& ctx, store::Q& db,
                                    const ResetScope& scope);
// Deletes the runs (and, for every report, the saved copies) in one audited transaction,
// then their files below dir, then with Data the logged rows table by table.
kel::Result<ResetCounts> ResetRuns(const core::Context& ctx, store::Q& db, const Actor& by,
                                   const std::string& dir, const ResetScope& scope,
                                   const core::Clock& clock);

}  // namespace kel::reports
