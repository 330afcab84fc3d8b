// The logbook changes, each one function: its checks, one transaction with the write
// and the audit entry. A refusal is an error value (model::Errors or the store's errors)
// that rolls the transaction back.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/logbook/logbook.hpp"

namespace kel::store {
class Q;
}

namespace kel::logbook {

// Who writes.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// Checks c (labels trimmed) and stores it; the stored config.
Result<Config> SaveConfig(const core::Context& ctx, store::Q& db, const Actor& by, Config c,
                          const core::Clock& clock);

// An entry as written: the category one of the configured types (empty: the first).
struct NewEntry {
  std::string Category, Source, Note;
};
// Checks and stores the entry with its audit entry, a copy of the record; the stored
// entry.
Result<Entry> AddEntry(const core::Context& ctx, store::Q& db, const Actor& by, NewEntry n,
                       const core::Clock& clock);

// The audit entry of an export of entries (the count shown; truncated: more were left
// out) of [from, to].
kel::Err AuditExport(const core::Context& ctx, store::Q& db, const Actor& by,
                     std::string_view format, core::WallTime from, core::WallTime to,
                     size_t entries, bool truncated, const core::Clock& clock);

// Deletes the entries older than the configured retention, in one audited transaction;
// 0 when entries are kept for ever. Run by the retention job.
Result<int64_t> Prune(const core::Context& ctx, store::Q& q,
                      const core::Clock& clock = core::RealClock());

}  // namespace kel::logbook
