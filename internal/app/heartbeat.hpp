// What the server keeps of its own life and the plant's in the system events: the
// heartbeat file (refreshed while running, marked clean by an orderly stop), the check
// of the last stop at start, the state watch over machines, the database and the disk
// pause of data-table logging, and the pruning of year-old events.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"
#include "internal/services/events.hpp"

namespace kel::live {
class Cache;
struct Status;
}  // namespace kel::live
namespace kel::store {
class Q;
class Pool;
}  // namespace kel::store

namespace kel::app {

inline constexpr std::string_view kHeartbeatFile = "heartbeat.json";
inline constexpr core::Duration kHeartbeatEvery = std::chrono::seconds(15);
inline constexpr core::Duration kStateWatchEvery = std::chrono::seconds(3);
inline constexpr core::Duration kPruneEvery = std::chrono::hours(24);
inline constexpr core::Duration kEventRetention = std::chrono::hours(24 * 365);

using RecordFunc = std::function<void(services::Event)>;

// A system event; ts zero means the time it is recorded.
services::Event MakeEvent(std::string_view kind, std::string_view subject, std::string_view event,
                          std::string_view detail = {}, std::string_view user = {},
                          core::WallTime ts = {});

// The content of heartbeat.json.
struct HeartbeatState {
  core::WallTime lastSeen{};
  bool clean = false;
  // A clean stop whose "stopped" event could not be stored (the database was away):
  // the next start records it.
  bool stopUnrecorded = false;
};

// {"lastSeen":"<RFC 3339, up to nine fraction digits, local offset>","clean":<bool>},
// with "stopUnrecorded":true behind them only when it is set.
std::string EncodeHeartbeat(const HeartbeatState& s);
// None when text is not such an object (a lastSeen that does not read as a time too).
std::optional<HeartbeatState> DecodeHeartbeat(std::string_view text);

// Replaces the file whole (0644) through a temporary file beside it, so that a crash
// never leaves it empty; a failure logs warn "heartbeat not written" and nothing else
// happens.
void WriteHeartbeat(const std::string& path, bool clean, core::WallTime now,
                    const core::Logger& log, bool stopUnrecorded = false);

// At start, before the recorder's writer runs: when the file reads and is not clean,
// records "stopped_unexpectedly" for serverName dated its lastSeen; when it is clean
// but its stop was not recorded, records that "stopped" dated its lastSeen. Nothing
// for a missing, unreadable or damaged file, and the file is left as it is.
void NoteLastStop(const std::string& path, const RecordFunc& record, std::string_view serverName);

// The heartbeat job: clean = false at once and every period until ctx ends.
void HeartbeatJob(const core::Context& ctx, const std::string& path, const core::Clock& clock,
                  const core::Logger& log);

// The memory of the state watch; one per job run.
class StateWatch {
 public:
  explicit StateWatch(RecordFunc record) : record_(std::move(record)) {}
  // One tick: device events for changed machine states, "disabled" for machines gone
  // from the statuses, "unreachable"/"reachable" when the database changes, and
  // "paused"/"resumed" when the logging pause changes. Events carry tick.
  void Step(const std::vector<live::Status>& statuses, bool dbAnswered, bool loggingPaused,
            core::WallTime tick);

 private:
  RecordFunc record_;
  std::map<std::string, std::string, std::less<>> states_;
  bool dbDown_ = false;
  bool logPaused_ = false;
};

// The pause flag of data-table logging; empty: no data-table logging (never paused).
using PausedFunc = std::function<bool()>;

// The state-watch job: a tick every 3 s, the first 3 s after start: ping (2 s), then
// the machine statuses of the whole cache, then Step.
void WatchStates(const core::Context& ctx, const RecordFunc& record, const live::Cache& cache,
                 const PausedFunc& paused, store::Pool& pool, const core::Clock& clock);

// One pass of the pruning: events older than 365 days go; warn "removing old system
// events" on a failure while ctx lives, info "old system events removed" with count.
void PruneEventsPass(const core::Context& ctx, store::Q& q, const core::Clock& clock,
                     const core::Logger& log);
// The pruning job: a pass at once, then one 24 h after the end of each pass.
void PruneEvents(const core::Context& ctx, store::Q& q, const core::Clock& clock,
                 const core::Logger& log);

}  // namespace kel::app
