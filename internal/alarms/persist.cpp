// The engine's write side: the state of every alarm that is not normal (alarm_state)
// and the history (alarm_events). Every statement has a short time-out and a failure
// opens a back-off without statements; failed state writes are remembered by key and
// failed events queued in order, both retried at the start of every pass. All of it
// runs under the engine's lock.
#include <boost/json.hpp>

#include "internal/alarms/engine.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/db.hpp"

namespace kel::alarms {
namespace {

using namespace std::chrono_literals;

// Applies to one statement, not to a whole pass: a pass that writes five rows gives each of them
// its own 3 s. Because the engine's lock is held meanwhile, this also bounds how long one hanging
// statement can block other users of the engine.
constexpr core::Duration kStatementTimeout = 3s;
// Counted from the moment the failed statement returned, so a statement that used up its full 3 s
// is still followed by 2 s without any.
constexpr core::Duration kBackoff = 2s;

// Stands in for a database error when an event was not even tried. It differs from ErrBackoff, so
// logWriteErr does log it.
const kel::Err& errEarlierWaiting() {
  static const kel::Err e = kel::Err::New("earlier alarm events still waiting to be stored");
  return e;
}

// An empty text is not valid JSON and the ::jsonb cast would reject it, so it is stored as SQL
// NULL. The text "null" passes through and becomes a JSON null, which is a different column value.
store::Arg jsonArg(const std::string& v) {
  if (v.empty()) return store::Arg(nullptr);
  return store::Arg(v);
}

// Id 0 means "no such reference" in memory and NULL in the table; the COALESCE calls in Load turn
// it back into 0.
store::Arg idArg(int64_t id) { return id == 0 ? store::Arg(nullptr) : store::Arg(id); }

}  // namespace

const kel::Err& ErrBackoff() {
  static const kel::Err e = kel::Err::New("database failed moments ago; write queued for retry");
  return e;
}

// The gate for the engine's state and event writes. Any failure, not only a lost connection, opens
// the back-off. If a statement fails at 10.0 s, a call at 11.9 s gets ErrBackoff without touching
// the database and one at 12.0 s runs again. A refused call returns before the assignment and
// therefore does not prolong the wait.
Result<store::CommandTag> Engine::exec(const core::Context& ctx, std::string_view sql,
                                       const store::Args& args) {
  if (clock_->Now() < backoffUntil_) return ErrBackoff();
  auto [tctx, cancel] = core::WithTimeout(ctx, kStatementTimeout);
  Result<store::CommandTag> r = db_->Exec(tctx, sql, args);
  cancel();
  if (!r) backoffUntil_ = clock_->Now() + kBackoff;
  return r;
}

void Engine::logWriteErr(const kel::Err& err, std::string_view msg,
                         std::initializer_list<core::Attr> attrs) const {
  // A write refused during the back-off was never attempted, and the failure that opened it has
  // been reported already; without this return every such write would add a log line.
  if (kel::Is(err, ErrBackoff())) return;
  std::vector<core::Attr> a(attrs);
  a.emplace_back("err", err);
  log_.LogAttrs(core::Context(), core::Level::Error, msg, std::move(a));
}

// Writes what states_ holds for key now, not a particular change, so a retry stores the newest
// state and several failed writes of one key collapse into one. The caller's key must not refer
// into the states_ or dirty_ entry, because both may be erased while it is still in use.
kel::Err Engine::persist(const core::Context& ctx, const std::string& key) {
  changed_ = true;
  auto it = states_.find(key);
  // A key without an entry also counts as a deletion: that is how a failed DELETE is repeated. An
  // alarm that is inactive and acknowledged but still shelved keeps its row, otherwise a restart
  // would lose the shelving.
  const bool del = it == states_.end() ||
                   (!it->second.Active && it->second.Acked && !it->second.Shelved(clock_->Now()));
  if (del) {
    // Memory is updated before the database. If the DELETE then fails, the key in dirty_ is all
    // that remembers the stale row.
    if (it != states_.end()) states_.erase(it);
    auto r = exec(ctx, "DELETE FROM alarm_state WHERE key = $1", {key});
    if (!r) {
      logWriteErr(r.err(), "delete alarm state; will retry", {{"key", key}});
      dirty_.insert(key);
      return r.err();
    }
  } else {
    const Alarm& a = it->second;
    // The upsert serves new and existing rows alike, so persist need not know whether an earlier
    // attempt reached the table, and repeating it is harmless.
    auto r = exec(ctx,
                  "INSERT INTO alarm_state (key, kind, def_id, tag_id, machine_id, source, name, "
                  "message, priority, active, acked, active_at, cleared_at, acked_at, acked_by, "
                  "shelved_until, shelved_by, value, ack_note, category) VALUES ($1, $2, $3, $4, "
                  "$5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18::jsonb, $19, "
                  "$20) ON CONFLICT (key) DO UPDATE SET kind = EXCLUDED.kind, def_id = "
                  "EXCLUDED.def_id, tag_id = EXCLUDED.tag_id, machine_id = EXCLUDED.machine_id, "
                  "source = EXCLUDED.source, name = EXCLUDED.name, message = EXCLUDED.message, "
                  "priority = EXCLUDED.priority, active = EXCLUDED.active, acked = "
                  "EXCLUDED.acked, active_at = EXCLUDED.active_at, cleared_at = "
                  "EXCLUDED.cleared_at, acked_at = EXCLUDED.acked_at, acked_by = "
                  "EXCLUDED.acked_by, shelved_until = EXCLUDED.shelved_until, shelved_by = "
                  "EXCLUDED.shelved_by, value = EXCLUDED.value, ack_note = EXCLUDED.ack_note, "
                  "category = EXCLUDED.category",
                  {a.Key,       a.Kind,           idArg(a.DefID), idArg(a.TagID),
                   a.MachineID, a.Source,         a.Name,         a.Message,
                   a.Priority,  a.Active,         a.Acked,        a.ActiveAt,
                   a.ClearedAt, a.AckedAt,        a.AckedBy,      a.ShelvedUntil,
                   a.ShelvedBy, jsonArg(a.Value), a.AckNote,      std::string(a.categoryOr())});
    if (!r) {
      logWriteErr(r.err(), "store alarm state; will retry", {{"key", key}});
      dirty_.insert(key);
      return r.err();
    }
  }
  // Reached only after a successful statement; a failed one leaves the key marked.
  dirty_.erase(key);
  return {};
}

// The time stamp comes from the event, so one stored late by a retry still shows when it happened.
kel::Err Engine::insertEvent(const core::Context& ctx, const pendingEvent& e) {
  auto r = exec(ctx,
                "INSERT INTO alarm_events (ts, key, kind, priority, source, name, message, value, "
                "username, note, category) VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb, $9, "
                "$10, $11)",
                {e.ts, e.key, e.kind, e.priority, e.source, e.name, e.message, jsonArg(e.value),
                 e.user, e.note, e.category});
  return r ? kel::Err() : r.err();
}

void Engine::writeEvent(const core::Context& ctx, pendingEvent e) {
  // While anything is queued, a new event is not tried. Otherwise a "clear" could be stored ahead
  // of the "active" still waiting, and the order of ids in the history would be wrong.
  kel::Err err = retryEvents_.empty() ? insertEvent(ctx, e) : errEarlierWaiting();
  if (!err) return;
  logWriteErr(err, "write alarm event; will retry", {{"key", e.key}, {"kind", e.kind}});
  // Making room before the push keeps the queue at kMaxQueuedEvents or fewer. The oldest event is
  // logged before pop_front, which ends the life of what old refers to.
  if (retryEvents_.size() >= kMaxQueuedEvents) {
    const pendingEvent& old = retryEvents_.front();
    log_.Error("too many alarm events waiting; oldest dropped",
               {{"key", old.key}, {"kind", old.kind}});
    retryEvents_.pop_front();
  }
  retryEvents_.push_back(std::move(e));
}

void Engine::retryWrites(const core::Context& ctx) {
  // persist changes dirty_ while this loop runs, so the loop walks a copy of the keys.
  const std::vector<std::string> keys(dirty_.begin(), dirty_.end());
  for (const std::string& k : keys)
    if (persist(ctx, k)) return;
  while (!retryEvents_.empty()) {
    // An event leaves the queue only once stored, so a failure keeps it in front and the order
    // intact.
    if (kel::Err e = insertEvent(ctx, retryEvents_.front())) {
      logWriteErr(e, "write alarm event; will retry",
                  {{"key", retryEvents_.front().key}, {"kind", retryEvents_.front().kind}});
      return;
    }
    retryEvents_.pop_front();
    if (retryEvents_.empty()) log_.Info("alarm history caught up after a database failure");
  }
}

// --- Load -------------------------------------------------------------------------

kel::Err Engine::Load(const core::Context& ctx) {
  // Everything is read into locals without the lock, so an error leaves the engine's definitions
  // and states as they were. These reads go straight to db_ and neither obey nor open the
  // back-off.
  auto defs = ListDefs(ctx, *db_);
  if (!defs) return defs.err();
  auto rows = db_->Query(ctx,
                         "SELECT key, kind, COALESCE(def_id, 0), COALESCE(tag_id, 0), machine_id, "
                         "source, name, message, priority, category, active, acked, active_at, "
                         "cleared_at, acked_at, acked_by, ack_note, shelved_until, shelved_by, "
                         "value::text FROM alarm_state");
  if (!rows) return rows.err();
  std::unordered_map<std::string, Alarm> states;
  while (rows->Next()) {
    Alarm a;
    std::optional<std::string> value;
    // Columns are matched by position: the order here must follow the SELECT list.
    if (kel::Err e =
            rows->Scan(a.Key, a.Kind, a.DefID, a.TagID, a.MachineID, a.Source, a.Name, a.Message,
                       a.Priority, a.Category, a.Active, a.Acked, a.ActiveAt, a.ClearedAt,
                       a.AckedAt, a.AckedBy, a.AckNote, a.ShelvedUntil, a.ShelvedBy, value))
      return e;
    // Stays in place for a NULL column and for text that does not parse, so SQL NULL and JSON null
    // look alike after loading.
    a.Value = "null";
    if (value && !value->empty()) {
      auto v = core::ParseJSON(*value);
      if (v) a.Value = core::ToJSON(*v);
    }
    // The key is copied out first because the alarm is moved in the same call.
    std::string key = a.Key;
    states.insert_or_assign(std::move(key), std::move(a));
  }
  // Next also ends the loop when the connection breaks; without this check a partial list would
  // replace the states.
  if (kel::Err e = rows->Error()) return e;
  // Only the swap needs the lock. Keys in dirty_ and queued events are left alone.
  std::lock_guard lk(mu_);
  defs_.clear();
  for (Def& d : *defs) defs_.emplace(d.ID, std::move(d));
  states_ = std::move(states);
  return {};
}

}  // namespace kel::alarms
