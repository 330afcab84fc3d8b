// The real program started from a test: a process with its output in files, and a
// fixture with its own home folder and loopback ports.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/testing/client.hpp"
#include "internal/config/config.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/core/testing/process.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/model/model.hpp"
#include "internal/sim/server.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/store.hpp"

extern char** environ;

namespace kel {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The address a simulator announces on its first line (" addr=host:port "), or why there
// is none.
inline Result<std::string> listenAddr(kel::testing::Program& p) {
  if (!p.Started()) return Err::New("the simulator did not start");
  auto line = p.ReadLine(20s);
  if (!line) return Err::Newf("no first line: {}", p.Stderr(1s));
  const std::string key = " addr=";
  const auto at = line->find(key);
  if (at == std::string::npos) return Err::Newf("no address in: {}", *line);
  const auto from = at + key.size();
  return line->substr(from, line->find(' ', from) - from);
}

using kel::testing::FreePort;

// One run of a program with extra environment, its output in dir/<tag>.out and .err.
class Proc : public kel::testing::Process {
 public:
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env,
       const fs::path& dir, const std::string& tag)
      : Process(argv, env, dir / (tag + ".out"), dir / (tag + ".err")) {
    EXPECT_TRUE(Started()) << argv[0];
  }
};

class Tolvane : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() /
           ("kel-tolvane-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
  }
  void TearDown() override { fs::remove_all(home); }

  std::vector<std::string> env() const {
    std::vector<std::string> e = {
        "TOLVANE_HOME=" + home.string(),
        "TOLVANE_HTTP_LISTEN=127.0.0.1:" + std::to_string(httpPort),
        "TOLVANE_HTTP_TLSLISTEN=", "TOLVANE_MQTT_TCPLISTEN=127.0.0.1:" + std::to_string(mqttPort),
        "TZ=UTC"};
    if (!dbURL.empty()) e.push_back("TOLVANE_DATABASE_URL=" + dbURL);
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    return e;
  }
  std::unique_ptr<Proc> start(std::vector<std::string> args, std::string tag = "cmd") {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back(KEL_TOLVANE);
    for (auto& a : args) argv.push_back(std::move(a));
    return std::make_unique<Proc>(argv, env(), home, tag + std::to_string(runs++));
  }
  struct done {
    int code;
    std::string out, err;
  };
  done cmd(std::vector<std::string> args) {
    auto p = start(std::move(args));
    int code = p->Wait(60s);
    return {code, p->Out(), p->Err()};
  }
  // Waits until the server answers HTTP; false when it did not within the limit.
  bool serving(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r =
          api::testing::Fetch("127.0.0.1:" + std::to_string(httpPort), {"GET", "/api/v1/health"});
      if (r) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Migrates the database (which writes the configuration, so the machine's secrets are
  // sealed with its secret) and adds the simulated machine "sim_01"; the configuration.
  // adjust may change the machine before it is stored (its port is chosen already).
  Result<config::Config> migrateAndAddSimulatedMachine(
      const std::function<void(model::Machine&)>& adjust = {}) {
    done m = cmd({"migrate"});
    if (m.code != 0) return Err::Newf("migrate: exit {}: {}", m.code, m.err);
    auto cfg = config::Load((home / "config.yaml").string());
    if (!cfg) return cfg.err();
    const core::Context ctx;
    auto st = store::Store::Open(ctx, dbURL);
    if (!st) return st.err();
    store::SetMachineSecretKey(cfg->Auth.JWTSecret);
    model::Machine mach;
    mach.Name = "sim_01";
    mach.IP = "127.0.0.1";
    mach.Port = FreePort();
    mach.ScanMs = 500;
    mach.Simulated = true;
    mach.Groups = sim::StandardGroups();
    if (adjust) adjust(mach);
    mach.ToIECTypes();
    Err e = (*st)->InTx(ctx, [&](store::Tx& tx) -> Err {
      auto id = store::CreateMachine(ctx, tx, mach);
      return id ? Err() : id.err();
    });
    (*st)->Close();
    if (e) return e;
    return cfg;
  }

  fs::path home;
  std::string dbURL;
  std::vector<std::string> extraEnv;  // more environment for the program
  int httpPort = FreePort();
  int mqttPort = FreePort();
  int runs = 0;
};

}  // namespace kel
