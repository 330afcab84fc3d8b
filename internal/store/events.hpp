// System events (table system_events): the on/off history of the server, its services,
// the database and each device shown on the Diagnostics page. Unlike the audit log they
// also record what nobody did, and old rows are pruned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::store {

// JSON keys in this order: id, ts, kind, subject, event, detail (left out when empty),
// username (left out when empty), previousMs.
struct SystemEvent {
  int64_t ID = 0;
  core::WallTime TS{};
  std::string Kind;  // server, service, device or database
  std::string Subject;
  std::string Event;  // one word, such as stopped or offline
  std::string Detail;
  std::string Username;
  // Milliseconds since the previous event of the same kind and subject (by time, then
  // id), whether or not that event passes the filter; 0 for the first.
  int64_t PreviousMs = 0;
};
void WriteJSON(core::JsonWriter& w, const SystemEvent& e);

// Empty texts and absent bounds filter nothing; both bounds are inclusive.
struct SystemEventFilter {
  std::string Kind{};
  std::string Subject{};
  std::optional<core::WallTime> From{};
  std::optional<core::WallTime> To{};
  bool ProblemsOnly = false;  // only the problem events (kProblemEvents)
  int Limit = 0;              // outside 1 to 2000: 500
};

// The event words that the problems-only filter keeps.
inline constexpr std::string_view kProblemEvents[] = {"stopped", "stopped_unexpectedly", "offline",
                                                      "unreachable", "paused"};

// One row to insert; ts is when it happened.
struct NewSystemEvent {
  core::WallTime TS{};
  std::string Kind;
  std::string Subject;
  std::string Event;
  std::string Detail;
  std::string Username;
};

// Inserts one event; a kind outside the four is refused by the table.
kel::Err AppendSystemEvent(const core::Context& ctx, Q& q, core::WallTime ts, std::string_view kind,
                           std::string_view subject, std::string_view event,
                           std::string_view detail, std::string_view username);
// Inserts events in the given order in one statement: all of them or none.
kel::Err InsertSystemEvents(const core::Context& ctx, Q& q, std::span<const NewSystemEvent> events);
// Newest first (time, then id), at most the limit.
Result<std::vector<SystemEvent>> ListSystemEvents(const core::Context& ctx, Q& q,
                                                  const SystemEventFilter& f);
// Deletes every event before the given time; gives how many went.
Result<int64_t> PruneSystemEvents(const core::Context& ctx, Q& q, core::WallTime before);
// Process ids of the database server serving our own database, plus its background
// processes (which belong to no database).
Result<std::vector<int64_t>> DatabasePIDs(const core::Context& ctx, Q& q);

}  // namespace kel::store
