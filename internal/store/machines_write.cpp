// Creating, editing and deleting machines, and the guards for tags that data tables log
// or published pages write.
#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "internal/core/jsonvalue.hpp"
#include "internal/model/json.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/machines_internal.hpp"

namespace kel::store {
namespace {

// An empty value is stored as an explicit word instead of an empty string. Both insertTag and
// updateTag get their values through tagArgs, so updating a tag with the field left empty writes
// the default over whatever the row held before.
std::string confirmOr(const std::string& s) { return s.empty() ? "none" : s; }
std::string bitModeOr(const std::string& s) { return s.empty() ? "read_modify_write" : s; }
// The fallback is the four-letter text "null", not an SQL NULL, so the column always receives a
// string.
std::string paddingOr(const decode::StringPadding& p) {
  return p.Name().empty() ? "null" : p.Name();
}

// A tag without a simulation is stored as SQL NULL; otherwise the JSON text is sent and the
// statement turns it into jsonb with its $19::jsonb cast.
Arg simulationArg(const std::optional<model::Simulation>& s) {
  if (!s) return Arg(nullptr);
  return Arg(model::ToJSON(*s));
}

// Builds the details array of the two in-use conflicts. The element type selects the WriteJSON
// overload, so any type passed here needs one; an empty list gives [].
template <class T>
std::string jsonList(const std::vector<T>& items) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& i : items) WriteJSON(w, i);
  w.EndArray();
  return out;
}

}  // namespace

void WriteJSON(core::JsonWriter& w, const TagUse& u) {
  w.BeginObject().Field("tagId", u.TagID).Field("tagName", u.TagName).Key("tables").BeginArray();
  for (const auto& t : u.Tables) w.String(t);
  w.EndArray().EndObject();
}

// Constraints is left out on purpose of the JSON shape: it is read for limitsCover and does not
// appear in the conflict's details.
void WriteJSON(core::JsonWriter& w, const PageWriteUse& u) {
  w.BeginObject()
      .Field("tagId", u.TagID)
      .Field("tagName", u.TagName)
      .Field("pageId", u.PageID)
      .Field("pageName", u.PageName)
      .Field("componentId", u.ComponentID)
      .Field("op", u.Op)
      .EndObject();
}

void WriteJSON(core::JsonWriter& w, const OutsideTag& t) {
  w.BeginObject()
      .Field("tagId", t.TagID)
      .Field("tagName", t.TagName)
      .Field("address", t.Address)
      .EndObject();
}

// Stores the group's own row only. Its tags are left to the caller, which needs the returned id to
// attach them with insertTag.
Result<int64_t> insertGroup(const core::Context& ctx, Q& q, int64_t machineID,
                            const model::Group& g) {
  int64_t id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO register_groups (machine_id, name, register_type, "
                          "start_address, end_address, sort_order) VALUES ($1, $2, $3, $4, $5, "
                          "$6) RETURNING id",
                          {machineID, g.Name, g.RegisterType.Name(), g.Start, g.End, g.SortOrder})
                   .Scan(id);
  if (e) return e;
  return id;
}

// The stored fields of a tag, after the leading arguments of the statement ($3 on).
Args tagArgs(Args lead, const model::Tag& t) {
  // The order here is tied to the placeholders of both tag statements. With two leading arguments,
  // Name lands on $3, Simulation on $19 and Formula on $24. A new field has to be added at the
  // same position in this list, in the INSERT and in the UPDATE, and a third leading argument
  // would shift every number.
  Args a = std::move(lead);
  a.insert(a.end(), {t.Name,
                     t.Address,
                     t.DataType.Name(),
                     t.BitIndex,
                     t.ByteOrder.Name(),
                     t.StringLength,
                     t.Scale,
                     t.Offset,
                     t.Unit,
                     t.Description,
                     t.Writable,
                     t.WriteMin,
                     t.WriteMax,
                     t.WriteStep,
                     confirmOr(t.ConfirmRequired),
                     bitModeOr(t.BitWriteMode),
                     simulationArg(t.Simulation),
                     t.WriteRole,
                     t.Deadband,
                     t.Item,
                     paddingOr(t.StringPadding),
                     t.Formula});
  return a;
}

// The leading arguments go in as group, then machine, the reverse of the parameter order; both are
// int64_t, so the compiler would not notice a swap. The machine id is stored on the tag as well as
// on its group, which lets DeleteMachine find a machine's tags without a join.
Result<int64_t> insertTag(const core::Context& ctx, Q& q, int64_t machineID, int64_t groupID,
                          const model::Tag& t) {
  int64_t id = 0;
  kel::Err e =
      q.QueryRow(ctx,
                 "INSERT INTO tags (group_id, machine_id, name, address, data_type, bit_index, "
                 "byte_order, string_length, scale, \"offset\", unit, description, writable, "
                 "write_min, write_max, write_step, confirm_required, bit_write_mode, simulation, "
                 "write_role, deadband, item, string_padding, formula) VALUES ($1, $2, $3, $4, "
                 "$5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19::jsonb, "
                 "$20, $21, $22, $23, $24) RETURNING id",
                 tagArgs({groupID, machineID}, t))
          .Scan(id);
  if (e) return tagConflict(e);
  return id;
}

// Finds the row by t.ID and writes all stored fields, so t has to be complete and not just the
// changed part. Passing another groupID moves the tag to that group; its machine_id stays as it
// was. An id that matches no row changes nothing and gives no error.
kel::Err updateTag(const core::Context& ctx, Q& q, int64_t groupID, const model::Tag& t) {
  auto r = q.Exec(ctx,
                  "UPDATE tags SET group_id = $2, name = $3, address = $4, data_type = $5, "
                  "bit_index = $6, byte_order = $7, string_length = $8, scale = $9, "
                  "\"offset\" = $10, unit = $11, description = $12, writable = $13, "
                  "write_min = $14, write_max = $15, write_step = $16, confirm_required = $17, "
                  "bit_write_mode = $18, simulation = $19::jsonb, write_role = $20, "
                  "deadband = $21, item = $22, string_padding = $23, formula = $24 "
                  "WHERE id = $1",
                  tagArgs({t.ID, groupID}, t));
  if (!r) return tagConflict(r.err());
  return {};
}

// A machine may stand outside any line, so no id passes without a query. An unknown id becomes a
// conflict on the field lineId, which a caller can show beside that input.
kel::Err checkLine(const core::Context& ctx, Q& q, const std::optional<int64_t>& lineID) {
  if (!lineID) return {};
  bool exists = false;
  if (kel::Err e = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM lines WHERE id = $1)", {*lineID})
                       .Scan(exists))
    return e;
  if (!exists) return NewConflict("VALIDATION_FAILED", "lineId", "This line does not exist");
  return {};
}

kel::Err machineConflict(kel::Err err) { return ConflictFromUnique(std::move(err)); }
kel::Err tagConflict(kel::Err err) { return ConflictFromUnique(std::move(err)); }

// Writes the machine, then its groups, then their tags, each level using the id returned by the
// one above. It opens no transaction itself and returns at the first error, so q should be a
// transaction that the caller rolls back; otherwise the rows written before the error would
// remain.
Result<int64_t> CreateMachine(const core::Context& ctx, Q& q, const model::Machine& m) {
  if (kel::Err e = checkLine(ctx, q, m.LineID)) return e;
  // Worked out before the INSERT so that settings that cannot be built stop the call before any
  // row is written.
  auto settings = settingsOf(m);
  if (!settings) return settings.err();
  int64_t id = 0;
  kel::Err e =
      q.QueryRow(ctx,
                 "INSERT INTO machines (name, line_id, protocol, ip, port, unit_id, scan_ms, "
                 "timeout_ms, address_base, enabled, description, supports_mask_write, simulated, "
                 "internal, backup_ip, settings) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
                 "$11, $12, $13, $14, $15, $16::jsonb) RETURNING id",
                 {m.Name, m.LineID, m.Protocol, m.IP, storedPort(m.Port), m.UnitID, m.ScanMs,
                  m.TimeoutMs, m.AddressBase, m.Enabled, m.Description, m.SupportsMaskWrite,
                  m.Simulated, m.Internal, m.BackupIP, settingsJSON(*settings)})
          .Scan(id);
  if (e) return machineConflict(e);
  for (size_t k = 0; k < m.Groups.size(); ++k) {
    // A copy is taken because m is const and the order is set from the position in the list: the
    // third group is stored with sort order 2, whatever SortOrder it came with.
    model::Group g = m.Groups[k];
    g.SortOrder = static_cast<int64_t>(k);
    auto gid = insertGroup(ctx, q, id, g);
    if (!gid) return gid.err();
    for (const auto& t : g.Tags) {
      auto tid = insertTag(ctx, q, id, *gid, t);
      if (!tid) return tid.err();
    }
  }
  return id;
}

// Leaves protocol, simulated and internal as they were at creation, and does not look at m.Groups;
// group and tag changes have to go through their own functions.
kel::Err UpdateMachineFields(const core::Context& ctx, Q& q, const model::Machine& m) {
  if (kel::Err e = checkLine(ctx, q, m.LineID)) return e;
  auto settings = settingsOf(m);
  if (!settings) return settings.err();
  auto r = q.Exec(ctx,
                  "UPDATE machines SET name = $2, line_id = $3, ip = $4, port = $5, unit_id = $6, "
                  "scan_ms = $7, timeout_ms = $8, address_base = $9, enabled = $10, "
                  "description = $11, supports_mask_write = $12, backup_ip = $13, "
                  "settings = $14::jsonb, updated_at = now() WHERE id = $1",
                  {m.ID, m.Name, m.LineID, m.IP, storedPort(m.Port), m.UnitID, m.ScanMs,
                   m.TimeoutMs, m.AddressBase, m.Enabled, m.Description, m.SupportsMaskWrite,
                   m.BackupIP, settingsJSON(*settings)});
  if (!r) return machineConflict(r.err());
  if (r->rowsAffected != 1) return NotFound();
  return {};
}

// Two guards run before anything is deleted. Page writes refuse the deletion even with force; use
// in data tables refuses it only without force. As with CreateMachine, the steps belong in one
// transaction, or a late error would leave columns unlinked or tags gone while the machine stays.
kel::Err DeleteMachine(const core::Context& ctx, Q& q, int64_t id, bool force) {
  std::vector<int64_t> tagIDs;
  {
    // The inner block ends the life of rows before the next statement runs on q, since a
    // connection handles one open result at a time.
    auto rows = q.Query(ctx, "SELECT id FROM tags WHERE machine_id = $1 ORDER BY id", {id});
    if (!rows) return rows.err();
    while (rows->Next()) {
      int64_t t = 0;
      if (kel::Err e = rows->Scan(t)) return e;
      tagIDs.push_back(t);
    }
    // Next() also stops when reading fails, so the error is checked here. A list cut short would
    // let tags in use slip past both guards below.
    if (kel::Err e = rows->Error()) return e;
  }
  // Nothing is kept, so every allowed write on one of these tags counts as an offence, whatever
  // its constraints.
  if (kel::Err e = checkPageWrites(ctx, q, {}, tagIDs)) return e;
  auto uses = TagsInUse(ctx, q, tagIDs);
  if (!uses) return uses.err();
  if (!uses->empty()) {
    if (!force) return tagInUseConflict(*uses);
    // The tables keep their columns and history; only the link to the tag goes.
    auto r = q.Exec(ctx,
                    "UPDATE data_table_columns SET tag_id = NULL, active = false "
                    "WHERE tag_id = ANY($1)",
                    {tagIDs});
    if (!r) return r.err();
  }
  // Tags go before the machine row they refer to, and after the columns have been unlinked from
  // them.
  if (auto r = q.Exec(ctx, "DELETE FROM tags WHERE machine_id = $1", {id}); !r) return r.err();
  auto r = q.Exec(ctx, "DELETE FROM machines WHERE id = $1", {id});
  if (!r) return r.err();
  // An unknown id passes the guards with an empty tag list and is only noticed here, when no
  // machine row was deleted.
  if (r->rowsAffected != 1) return NotFound();
  return {};
}

// Gives one entry per tag that at least one column links to; unused tags are absent, so an empty
// result means none is in use. Inactive columns count too as long as they hold the tag id. The "C"
// collation sorts by bytes, which keeps the order the same whatever the database's locale.
Result<std::vector<TagUse>> TagsInUse(const core::Context& ctx, Q& q,
                                      const std::vector<int64_t>& ids) {
  std::vector<TagUse> out;
  if (ids.empty()) return out;
  auto rows = q.Query(
      ctx,
      "SELECT t.id, t.name, ARRAY(SELECT DISTINCT d.name COLLATE \"C\" FROM data_table_columns c "
      "JOIN data_tables d ON d.id = c.data_table_id WHERE c.tag_id = t.id ORDER BY 1) "
      "FROM tags t WHERE t.id = ANY($1) AND EXISTS (SELECT 1 FROM data_table_columns c "
      "WHERE c.tag_id = t.id) ORDER BY t.name COLLATE \"C\", t.id",
      {ids});
  if (!rows) return rows.err();
  while (rows->Next()) {
    TagUse u;
    if (kel::Err e = rows->Scan(u.TagID, u.TagName, u.Tables)) return e;
    out.push_back(std::move(u));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// Two uses read as "Speed (Log A, Log B); Temp (Log A)" in the message, while the same list
// travels as JSON in the details.
kel::Err tagInUseConflict(const std::vector<TagUse>& uses) {
  std::string list;
  for (size_t i = 0; i < uses.size(); ++i) {
    if (i) list += "; ";
    list += fmt::format("{} ({})", uses[i].TagName, fmt::join(uses[i].Tables, ", "));
  }
  return NewConflict(
      "TAG_IN_USE", "",
      "These tags are stored in data tables. Remove them from the tables first: " + list,
      jsonList(uses));
}

// Gives one entry per allowed write, so a tag written by two components of a page appears twice.
// The fixed ordering keeps the conflict text built from it stable.
Result<std::vector<PageWriteUse>> PageWritesForTags(const core::Context& ctx, Q& q,
                                                    const std::vector<int64_t>& ids) {
  std::vector<PageWriteUse> out;
  if (ids.empty()) return out;
  auto rows = q.Query(ctx,
                      "SELECT w.tag_id, t.name, p.id, p.name, w.component_id, w.op, w.constraints "
                      "FROM page_allowed_writes w JOIN tags t ON t.id = w.tag_id "
                      "JOIN pages p ON p.id = w.page_id WHERE w.tag_id = ANY($1) "
                      "ORDER BY p.name, w.component_id, w.action_id, w.tag_id",
                      {ids});
  if (!rows) return rows.err();
  while (rows->Next()) {
    PageWriteUse u;
    if (kel::Err e = rows->Scan(u.TagID, u.TagName, u.PageID, u.PageName, u.ComponentID, u.Op,
                                u.Constraints))
      return e;
    out.push_back(std::move(u));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// Tells whether every number a page may write lies within the tag's limits, bounds included. With
// limits 0 to 100, {"min":0,"max":120} yields 0 and 120, and 120 > 100 gives false;
// {"values":[0,100]} gives true. Members that are not numbers are skipped.
bool limitsCover(std::string_view constraints, const model::Tag& t) {
  if (!t.WriteMin && !t.WriteMax) return true;
  auto v = core::ParseJSON(constraints);
  // Constraints that do not parse to an object offer no numbers to compare, so they count as
  // covered.
  if (!v || !v->is_object()) return true;
  const auto& obj = v->as_object();
  std::vector<double> nums;
  for (std::string_view key : {"value", "min", "max", "press", "release"}) {
    const auto* x = obj.if_contains(key);
    if (x && x->is_number()) nums.push_back(x->to_number<double>());
  }
  if (const auto* list = obj.if_contains("values"); list && list->is_array())
    for (const auto& x : list->as_array())
      if (x.is_number()) nums.push_back(x.to_number<double>());
  for (double n : nums) {
    if (t.WriteMin && n < *t.WriteMin) return false;
    if (t.WriteMax && n > *t.WriteMax) return false;
  }
  return true;
}

// Settings of kept tags come from the map, not from the database, so a change can be checked
// before it is stored. A removed tag offends through any write; a kept one offends when it is not
// writable or its limits no longer cover the write.
kel::Err checkPageWrites(const core::Context& ctx, Q& q, const std::map<int64_t, model::Tag>& kept,
                         const std::vector<int64_t>& removed) {
  std::vector<int64_t> ids = removed;
  for (const auto& [id, _] : kept) ids.push_back(id);
  auto writes = PageWritesForTags(ctx, q, ids);
  if (!writes) return writes.err();
  if (writes->empty()) return {};
  const std::set<int64_t> gone(removed.begin(), removed.end());
  std::vector<PageWriteUse> offending;
  std::vector<std::string> texts;
  std::set<std::string> seen;
  for (const auto& w : *writes) {
    bool bad = false;
    // Removal is tested first, so an id present in both arguments counts as removed.
    if (gone.contains(w.TagID)) {
      bad = true;
    } else if (auto it = kept.find(w.TagID); it != kept.end()) {
      bad = !it->second.Writable || !limitsCover(w.Constraints, it->second);
    }
    if (!bad) continue;
    offending.push_back(w);
    std::string text = w.TagName + " (page " + w.PageName + ")";
    // The message names each tag and page pair once, while the details keep every write: two
    // components on page Main writing Speed give one "Speed (page Main)" and two JSON entries.
    if (seen.insert(text).second) texts.push_back(std::move(text));
  }
  if (offending.empty()) return {};
  return NewConflict("TAG_IN_USE_BY_PAGES", "",
                     "Published pages write these tags with the current settings. Edit and "
                     "republish those pages first: " +
                         fmt::format("{}", fmt::join(texts, "; ")),
                     jsonList(offending));
}

}  // namespace kel::store
