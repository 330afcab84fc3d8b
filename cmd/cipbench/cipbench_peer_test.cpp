// cipbench as the Logix driver and an independent EtherNet/IP client (npm
// st-ethernet-ip) meet it: the driver browses, reads and writes; the peer reads the same
// values with and without connected messaging, and its write is what the driver reads.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/core/testing/program.hpp"
#include "internal/driver/logix/logix.hpp"

namespace kel::driver::logix {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

// Carries no deadline, so the driver's Timeout of 2 s is what limits a request.
const core::Context bg;

Item item(const char* addr, const char* type, int64_t len = 0) {
  return Item{addr, decode::DataType(type), len};
}

TEST(CipbenchPeer, DriverAndPeerAgree) {
  const std::filesystem::path dir = KEL_CIP_PEER_DIR;
  // Without the installed package the peer could not start, so the test stops here with a hint on
  // how to install it.
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "st-ethernet-ip"))
      << "run scripts/setup (npm ci in test/peers/cip)";
  Program sim({KEL_CIPBENCH, "-listen", "127.0.0.1:0", "-udp", "127.0.0.1:0"});
  auto line = sim.ReadLine();
  ASSERT_TRUE(line);
  const std::string prefix = "Logix simulator on 127.0.0.1:";
  ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
  // Kept as text because the peer takes it as a command-line argument; the driver's options
  // convert it to a number.
  const std::string port = line->substr(prefix.size(), line->find(',') - prefix.size());

  auto made =
      New({.Protocol = "logix", .Host = "127.0.0.1", .Port = std::stoll(port), .Timeout = 2s});
  ASSERT_TRUE(made) << made.err().Text();
  // New returns a general driver, and reading items and browsing are reached through two casts of
  // it. Both pointers refer to the object that made owns, so made must outlive them.
  auto* d = dynamic_cast<ItemDriver*>(made->get());
  auto* b = dynamic_cast<Browser*>(made->get());
  ASSERT_TRUE(d && b);
  ASSERT_FALSE(d->Connect(bg));

  auto nodes = b->Browse(bg, "");
  ASSERT_TRUE(nodes) << nodes.err().Text();
  const std::pair<const char*, const char*> want[] = {
      {"Counter", "INT32"}, {"PartCount", "INT32"}, {"Program", "STRING"},
      {"Running", "BOOL"},  {"Setpoint", "INT32"},  {"Temperature", "FLOAT32"}};
  ASSERT_EQ(nodes->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*nodes)[i].Address, want[i].first);
    EXPECT_EQ((*nodes)[i].DataType, want[i].second);
  }

  // The order matters: the indexes below refer to this list, with Setpoint at 1 and Program at 2.
  const std::vector<Item> items = {item("Counter", "INT32"),       item("Setpoint", "INT32"),
                                   item("Program", "STRING", 16),  item("Running", "BOOL"),
                                   item("Temperature", "FLOAT32"), item("PartCount", "INT32")};
  // Converts result i with the type of item i. On a failed conversion it returns an empty Value,
  // which then fails the caller's comparison.
  auto value = [&](const std::vector<ItemValue>& vs, size_t i) {
    EXPECT_FALSE(vs[i].Err) << vs[i].Err.Text();
    auto v = FromWords(items[i], vs[i].Words);
    return v ? *v : decode::Value();
  };
  auto first = d->ReadItems(bg, items);
  ASSERT_TRUE(first) << first.err().Text();
  EXPECT_EQ(value(*first, 1), decode::Value(int64_t{1500}));
  EXPECT_EQ(value(*first, 2), decode::Value("PRG-0001"));
  EXPECT_EQ(value(*first, 3), decode::Value(true));
  const double t = value(*first, 4).Float();
  EXPECT_GE(t, 20.0);
  EXPECT_LE(t, 80.0);

  // Written before the peer starts, since 1234 is the Setpoint that the peer's first round of
  // reads must show.
  ASSERT_FALSE(d->WriteItem(bg, items[1], *ToWords(items[1], decode::Value(int64_t{1234}))));
  auto back = d->ReadItems(bg, std::span(items).subspan(1, 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*FromWords(items[1], (*back)[0].Words), decode::Value(int64_t{1234}));

  // The last argument is the Setpoint that the peer writes. It differs from both 1500 and 1234, so
  // each later check shows whose value was read.
  Program peer({"node", (dir / "cipbench_client.js").string(), "127.0.0.1", port, "4321"});
  std::vector<boost::json::object> out;
  while (auto l = peer.ReadLine(20s)) out.push_back(boost::json::parse(*l).as_object());
  ASSERT_EQ(peer.Wait(20s), 0) << peer.Stderr(1s);
  // Results are grouped under keys such as "connected/read", each list in the order the peer
  // printed it. Looking up a missing key creates an empty list, so the size checks below must come
  // before any indexing.
  std::map<std::string, std::vector<boost::json::object>> byStep;
  for (const auto& o : out) {
    ASSERT_FALSE(o.contains("error")) << boost::json::serialize(o);
    byStep[std::string(o.at("mode").as_string()) + "/" + std::string(o.at("step").as_string())]
        .push_back(o);
  }
  // The peer reads in its own order: Counter, Temperature, Running, Setpoint, Program. Setpoint,
  // at index 3, is left out of this loop because its value differs between the two modes.
  for (const char* mode : {"connected", "unconnected"}) {
    // The reference stays valid although later lookups may add keys, because inserting into a
    // std::map does not move its other elements.
    const auto& reads = byStep[std::string(mode) + "/read"];
    ASSERT_EQ(reads.size(), 5u) << mode;
    // The counter only grows during the test, so the peer, which starts later, cannot see less
    // than the driver's first read.
    EXPECT_GE(reads[0].at("value").to_number<double>(), value(*first, 0).Int()) << mode;
    const double temp = reads[1].at("value").to_number<double>();
    EXPECT_GE(temp, 20.0);
    EXPECT_LE(temp, 80.0);
    EXPECT_EQ(reads[2].at("value").as_bool(), true);
    EXPECT_EQ(reads[4].at("value").as_string(), "PRG-0001");
    ASSERT_EQ(byStep[std::string(mode) + "/disconnect"].size(), 1u);
    // A disconnect that waits for a missing answer would show up here as a long time.
    EXPECT_LT(byStep[std::string(mode) + "/disconnect"][0].at("ms").to_number<double>(), 2000);
  }
  // The peer read what the driver wrote, then wrote its own Setpoint.
  EXPECT_EQ(byStep["connected/read"][3].at("value").to_number<double>(), 1234);
  // The connected round read 1234 and this one reads 4321, so the peer's write fell between the
  // two.
  EXPECT_EQ(byStep["unconnected/read"][3].at("value").to_number<double>(), 4321);
  const auto& group = byStep["connected/group"];
  // The group holds the same five tags in the same order as the single reads, and already shows
  // the peer's own write.
  ASSERT_EQ(group.size(), 5u);
  EXPECT_EQ(group[3].at("value").to_number<double>(), 4321);
  EXPECT_EQ(group[4].at("value").as_string(), "PRG-0001");
  // Unconnected, the group's packet is a service the simulator does not serve.
  ASSERT_EQ(byStep["unconnected/group"].size(), 1u);
  // This refusal is expected and is reported under "refused". Under "error" it would have stopped
  // the test in the loop above.
  EXPECT_TRUE(byStep["unconnected/group"][0].contains("refused"));

  // Read through the driver that has been in use since before the peer started, with no new
  // Connect call here.
  auto after = d->ReadItems(bg, std::span(items).subspan(1, 1));
  ASSERT_TRUE(after) << after.err().Text();
  EXPECT_EQ(*FromWords(items[1], (*after)[0].Words), decode::Value(int64_t{4321}));

  d->Close();
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace kel::driver::logix
