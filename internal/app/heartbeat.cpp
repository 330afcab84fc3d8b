// Heartbeat file, last stop, state watch and event pruning (see heartbeat.hpp).
#include "internal/app/heartbeat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/live/live.hpp"
#include "internal/store/db.hpp"
#include "internal/store/events.hpp"

namespace kel::app {

namespace {

// Used both for reading the file and for parsing it, so a damaged or foreign file can't cost more
// than this.
constexpr size_t kMaxHeartbeatBytes = 4096;

}  // namespace

// The time is a parameter and not read from a clock, because NoteLastStop dates its events in the
// past.
services::Event MakeEvent(std::string_view kind, std::string_view subject, std::string_view event,
                          std::string_view detail, std::string_view user, core::WallTime ts) {
  services::Event e;
  e.ts = ts;
  e.kind = kind;
  e.subject = subject;
  e.event = event;
  e.detail = detail;
  e.username = user;
  return e;
}

// stopUnrecorded is written only when true; DecodeHeartbeat accepts a record without it.
std::string EncodeHeartbeat(const HeartbeatState& s) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Field("lastSeen", core::FormatLocalTime(s.lastSeen)).Field("clean", s.clean);
  if (s.stopUnrecorded) w.Field("stopUnrecorded", true);
  w.EndObject();
  return out;
}

// A missing or null field keeps the default of HeartbeatState, while a wrong type in clean or
// lastSeen, or a time that can't be parsed, voids the whole record. Without a reliable lastSeen
// there is no time to date an event with.
std::optional<HeartbeatState> DecodeHeartbeat(std::string_view text) {
  auto v = core::ParseJSON(text, {.maxDepth = 4, .maxBytes = kMaxHeartbeatBytes});
  if (!v || !v->is_object()) return std::nullopt;
  HeartbeatState s;
  const boost::json::object& o = v->as_object();
  if (const boost::json::value* c = o.if_contains("clean"); c && !c->is_null()) {
    if (!c->is_bool()) return std::nullopt;
    s.clean = c->as_bool();
  }
  if (const boost::json::value* l = o.if_contains("lastSeen"); l && !l->is_null()) {
    if (!l->is_string()) return std::nullopt;
    auto t = core::ParseTime(std::string_view(l->as_string()));
    if (!t) return std::nullopt;
    s.lastSeen = *t;
  }
  // Unlike the two fields above, a wrong type is ignored here and the rest of the record still
  // counts.
  if (const boost::json::value* u = o.if_contains("stopUnrecorded"); u && u->is_bool())
    s.stopUnrecorded = u->as_bool();
  return s;
}

// A failure is only logged, never returned, so a full disk doesn't stop the caller.
void WriteHeartbeat(const std::string& path, bool clean, core::WallTime now,
                    const core::Logger& log, bool stopUnrecorded) {
  // stopUnrecorded has a meaning only for a clean stop, so it is dropped when clean is false.
  const std::string data = EncodeHeartbeat({now, clean, clean && stopUnrecorded});
  // A temporary file renamed over the old one: a crash in the middle of the write (the
  // moment this file exists for) must not leave an empty file that reads as no record.
  const std::string tmp = path + ".tmp";
  Err err;
  // The temporary file sits next to the target because rename can't cross file systems. O_TRUNC
  // clears what an interrupted earlier write may have left.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = Err::Newf("open {}: {}", tmp, std::strerror(errno));
  } else {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A short write counts as a failure: renaming it into place would replace a good record with a
    // cut one.
    if (n != static_cast<ssize_t>(data.size()))
      err = Err::Newf("write {}: {}", tmp, n < 0 ? std::strerror(errno) : "short write");
    // The descriptor is closed even after a failed write, and the first error is the one kept. The
    // rename happens only if both write and close succeeded.
    if (::close(fd) != 0 && !err) err = Err::Newf("close {}: {}", tmp, std::strerror(errno));
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
      err = Err::Newf("rename {}: {}", path, std::strerror(errno));
    // The previous heartbeat stays in place, so the last good lastSeen is still there.
    if (err) ::unlink(tmp.c_str());
  }
  if (err) log.Warn("heartbeat not written", {{"err", err}});
}

// Has to run before the new process writes its first heartbeat, which would overwrite the record.
// The event carries lastSeen: if the last beat was at 10:00:00 and the power then failed, the stop
// is dated 10:00:00, not the time of the restart.
void NoteLastStop(const std::string& path, const RecordFunc& record, std::string_view serverName) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // No file, as on a first start, means nothing to report.
  if (fd < 0) return;
  // One byte more than allowed, so that 4097 bytes read reveals an oversized file, which is then
  // ignored instead of being parsed cut off.
  std::string text(kMaxHeartbeatBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kMaxHeartbeatBytes) return;
  text.resize(got);
  std::optional<HeartbeatState> s = DecodeHeartbeat(text);
  // A zero time means the record held no lastSeen, so an event would have no usable date.
  if (!s || s->lastSeen == core::WallTime{}) return;
  if (!s->clean)
    record(MakeEvent("server", serverName, "stopped_unexpectedly", {}, {}, s->lastSeen));
  else if (s->stopUnrecorded)
    record(MakeEvent("server", serverName, "stopped", {}, {}, s->lastSeen));
}

// Writes at once and then after each pause, always with clean false. A clean record must therefore
// be written after this loop has ended, or a late beat would overwrite it.
void HeartbeatJob(const core::Context& ctx, const std::string& path, const core::Clock& clock,
                  const core::Logger& log) {
  while (!ctx.Done()) {
    WriteHeartbeat(path, false, clock.Now(), log);
    if (!clock.Sleep(ctx, kHeartbeatEvery)) return;
  }
}

// Records changes only, by comparing with the state kept from earlier steps. All events of one
// step carry the same tick.
void StateWatch::Step(const std::vector<live::Status>& statuses, bool dbAnswered,
                      bool loggingPaused, core::WallTime tick) {
  // The views point into statuses, so the set must not outlive this call.
  std::set<std::string_view> present;
  for (const live::Status& st : statuses) present.insert(st.Machine);
  for (const live::Status& st : statuses) {
    // Other statuses are passed over without touching states_: online, something else, then online
    // again records nothing. Such a machine is already in present, so the loop below doesn't take
    // it for removed.
    if (st.Status != live::kOnline && st.Status != live::kOffline && st.Status != live::kDisabled)
      continue;
    // A machine seen for the first time has no entry, so its first status is recorded too.
    auto it = states_.find(st.Machine);
    if (it != states_.end() && it->second == st.Status) continue;
    states_[st.Machine] = st.Status;
    record_(MakeEvent("device", st.Machine, st.Status, st.ErrorCode, {}, tick));
  }
  for (auto it = states_.begin(); it != states_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    // The event is made before the erase, which destroys the key it reads. Once erased, a machine
    // that comes back is recorded as new.
    record_(MakeEvent("device", it->first, live::kDisabled, {}, {}, tick));
    it = states_.erase(it);
  }
  // dbDown_ makes a long outage one "unreachable" event and one "reachable" event, not one for
  // each step.
  if (!dbAnswered && !dbDown_) {
    dbDown_ = true;
    record_(MakeEvent("database", "PostgreSQL", "unreachable", {}, {}, tick));
  } else if (dbAnswered && dbDown_) {
    dbDown_ = false;
    record_(MakeEvent("database", "PostgreSQL", "reachable", {}, {}, tick));
  }
  if (loggingPaused != logPaused_) {
    logPaused_ = loggingPaused;
    record_(
        MakeEvent("service", "logging", loggingPaused ? "paused" : "resumed", "disk", {}, tick));
  }
}

// The first check comes after one full pause, not at the start. The watch lives in this call, so
// its memory of states begins anew each time.
void WatchStates(const core::Context& ctx, const RecordFunc& record, const live::Cache& cache,
                 const PausedFunc& paused, store::Pool& pool, const core::Clock& clock) {
  StateWatch w(record);
  while (clock.Sleep(ctx, kStateWatchEvery)) {
    auto [pctx, cancel] = core::WithTimeout(ctx, std::chrono::seconds(2));
    // Ping returns an error value, so its negation means the database answered. The 2 s limit
    // keeps a hanging database from blocking the loop.
    const bool answered = !pool.Ping(pctx);
    cancel();
    // Ending the context also fails the ping, so without this return a normal shutdown would be
    // recorded as an unreachable database.
    if (ctx.Done()) return;
    // The statuses alone: a copy of every value would be the whole cache again.
    w.Step(cache.Statuses(), answered, paused ? paused() : false, clock.Now());
  }
}

void PruneEventsPass(const core::Context& ctx, store::Q& q, const core::Clock& clock,
                     const core::Logger& log) {
  Result<int64_t> n = store::PruneSystemEvents(ctx, q, clock.Now() - kEventRetention);
  if (!n) {
    // A failure caused by the shutdown itself is not worth a warning.
    if (!ctx.Done()) log.Warn("removing old system events", {{"err", n.err()}});
    return;
  }
  if (*n > 0) log.Info("old system events removed", {{"count", *n}});
}

// The first pass runs at once, so a server restarted often still prunes. A failed pass is simply
// tried again after the next pause.
void PruneEvents(const core::Context& ctx, store::Q& q, const core::Clock& clock,
                 const core::Logger& log) {
  while (!ctx.Done()) {
    PruneEventsPass(ctx, q, clock, log);
    if (!clock.Sleep(ctx, kPruneEvery)) return;
  }
}

}  // namespace kel::app
