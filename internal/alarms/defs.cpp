// Alarm definitions: validation, JSON and the five reads and writes of alarm_defs.
#include "internal/alarms/defs.hpp"

#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::alarms {
namespace {

// One join: the tag (outer) and the machine (inner: the tag's for tag definitions,
// machine_id for comm), so a definition without an existing machine is not returned.
constexpr std::string_view kSelect =
    "SELECT d.id, COALESCE(d.tag_id, 0), COALESCE(d.machine_id, 0), d.name, d.condition, "
    "d.setpoint, d.deadband, d.delay_ms, d.priority, d.message, d.enabled, d.category, "
    "CASE WHEN t.id IS NULL THEN m.name ELSE m.name || '.' || t.name END, "
    "COALESCE(t.unit, '') "
    "FROM alarm_defs d LEFT JOIN tags t ON t.id = d.tag_id "
    "JOIN machines m ON m.id = CASE WHEN d.condition = 'comm' THEN d.machine_id "
    "ELSE t.machine_id END";

// Matches whole strings in lower case; "GT" and an empty condition are unknown.
bool known(std::string_view c) {
  for (std::string_view k : {"gt", "ge", "lt", "le", "eq", "ne", "bad", "comm"})
    if (c == k) return true;
  return false;
}

// The target columns: comm watches the machine, everything else the tag.
std::pair<store::Arg, store::Arg> target(const Def& d) {
  // A Def may carry both ids, but the one its condition does not use is written as null. An update
  // from "gt" to "comm" therefore clears the old tag even when TagID is still set.
  if (d.Condition == "comm") return {store::Arg(nullptr), store::Arg(d.MachineID)};
  return {store::Arg(d.TagID), store::Arg(nullptr)};
}

// Scans by position, so the order here must follow the column list of kSelect. A column added to
// one has to be added to the other at the same place.
kel::Err scanDef(const store::Row& r, Def& d) {
  return r.Scan(d.ID, d.TagID, d.MachineID, d.Name, d.Condition, d.Setpoint, d.Deadband, d.DelayMs,
                d.Priority, d.Message, d.Enabled, d.Category, d.Tag, d.Unit);
}

}  // namespace

// Steps from one decoded rune to the next by its byte length: "°C" is 3 bytes and gives 2.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += core::DecodeRune(s, i).len) ++n;
  return n;
}

// Stops at the first fault, so the order decides what the user sees: an empty definition is told
// about its name, then its target, then its condition.
std::pair<std::string, std::string> Def::Validate() const {
  // A name of nothing but spaces is empty, but the length is counted with surrounding spaces: 100
  // letters and one space are refused.
  if (core::TrimSpace(Name).empty() || CodePoints(Name) > 100)
    return {"name", "Give the alarm a name of 1 to 100 characters"};
  // The condition decides which id is required, so this comes before the check that the condition
  // is known. An unknown condition is treated like a tag condition here.
  if (Condition == "comm") {
    if (MachineID <= 0) return {"machineId", "Choose the machine the alarm watches"};
  } else if (TagID <= 0) {
    return {"tagId", "Choose the tag the alarm watches"};
  }
  if (!known(Condition)) return {"condition", "Choose a condition"};
  if (!std::isfinite(Setpoint)) return {"setpoint", "The setpoint must be a number"};
  // Written as a negation so that NaN, which fails every ordered comparison, is refused too;
  // isfinite then catches infinity.
  if (!(Deadband >= 0) || !std::isfinite(Deadband))
    return {"deadband", "The deadband must be 0 or more"};
  // Both ends are allowed, up to exactly one hour.
  if (DelayMs < 0 || DelayMs > 3600000)
    return {"delayMs", "The delay must be between 0 and 3,600,000 ms"};
  if (Priority < 1 || Priority > 4)
    return {"priority", "The priority must be 1 (critical) to 4 (low)"};
  if (CodePoints(Message) > 200) return {"message", "The message can be at most 200 characters"};
  // An empty category passes, because categoryOr() turns it into "alarm" when the definition is
  // stored.
  if (!Category.empty() && Category != "alarm" && Category != "fault")
    return {"category", "Choose alarm or fault"};
  return {};
}

// Writes the fields as d holds them, so an empty category stays empty here. A definition read from
// the table already has the stored value.
void WriteJSON(core::JsonWriter& w, const Def& d) {
  w.BeginObject().Field("id", d.ID).Field("tagId", d.TagID);
  if (d.MachineID != 0) w.Field("machineId", d.MachineID);
  w.Field("name", d.Name)
      .Field("condition", d.Condition)
      .Field("setpoint", d.Setpoint)
      .Field("deadband", d.Deadband)
      .Field("delayMs", d.DelayMs)
      .Field("priority", d.Priority)
      .Field("message", d.Message)
      .Field("enabled", d.Enabled)
      .Field("category", d.Category);
  if (!d.Tag.empty()) w.Field("tag", d.Tag);
  if (!d.Unit.empty()) w.Field("unit", d.Unit);
  w.EndObject();
}

std::string ToJSON(const Def& d) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, d);
  return out;
}

// COALESCE gives comm definitions an empty tag name, which puts them first within their machine; a
// null would sort last in PostgreSQL.
Result<std::vector<Def>> ListDefs(const core::Context& ctx, store::Q& q) {
  auto rows = q.Query(ctx, std::string(kSelect) +
                               " ORDER BY lower(m.name), lower(COALESCE(t.name, '')), "
                               "lower(d.name)");
  if (!rows) return rows.err();
  std::vector<Def> out;
  while (rows->Next()) {
    Def d;
    if (kel::Err e = scanDef(rows->Current(), d)) return e;
    out.push_back(std::move(d));
  }
  // Asked after the loop so that a read that broke off is not returned as a shorter list.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// A failed query is reported as its own error before the missing row is turned into NotFound. A
// definition whose machine cannot be joined also counts as not found.
Result<Def> GetDef(const core::Context& ctx, store::Q& q, int64_t id) {
  store::RowResult r = q.QueryRow(ctx, std::string(kSelect) + " WHERE d.id = $1", {id});
  if (kel::Err e = r.Error()) return e;
  if (!r.Found()) return store::NotFound();
  Def d;
  if (kel::Err e = scanDef(r.Current(), d)) return e;
  return d;
}

// Does not call Validate; callers do that first, and what the table itself refuses comes back as
// the error. The name is stored trimmed and the category filled in, so the row can differ from d.
Result<int64_t> CreateDef(const core::Context& ctx, store::Q& q, const Def& d) {
  auto [tag, machine] = target(d);
  int64_t id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO alarm_defs (tag_id, machine_id, name, condition, setpoint, "
                          "deadband, delay_ms, priority, message, enabled, category) "
                          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id",
                          {tag, machine, std::string(core::TrimSpace(d.Name)), d.Condition,
                           d.Setpoint, d.Deadband, d.DelayMs, d.Priority, d.Message, d.Enabled,
                           std::string(d.categoryOr())})
                   .Scan(id);
  if (e) return e;
  return id;
}

// Overwrites all the editable columns, so d must be a complete definition and not just the changed
// fields.
kel::Err UpdateDef(const core::Context& ctx, store::Q& q, const Def& d) {
  auto [tag, machine] = target(d);
  auto r = q.Exec(
      ctx,
      "UPDATE alarm_defs SET tag_id = $2, machine_id = $3, name = $4, condition = $5, "
      "setpoint = $6, deadband = $7, delay_ms = $8, priority = $9, message = $10, "
      "enabled = $11, category = $12, updated_at = now() WHERE id = $1",
      {d.ID, tag, machine, std::string(core::TrimSpace(d.Name)), d.Condition, d.Setpoint,
       d.Deadband, d.DelayMs, d.Priority, d.Message, d.Enabled, std::string(d.categoryOr())});
  if (!r) return r.err();
  // PostgreSQL counts the rows matched, not those whose values differ, so 0 means that the id does
  // not exist, even when d equals the stored row.
  if (r->rowsAffected == 0) return store::NotFound();
  return {};
}

kel::Err DeleteDef(const core::Context& ctx, store::Q& q, int64_t id) {
  auto r = q.Exec(ctx, "DELETE FROM alarm_defs WHERE id = $1", {id});
  if (!r) return r.err();
  // A second delete of the same id therefore returns NotFound rather than success.
  if (r->rowsAffected == 0) return store::NotFound();
  return {};
}

}  // namespace kel::alarms
