// GET and PUT /admin/settings (the runtime settings and the writes switch) and the
// generic settings rows /admin/settings/{key} (shifts, dashboard pins).
#include <boost/json.hpp>

#include "internal/api/hub.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/system/system.hpp"
#include "internal/core/json.hpp"
#include "internal/settings/settings.hpp"
#include "internal/store/db.hpp"

namespace kel::api {
namespace {

// Serves two kinds of settings: one runtime record together with the writes switch, and single
// rows picked by the key in the path. A write decodes the body, stores it under the signed-in
// user's ID and name, and answers with stored values. The runtime PUT also reloads the server's
// copy in between, because its answer is built from that copy.
settings::Actor actorOf(const Request& r) {
  const User& u = currentUser(r);
  return {u.ID, u.Username};
}

}  // namespace

SystemRoutes::SystemRoutes(Server& srv, SystemDeps deps) : srv_(srv), d_(std::move(deps)) {}

std::string SystemRoutes::settingsJSON() const {
  // The shared pointer keeps this record alive while it is written out, even if a reload replaces
  // it meanwhile.
  std::shared_ptr<const RuntimeSettings> rs = srv_.runtimeSettings();
  const bool writes = srv_.writesEnabled();
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  WriteRuntimeFields(w, *rs);
  w.Field("writesEnabled", writes).EndObject();
  return out;
}

void SystemRoutes::getRuntimeSettings(Response& w, Request&) { writeJSON(w, 200, settingsJSON()); }

void SystemRoutes::putRuntimeSettings(Response& w, Request& r) {
  // Absent fields are zero values: a body without writesEnabled switches control off.
  RuntimeSettings in;
  // Cleared so that the record's own defaults cannot stand in for fields the body leaves out.
  in.appearance.clear();
  in.animations = false;
  in.idleMinutes = 0;
  in.idleEnabled = false;
  bool writesOn = false;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& j) {
            ReadRuntimeBody(j, in);
            j.Bool("writesEnabled", writesOn);
          },
          kMaxJSONBody))
    return;
  const User& u = currentUser(r);
  if (kel::Err e = settings::SaveRuntime(r.ctx, *d_.db, actorOf(r), in, writesOn,
                                         *srv_.runtimeSettings(), srv_.clock()))
    return srv_.fail(w, r, e);
  if (kel::Err le = srv_.LoadSettings(r.ctx)) return srv_.fail(w, r, le);
  // Skipped when the state already matches, so repeating a PUT does not touch the switch.
  if (srv_.hasWriteSwitch() && srv_.writesEnabled() != writesOn)
    srv_.applyWritesEnabled(writesOn, u.Username);
  if (Hub* hub = srv_.hub()) hub->SettingsChanged();
  writeJSON(w, 200, settingsJSON());
}

void SystemRoutes::getSetting(Response& w, Request& r) {
  Result<std::string> v = settings::GetRow(r.ctx, *d_.db, r.Param("key"));
  if (!v) return srv_.fail(w, r, v.err());
  writeJSON(w, 200, *v);
}

void SystemRoutes::putSetting(Response& w, Request& r) {
  const std::string_view key = r.Param("key");
  // Checked before the body is read, so a bad key is refused whatever the body holds.
  if (kel::Err e = settings::CheckRowKey(key)) return srv_.fail(w, r, e);
  boost::json::value parsed;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { parsed = *in.Value(); }, kMaxJSONBody))
    return;
  Result<std::string> stored =
      settings::SaveRow(r.ctx, *d_.db, actorOf(r), key, parsed, srv_.clock());
  if (!stored) return srv_.fail(w, r, stored.err());
  writeJSON(w, 200, *stored);
}

}  // namespace kel::api
