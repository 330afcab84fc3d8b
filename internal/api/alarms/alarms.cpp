// The operator alarm routes (list, acknowledge, shelve, history) and the
// administrators' alarm definitions.
#include "internal/api/alarms/alarms.hpp"

#include <boost/json.hpp>

#include <charconv>

#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;

// Answers the operators' alarm requests from the engine's live list, the history from the
// database, and the administrators' edits of definitions. What a user may see or do comes from
// alarmLevel for live alarms and from visibleAlarmKeys for history; both read the access view that
// SetAccess can replace at run time. Handlers check their input first and return as soon as a
// helper has written an answer, so a request gets one response. After a definition is stored or
// deleted the engine is told, because it works from its own loaded definitions.
constexpr size_t kMaxAckKeys = 1000;
// Counted in code points and not bytes, so 500 accented letters still fit.
constexpr size_t kMaxNote = 500;
// 24 hours of 60 minutes.
constexpr int64_t kMaxShelveMinutes = 1440;

// Orders the roles so that a minimum can be tested with a comparison. Everything not named here,
// "viewer" included, ranks 0 and so fails such a test.
int roleRank(std::string_view role) {
  if (role == "user") return 1;
  if (role == "supervisor") return 2;
  if (role == "admin") return 3;
  return 0;
}

bool isAdmin(const WritePrincipal& u) { return u.Admin; }

// A decimal whole number with an optional sign, the whole text.
std::optional<int64_t> parseInt(std::string_view s) {
  // std::from_chars accepts a minus sign but not a plus, so the plus is taken off first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, which refuses "12x"; a number too large for 64
  // bits arrives as an error code.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The query parameter as an instant; absent or empty gives none. false: answered.
bool timeParam(Response& w, const Request& r, std::string_view name,
               std::optional<core::WallTime>& out) {
  std::string v = r.Query(name);
  // out is left as it was, so the caller can tell a missing parameter from a given one and choose
  // its own default.
  if (v.empty()) return true;
  auto t = core::ParseTime(v);
  if (!t) {
    validationError(w, name,
                    std::string(name) + " must be a date and time like 2026-10-22T08:00:00Z");
    return false;
  }
  out = *t;
  return true;
}

// Reads a whole number between min and max, both included. An absent or empty parameter gives def;
// false means that the error has been answered and the caller must stop. With the history's 1 to
// 5000, "5000" passes and "5001" is refused, not clamped.
bool intParam(Response& w, const Request& r, std::string_view name, int64_t def, int64_t min,
              int64_t max, int64_t& out) {
  std::string v = r.Query(name);
  out = def;
  if (v.empty()) return true;
  auto n = parseInt(v);
  if (!n || *n < min || *n > max) {
    validationError(w, name, fmt::format("{} must be a number from {} to {}", name, min, max));
    return false;
  }
  out = *n;
  return true;
}

// One history row. value holds the JSON column as text and is empty when the column is NULL.
struct Event {
  int64_t id = 0;
  core::WallTime ts{};
  std::string key, kind;
  int priority = 0;
  std::string category, source, name, message;
  std::optional<std::string> value;
  std::string username, note;
};

void writeEvent(core::JsonWriter& w, const Event& e) {
  w.BeginObject()
      .Field("id", e.id)
      .Field("ts", core::FormatTime(e.ts))
      .Field("key", e.key)
      .Field("kind", e.kind)
      .Field("priority", e.priority)
      .Field("category", e.category)
      .Field("source", e.source)
      .Field("name", e.name)
      .Field("message", e.message);
  w.Key("value");
  // The stored text is parsed again so that it goes out as nested JSON and not as a quoted string.
  // The placeholder error stands for a missing value, so that case and unparsable text both end in
  // null.
  auto v = e.value ? core::ParseJSON(*e.value) : Result<boost::json::value>(kel::Err::New("none"));
  if (v)
    core::WriteJSON(w, *v);
  else
    w.Null();
  // username and note are left out when empty, so a client must expect the keys to be absent.
  if (!e.username.empty()) w.Field("username", e.username);
  if (!e.note.empty()) w.Field("note", e.note);
  w.EndObject();
}

// One history query, newest first, at most limit rows; keys limits the alarms unless
// all is set.
Result<std::vector<Event>> alarmHistoryFor(const core::Context& ctx, store::Q& q,
                                           core::WallTime from, bool all, int64_t limit,
                                           core::WallTime to,
                                           const std::vector<std::string>& keys) {
  // The range includes its start and excludes its end, so two adjoining ranges never return the
  // same event twice.
  std::string sql =
      "SELECT id, ts, key, kind, priority, category, source, name, message, value::text, "
      "username, note FROM alarm_events WHERE ts >= $1 AND ts < $2";
  store::Args args{from, to};
  // The third argument is added together with the clause that uses it, which keeps the arguments
  // in step with the placeholders.
  if (!all) {
    sql += " AND key = ANY($3::text[])";
    args.emplace_back(keys);
  }
  // The id breaks ties between events of the same instant, so the cut at the limit is the same on
  // each call. The limit is an integer, so it can be written straight into the text.
  sql += fmt::format(" ORDER BY ts DESC, id DESC LIMIT {}", limit);
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  std::vector<Event> out;
  while (rows->Next()) {
    Event e;
    if (kel::Err err = rows->Scan(e.id, e.ts, e.key, e.kind, e.priority, e.category, e.source,
                                  e.name, e.message, e.value, e.username, e.note))
      return err;
    out.push_back(std::move(e));
  }
  // Next also returns false when reading breaks off, so without this check a partial list would
  // pass for a complete one.
  if (kel::Err err = rows->Error()) return err;
  return out;
}

}  // namespace

// d_ is declared before access_ in the class and is therefore filled by the time access_ reads
// from it. The audio starts with the defaults, so there is a value to read before anything is
// loaded.
AlarmRoutes::AlarmRoutes(Server& srv, AlarmDeps deps)
    : srv_(srv),
      d_(std::move(deps)),
      access_(d_.access),
      audio_(std::make_shared<const AlarmAudio>(DefaultAlarmAudio())) {}

void AlarmRoutes::Register(RouteSet& s) {
  // Turns a member function into a handler bound to this object, which is why the object must
  // outlive the routes registered here.
  auto h = [this](void (AlarmRoutes::*fn)(Response&, Request&)) {
    return [this, fn](Response& w, Request& r) { (this->*fn)(w, r); };
  };
  s.Handle("appAlarms", h(&AlarmRoutes::appAlarms));
  s.Handle("ackAlarms", h(&AlarmRoutes::ackAlarms));
  s.Handle("shelveAlarm", h(&AlarmRoutes::shelveAlarm));
  s.Handle("alarmHistory", h(&AlarmRoutes::alarmHistory));
  s.Handle("listAlarmDefs", h(&AlarmRoutes::listAlarmDefs));
  s.Handle("createAlarmDef", h(&AlarmRoutes::createAlarmDef));
  s.Handle("updateAlarmDef", h(&AlarmRoutes::updateAlarmDef));
  s.Handle("deleteAlarmDef", h(&AlarmRoutes::deleteAlarmDef));
  s.Handle("getAlarmAudio", h(&AlarmRoutes::getAlarmAudio));
  s.Handle("putAlarmAudio", h(&AlarmRoutes::putAlarmAudio));
  s.Handle("listAlarmSounds", h(&AlarmRoutes::listAlarmSounds));
  s.Handle("uploadAlarmSound", h(&AlarmRoutes::uploadAlarmSound));
  s.Handle("deleteAlarmSound", h(&AlarmRoutes::deleteAlarmSound));
  s.Handle("alarmSoundFile", h(&AlarmRoutes::alarmSoundFile));
}

// False means that the 503 has been written. Handlers that use the engine without a null check of
// their own call this first.
bool AlarmRoutes::alarmsReady(Response& w) {
  if (d_.engine) return true;
  writeError(w, "SERVICE_STARTING", "Alarms are not available yet");
  return false;
}

int AlarmRoutes::alarmLevel(const WritePrincipal& u, const alarms::Alarm& a) const {
  if (isAdmin(u)) return 2;
  // The pointer is loaded once into a local, so the null test and the call below use the same view
  // even if SetAccess runs in between.
  const AlarmAccess* view = access_.load();
  // Fail closed: without a view nobody but an administrator sees an alarm.
  if (!view) return 0;
  int l = view->AlarmLevel(u, a.TagID, a.MachineID);
  // A viewer on a page with operate access has level 2 in the view but gets 1 here, and so can
  // neither acknowledge nor be offered it.
  if (u.Role == "viewer" && l > 1) l = 1;
  return l;
}

// --- Operators --------------------------------------------------------------------

void AlarmRoutes::appAlarms(Response& w, Request& r) {
  if (!alarmsReady(w)) return;
  const WritePrincipal u = writer(r);
  // Taken once, so that all alarms in the answer are judged shelved or not at the same instant.
  const core::WallTime now = srv_.clock().Now();
  std::vector<alarms::Alarm> list = d_.engine->List();
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("alarms").BeginArray();
    for (const alarms::Alarm& a : list) {
      int level = alarmLevel(u, a);
      // Alarms the user may not see are left out without a hint that they exist.
      if (level <= 0) continue;
      j.BeginObject();
      // Writes its fields into the object opened above, so more fields can follow before it is
      // closed.
      alarms::WriteFields(j, a);
      j.Field("shelved", a.Shelved(now)).Field("canAck", level == 2 && !a.Acked);
      j.EndObject();
    }
    j.EndArray().EndObject();
  });
}

void AlarmRoutes::ackAlarms(Response& w, Request& r) {
  if (!alarmsReady(w)) return;
  std::vector<std::string> keys;
  std::string note;
  if (!readJSON(w, r, [&](JsonIn& in) { in.StrList("keys", keys).Str("note", note); })) return;
  // The count is of the keys as sent, before duplicates are considered: one key repeated 1001
  // times is refused.
  if (keys.empty() || keys.size() > kMaxAckKeys) {
    validationError(w, "keys", "List 1 to 1000 alarms to acknowledge");
    return;
  }
  if (alarms::CodePoints(note) > kMaxNote) {
    validationError(w, "note", "The note can be at most 500 characters");
    return;
  }
  const WritePrincipal u = writer(r);
  int acked = 0, skipped = 0;
  // Keys are handled one at a time and not as one unit. When a later one fails, the earlier
  // acknowledgements stay in place.
  for (const std::string& k : keys) {
    std::optional<alarms::Alarm> a = d_.engine->Get(k);
    // An unknown or already acknowledged alarm counts as neither acked nor skipped. This also
    // covers a key sent twice, whose second turn finds the alarm acknowledged.
    if (!a || a->Acked) continue;
    if (alarmLevel(u, *a) < 2) {
      ++skipped;
      continue;
    }
    kel::Err e = d_.engine->Ack(r.ctx, k, u.Username, note);
    // The alarm can leave the list between Get and Ack. That is no failure for the operator, and
    // it is counted as acked.
    if (e && !kel::Is(e, alarms::ErrAlarmNotFound())) {
      srv_.fail(w, r, e);
      return;
    }
    ++acked;
  }
  // Refused only if access was the sole obstacle. One alarm acknowledged and one skipped gives 200
  // with both counts, and a list of alarms already acknowledged gives 200 with zeros.
  if (acked == 0 && skipped > 0) {
    writeError(w, "FORBIDDEN",
               "You need operate access to a page showing this alarm to acknowledge it.");
    return;
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("acked", acked).Field("skipped", skipped).EndObject();
  });
}

void AlarmRoutes::shelveAlarm(Response& w, Request& r) {
  if (!alarmsReady(w)) return;
  const WritePrincipal u = writer(r);
  // The role is checked before the body is read, so a user without the right gets 403 even for a
  // malformed body.
  if (roleRank(u.Role) < 2) {
    writeError(w, "FORBIDDEN", "Only a supervisor or administrator can shelve alarms.");
    return;
  }
  std::string key, note;
  int64_t minutes = 0;
  if (!readJSON(w, r,
                [&](JsonIn& in) { in.Str("key", key).Int("minutes", minutes).Str("note", note); }))
    return;
  // Zero is valid and ends the shelving; the reason demanded below applies only to a positive
  // time.
  if (minutes < 0 || minutes > kMaxShelveMinutes) {
    validationError(w, "minutes", "Shelve for 1 minute to 24 hours (0 unshelves)");
    return;
  }
  if (minutes > 0 && note.empty()) {
    validationError(w, "note", "Say why the alarm is shelved");
    return;
  }
  if (alarms::CodePoints(note) > kMaxNote) {
    validationError(w, "note", "The note can be at most 500 characters");
    return;
  }
  // Only an alarm that exists is checked for access. An unknown key goes on to Shelve, whose error
  // becomes the answer.
  if (std::optional<alarms::Alarm> a = d_.engine->Get(key); a && alarmLevel(u, *a) < 2) {
    writeError(w, "FORBIDDEN",
               "You need operate access to a page showing this alarm to shelve it.");
    return;
  }
  if (kel::Err e = d_.engine->Shelve(r.ctx, key, u.Username, std::chrono::minutes(minutes), note)) {
    srv_.fail(w, r, e);
    return;
  }
  w.WriteHeader(204);
}

// Does not call alarmsReady: administrators can read the stored events without an engine.
void AlarmRoutes::alarmHistory(Response& w, Request& r) {
  std::optional<core::WallTime> from, to;
  int64_t limit = 0;
  // The chain stops at the first bad parameter, which has then been answered, so a second error is
  // never written to the same response.
  if (!timeParam(w, r, "from", from) || !timeParam(w, r, "to", to) ||
      !intParam(w, r, "limit", 500, 1, 5000, limit))
    return;
  if (!to) to = srv_.clock().Now();
  // The end must be settled first, because the default start is 24 hours before it: an end at
  // 08:00 on the 22nd gives a start at 08:00 on the 21st.
  if (!from) from = *to - 24h;
  const WritePrincipal u = writer(r);
  const bool all = isAdmin(u);
  std::vector<std::string> keys;
  auto empty = [&] { writeJSON(w, 200, "{\"events\":[],\"truncated\":false}"); };
  if (!all) {
    if (!d_.engine) return empty();
    auto k = visibleAlarmKeys(r.ctx, *from, *to, u);
    if (!k) return srv_.fail(w, r, k.err());
    keys = std::move(*k);
    // With no visible keys the answer is already known, so the query is not run.
    if (keys.empty()) return empty();
  }
  // One row more than asked for is fetched to learn whether there are more. With a limit of 500, a
  // result of 501 rows sets truncated and is cut to 500, while exactly 500 rows does not.
  auto events = alarmHistoryFor(r.ctx, *d_.db, *from, all, limit + 1, *to, keys);
  if (!events) return srv_.fail(w, r, events.err());
  const bool truncated = static_cast<int64_t>(events->size()) > limit;
  if (truncated) events->resize(static_cast<size_t>(limit));
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("events").BeginArray();
    for (const Event& e : *events) writeEvent(j, e);
    j.EndArray().Field("truncated", truncated).EndObject();
  });
}

// Builds the list from two sources: the definitions that exist now, and the "comm:" keys found in
// the range. Events of a deleted definition therefore stay hidden from everyone but
// administrators.
Result<std::vector<std::string>> AlarmRoutes::visibleAlarmKeys(const core::Context& ctx,
                                                               core::WallTime from,
                                                               core::WallTime to,
                                                               const WritePrincipal& u) {
  const AlarmAccess* view = access_.load();
  std::vector<std::string> keys;
  if (!view) return keys;  // fail closed, as alarmLevel
  auto defs = alarms::ListDefs(ctx, *d_.db);
  if (!defs) return defs.err();
  // The shared pointer keeps the snapshot alive while the loop uses tag pointers that belong to
  // it.
  std::shared_ptr<const catalog::Snapshot> snap = d_.catalog ? d_.catalog() : nullptr;
  for (const alarms::Def& d : *defs) {
    int64_t machine = 0, tag = 0;
    // A communication alarm belongs to a machine and has no tag, so tag stays 0; for the others
    // the machine is looked up through the tag.
    if (d.Condition == "comm") {
      machine = d.MachineID;
    } else {
      const catalog::Tag* t = snap ? snap->Tag(d.TagID) : nullptr;
      // Without a snapshot, or with a tag no longer in it, the machine is unknown and the alarm is
      // left out instead of being shown unchecked.
      if (!t) continue;
      machine = t->MachineID;
      tag = t->ID;
    }
    if (view->AlarmLevel(u, tag, machine) > 0) keys.push_back("def:" + std::to_string(d.ID));
  }
  // The former automatic communication alarms, by the machine in their key.
  auto rows = d_.db->Query(ctx,
                           "SELECT DISTINCT key FROM alarm_events WHERE ts >= $1 AND ts < $2 "
                           "AND starts_with(key, 'comm:')",
                           {from, to});
  if (!rows) return rows.err();
  while (rows->Next()) {
    std::string key;
    if (kel::Err e = rows->Scan(key)) return e;
    // Skips the five characters of "comm:", so "comm:12" gives machine 12. The query returns only
    // keys with that prefix, so the substring cannot start past the end.
    auto id = parseInt(std::string_view(key).substr(5));
    if (!id || *id == 0) continue;
    if (view->AlarmLevel(u, 0, *id) > 0) keys.push_back(std::move(key));
  }
  if (kel::Err e = rows->Error()) return e;
  return keys;
}

// --- Definitions ------------------------------------------------------------------

bool AlarmRoutes::readDef(Response& w, Request& r, alarms::Def& d) {
  // The body's id is not read; an update takes it from the path. On false the error has been
  // answered.
  return readJSON(w, r, [&](JsonIn& in) {
    in.Int("tagId", d.TagID)
        .Int("machineId", d.MachineID)
        .Str("name", d.Name)
        .Str("condition", d.Condition)
        .Float("setpoint", d.Setpoint)
        .Float("deadband", d.Deadband)
        .Int("delayMs", d.DelayMs)
        .Int("priority", d.Priority)
        .Str("message", d.Message)
        .Bool("enabled", d.Enabled)
        .Str("category", d.Category);
  });
}

void AlarmRoutes::listAlarmDefs(Response& w, Request& r) {
  auto defs = alarms::ListDefs(r.ctx, *d_.db);
  if (!defs) return srv_.fail(w, r, defs.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const alarms::Def& d : *defs) alarms::WriteJSON(j, d);
    j.EndArray();
  });
}

alarms::Actor AlarmRoutes::actor(const Request& r) {
  const User& u = currentUser(r);
  return {u.ID, u.Username};
}

void AlarmRoutes::createAlarmDef(Response& w, Request& r) {
  alarms::Def d;  // left-out fields keep their zero values: no enabled is disabled
  if (!readDef(w, r, d)) return;
  auto out = alarms::CreateDefinition(r.ctx, *d_.db, actor(r), d_.catalog, d);
  if (!out) return srv_.fail(w, r, out.err());
  // Called only after the change has been stored, so that the engine's next load finds it. Without
  // an engine there is nothing to tell.
  if (d_.engine) d_.engine->DefsChanged();
  writeJSON(w, 201, alarms::ToJSON(*out));
}

void AlarmRoutes::updateAlarmDef(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  alarms::Def d;
  if (!readDef(w, r, d)) return;
  // Set after the body is read, so the id in the path decides which definition changes.
  d.ID = *id;
  auto out = alarms::UpdateDefinition(r.ctx, *d_.db, actor(r), d_.catalog, d);
  if (!out) return srv_.fail(w, r, out.err());
  if (d_.engine) d_.engine->DefsChanged();
  writeJSON(w, 200, alarms::ToJSON(*out));
}

void AlarmRoutes::deleteAlarmDef(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // The engine is passed along because whether the alarm is open decides if the deletion is
  // refused. Only the exact text "1" forces it; "true" does not.
  if (kel::Err e = alarms::DeleteDefinition(r.ctx, *d_.db, actor(r), d_.engine, *id,
                                            r.Query("force") == "1"))
    return srv_.fail(w, r, e);
  if (d_.engine) d_.engine->DefsChanged();
  w.WriteHeader(204);
}

}  // namespace kel::api
