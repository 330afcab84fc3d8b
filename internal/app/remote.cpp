// Step 34: the remote-access tunnel client, when remoteAccess.enabled, and the routes
// of its switch and of the support account.
#include "internal/remote/remote.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/remoteaccess/remoteaccess.hpp"
#include "internal/api/remoterules.hpp"
#include "internal/app/steps.hpp"
#include "internal/app/writes.hpp"
#include "internal/store/store.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::app {

// Builds the tunnel client from the configuration, later runs it as a job, and connects the
// remote-access routes to the accounts, writes and hub services. StartRemote must come before
// RunRemote and WireRemoteAccess, since both read the client it leaves in the run state. With
// remote access disabled the client stays null: nothing runs, but the routes are still registered.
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
  // Set before the job starts, so the client never runs without its handler.
  s.remote->Handler = handler;
  remote::Client* c = s.remote.get();
  StartJob(s, env.log, [c](const core::Context& ctx) { c->Run(ctx); });
}

// Evaluated at each call, so pausing the client empties the address at once and resuming brings it
// back. The hook refers to the run state, which must outlive it.
std::function<std::string()> RemotePublicURLHook(runState& s) {
  return [&s]() -> std::string {
    if (!s.remote || s.remote->Status().Paused) return {};
    return s.remotePublicURL;
  };
}

void WireRemoteAccess(runState& s) {
  api::RemoteAccessDeps d;
  d.db = &s.st->Pool();
  d.remote = s.remote.get();
  d.publicURL = s.remotePublicURL;
  d.hasher = s.hasher.get();
  // Accounts, writes, hub and server are dereferenced without a check, so they must be set up
  // before this step.
  api::Accounts& accounts = *s.accounts;
  d.linkBase = [&accounts](const api::Request& r) { return accounts.linkBase(r); };
  d.unlockAccount = [&accounts](int64_t id) { accounts.unlockAccount(id); };
  writesvc::Service& holds = *s.writes->svc;
  d.releaseUser = [&holds](const core::Context& ctx, int64_t id) { holds.ReleaseUser(ctx, id); };
  api::Hub& hub = *s.hub;
  d.closeUser = [&hub](int64_t id) { hub.CloseUser(id); };
  s.remoteAccess = std::make_unique<api::RemoteAccessRoutes>(*s.server, std::move(d));
  s.remoteAccess->Register(s.routes);
}

}  // namespace kel::app
