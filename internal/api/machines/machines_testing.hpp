// Test fixture of the machines area: the account site (real sessions over PostgreSQL)
// with the machine, line and simulator routes mounted through the route list and
// served over HTTP on 127.0.0.1, the real simulator host behind a recorder of its
// launches, drivers registered under the protocols the tests use, a listener that
// records every machine change, and on request a running poller and live cache.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/machines/machines.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"
#include "internal/driver/registry.hpp"
#include "internal/live/live.hpp"
#include "internal/poller/poller.hpp"
#include "internal/store/machines.hpp"

namespace kel::api::testing {

// Every machine change the API announces, forwarded to the poller when one runs.
class RecordingListener final : public ConfigListener {
 public:
  // Copies forward under the lock but calls it after the lock is released. The mutex is not
  // recursive, so a callback that came back to this listener would otherwise deadlock, and a slow
  // one would hold up Ids and Clear.
  void MachineChanged(int64_t id) override {
    std::function<void(int64_t)> f;
    {
      std::lock_guard lk(mu);
      ids.push_back(id);
      f = forward;
    }
    if (f) f(id);
  }
  // Returns a copy, so the caller can compare it while requests go on adding ids.
  std::vector<int64_t> Ids() {
    std::lock_guard lk(mu);
    return ids;
  }
  // Forgets the ids only; a running poller still gets the changes that follow.
  void Clear() {
    std::lock_guard lk(mu);
    ids.clear();
  }
  // Needed because changes are announced from the server's threads while the test thread reads.
  std::mutex mu;
  std::vector<int64_t> ids;
  // Empty unless startPoller has set it; MachineChanged then only records.
  std::function<void(int64_t)> forward;
};

// Lets the simulator host read its machines from the real store. It keeps no state: both calls use
// the query handle they are given.
class StoreSimMachines final : public simhost::Machines {
 public:
  Result<std::vector<simhost::SimulatedMachine>> Simulated(const core::Context& ctx,
                                                           store::Q& q) override {
    auto l = store::ListSimulatedMachines(ctx, q);
    if (!l) return l.err();
    std::vector<simhost::SimulatedMachine> out;
    // Filled by position, so the order must follow the fields of SimulatedMachine.
    for (const auto& m : *l) out.push_back({m.ID, m.Name, m.Port, m.Internal});
    return out;
  }
  Result<model::Machine> Get(const core::Context& ctx, store::Q& q, int64_t id) override {
    return store::GetMachine(ctx, q, id);
  }
};

// The host as the routes see it, remembering the port of every launch.
class LaunchRecorder final : public simhost::Simulator {
 public:
  // Keeps a reference only, so the host must outlive the recorder.
  explicit LaunchRecorder(simhost::Host& h) : h_(h) {}
  void Configure(const model::Machine& m) override { h_.Configure(m); }
  bool Enabled() const override { return h_.Enabled(); }
  simhost::Ensured EnsureAll(const core::Context& ctx, store::Q& q) override {
    return h_.EnsureAll(ctx, q);
  }
  std::vector<model::Group> Groups() const override { return h_.Groups(); }
  Result<simhost::Launched> Launch() override { return keep(h_.Launch()); }
  Result<simhost::Launched> LaunchInternal() override { return keep(h_.LaunchInternal()); }
  Result<model::SimControl> SetControl(int64_t id, model::SimControl c) override {
    return h_.SetControl(id, c);
  }
  Result<model::SimControl> State(int64_t id) const override { return h_.State(id); }
  void Stop(int64_t id) override { h_.Stop(id); }

  // Ports of successful launches in call order, ordinary and internal ones together.
  std::vector<int64_t> ports;

 private:
  // Both launch calls pass through here: a failed launch adds no port, and the result goes back
  // unchanged.
  Result<simhost::Launched> keep(Result<simhost::Launched> l) {
    if (l) ports.push_back(l->Port);
    return l;
  }
  simhost::Host& h_;
};

// An item driver with no device behind it: every operation is refused.
class NoDevice final : public driver::ItemDriver {
 public:
  // An empty Err means success: closing is the one operation that must not fail, even with nothing
  // connected.
  kel::Err Close() override { return {}; }
  kel::Err Connect(const core::Context&) override { return refused(); }
  driver::Health Health() const override { return {}; }
  Result<driver::RawRange> ReadRange(const core::Context&, const driver::Range&) override {
    return refused();
  }
  kel::Err WriteMasked(const core::Context&, uint16_t, uint16_t, uint16_t) override {
    return refused();
  }
  kel::Err WriteRange(const core::Context&, const driver::WriteRange&) override {
    return refused();
  }
  Result<std::vector<driver::ItemValue>> ReadItems(const core::Context&,
                                                   std::span<const driver::Item>) override {
    return refused();
  }
  kel::Err WriteItem(const core::Context&, const driver::Item&,
                     std::span<const uint16_t>) override {
    return refused();
  }

 private:
  static kel::Err refused() { return kel::Err::New("no device in this test"); }
};

// Tests send real requests with send() and look behind them with stored(), audits() and listener.
// Members that others point to (drivers, listener, cache, noPub, host) are declared before their
// users, so they are destroyed after them.
class MachineSite : public AccountSite {
 protected:
  // This and withPoller are read in makeHooks, so a test has to set them before that runs.
  bool simEnabled = true;
  bool withPoller = false;
  driver::Registry drivers;
  RecordingListener listener;
  StoreSimMachines simMachines;
  std::unique_ptr<simhost::Host> host;
  std::unique_ptr<LaunchRecorder> sim;
  std::unique_ptr<MachineRoutes> machineRoutes;
  std::unique_ptr<live::Cache> cache;
  poller::noPublish noPub;
  std::unique_ptr<poller::Poller> poller;
  // Set, like pollTask, only by startPoller; TearDown tests both before using them.
  core::CancelFunc pollCancel;
  std::thread pollTask;
  std::unique_ptr<HTTPServer> http;
  std::string addr;
  Browser admin;

  void SetUp() override {
    // Set before the base fixture starts, so the key is in place before a machine with a secret is
    // stored or read.
    store::SetMachineSecretKey("test-server-secret");
    AccountSite::SetUp();
    // A failed ASSERT in the base's SetUp only returns from that function, so without this check
    // the code would go on with a half-built site.
    if (HasFatalFailure()) return;
    HTTPServerOptions o;
    o.ioThreads = 1;
    o.workers = 4;
    http = std::make_unique<HTTPServer>(o);
    // Port 0 lets the system pick a free port; Listen returns the address actually bound, which
    // send() uses.
    auto a = http->Listen("127.0.0.1:0", root);
    ASSERT_TRUE(a) << a.err().Text();
    addr = *a;
    // Start returns an Err, which is true on failure.
    ASSERT_FALSE(http->Start());
    admin = signedIn("boss", "admin");
  }
  // The order matters: first the server, so no request can reach the poller or the host; then the
  // poller; then the host, which still needs the pool; and the base last. Each part is tested
  // first, because SetUp may have stopped early.
  void TearDown() override {
    if (http) {
      // Gives open requests at most five seconds, so a stuck one cannot hang the run.
      auto [c, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
      http->Shutdown(c);
      cancel();
    }
    if (pollCancel) pollCancel();
    // Destroying a std::thread that is still joinable ends the program, so it is joined here after
    // the cancel.
    if (pollTask.joinable()) pollTask.join();
    if (host) host->Close(ctx, pool());
    AccountSite::TearDown();
  }
  void editServer(ServerDeps& d) override {
    AccountSite::editServer(d);
    // Set after the base has filled the deps, so the base cannot replace it.
    d.listener = &listener;
  }
  RouteHooks makeHooks() override {
    // Saves make the driver to check the settings; these accept any and reach nothing.
    auto none = [](const driver::MachineConfig&) -> Result<std::unique_ptr<driver::Driver>> {
      // Saves need a driver object to exist; NoDevice refuses only when something tries to use it.
      return std::unique_ptr<driver::Driver>(std::make_unique<NoDevice>());
    };
    // Register returns an Err too, so false means it was registered.
    EXPECT_FALSE(driver::modbustcp::Register(drivers));
    for (std::string id : {"logix", "ads", "opcua"})
      EXPECT_FALSE(drivers.RegisterItems({.ID = id}, none, [](std::string_view) { return Err(); }));
    host = simhost::New(core::Logger(), simEnabled, simMachines);
    // The routes get the recorder instead of the host, so their launches can be counted.
    sim = std::make_unique<LaunchRecorder>(*host);
    // Comes after the registrations above, so the poller starts with its drivers in place.
    if (withPoller) startPoller();
    MachineDeps md;
    md.db = &pool();
    md.drivers = &drivers;
    md.sim = sim.get();
    machineRoutes = std::make_unique<MachineRoutes>(*srv, std::move(md));
    machineRoutes->Register(routes);
    return AccountSite::makeHooks();
  }
  void startPoller() {
    cache = std::make_unique<live::Cache>();
    poller::Config pc;
    pc.Site = "test";
    pc.DB = &pool();
    pc.Cache = cache.get();
    pc.Pub = &noPub;
    pc.Drivers = &drivers;
    poller = poller::New(std::move(pc));
    // Captures the bare pointer, which stays valid as TearDown stops the server, the source of the
    // changes, before the poller is destroyed.
    listener.forward = [p = poller.get()](int64_t id) { p->MachineChanged(id); };
    auto [pctx, cancel] = core::WithCancel(core::Context::Background());
    pollCancel = cancel;
    // Run goes on until pctx is cancelled. The context is captured by value, so the thread holds
    // its own copy after this function returns.
    pollTask = std::thread([p = poller.get(), pctx] { p->Run(pctx); });
  }

  // A request from b over HTTP on 127.0.0.1; its cookies go into b.
  Response send(Browser& b, std::string method, std::string path, std::string body = {}) {
    RequestSpec s{method, "/api/v1" + path};
    // Sent with every method but GET, as a browser client of the API would for requests that
    // change something.
    if (method != "GET") s.headers.push_back({"X-Requested-With", "test"});
    if (!body.empty()) s.headers.push_back({"Content-Type", "application/json"});
    if (!b.cookies.empty()) s.headers.push_back({"Cookie", b.CookieHeader()});
    s.body = std::move(body);
    Response w;
    auto got = Fetch(addr, s);
    EXPECT_TRUE(got) << (got ? "" : got.err().Text());
    // The failed EXPECT above is already recorded; the empty Response lets the test go on to its
    // own checks.
    if (!got) return w;
    // Rebuilds the fetched answer as a Response so that the helpers for handler answers work on
    // it. Add keeps repeated headers, such as several Set-Cookie lines.
    for (const auto& [k, v] : got->header.Fields()) w.Header().Add(k, v);
    w.WriteHeader(got->status);
    w.Write(got->body);
    // Takes over the cookies, so the next request from b continues the same session.
    b.Take(w);
    return w;
  }
  Response send(std::string method, std::string path, std::string body = {}) {
    return send(admin, std::move(method), std::move(path), std::move(body));
  }

  // A machine written straight to the store (settings unchecked); its id.
  int64_t storeMachine(model::Machine m) {
    // A failure is recorded and gives id 0, which the caller should not go on to use.
    auto id = store::CreateMachine(ctx, pool(), m);
    EXPECT_TRUE(id) << id.err().Text();
    return id ? *id : 0;
  }
  model::Machine stored(int64_t id) {
    auto m = store::GetMachine(ctx, pool(), id);
    EXPECT_TRUE(m) << m.err().Text();
    return m ? *m : model::Machine{};
  }
  int64_t audits(std::string_view entity) {
    return scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = $1", {entity});
  }
  // Both a null list and a body that is not an object give an empty vector. An object without the
  // key makes at() throw, so call this only for change answers.
  std::vector<std::string> warnings(const Response& w) {
    std::vector<std::string> out;
    auto v = AuthSite::body(w);
    if (!v.is_object() || !v.at("warnings").is_array()) return out;
    for (const auto& s : v.at("warnings").as_array()) out.emplace_back(s.as_string());
    return out;
  }
};

}  // namespace kel::api::testing
