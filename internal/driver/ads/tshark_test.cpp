// tshark's AMS dissector reads the requests our driver's framing builds and amsbench's
// answers to them, successes and errors, without a malformed mark.
#include <gtest/gtest.h>

#include "internal/core/testing/tshark.hpp"
#include "internal/driver/ads/amsbench/server.hpp"
#include "internal/platform/ads/wire.hpp"

namespace kel::driver::ads {

namespace wire = platform::ads;
namespace {

// Builds ADS request data: the numbers as 32-bit fields, then the tail bytes as they are. Three
// numbers and a 4-byte tail make the 16 bytes of a write.
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> vs,
                          std::initializer_list<uint8_t> tail = {}) {
  std::vector<uint8_t> b;
  for (uint32_t v : vs) wire::PutU32(b, v);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(AdsTshark, RequestsAndAnswersDecodeClean) {
  amsbench::Server bench;
  // Fixes the handle the first case will be given, so that the later cases can be written out
  // beforehand with 4096 in them.
  bench.SetNextHandle(4096);
  bench.Add("MAIN.counter", "DINT", 4);
  const uint8_t name[] = {'M', 'A', 'I', 'N', '.', 'c', 'o', 'u', 'n', 't', 'e', 'r', 0};
  // The 4 is the room for the returned handle. The write length of 13 counts the closing zero of
  // the name.
  std::vector<uint8_t> byName = u32s({wire::kGroupHandleByName, 0, 4, sizeof name});
  byName.insert(byName.end(), std::begin(name), std::end(name));
  struct Case {
    std::string name;
    uint16_t cmd;
    std::vector<uint8_t> data;
    std::string mark;  // the command as tshark names it
  };
  // One server answers the cases in this order, so the lookup has to come first and the release
  // last. The release carries 4096 as the bytes 0, 16, 0, 0.
  const std::vector<Case> cases = {
      {"handle by name", wire::kCmdReadWrite, byName, "ADS Read Write"},
      {"read by handle", wire::kCmdRead, u32s({wire::kGroupValueByHandle, 4096, 4}), "ADS Read"},
      {"write by handle", wire::kCmdWrite, u32s({wire::kGroupValueByHandle, 4096, 4}, {1, 2, 3, 4}),
       "ADS Write"},
      {"sum read", wire::kCmdReadWrite,
       u32s({wire::kGroupSumRead, 1, 12, 12, wire::kGroupValueByHandle, 4096, 4}),
       "ADS Read Write"},
      {"read state", wire::kCmdReadState, {}, "ADS Read State"},
      {"unknown group", wire::kCmdRead, u32s({0x4040, 0, 4}), "ADS Read"},
      {"release handle", wire::kCmdWrite, u32s({wire::kGroupReleaseHandle, 0, 4}, {0, 16, 0, 0}),
       "ADS Write"},
  };
  std::vector<kel::testing::Segment> segs;
  uint32_t invoke = 1;
  for (const Case& c : cases) {
    wire::AmsHeader h;
    h.target = {10, 0, 0, 7, 1, 1};
    h.targetPort = 851;
    h.source = {127, 0, 0, 1, 1, 1};
    h.sourcePort = 32905;
    h.command = c.cmd;
    h.state = wire::kStateRequest;
    h.invoke = invoke++;
    const std::vector<uint8_t> req = wire::BuildFrame(h, c.data);
    // The server takes the 6-byte AMS/TCP prefix apart from the rest of the frame.
    const auto res = bench.Answer(std::span(req).first(6), std::span(req).subspan(6));
    ASSERT_TRUE(res) << c.name;
    // 48898 is the AMS/TCP port, by which tshark picks its dissector. The answer swaps the two
    // ports, so both frames belong to one conversation.
    segs.push_back({40000, 48898, req});
    segs.push_back({48898, 40000, *res});
  }
  const auto frames = kel::testing::TsharkFrames(segs);
  // Has to stop the test on a mismatch, because the loop below finds its case by position: seven
  // cases give 14 frames.
  ASSERT_EQ(frames.size(), segs.size()) << "tshark and text2pcap come with scripts/setup";
  for (size_t i = 0; i < frames.size(); ++i) {
    // Even frames are requests and odd ones answers, so frame 5 is the answer to case 2, "write by
    // handle".
    SCOPED_TRACE(cases[i / 2].name + (i % 2 ? " answer" : " request"));
    EXPECT_NE(frames[i].find("AMS"), std::string::npos) << frames[i];
    EXPECT_NE(frames[i].find(cases[i / 2].mark), std::string::npos) << frames[i];
    EXPECT_FALSE(kel::testing::TsharkFlagged(frames[i])) << frames[i];
  }
}

}  // namespace
}  // namespace kel::driver::ads
