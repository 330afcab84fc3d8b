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

// One run of a program with extra environment, its output in files.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env,
       const fs::path& dir, const std::string& tag)
      : out_(dir / (tag + ".out")), err_(dir / (tag + ".err")) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cenv, cargv;
    for (std::string& s : envs) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (std::string& s : args) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
  }
  // The exit code, -signal when a signal ended it, or -1000 on time-out.
  int Wait(std::chrono::milliseconds limit) {
    if (exited_) return code_;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1000;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  std::string Out() const { return readAll(out_); }
  std::string Err() const { return readAll(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = 0;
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
