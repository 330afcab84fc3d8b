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

}  // namespace kel::simhost
