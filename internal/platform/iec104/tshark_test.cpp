// tshark's IEC 60870-5-104 dissector reads the frames our link sends (U-frames, S-frames
// and I-frames carrying ASDUs from our codec) without a malformed mark.
#include <gtest/gtest.h>

#include <future>

#include "internal/core/testing/tshark.hpp"
#include "internal/platform/iec104/link.hpp"
#include "internal/platform/iec104/pipe_test.hpp"

namespace kel::platform::iec104 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Reads one whole frame: start byte and length, then as many bytes as the length says, so a length
// of 4 gives a 6-byte frame. Both reads share one 2 s deadline; a failure or timeout gives an
// empty result, which the test rejects later.
Bytes frameFrom(testing::PipeEnd& end) {
  uint8_t h[2];
  const auto dl = std::chrono::steady_clock::now() + 2s;
  if (end.ReadFull(h, dl)) return {};
  Bytes f(h, h + 2);
  f.resize(2 + h[1]);
  if (end.ReadFull(std::span(f).subspan(2), dl)) return {};
  return f;
}

TEST(Iec104Tshark, LinkFramesDecodeClean) {
  auto [a, peer] = testing::Pipe();
  Timing t;
  // With an hour between ticks no timed frame should slip in among those the test reads one by
  // one.
  t.Tick = 1h;
  Link link(
      a, 1s, [](ASDU) {}, nullptr, t);
  auto run = std::async(std::launch::async, [&] { return link.Run(); });

  struct Case {
    std::string name;
    Bytes frame;
    std::string mark;  // what tshark must have read
  };
  std::vector<Case> cases;
  // Start waits for the peer's confirmation, so it runs aside while this thread plays the peer.
  auto start = std::async(std::launch::async, [&] { return link.Start(2s); });
  cases.push_back({"STARTDT act", frameFrom(*peer), "STARTDT act"});
  ASSERT_FALSE(peer->Write(Bytes{kStartByte, 4, kStartDTCon, 0, 0, 0}, {}));
  ASSERT_FALSE(start.get());
  ASSERT_FALSE(peer->Write(Bytes{kStartByte, 4, kTestFRAct, 0, 0, 0}, {}));
  cases.push_back({"TESTFR con", frameFrom(*peer), "TESTFR con"});

  const auto at = core::WallTime(std::chrono::milliseconds(1765900000123));
  const std::vector<std::pair<std::string, ASDU>> asdus = {
      {"M_SP_NA_1", {kMSpNa1, kCotSpontaneous, false, 1, {{100, 0, 1}, {101, 0, 0, true}}}},
      {"M_DP_NA_1", {kMDpNa1, kCotInterrogated, false, 1, {{200, 0, 2}}}},
      {"M_ME_NB_1", {kMMeNb1, kCotSpontaneous, false, 1, {{300, 0, -1234}}}},
      {"M_ME_NC_1", {kMMeNc1, kCotSpontaneous, false, 1, {{301, 0, 21.5}}}},
      {"M_ME_TF_1", {kMMeTf1, kCotSpontaneous, false, 1, {{302, 0, 3.25, false, at}}}},
      {"M_IT_NA_1", {kMItNa1, kCotSpontaneous, false, 1, {{400, 0, 123456}}}},
      {"C_IC_NA_1", {kCIcNa1, kCotActCon, false, 1, {{0, kCIcNa1}}, 20}},
      {"C_SE_NC_1", {kCSeNc1, kCotActCon, false, 1, {{500, 0, 42.0}}}},
      {"C_SC_NA_1", {kCScNa1, kCotUnknownCA, true, 9, {{600, 0, 1}}}},
  };
  for (const auto& [type, x] : asdus) {
    ASSERT_FALSE(link.Send(x)) << type;
    cases.push_back({"I " + type, frameFrom(*peer), type});
  }
  // Eight I-frames from the peer bring our S-frame.
  const Bytes point = {1, 1, 3, 0, 1, 0, 5, 0, 0, 1};
  for (uint16_t n = 0; n < 8; n++) {
    // The length counts the 4 control bytes and the 10 of the ASDU, 14. Sequence numbers sit one
    // bit up, so n = 7 is sent as 14, 0; the receive number 9 (18 on the wire) acknowledges all
    // nine ASDUs sent above.
    Bytes f = {kStartByte,      uint8_t(point.size() + 4),  uint8_t(n << 1),
               uint8_t(n >> 7), uint8_t(asdus.size() << 1), 0};
    f.insert(f.end(), point.begin(), point.end());
    ASSERT_FALSE(peer->Write(f, {}));
  }
  // Frames 0 to 7 have arrived, so the link reports 8, the next number it expects.
  cases.push_back({"S-frame", frameFrom(*peer), "S (8)"});

  link.Close();
  run.wait();
  std::vector<kel::testing::Segment> segs;
  for (const Case& c : cases) {
    ASSERT_FALSE(c.frame.empty()) << c.name;
    // tshark picks its IEC 104 dissector by port 2404.
    segs.push_back({2404, 40000, c.frame});
  }
  const auto frames = kel::testing::TsharkFrames(segs);
  // One decode per case is required, because the loop below pairs them by index.
  ASSERT_EQ(frames.size(), cases.size()) << "tshark and text2pcap come with scripts/setup";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& decode = frames[i];
    SCOPED_TRACE(c.name);
    EXPECT_NE(decode.find("IEC 60870-5-104"), std::string::npos) << decode;
    EXPECT_NE(decode.find(c.mark), std::string::npos) << decode;
    EXPECT_FALSE(kel::testing::TsharkFlagged(decode)) << decode;
  }
}

}  // namespace
}  // namespace kel::platform::iec104
