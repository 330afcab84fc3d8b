// devbench: a MELSEC PLC over the MC protocol (3E binary frames) with the demo machine
// in D and M, for trials of the plant server's MELSEC driver. Every network and station
// number is answered.
#include "internal/driver/melsec/devbench/server.hpp"
#include "internal/simframe/program.hpp"

namespace {

using namespace kel;
using driver::melsec::devbench::Server;

constexpr uint8_t kD = 0xA8;
constexpr uint8_t kM = 0x90;

}  // namespace

int main(int argc, char** argv) {
  Server srv;
  srv.SetBit(kM, 0, true);
  const uint16_t setpoint[] = {1500};
  srv.SetWords(kD, 10, setpoint);
  const uint16_t program[] = {0x5250, 0x2D47, 0x3130};  // "PRG-01", low byte first
  srv.SetWords(kD, 20, program);
  return simframe::RunWordProgram(
      {.name = "devbench",
       .listen = "127.0.0.1:5007",
       .listenHelp =
           "listen address (0.0.0.0:5007 serves the network, where anyone can write the devices)",
       .listenOn = [&](const std::string& addr) { return srv.Listen(addr); },
       .close = [&] { srv.Close(); },
       .startLine = "MELSEC simulator on {}. D0 counter, D2 temperature, M0 running, D10 "
                    "setpoint, D12 parts, D20 program",
       .set = [&](size_t offset,
                  std::span<const uint16_t> words) { srv.SetWords(kD, offset, words); },
       .running = [&] { return srv.GetBit(kM, 0); }},
      argc, argv);
}
