// devbench's services through Handle and Answer.
#include "internal/driver/melsec/devbench/server.hpp"

#include <gtest/gtest.h>

namespace kel::driver::melsec::devbench {
namespace {

// Builds request data as Handle takes it, from the timer on, with each number low byte first and
// the head number cut to three bytes. The number of points is independent of the data, so a test
// can ask for more than it sends.
std::vector<uint8_t> req(uint16_t cmd, uint16_t sub, uint32_t head, uint8_t code, uint16_t points,
                         std::vector<uint8_t> data = {}) {
  std::vector<uint8_t> b = {4,
                            0,
                            static_cast<uint8_t>(cmd),
                            static_cast<uint8_t>(cmd >> 8),
                            static_cast<uint8_t>(sub),
                            static_cast<uint8_t>(sub >> 8),
                            static_cast<uint8_t>(head),
                            static_cast<uint8_t>(head >> 8),
                            static_cast<uint8_t>(head >> 16),
                            code,
                            static_cast<uint8_t>(points),
                            static_cast<uint8_t>(points >> 8)};
  for (uint8_t x : data) b.push_back(x);
  return b;
}

// One server serves the whole test, so the order counts: the table relies on the two values set
// first, and the steps after it build on each other's writes.
TEST(Devbench, Services) {
  Server s;
  s.SetBit(0x90, 0, true);
  // 1500 is 0x05DC, so the word read at 9 gives a zero word and then DC 05.
  const uint16_t sp[] = {1500};
  s.SetWords(0xA8, 10, sp);
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    uint16_t end;
    std::vector<uint8_t> data;
  };
  // The rows sit on both sides of each limit and also fix the order of the checks: the unknown
  // command with device code 0 must get the command's end code, not the device's.
  const Case cases[] = {
      {"word read", req(0x0401, 0, 9, 0xA8, 2), 0, {0, 0, 0xDC, 0x05}},
      {"960 words", req(0x0401, 0, 100, 0xA8, 960), 0, std::vector<uint8_t>(1920)},
      {"961 words", req(0x0401, 0, 0, 0xA8, 961), 0xC054, {}},
      {"bit read of M0..M2", req(0x0401, 1, 0, 0x90, 3), 0, {0x10, 0x00}},
      {"M read in words", req(0x0401, 0, 0, 0x90, 1), 0, {0x01, 0x00}},
      {"word read at 60000", req(0x0401, 0, 60000, 0xA8, 1), 0xC056, {}},
      {"bit read at 60000", req(0x0401, 1, 60000, 0x90, 1), 0xC056, {}},
      {"write at 60000", req(0x1401, 0, 60000, 0xA8, 1, {1, 0}), 0, {}},
      {"last word", req(0x0401, 0, 65535, 0xA8, 1), 0, {0, 0}},
      {"past the last word", req(0x0401, 0, 65535, 0xA8, 2), 0xC056, {}},
      {"device code 0", req(0x0401, 0, 0, 0, 1), 0xC056, {}},
      {"other command", req(0x0402, 0, 0, 0xA8, 1), 0xC059, {}},
      {"other subcommand", req(0x0401, 2, 0, 0xA8, 1), 0xC059, {}},
      {"other command on no device", req(0x0619, 0, 65535, 0, 9), 0xC059, {}},
      {"word write short of data", req(0x1401, 0, 0, 0xA8, 2, {1, 0, 2}), 0xC050, {}},
      {"bit write short of data", req(0x1401, 1, 0, 0x90, 3, {0x11}), 0xC050, {}},
      {"11 bytes", std::vector<uint8_t>(11), 0xC050, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new list for each row, so the empty data wanted for a refusal proves that Handle added
    // nothing.
    std::vector<uint8_t> data;
    EXPECT_EQ(s.Handle(c.request, &data), c.end);
    EXPECT_EQ(data, c.data);
  }

  std::vector<uint8_t> none;
  // Besides passing the read limit, this fills words 0 to 999 of device 0xA8 with 0x0707, which
  // the bit write at 19 below needs.
  EXPECT_EQ(s.Handle(req(0x1401, 0, 0, 0xA8, 1000, std::vector<uint8_t>(2000, 7)), &none), 0)
      << "the 960 limit is for reads";
  // The high half of 0x01 is the first point and clears bit 0, which was set at the start; the low
  // half sets bit 1.
  EXPECT_EQ(s.Handle(req(0x1401, 1, 0, 0x90, 2, {0x01}), &none), 0);
  EXPECT_FALSE(s.GetBit(0x90, 0));
  EXPECT_TRUE(s.GetBit(0x90, 1));
  // A word device can be written in bit units too. Word 1 goes from 0x0707 to 0x070F, so its other
  // bits must survive.
  EXPECT_EQ(s.Handle(req(0x1401, 1, 19, 0xA8, 1, {0x10}), &none), 0);
  std::vector<uint8_t> d1;
  s.Handle(req(0x0401, 0, 1, 0xA8, 1), &d1);
  EXPECT_EQ(d1, (std::vector<uint8_t>{0x0F, 0x07})) << "bit 19 is bit 3 of word 1";

  // Bytes 2 to 6 have different values, so a reply that mixed up their order would show. Answer
  // does not read the length in the last two bytes.
  const std::vector<uint8_t> header = {0x50, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 12, 0};
  // Three words of a device never written give six zero bytes, and with the end code the length is
  // 8.
  EXPECT_EQ(s.Answer(header, req(0x0401, 0, 0, 0x9C, 3)),
            (std::vector<uint8_t>{0xD0, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 8, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0}));
  // An abnormal completion: the end code, then the error information (network, PC,
  // module I/O, station, the request's command and subcommand), data length 11.
  EXPECT_EQ(s.Answer(header, req(0x0402, 0x0001, 0, 0xA8, 1)),
            (std::vector<uint8_t>{0xD0, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 11,   0,    0x59,
                                  0xC0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x02, 0x04, 0x01, 0x00}));
  // Three bytes are fewer than the 12 Handle needs, so the end code is 0xC050. Only the byte at
  // index 2 can be copied from the request; the other three places of command and subcommand are
  // filled with zeros, and the length stays 11.
  EXPECT_EQ(s.Answer(header, std::vector<uint8_t>(3)),
            (std::vector<uint8_t>{0xD0, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 11, 0, 0x50,
                                  0xC0, 0x01, 0x02, 0x03, 0x04, 0x05, 0,    0,  0, 0}));
}

}  // namespace
}  // namespace kel::driver::melsec::devbench
