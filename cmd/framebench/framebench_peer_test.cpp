// An independent FINS/TCP client (npm omron-fins) against framebench: it reads the
// setpoint and the program words our driver reads, its write is what the driver reads
// next, and the driver's write is what it reads.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "internal/core/testing/program.hpp"
#include "internal/driver/fins/fins.hpp"
#include "internal/driver/testing/wordbench.hpp"

namespace kel::driver::fins {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

TEST(FramebenchPeer, OmronFinsAgreesWithTheDriver) {
  const std::filesystem::path dir = KEL_FINS_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "omron-fins"))
      << "run scripts/setup (npm ci in test/peers/fins)";
  Program sim({KEL_FRAMEBENCH, "-listen", "127.0.0.1:0"});
  const testing::WordBench bench{KEL_FRAMEBENCH, "FINS simulator on ",
                                 ". D0 counter, D2 temperature, W0.00 running, D10 setpoint, D12 "
                                 "parts, D20 program",
                                 "W0.00"};
  const std::string port = testing::BoundPort(bench, sim.ReadLine());
  ASSERT_FALSE(port.empty());
  Driver d(MachineConfig{
      .Protocol = "fins", .Host = "127.0.0.1", .Port = std::stoll(port), .Timeout = 2s});
  testing::ExpectPeerAgrees(d, (dir / "framebench_client.js").string(), port,
                            "[20562,18221,12337]");
  d.Close();
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace kel::driver::fins
