// framebench: an Omron PLC over FINS/TCP with the demo machine in DM and WR, for trials
// of the plant server's FINS driver. Every node address is answered.
#include "internal/driver/fins/framebench/server.hpp"
#include "internal/simframe/program.hpp"

namespace {

using namespace kel;
using driver::fins::framebench::Server;

constexpr uint8_t kDM = 0x82;
constexpr uint8_t kWR = 0xB1;

}  // namespace

int main(int argc, char** argv) {
  Server srv;
  const uint16_t running[] = {1};
  srv.Set(kWR, 0, running);
  const uint16_t setpoint[] = {1500};
  srv.Set(kDM, 10, setpoint);
  const uint16_t program[] = {0x5052, 0x472D, 0x3031};  // "PRG-01", high byte first
  srv.Set(kDM, 20, program);
  return simframe::RunWordProgram(
      {.name = "framebench",
       .listen = "127.0.0.1:9600",
       .listenHelp =
           "listen address (0.0.0.0:9600 serves the network, where anyone can write the memory)",
       .listenOn = [&](const std::string& addr) { return srv.Listen(addr); },
       .close = [&] { srv.Close(); },
       .startLine = "FINS simulator on {}. D0 counter, D2 temperature, W0.00 running, D10 "
                    "setpoint, D12 parts, D20 program",
       .set = [&](size_t offset, std::span<const uint16_t> words) { srv.Set(kDM, offset, words); },
       .running = [&] { return (srv.Get(kWR, 0, 1)[0] & 1) != 0; }},
      argc, argv);
}
