// regbench: simulated Modbus TCP machines as a stand-alone process, for trials of the
// plant server's Modbus driver and for load and fault tests.
#include <chrono>
#include <cstdio>
#include <limits>

#include "internal/core/log.hpp"
#include "internal/sim/server.hpp"
#include "internal/simframe/flags.hpp"
#include "internal/simframe/program.hpp"

namespace {

using namespace kel;

// n units of d, or the longest duration when that does not fit.
core::Duration times(int64_t n, core::Duration d) {
  // Dividing first finds the largest n whose product still fits, so the multiplication below
  // cannot overflow. d must be positive: zero would divide by zero. With a 64-bit count of
  // nanoseconds and d = 1 s, the limit would be 9223372036.
  const int64_t most = std::numeric_limits<core::Duration::rep>::max() / d.count();
  if (n > most) return core::Duration::max();
  // A negative n is clamped the same way, at the other end of the range.
  if (n < -most) return core::Duration::min();
  return n * d;
}

int run(int argc, char** argv) {
  simframe::FlagSet flags("regbench");
  std::string* host =
      flags.String("host", "127.0.0.1", "listen address (0.0.0.0 for every network)");
  int64_t* port = flags.Int("port", 5020, "TCP port of the first machine");
  uint64_t* unit = flags.Uint("unit", 1, "unit ID (slave ID) the machines answer to, 0-255");
  int64_t* machines = flags.Int("machines", 1, "number of simulated machines on consecutive ports");
  int64_t* failEvery =
      flags.Int("fail-every", 0, "drop all connections every N seconds (0 = never)");
  bool* rejectWrites =
      flags.Bool("reject-writes", false, "answer every write with ILLEGAL_DATA_ADDRESS");
  int64_t* slowWrites = flags.Int("slow-writes", 0, "delay every write reply by MS milliseconds");
  int64_t* noise = flags.Int(
      "noise", 0, "N holding registers from 1000 that change on every update (load tests)");
  bool* verbose = flags.Bool("v", false, "debug logging");
  simframe::ParseOrExit(flags, argc, argv);

  // Checked while the value still has 64 bits, since the cast to uint8_t below would turn 300 into
  // 44 and 256 into 0.
  if (*unit >= 256) {
    std::fputs("error: --unit must be 0-255\n", stderr);
    return simframe::kExitOptions;
  }
  core::Logger log(
      simframe::NewTextHandler(stdout, *verbose ? core::Level::Debug : core::Level::Info));

  // Set up before the machines listen and log their lines, so a signal sent as soon as those lines
  // appear ends the program in the normal way.
  simframe::SignalWatch signals;
  sim::Config cfg;
  cfg.Host = *host;
  // Not checked here. A port range that does not fit makes sim::Start fail, which ends with status
  // 1 and not with the status for options.
  cfg.Port = *port;
  cfg.Unit = static_cast<uint8_t>(*unit);
  cfg.Machines = *machines;
  cfg.FailEvery = times(*failEvery, std::chrono::seconds(1));
  cfg.RejectWrites = *rejectWrites;
  cfg.Noise = *noise;
  cfg.SlowWrites = times(*slowWrites, std::chrono::milliseconds(1));
  // The time of the start in nanoseconds, so that runs get different seeds.
  cfg.Seed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  cfg.Blank = false;
  cfg.Logger = log;
  auto srv = sim::Start(cfg);
  // Returns before anything is logged, so standard output stays empty when a start fails.
  if (!srv) return simframe::ListenFailed(srv.err());

  // The addresses as bound, one for each machine. With -port 0 this is where the real ports become
  // known, and the tests read them from these log lines.
  const auto addrs = (*srv)->Addrs();
  for (size_t i = 0; i < addrs.size(); ++i)
    log.Info("simulated machine listening",
             {{"machine", i + 1}, {"addr", addrs[i]}, {"unit", *unit}});
  log.Info("register map: see docs/simulator.md; press Ctrl+C to stop");

  // The main thread does nothing more until a signal comes. The server is then closed while the
  // signals are still watched, and the watch ends last.
  signals.Context().Wait();
  (*srv)->Close();
  signals.Stop();
  return simframe::kExitOK;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
