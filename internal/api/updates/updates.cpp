// The update routes over the update manager.
#include "internal/api/updates/updates.hpp"

#include "internal/api/identity.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/json.hpp"
#include "internal/store/store.hpp"
#include "internal/updates/install.hpp"
#include "internal/updates/manager.hpp"

namespace kel::api {
namespace {

// The cap handed to readJSONLimit for the install body: 8 << 20 is 8,388,608 bytes.
constexpr size_t kInstallBody = 8 << 20;

// The manager's status fields and "pair" end up side by side in one flat object, so a client reads
// status, check and install answers the same way.
void writeView(Response& w, int status, const updates::Status& st, bool pair) {
  writeJSON(w, status, [&](core::JsonWriter& j) {
    j.BeginObject();
    updates::WriteStatusFields(j, st);
    j.Field("pair", pair).EndObject();
  });
}

}  // namespace

void UpdateRoutes::Register(RouteSet& s) {
  s.Handle("updateStatus", [this](Response& w, Request& r) { updateStatus(w, r); });
  s.Handle("updateCheck", [this](Response& w, Request& r) { updateCheck(w, r); });
  s.Handle("updateInstall", [this](Response& w, Request& r) { updateInstall(w, r); });
}

// When this returns false the 503 is already written, so a handler must return at once and leave
// both w and d_.manager alone.
bool UpdateRoutes::updateReady(Response& w) {
  if (d_.manager) return true;
  writeError(w, "UPDATES_OFF", "Updates are not available on this server.");
  return false;
}

void UpdateRoutes::updateStatus(Response& w, Request&) {
  if (!updateReady(w)) return;
  writeView(w, 200, d_.manager->Status(), srv_.redundancy() != nullptr);
}

void UpdateRoutes::updateCheck(Response& w, Request& r) {
  if (!updateReady(w)) return;
  writeView(w, 200, d_.manager->Check(r.ctx), srv_.redundancy() != nullptr);
}

void UpdateRoutes::updateInstall(Response& w, Request& r) {
  if (!updateReady(w)) return;
  updates::InstallRequest q;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("version", q.Version).Bool("skipBackup", q.SkipBackup); },
          kInstallBody))
    return;
  // Taken from the server and never from the body, so a client cannot claim to be unpaired; the
  // install is then refused with UPDATE_PAIR.
  q.Paired = srv_.redundancy() != nullptr;
  const User& u = currentUser(r);
  if (kel::Err e = updates::Install(r.ctx, *d_.manager, d_.backups, d_.db, {u.ID, u.Username}, q,
                                    srv_.clock()))
    return srv_.fail(w, r, e);
  // 202 because the install is only under way at this point. The literal false holds since a
  // paired server was refused above.
  writeView(w, 202, d_.manager->Status(), false);
}

}  // namespace kel::api
