/*
 * Builds the IEC 104 outstation from the configuration and the run state, runs it as a job and
 * serves its status as JSON. Ownership goes back to the caller while the job keeps a plain
 * pointer, and the route looks at s.iec104 anew on each request, null meaning not running.
 */
#include "internal/app/iec104.hpp"

#include "internal/api/respond.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/json.hpp"
#include "internal/live/live.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::app {

namespace {

// Whether addr ("host:port") listens on loopback only.
bool loopbackListen(const std::string& addr) {
  std::string host, port;
  // An address that does not split counts as reachable from outside, as does one with an empty
  // host such as ":2404", so the warning is given.
  if (!platform::netx::SplitHostPort(addr, &host, &port)) return false;
  return host.rfind("127.", 0) == 0 || host == "::1" || host == "localhost";
}

}  // namespace

std::unique_ptr<outstation::Outstation> StartIEC104(
    const StepEnv& env, runState& s, const std::vector<std::string>& allowedMasters) {
  const config::IEC104Config& c = env.cfg.IEC104;
  if (!c.Enabled) return nullptr;
  if (allowedMasters.empty() && !loopbackListen(c.Listen)) {
    env.log.Warn(
        "IEC 104 outstation listens beyond this computer but admits loopback masters only; "
        "list them in iec104Server.allowedMasters",
        {{"addr", c.Listen}});
  }
  outstation::Options opt;
  opt.Listen = c.Listen;
  opt.CommonAddress = c.CommonAddress;
  opt.AllowedMasters = allowedMasters;
  opt.Log = env.log;
  // The snapshot function keeps this plain pointer, so s.cat must outlive the outstation.
  catalog::Catalog* cat = s.cat.get();
  auto o = outstation::Outstation::New(
      opt, [cat] { return cat->Snapshot(); },
      std::shared_ptr<const outstation::Live>(outstation::FromCache(*s.cache)));
  if (!o) {
    env.log.Error("start IEC 104 outstation", {{"err", o.err()}});
    return nullptr;
  }
  env.log.Info("IEC 104 outstation listening", {{"addr", (*o)->Listen()}});
  // Moving the unique_ptr out below does not move the object, so this pointer stays valid while
  // the caller keeps the result.
  outstation::Outstation* run = o->get();
  StartJob(s, env.log, [run](const core::Context& ctx) { run->Run(ctx); });
  return std::move(*o);
}

outstation::Info IEC104Info(const outstation::Outstation* o) {
  if (!o) return {};
  return o->Status();
}

void RegisterIEC104Routes(runState& s) {
  s.routes.Handle("iec104ServerInfo", [&s](api::Response& w, api::Request&) {
    const outstation::Info info = IEC104Info(s.iec104.get());
    api::writeJSON(w, 200, [&](core::JsonWriter& j) { outstation::WriteJSON(j, info); });
  });
}

}  // namespace kel::app
