// An independent MC protocol client (npm mcprotocol, 3E binary frames) against devbench: it reads
// the setpoint and the program words our driver reads, its write is what the driver reads next, and
// the driver's write is what it reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/driver/melsec/melsec.hpp"
#include "internal/driver/testing/wordbench.hpp"

namespace kel::driver::melsec {
namespace {

TEST(DevbenchPeer, McprotocolAgreesWithTheDriver) {
  const std::filesystem::path dir = KEL_MC_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "mcprotocol"))
      << "run scripts/setup (npm ci in test/peers/mc)";
  const testing::WordBench bench{KEL_DEVBENCH, "MELSEC simulator on ",
                                 ". D0 counter, D2 temperature, M0 running, D10 setpoint, D12 "
                                 "parts, D20 program",
                                 "M0"};
  testing::ExpectPeerAgreesWithProgram<Driver>(
      bench, "melsec", (dir / "devbench_client.js").string(), "[21072,11591,12592]");
}

}  // namespace
}  // namespace kel::driver::melsec
