// The system area's part of the run: the writes switch and the support contact for
// the API server, the runtime settings loaded once it exists, the page checks' address
// rule, and the settings and help routes.
#include "internal/api/system/system.hpp"
#include "internal/api/api.hpp"
#include "internal/app/app.hpp"
#include "internal/app/pages.hpp"
#include "internal/app/steps.hpp"
#include "internal/app/writes.hpp"
#include "internal/live/live.hpp"
#include "internal/pages/service.hpp"
#include "internal/platform/zipstream/zipstream.hpp"
#include "internal/remote/remote.hpp"
#include "internal/services/events.hpp"
#include "internal/services/monitor.hpp"
#include "internal/services/services.hpp"
#include "internal/store/store.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::app {
namespace {

// Forwards to the write service and keeps no state of its own, so the API and the service cannot
// disagree about the switch.
class WriteSwitchOf final : public api::WriteSwitch {
 public:
  explicit WriteSwitchOf(writesvc::Service& s) : s_(s) {}
  bool Enabled() const override { return s_.Enabled(); }
  void SetEnabled(bool on) override { s_.SetEnabled(on); }

 private:
  writesvc::Service& s_;
};

// The application's bundle files, written into the download's zip archive.
class zipBundle final : public BundleWriter {
 public:
  explicit zipBundle(platform::zipstream::Writer& z) : z_(z) {}
  // Add stores a whole file in one call; Begin, Write and End stream one entry in pieces, in that
  // order.
  Err Add(std::string_view name, std::string_view data) override { return z_.Add(name, data); }
  Err Begin(std::string_view name) override { return z_.Open(name); }
  Err Write(std::string_view piece) override { return z_.Write(piece); }
  Err End() override { return z_.CloseEntry(); }

 private:
  platform::zipstream::Writer& z_;
};

}  // namespace

// Needs the write service, so it runs after StartWrites. The deps get plain pointers, and runState
// keeps ownership of the switch and the recorder.
void SystemServerDeps(const StepEnv& env, runState& s, api::ServerDeps& deps) {
  s.writeSwitch = std::make_unique<WriteSwitchOf>(*s.writes->svc);
  deps.writes = s.writeSwitch.get();
  deps.events = s.recorder.get();
  const config::SupportConfig c = env.cfg.Support.Contact();
  // Filled by position, so the order here has to match the type of deps.support.
  deps.support = {c.Name, c.Phone, c.WhatsApp, c.Email, c.Hours, c.Website, c.Address};
}

Err StartSystem(const StepEnv& env, runState& s) {
  api::Server& srv = *s.server;
  if (Err e = srv.LoadSettings(env.ctx)) return e;
  // Set only once the settings are loaded; an error above returns first. The rule holds a
  // reference to the server, which must exist whenever a page is checked.
  s.pages->svc->URLAllowed = [&srv](std::string_view url) { return srv.URLAllowed(url); };
  return {};
}

// Copies the pointers as they stand at this moment: a part built after this call would stay null
// in the diagnostics, so the health routes and the monitor come first.
void WireSystem(const StepEnv& env, runState& s) {
  api::SystemDeps d;
  d.db = &s.st->Pool();
  d.diag.health = s.health.get();
  d.diag.services = s.manager.get();
  d.diag.recorder = s.recorder.get();
  d.diag.monitor = s.monitor.get();
  d.diag.cache = s.cache.get();
  d.diag.logPath = env.logPath;
  d.diag.restart = env.restart;
  // Without a remote-access client the status hook is left unset.
  if (const remote::Client* c = s.remote.get()) d.diag.remote = [c] { return c->Status(); };
  // Wrapped only when there is a hook, since calling an empty std::function throws. The hook is
  // copied into the lambda, while the zip adapter lives for one call, so the hook must not keep a
  // reference to it.
  if (env.diagnostics)
    d.diag.bundle = [hook = env.diagnostics](platform::zipstream::Writer& z) {
      zipBundle b(z);
      return hook(b);
    };
  s.system = std::make_unique<api::SystemRoutes>(*s.server, std::move(d));
  s.system->Register(s.routes);
}

}  // namespace kel::app
