// Software updates: the update manager over the updates folder of the home folder, its
// finished installs recorded in the audit log, its task as the managed service
// "updates", and the administrators' update routes.
#include <filesystem>

#include "internal/api/updates/updates.hpp"
#include "internal/app/steps.hpp"
#include "internal/core/json.hpp"
#include "internal/services/services.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"
#include "internal/updates/manager.hpp"

namespace kel::app {

namespace fs = std::filesystem;

// Runs after the API server is built and after the backup step, whose runner pointer is read here
// as it stands.
Err StartUpdates(const StepEnv& env, runState& s) {
  const config::Config& cfg = env.cfg;
  updates::Options o;
  // The updates folder sits beside the data folder: "/srv/kel/data" gives "/srv/kel/updates".
  o.Dir = (fs::path(env.dataDir).parent_path() / "updates").string();
  o.Current = env.build.version;
  o.Log = env.log.With({{"module", "updates"}});
  Result<std::optional<updates::Key>> key = updates::PublicKey();
  // A key that cannot be read does not end the start; the options keep their default key and a
  // warning is logged.
  if (key)
    o.Key = *key;
  else
    o.Log.Warn("update key", {{"err", key.err().Text()}});
  o.ManifestURL = updates::ManifestURL(cfg.Updates.ManifestURL);
  o.Every = std::chrono::hours(cfg.Updates.CheckHours);
  store::Pool& pool = s.st->Pool();
  const core::Logger log = o.Log;
  const std::string site = cfg.Site;
  // The logger and the site are copied because the callback outlives this function; the pool is
  // taken by reference and belongs to the store.
  o.OnFinished = [&pool, log, site](const updates::InstallResult& r) {
    // Turns each detail into JSON text, so a string carries its quotes and a bool becomes true or
    // false.
    auto json = [](auto v) {
      std::string out;
      core::JsonWriter j(out);
      j.Value(v);
      return out;
    };
    store::AuditEvent ev;
    ev.Username = "system";
    ev.Action = "software_update";
    ev.Entity = "server";
    ev.EntityID = site;
    ev.Details = store::AuditDetails{{"from", json(r.from)},
                                     {"to", json(r.to)},
                                     {"ok", json(r.ok)},
                                     {"message", json(r.message)}};
    // A fresh context rather than the job's, so a stopping server does not cancel the entry; three
    // seconds bound the wait. A failed write is only logged.
    auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(3));
    if (Err e = store::AppendAudit(ctx, pool, ev))
      log.Warn("audit software update", {{"err", e.Text()}});
    cancel();
  };
  // The options are moved away here, which is why the callback holds its own copy of the logger.
  Result<std::unique_ptr<updates::Manager>> m = updates::Manager::New(std::move(o));
  if (!m) return Err::Wrap(m.err(), "updates folder");
  s.updates = std::move(*m);
  updates::Manager& mgr = *s.updates;
  // Only queued here; RegisterServices starts it. The reference stays good because s.updates owns
  // the manager on the heap.
  AddLater(s, "updates", [&mgr](const core::Context& c) { mgr.Run(c); });
  s.updateRoutes = std::make_unique<api::UpdateRoutes>(
      *s.server, api::UpdateDeps{s.updates.get(), s.backups.get(), &pool});
  s.updateRoutes->Register(s.routes);
  return {};
}

}  // namespace kel::app
