// The tag picker list and the retained values of internal tags.
#include "internal/store/tags.hpp"

#include "internal/model/model.hpp"
#include "internal/store/machines_internal.hpp"

namespace kel::store {

// Every key is always written, so a reader can rely on all of them being present; register and
// data types go out by name.
void WriteJSON(core::JsonWriter& w, const PickerTag& t) {
  w.BeginObject()
      .Field("id", t.ID)
      .Field("name", t.Name)
      .Field("fullName", t.FullName)
      .Field("machineId", t.MachineID)
      .Field("machineName", t.MachineName);
  // The line id leaves the chain because it is optional: a machine without a line gives null, not
  // 0, while its lineName is an empty string.
  w.Key("lineId");
  if (t.LineID)
    w.Int(*t.LineID);
  else
    w.Null();
  w.Field("lineName", t.LineName)
      .Field("groupId", t.GroupID)
      .Field("registerType", t.RegisterType.Name())
      .Field("address", t.Address)
      .Field("dataType", t.DataType.Name())
      .Field("scaled", t.Scaled)
      .Field("unit", t.Unit)
      .Key("tables")
      .BeginArray();
  for (const auto& n : t.Tables) w.String(n);
  w.EndArray().EndObject();
}

// The filters combine with AND, so a lineID together with unassignedOnly matches nothing. The
// query applies all of them but writableOnly, which is decided row by row in the loop.
Result<std::vector<PickerTag>> ListTags(const core::Context& ctx, Q& q, int64_t machineID,
                                        std::optional<int64_t> lineID, bool unassignedOnly,
                                        std::string_view search, bool writableOnly) {
  // Each condition switches itself off for its neutral argument: 0, NULL, false or ''. The LEFT
  // JOIN keeps machines without a line, and coalesce gives them an empty name. A stored address of
  // 5 with an address base of 100 is shown as 105. The final t.id settles ties, so the order stays
  // the same between calls.
  auto rows =
      q.Query(ctx,
              "SELECT t.id, t.name, m.id, m.name, m.line_id, coalesce(l.name, ''), g.id, "
              "g.register_type, t.address + m.address_base, t.data_type, "
              "(t.scale <> 1 OR t.\"offset\" <> 0), t.unit, "
              "ARRAY(SELECT DISTINCT d.name COLLATE \"C\" FROM data_table_columns c "
              "JOIN data_tables d ON d.id = c.data_table_id WHERE c.tag_id = t.id ORDER BY 1), "
              "m.internal, m.protocol, t.writable, t.formula "
              "FROM tags t JOIN register_groups g ON g.id = t.group_id "
              "JOIN machines m ON m.id = t.machine_id LEFT JOIN lines l ON l.id = m.line_id "
              "WHERE ($1::bigint = 0 OR m.id = $1::bigint) "
              "AND ($2::bigint IS NULL OR m.line_id = $2::bigint) "
              "AND (NOT $3::boolean OR m.line_id IS NULL) "
              "AND ($4::text = '' OR t.name ILIKE '%' || $4::text || '%' "
              "OR m.name ILIKE '%' || $4::text || '%') "
              "ORDER BY l.sort_order NULLS LAST, lower(m.name), g.sort_order, t.address, "
              "t.bit_index NULLS FIRST, t.id",
              {machineID, lineID, unassignedOnly, escapeLike(search)});
  if (!rows) return rows.err();
  std::vector<PickerTag> out;
  while (rows->Next()) {
    PickerTag p;
    std::string type, dataType, protocol, formula;
    bool internal = false, writable = false;
    // The targets must follow the order of the SELECT list. The last four serve only the writable
    // check and never reach the entry.
    if (kel::Err e = rows->Scan(p.ID, p.Name, p.MachineID, p.MachineName, p.LineID, p.LineName,
                                p.GroupID, type, p.Address, dataType, p.Scaled, p.Unit, p.Tables,
                                internal, protocol, writable, formula))
      return e;
    // Set before the check below, which reads it.
    p.RegisterType = model::RegisterType(std::move(type));
    // The model's one rule, so this list offers exactly what the catalog lets a write reach.
    if (writableOnly && !model::TagWritable(internal, protocol, p.RegisterType, writable, formula))
      continue;
    p.DataType = decode::DataType(std::move(dataType));
    p.FullName = p.MachineName + "." + p.Name;
    out.push_back(std::move(p));
  }
  // The loop also ends when fetching fails, so without this check a cut-off list would pass as
  // complete.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// Splits the map into two parallel arrays that unnest pairs up again by position. Map keys are
// unique, so no tag_id comes twice; PostgreSQL refuses to update one row twice in a single ON
// CONFLICT statement.
kel::Err SaveInternalValues(const core::Context& ctx, Q& q, const InternalValueMap& values) {
  if (values.empty()) return {};
  std::vector<int64_t> ids;
  std::vector<std::string> texts;
  ids.reserve(values.size());
  texts.reserve(values.size());
  for (const auto& [id, json] : values) {
    ids.push_back(id);
    texts.push_back(json);
  }
  // One statement, skipping tags deleted meanwhile: one gone tag must not keep the
  // others from being saved.
  auto r =
      q.Exec(ctx,
             "INSERT INTO internal_values (tag_id, value, updated_at) "
             "SELECT u.id, u.v::jsonb, now() FROM unnest($1::bigint[], $2::text[]) AS u(id, v) "
             "WHERE EXISTS (SELECT 1 FROM tags t WHERE t.id = u.id) "
             "ON CONFLICT (tag_id) DO UPDATE "
             "SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at "
             "WHERE internal_values.value IS DISTINCT FROM EXCLUDED.value",
             {ids, texts});
  return r.err();
}

// A tag without a saved value has no entry in the map, and a machine without any gives an empty
// map, not an error.
Result<InternalValueMap> InternalValues(const core::Context& ctx, Q& q, int64_t machineID) {
  auto rows = q.Query(ctx,
                      "SELECT v.tag_id, v.value FROM internal_values v "
                      "JOIN tags t ON t.id = v.tag_id WHERE t.machine_id = $1",
                      {machineID});
  if (!rows) return rows.err();
  InternalValueMap out;
  while (rows->Next()) {
    int64_t id = 0;
    std::string json;
    if (kel::Err e = rows->Scan(id, json)) return e;
    out[id] = std::move(json);
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

}  // namespace kel::store
