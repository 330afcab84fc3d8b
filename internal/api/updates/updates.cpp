// The update routes over the update manager.
#include "internal/api/updates/updates.hpp"

#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/json.hpp"
#include "internal/updates/manager.hpp"

namespace kel::api {
namespace {

void writeView(Response& w, const updates::Status& st, bool pair) {
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    updates::WriteStatusFields(j, st);
    j.Field("pair", pair).EndObject();
  });
}

}  // namespace

void UpdateRoutes::Register(RouteSet& s) {
  s.Handle("updateStatus", [this](Response& w, Request& r) { updateStatus(w, r); });
  s.Handle("updateCheck", [this](Response& w, Request& r) { updateCheck(w, r); });
}

bool UpdateRoutes::updateReady(Response& w) {
  if (m_) return true;
  writeError(w, 503, "UPDATES_OFF", "Updates are not available on this server.");
  return false;
}

void UpdateRoutes::updateStatus(Response& w, Request&) {
  if (!updateReady(w)) return;
  writeView(w, m_->Snapshot(), srv_.redundancy() != nullptr);
}

void UpdateRoutes::updateCheck(Response& w, Request& r) {
  if (!updateReady(w)) return;
  writeView(w, m_->Check(r.ctx), srv_.redundancy() != nullptr);
}

}  // namespace kel::api
