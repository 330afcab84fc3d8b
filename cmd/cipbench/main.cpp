// cipbench: a Logix controller over EtherNet/IP with six demo tags at route 1,0, for
// trials of the plant server's Logix driver.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/cipbench/device/device.hpp"
#include "internal/platform/cip/server/server.hpp"
#include "internal/simframe/flags.hpp"
#include "internal/simframe/program.hpp"

namespace {

using namespace kel;

int run(int argc, char** argv) {
  simframe::FlagSet flags("cipbench");
  // Anyone who reaches the ports can write every tag, so they serve this computer only
  // unless told otherwise.
  std::string* listen = flags.String(
      "listen", "127.0.0.1:44818",
      "TCP listen address (0.0.0.0:44818 serves the network, where anyone can write the tags)");
  std::string* udp = flags.String(
      "udp", "127.0.0.1:2222",
      "UDP listen address (0.0.0.0:2222 serves the network, where anyone can write the tags)");
  simframe::ParseOrExit(flags, argc, argv);

  auto provider = cipbench::NewProvider();
  platform::cip::server::Server srv(cipbench::NewRouter(provider));
  auto tcp = srv.OpenTCP(*listen);
  if (!tcp) return simframe::ListenFailed(tcp.err());
  auto u = srv.OpenUDP(*udp);
  if (!u) return simframe::ListenFailed(u.err());
  srv.Logger = cipbench::DiscardLogger();
  srv.ConnMgr.Init(srv.Logger);

  std::thread serve([&srv] {
    Err e = srv.Serve();
    simframe::ListenFailed(e);
    std::fflush(stdout);
    std::_Exit(simframe::kExitListen);
  });
  serve.detach();
  simframe::PrintStartLine(
      fmt::format("Logix simulator on {}, path 1,0. Tags: Counter, Temperature, Running, Setpoint, "
                  "PartCount, Program",
                  *tcp));

  simframe::SignalWatch signals;
  simframe::RunTicker(
      signals.Context(), core::RealClock(), std::chrono::milliseconds(500),
      [&](int64_t n, core::Duration elapsed) { cipbench::Tick(*provider, n, elapsed); });
  // Sessions end with the process.
  std::fflush(stdout);
  std::_Exit(simframe::kExitOK);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
