/*
 * Checks frame assembly, both frame readers, the CRC, RTU timing and bit packing against byte
 * strings written out by hand. Scripted links feed the readers chosen chunks, which makes split,
 * truncated and back-to-back frames repeatable. Beyond the decoded result, several tests check how
 * much input is left on the link, because a reader that takes too much or too little puts every
 * following frame out of step. Expected errors are compared by text in the tables and by kind
 * elsewhere.
 */
#include "internal/platform/modbus/frame.hpp"

#include <gtest/gtest.h>

#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/testutil_test.hpp"

namespace kel::platform::modbus {
namespace {

using testing::Hex;
using testing::ScriptLink;
using testing::ToHex;

TEST(ModbusCrc, KnownFrames) {
  struct Case {
    std::string frame;  // without CRC
    uint16_t crc;
  };
  // Values are the CRC as a number, so its low byte is sent first. Empty input leaves the initial
  // value 0xffff untouched.
  const Case cases[] = {
      {"01 03 00 00 00 0a", 0xcdc5},  // on the wire: c5 cd
      {"11 03 00 6b 00 03", 0x8776},  // the classic example of the serial-line guide
      {"01 06 00 01 00 03", 0x0b98},
      {"", 0xffff},
  };
  for (const auto& c : cases) {
    auto bytes = Hex(c.frame);
    EXPECT_EQ(Crc16(bytes), c.crc) << c.frame;
  }
  Crc crc;
  crc.Init();
  crc.Add(Hex("01 03 00 00"));
  crc.Add(Hex("00 0a"));  // fed in pieces: the same CRC
  EXPECT_TRUE(crc.IsEqual(0xc5, 0xcd));
  // Swapped bytes must not match, which pins the argument order to low, then high.
  EXPECT_FALSE(crc.IsEqual(0xcd, 0xc5));
}

TEST(ModbusFrames, AssembleIsByteExact) {
  std::vector<uint8_t> out;
  // The six payload bytes plus unit id and function code give the length 00 08 in the expected
  // frame.
  AssembleMBAPFrame(0x1234, Pdu{0x11, 0x16, Hex("00 28 ff f0 00 05")}, &out);
  EXPECT_EQ(ToHex(out), "12 34 00 00 00 08 11 16 00 28 ff f0 00 05");
  out.clear();
  AssembleRTUFrame(Pdu{0x01, 0x03, Hex("00 00 00 0a")}, &out);
  EXPECT_EQ(ToHex(out), "01 03 00 00 00 0a c5 cd");
}

TEST(ModbusFrames, MBAPReader) {
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> chunks;
    std::string wantErr;  // empty: a frame
    std::string wantPdu;  // unit fc payload
    uint16_t wantTxn = 0;
  };
  // Lengths 0 and 1 lie just below the smallest legal value, 2, and 255 just above the largest,
  // 254. A cut inside the header or body gives "unexpected EOF", while a link with no bytes at all
  // gives plain "EOF", so callers can tell a closed connection from a broken frame.
  const Case cases[] = {
      {"plain", {Hex("00 07 00 00 00 06 01 03 03 02 00 2a")}, "", "01 03 03 02 00 2a", 7},
      {"in pieces",
       {Hex("00 07 00"), Hex("00 00 06 01"), Hex("03 03 02 00"), Hex("2a")},
       "",
       "01 03 03 02 00 2a",
       7},
      {"length 2: empty payload", {Hex("ab cd 00 00 00 02 05 07")}, "", "05 07", 0xabcd},
      {"length 0", {Hex("00 01 00 00 00 00 01 03")}, "protocol error", ""},
      {"length 1", {Hex("00 01 00 00 00 01 01 03")}, "protocol error", ""},
      {"length 255", {Hex("00 01 00 00 00 ff 01 03")}, "protocol error", ""},
      {"length 65535", {Hex("00 01 00 00 ff ff 01 03")}, "protocol error", ""},
      {"unknown protocol id",
       {Hex("00 01 00 01 00 03 01 03 00")},
       "unknown protocol identifier",
       ""},
      {"truncated header", {Hex("00 01 00 00")}, "unexpected EOF", ""},
      {"truncated body", {Hex("00 01 00 00 00 06 01 03 02")}, "unexpected EOF", ""},
      {"nothing", {}, "EOF", ""},
  };
  // Straight from the link, and through a read-ahead buffer: the same frames and errors.
  for (bool ahead : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (ahead ? ", read ahead" : ""));
      ScriptLink link(c.chunks);
      testing::LogCapture log;
      // Fresh for each case, since bytes left over from one link must not leak into the next.
      ReadAhead buffer;
      auto f = ahead ? ReadMBAPFrame(link, Logger("t", log.Sink()), buffer)
                     : ReadMBAPFrame(link, Logger("t", log.Sink()));
      if (!c.wantErr.empty()) {
        ASSERT_FALSE(f);
        EXPECT_EQ(f.err().Text(), c.wantErr);
        continue;
      }
      ASSERT_TRUE(f) << f.err().Text();
      EXPECT_EQ(f->txnId, c.wantTxn);
      std::vector<uint8_t> flat{f->pdu.unitId, f->pdu.functionCode};
      flat.insert(flat.end(), f->pdu.payload.begin(), f->pdu.payload.end());
      EXPECT_EQ(ToHex(flat), c.wantPdu);
    }
}

// What one read brings beyond a frame stays for the next one: two frames in one read,
// then a frame whose header comes with the end of the one before.
TEST(ModbusFrames, ReadAheadKeepsWhatFollowsAFrame) {
  // The first chunk is 21 bytes: two 9-byte frames and the first three bytes of the third. The
  // second chunk brings the other six, so the third header has to be joined from two reads.
  ScriptLink link({Hex("00 01 00 00 00 03 01 03 00 00 02 00 00 00 03 01 03 00 00 03 00"),
                   Hex("00 00 03 01 03 00")});
  ReadAhead ahead;
  for (uint16_t txn : {1, 2, 3}) {
    auto f = ReadMBAPFrame(link, Logger("t", DiscardLog()), ahead);
    ASSERT_TRUE(f) << txn << ": " << f.err().Text();
    EXPECT_EQ(f->txnId, txn);
    EXPECT_EQ(ToHex(f->pdu.payload), "00");
  }
  // With the buffer drained and the link exhausted, the end falls between frames and must be a
  // plain one.
  auto end = ReadMBAPFrame(link, Logger("t", DiscardLog()), ahead);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.err().Text(), "EOF");
}

TEST(ModbusFrames, MBAPBadLengthReadsNoBody) {
  // The body of a frame with a hostile length is never asked for.
  ScriptLink link({Hex("00 01 00 00 ff ff"), Hex("01"), Hex("03 00 00")});
  auto f = ReadMBAPFrame(link, Logger("t", DiscardLog()));
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.err(), ErrProtocolError()));
  // The header takes the first two chunks exactly, so an untouched last chunk proves that no body
  // read was tried.
  EXPECT_EQ(link.chunks.back().size(), 3u);  // "03 00 00" still unread
}

TEST(ModbusFrames, MBAPUnknownProtocolIsLoggedAndConsumed) {
  testing::LogCapture log;
  // A 9-byte frame with protocol id 0x1234, followed directly by a valid one with an empty
  // payload.
  ScriptLink link({Hex("00 01 12 34 00 03 01 03 00 00 02 00 00 00 02 01 83")});
  auto f = ReadMBAPFrame(link, Logger("tcp-transport(x)", log.Sink()));
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.err(), ErrUnknownProtocolId()));
  EXPECT_EQ(log.All(), "tcp-transport(x) [warn]: received unexpected protocol id 0x1234\n");
  auto next = ReadMBAPFrame(link, Logger("t", DiscardLog()));  // still in step
  ASSERT_TRUE(next) << next.err().Text();
  EXPECT_EQ(next->txnId, 2);
}

// Appends the CRC in wire order, low byte first, so the cases below only spell out the frame
// contents.
std::vector<uint8_t> withCrc(std::string hex) {
  auto b = Hex(hex);
  uint16_t c = Crc16(b);
  b.push_back(static_cast<uint8_t>(c));
  b.push_back(static_cast<uint8_t>(c >> 8));
  return b;
}

TEST(ModbusFrames, RTUReader) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string wantErr;
    size_t consumed;  // bytes the reader takes off the line
    bool trailing;    // more bytes follow on the line (they must stay unread)
  };
  // Flips the high CRC byte only; the frame keeps its length and is read in full before it is
  // rejected.
  auto bad = withCrc("01 06 00 01 00 03");
  bad.back() ^= 0xff;
  // An accepted frame takes 3 bytes, its tail and 2 for the CRC: four register bytes make 9. An
  // unlisted function code stops after 3 bytes because its length is unknown. The cut-short case
  // wants 4 + 2 more bytes after the first three and gets only 2.
  const Case cases[] = {
      {"read registers", withCrc("01 03 04 00 01 00 02"), "", 9, true},
      {"write single register: 8 bytes", withCrc("01 06 00 01 00 03"), "", 8, true},
      {"mask write: 10 bytes", withCrc("01 16 00 28 ff f0 00 05"), "", 10, true},
      {"exception 0x96: 5 bytes", withCrc("01 96 02"), "", 5, true},
      {"exception 0x83", withCrc("01 83 02"), "", 5, true},
      {"function code 7", withCrc("01 07 00"), "protocol error", 3, true},
      {"exception of an unknown code", withCrc("01 87 01"), "protocol error", 3, true},
      {"bad crc", bad, "bad crc", 8, true},
      {"one byte then the line ends", Hex("01"), "short frame", 1, false},
      {"tail cut short", Hex("01 03 04 00 01"), "short frame", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> line = c.bytes;
    // Two extra bytes stand in for whatever follows on the line; reading either of them would
    // change the consumed count.
    if (c.trailing) line.insert(line.end(), {0xaa, 0xbb});
    ScriptLink link({line}, ErrUnexpectedEndOfStream());
    auto f = ReadRTUFrame(link, Logger("rtu", DiscardLog()));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.err().Text(), c.wantErr);
    } else {
      ASSERT_TRUE(f) << f.err().Text();
      EXPECT_EQ(f->unitId, 1);
      // Unit id, function code and the two CRC bytes are not payload, hence 4 less.
      EXPECT_EQ(f->payload.size(), c.consumed - 4);
    }
    // What the link still holds was not read: 11 bytes on the line with 2 left means 9 consumed.
    size_t left = link.chunks.empty() ? 0 : link.chunks.front().size();
    EXPECT_EQ(line.size() - left, c.consumed);
  }
  // A short tail is logged with the counts.
  ScriptLink cut({Hex("01 16 00 28")}, ErrUnexpectedEndOfStream());
  testing::LogCapture log;
  EXPECT_FALSE(ReadRTUFrame(cut, Logger("rtu", log.Sink())));
  EXPECT_TRUE(log.Has("expected 7 bytes, received 1")) << log.All();
}

TEST(ModbusFrames, RTUTiming) {
  struct Case {
    unsigned speed;
    int64_t t1, t35;
  };
  // Integer division truncates, and t35 is derived from the truncated t1: at 300 baud 36666666 *
  // 35 / 10 is 128333331. At 19200 the formula would give 2005206, so this row shows that the
  // fixed 1.75 ms already applies at that speed.
  const Case cases[] = {
      {9600, 1'145'833, 4'010'415},
      {19200, 572'916, 1'750'000},
      {115200, 95'486, 1'750'000},
      {300, 36'666'666, 128'333'331},
  };
  for (const auto& c : cases) {
    auto t = RTUTimingFor(c.speed);
    EXPECT_EQ(t.t1.count(), c.t1) << c.speed;
    EXPECT_EQ(t.t35.count(), c.t35) << c.speed;
  }
}

TEST(ModbusFrames, PackedBits) {
  // Bits 0 and 3 make 0x09 in the first byte, and bit 9 makes 0x02 in the second.
  std::vector<bool> bits(10);
  bits[0] = true;
  bits[9] = true;
  bits[3] = true;
  std::vector<uint8_t> out;
  AppendPackedBits(out, bits);
  EXPECT_EQ(ToHex(out), "09 02");  // coil 0 = bit 0 of byte 0, coil 9 = bit 1 of byte 1
  // The count has to be passed in, as two bytes hold 16 bits and cannot tell that only 10 are
  // meant.
  EXPECT_EQ(UnpackBits(out, 10), bits);
  // Bits past the count are ignored on the way in.
  EXPECT_EQ(UnpackBits(Hex("ff"), 3), std::vector<bool>({true, true, true}));
}

}  // namespace
}  // namespace kel::platform::modbus
