// devbench: a MELSEC PLC over the MC protocol (3E binary frames) with the demo machine
// in D and M, for trials of the plant server's MELSEC driver. Every network and station
// number is answered.
#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "internal/driver/melsec/devbench/server.hpp"
#include "internal/simframe/flags.hpp"
#include "internal/simframe/program.hpp"

namespace {

using namespace kel;
using driver::melsec::devbench::Server;

constexpr uint8_t kD = 0xA8;
constexpr uint8_t kM = 0x90;

int run(int argc, char** argv) {
  simframe::FlagSet flags("devbench");
  // Anyone who reaches the port can write every device, so it serves this computer only
  // unless told otherwise.
  std::string* listen = flags.String(
      "listen", "127.0.0.1:5007",
      "listen address (0.0.0.0:5007 serves the network, where anyone can write the devices)");
  simframe::ParseOrExit(flags, argc, argv);

  Server srv;
  srv.SetBit(kM, 0, true);
  const uint16_t setpoint[] = {1500};
  srv.SetWords(kD, 10, setpoint);
  const uint16_t program[] = {0x5250, 0x2D47, 0x3130};  // "PRG-01", low byte first
  srv.SetWords(kD, 20, program);

  auto addr = srv.Listen(*listen);
  if (!addr) return simframe::ListenFailed(addr.err());
  simframe::PrintStartLine(fmt::format(
      "MELSEC simulator on {}. D0 counter, D2 temperature, M0 running, D10 setpoint, D12 "
      "parts, D20 program",
      *addr));

  simframe::SignalWatch signals;
  uint32_t parts = 0;  // the program's own count; a client's write lasts until the next part
  simframe::RunTicker(
      signals.Context(), core::RealClock(), std::chrono::milliseconds(500),
      [&](int64_t k, core::Duration elapsed) {
        const uint16_t counter[] = {static_cast<uint16_t>(k)};
        srv.SetWords(kD, 0, counter);
        const float t = static_cast<float>(simframe::DemoTemperature(elapsed));
        uint32_t bits = 0;
        std::memcpy(&bits, &t, sizeof bits);
        const uint16_t temperature[] = {static_cast<uint16_t>(bits),
                                        static_cast<uint16_t>(bits >> 16)};
        srv.SetWords(kD, 2, temperature);
        if (k % 10 == 0 && srv.GetBit(kM, 0)) {
          ++parts;
          const uint16_t p[] = {static_cast<uint16_t>(parts), static_cast<uint16_t>(parts >> 16)};
          srv.SetWords(kD, 12, p);
        }
      });
  srv.Close();
  signals.Stop();
  return simframe::kExitOK;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
