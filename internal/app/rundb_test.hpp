// The fixture of the application's database tests: a fresh database, a configuration
// that listens on free loopback ports, and the store opened on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/api/testing/client.hpp"
#include "internal/app/testutil_test.hpp"
#include "internal/config/config.hpp"
#include "internal/core/context.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/pgtest/pgtest.hpp"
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
    if (st_) st_->Close();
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
};

}  // namespace kel::app::testing
