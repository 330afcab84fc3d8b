// amsbench: a Beckhoff ADS device over AMS/TCP with six demo symbols, for trials of the
// plant server's ADS driver. It routes nothing: any AMS Net ID and port is answered.
#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "internal/driver/ads/amsbench/server.hpp"
#include "internal/simframe/flags.hpp"
#include "internal/simframe/program.hpp"

namespace {

using namespace kel;
using driver::ads::amsbench::Server;

std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

int run(int argc, char** argv) {
  simframe::FlagSet flags("amsbench");
  // Anyone who reaches the port can write every symbol, so it serves this computer only
  // unless told otherwise.
  std::string* listen =
      flags.String("listen", "127.0.0.1:48898",
                   "listen address (0.0.0.0:48898 serves the network, where anyone can write "
                   "the symbols)");
  simframe::ParseOrExit(flags, argc, argv);

  Server srv;
  srv.SetNextHandle(4096);
  srv.Add("MAIN.counter", "DINT", 4);
  srv.Add("MAIN.temperature", "REAL", 4);
  srv.Add("MAIN.running", "BOOL", 1);
  srv.Add("MAIN.setpoint", "INT", 2);
  srv.Add("MAIN.partCount", "UDINT", 4);
  srv.Add("MAIN.program", "STRING(16)", 17);
  const uint8_t running[] = {1};
  srv.Set("MAIN.running", running);
  const uint8_t setpoint[] = {0xDC, 0x05};  // 1500
  srv.Set("MAIN.setpoint", setpoint);
  const uint8_t program[] = {'P', 'R', 'G', '-', '0', '1', 0};
  srv.Set("MAIN.program", program);

  auto addr = srv.Listen(*listen);
  if (!addr) return simframe::ListenFailed(addr.err());
  simframe::PrintStartLine(fmt::format(
      "ADS simulator on {}, any AMS Net ID and port. Symbols: MAIN.counter, MAIN.temperature, "
      "MAIN.running, MAIN.setpoint, MAIN.partCount, MAIN.program",
      *addr));

  simframe::SignalWatch signals;
  uint32_t parts = 0;  // the program's own count; a client's write lasts until the next part
  simframe::RunTicker(signals.Context(), core::RealClock(), std::chrono::milliseconds(500),
                      [&](int64_t k, core::Duration elapsed) {
                        srv.Set("MAIN.counter", le32(static_cast<uint32_t>(k)));
                        const float t = static_cast<float>(simframe::DemoTemperature(elapsed));
                        uint32_t bits = 0;
                        std::memcpy(&bits, &t, sizeof bits);
                        srv.Set("MAIN.temperature", le32(bits));
                        if (k % 10 == 0 && srv.Get("MAIN.running").at(0) != 0) {
                          ++parts;
                          srv.Set("MAIN.partCount", le32(parts));
                        }
                      });
  srv.Close();
  signals.Stop();
  return simframe::kExitOK;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
