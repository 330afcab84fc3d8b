// devbench: a MELSEC PLC over the MC protocol (3E binary frames) with the demo machine
// in D and M, for trials of the plant server's MELSEC driver. Every network and station
// number is answered.
#include <fmt/format.h>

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
  simframe::RunWordDemo(
      signals.Context(), core::RealClock(),
      [&](size_t offset, std::span<const uint16_t> words) { srv.SetWords(kD, offset, words); },
      [&] { return srv.GetBit(kM, 0); });
  srv.Close();
  signals.Stop();
  return simframe::kExitOK;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
