// The alarm engine: evaluates every enabled definition against the live cache and the
// catalogue twice a second, raises, clears, acknowledges, shelves and removes alarms,
// writes their state and history (persist.cpp) and tells its listeners.
//
// Thread-safety: every public method may be called from any thread. One mutex
// serialises evaluation, Ack, Shelve, List, Get and the reloads; database writes and
// the transition listeners run under it, the change callback after it is released.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/alarms/defs.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/live/live.hpp"
#include "internal/store/db.hpp"

namespace kel::catalog {
class Catalog;
class Snapshot;
}  // namespace kel::catalog
namespace kel::core {
class JsonWriter;
}

namespace kel::alarms {

// The state of one alarm that is not normal.
struct Alarm {
  std::string Key;   // "def:" and the definition id
  std::string Kind;  // "tag" or "comm"
  int64_t DefID = 0;
  int64_t TagID = 0;
  int64_t MachineID = 0;
  std::string Source;  // "machine.tag", or the machine's name
  std::string Name;
  std::string Message;
  int Priority = 0;
  std::string Category;
  bool Active = false;
  bool Acked = false;
  core::WallTime ActiveAt{};
  std::optional<core::WallTime> ClearedAt;
  std::optional<core::WallTime> AckedAt;
  std::string AckedBy;
  std::string AckNote;
  std::optional<core::WallTime> ShelvedUntil;
  std::string ShelvedBy;
  // The value at the last raise or clear as JSON text: "null" when there was none, empty
  // when it has no JSON form (a NaN); both are written as null.
  std::string Value = "null";

  std::string_view categoryOr() const {
    return Category.empty() ? std::string_view("alarm") : std::string_view(Category);
  }
  bool Shelved(core::WallTime t) const { return ShelvedUntil && t < *ShelvedUntil; }
};

// The fields of a in order, without the braces, so callers can add their own.
void WriteFields(core::JsonWriter& w, const Alarm& a);
void WriteJSON(core::JsonWriter& w, const Alarm& a);
// The list as a JSON array.
std::string ListJSON(const std::vector<Alarm>& list);

// What the engine reads of the live cache; the cache's own lock covers each call.
class LiveSource {
 public:
  virtual ~LiveSource() = default;
  virtual std::optional<live::Value> Latest(int64_t tagID) const = 0;
  virtual std::optional<live::Status> MachineStatus(int64_t machineID) const = 0;
};

// The live cache as a LiveSource; c must outlive it.
std::unique_ptr<LiveSource> FromCache(const live::Cache& c);

using SnapshotFunc = std::function<std::shared_ptr<const catalog::Snapshot>()>;
using TransitionListener = std::function<void(const Alarm&, std::string_view kind)>;

struct EngineDeps {
  store::Q* db = nullptr;
  const LiveSource* live = nullptr;
  SnapshotFunc snapshot;
  core::Logger log;                    // none: the default logger; module=alarms is added
  const core::Clock* clock = nullptr;  // none: the real clock
};

// The engine's refusals, compared by identity.
const kel::Err& ErrAlarmNotFound();  // NOT_FOUND "This alarm is no longer active."
const kel::Err& ErrBackoff();        // the database failed moments ago
inline constexpr size_t kMaxQueuedEvents = 10000;

class Engine {
 public:
  explicit Engine(EngineDeps d);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine of the server: over db, the cache and the catalogue, on the real clock.
  static std::unique_ptr<Engine> New(store::Q& db, const live::Cache& cache,
                                     const catalog::Catalog& cat, core::Logger log);

  void SetNotifier(std::function<void()> fn);
  void OnTransition(TransitionListener fn);

  // Reads every definition and every stored state and replaces both; nothing is
  // replaced on an error.
  kel::Err Load(const core::Context& ctx);
  // The service loop: a pass every 500 ms, a reload on DefsChanged, until ctx ends.
  void Run(const core::Context& ctx);
  // Asks the loop to read the definitions again; never waits.
  void DefsChanged();
  // One evaluation pass.
  void Evaluate(const core::Context& ctx);
  // The reload's second half: defs replace the definitions in force, and the alarms of
  // definitions that went or were disabled are removed. Does not evaluate.
  void ApplyDefs(const core::Context& ctx, std::vector<Def> defs);

  // Copies: active first, then unacknowledged, priority 1 first, newest first.
  std::vector<Alarm> List() const;
  std::optional<Alarm> Get(std::string_view key) const;
  kel::Err Ack(const core::Context& ctx, std::string_view key, std::string_view user,
               std::string_view note);
  // A duration of 0 unshelves; at most 24 h.
  kel::Err Shelve(const core::Context& ctx, std::string_view key, std::string_view user,
                  core::Duration d, std::string_view note);

  // For tests and diagnostics: events waiting to be stored, and states to be written.
  size_t QueuedEvents() const;
  size_t DirtyStates() const;

  static constexpr core::Duration kPassEvery = std::chrono::milliseconds(500);

 private:
  struct pendingEvent {
    core::WallTime ts;
    std::string key, kind;
    int priority = 0;
    std::string source, name, message;
    std::string value;  // JSON text; empty: NULL
    std::string user, note, category;
  };

  // --- under mu_ (engine.cpp) ---
  void evalTag(const Def& d, const catalog::Snapshot& snap, core::WallTime now,
               const core::Context& ctx);
  void evalMachine(const Def& d, const catalog::Snapshot& snap, core::WallTime now,
                   const core::Context& ctx);
  void raise(const core::Context& ctx, const Def& d, const catalog::Snapshot& snap,
             std::string value, const std::string* errorCode, core::WallTime now);
  void clear(const core::Context& ctx, const std::string& key, const std::string* value,
             core::WallTime now);
  void remove(const core::Context& ctx, const std::string& key);
  void event(const core::Context& ctx, const Alarm& a, std::string_view kind, std::string_view user,
             std::string_view note);
  void applyDefsLocked(const core::Context& ctx, std::vector<Def> defs);
  std::function<void()> takeCallback();

  // --- under mu_ (persist.cpp) ---
  Result<store::CommandTag> exec(const core::Context& ctx, std::string_view sql,
                                 const store::Args& args);
  kel::Err persist(const core::Context& ctx, const std::string& key);
  kel::Err insertEvent(const core::Context& ctx, const pendingEvent& e);
  void writeEvent(const core::Context& ctx, pendingEvent e);
  void retryWrites(const core::Context& ctx);
  void logWriteErr(const kel::Err& err, std::string_view msg,
                   std::initializer_list<core::Attr> attrs) const;

  store::Q* db_;
  const LiveSource* live_;
  std::unique_ptr<LiveSource> ownLive_;
  SnapshotFunc snapshot_;
  core::Logger log_;
  const core::Clock* clock_;
  live::Signal reload_;

  mutable std::mutex mu_;
  std::unordered_map<int64_t, Def> defs_;
  std::unordered_map<std::string, Alarm> states_;
  std::unordered_map<std::string, core::WallTime> since_;
  std::function<void()> notify_;
  bool changed_ = false;
  std::vector<TransitionListener> listeners_;
  std::deque<pendingEvent> retryEvents_;
  std::set<std::string> dirty_;
  core::WallTime backoffUntil_{};
};

}  // namespace kel::alarms
