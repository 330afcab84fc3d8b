// rackbench against an independent S7 client, the npm package nodes7 run by node
// (test/peers/s7/nodes7_client.js), compared with what our driver reads.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/core/testing/program.hpp"
#include "internal/driver/s7/s7.hpp"
#include "internal/driver/testing/items.hpp"

namespace kel::rackbench {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

using driver::testing::item;
using driver::testing::ReadValue;

TEST(RackbenchPeer, Nodes7ReadsAndWritesWhatOurDriverSees) {
  const std::filesystem::path dir = KEL_S7_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "nodes7"))
      << "npm packages missing in " << dir << ": run scripts/setup";
  const std::string program = KEL_RACKBENCH;
  // Port 0 has the system pick a free port, so the real one is known only from the start line.
  Program bench({program, "-listen", "127.0.0.1:0"});
  ASSERT_TRUE(bench.Started());
  const auto line = bench.ReadLine();
  ASSERT_TRUE(line);
  const size_t colon = line->find("127.0.0.1:");
  ASSERT_NE(colon, std::string::npos) << *line;
  const std::string port = line->substr(colon + 10, line->find(' ', colon) - colon - 10);

  const std::string client = (dir / "nodes7_client.js").string();
  driver::s7::Driver d(driver::MachineConfig{"s7", "127.0.0.1", std::stoll(port), 0, 2s, {}});
  {
    Program peer({"node", client, port});
    ASSERT_TRUE(peer.Started()) << "node not found on PATH";
    const auto got = peer.ReadLine(15s);
    ASSERT_TRUE(got) << peer.Stderr(1s);
    // The whole line is compared as text, so the key order and the spacing count as well as the
    // values.
    EXPECT_EQ(*got, R"({"setpoint":1500,"running":true,"program":"PRG-0001"})");
    EXPECT_EQ(peer.Wait(15s), 0);
  }
  // The same three values through our driver, at the addresses the demo machine keeps them.
  EXPECT_EQ(ReadValue(d, item("DB1.DBW8", "INT16")), decode::Value(int64_t{1500}));
  EXPECT_EQ(ReadValue(d, item("DB1.DBX6.0", "BOOL")), decode::Value(true));
  EXPECT_EQ(ReadValue(d, item("DB1.DBB20", "STRING", 16)), decode::Value("PRG-0001"));
  {
    // With a fourth argument the client also writes the setpoint. It still prints its values
    // first, so that line has to be read off before "WROTE" can be matched.
    Program peer({"node", client, port, "1777"});
    ASSERT_TRUE(peer.Started());
    EXPECT_TRUE(peer.ReadLine(15s));
    EXPECT_EQ(peer.ReadLine(15s), "WROTE") << peer.Stderr(1s);
    EXPECT_EQ(peer.Wait(15s), 0);
  }
  // The peer has ended by now, so 1777 comes from the PLC's memory and has not been overwritten by
  // the demo machine's ticks.
  EXPECT_EQ(ReadValue(d, item("DB1.DBW8", "INT16")), decode::Value(int64_t{1777}));
  bench.Signal(SIGTERM);
  EXPECT_EQ(bench.Wait(), 0);
}

}  // namespace
}  // namespace kel::rackbench
