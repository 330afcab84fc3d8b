// An independent FINS/TCP client (npm omron-fins) against framebench: it reads the
// setpoint and the program words our driver reads, its write is what the driver reads
// next, and the driver's write is what it reads.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/core/testing/program.hpp"
#include "internal/driver/fins/fins.hpp"

namespace kel::driver::fins {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

const core::Context bg;
const Item kSetpoint{"D10", decode::DataType("INT16"), 0};

// The peer's JSON lines; its exit status must be 0.
std::vector<boost::json::object> runPeer(const std::vector<std::string>& argv) {
  Program peer(argv);
  std::vector<boost::json::object> out;
  while (auto l = peer.ReadLine(15s)) out.push_back(boost::json::parse(*l).as_object());
  EXPECT_EQ(peer.Wait(15s), 0) << peer.Stderr(1s);
  return out;
}

int64_t readSetpoint(Driver& d) {
  auto r = d.ReadItems(bg, std::span(&kSetpoint, 1));
  if (!r || (*r)[0].Err) return -1;
  return FromWords(kSetpoint, (*r)[0].Words)->Int();
}

TEST(FramebenchPeer, OmronFinsAgreesWithTheDriver) {
  const std::filesystem::path dir = KEL_FINS_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "omron-fins"))
      << "run scripts/setup (npm ci in test/peers/fins)";
  Program sim({KEL_FRAMEBENCH, "-listen", "127.0.0.1:0"});
  auto line = sim.ReadLine();
  ASSERT_TRUE(line);
  const std::string prefix = "FINS simulator on 127.0.0.1:";
  ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
  const std::string port =
      line->substr(prefix.size(), line->find('.', prefix.size()) - prefix.size());
  const std::string client = (dir / "framebench_client.js").string();
  Driver d(MachineConfig{
      .Protocol = "fins", .Host = "127.0.0.1", .Port = std::stoll(port), .Timeout = 2s});

  auto out = runPeer({"node", client, port});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("setpoint").as_int64(), 1500);
  EXPECT_EQ(boost::json::serialize(out[0].at("program")), "[20562,18221,12337]");
  EXPECT_EQ(readSetpoint(d), 1500);

  out = runPeer({"node", client, port, "1777"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(readSetpoint(d), 1777) << "the peer's write";

  ASSERT_FALSE(d.WriteItem(bg, kSetpoint, *ToWords(kSetpoint, decode::Value(int64_t{1888}))));
  out = runPeer({"node", client, port});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("setpoint").as_int64(), 1888) << "the driver's write";

  d.Close();
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace kel::driver::fins
