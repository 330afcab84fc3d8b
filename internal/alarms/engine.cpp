// The alarm engine's evaluation, transitions, acknowledgement, shelving, ordering and
// run loop. The write side (states, history, back-off) is persist.cpp.
#include "internal/alarms/engine.hpp"

#include <algorithm>
#include <charconv>

#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/decode/value.hpp"

namespace kel::alarms {
namespace {

using namespace std::chrono_literals;

// Turns live values and machine states into alarms and keeps at most one state per definition,
// under a key made from its id. A pass evaluates the enabled definitions, then removes alarms
// whose definition or target is gone and ends shelvings that ran out. Transitions change the
// state, report an event and call persist; raise, clear and Shelve report first, while Ack stores
// first so that it can be undone. They share the maps under one mutex, and the change callback is
// fetched under that lock but called after it.
constexpr core::Duration kMaxShelve = 24h;
constexpr std::string_view kRemovedNote = "alarm definition removed or disabled";
constexpr std::string_view kAutoAckNote =
    "acknowledged automatically: alarm definition removed or disabled";

std::string keyOf(int64_t defID) { return "def:" + std::to_string(defID); }

// The definition id of a key; 0 when it does not read.
int64_t defIDOf(std::string_view key) {
  // The prefix test must come first: substr(4) throws on a text shorter than four characters,
  // while substr(0, 4) does not.
  if (key.substr(0, 4) != "def:") return 0;
  int64_t id = 0;
  std::string_view rest = key.substr(4);
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  // The whole rest has to be digits of one number: "def:12" gives 12, but "def:12x" stops before
  // the end and gives 0, as do "def:" and a number too large for 64 bits.
  if (ec != std::errc() || p != rest.data() + rest.size()) return 0;
  return id;
}

// The value as JSON text; empty when it has no JSON form.
std::string valueJSON(const decode::Value& v) {
  std::string out;
  core::JsonWriter w(out);
  // Whatever was written to out before the failure is dropped. Callers get an empty text, which
  // WriteFields turns into null.
  if (!decode::WriteJSON(w, v)) return {};
  return out;
}

// Plain decimals, the fewest digits that read back, never an exponent.
std::string plainNumber(double d) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 characters after it. 400 holds both, with a sign.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

std::string_view sign(std::string_view cond) {
  if (cond == "gt") return ">";
  if (cond == "ge") return "≥";
  if (cond == "lt") return "<";
  if (cond == "le") return "≤";
  if (cond == "eq") return "=";
  return "≠";
}

// The message for a definition without one of its own. With "gt", 80 and unit "°C" it reads "> 80
// °C"; without a unit the trailing space is left out too.
std::string composed(const Def& d, std::string_view unit) {
  if (d.Condition == "bad") return "Bad quality: the value cannot be read";
  std::string m = std::string(sign(d.Condition)) + " " + plainNumber(d.Setpoint);
  if (!unit.empty()) m += " " + std::string(unit);
  return m;
}

// Whether the condition is met. The deadband counts only while the alarm is active, so it delays
// clearing and not raising. With "gt", setpoint 80 and deadband 5, an alarm raises above 80, still
// holds at 76 (76 > 75) and clears at 75. "eq" and "ne" ignore the deadband.
bool holds(const Def& d, double v, bool active) {
  const double s = d.Setpoint;
  const double db = active ? d.Deadband : 0;
  if (d.Condition == "gt") return v > s - db;
  if (d.Condition == "ge") return v >= s - db;
  if (d.Condition == "lt") return v < s + db;
  if (d.Condition == "le") return v <= s + db;
  if (d.Condition == "eq") return v == s;
  return v != s;  // ne
}

class CacheSource final : public LiveSource {
 public:
  explicit CacheSource(const live::Cache& c) : c_(c) {}
  std::optional<live::Value> Latest(int64_t id) const override { return c_.Latest(id); }
  std::optional<live::Status> MachineStatus(int64_t id) const override {
    return c_.MachineStatus(id);
  }

 private:
  // A reference, not a copy: the cache has to outlive this object.
  const live::Cache& c_;
};

// Writes nothing when the time is not set, so the key is missing rather than null.
void writeTime(core::JsonWriter& w, std::string_view key, const std::optional<core::WallTime>& t) {
  if (t) w.Field(key, core::FormatTime(*t));
}

}  // namespace

std::unique_ptr<LiveSource> FromCache(const live::Cache& c) {
  return std::make_unique<CacheSource>(c);
}

const kel::Err& ErrAlarmNotFound() {
  // One static object for the whole process, because callers recognise this refusal by identity;
  // building a new error with the same code would not match.
  static const kel::Err e = core::E("NOT_FOUND", "This alarm is no longer active.");
  return e;
}

void WriteFields(core::JsonWriter& w, const Alarm& a) {
  w.Field("key", a.Key).Field("kind", a.Kind);
  // 0 means that there is no such id, and the key is left out. machineId below is written even
  // when it is 0.
  if (a.DefID != 0) w.Field("defId", a.DefID);
  if (a.TagID != 0) w.Field("tagId", a.TagID);
  w.Field("machineId", a.MachineID)
      .Field("source", a.Source)
      .Field("name", a.Name)
      .Field("message", a.Message)
      .Field("priority", a.Priority)
      .Field("category", a.Category)
      .Field("active", a.Active)
      .Field("acked", a.Acked)
      .Field("activeAt", core::FormatTime(a.ActiveAt));
  writeTime(w, "clearedAt", a.ClearedAt);
  writeTime(w, "ackedAt", a.AckedAt);
  if (!a.AckedBy.empty()) w.Field("ackedBy", a.AckedBy);
  if (!a.AckNote.empty()) w.Field("ackNote", a.AckNote);
  writeTime(w, "shelvedUntil", a.ShelvedUntil);
  if (!a.ShelvedBy.empty()) w.Field("shelvedBy", a.ShelvedBy);
  // Value is JSON text already, so it goes in raw; writing it as a string would quote it a second
  // time. An empty text would leave the key without a value, hence null.
  w.Key("value").Raw(a.Value.empty() ? std::string_view("null") : std::string_view(a.Value));
}

void WriteJSON(core::JsonWriter& w, const Alarm& a) {
  w.BeginObject();
  WriteFields(w, a);
  w.EndObject();
}

std::string ListJSON(const std::vector<Alarm>& list) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const Alarm& a : list) WriteJSON(w, a);
  w.EndArray();
  return out;
}

// A missing logger or clock gets a default, but db, live and snapshot are taken as given. Without
// live the engine sees no values at all; without snapshot a pass evaluates no definition.
Engine::Engine(EngineDeps d)
    : db_(d.db),
      live_(d.live),
      snapshot_(std::move(d.snapshot)),
      log_((d.log.Valid() ? d.log : core::DefaultLogger()).With({{"module", "alarms"}})),
      clock_(d.clock ? d.clock : &core::RealClock()) {}

Engine::~Engine() = default;

std::unique_ptr<Engine> Engine::New(store::Q& db, const live::Cache& cache,
                                    const catalog::Catalog& cat, core::Logger log) {
  std::unique_ptr<LiveSource> src = FromCache(cache);
  EngineDeps d;
  d.db = &db;
  d.live = src.get();
  // The catalogue is captured by reference and asked again on every pass, so it must outlive the
  // engine, as must the database and the cache.
  d.snapshot = [&cat] { return cat.Snapshot(); };
  d.log = std::move(log);
  auto e = std::make_unique<Engine>(std::move(d));
  // Moving the unique_ptr does not move the object it owns, so the raw pointer already handed over
  // in d.live stays valid and now lives as long as the engine.
  e->ownLive_ = std::move(src);
  return e;
}

void Engine::SetNotifier(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  notify_ = std::move(fn);
}

void Engine::OnTransition(TransitionListener fn) {
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(fn));
}

void Engine::DefsChanged() { reload_.Post(); }

// Needs mu_. Hands out the notifier at most once per change: the flag is reset here, and an empty
// function comes back when nothing changed. The caller runs the result after unlocking, so that a
// notifier may call List or Get without locking mu_ twice.
std::function<void()> Engine::takeCallback() {
  bool was = changed_;
  changed_ = false;
  return was ? notify_ : std::function<void()>();
}

// --- The pass ---------------------------------------------------------------------

void Engine::Evaluate(const core::Context& ctx) {
  std::shared_ptr<const catalog::Snapshot> snap = snapshot_ ? snapshot_() : nullptr;
  const core::WallTime now = clock_->Now();
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    // Comes before the evaluation, so writes left from earlier passes get their turn before this
    // pass adds new ones.
    retryWrites(ctx);
    // Without a snapshot nothing can be said about tags and machines, so both evaluation and
    // removal are skipped and alarms stay. Shelvings still run out below.
    if (snap) {
      for (const auto& [id, d] : defs_) {
        if (!d.Enabled) continue;
        if (d.Condition == "comm")
          evalMachine(d, *snap, now, ctx);
        else
          evalTag(d, *snap, now, ctx);
      }
      // Orphans: definitions gone or disabled, or targets gone from the catalogue.
      std::vector<std::string> orphans;
      // The keys are gathered first because remove erases from states_, which would invalidate the
      // iterator of this loop.
      for (const auto& [key, a] : states_) {
        auto it = defs_.find(defIDOf(key));
        bool gone = it == defs_.end() || !it->second.Enabled;
        if (!gone) {
          const Def& d = it->second;
          if (d.Condition == "comm") {
            gone = snap->Machine(d.MachineID) == nullptr;
          } else {
            const catalog::Tag* t = snap->Tag(d.TagID);
            gone = t == nullptr || snap->Machine(t->MachineID) == nullptr;
          }
        }
        if (gone) orphans.push_back(key);
      }
      for (const std::string& k : orphans) remove(ctx, k);
    }
    std::vector<std::string> ended;
    // The end instant itself counts as over, which matches Alarm::Shelved, where the time must be
    // strictly before the end.
    for (const auto& [key, a] : states_)
      if (a.ShelvedUntil && *a.ShelvedUntil <= now) ended.push_back(key);
    for (const std::string& k : ended) {
      Alarm& a = states_[k];
      a.ShelvedUntil.reset();
      a.ShelvedBy.clear();
      // Reported before persist, which may drop the entry when the alarm is also cleared and
      // acknowledged; a would then refer to nothing.
      event(ctx, a, "unshelve", "", "shelving time ended");
      persist(ctx, k);
    }
    cb = takeCallback();
  }
  if (cb) cb();
}

// Evaluates one definition that watches a tag. The outcome is one of three: raise, clear, or leave
// the state alone when there is no usable number.
void Engine::evalTag(const Def& d, const catalog::Snapshot& snap, core::WallTime now,
                     const core::Context& ctx) {
  const catalog::Tag* t = snap.Tag(d.TagID);
  if (!t) return;  // the orphan step removes the alarm
  const std::string key = keyOf(d.ID);
  const catalog::Machine* m = snap.Machine(t->MachineID);
  if (!m || !m->Enabled) {
    clear(ctx, key, nullptr, now);
    return;
  }
  std::optional<live::Value> v = live_ ? live_->Latest(d.TagID) : std::nullopt;
  auto st = states_.find(key);
  const bool active = st != states_.end() && st->second.Active;

  bool cond = false;
  std::string value = "null";
  if (d.Condition == "bad") {
    // For "bad" a missing value counts like any quality other than good, so the condition holds
    // and the alarm carries "null" as its value.
    cond = !v || v->Q != live::kGood;
    if (v) value = valueJSON(v->V);
  } else {
    std::optional<double> n;
    if (v && v->Q == live::kGood) n = decode::NumberOf(v->V);
    // No good value, or one that is not a number, neither raises nor clears. It does restart the
    // on-delay, since the condition was not seen to hold throughout.
    if (!n) {
      since_.erase(key);
      return;
    }
    value = valueJSON(v->V);
    // A NaN makes the ordered comparisons false, so for "gt" it clears an active alarm instead of
    // keeping it.
    cond = holds(d, *n, active);
  }
  if (!cond) {
    since_.erase(key);
    clear(ctx, key, &value, now);
    return;
  }
  // An alarm that is already active keeps the value and message of its raise.
  if (active) return;
  if (d.DelayMs > 0) {
    auto it = since_.find(key);
    // The first pass that sees the condition only starts the timer. With a delay of 5000 ms and a
    // pass every 500 ms, the first sight at 0 s raises at 5.0 s, because exactly the full delay is
    // no longer "less than".
    if (it == since_.end()) {
      since_.emplace(key, now);
      return;
    }
    if (now - it->second < std::chrono::milliseconds(d.DelayMs)) return;
  }
  since_.erase(key);
  raise(ctx, d, snap, std::move(value), nullptr, now);
}

void Engine::evalMachine(const Def& d, const catalog::Snapshot& snap, core::WallTime now,
                         const core::Context& ctx) {
  const std::string key = keyOf(d.ID);
  const catalog::Machine* m = snap.Machine(d.MachineID);
  if (!m || !m->Enabled) {
    clear(ctx, key, nullptr, now);
    return;
  }
  std::optional<live::Status> st = live_ ? live_->MachineStatus(d.MachineID) : std::nullopt;
  // No status yet says nothing about the machine, so the alarm stays as it is. The same goes for a
  // status that is neither offline nor online.
  if (!st) return;
  if (st->Status == live::kOffline) {
    std::string v;
    core::JsonWriter w(v);
    // Written through the JSON writer so that the code becomes a quoted string, such as
    // "E_TIMEOUT" with its quotes.
    w.String(st->ErrorCode);
    raise(ctx, d, snap, std::move(v), &st->ErrorCode, now);
  } else if (st->Status == live::kOnline) {
    clear(ctx, key, nullptr, now);
  }
}

// --- Transitions ------------------------------------------------------------------

void Engine::raise(const core::Context& ctx, const Def& d, const catalog::Snapshot& snap,
                   std::string value, const std::string* errorCode, core::WallTime now) {
  const std::string key = keyOf(d.ID);
  auto it = states_.find(key);
  // evalMachine calls this on every pass while the machine is offline, so an active alarm must end
  // here or each pass would record another event.
  if (it != states_.end() && it->second.Active) return;
  // Creates the entry, or takes over one that was cleared but not yet gone. The shelving fields
  // are not touched below, so an alarm that comes back while shelved stays shelved.
  Alarm& a = states_[key];
  a.Key = key;
  a.DefID = d.ID;
  a.Name = d.Name;
  a.Priority = d.Priority;
  a.Category = std::string(d.categoryOr());
  if (d.Condition == "comm") {
    const catalog::Machine* m = snap.Machine(d.MachineID);
    const std::string name = m ? m->Name : std::string();
    a.Kind = "comm";
    a.TagID = 0;
    a.MachineID = d.MachineID;
    a.Source = name;
    a.Message = d.Message;
    if (a.Message.empty()) {
      a.Message = name + " is not answering";
      if (errorCode && !errorCode->empty()) a.Message += " (" + *errorCode + ")";
    }
  } else {
    const catalog::Tag* t = snap.Tag(d.TagID);
    a.Kind = "tag";
    a.TagID = d.TagID;
    a.MachineID = t ? t->MachineID : 0;
    a.Source = t ? t->Path : std::string();
    a.Message = d.Message.empty() ? composed(d, t ? std::string_view(t->Unit) : "") : d.Message;
  }
  a.Active = true;
  // A new occurrence needs its own acknowledgement, so everything left from the previous one is
  // wiped, including who acknowledged it and why.
  a.Acked = false;
  a.ActiveAt = now;
  a.ClearedAt.reset();
  a.AckedAt.reset();
  a.AckedBy.clear();
  a.AckNote.clear();
  a.Value = std::move(value);
  event(ctx, a, "active", "", "");
  persist(ctx, key);
}

// Ends the active phase and keeps the entry, which operators still see until it is acknowledged. A
// null value keeps the one from the raise. An unknown key or an inactive alarm is ignored, so
// passes may call this repeatedly.
void Engine::clear(const core::Context& ctx, const std::string& key, const std::string* value,
                   core::WallTime now) {
  auto it = states_.find(key);
  if (it == states_.end() || !it->second.Active) return;
  Alarm& a = it->second;
  a.Active = false;
  a.ClearedAt = now;
  if (value) a.Value = *value;
  event(ctx, a, "clear", "", "");
  persist(ctx, key);
}

// Takes an alarm out for good, closing its history first: a clear if it was active and an
// acknowledgement by "system" if nobody gave one. The key must not refer to the string inside
// states_, because it is still used after the entry is erased.
void Engine::remove(const core::Context& ctx, const std::string& key) {
  auto it = states_.find(key);
  if (it == states_.end()) return;
  Alarm& a = it->second;
  if (a.Active) {
    a.Active = false;
    a.ClearedAt = clock_->Now();
    event(ctx, a, "clear", "", kRemovedNote);
  }
  if (!a.Acked) {
    a.Acked = true;
    a.AckedAt = clock_->Now();
    a.AckedBy = "system";
    event(ctx, a, "ack", "system", kAutoAckNote);
  }
  states_.erase(it);
  since_.erase(key);
  changed_ = true;
  // With the entry gone from states_, persist has no state left to store under this key.
  persist(ctx, key);
}

void Engine::event(const core::Context& ctx, const Alarm& a, std::string_view kind,
                   std::string_view user, std::string_view note) {
  pendingEvent e;
  e.ts = clock_->Now();
  e.key = a.Key;
  e.kind = std::string(kind);
  e.priority = a.Priority;
  e.source = a.Source;
  e.name = a.Name;
  e.message = a.Message;
  e.value = a.Value;
  e.user = std::string(user);
  e.note = std::string(note);
  e.category = std::string(a.categoryOr());
  writeEvent(ctx, std::move(e));
  if (kind == "active")
    log_.WarnCtx(ctx, "alarm",
                 {{"source", a.Source},
                  {"name", a.Name},
                  {"priority", a.Priority},
                  {"value", a.Value.empty() ? std::string("null") : a.Value}});
  // Listeners run with mu_ held, so one that calls a locking method of this engine would lock the
  // same mutex twice. Each gets its own copy of the alarm.
  for (const TransitionListener& l : listeners_) {
    Alarm copy = a;
    l(copy, kind);
  }
}

// --- Operators --------------------------------------------------------------------

std::vector<Alarm> Engine::List() const {
  std::vector<Alarm> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(states_.size());
    for (const auto& [k, a] : states_) out.push_back(a);
  }
  // Sorting works on the copies and needs no lock. Each rule decides only when the ones before it
  // tie, so an unacknowledged alarm of priority 4 comes before an acknowledged one of priority 1.
  std::sort(out.begin(), out.end(), [](const Alarm& a, const Alarm& b) {
    if (a.Active != b.Active) return a.Active;
    if (a.Acked != b.Acked) return !a.Acked;
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.ActiveAt > b.ActiveAt;
  });
  return out;
}

std::optional<Alarm> Engine::Get(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = states_.find(std::string(key));
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

kel::Err Engine::Ack(const core::Context& ctx, std::string_view key, std::string_view user,
                     std::string_view note) {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    const std::string k(key);
    auto it = states_.find(k);
    if (it == states_.end()) return ErrAlarmNotFound();
    // A second acknowledgement succeeds without any effect: the first user, time and note stay.
    if (it->second.Acked) return {};
    // Kept for the rollback, together with whether a write of this key was already pending.
    const Alarm before = it->second;
    const bool wasDirty = dirty_.contains(k);
    Alarm& a = it->second;
    a.Acked = true;
    a.AckedAt = clock_->Now();
    a.AckedBy = std::string(user);
    a.AckNote = std::string(note);
    // Copied before persist, since acknowledging a cleared alarm can drop its entry and leave a
    // dangling.
    const Alarm after = a;
    if (kel::Err e = persist(ctx, k)) {
      states_[k] = before;
      // Only the pending mark of this attempt is taken back. If the key was dirty before, an
      // earlier state still waits to be stored and the mark must stay.
      if (!wasDirty) dirty_.erase(k);
      return kel::Err::Of(core::Error(
          "DATABASE_UNAVAILABLE",
          "The acknowledgement could not be stored (the database is not answering). Try again.", {},
          {}, e));
    }
    // Only reached once the state is stored, so a refused acknowledgement leaves no trace in the
    // history or with the listeners.
    event(ctx, after, "ack", user, note);
    // The notifier is called directly for this change; resetting the flag keeps the next pass from
    // announcing it again.
    changed_ = false;
    cb = notify_;
  }
  if (cb) cb();
  return {};
}

kel::Err Engine::Shelve(const core::Context& ctx, std::string_view key, std::string_view user,
                        core::Duration d, std::string_view note) {
  // Exactly 24 hours is accepted, and 0 passes through as the request to unshelve.
  if (d > kMaxShelve || d < core::Duration(0))
    return core::E("VALIDATION_FAILED", "Shelve for at most 24 hours.");
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    const std::string k(key);
    auto it = states_.find(k);
    if (it == states_.end()) return ErrAlarmNotFound();
    Alarm& a = it->second;
    if (d > core::Duration(0)) {
      // Shelving an alarm again replaces the end and the user; the new time counts from now and is
      // not added to the old.
      a.ShelvedUntil = clock_->Now() + std::chrono::duration_cast<core::WallTime::duration>(d);
      a.ShelvedBy = std::string(user);
      event(ctx, a, "shelve", user, note);
    } else {
      if (!a.ShelvedUntil) return {};
      a.ShelvedUntil.reset();
      a.ShelvedBy.clear();
      event(ctx, a, "unshelve", user, note);
    }
    persist(ctx, k);  // a failure is retried by the next pass
    changed_ = false;
    cb = notify_;
  }
  if (cb) cb();
  return {};
}

// --- Reload and the loop ----------------------------------------------------------

void Engine::applyDefsLocked(const core::Context& ctx, std::vector<Def> defs) {
  defs_.clear();
  // emplace keeps the first of two definitions with the same id.
  for (Def& d : defs) defs_.emplace(d.ID, std::move(d));
  std::vector<std::string> dropped;
  for (const auto& [key, a] : states_) {
    auto it = defs_.find(defIDOf(key));
    if (it == defs_.end() || !it->second.Enabled) dropped.push_back(key);
  }
  // The change flag set by remove is not consumed here, so the notifier hears of these removals at
  // the next pass.
  for (const std::string& k : dropped) remove(ctx, k);
}

void Engine::ApplyDefs(const core::Context& ctx, std::vector<Def> defs) {
  std::lock_guard lk(mu_);
  applyDefsLocked(ctx, std::move(defs));
}

void Engine::Run(const core::Context& ctx) {
  // A failed load does not stop the service; the loop goes on with the definitions in force.
  if (kel::Err e = Load(ctx)) log_.ErrorCtx(ctx, "reload alarm states", {{"err", e}});
  core::WallTime next = clock_->Now() + kPassEvery;
  // After a failed read of the definitions the reload waits for the next pass, so a
  // database that refuses at once does not spin the loop.
  bool retryReload = false;
  while (!ctx.Done()) {
    core::Duration wait = next - clock_->Now();
    if (retryReload) {
      // Changes told meanwhile wait too: the pass retries the reload for all of them.
      if (wait > core::Duration(0)) (void)clock_->Sleep(ctx, wait);
    } else if (wait > core::Duration(0) && reload_.WaitFor(ctx, *clock_, wait)) {
      auto defs = ListDefs(ctx, *db_);
      if (!defs) {
        // A read that failed because the service is stopping is not worth an error in the log.
        if (ctx.Done()) return;
        log_.ErrorCtx(ctx, "reload alarm definitions", {{"err", defs.err()}});
        retryReload = true;
        continue;
      }
      ApplyDefs(ctx, std::move(*defs));
      // New definitions take effect at once. The extra pass leaves next alone, so the regular
      // rhythm is unchanged.
      Evaluate(ctx);
      continue;
    }
    if (ctx.Done()) return;
    Evaluate(ctx);
    if (retryReload) {
      retryReload = false;
      // Posting after the pass makes the next round try the reload again, at most once per pass
      // while the database fails.
      reload_.Post();
    }
    next += kPassEvery;
    // A late loop does not make up for missed passes. If next was 1.0 s and the pass ends at 1.7
    // s, 1.5 s is already over and the next pass falls at 2.2 s.
    if (next <= clock_->Now()) next = clock_->Now() + kPassEvery;
  }
}

size_t Engine::QueuedEvents() const {
  std::lock_guard lk(mu_);
  return retryEvents_.size();
}

size_t Engine::DirtyStates() const {
  std::lock_guard lk(mu_);
  return dirty_.size();
}

}  // namespace kel::alarms
