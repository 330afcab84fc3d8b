/*
 * Reads, checks and writes the OEE configuration rows and the plant's threshold setting, and turns
 * them and the pick lists into JSON. One column list and one scanner, scanAt, serve every query
 * that loads a configuration, so the two must change together. Absent values have several forms on
 * the way: a tag id of 0 is NULL in the table, and missing reason codes are a JSON null. Validate
 * and the writes are separate steps: Put and PutSettings store what they are given, so callers
 * validate first.
 */
#include "internal/oee/config.hpp"

#include <boost/json.hpp>

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/db.hpp"
#include "internal/store/store.hpp"

namespace kel::oee {

namespace {

// Parts per hour; the limit itself is still accepted.
constexpr double kMaxIdeal = 10'000'000;
// The rule's message in Validate spells out the same 500, so change both.
constexpr size_t kMaxReasons = 500;

// The order is the order in which scanAt reads, and each query must give oee_configs the alias c.
// The cast to text lets the jsonb column be scanned into a string.
constexpr std::string_view kColumns =
    "c.machine_id, c.running_tag_id, c.count_tag_id, c.count_is_good, c.reject_tag_id, "
    "c.ideal_per_hour, c.planned_shifts, c.reason_tag_id, c.reason_codes::text, "
    "c.min_stop_minutes, c.updated_by";

// The eleven columns from col on; absent lists and maps become empty when fill is set.
kel::Err scanAt(const store::Row& r, int col, Config& c, bool fill) {
  // These four columns can be NULL, which a plain int64_t or string could not tell from a real
  // value.
  std::optional<int64_t> reject, reason;
  std::optional<std::vector<std::string>> shifts;
  std::optional<std::string> codes;
  // Scans consecutive columns into its arguments, starting at col. Once a column fails, the fold
  // keeps that first error and scans no further column.
  auto read = [&](auto&... out) {
    kel::Err err;
    int i = col;
    ((err = err ? err : store::ScanColumn(r, i++, out)), ...);
    return err;
  };
  if (kel::Err e = read(c.MachineID, c.RunningTagID, c.CountTagID, c.CountIsGood, reject,
                        c.IdealPerHour, shifts, reason, codes, c.MinStopMinutes, c.UpdatedBy))
    return e;
  c.RejectTagID = reject.value_or(0);
  c.ReasonTagID = reason.value_or(0);
  c.PlannedShifts = std::move(shifts);
  // Put stores missing reason codes as the JSON value null, which arrives here as the text "null"
  // and not as SQL NULL. Both count as absent.
  if (codes && *codes != "null") {
    std::map<std::string, std::string> m;
    decodeReasons(*codes, m);
    c.ReasonCodes = std::move(m);
  }
  // Get and List ask for filling, so their callers can dereference both optionals. Machines does
  // not, and its Conf may hold empty optionals.
  if (fill) {
    if (!c.PlannedShifts) c.PlannedShifts.emplace();
    if (!c.ReasonCodes) c.ReasonCodes.emplace();
  }
  return {};
}

}  // namespace

// Tries the rules in table order and returns the first one broken, so a config with several
// mistakes reports one at a time.
Problem Config::Validate(const std::vector<std::string>& shiftNames) const {
  struct rule {
    // A plain function pointer, so the lambdas below cannot capture; everything they need comes in
    // as arguments. The string starts as the rule's message, and a rule may overwrite it.
    bool (*broken)(const Config&, const std::vector<std::string>&, std::string&);
    std::string_view field, message;
  };
  static const rule rules[] = {
      {[](const Config& c, const auto&, std::string&) { return c.RunningTagID <= 0; },
       "runningTagId", "Choose the tag that is on while the machine runs"},
      {[](const Config& c, const auto&, std::string&) { return c.CountTagID <= 0; }, "countTagId",
       "Choose the counter of parts made"},
      {[](const Config& c, const auto&, std::string&) {
         // Written as !(x > 0) so that NaN is refused along with zero and negative rates.
         return !(c.IdealPerHour > 0) || c.IdealPerHour > kMaxIdeal;
       },
       "idealPerHour", "Enter the parts per hour at full speed (or the ideal cycle time)"},
      {[](const Config& c, const auto&, std::string&) {
         // 0 and 1440, a full day, are both accepted.
         return c.MinStopMinutes < 0 || c.MinStopMinutes > 1440;
       },
       "minStopMinutes", "Enter 0 to 1440 minutes"},
      {[](const Config& c, const auto&, std::string&) {
         return c.RejectTagID < 0 || c.ReasonTagID < 0;
       },
       "rejectTagId", "Choose a tag or none"},
      {[](const Config& c, const auto&, std::string&) {
         return c.CountIsGood && c.RejectTagID == 0;
       },
       "rejectTagId",
       "A counter of good parts needs the reject counter too, to know the parts made"},
      {[](const Config& c, const auto&, std::string&) {
         return c.ReasonCodes && c.ReasonCodes->size() > kMaxReasons;
       },
       "reasonCodes", "At most 500 reason codes"},
      {[](const Config& c, const std::vector<std::string>& names, std::string& msg) {
         // No list and an empty list both pass; only a name that is in the list can be unknown.
         if (!c.PlannedShifts) return false;
         for (const std::string& s : *c.PlannedShifts)
           if (std::find(names.begin(), names.end(), s) == names.end()) {
             // Replaces the rule's empty message, so the user sees which shift is meant.
             msg = "Unknown shift " + s;
             return true;
           }
         return false;
       },
       "plannedShifts", ""},
      {[](const Config& c, const auto&, std::string&) {
         if (!c.ReasonCodes) return false;
         // The trim only detects a blank code; the length limit counts the code as given, spaces
         // included.
         for (const auto& [code, text] : *c.ReasonCodes)
           if (core::TrimSpace(code).empty() || code.size() > 20 || text.size() > 80) return true;
         return false;
       },
       "reasonCodes", "Each reason needs a code of 1 to 20 characters and a text of up to 80"},
  };
  for (const rule& r : rules) {
    std::string msg(r.message);
    if (r.broken(*this, shiftNames, msg)) return {std::string(r.field), msg};
  }
  return {};
}

// Filled by position: the order must follow the fields of oee::Inputs, where two neighbouring ids
// swapped would still compile.
oee::Inputs Config::Inputs() const {
  return oee::Inputs{RunningTagID, CountTagID, RejectTagID, CountIsGood, IdealPerHour};
}

void WriteJSON(core::JsonWriter& w, const Config& c) {
  w.BeginObject();
  w.Field("machineId", c.MachineID);
  w.Field("runningTagId", c.RunningTagID);
  w.Field("countTagId", c.CountTagID);
  w.Field("countIsGood", c.CountIsGood);
  w.Field("rejectTagId", c.RejectTagID);
  w.Field("idealPerHour", c.IdealPerHour);
  // An absent list is written as null and an empty one as [], so the two stay distinguishable to
  // the reader; reasonCodes below does the same with null and {}.
  w.Key("plannedShifts");
  if (c.PlannedShifts) {
    w.BeginArray();
    for (const std::string& s : *c.PlannedShifts) w.String(s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("reasonTagId", c.ReasonTagID);
  w.Key("reasonCodes");
  if (c.ReasonCodes) {
    w.BeginObject();
    for (const auto& [k, v] : *c.ReasonCodes) w.Field(k, v);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Field("minStopMinutes", c.MinStopMinutes);
  w.Field("updatedBy", c.UpdatedBy);
  w.EndObject();
}

// Adds to out without clearing it. With {"1":"Jam","2":5,"3":"Setup"} the number ends the loop, so
// only code 1 is added. Text that is not a JSON object adds nothing.
void decodeReasons(std::string_view json, std::map<std::string, std::string>& out) {
  auto v = core::ParseJSON(json);
  if (!v || !v->is_object()) return;
  for (const auto& [k, val] : v->as_object()) {
    if (!val.is_string()) return;
    out[std::string(k)] = std::string(val.as_string());
  }
}

Result<std::vector<Config>> List(const core::Context& ctx, store::Q& q) {
  auto rows =
      q.Query(ctx, "SELECT " + std::string(kColumns) + " FROM oee_configs c ORDER BY c.machine_id");
  if (!rows) return rows.err();
  std::vector<Config> out;
  while (rows->Next()) {
    Config c;
    // One row that cannot be scanned fails the whole list; no partial list is returned.
    if (kel::Err e = scanAt(rows->Current(), 0, c, true)) return e;
    out.push_back(std::move(c));
  }
  // Next also stops when the query breaks off, so without this check a shortened list would pass
  // for a complete one.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<Config> Get(const core::Context& ctx, store::Q& q, int64_t machineID) {
  store::RowResult r = q.QueryRow(
      ctx, "SELECT " + std::string(kColumns) + " FROM oee_configs c WHERE c.machine_id = $1",
      {machineID});
  // Checked before Found, so that a database failure is not reported as a machine without OEE.
  if (r.Error()) return r.Error();
  if (!r.Found()) return core::E("NOT_FOUND", "OEE is not set up for this machine.");
  Config c;
  if (kel::Err e = scanAt(r.Current(), 0, c, true)) return e;
  return c;
}

// Inserts the machine's row or overwrites all of its settings; nothing of an earlier configuration
// is kept. It does not validate.
kel::Err Put(const core::Context& ctx, store::Q& q, const Config& c) {
  std::string codes = "null";
  if (c.ReasonCodes) {
    // Drops the literal null, which would otherwise stand in front of the object.
    codes.clear();
    core::JsonWriter w(codes);
    w.BeginObject();
    for (const auto& [k, v] : *c.ReasonCodes) w.Field(k, v);
    w.EndObject();
  }
  // The arguments follow $1 to $11 in order. A tag id of 0 is sent as NULL, which scanAt turns
  // back into 0, and absent planned shifts are sent as an empty array, so they read back as an
  // empty list. The update time comes from the database clock.
  auto r = q.Exec(
      ctx,
      "INSERT INTO oee_configs (machine_id, running_tag_id, count_tag_id, count_is_good, "
      "reject_tag_id, ideal_per_hour, planned_shifts, reason_tag_id, reason_codes, "
      "min_stop_minutes, updated_by, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7::text[], $8, "
      "$9::jsonb, $10, $11, now()) ON CONFLICT (machine_id) DO UPDATE SET running_tag_id = "
      "EXCLUDED.running_tag_id, count_tag_id = EXCLUDED.count_tag_id, count_is_good = "
      "EXCLUDED.count_is_good, reject_tag_id = EXCLUDED.reject_tag_id, ideal_per_hour = "
      "EXCLUDED.ideal_per_hour, planned_shifts = EXCLUDED.planned_shifts, reason_tag_id = "
      "EXCLUDED.reason_tag_id, reason_codes = EXCLUDED.reason_codes, min_stop_minutes = "
      "EXCLUDED.min_stop_minutes, updated_by = EXCLUDED.updated_by, updated_at = now()",
      {c.MachineID, c.RunningTagID, c.CountTagID, c.CountIsGood,
       c.RejectTagID ? store::Arg(c.RejectTagID) : store::Arg(nullptr), c.IdealPerHour,
       c.PlannedShifts.value_or(std::vector<std::string>{}),
       c.ReasonTagID ? store::Arg(c.ReasonTagID) : store::Arg(nullptr), codes, c.MinStopMinutes,
       c.UpdatedBy});
  return r ? kel::Err() : r.err();
}

kel::Err Delete(const core::Context& ctx, store::Q& q, int64_t machineID) {
  auto r = q.Exec(ctx, "DELETE FROM oee_configs WHERE machine_id = $1", {machineID});
  if (!r) return r.err();
  // Deleting no row is a success in SQL; the row count is what reveals that the machine had no
  // configuration.
  if (r->rowsAffected == 0) return store::NotFound();
  return {};
}

// --- Thresholds --------------------------------------------------------------------

Problem Settings::Validate() const {
  // The negated comparison refuses equal thresholds, such as 60 and 60, and also NaN. The limits 0
  // and 100 themselves are allowed.
  if (Fair < 0 || Good > 100 || !(Fair < Good))
    return {"good", "Thresholds must be 0 to 100 with green above amber"};
  return {};
}

// PutSettings stores this form and GetSettings looks up the same two keys, so renaming one here
// would make stored values fall back to the default.
void WriteJSON(core::JsonWriter& w, const Settings& s) {
  w.BeginObject();
  w.Field("good", s.Good);
  w.Field("fair", s.Fair);
  w.EndObject();
}

Settings GetSettings(const core::Context& ctx, store::Q& q) {
  const Settings defaults;
  auto raw = store::GetSetting(ctx, q, "oee");
  // Covers both a failed read and a setting that was never stored.
  if (!raw || !*raw) return defaults;
  auto v = core::ParseJSON(**raw);
  if (!v || !v->is_object()) return defaults;
  Settings s;
  for (auto [key, out] : {std::pair{"good", &s.Good}, std::pair{"fair", &s.Fair}}) {
    const auto* f = v->as_object().if_contains(key);
    // A missing or null key keeps its own default: {"good":90} gives 90/60. A value of another
    // type discards the whole setting instead.
    if (!f || f->is_null()) continue;
    if (!f->is_number()) return defaults;
    *out = f->to_number<double>();
  }
  // The pair is checked after the defaults are mixed in: {"good":50} alone becomes 50/60, which is
  // out of order, so 85/60 is returned.
  if (!s.Validate().first.empty()) return defaults;
  return s;
}

// Does not validate. A pair that breaks the rules would be stored, but GetSettings would answer
// with the defaults.
kel::Err PutSettings(const core::Context& ctx, store::Q& q, const Settings& s) {
  std::string json;
  core::JsonWriter w(json);
  WriteJSON(w, s);
  return store::PutSetting(ctx, q, "oee", json);
}

// --- Pick lists --------------------------------------------------------------------

void WriteJSON(core::JsonWriter& w, const Machine& m) {
  w.BeginObject();
  WriteFields(w, m);
  w.EndObject();
}

// The caller must have an object open. Conf is left out.
void WriteFields(core::JsonWriter& w, const Machine& m) {
  w.Field("machineId", m.MachineID);
  w.Field("name", m.Name);
  w.Key("lineId");
  if (m.LineID)
    w.Int(*m.LineID);
  else
    w.Null();
  w.Field("lineName", m.LineName);
  w.Field("enabled", m.Enabled);
}

void WriteJSON(core::JsonWriter& w, const TagOption& t) {
  w.BeginObject();
  w.Field("id", t.ID);
  w.Field("machine", t.Machine);
  w.Field("name", t.Name);
  w.Field("dataType", t.DataType);
  w.Field("unit", t.Unit);
  w.Field("logged", t.Logged);
  w.EndObject();
}

// The inner join limits the list to machines with an OEE configuration, while the left join keeps
// those without a line, with an empty line name. They come last, after the lines in their sort
// order.
Result<std::vector<Machine>> Machines(const core::Context& ctx, store::Q& q) {
  auto rows =
      q.Query(ctx, "SELECT m.id, m.name, m.line_id, coalesce(l.name, ''), m.enabled, " +
                       std::string(kColumns) +
                       " FROM oee_configs c JOIN machines m ON m.id = c.machine_id LEFT JOIN "
                       "lines l ON l.id = m.line_id ORDER BY l.sort_order NULLS LAST, "
                       "lower(l.name), lower(m.name), m.id");
  if (!rows) return rows.err();
  std::vector<Machine> out;
  while (rows->Next()) {
    Machine m;
    const store::Row& r = rows->Current();
    // Each step runs only if the ones before it succeeded, so e holds the first error.
    kel::Err e = store::ScanColumn(r, 0, m.MachineID);
    if (!e) e = store::ScanColumn(r, 1, m.Name);
    if (!e) e = store::ScanColumn(r, 2, m.LineID);
    if (!e) e = store::ScanColumn(r, 3, m.LineName);
    if (!e) e = store::ScanColumn(r, 4, m.Enabled);
    // The configuration starts at column 5, after the five machine and line columns; a column
    // added before it in the query must move this offset.
    if (!e) e = scanAt(r, 5, m.Conf, false);
    if (e) return e;
    out.push_back(std::move(m));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// STRING tags are left out, and SaveConfig relies on that to refuse them. Logged is true when at
// least one active data table column records the tag.
Result<std::vector<TagOption>> Tags(const core::Context& ctx, store::Q& q) {
  auto rows = q.Query(ctx,
                      "SELECT t.id, m.name, t.name, t.data_type, t.unit, EXISTS (SELECT 1 FROM "
                      "data_table_columns dc WHERE dc.tag_id = t.id AND dc.active) FROM tags t "
                      "JOIN machines m ON m.id = t.machine_id WHERE t.data_type <> 'STRING' "
                      "ORDER BY lower(m.name), lower(t.name), t.id");
  if (!rows) return rows.err();
  std::vector<TagOption> out;
  while (rows->Next()) {
    TagOption t;
    if (kel::Err e = rows->Scan(t.ID, t.Machine, t.Name, t.DataType, t.Unit, t.Logged)) return e;
    out.push_back(std::move(t));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

}  // namespace kel::oee
