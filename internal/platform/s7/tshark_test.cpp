// tshark reads our S7 frames (TPKT, COTP and S7comm) in both directions, the client's
// requests and the replies the server side of the codec builds, without a malformed mark.
#include <gtest/gtest.h>

#include "internal/core/testing/tshark.hpp"
#include "internal/platform/s7/cotp.hpp"
#include "internal/platform/s7/pdu.hpp"
#include "internal/platform/s7/tpkt.hpp"

namespace kel::platform::s7 {
namespace {

// Encodes one frame per message kind, passes them to tshark as a single list of segments and
// checks the decoded text of each. dataUnit wraps an S7 PDU in COTP and TPKT; the connect frames
// skip it because they carry no PDU.
std::vector<uint8_t> dataUnit(const std::vector<uint8_t>& pdu) { return Frame(EncodeData(pdu)); }

TEST(S7Tshark, JobsAndAcksDecodeClean) {
  // Addresses count bits: 8 * 2 is byte 2 of block 10, and 8 * 5 + 3 below is bit 3 of flag byte
  // 5.
  const ItemSpec db{kTransportByte, 4, 10, kAreaDB, 8 * 2};
  const ItemSpec flag{kTransportBit, 1, 0, kAreaFlags, 8 * 5 + 3};
  const ItemSpec both[] = {db, flag};
  // Matches the items of both in order: four bytes for db, one bit for flag.
  const DataItem got[] = {{kReturnSuccess, kDataByte, {1, 2, 3, 4}},
                          {kReturnSuccess, kDataBit, {1}}};
  // The failed item comes first, so the item after it must still be found at the right place.
  const DataItem failed[] = {{kReturnAddressOutOfRange, 0, {}}, {kReturnSuccess, kDataBit, {0}}};
  const DataItem put[] = {{kReturnSuccess, kDataByte, {9, 8, 7, 6}}};
  const uint8_t wrote[] = {kReturnSuccess};
  struct Case {
    std::string name;
    // TCP ports give the direction: 102 is the CPU's ISO-on-TCP port, so requests go to it and
    // replies come from it.
    int src, dst;
    std::vector<uint8_t> frame;
    std::string mark;  // what tshark must have read
  };
  const std::vector<Case> cases = {
      {"connect request", 40000, 102, Frame(EncodeConnectRequest(1, kLocalTSAP, RemoteTSAP(0, 1))),
       "CR Connect Request"},
      {"connect confirm", 102, 40000,
       Frame(EncodeConnectConfirm(1, 2, kLocalTSAP, RemoteTSAP(0, 1))), "CC Connect Confirm"},
      {"setup job", 40000, 102, dataUnit(EncodeSetupRequest(1, {1, 1, 480})),
       "Setup communication"},
      {"setup ack", 102, 40000, dataUnit(EncodeSetupReply(1, {1, 1, 480})), "Setup communication"},
      {"read job", 40000, 102, dataUnit(EncodeReadRequest(2, both)), "Read Var"},
      {"read ack", 102, 40000, dataUnit(EncodeReadReply(2, got)), "Read Var"},
      {"read ack with a failed item", 102, 40000, dataUnit(EncodeReadReply(2, failed)), "Read Var"},
      {"write job", 40000, 102, dataUnit(EncodeWriteRequest(3, std::span(&db, 1), put)),
       "Write Var"},
      {"write ack", 102, 40000, dataUnit(EncodeWriteReply(3, wrote)), "Write Var"},
      {"refused job", 102, 40000, dataUnit(EncodeErrorReply(4, kFnReadVar, 0x81, 0x04)),
       "Ack_Data"},
  };
  std::vector<kel::testing::Segment> segs;
  for (const Case& c : cases) segs.push_back({c.src, c.dst, c.frame});
  const auto frames = kel::testing::TsharkFrames(segs);
  // Has to stop the test on a mismatch, because the loop pairs frames[i] with cases[i].
  ASSERT_EQ(frames.size(), cases.size()) << "tshark and text2pcap come with scripts/setup";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& decode = frames[i];
    SCOPED_TRACE(c.name);
    EXPECT_NE(decode.find("TPKT"), std::string::npos) << decode;
    EXPECT_NE(decode.find(c.mark), std::string::npos) << decode;
    // The case name decides here: a name containing "connect" is exempt from the S7 check, so keep
    // that word out of the names of cases that carry a PDU.
    if (c.name.find("connect") == std::string::npos) {
      EXPECT_NE(decode.find("S7 Communication"), std::string::npos) << decode;
    }
    EXPECT_FALSE(kel::testing::TsharkFlagged(decode)) << decode;
  }
}

}  // namespace
}  // namespace kel::platform::s7
