// The browser client over a plant's slow link: the real tolvane (migrated, with the
// simulated machine sim_01, on loopback over a fresh database of KEL_TEST_PG) serves the
// client to headless Chromium held to 10 Mbit/s and 50 ms of latency with an empty cache
// (slowlink.mjs). Prints the bytes over the wire for the sign-in page and for an
// operator's plant screen with a trend and a chart, and the time from opening that screen
// to its first live value, each the median of --runs loads.
// The sign-in page's bytes are compared with the client as it was served before its files
// were compressed and its screens split (--base: another tolvane, e.g. a build of that
// client, measured in the same run; without it the figures recorded from such a build).
// Usage: bench_client [--runs N] [--server PATH] [--base PATH] [--shots DIR]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/rates.hpp"
#include "bench/serverhome.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/config/config.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/core/testing/process.hpp"
#include "internal/model/model.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/sim/server.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/store.hpp"

namespace {

using namespace kel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The client before compression and split screens (every file plain, one 1.3 MB script
// for every screen), measured by this program with --server on that build: a comparable
// baseline, as the page, the link and the browser are the same and only the client's
// files and how they are served differ.
constexpr double kBeforeSignInBytes = 1415194;
constexpr double kBeforeSignInMs = 2619;
constexpr double kBeforeTrendBytes = 2014607;
constexpr double kBeforeFirstValueMs = 2202;

struct Options {
  int runs = 3;
  std::string program = KEL_TOLVANE;
  std::string base;
  std::string shots;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_client: %s\n", why.c_str());
  return 1;
}

using kel::testing::Process;

// The end of a process's error output, for a failure's message.
std::string tail(const std::string& s) { return s.size() > 3000 ? s.substr(s.size() - 3000) : s; }

using Figures = std::map<std::string, double>;

// One program's figures: a fresh database and home folder, the simulated machine, the
// server started, the script run against it.
Result<Figures> measure(const Options& o, const std::string& program, const std::string& tag) {
  auto db = pgtest::FreshDatabase();
  if (!db) return db.err();
  const kel::bench::ServerHome sh("kel-client-bench-" + tag, (*db)->URL());
  const fs::path& home = sh.dir;
  const int httpPort = sh.httpPort;
  const std::vector<std::string>& env = sh.env;
  {
    Process migrate({program, "migrate"}, env, home / "migrate.out", home / "migrate.err");
    if (migrate.Wait(120s) != 0) return Err::Newf("migrate failed: {}", tail(migrate.Err()));
  }
  auto cfg = config::Load((home / "config.yaml").string());
  if (!cfg) return cfg.err();
  {
    const core::Context ctx;
    auto st = store::Store::Open(ctx, (*db)->URL());
    if (!st) return st.err();
    store::SetMachineSecretKey(cfg->Auth.JWTSecret);
    model::Machine mach;
    mach.Name = "sim_01";
    mach.IP = "127.0.0.1";
    mach.Port = kel::testing::FreePort();
    mach.ScanMs = 1000;
    mach.Simulated = true;
    mach.Groups = sim::StandardGroups();
    mach.ToIECTypes();
    Err e = (*st)->InTx(ctx, [&](store::Tx& tx) -> Err {
      auto id = store::CreateMachine(ctx, tx, mach);
      return id ? Err() : id.err();
    });
    (*st)->Close();
    if (e) return e;
  }
  Process srv({program, "run"}, env, home / "run.out", home / "run.err");
  const std::string web = "127.0.0.1:" + std::to_string(httpPort);
  bool up = false;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !up && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
    up = bool(api::testing::Fetch(web, {"GET", "/api/v1/health"}));
  if (!up) return Err::Newf("tolvane did not answer: {}", tail(srv.Err()));

  std::vector<std::string> scriptEnv = {"KEL_SLOW_URL=http://" + web,
                                        std::string("KEL_WEB_DIR=") + KEL_WEB_DIR,
                                        "KEL_SLOW_RUNS=" + std::to_string(o.runs)};
  if (!o.shots.empty()) scriptEnv.push_back("KEL_SLOW_SHOTS=" + (fs::path(o.shots) / tag).string());
  Process script({"/usr/bin/env", "node", KEL_SLOWLINK_SCRIPT}, scriptEnv, home / "slowlink.out",
                 home / "slowlink.err");
  const int code = script.Wait(600s);
  const std::string out = script.Out();
  srv.Signal(SIGTERM);
  srv.Wait(25s);
  if (code != 0) return Err::Newf("slowlink.mjs exited {}: {}{}", code, out, tail(script.Err()));
  Figures f;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 0 || line[0] == ' ' ||
        line.find(':') != std::string::npos) {
      std::printf("%s\n", line.c_str());
      continue;
    }
    f[line.substr(0, sp)] = std::atof(line.c_str() + sp + 1);
  }
  for (const char* key : {"signin_bytes", "trend_bytes", "first_value_ms"})
    if (!f.count(key)) return Err::Newf("slowlink.mjs gave no {}: {}", key, out);
  return f;
}

void print(const char* who, const Figures& f) {
  std::printf(
      "%s: sign-in page %.0f bytes (shown after %.0f ms); plant screen %.0f bytes, live channel "
      "%.0f bytes, first live value after %.0f ms\n",
      who, f.at("signin_bytes"), f.count("signin_ms") ? f.at("signin_ms") : 0.0,
      f.at("trend_bytes"), f.count("trend_frame_bytes") ? f.at("trend_frame_bytes") : 0.0,
      f.at("first_value_ms"));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--runs") {
      o.runs = std::atoi(value().c_str());
    } else if (a == "--server") {
      o.program = value();
    } else if (a == "--base") {
      o.base = value();
    } else if (a == "--shots") {
      o.shots = value();
    } else {
      return fail("unknown option " + a +
                  " (usage: bench_client [--runs N] [--server PATH] [--base PATH] [--shots DIR])");
    }
  }
  if (o.runs < 1) return fail("--runs must be at least 1");
  if (!bench::HavePG("bench_client")) return 0;
  std::printf("Chromium at 10 Mbit/s each way and 50 ms latency, cache empty; medians of %d\n",
              o.runs);

  Figures before = {{"signin_bytes", kBeforeSignInBytes},
                    {"signin_ms", kBeforeSignInMs},
                    {"trend_bytes", kBeforeTrendBytes},
                    {"first_value_ms", kBeforeFirstValueMs}};
  const char* beforeName = "before (recorded)";
  if (!o.base.empty()) {
    auto b = measure(o, o.base, "base");
    if (!b) return fail("base: " + b.err().Text());
    before = *b;
    beforeName = "before (--base)";
  }
  auto now = measure(o, o.program, "server");
  if (!now) return fail(now.err().Text());
  print(beforeName, before);
  print("now", *now);
  std::printf("plant screen bytes against before: %.2f\n",
              bench::Ratio(now->at("trend_bytes"), before.at("trend_bytes")));
  bench::Goal("sign-in page bytes / before",
              bench::Ratio(now->at("signin_bytes"), before.at("signin_bytes")), "<=", 0.4);
  bench::Goal("first live value on the plant screen, s", now->at("first_value_ms") / 1000.0, "<",
              3);
  return 0;
}
