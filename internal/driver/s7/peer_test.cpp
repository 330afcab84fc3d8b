// The driver against an independent S7 server: the npm package node-snap7, run by node
// on 127.0.0.1 (test/peers/s7/snap7_server.js), with DB1 laid out as rackbench's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/core/testing/child.hpp"
#include "internal/core/testing/context.hpp"
#include "internal/driver/s7/s7.hpp"
#include "internal/driver/testing/items.hpp"

namespace kel::driver::s7 {
namespace {

using namespace std::chrono_literals;
using kel::driver::testing::item;

using kel::testing::kBg;

// Checks the driver against a separately written S7 server in a child process, so that both ends
// do not share one reading of the protocol. The server announces its port on its first output
// line, the driver connects there, reads good and bad addresses in one call, then writes a word, a
// text and a bit and reads them back. Codes and messages are joined into one string so that a
// single comparison covers both.
std::string codeAndMessage(const kel::Err& e) {
  const Error* d = As<Error>(e);
  return d ? d->Code + " " + d->Message : e.Text();
}

TEST(S7DriverPeer, AgainstNodeSnap7) {
  const std::filesystem::path dir = KEL_S7_PEER_DIR;
  // Missing packages fail the test; they do not skip it.
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "node-snap7"))
      << "npm packages missing in " << dir << ": run scripts/setup";
  // Declared before the driver, so on leaving the test the driver is destroyed first and the child
  // after it.
  kel::testing::Child peer({"node", (dir / "snap7_server.js").string()});
  ASSERT_TRUE(peer.Started()) << "node not found on PATH";
  const std::string line = peer.ReadLine();
  ASSERT_TRUE(line.starts_with("PORT ")) << line;
  // The number follows the five characters of "PORT ", so "PORT 40000" gives 40000.
  const int64_t port = std::stoll(line.substr(5));

  Driver d(MachineConfig{"s7", "127.0.0.1", port, 0, 2s, {{"rack", "0"}, {"slot", "1"}}});
  const std::vector<Item> items = {
      item("DB1.DBW8", "INT16"),       item("DB2.DBW0", "INT16"),  item("DB1.DBX6.0", "BOOL"),
      item("DB1.DBB20", "STRING", 16), item("DB1.DBW40", "INT16"), item("DB1.DBW0", "INT16"),
  };
  auto r = d.ReadItems(kBg, items);
  ASSERT_TRUE(r) << r.err().Text();
  // A failed item or conversion gives an empty value, which then differs from the expected one
  // where reading the words directly would hide the cause.
  auto value = [&](size_t i) {
    auto v = FromWords(items[i], (*r)[i].Words);
    return (*r)[i].Err || !v ? decode::Value() : *v;
  };
  EXPECT_EQ(value(0), decode::Value(int64_t{1500}));
  EXPECT_EQ(value(2), decode::Value(true));
  EXPECT_EQ(value(3), decode::Value("PRG-0001"));
  EXPECT_EQ(value(5), decode::Value(int64_t{0}));
  const std::string tail = "). Check the DB number and offset, and that the DB is not optimized.";
  EXPECT_EQ(
      codeAndMessage((*r)[1].Err),
      "ILLEGAL_DATA_ADDRESS The PLC has no data at this address (CPU : Item not available" + tail);
  EXPECT_EQ(codeAndMessage((*r)[4].Err),
            "ILLEGAL_DATA_ADDRESS The PLC has no data at this address (CPU : Address out of range" +
                tail);

  const Item setpoint = items[0];
  ASSERT_FALSE(d.WriteItem(kBg, setpoint, *ToWords(setpoint, decode::Value(int64_t{-1234}))));
  const Item program = items[3];
  // The new text is shorter than "PRG-0001". Reading back exactly "PRG-7" proves that the current
  // length was written too.
  ASSERT_FALSE(d.WriteItem(kBg, program, *ToWords(program, decode::Value("PRG-7"))));
  const Item running = items[2];
  ASSERT_FALSE(d.WriteItem(kBg, running, *ToWords(running, decode::Value(false))));
  r = d.ReadItems(kBg, std::vector<Item>{setpoint, program, running});
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(*FromWords(setpoint, (*r)[0].Words), decode::Value(int64_t{-1234}));
  EXPECT_EQ(*FromWords(program, (*r)[1].Words), decode::Value("PRG-7"));
  EXPECT_EQ(*FromWords(running, (*r)[2].Words), decode::Value(false));
  // The two refused entries of the first read leave the error count at 0.
  EXPECT_EQ(d.Health().ErrorCount, 0);
}

}  // namespace
}  // namespace kel::driver::s7
