// tshark reads the EtherNet/IP and CIP requests our client writes, as the scripted
// controller received them: the session, both Forward Opens, single and fragmented
// reads, a write, a Multiple Service Packet, the Forward Close and the unregistering,
// each without a malformed mark.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/core/testing/tshark.hpp"
#include "internal/platform/cip/client.hpp"
#include "internal/platform/cip/testing/controller.hpp"

namespace kel::platform::cip {
namespace {

using testing::Action;
using testing::Request;
using testing::ScriptedController;
using B = std::vector<uint8_t>;

B le32(int32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

TEST(CIPTshark, ClientRequestsDecodeClean) {
  ScriptedController plc;
  // The Large Forward Open refused, so the client's standard one goes out too.
  plc.Script([](const Request& r) {
    Action a;
    if (r.service == 0x5B) a.generalStatus = 0x08;
    return a;
  });
  plc.SetTag("Counter", 0xC4, le32(7));
  plc.SetString("Program", "PRG-0001");
  B big;
  for (int i = 0; i < 300; ++i) {
    const B v = le32(i);
    big.insert(big.end(), v.begin(), v.end());
  }
  plc.SetTag("Big", 0xC4, big);
  plc.SetFragmentSize(400);

  const core::Context bg;
  ClientOptions o;
  o.SocketTimeout = 2s;
  o.AutoConnect = false;
  auto c = NewClient(plc.Addr(), std::move(o));
  ASSERT_FALSE(c->Connect(bg));
  int32_t counter = 0;
  ASSERT_FALSE(c->ReadWithContext(bg, "Counter", counter));
  ASSERT_TRUE(c->ReadSingleWithContext(bg, "Big", CIPType{kTypeDINT}, 300));
  ASSERT_FALSE(c->WriteWithContext(bg, "Counter", Value(int32_t{1234})));
  ASSERT_TRUE(
      c->ReadListWithContext(bg, {"Counter", "Program"}, {int32_t{0}, std::string()}, {1, 1}));
  ASSERT_FALSE(c->Disconnect());

  const std::vector<Request> reqs = plc.Requests();
  ASSERT_FALSE(reqs.empty());
  std::vector<kel::testing::Segment> segs;
  for (const Request& r : reqs) segs.push_back({40000, 44818, r.frame});
  const auto frames = kel::testing::TsharkFrames(segs);
  ASSERT_EQ(frames.size(), reqs.size()) << "tshark and text2pcap come with scripts/setup";

  // What tshark must have read in the request of each command and CIP service. It learns
  // the class of a connected request from the Forward Open's reply, which a capture of
  // requests lacks, so the tag services inside the connection show by their code alone
  // (with the sequence count before them and the request path after).
  const std::map<uint16_t, std::string> commands = {{0x65, "Register Session"},
                                                    {0x66, "Unregister Session"},
                                                    {0x6F, "Send RR Data"},
                                                    {0x70, "Send Unit Data"}};
  const std::map<uint8_t, std::string> services = {{0x0A, "Multiple Service Packet"},
                                                   {0x0E, "Get Attribute Single"},
                                                   {0x4C, "(0x4c) (Request)"},
                                                   {0x4D, "(0x4d) (Request)"},
                                                   {0x4E, "Forward Close"},
                                                   {0x52, "(0x52) (Request)"},
                                                   {0x54, "Forward Open"},
                                                   {0x5B, "Large Forward Open"}};
  std::set<uint8_t> seen;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const Request& r = reqs[i];
    const std::string& decode = frames[i];
    SCOPED_TRACE(std::to_string(i) + ": command " + std::to_string(r.command) + ", service " +
                 std::to_string(r.service));
    EXPECT_NE(decode.find("EtherNet/IP (Industrial Protocol)"), std::string::npos) << decode;
    ASSERT_TRUE(commands.count(r.command)) << decode;
    EXPECT_NE(decode.find(commands.at(r.command)), std::string::npos) << decode;
    if (r.command == 0x6F || r.command == 0x70) {
      EXPECT_NE(decode.find("Common Industrial Protocol"), std::string::npos) << decode;
      ASSERT_TRUE(services.count(r.service)) << decode;
      EXPECT_NE(decode.find(services.at(r.service)), std::string::npos) << decode;
      seen.insert(r.service);
    }
    if (r.command == 0x70) {
      EXPECT_NE(decode.find("CIP Sequence Count: " + std::to_string(r.sequence)), std::string::npos)
          << decode;
    }
    if (r.service == 0x4C || r.service == 0x4D || r.service == 0x52) {
      ASSERT_GE(r.path.size(), 2u);
      ASSERT_EQ(r.path[0], 0x91) << "a symbolic path";
      const std::string name(r.path.begin() + 2, r.path.begin() + 2 + r.path[1]);
      EXPECT_NE(decode.find("ANSI Symbol: " + name), std::string::npos) << decode;
    }
    EXPECT_FALSE(kel::testing::TsharkFlagged(decode)) << decode;
  }
  for (uint8_t s : {0x0A, 0x4C, 0x4D, 0x4E, 0x52, 0x54, 0x5B})
    EXPECT_TRUE(seen.count(s)) << "no request of service " << int(s);
}

}  // namespace
}  // namespace kel::platform::cip
