// An independent MC protocol client (npm mcprotocol, 3E binary frames) against devbench: it reads
// the setpoint and the program words our driver reads, its write is what the driver reads next, and
// the driver's write is what it reads.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "internal/core/testing/program.hpp"
#include "internal/driver/melsec/melsec.hpp"
#include "internal/driver/testing/wordbench.hpp"

namespace kel::driver::melsec {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

TEST(DevbenchPeer, McprotocolAgreesWithTheDriver) {
  const std::filesystem::path dir = KEL_MC_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "mcprotocol"))
      << "run scripts/setup (npm ci in test/peers/mc)";
  Program sim({KEL_DEVBENCH, "-listen", "127.0.0.1:0"});
  const testing::WordBench bench{KEL_DEVBENCH, "MELSEC simulator on ",
                                 ". D0 counter, D2 temperature, M0 running, D10 setpoint, D12 "
                                 "parts, D20 program",
                                 "M0"};
  const std::string port = testing::BoundPort(bench, sim.ReadLine());
  ASSERT_FALSE(port.empty());
  Driver d(MachineConfig{
      .Protocol = "melsec", .Host = "127.0.0.1", .Port = std::stoll(port), .Timeout = 2s});
  testing::ExpectPeerAgrees(d, (dir / "devbench_client.js").string(), port, "[21072,11591,12592]");
  d.Close();
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace kel::driver::melsec
