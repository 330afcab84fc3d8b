// rackbench: an S7 PLC over ISO-on-TCP as a stand-alone process, with the demo machine
// in data block 1, for trials of the plant server's S7 driver.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/driver/s7/rackbench/demo.hpp"
#include "internal/driver/s7/rackbench/server.hpp"
#include "internal/simframe/flags.hpp"
#include "internal/simframe/program.hpp"

namespace {

using namespace kel;
namespace rb = driver::s7::rackbench;

int run(int argc, char** argv) {
  simframe::FlagSet flags("rackbench");
  // Writes are taken unchecked, so the network is served only when asked for.
  std::string* listen =
      flags.String("listen", "127.0.0.1:1102", "listen address (S7 PLCs use port 102)");
  int64_t* pdu =
      flags.Int("pdu", 240, "PDU length to negotiate (240 like an S7-1200, 480 like an S7-1500)");
  simframe::ParseOrExit(flags, argc, argv);
  if (*pdu < 0 || *pdu > 65535) {
    std::fputs("error: -pdu must be 0-65535\n", stderr);
    return simframe::kExitOptions;
  }

  auto* srv = new rb::Server(static_cast<uint16_t>(*pdu));  // lives until the process ends
  rb::FillStart(*srv);
  auto addr = srv->Listen(*listen);
  if (!addr) return simframe::ListenFailed(addr.err());
  // Watched before the start line, so that a signal right after it ends with status 0.
  simframe::SignalWatch signals;
  simframe::PrintStartLine(rb::StartLine(*addr));
  simframe::RunTicker(signals.Context(), core::RealClock(), std::chrono::milliseconds(500),
                      [&](int64_t k, core::Duration elapsed) { rb::Update(*srv, k - 1, elapsed); });
  // The listener stays open to the end, as a PLC's does.
  std::fflush(stdout);
  std::_Exit(simframe::kExitOK);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
