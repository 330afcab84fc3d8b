// Store functions of the table system_events.
#include "internal/store/events.hpp"

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::store {

// Writes, reads and prunes the rows of system_events, and lists the server processes behind the
// database. Nothing is kept between calls: the functions that reach the database run one statement
// each on the Q they are given, so a caller can make them part of its own transaction. The time
// since the previous event is not stored but computed on reading, so it depends on the rows still
// present.
void WriteJSON(core::JsonWriter& w, const SystemEvent& e) {
  w.BeginObject();
  w.Field("id", e.ID).Field("ts", core::FormatTime(e.TS));
  w.Field("kind", e.Kind).Field("subject", e.Subject).Field("event", e.Event);
  if (!e.Detail.empty()) w.Field("detail", e.Detail);
  if (!e.Username.empty()) w.Field("username", e.Username);
  w.Field("previousMs", e.PreviousMs);
  w.EndObject();
}

kel::Err AppendSystemEvent(const core::Context& ctx, Q& q, core::WallTime ts, std::string_view kind,
                           std::string_view subject, std::string_view event,
                           std::string_view detail, std::string_view username) {
  auto r = q.Exec(ctx,
                  "INSERT INTO system_events (ts, kind, subject, event, detail, username) "
                  "VALUES ($1,$2,$3,$4,$5,$6)",
                  {ts, kind, subject, event, detail, username});
  return r ? kel::Err() : r.err();
}

kel::Err InsertSystemEvents(const core::Context& ctx, Q& q,
                            std::span<const NewSystemEvent> events) {
  // An empty batch succeeds without reaching the server.
  if (events.empty()) return {};
  // One statement over parallel arrays: atomic, and free of the parameter limit.
  std::vector<std::string> ts, kind, subject, event, detail, username;
  for (const NewSystemEvent& e : events) {
    // Times travel as text because the statement takes them as one array, which it casts to
    // timestamptz[]. The six vectors must stay equal in length and order, since unnest joins them
    // by position.
    ts.push_back(Arg(e.TS).Text());
    kind.push_back(e.Kind);
    subject.push_back(e.Subject);
    event.push_back(e.Event);
    detail.push_back(e.Detail);
    username.push_back(e.Username);
  }
  // WITH ORDINALITY numbers the elements, and sorting by n makes the generated ids follow the
  // order of the span. Listing relies on those ids to order events with equal times.
  auto r = q.Exec(ctx,
                  "INSERT INTO system_events (ts, kind, subject, event, detail, username) "
                  "SELECT ts, kind, subject, event, detail, username FROM unnest("
                  "$1::timestamptz[], $2::text[], $3::text[], $4::text[], $5::text[], "
                  "$6::text[]) WITH ORDINALITY AS e(ts, kind, subject, event, detail, username, n) "
                  "ORDER BY n",
                  {ts, kind, subject, event, detail, username});
  return r ? kel::Err() : r.err();
}

Result<std::vector<SystemEvent>> ListSystemEvents(const core::Context& ctx, Q& q,
                                                  const SystemEventFilter& f) {
  const int limit = f.Limit < 1 || f.Limit > 2000 ? 500 : f.Limit;
  Args args;
  // Stores the value first and then names it by the new count, so placeholder numbers match
  // positions in args whichever filters are set. With Kind and From given, the texts become kind =
  // $1 and ts >= $2, and the limit is $3.
  auto param = [&](Arg a) {
    args.push_back(std::move(a));
    return fmt::format("${}", args.size());
  };
  // The previous event lies within the same kind and subject, so filtering on those
  // before the window changes no value; every other filter applies after it.
  std::string inner;
  if (!f.Kind.empty()) inner += " AND kind = " + param(f.Kind);
  if (!f.Subject.empty()) inner += " AND subject = " + param(f.Subject);
  std::string outer;
  if (f.From) outer += " AND ts >= " + param(*f.From);
  if (f.To) outer += " AND ts <= " + param(*f.To);
  if (f.ProblemsOnly)
    outer += " AND event = ANY(" +
             param(std::vector<std::string>(std::begin(kProblemEvents), std::end(kProblemEvents))) +
             "::text[])";
  // The inner query computes lag over the partition of one kind and subject, and the outer one
  // drops rows afterwards. A row whose predecessor lies before From therefore still shows the true
  // gap. The first row of a partition has no predecessor, so lag is null and COALESCE makes it 0.
  // Both orders use ts and then id, so tied events keep one sequence.
  const std::string sql = fmt::format(
      "SELECT id, ts, kind, subject, event, detail, username, previous_ms FROM ("
      "SELECT id, ts, kind, subject, event, detail, username, "
      "COALESCE(round(extract(epoch FROM ts - lag(ts) OVER w) * 1000), 0)::bigint AS previous_ms "
      "FROM system_events WHERE true{} "
      "WINDOW w AS (PARTITION BY kind, subject ORDER BY ts, id)) e "
      "WHERE true{} ORDER BY ts DESC, id DESC LIMIT {}",
      inner, outer, param(limit));
  auto cur = q.Query(ctx, sql, args);
  if (!cur) return cur.err();
  std::vector<SystemEvent> out;
  while (cur->Next()) {
    SystemEvent e;
    if (kel::Err err =
            cur->Scan(e.ID, e.TS, e.Kind, e.Subject, e.Event, e.Detail, e.Username, e.PreviousMs))
      return err;
    out.push_back(std::move(e));
  }
  // The loop also ends when reading fails, so this check keeps a partial list from passing as a
  // complete one.
  if (kel::Err err = cur->Error()) return err;
  return out;
}

Result<int64_t> PruneSystemEvents(const core::Context& ctx, Q& q, core::WallTime before) {
  // The bound is exclusive: an event at exactly this time stays. The oldest one left for a kind
  // and subject reports a previousMs of 0 from then on.
  auto r = q.Exec(ctx, "DELETE FROM system_events WHERE ts < $1", {before});
  if (!r) return r.err();
  return r->rowsAffected;
}

Result<std::vector<int64_t>> DatabasePIDs(const core::Context& ctx, Q& q) {
  // Background processes have a null datname, which the equality test alone would leave out.
  auto cur = q.Query(ctx,
                     "SELECT pid FROM pg_stat_activity WHERE datname = current_database() OR "
                     "datname IS NULL");
  if (!cur) return cur.err();
  std::vector<int64_t> out;
  while (cur->Next()) {
    int64_t pid = 0;
    if (kel::Err e = cur->Scan(pid)) return e;
    out.push_back(pid);
  }
  if (kel::Err e = cur->Error()) return e;
  return out;
}

}  // namespace kel::store
