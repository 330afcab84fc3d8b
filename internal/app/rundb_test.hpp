// The fixture of the application's database tests: a fresh database, a configuration
// that listens on free loopback ports, and the store opened on it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "internal/api/testing/client.hpp"
#include "internal/app/app.hpp"
#include "internal/app/apppeer_test.hpp"
#include "internal/app/listeners.hpp"
#include "internal/app/testutil_test.hpp"
#include "internal/config/config.hpp"
#include "internal/core/context.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/pgtest/relay.hpp"
#include "internal/sim/server.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/store.hpp"

namespace kel::app::testing {

class RunDB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = pgtest::FreshDatabase();
    ASSERT_TRUE(d) << d.err().Text();
    db = std::move(*d);
    cfg = config::Generate();
    cfg.Database.URL = db->URL();
    cfg.HTTP.Listen = "127.0.0.1:0";
    cfg.HTTP.TLSListen = "";
    cfg.MQTT.TCPListen = "127.0.0.1:0";
    auto st = store::Store::Open(ctx, db->URL());
    ASSERT_TRUE(st) << st.err().Text();
    st_ = std::move(*st);
  }
  void TearDown() override {
    if (relay) relay->Thaw();
    if (st_) st_->Close();
  }

  // The server's database behind a relay the test can freeze (st_ keeps the direct way).
  void behindRelay() {
    auto r = pgtest::Relay::ToServerOf(db->URL());
    ASSERT_TRUE(r) << r.err().Text();
    relay = std::move(*r);
    cfg.Database.URL = relay->Through(db->URL());
  }

  // A simulated Modbus machine on a port of its own, as the machine API stores one.
  int addSimulated() {
    store::SetMachineSecretKey(cfg.Auth.JWTSecret);
    model::Machine m;
    m.Name = "sim_01";
    m.IP = "127.0.0.1";
    m.Port = kel::testing::FreePort();
    m.ScanMs = 200;
    m.Simulated = true;
    m.Groups = sim::StandardGroups();
    m.ToIECTypes();
    EXPECT_FALSE(st_->InTx(ctx, [&](store::Tx& tx) -> Err {
      auto id = store::CreateMachine(ctx, tx, m);
      return id ? Err() : id.err();
    }));
    return static_cast<int>(m.Port);
  }

  // The application of cfg on a thread of its own, started and listening (before: what
  // to set on it first); the run is stopped and joined when the value goes. Null, with
  // the failure recorded, when it did not start within a minute. dirs: a folder of home
  // for the run's logs and data (a second server's), else home itself.
  struct Running {
    std::unique_ptr<App> app;
    std::thread t;
    core::CancelFunc stop;
    std::string addr;  // of the plain listener
    ~Running() {
      if (stop) stop();
      if (t.joinable()) t.join();
    }
  };
  std::unique_ptr<Running> runApp(const std::function<void(App&)>& before = {},
                                  const std::string& dirs = {}) {
    const std::string at = dirs.empty() ? std::string() : dirs + "/";
    auto a = New(cfg, {"9.8.7", "abcdef1", "2026-01-01T00:00:00Z"}, home.str(at + "logs"),
                 home.str(at + "data"));
    EXPECT_TRUE(a) << a.err().Text();
    if (!a) return nullptr;
    auto r = std::make_unique<Running>();
    r->app = std::move(*a);
    if (before) before(*r->app);
    Listeners* listeners = nullptr;
    AppTestPeer::OnListening(*r->app, [&listeners](Listeners& l) { listeners = &l; });
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> up = started->get_future();
    AppTestPeer::OnStarted(*r->app, [started] { started->set_value(); });
    auto [c, stop] = core::WithCancel(core::Context::Background());
    r->stop = stop;
    r->t = std::thread([app = r->app.get(), c = c] { (void)app->Run(c); });
    if (up.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the server did not start within a minute";
      return nullptr;
    }
    r->addr = listeners->PlainAddr();
    return r;
  }

  // The first administrator of the server at addr; the session cookie ("name=value").
  static std::string setUpAdmin(const std::string& addr) {
    auto setup = api::testing::Fetch(
        addr, {"POST",
               "/api/v1/setup/admin",
               {{"X-Requested-With", "test"}, {"Content-Type", "application/json"}},
               R"({"username":"admin","password":"Plant-Admin-Pass-2026"})"});
    EXPECT_TRUE(setup) << setup.err().Text();
    if (!setup) return "";
    std::string cookie(setup->header.Get("Set-Cookie"));
    return cookie.substr(0, cookie.find(';'));
  }

  core::Context ctx;
  TempDir home;
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<store::Store> st_;
  config::Config cfg;
  std::unique_ptr<pgtest::Relay> relay;  // after behindRelay
};

}  // namespace kel::app::testing
