// An independent ADS client (npm ads-client) against amsbench: it reads the same bytes
// as the driver, its write is what the driver reads next, and its sum read with an
// unknown handle gets that sub-read's code and a zero-filled block.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/core/testing/program.hpp"
#include "internal/driver/ads/ads.hpp"

namespace kel::driver::ads {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

const core::Context bg;

std::string hexOf(const std::vector<uint8_t>& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(AmsbenchPeer, AdsClientAgreesWithTheDriver) {
  const std::filesystem::path dir = KEL_ADS_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "ads-client"))
      << "run scripts/setup (npm ci in test/peers/ads)";
  Program sim({KEL_AMSBENCH, "-listen", "127.0.0.1:0"});
  auto line = sim.ReadLine();
  ASSERT_TRUE(line);
  const std::string prefix = "ADS simulator on 127.0.0.1:";
  ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
  const std::string port = line->substr(prefix.size(), line->find(',') - prefix.size());

  auto d = New({.Protocol = "ads", .Host = "127.0.0.1", .Port = std::stoll(port), .Timeout = 2s});
  ASSERT_TRUE(d) << d.err().Text();
  const std::vector<Item> items = {{"MAIN.setpoint", decode::DataType("INT16"), 0},
                                   {"MAIN.program", decode::DataType("STRING"), 16}};
  auto before = (*d)->ReadItems(bg, items);
  ASSERT_TRUE(before) << before.err().Text();
  // The driver's words back to PLC bytes: a little-endian INT and the text's bytes.
  const int64_t sp = FromWords(items[0], (*before)[0].Words)->Int();
  const std::vector<uint8_t> spBytes = {static_cast<uint8_t>(sp), static_cast<uint8_t>(sp >> 8)};
  const std::string program = FromWords(items[1], (*before)[1].Words)->String();
  std::vector<uint8_t> progBytes(program.begin(), program.end());
  progBytes.resize(17, 0);

  Program peer({"node", (dir / "amsbench_client.js").string(), "127.0.0.1", port});
  std::vector<boost::json::object> out;
  while (auto l = peer.ReadLine(20s)) out.push_back(boost::json::parse(*l).as_object());
  ASSERT_EQ(peer.Wait(20s), 0) << peer.Stderr(1s);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].at("hex").as_string(), hexOf(spBytes));
  EXPECT_EQ(out[1].at("hex").as_string(), hexOf(progBytes));
  EXPECT_EQ(out[2].at("value").as_int64(), 4321);
  const auto& sum = out[3].at("sum").as_array();
  ASSERT_EQ(sum.size(), 2u);
  EXPECT_EQ(sum[0].at("errorCode").to_number<int64_t>(), 0);
  EXPECT_EQ(sum[0].at("hex").as_string(), "e110");
  EXPECT_EQ(sum[1].at("errorCode").to_number<int64_t>(), 0x710);
  EXPECT_EQ(out[4].at("sumRaw").as_string(),
            "00000000"
            "10070000"
            "e110"
            "00000000");

  auto after = (*d)->ReadItems(bg, std::span(items).first(1));
  ASSERT_TRUE(after);
  EXPECT_EQ(*FromWords(items[0], (*after)[0].Words), decode::Value(int64_t{4321}));
  (*d)->Close();
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace kel::driver::ads
