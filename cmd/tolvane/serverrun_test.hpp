// The real program on a fresh database for a test that drives it from outside (a browser
// script, the scripted model peer): the database, the program serving, its orderly stop.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>

#include "cmd/tolvane/testproc_test.hpp"
#include "internal/config/config.hpp"
#include "internal/model/model.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {

// The program on a fresh database of its own, started and stopped by the test. The members
// end in the reverse of their order: the program first, then the database.
class ServerRun : public Tolvane {
 protected:
  // A fresh database, migrated; with the simulated machine "sim_01" unless told otherwise,
  // its configuration then in cfg and the port it serves Modbus on in simPort.
  void FreshDatabase(bool withMachine = true) {
    auto d = pgtest::FreshDatabase();
    ASSERT_TRUE(d) << d.err().Text();
    db = std::move(*d);
    dbURL = db->URL();
    if (!withMachine) {
      done m = cmd({"migrate"});
      ASSERT_EQ(m.code, 0) << m.err;
      return;
    }
    auto c = migrateAndAddSimulatedMachine([&](model::Machine& m) { simPort = m.Port; });
    ASSERT_TRUE(c) << c.err().Text();
    cfg = std::move(*c);
  }

  // The program running and answering HTTP.
  void Serve() {
    server = start({"run"}, "run");
    ASSERT_TRUE(serving(10s)) << server->Err();
  }

  // The program stopped as a service manager stops it, and its clean exit.
  void Stop() {
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(25s), 0) << server->Err();
  }

  // KEL_E2E_URL for the running program, KEL_E2E_SIM for its simulated machine.
  std::string URLSetting() const {
    return "KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort);
  }
  std::string SimSetting() const { return "KEL_E2E_SIM=127.0.0.1:" + std::to_string(simPort); }

  std::unique_ptr<pgtest::Database> db;
  std::optional<config::Config> cfg;
  std::unique_ptr<Proc> server;
  int simPort = 0;
};

}  // namespace kel
