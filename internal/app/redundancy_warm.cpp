// The warm standby: on a following Standby, pollers read the machines (never writing
// to them) and the data tables log into a local buffer, so that a takeover can fill the
// gap the old Active left in the logged data.
#include <filesystem>

#include "internal/app/redundancy.hpp"
#include "internal/app/steps.hpp"
#include "internal/core/supervise.hpp"
#include "internal/driver/opcua/opcua.hpp"
#include "internal/driver/registry.hpp"
#include "internal/live/live.hpp"
#include "internal/poller/poller.hpp"
#include "internal/store/db.hpp"
#include "internal/tablelog/buffer.hpp"
#include "internal/tablelog/manager.hpp"
#include "internal/tablelog/sink.hpp"

namespace kel::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr int64_t kWarmBufferBytes = 64 * 1024 * 1024;
constexpr core::Duration kWarmStopWait = 15s;
constexpr core::Duration kWarmReload = 30s;
}  // namespace

// One running warm standby. Its parts are declared in the order they depend on each
// other, so they are destroyed in reverse once every task has ended.
struct warmStandby {
  std::shared_ptr<tablelog::Buffer> buf;  // the pair's, kept alive for the tasks
  std::unique_ptr<driver::Registry> drivers;
  std::unique_ptr<live::Cache> cache;
  poller::noPublish pub;
  std::unique_ptr<poller::Poller> poll;
  std::unique_ptr<tablelog::Pool> db;
  std::unique_ptr<tablelog::Manager> manager;
  core::CancelFunc cancel;
  core::Context done;  // ends once all three tasks have ended
  core::CancelFunc markDone;
  std::vector<std::thread> tasks;

  ~warmStandby() {
    if (cancel) cancel();
    for (std::thread& t : tasks)
      if (t.joinable()) t.join();
    if (markDone) markDone();
  }
};

void pair::startWarm(const core::Context& ctx) {
  if (warm_) return;
  store::Pool* pool = dbPool(ctx);
  if (!pool) return;
  if (!warmBuf_) {
    const std::string path = (fs::path(d_.dataDir) / "warm-buffer.db").string();
    Result<std::unique_ptr<tablelog::Buffer>> b = tablelog::OpenBuffer(path, kWarmBufferBytes);
    if (!b) {
      log_.Error("warm standby buffer", {{"err", b.err()}});
      return;
    }
    warmBuf_ = std::shared_ptr<tablelog::Buffer>(std::move(*b));
  }
  auto w = std::make_shared<warmStandby>();
  w->buf = warmBuf_;
  const core::Logger log = log_.With({{"warm", true}});
  // A poller that knows no protocol would read nothing: the same drivers as the
  // application's.
  w->drivers = std::make_unique<driver::Registry>();
  if (!d_.opcuaCerts) d_.opcuaCerts = std::make_shared<driver::opcua::CertStore>(d_.dataDir);
  if (Err e = RegisterDrivers(*w->drivers, d_.opcuaCerts)) {
    log_.Error("warm standby drivers", {{"err", e}});
    return;
  }
  w->cache = std::make_unique<live::Cache>(core::RealClock(), live::kMinInterval);
  poller::Config pc;
  pc.Site = d_.cfg.Site;
  pc.DB = pool;
  pc.Cache = w->cache.get();
  pc.Pub = &w->pub;
  pc.Log = log;
  pc.Drivers = w->drivers.get();
  w->poll = poller::New(std::move(pc));
  w->db = tablelog::PoolOf(*pool);
  tablelog::Config tc;
  tc.DB = w->db.get();
  tc.Cache = w->cache.get();
  tc.Buffer = w->buf.get();
  tc.Log = log;
  tc.ReadOnly = true;
  w->manager = std::make_unique<tablelog::Manager>(std::move(tc));

  auto [wctx, cancel] = core::WithCancel(ctx);
  w->cancel = cancel;
  auto [dctx, markDone] = core::WithCancel(core::Context::Background());
  w->done = dctx;
  w->markDone = markDone;
  auto left = std::make_shared<std::atomic<int>>(3);
  warmStandby* raw = w.get();
  auto task = [&, raw, left, wctx = wctx](std::function<void(const core::Context&)> fn) {
    raw->tasks.emplace_back([this, raw, left, wctx, fn = std::move(fn)] {
      core::Supervise(wctx, log_, "warm-standby", fn, clock_);
      if (left->fetch_sub(1) == 1) raw->markDone();
    });
  };
  task([raw](const core::Context& c) {
    raw->poll->ReloadAll();
    raw->poll->Run(c);
  });
  task([raw](const core::Context& c) {
    raw->manager->ReloadAll();
    raw->manager->Run(c);
  });
  task([this, raw](const core::Context& c) {
    // Machines, tags and tables follow the replicated configuration.
    while (clock_.Sleep(c, kWarmReload)) {
      raw->poll->ReloadAll();
      raw->manager->ReloadAll();
    }
  });
  warm_ = std::move(w);
  log_.Info("warm standby: reading machines (read-only) and keeping the newest logged rows");
}

void pair::stopWarm() {
  if (!warm_) return;
  std::shared_ptr<warmStandby> w = std::move(warm_);
  w->cancel();
  clock_.Sleep(w->done, kWarmStopWait);
  if (!w->done.Done()) {
    log_.Error("warm standby did not stop in time; carrying on without waiting",
               {{"timeout", SecondsText(kWarmStopWait)}});
    // Kept so that its tasks are joined, not cut off, when the pair ends.
    warmLeft_.push_back(std::move(w));
  }
  // Otherwise every task has ended and the destructor's joins return at once.
}

void pair::joinWarm() {
  warm_.reset();
  warmLeft_.clear();
}

}  // namespace kel::app
