// The OPC UA server's step of the start-up: built when opcuaServer.enabled, its change
// loop run as a supervised background job; a failed start is logged and the server
// runs on without it.
#include "internal/app/uaserver.hpp"

#include "internal/app/state.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/live/live.hpp"
#include "internal/store/store.hpp"
#include "internal/uaserver/server.hpp"

namespace kel::app {

void StartOPCUAServer(const StepEnv& env, runState& s) {
  const config::OPCUAServerConfig& c = env.cfg.OPCUAServer;
  if (!c.Enabled) return;
  const catalog::Catalog& cat = *s.cat;
  auto srv = uaserver::Server::New(
      {c.Host, c.Port, c.Security, env.dataDir}, [&cat] { return cat.Snapshot(); }, env.log,
      std::make_shared<live::CacheReader>(*s.cache), &s.st->Pool());
  if (Err e = srv->Start(s.jobCtx)) {
    env.log.Error("start OPC UA server", {{"err", e}});
    return;
  }
  s.opcuaServer = std::move(srv);
  StartJob(s, env.log, [srv = s.opcuaServer.get()](const core::Context& ctx) { srv->Run(ctx); });
  // The jobs end first; the end steps close it again when the job never ran.
  s.end.Add([&s] { s.opcuaServer->Close(); });
}

api::OPCUAFacts OPCUAServerFacts(const runState& s, const config::Config& cfg) {
  if (!s.opcuaServer) return {false, "", cfg.OPCUAServer.Security, 0};
  const uaserver::Info i = s.opcuaServer->Info();
  return {i.running, i.endpoint, i.security, i.tags};
}

}  // namespace kel::app
