// The API step: session tokens, the API server over the subsystems built before it,
// the live channel's hub, and the account, API key and health routes.
#include "internal/api/accounts/apikeys.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/api.hpp"
#include "internal/api/health.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/protocols.hpp"
#include "internal/api/session_store.hpp"
#include "internal/app/adapters.hpp"
#include "internal/app/alarms.hpp"
#include "internal/app/logging.hpp"
#include "internal/app/notify.hpp"
#include "internal/app/pages.hpp"
#include "internal/app/sparkplug.hpp"
#include "internal/app/steps.hpp"
#include "internal/app/uaserver.hpp"
#include "internal/app/writes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/broker/broker.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/json.hpp"
#include "internal/live/live.hpp"
#include "internal/poller/poller.hpp"
#include "internal/services/services.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

// Builds the API server first, then the hub and the account, API key and health routes that borrow
// it, and registers their handlers in s.routes. The dependency structs carry raw pointers and
// reference-capturing lambdas into objects owned by s, so the database, acquisition, page, write
// and alarm steps must have run before. Facts that change or appear later are read through lambdas
// at call time. An error from StartSystem ends the step before the hub exists, and no listener is
// opened here.
Err StartAPI(const StepEnv& env, runState& s) {
  const config::Config& cfg = env.cfg;
  const core::Logger& log = env.log;
  store::Pool& pool = s.st->Pool();
  poller::Poller& p = *s.poller;
  // 35-36. Session tokens and the API server.
  s.tokens = std::make_unique<auth::Tokens>(cfg.Auth.JWTSecret, core::RealClock());
  // This and the three adapters below are kept in s because the server's deps take only plain
  // pointers to them.
  s.sessions = std::make_unique<api::StoreSessions>(pool);
  s.catReloader = std::make_unique<CatalogReloader>(*s.cat);
  s.liveStates = std::make_unique<LiveStates>(*s.cache);
  s.configListener = std::make_unique<ConfigForwarder>([&p](int64_t id) { p.MachineChanged(id); });
  api::ServerDeps deps;
  deps.build = {env.build.version, env.build.commit, env.build.date};
  deps.site = cfg.Site;
  deps.log = log.With({{"module", "api"}});
  deps.store = s.st.get();
  deps.tokens = s.tokens.get();
  deps.sessions = s.sessions.get();
  deps.listener = s.configListener.get();
  deps.catalog = s.catReloader.get();
  deps.live = s.liveStates.get();
  deps.idleDefault = cfg.Auth.IdleMinutes;
  deps.sessionHours = cfg.Auth.SessionHours;
  deps.dataDir = env.dataDir;
  deps.rechecks = s.rechecks.get();
  // Only the signal exists by now: StartAlarms made it, while the alarm routes follow in
  // WireAlarms, which needs the server and hub built here.
  deps.alarms = s.alarms->signal.get();
  deps.access = s.pages->reloader.get();
  deps.pages = s.pages->apiPages.get();
  // Both calls fill in further fields of deps, so they come before the move into NewServer.
  SystemServerDeps(env, s, deps);
  SQLServerDeps(env, deps);
  s.server = api::NewServer(std::move(deps));
  s.siteNames.store(s.server.get());
  if (Err e = StartSystem(env, s)) return e;
  const api::Server& srv = *s.server;
  // The live channel's hub, and the sign-in routes.
  api::HubDeps hd;
  hd.server = s.server.get();
  hd.cache = s.cache.get();
  hd.access = s.pages->tags.get();
  hd.writes = s.writes->channel.get();
  hd.log = log.With({{"module", "ws"}});
  s.hub = std::make_unique<api::Hub>(std::move(hd));
  s.hasher = std::make_unique<auth::PasswordHasher>();
  api::AccountDeps ad;
  ad.db = &pool;
  ad.hasher = s.hasher.get();
  ad.totp = &s.totpBox;
  ad.directoryBox = &s.directoryBox;
  ad.site = cfg.Site;
  // Reads the settings on each call, so the accounts pass on those in force at that moment and not
  // a copy from start-up.
  ad.runtimeJSON = [&srv] { return api::RuntimeJSON(*srv.runtimeSettings()); };
  ad.runtimeSiteName = [&srv] { return srv.runtimeSiteName(); };
  const writesvc::Service& writes = *s.writes->svc;
  ad.writesEnabled = [&writes] { return writes.Enabled(); };
  // The same service as writes above, bound without const for the call to ReleaseUser.
  writesvc::Service& holds = *s.writes->svc;
  ad.releaseUser = [&holds](const core::Context& ctx, int64_t id) { holds.ReleaseUser(ctx, id); };
  // Bound only after s.hub is set; the three close hooks below keep this reference.
  api::Hub& hub = *s.hub;
  ad.closeSession = [&hub](std::string_view id) { hub.CloseSession(id); };
  ad.closeUser = [&hub](int64_t id) { hub.CloseUser(id); };
  ad.closeUserExcept = [&hub](int64_t id, std::string_view keep) { hub.CloseUserExcept(id, keep); };
  ad.access = s.pages->reloader.get();
  ad.rotations = s.pages->rotations.get();
  access::Service& view = *s.pages->view;
  ad.pageLevel = [&view](const core::Context& ctx, const api::WritePrincipal& u,
                         std::string_view pageID) -> Result<int> {
    return view.Level(ctx, api::WriteUser(u), pageID);
  };
  // The alarm audio in force rides in every user's runtime record; the alarm routes
  // exist before the listeners open.
  alarmState& alarmsOf = *s.alarms;
  // Captures the alarm state and not its routes pointer, which is still null here. A call before
  // WireAlarms has made the routes returns an empty string; a later one returns the audio settings
  // as JSON.
  ad.alarmAudioJSON = [&alarmsOf] {
    if (!alarmsOf.routes) return std::string();
    std::string out;
    core::JsonWriter j(out);
    api::WriteJSON(j, alarmsOf.routes->alarmAudio());
    return out;
  };
  // Account e-mails and the change notices go through the notifier and the relay.
  AccountMailDeps(s, ad);
  ad.publicURL = RemotePublicURLHook(s);
  s.accounts = std::make_unique<api::Accounts>(*s.server, std::move(ad));
  // Needs s.accounts, so it follows the construction, whereas AccountMailDeps had to fill ad
  // before it was moved away.
  InstallAccountMailer(s);
  api::APIKeyDeps kd;
  kd.db = &pool;
  broker::Broker& mqtt = *s.broker;
  kd.broker = [&mqtt] {
    // One Health call supplies all three facts, so they come from the same reading.
    const broker::Health h = mqtt.Health();
    return api::BrokerFacts{h.Running, h.TCPListen, h.Clients};
  };
  kd.mqttUsername = cfg.MQTT.Username;
  // Sparkplug and the OPC UA server start after this step, so both hooks hold s and ask when
  // called.
  kd.sparkplugTopic = [&s] { return SparkplugTopic(s); };
  kd.opcua = [&s, &cfg] { return OPCUAServerFacts(s, cfg); };
  alarms::Engine& alarmEngine = *s.alarms->engine;
  kd.alarms = [&alarmEngine](const core::Context&) -> Result<std::string> {
    return alarms::ListJSON(alarmEngine.List());
  };
  s.apiKeys = std::make_unique<api::APIKeys>(*s.server, std::move(kd));
  api::HealthDeps healthDeps;
  healthDeps.server = s.server.get();
  // Filled from env again, since deps was moved into the server.
  healthDeps.build = {env.build.version, env.build.commit, env.build.date};
  healthDeps.site = cfg.Site;
  healthDeps.siteName = [&srv] { return srv.runtimeSiteName(); };
  healthDeps.store = s.st.get();
  healthDeps.cache = s.cache.get();
  healthDeps.broker = [&mqtt] { return mqtt.Health(); };
  healthDeps.hub = s.hub.get();
  healthDeps.services = s.manager.get();
  healthDeps.dataDir = env.dataDir;
  healthDeps.writes = s.writes->health.get();
  healthDeps.tables = LoggingHealth(s);
  s.health = std::make_unique<api::HealthRoutes>(std::move(healthDeps));

  // Machine and page changes re-run the live subscriptions of every browser.
  s.server->SetHub(s.hub.get());
  // Ends of sessions made anywhere reach what this server remembers, before any listener
  // opens.
  StartJob(s, log, s.server->SessionWatch());
  // Registering only adds to s.routes; startUp takes the hooks from it once the later steps have
  // added theirs.
  s.accounts->Register(s.routes);
  s.apiKeys->Register(s.routes);
  s.health->Register(s.routes);
  WireSystem(env, s);
  WireSQL(env, s);
  s.routes.Handle("liveSnapshot", hub.liveSnapshot());
  s.routes.Handle("protocols", api::ProtocolsHandler(*s.drivers));

  return {};
}

}  // namespace kel::app
