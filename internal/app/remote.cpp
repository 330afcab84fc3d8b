// Step 34: the remote-access tunnel client, when remoteAccess.enabled.
#include "internal/remote/remote.hpp"
#include "internal/api/remoterules.hpp"
#include "internal/app/steps.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

void StartRemote(const StepEnv& env, runState& s) {
  const config::RemoteAccessConfig& ra = env.cfg.RemoteAccess;
  if (!ra.Enabled) return;
  auto pub = remote::PublicURL(ra.Relay, ra.Site);
  s.remotePublicURL = pub ? *pub : std::string();
  auto c = std::make_unique<remote::Client>();
  c->Relay = ra.Relay;
  c->Site = ra.Site;
  c->Key = ra.Key;
  c->Proxy = ra.Proxy;
  c->Log = env.log.With({{"module", "remote"}});
  // An unreadable setting starts it paused.
  c->SetPaused(api::RemoteAccessOff(env.ctx, s.st->Pool()));
  s.remote = std::move(c);
}

void RunRemote(const StepEnv& env, runState& s, const api::Handler& handler) {
  if (!s.remote) return;
  s.remote->Handler = handler;
  remote::Client* c = s.remote.get();
  StartJob(s, env.log, [c](const core::Context& ctx) { c->Run(ctx); });
}

std::function<std::string()> RemotePublicURLHook(runState& s) {
  return [&s]() -> std::string {
    if (!s.remote || s.remote->Status().Paused) return {};
    return s.remotePublicURL;
  };
}

}  // namespace kel::app
