// The alarm and audit tables of a report over [from, to), and the built-in section
// steps that the result builder runs.
#include "internal/reports/sections.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <cmath>

#include "internal/core/jsonvalue.hpp"
#include "internal/model/text.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/reports/form.hpp"
#include "internal/reports/logbook.hpp"
#include "internal/reports/utilities.hpp"
#include "internal/reports/where/where.hpp"

namespace kel::reports {

namespace json = boost::json;

namespace {

// Reads alarm events and audit rows of [from, to) into tables of ready-to-print strings, and wraps
// the loaders of the report's sections as steps that add to one shared result. The queries bind
// the range as $1 and $2, and each optional filter appends its value to the same argument list and
// takes the next number. The steps dereference the section they serve, so a step may run only for
// a report that has that section. A failed query or scan ends the loader with its error and no
// partial tables. This limit keeps the earliest rows, as both queries that use it sort by time
// ascending.
constexpr int kMaxEvents = 5000;

// Without a zone the time is printed in UTC. Flooring drops the fraction, which the format would
// otherwise print after the seconds.
std::string secondsForm(WallTime t, const date::time_zone* loc) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  if (!loc) return date::format("%Y-%m-%d %H:%M:%S", s);
  return date::format("%Y-%m-%d %H:%M:%S", date::make_zoned(loc, s).get_local_time());
}

struct label {
  std::string_view key, text;
};
constexpr std::array<label, 5> kEventKinds = {{{"active", "Raised"},
                                               {"clear", "Back to normal"},
                                               {"ack", "Acknowledged"},
                                               {"shelve", "Shelved"},
                                               {"unshelve", "Unshelved"}}};
constexpr std::array<std::string_view, 4> kPriorities = {"Critical", "High", "Medium", "Low"};

// A kind that is not in the table is shown as stored, so its event still has a readable cell.
std::string kindLabel(const std::string& kind) {
  for (const auto& k : kEventKinds)
    if (k.key == kind) return std::string(k.text);
  return kind;
}

// Priority 1 is index 0 and 4 is index 3. The range check guards the array, and a priority such as
// 9 gives an empty cell.
std::string priorityLabel(int64_t p) {
  if (p < 1 || p > 4) return {};
  return std::string(kPriorities[static_cast<size_t>(p - 1)]);
}

}  // namespace

// Hours are not folded into days, and from one hour up the seconds are dropped: 90061 s is 25 h, 1
// min and 1 s and prints as "25 h 01 min". 125 s prints as "2 min 5 s".
std::string duration(double seconds) {
  // Has to come before the cast: converting NaN, infinity or a value out of range to an integer is
  // undefined.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto total = static_cast<int64_t>(std::floor(seconds));
  const int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{} h {:02} min", h, m);
  if (m > 0) return fmt::format("{} min {} s", m, s);
  return fmt::format("{} s", s);
}

// Each value is appended first and the placeholder takes the new size. With the range already in
// args, a category becomes $3 and a priority $4; without a category the priority is $3. The values
// travel as arguments and are not written into the SQL, so the text and args must be used
// together.
std::string alarmFilter(const AlarmSection& s, store::Args& args) {
  std::vector<std::string> conds;
  if (!s.Category.empty()) {
    args.emplace_back(s.Category);
    conds.push_back(fmt::format("category = ${}", args.size()));
  }
  // Lower numbers are more severe: a bound of 2 keeps priorities 1 and 2, and 0 sets no bound.
  if (s.MaxPriority > 0) {
    args.emplace_back(s.MaxPriority);
    conds.push_back(fmt::format("priority <= ${}", args.size()));
  }
  if (!s.Source.empty()) {
    // The typed text is matched as written, its wildcards included.
    args.emplace_back(LikeLiteral(s.Source) + "%");
    conds.push_back(fmt::format("source ILIKE ${}", args.size()));
  }
  if (conds.empty()) return {};
  // The leading AND lets the text follow a WHERE that already has conditions, as in both queries
  // of loadAlarms.
  std::string out = " AND ";
  for (size_t i = 0; i < conds.size(); ++i) out += (i ? " AND " : "") + conds[i];
  return out;
}

kel::Result<std::vector<Table>> loadAlarms(const core::Context& ctx, store::Q& q,
                                           const AlarmSection& s, WallTime from, WallTime to,
                                           const date::time_zone* loc) {
  std::vector<Table> out;
  if (s.Summary) {
    store::Args args{from, to};
    const std::string filter = alarmFilter(s, args);
    // lead() pairs each raise with the next raise or clear of the same key; other kinds are left
    // out so that an acknowledgement does not end the active time. A raise with nothing after it
    // counts up to $2. Raises at 06:00:00 and 07:00:00 cleared after 125 s and 45 s give 2 raised
    // and 170 s active. A key that was only cleared in the range is dropped by HAVING. ORDER BY 4
    // and 5 are the raise count and the active seconds, so moving a selected column changes the
    // ranking.
    auto rows = q.Query(
        ctx,
        "WITH ev AS (SELECT key, kind, ts, priority, source, name, "
        "lead(ts) OVER (PARTITION BY key ORDER BY ts, id) AS next_ts FROM alarm_events "
        "WHERE ts >= $1 AND ts < $2 AND kind IN ('active', 'clear')" +
            filter +
            ") SELECT min(priority)::bigint, source, name, "
            "count(*) FILTER (WHERE kind = 'active'), "
            "coalesce(sum(extract(epoch FROM coalesce(next_ts, $2::timestamptz) - ts)) "
            "FILTER (WHERE kind = 'active'), 0)::float8 "
            "FROM ev GROUP BY key, source, name HAVING count(*) FILTER (WHERE kind = 'active') > 0 "
            "ORDER BY 4 DESC, 5 DESC LIMIT 50",
        args);
    if (!rows) return rows.err();
    Table t{"Most frequent alarms",
            {"Priority", "Raised", "Active for", "Source", "Alarm"},
            {},
            "No alarm was raised in this period.",
            {22, 18, 24, 50}};
    while (rows->Next()) {
      int64_t prio = 0, raised = 0;
      std::string source, name;
      double active = 0;
      // The scan follows the SELECT list, while the row below follows the table's headings; the
      // two orders differ.
      if (kel::Err e = rows->Scan(prio, source, name, raised, active)) return e;
      t.Rows.push_back(
          {priorityLabel(prio), std::to_string(raised), duration(active), source, name});
    }
    // Leaving the loop does not tell whether all rows were read, so the error is checked before
    // the table is kept.
    if (kel::Err e = rows->Error()) return e;
    out.push_back(std::move(t));
  }
  if (s.Events) {
    // A list of its own: the filter's numbers start again at $3 and must match the arguments of
    // this query.
    store::Args args{from, to};
    const std::string filter = alarmFilter(s, args);
    // The id settles the order of events with the same time, which also makes it definite where
    // the limit cuts.
    auto rows = q.Query(ctx,
                        "SELECT ts, kind, priority::bigint, source, name, message, username, note "
                        "FROM alarm_events WHERE ts >= $1 AND ts < $2" +
                            filter + fmt::format(" ORDER BY ts, id LIMIT {}", kMaxEvents),
                        args);
    if (!rows) return rows.err();
    Table t{"Alarm events",
            {"Time", "Event", "Priority", "Source", "Alarm", "By", "Message"},
            {},
            "No alarm events in this period.",
            {28, 26, 18, 34, 34, 20}};
    while (rows->Next()) {
      WallTime ts;
      std::string kind, source, name, message, user, note;
      int64_t prio = 0;
      if (kel::Err e = rows->Scan(ts, kind, prio, source, name, message, user, note)) return e;
      // The note shares the Message column. Trimming removes the space left in front of the dash
      // when the message is empty.
      if (!note.empty()) message = std::string(model::detail::Trim(message + " — " + note));
      t.Rows.push_back({secondsForm(ts, loc), kindLabel(kind), priorityLabel(prio), source, name,
                        user, message});
    }
    if (kel::Err e = rows->Error()) return e;
    out.push_back(std::move(t));
  }
  return out;
}

kel::Result<std::vector<Table>> widgetAlarms(const core::Context& ctx, store::Q& q, WallTime from,
                                             const date::time_zone* loc, const AlarmWidgetQuery& w,
                                             WallTime to) {
  // Filled by position. Events and Summary are adjacent flags, and swapping them would still
  // compile.
  AlarmSection s{w.Category, w.Priority, w.Source, w.Events, w.Summary};
  return loadAlarms(ctx, q, s, from, to, loc);
}

kel::Result<Table> loadAudit(const core::Context& ctx, store::Q& q, const AuditSection& s,
                             WallTime from, WallTime to, const date::time_zone* loc) {
  store::Args args{from, to};
  // A null entity_id is read as empty text, and the details are fetched as JSON text for
  // auditDetails to parse.
  std::string sql =
      "SELECT ts, username, action, entity, coalesce(entity_id, ''), details::text FROM "
      "audit_log WHERE ts >= $1 AND ts < $2";
  // An empty list means every entity. The whole list is bound as one array, so it takes one
  // placeholder however long it is.
  if (!s.Entities.empty()) {
    args.emplace_back(s.Entities);
    sql += fmt::format(" AND entity = ANY(${})", args.size());
  }
  if (!s.Username.empty()) {
    args.emplace_back(s.Username);
    sql += fmt::format(" AND lower(username) = lower(${})", args.size());
  }
  sql += fmt::format(" ORDER BY ts, id LIMIT {}", kMaxEvents);
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  Table t{"Changes (audit log)",
          {"Time", "User", "Action", "What", "Details"},
          {},
          "No changes in this period.",
          {28, 24, 22, 40}};
  while (rows->Next()) {
    WallTime ts;
    std::string user, action, entity, id, details;
    if (kel::Err e = rows->Scan(ts, user, action, entity, id, details)) return e;
    // Entity "user" with id "7" reads "user 7"; without an id the entity stands alone.
    t.Rows.push_back({secondsForm(ts, loc), user, action, id.empty() ? entity : entity + " " + id,
                      auditDetails(details)});
  }
  if (kel::Err e = rows->Error()) return e;
  return t;
}

namespace {

// Secrets do not travel with mailed reports: the value of a key that names one is
// masked at every depth.
bool secretKey(std::string_view k) {
  // Matched in lower case and anywhere in the key, so "smtpPassword" counts as well as "password".
  const std::string l = model::ToLower(k);
  return l.find("password") != std::string::npos || l.find("secret") != std::string::npos ||
         l.find("token") != std::string::npos;
}

void mask(json::value& v, int depth = 0) {
  if (depth > 64) return;
  if (v.is_object()) {
    // The tree is changed in place. A matching key loses its whole value, objects and arrays
    // included.
    for (auto& kv : v.as_object()) {
      if (secretKey(kv.key()))
        kv.value() = "***";
      else
        mask(kv.value(), depth + 1);
    }
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) mask(e, depth + 1);
  }
}

// The order of the keys is the order of preference. Values that are not text, or are empty, are
// passed over.
std::string firstText(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (const json::value* v = o.if_contains(k); v && v->is_string() && !v->as_string().empty())
      return std::string(v->as_string());
  return {};
}

}  // namespace

// Tries a text at the top level, then one inside "after" or "before", then falls back to the whole
// object as JSON. {"after":{"username":"ann"}} gives "ann"; {"count":3} has none of the keys and
// stays {"count":3}.
std::string auditDetails(std::string_view details) {
  auto v = core::ParseJSON(details);
  if (!v || !v->is_object() || v->as_object().empty()) return {};
  // Before anything is picked, since the texts and the JSON below are all taken from this value.
  mask(*v);
  const json::object& o = v->as_object();
  if (std::string t = firstText(o, {"name", "after", "path"}); !t.empty()) return t;
  // The new state is preferred; "before" serves when "after" yields no text.
  for (std::string_view k : {"after", "before"})
    if (const json::value* inner = o.if_contains(k); inner && inner->is_object())
      if (std::string t = firstText(inner->as_object(), {"name", "username", "path", "title"});
          !t.empty())
        return t;
  std::string all = core::CanonicalJSON(*v);
  if (all.size() <= 200) return all;
  // The limit counts bytes. UTF-8 continuation bytes start with the bits 10, so the loop steps
  // back to the start of a character: if byte 200 is the second of a two-byte one, cut becomes 199
  // and the character is dropped whole.
  size_t cut = 200;
  while (cut > 0 && (static_cast<unsigned char>(all[cut]) & 0xC0) == 0x80) --cut;
  all.resize(cut);
  return all + "…";
}

SectionSteps builtinSections() {
  SectionSteps s;
  s.oee = [](const SectionEnv& env, const Report& r, reports::Result& out) -> kel::Err {
    return addOEE(env.ctx, env.q, *r.OEE, out, env.series, env.rows, env.from, env.to, env.now);
  };
  s.logbook = [](const SectionEnv& env, const Report& r, reports::Result& out) -> kel::Err {
    // Set by the loader when it leaves entries out; the note then tells the reader that the list
    // is not complete.
    bool cut = false;
    auto l = loadLogbook(env.ctx, env.q, r.Logbook->Categories, r.Logbook->Source, env.from, env.to,
                         &cut);
    if (!l) return l.err();
    out.Logbook = std::move(*l);
    if (cut) out.LogbookNote = kLogbookCut;
    return {};
  };
  s.alarms = [](const SectionEnv& env, const Report& r, reports::Result& out) -> kel::Err {
    auto t = loadAlarms(env.ctx, env.q, *r.Alarms, env.from, env.to, env.loc);
    if (!t) return t.err();
    // Appended, because the alarm, audit and utility steps share this list: the order in which the
    // steps run is the order of the tables.
    for (auto& x : *t) out.Tables.push_back(std::move(x));
    return {};
  };
  s.audit = [](const SectionEnv& env, const Report& r, reports::Result& out) -> kel::Err {
    auto t = loadAudit(env.ctx, env.q, *r.Audit, env.from, env.to, env.loc);
    if (!t) return t.err();
    out.Tables.push_back(std::move(*t));
    return {};
  };
  s.utilities = [](const SectionEnv& env, const Report& r, reports::Result& out) -> kel::Err {
    auto t = loadUtilities(env.ctx, env.q, *r.Utilities, env.from, env.to, env.loc);
    if (!t) return t.err();
    for (auto& x : *t) out.Tables.push_back(std::move(x));
    return {};
  };
  s.form = [](const SectionEnv& env, const Report& r, reports::Result& out) -> kel::Err {
    auto f = loadForm(env.ctx, env.q, env.cat, *r.Form, env.from, env.to, env.loc, env.made);
    if (!f) return f.err();
    out.Form = std::move(*f);
    return {};
  };
  // Works on the columns already in out, so it has to come after the steps that add columns, such
  // as oee, for a calculation to refer to them.
  s.calcs = [](const SectionEnv&, const Report& r, reports::Result& out) -> kel::Err {
    applyCalcs(out, r.Calcs);
    return {};
  };
  return s;
}

}  // namespace kel::reports
