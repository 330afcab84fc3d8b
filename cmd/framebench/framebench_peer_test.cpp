// An independent FINS/TCP client (npm omron-fins) against framebench: it reads the
// setpoint and the program words our driver reads, its write is what the driver reads
// next, and the driver's write is what it reads.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "internal/core/testing/program.hpp"
#include "internal/core/testing/tshark.hpp"
#include "internal/driver/fins/fins.hpp"
#include "internal/driver/testing/wordbench.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver::fins {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

TEST(FramebenchPeer, OmronFinsAgreesWithTheDriver) {
  const std::filesystem::path dir = KEL_FINS_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "omron-fins"))
      << "run scripts/setup (npm ci in test/peers/fins)";
  const testing::WordBench bench{KEL_FRAMEBENCH, "FINS simulator on ",
                                 ". D0 counter, D2 temperature, W0.00 running, D10 setpoint, D12 "
                                 "parts, D20 program",
                                 "W0.00"};
  testing::ExpectPeerAgreesWithProgram<Driver>(
      bench, "fins", (dir / "framebench_client.js").string(), "[20562,18221,12337]");
}

// tshark's FINS dissector reads framebench's answer to a command too short to name its
// memory as a whole FINS response carrying an end code, with no malformed mark.
TEST(FramebenchPeer, ShortCommandAnswerDecodesInTshark) {
  Program sim({KEL_FRAMEBENCH, "-listen", "127.0.0.1:0"});
  const testing::WordBench bench{KEL_FRAMEBENCH, "FINS simulator on ",
                                 ". D0 counter, D2 temperature, W0.00 running, D10 setpoint, D12 "
                                 "parts, D20 program",
                                 "W0.00"};
  const std::string port = testing::BoundPort(bench, sim.ReadLine());
  ASSERT_FALSE(port.empty());
  const core::Context bg;
  auto c = platform::netx::DialTCP(bg, "127.0.0.1:" + port, 2s);
  ASSERT_TRUE(c) << c.err().Text();
  platform::netx::Exchange x(**c, bg, 2s);
  // A FINS header and a read command code, without the area and range.
  const std::vector<uint8_t> shortCmd = {'F', 'I', 'N',  'S',  0, 0, 0,  20, 0, 0,   0, 2, 0, 0,
                                         0,   0,   0x80, 0x00, 2, 0, 10, 0,  0, 239, 0, 7, 1, 1};
  ASSERT_TRUE((*c)->Write(shortCmd));
  std::vector<uint8_t> reply(16 + 14);
  ASSERT_FALSE(platform::netx::ReadFull(**c, reply).err);
  const std::string decode = kel::testing::Tshark({{9600, 40000, reply}});
  ASSERT_FALSE(decode.empty()) << "tshark and text2pcap come with scripts/setup";
  EXPECT_NE(decode.find("OMRON FINS"), std::string::npos) << decode;
  EXPECT_NE(decode.find("Service ID: 0x07"), std::string::npos) << decode;
  EXPECT_NE(decode.find("(0x1001)"), std::string::npos) << decode;
  EXPECT_FALSE(kel::testing::TsharkFlagged(decode)) << decode;
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace kel::driver::fins
