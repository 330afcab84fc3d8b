// rackbench's PLC: the dispatch and the two jobs on payloads, then the server on a
// loopback port with our client.
#include "internal/driver/s7/rackbench/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/netx/netx.hpp"
#include "internal/platform/s7/client.hpp"
#include "internal/platform/s7/cotp.hpp"
#include "internal/platform/s7/tpkt.hpp"

namespace kel::driver::s7::rackbench {
namespace {

namespace s7 = platform::s7;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Puts the COTP data header in front of the S7 PDU. PDU byte 0 lands at payload byte 3, so the
// fixed indexes in the tests below count from the payload's start.
Bytes payload(const Bytes& pdu) { return s7::EncodeData(pdu); }

Bytes readJob(std::vector<ItemSpec> items) { return payload(s7::EncodeReadRequest(0x1234, items)); }

Bytes writeJob(std::vector<ItemSpec> items, std::vector<s7::DataItem> data) {
  return payload(s7::EncodeWriteRequest(0x1234, items, data));
}

// The data part of a reply payload (after the 15-byte reply header).
Bytes dataOf(const std::optional<Bytes>& reply) {
  // The 15 header bytes are followed by the function code and the item count, hence 17. A missing
  // or shorter reply gives an empty vector, so a comparison with expected data fails instead of
  // reading past the end.
  if (!reply || reply->size() < 17) return {};
  return Bytes(reply->begin() + 17, reply->end());
}

// Item addresses count bits, so the byte offset is multiplied by 8: byte 8 becomes address 64,
// while n stays a count of bytes.
ItemSpec bytesAt(uint8_t area, uint16_t db, uint32_t start, uint16_t n) {
  return ItemSpec{s7::kTransportByte, n, db, area, start * 8};
}

// The bit number is added to the bit address of its byte: byte 6 bit 0 is 48, byte 0 bit 3 is 3.
ItemSpec bitAt(uint8_t area, uint16_t db, uint32_t start, uint8_t bit) {
  return ItemSpec{s7::kTransportBit, 1, db, area, start * 8 + bit};
}

// Every test gets a fresh server, so writes in one test do not show in another. DB1 has bytes 0 to
// 39 and the flags have 16 bytes; DB2 is left out on purpose for the failure cases.
struct Bench : ::testing::Test {
  Server srv{240};
  void SetUp() override {
    Bytes db1(40);
    db1[6] = 1;
    // Bytes 8 and 9 hold 0x05DC, 1500 in big-endian order, which the read cases and the client
    // test expect back.
    db1[8] = 0x05;
    db1[9] = 0xDC;
    srv.Set(s7::kAreaDB, 1, 0, db1);
    srv.Set(s7::kAreaFlags, 0, 0, Bytes(16));
  }
};

TEST_F(Bench, AnswersConnectionAndSetup) {
  // The leading 0x11 counts the 17 bytes after it. Both requests below differ in reference and
  // TSAPs yet must get these same bytes, so the confirm does not depend on what the request
  // carried.
  const Bytes confirm = {0x11, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00, 0xC0, 0x01,
                         0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02};
  EXPECT_EQ(srv.Answer(s7::EncodeConnectRequest(7, 0x4D57, 0x4D57)), confirm);
  EXPECT_EQ(srv.Answer(s7::EncodeConnectRequest(1, 0x0100, 0x0301)), confirm);

  // The client proposes a PDU of 960, and the reply must state the server's own 240 (0x00F0) in
  // its last two bytes. The reference 0xBEEF comes back unchanged.
  auto setup = srv.Answer(payload(s7::EncodeSetupRequest(0xBEEF, {1, 1, 960})));
  ASSERT_TRUE(setup);
  EXPECT_EQ(*setup, (Bytes{0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0x00, 0xBE, 0xEF, 0x00, 0x08, 0x00,
                           0x00, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xF0}));
}

TEST_F(Bench, ReadsItemsWithFillBytesAndFailures) {
  struct Case {
    std::string name;
    std::vector<ItemSpec> items;
    Bytes data;
  };
  // Each good item is a return code, a transport size, a 16-bit length and the data. The length
  // counts bits for byte data (4 bytes give 0x20) and is 1 for the single bit. DB1 ends at byte
  // 39, so 41 bytes from 0 fail as a whole. A fill byte follows an odd item only when another item
  // comes after it.
  const Case cases[] = {
      {"running bit", {bitAt(s7::kAreaDB, 1, 6, 0)}, {0xFF, 0x03, 0x00, 0x01, 0x01}},
      {"4 bytes", {bytesAt(s7::kAreaDB, 1, 8, 4)}, {0xFF, 0x04, 0x00, 0x20, 0x05, 0xDC, 0, 0}},
      {"41 bytes", {bytesAt(s7::kAreaDB, 1, 0, 41)}, {0x0A, 0, 0, 0}},
      {"DB2", {bytesAt(s7::kAreaDB, 2, 0, 1)}, {0x0A, 0, 0, 0}},
      {"timers", {bytesAt(0x1D, 0, 0, 2)}, {0x0A, 0, 0, 0}},
      {"fill after a single byte",
       {bytesAt(s7::kAreaDB, 1, 9, 1), bytesAt(s7::kAreaDB, 1, 6, 1)},
       {0xFF, 0x04, 0x00, 0x08, 0xDC, 0x00, 0xFF, 0x04, 0x00, 0x08, 0x01}},
      {"word transport counts bytes",
       {ItemSpec{0x04, 2, 1, s7::kAreaDB, 8 * 8}},
       {0xFF, 0x04, 0x00, 0x10, 0x05, 0xDC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = srv.Answer(readJob(c.items));
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataOf(reply), c.data);
    // Header: reference, parameter length 2, data length, function, item count.
    EXPECT_EQ((*reply)[7], 0x12);
    EXPECT_EQ((*reply)[8], 0x34);
    // The data length includes the fill byte between items but not the two parameter bytes: the
    // two-item case gives 11.
    EXPECT_EQ((*reply)[11] << 8 | (*reply)[12], static_cast<int>(c.data.size()));
    EXPECT_EQ((*reply)[15], s7::kFnReadVar);
    EXPECT_EQ((*reply)[16], c.items.size());
  }
}

TEST_F(Bench, WritesBitsAndBytes) {
  // Dereferences the result of Get unchecked, which holds because the fixture created the flag
  // memory.
  auto mByte0 = [&] { return (*srv.Get(s7::kAreaFlags, 0, 0, 1))[0]; };
  EXPECT_EQ(dataOf(srv.Answer(writeJob({bitAt(s7::kAreaFlags, 0, 0, 3)}, {{0, 0x03, {1}}}))),
            Bytes{0xFF});
  EXPECT_EQ(mByte0(), 0x08);
  EXPECT_EQ(dataOf(srv.Answer(writeJob({bitAt(s7::kAreaFlags, 0, 0, 3)}, {{0, 0x03, {0}}}))),
            Bytes{0xFF});
  EXPECT_EQ(mByte0(), 0x00);

  // Transport size 0x04 counts bits; 0x09 counts bytes.
  EXPECT_EQ(
      dataOf(srv.Answer(writeJob({bytesAt(s7::kAreaDB, 1, 8, 2)}, {{0, 0x04, {0x07, 0xD0}}}))),
      Bytes{0xFF});
  EXPECT_EQ(srv.Get(s7::kAreaDB, 1, 8, 2), (Bytes{0x07, 0xD0}));
  EXPECT_EQ(
      dataOf(srv.Answer(writeJob({bytesAt(s7::kAreaDB, 1, 8, 2)}, {{0, 0x09, {0x03, 0xE8}}}))),
      Bytes{0xFF});
  EXPECT_EQ(srv.Get(s7::kAreaDB, 1, 8, 2), (Bytes{0x03, 0xE8}));

  // Past the end, and a block that does not exist: 0x0A and nothing changes; the
  // other items of the job are written. An odd data item is followed by a fill byte.
  auto reply = srv.Answer(
      writeJob({bytesAt(s7::kAreaDB, 1, 39, 2), bytesAt(s7::kAreaDB, 2, 0, 1),
                bytesAt(s7::kAreaDB, 1, 0, 1), bytesAt(s7::kAreaDB, 1, 1, 1)},
               {{0, 0x04, {1, 2}}, {0, 0x04, {1}}, {0, 0x04, {0x42}}, {0, 0x04, {0x43}}}));
  EXPECT_EQ(dataOf(reply), (Bytes{0x0A, 0x0A, 0xFF, 0xFF}));
  EXPECT_EQ(srv.Get(s7::kAreaDB, 1, 0, 2), (Bytes{0x42, 0x43}));
  // The refused item began on the last byte of DB1, so a zero here shows that no part of it was
  // written.
  EXPECT_EQ(srv.Get(s7::kAreaDB, 1, 39, 1), Bytes{0});
  EXPECT_FALSE(srv.Get(s7::kAreaDB, 1, 40, 1));
  EXPECT_FALSE(srv.Get(s7::kAreaDB, 2, 0, 1));
}

TEST_F(Bench, RefusedFramesCloseTheConnection) {
  Bytes countLies = readJob({bytesAt(s7::kAreaDB, 1, 0, 1)});
  // Byte 14 is the item count: the payload now promises two items and carries one.
  countLies[14] = 2;
  Bytes dataPastEnd = writeJob({bytesAt(s7::kAreaDB, 1, 0, 2)}, {{0, 0x04, {1, 2}}});
  dataPastEnd.pop_back();
  Bytes emptyBit = writeJob({bitAt(s7::kAreaFlags, 0, 0, 1)}, {{0, 0x03, {}}});
  Bytes otherFunction = readJob({bytesAt(s7::kAreaDB, 1, 0, 1)});
  // Byte 13 is the function code, the first parameter byte after the 3-byte COTP header and the
  // 10-byte job header.
  otherFunction[13] = 0x1A;
  Bytes otherProtocol = readJob({bytesAt(s7::kAreaDB, 1, 0, 1)});
  // Byte 3 is the protocol id, 0x32 in every accepted job.
  otherProtocol[3] = 0x72;
  const std::pair<std::string, Bytes> cases[] = {
      {"item count past the items", countLies},
      {"data item past the payload", dataPastEnd},
      {"bit write without data", emptyBit},
      {"other function", otherFunction},
      {"other protocol", otherProtocol},
      {"disconnect request", s7::EncodeDisconnectRequest(1, 1, 0)},
      {"short job", Bytes(14, 0x32)},
      {"empty", {}},
  };
  for (const auto& [name, p] : cases) EXPECT_FALSE(srv.Answer(p)) << name;
}

TEST_F(Bench, ServesOurClientOnLoopback) {
  // Port 0 lets the system choose a free port, so the test can check only the host part and must
  // dial the address that Listen gave.
  auto addr = srv.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.err().Text();
  EXPECT_NE(addr->find("127.0.0.1:"), std::string::npos);
  s7::Client c(*addr, 0, 1);
  c.SetTimeout(2s);
  ASSERT_FALSE(c.Connect({}));
  EXPECT_EQ(c.PDULength(), 240);
  std::vector<s7::Entry> es(1);
  es[0].db = 1;
  es[0].start = 8;
  es[0].amount = 2;
  ASSERT_FALSE(c.MultiRead({}, es));
  EXPECT_EQ(es[0].data, (Bytes{0x05, 0xDC}));

  // A TPKT length below 4 closes the connection without a reply.
  auto raw = platform::netx::DialTCP({}, *addr, 2s);
  ASSERT_TRUE(raw);
  // A TPKT header is 4 bytes long and its length field counts itself, so a stated length of 2
  // cannot be valid.
  const Bytes bad = {3, 0, 0, 2};
  ASSERT_TRUE((*raw)->Write(bad));
  (*raw)->SetDeadline(std::chrono::steady_clock::now() + 2s);
  uint8_t b[4];
  // The read must end with the end of the stream. The 2 s deadline turns a server that keeps the
  // connection open into a failure instead of a hang.
  auto r = (*raw)->Read(b);
  EXPECT_TRUE(!r && platform::netx::IsEndOfStream(r.err())) << (r ? "data" : r.err().Text());
  srv.Close();
}

}  // namespace
}  // namespace kel::driver::s7::rackbench
