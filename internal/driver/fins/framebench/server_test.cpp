// framebench's commands through Handle and Answer, and its framing over loopback.
#include "internal/driver/fins/framebench/server.hpp"

#include <gtest/gtest.h>

#include "internal/platform/netx/netx.hpp"

namespace kel::driver::fins::framebench {
namespace {

using namespace std::chrono_literals;

// A command body: header with DNA/DA1/DA2 = 0/10/0, SNA/SA1/SA2 = 1/239/2, then the
// code, area, word, bit, count and data.
std::vector<uint8_t> cmd(uint8_t sid, uint8_t mrc, uint8_t src, uint8_t area, uint16_t word,
                         uint8_t bit, uint16_t count, std::vector<uint8_t> data = {}) {
  // The fixed part is 18 bytes, with word and count high byte first. The count is taken as given
  // and not derived from the data, so a test can make the two disagree.
  std::vector<uint8_t> b = {0x80,
                            0x00,
                            0x02,
                            0x00,
                            10,
                            0x00,
                            0x01,
                            239,
                            0x02,
                            sid,
                            mrc,
                            src,
                            area,
                            static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word),
                            bit,
                            static_cast<uint8_t>(count >> 8),
                            static_cast<uint8_t>(count)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

uint16_t endCode(const std::vector<uint8_t>& res) {
  // The end code sits in bytes 12 and 13. A response too short to hold it gives 0xFFFF, which no
  // test here expects, so it fails the comparison instead of reading past the end.
  return res.size() < 14 ? 0xFFFF : static_cast<uint16_t>((res[12] << 8) | res[13]);
}

std::vector<uint8_t> frame(uint32_t command, std::vector<uint8_t> body,
                           std::optional<uint32_t> length = std::nullopt) {
  std::vector<uint8_t> f = {'F', 'I', 'N', 'S'};
  // The length field counts the command and error fields plus the body, hence the 8; the magic and
  // the field itself are left out. A given length replaces this and may contradict the body.
  const uint32_t n = length ? *length : static_cast<uint32_t>(8 + body.size());
  for (uint32_t v : {n, command, 0u})
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

TEST(Framebench, Commands) {
  Server s;
  s.Set(0x82, 0, std::vector<uint16_t>{0x1122, 0x3344, 0x5566});
  auto res = s.Handle(cmd(0x42, 1, 1, 0x82, 0, 0, 3));
  // The addresses come back swapped: the request's source 1/239/2 is now the destination, and its
  // destination 0/10/0 the source. SID 0x42 and command 01 01 are echoed, then end code 0 and the
  // three words, high byte first.
  EXPECT_EQ(res,
            (std::vector<uint8_t>{0xC0, 0x00, 0x02, 0x01, 239,  0x02, 0x00, 10,   0x00, 0x42,
                                  0x01, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));

  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    uint16_t end;
    size_t dataBytes;
  };
  // An area has 32768 words, so 32767 + 1 just fits and 32767 + 2 does not. The two-word write
  // needs 18 + 4 bytes and has only 20. Area 0x30 is known, so reading it fails as a command and
  // not as an area, while 0x20 fails as an area. The write at 32768 with count 0 passes the range
  // check but finds no word to change.
  const Case cases[] = {
      {"last word", cmd(1, 1, 1, 0x82, 32767, 0, 1), 0x0000, 2},
      {"past the last word", cmd(1, 1, 1, 0x82, 32767, 0, 2), 0x1103, 0},
      {"the refused word", cmd(1, 1, 1, 0x82, 30000, 0, 1), 0x1103, 0},
      {"write at the refused word", cmd(1, 1, 2, 0xB1, 30000, 0, 1, {0, 1}), 0x1103, 0},
      {"bit area read", cmd(1, 1, 1, 0x30, 0, 0, 1), 0x0401, 0},
      {"other MRC", cmd(1, 2, 1, 0x82, 0, 0, 1), 0x0401, 0},
      {"other SRC", cmd(1, 1, 3, 0x82, 0, 0, 1), 0x0401, 0},
      {"unknown area", cmd(1, 1, 1, 0x20, 0, 0, 1), 0x1101, 0},
      {"word write short of data", cmd(1, 1, 2, 0x82, 0, 0, 2, {0xAA, 0xBB}), 0x1001, 0},
      {"bit write without data", cmd(1, 1, 2, 0x31, 0, 0, 1), 0x1001, 0},
      {"bit write at the end", cmd(1, 1, 2, 0x31, 32768, 3, 0, {1}), 0x0000, 0},
      {"bit 16 changes nothing", cmd(1, 1, 2, 0x02, 0, 16, 1, {1}), 0x0000, 0},
      {"every area", cmd(1, 1, 1, 0xB3, 0, 0, 1), 0x0000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    res = s.Handle(c.body);
    EXPECT_EQ(endCode(res), c.end);
    // A response is 14 bytes up to and including the end code; a refused command adds no data.
    EXPECT_EQ(res.size(), 14 + c.dataBytes);
  }
  EXPECT_EQ(s.Get(0x82, 0, 3), (std::vector<uint16_t>{0x1122, 0x3344, 0x5566}))
      << "refused writes change nothing";
  // A command too short to read still gets a response header and a format error, with
  // what there is of its header swapped and copied and zeros for the rest.
  auto shortCmd = cmd(0x42, 1, 1, 0x82, 0, 0, 3);
  // 17 bytes is one below the minimum. The command code lies within the first 12 bytes, so it is
  // still echoed.
  shortCmd.resize(17);
  EXPECT_EQ(s.Handle(shortCmd), (std::vector<uint8_t>{0xC0, 0x00, 0x02, 0x01, 239, 0x02, 0x00, 10,
                                                      0x00, 0x42, 0x01, 0x01, 0x10, 0x01}));
  // Ten bytes end with the SID, so the SID survives and the command code comes back as zeros.
  shortCmd.resize(10);
  EXPECT_EQ(s.Handle(shortCmd), (std::vector<uint8_t>{0xC0, 0x00, 0x02, 0x01, 239, 0x02, 0x00, 10,
                                                      0x00, 0x42, 0x00, 0x00, 0x10, 0x01}));
  EXPECT_EQ(endCode(s.Handle({})), 0x1001);

  // Word writes, and bit writes that touch only their bit.
  EXPECT_EQ(endCode(s.Handle(cmd(1, 1, 2, 0x82, 10, 0, 1, {0x05, 0xDC, 0xFF}))), 0);
  EXPECT_EQ(s.Get(0x82, 10, 1), (std::vector<uint16_t>{1500}));
  // Bits 7 and 0 are set. Clearing bit 0 must leave 0x0080.
  s.Set(0xB1, 0, std::vector<uint16_t>{0x0081});
  EXPECT_EQ(endCode(s.Handle(cmd(1, 1, 2, 0x31, 0, 0, 1, {0x00}))), 0);
  EXPECT_EQ(s.Get(0xB1, 0, 1), (std::vector<uint16_t>{0x0080}));
  // Any nonzero data byte means on, and it sets only the addressed bit: 0x0080 with bit 2 gives
  // 0x0084. The count of 5 does not spread the write to more bits.
  EXPECT_EQ(endCode(s.Handle(cmd(1, 1, 2, 0x31, 0, 2, 5, {0x07}))), 0);
  EXPECT_EQ(s.Get(0xB1, 0, 1), (std::vector<uint16_t>{0x0084}));
}

TEST(Framebench, Frames) {
  Server s;
  // Length 16 is the 8 bytes of command and error plus two four-byte nodes, the client's 239 and
  // the PLC's 10.
  const std::vector<uint8_t> node = {'F', 'I', 'N', 'S', 0, 0, 0, 16,  0, 0, 0, 1,
                                     0,   0,   0,   0,   0, 0, 0, 239, 0, 0, 0, 10};
  // The node a client asks for has no influence; 0 and 5 get the same reply.
  for (uint8_t asked : {0, 5}) {
    auto f = frame(0, {0, 0, 0, asked});
    EXPECT_EQ(s.Answer(std::span(f).first(16), std::span(f).subspan(16)), node);
  }
  // A 17-byte body gets a format error of 14 bytes, so the length field says 8 + 14 = 22 and the
  // whole reply is 16 + 14 = 30 bytes.
  auto f = frame(2, std::vector<uint8_t>(17));
  auto answer = s.Answer(std::span(f).first(16), std::span(f).subspan(16));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::vector<uint8_t>(answer->begin(), answer->begin() + 16),
            (std::vector<uint8_t>{'F', 'I', 'N', 'S', 0, 0, 0, 22, 0, 0, 0, 2, 0, 0, 0, 0}));
  EXPECT_EQ(answer->size(), 30u);
  // Only commands 0 and 2 are answered. An empty result tells the frame layer to close the
  // connection.
  f = frame(3, {0, 0, 0, 0});
  EXPECT_FALSE(s.Answer(std::span(f).first(16), std::span(f).subspan(16)));
}

TEST(Framebench, RefusedFramesCloseOnlyTheirConnection) {
  Server s;
  auto addr = s.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.err().Text();
  const core::Context bg;
  // True only if the stream ends before a single byte arrives. A reply, a failed dial or a wait
  // that runs into the 2 s deadline all give false.
  auto closedWithoutReply = [&](const std::vector<uint8_t>& bytes) {
    auto c = platform::netx::DialTCP(bg, *addr, 2s);
    if (!c) return false;
    (void)(*c)->Write(bytes);
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 2s);
    uint8_t b[1];
    auto r = (*c)->Read(b);
    return !r && platform::netx::IsEndOfStream(r.err());
  };
  // Only the header is sent, so the server must refuse it on the length field alone; waiting for
  // the announced body would run into the deadline.
  EXPECT_TRUE(closedWithoutReply(frame(2, {}, 16u << 20))) << "16 MiB announced";
  // 7 is below the 8 bytes that the command and error fields take up by themselves.
  EXPECT_TRUE(closedWithoutReply(frame(2, {}, 7)));
  EXPECT_TRUE(closedWithoutReply(frame(3, {0, 0, 0, 0})));
  auto bad = frame(0, {0, 0, 0, 0});
  // Length and command are valid here, so only the broken magic can cause the close.
  bad[0] = 'X';
  EXPECT_TRUE(closedWithoutReply(bad));

  auto c = platform::netx::DialTCP(bg, *addr, 2s);
  ASSERT_TRUE(c);
  platform::netx::Exchange x(**c, bg, 2s);
  ASSERT_TRUE((*c)->Write(frame(0, {0, 0, 0, 0})));
  // 16 header bytes plus the two nodes; byte 19 is the low byte of the client's node.
  std::vector<uint8_t> reply(24);
  ASSERT_FALSE(platform::netx::ReadFull(**c, reply).err) << "the next connection is served";
  EXPECT_EQ(reply[19], 239);
  s.Close();
}

}  // namespace
}  // namespace kel::driver::fins::framebench
