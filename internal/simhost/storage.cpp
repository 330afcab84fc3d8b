// The host's own rows: machine ports, the demo plant's ids and retained internal values.
#include "internal/simhost/storage.hpp"

#include <boost/json.hpp>

#include <limits>
#include <vector>

#include "internal/core/jsonvalue.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::simhost {

kel::Err SetMachinePort(const core::Context& ctx, store::Q& q, int64_t machineID, int64_t port) {
  auto r = q.Exec(ctx, "UPDATE machines SET port = $2, updated_at = now() WHERE id = $1",
                  {machineID, port});
  if (!r) return r.err();
  if (r->rowsAffected == 0) return store::NotFound();
  return {};
}

namespace {

// The ids of {"machineIds": [...]}; nothing when the document is not of that shape.
std::set<int64_t> parseDemoIDs(const std::string& json) {
  auto doc = core::ParseJSON(json);
  if (!doc || !doc->is_object()) return {};
  const auto* ids = doc->as_object().if_contains("machineIds");
  if (!ids || ids->is_null()) return {};
  if (!ids->is_array()) return {};
  std::set<int64_t> out;
  for (const auto& v : ids->as_array()) {
    if (v.is_int64()) {
      out.insert(v.as_int64());
    } else if (v.is_uint64() &&
               v.as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out.insert(static_cast<int64_t>(v.as_uint64()));
    } else {
      return {};
    }
  }
  return out;
}

}  // namespace

Result<std::set<int64_t>> DemoMachines(const core::Context& ctx, store::Q& q) {
  auto v = store::GetSetting(ctx, q, "demo_plant");
  if (!v) return v.err();
  if (!*v) return std::set<int64_t>{};
  return parseDemoIDs(**v);
}

Result<ValueMap> InternalValues(const core::Context& ctx, store::Q& q, int64_t machineID) {
  auto rows = q.Query(ctx,
                      "SELECT v.tag_id, v.value::text FROM internal_values v "
                      "JOIN tags t ON t.id = v.tag_id WHERE t.machine_id = $1",
                      {machineID});
  if (!rows) return rows.err();
  ValueMap out;
  while (rows->Next()) {
    int64_t id = 0;
    std::string json;
    if (kel::Err e = rows->Scan(id, json)) return e;
    out[id] = std::move(json);
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

kel::Err SaveInternalValues(const core::Context& ctx, store::Q& q, const ValueMap& values) {
  if (values.empty()) return {};
  std::vector<int64_t> ids;
  std::vector<std::string> texts;
  ids.reserve(values.size());
  texts.reserve(values.size());
  for (const auto& [id, json] : values) {
    ids.push_back(id);
    texts.push_back(json);
  }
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

}  // namespace kel::simhost
