// The acquisition step: the catalog, the embedded broker, the simulator host, the live
// cache, the drivers and the poller; the release of held controls at every stop.
#include <future>

#include "internal/app/adapters.hpp"
#include "internal/app/jobs.hpp"
#include "internal/app/sparkplug.hpp"
#include "internal/app/steps.hpp"
#include "internal/app/writes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/broker/broker.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/driver/ads/ads.hpp"
#include "internal/driver/fins/fins.hpp"
#include "internal/driver/iec104/iec104.hpp"
#include "internal/driver/logix/logix.hpp"
#include "internal/driver/melsec/melsec.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"
#include "internal/driver/mqtt/mqtt.hpp"
#include "internal/driver/mtconnect/mtconnect.hpp"
#include "internal/driver/opcua/opcua.hpp"
#include "internal/driver/registry.hpp"
#include "internal/driver/rest/rest.hpp"
#include "internal/driver/s7/s7.hpp"
#include "internal/driver/snmp/snmp.hpp"
#include "internal/live/live.hpp"
#include "internal/poller/poller.hpp"
#include "internal/services/services.hpp"
#include "internal/simhost/host.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

using namespace std::chrono_literals;

namespace {
constexpr core::Duration kWriteDrain = 2s;
// The whole of the release of held controls, the drain included.
constexpr core::Duration kHoldsRelease = 10s;
constexpr core::Duration kPollingHaltWait = 15s;
constexpr core::Duration kSimCloseDeadline = 3s;
}  // namespace

Err RegisterDrivers(driver::Registry& r, std::shared_ptr<driver::opcua::CertStore> opcuaCerts) {
  if (Err e = driver::modbustcp::Register(r)) return e;
  if (Err e = driver::iec104::Register(r)) return e;
  if (Err e = driver::ads::Register(r)) return e;
  if (Err e = driver::s7::Register(r)) return e;
  if (Err e = driver::fins::Register(r)) return e;
  if (Err e = driver::melsec::Register(r)) return e;
  if (Err e = driver::mqtt::Register(r)) return e;
  if (Err e = driver::rest::Register(r)) return e;
  if (Err e = driver::opcua::Register(r, std::move(opcuaCerts))) return e;
  if (Err e = driver::mtconnect::Register(r)) return e;
  if (Err e = driver::logix::Register(r)) return e;
  if (Err e = driver::snmp::Register(r)) return e;
  return {};
}

Err StartAcquisition(const StepEnv& env, runState& s) {
  const config::Config& cfg = env.cfg;
  const core::Logger& log = env.log;
  store::Pool& pool = s.st->Pool();
  // 2. The OPC UA driver's client certificate lives in the data folder.
  s.opcuaCerts =
      env.opcuaCerts ? env.opcuaCerts : std::make_shared<driver::opcua::CertStore>(env.dataDir);

  // 11. The catalog.
  s.cat = catalog::New(pool);
  if (Err e = s.cat->Reload(env.ctx)) return Err::Wrap(e, "load machines");

  // 14. The Sparkplug B edge node, when enabled.
  MakeSparkplug(env, s);

  // 15. The embedded broker; outside clients may publish only the node's commands. Its
  // retained store holds a topic for every tag and machine state of the catalog.
  size_t topics = 0;
  {
    auto snap = s.cat->Snapshot();
    for (const catalog::Machine& m : snap->Machines) topics += 1 + snap->MachineTags(m.ID).size();
  }
  auto b = broker::Start(cfg.MQTT, SparkplugPublishTopics(s), log, topics);
  if (!b) return b.err();
  s.broker = std::move(*b);
  s.end.Add([&s] { s.broker->Close(); });
  if (!s.broker->Addr().empty()) log.Info("MQTT broker listening", {{"addr", s.broker->Addr()}});

  // 16. The simulator host and its retained-values saver.
  s.simMachines = std::make_unique<StoreSimMachines>();
  s.sim = simhost::New(log, cfg.Simulator.Enabled, *s.simMachines);
  s.end.Add([&s, &log] {
    auto [cctx, cancel] = core::WithTimeout(core::Context::Background(), kSimCloseDeadline);
    if (Err e = s.sim->Close(cctx, s.st->Pool()))
      log.Warn("save retentive internal tags", {{"err", e}});
    cancel();
  });
  if (simhost::Ensured en = s.sim->EnsureAll(env.ctx, pool); en.Error)
    log.Error("start simulated machines", {{"err", en.Error}});
  {
    auto [sctx, cancel] = core::WithCancel(env.ctx);
    s.saverCancel = cancel;
    s.saver = std::thread([&s, &log, sctx = sctx] {
      SaveRetained(sctx, *s.sim, s.st->Pool(), core::RealClock(), log);
    });
    // Joined before the host closes, which saves once more itself.
    s.end.Add([&s] {
      s.saverCancel();
      s.saver.join();
    });
  }

  // 17. The live cache, and the formula lookup of the simulators.
  s.cache = std::make_unique<live::Cache>(core::RealClock(), live::kMinInterval);
  s.sim->SetLookup(FormulaLookup(*s.cat, *s.cache));

  // 18-19. The drivers, the poller and the managed service "polling".
  s.drivers = std::make_unique<driver::Registry>();
  if (Err e = RegisterDrivers(*s.drivers, s.opcuaCerts)) return Err::Wrap(e, "register drivers");
  s.publisher = std::make_unique<poller::PublisherFor<broker::Broker>>(*s.broker);
  poller::Config pc;
  pc.Site = cfg.Site;
  pc.DB = &pool;
  pc.Cache = s.cache.get();
  pc.Pub = s.publisher.get();
  pc.Log = log;
  pc.Drivers = s.drivers.get();
  s.poller = poller::New(std::move(pc));
  s.pollingHalt.Set([&s, &log] {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    s.haltTask = std::thread([&s, done] {
      s.manager->Halt("polling");
      done->set_value();
    });
    if (f.wait_for(kPollingHaltWait) == std::future_status::ready) {
      log.Info("pollers stopped");
    } else {
      log.Error("pollers did not stop in time; shutting down without waiting for them",
                {{"timeout", SecondsText(kPollingHaltWait)}});
    }
  });
  s.end.Add([&s] { s.pollingHalt(); });
  poller::Poller& p = *s.poller;
  if (Err e = s.manager->Add(
          "polling",
          [&p](const core::Context& c) {
            p.ReloadAll();
            p.Run(c);
          },
          // Not while a momentary control is held.
          [&s] { return s.writes ? PollingGuard(*s.writes->svc) : Err(); }))
    return e;

  // 21. The password re-check throttle, shared with the write service once it exists.
  s.rechecks = std::make_unique<auth::Throttle>(5, 15min, core::RealClock());

  // 22. Every way out of Run releases held controls first: the write service's
  // Shutdown (set by its step), or a test's hook.
  s.holdsRelease.Set([&s, &log] {
    if (!s.releaseHolds) return;
    auto [dctx, cancel] = core::WithTimeout(core::Context::Background(), kHoldsRelease);
    s.releaseHolds(dctx, kWriteDrain);
    cancel();
    log.Info("held controls released, writes drained");
  });
  s.releaseHolds = env.hooks.releaseHolds;

  return {};
}

}  // namespace kel::app
