/*
 * Feeds single request PDUs to ServeRequest, with no sockets involved, and compares the flattened
 * answer (function code, then payload) with expected hex. The serve helper reduces each outcome to
 * a string, so that answers, exceptions and dropped links fit in one table column. MemoryHandler
 * supplies the data and records coil and holding register calls, which lets the tests check both
 * the bytes sent back and what the handler was asked. CountHandler returns wrong value counts
 * instead. Every test builds its own handler, so the tests do not depend on their order.
 */
#include "internal/platform/modbus/serve.hpp"

#include <gtest/gtest.h>

#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/testutil_test.hpp"

namespace kel::platform::modbus {
namespace {

using testing::Hex;
using testing::MemoryHandler;
using testing::ToHex;

// Answers "fc payload" as the server would; "close" when the link is to be dropped.
std::string serve(MemoryHandler& h, uint8_t fc, std::string payload,
                  testing::LogCapture* log = nullptr) {
  testing::LogCapture local;
  // Unit id 7 is arbitrary but must come back unchanged, which is checked below for every answer.
  auto res = ServeRequest(Pdu{7, fc, Hex(payload)}, h, {"127.0.0.1:5000", "operator"},
                          Logger("modbus-server(x)", (log ? log : &local)->Sink()));
  // An error other than the protocol error yields its own text, so a failing comparison shows what
  // really happened.
  if (!res) return Is(res.err(), ErrProtocolError()) ? "close" : res.err().Text();
  EXPECT_EQ(res->unitId, 7);
  std::vector<uint8_t> flat{res->functionCode};
  flat.insert(flat.end(), res->payload.begin(), res->payload.end());
  return ToHex(flat);
}

TEST(ModbusServe, RequestValidationTable) {
  struct Case {
    std::string name;
    uint8_t fc;
    std::string payload;
    std::string want;
  };
  // Exceptions are the function code with the top bit set plus a code: 1 becomes 81, 16 (0x10)
  // becomes 90. Counts sit just past the protocol limits: 0x07d1 is 2001 coils where 2000 may be
  // read, 0x7e is 126 registers where 125 may be. Address ranges may end at 0xffff: 65530 + 6 =
  // 65536 still fits and reaches the handler, 65530 + 10 does not and answers 02. The row with
  // byte count 07 shows that the address range is checked before the byte count.
  const Case cases[] = {
      {"read 0 coils", 1, "00 00 00 00", "close"},
      {"read 2001 coils", 1, "00 00 07 d1", "close"},
      {"read coils, 3-byte payload", 1, "00 00 01", "close"},
      {"read 10 coils from 65530", 1, "ff fa 00 0a", "81 02"},
      {"read 6 coils from 65530 ends at 0xffff", 2, "ff fa 00 06", "82 02"},  // handler: no data
      {"read 126 registers", 3, "00 00 00 7e", "close"},
      {"read 0 input registers", 4, "00 00 00 00", "close"},
      {"read registers past 0xffff", 4, "ff ff 00 02", "84 02"},
      {"write coil 0x1234", 5, "00 01 12 34", "close"},
      {"write coil, 5 bytes", 5, "00 01 ff 00 00", "close"},
      {"write register, 3 bytes", 6, "00 01 ff", "close"},
      {"write coils, 5 bytes", 15, "00 00 00 01 01", "close"},
      {"write 1969 coils", 15, "00 00 07 b1 f7", "close"},
      {"write coils, byte count 1 for 10", 15, "00 00 00 0a 01 ff", "close"},
      {"write coils, data missing", 15, "00 00 00 0a 02 ff", "close"},
      {"write coils past 0xffff before byte count", 15, "ff ff 00 0a 07 00", "8f 02"},
      {"write registers, quantity 2 byte count 3", 16, "00 00 00 02 03 00 01 00", "close"},
      {"write 124 registers", 16, "00 00 00 7c f8", "close"},
      {"write registers past 0xffff", 16, "ff ff 00 02 04 00 00 00 00", "90 02"},
      {"mask write, 5 bytes", 22, "00 01 ff ff 00", "close"},
      {"function code 8", 8, "00 00 12 34", "88 01"},
      {"function code 43", 43, "0e 01 00", "ab 01"},
  };
  for (const auto& c : cases) {
    MemoryHandler h;
    EXPECT_EQ(serve(h, c.fc, c.payload), c.want) << c.name;
  }
}

TEST(ModbusServe, AnswersThroughTheHandler) {
  MemoryHandler h;
  // Read from address 3, coil 3 is bit 0 of the first data byte and coil 12 is bit 9, that is bit
  // 1 of the second byte. Hence the data 01 02 after the byte count 02.
  h.coils[3] = h.coils[12] = true;
  h.discretes[0] = true;
  h.holding[1] = 0x1234;
  h.holding[2] = 0xabcd;
  h.input[9] = 0x0102;

  EXPECT_EQ(serve(h, 1, "00 03 00 0a"), "01 02 01 02");
  EXPECT_EQ(serve(h, 2, "00 00 00 01"), "02 01 01");
  EXPECT_EQ(serve(h, 3, "00 01 00 02"), "03 04 12 34 ab cd");
  EXPECT_EQ(serve(h, 4, "00 09 00 01"), "04 02 01 02");
  // The last recorded holding call is the function code 3 read, because input register reads are
  // not recorded there.
  EXPECT_EQ(h.holdingCalls.back().ClientRole, "operator");
  EXPECT_EQ(h.holdingCalls.back().ClientAddr, "127.0.0.1:5000");
  EXPECT_EQ(h.holdingCalls.back().UnitId, 7);

  // Write single coil 0xFF00: one true value, request echoed.
  EXPECT_EQ(serve(h, 5, "00 20 ff 00"), "05 00 20 ff 00");
  // ASSERT rather than EXPECT: the 0xFF00 on the wire must reach the handler as exactly one bool.
  ASSERT_EQ(h.coilCalls.back().Args, std::vector<bool>({true}));
  EXPECT_TRUE(h.coils[0x20]);
  EXPECT_EQ(serve(h, 5, "00 20 00 00"), "05 00 20 00 00");
  EXPECT_FALSE(h.coils[0x20]);

  EXPECT_EQ(serve(h, 6, "00 05 be ef"), "06 00 05 be ef");
  EXPECT_EQ(h.holding[5], 0xbeef);

  // 10 coils: byte count 2, coil 9 is bit 1 of the second byte.
  EXPECT_EQ(serve(h, 15, "00 40 00 0a 02 01 02"), "0f 00 40 00 0a");
  EXPECT_TRUE(h.coils[0x40]);
  EXPECT_TRUE(h.coils[0x49]);
  EXPECT_FALSE(h.coils[0x41]);
  // The handler sees the 10 coils asked for, not the 16 bits that the two data bytes could hold.
  EXPECT_EQ(h.coilCalls.back().Quantity, 10);

  EXPECT_EQ(serve(h, 16, "00 10 00 02 04 00 01 00 02"), "10 00 10 00 02");
  // The four data bytes are joined in pairs, high byte first: 00 01 and 00 02 give 1 and 2.
  EXPECT_EQ(h.holdingCalls.back().Args, std::vector<uint16_t>({1, 2}));
}

TEST(ModbusServe, MaskWriteReadsThenWrites) {
  MemoryHandler h;
  h.holding[40] = 0x1234;
  // Payload: address 0x28 = 40, AND mask 0x00f0, OR mask 0x0f05. The new value is (old & AND) |
  // (OR & ~AND): 0x1234 & 0x00f0 = 0x0030, 0x0f05 & 0xff0f = 0x0f05, together 0x0f35.
  EXPECT_EQ(serve(h, 22, "00 28 00 f0 0f 05"), "16 00 28 00 f0 0f 05");
  EXPECT_EQ(h.holding[40], 0x0f35);
  // The size must be exact before the entries are indexed: one read, then one write.
  ASSERT_EQ(h.holdingCalls.size(), 2u);
  EXPECT_FALSE(h.holdingCalls[0].IsWrite);
  EXPECT_EQ(h.holdingCalls[0].Quantity, 1);
  EXPECT_TRUE(h.holdingCalls[1].IsWrite);
  EXPECT_EQ(h.holdingCalls[1].Args, std::vector<uint16_t>({0x0f35}));

  // A read that fails answers its exception and writes nothing.
  MemoryHandler small(10);
  // Ten registers do not reach address 40, so the read step fails with illegal data address and
  // the write step is not attempted.
  EXPECT_EQ(serve(small, 22, "00 28 00 f0 0f 05"), "96 02");
  ASSERT_EQ(small.holdingCalls.size(), 1u);
  EXPECT_FALSE(small.holdingCalls[0].IsWrite);
}

TEST(ModbusServe, HandlerErrorsBecomeExceptions) {
  struct Case {
    Err err;
    std::string want;
  };
  // Only the bare error values carry their meaning. Wrapping the busy error turns code 06 into the
  // general 04, and a wrapped protocol error is answered with 04 instead of closing the link.
  const Case cases[] = {
      {ErrServerDeviceBusy(), "83 06"},
      {ErrIllegalDataValue(), "83 03"},
      {ErrGWTargetFailedToRespond(), "83 0b"},
      {Err::New("database gone"), "83 04"},
      {Err::Wrap(ErrServerDeviceBusy(), "wrapped"), "83 04"},
      {ErrProtocolError(), "close"},
      {Err::Wrap(ErrProtocolError(), "wrapped"), "83 04"},
  };
  for (const auto& c : cases) {
    MemoryHandler h;
    // MemoryHandler returns this before it looks at the address, so the request itself can be a
    // plain valid one.
    h.failWith = c.err;
    EXPECT_EQ(serve(h, 3, "00 00 00 01"), c.want) << c.err.Text();
  }
}

// Returns a number of values that does not match the request, to exercise the count check between
// handler and answer.
class CountHandler final : public RequestHandler {
 public:
  Result<std::vector<bool>> HandleCoils(const CoilsRequest&) override {
    return std::vector<bool>(3);
  }
  Result<std::vector<bool>> HandleDiscreteInputs(const DiscreteInputsRequest&) override {
    return std::vector<bool>{};
  }
  Result<std::vector<uint16_t>> HandleHoldingRegisters(const HoldingRegistersRequest& r) override {
    if (r.IsWrite) return std::vector<uint16_t>{1, 2, 3};  // ignored on writes
    // One value too many: a read of 2 returns 3, and the one-register read inside a mask write
    // returns 2.
    return std::vector<uint16_t>(r.Quantity + 1);
  }
  Result<std::vector<uint16_t>> HandleInputRegisters(const InputRegistersRequest&) override {
    return std::vector<uint16_t>{};
  }
};

TEST(ModbusServe, WrongCountFromHandlerIsDeviceFailure) {
  CountHandler h;
  testing::LogCapture log;
  // Like serve, but for any count mistake an answer is still expected, since a handler fault must
  // not close the link.
  auto run = [&](uint8_t fc, std::string payload) {
    auto res = ServeRequest(Pdu{1, fc, Hex(payload)}, h, {}, Logger("s", log.Sink()));
    EXPECT_TRUE(res);
    std::vector<uint8_t> flat{res->functionCode};
    flat.insert(flat.end(), res->payload.begin(), res->payload.end());
    return ToHex(flat);
  };
  EXPECT_EQ(run(1, "00 00 00 02"), "81 04");
  EXPECT_TRUE(log.Has("s [error]: handler returned 3 bools, expected 2"));
  EXPECT_EQ(run(3, "00 00 00 02"), "83 04");
  EXPECT_TRUE(log.Has("handler returned 3 16-bit values, expected 2"));
  EXPECT_EQ(run(22, "00 00 ff ff 00 00"), "96 04");  // two values for one register
  // The handler's three values are dropped on a write, so this succeeds and echoes the request.
  EXPECT_EQ(run(6, "00 00 00 09"), "06 00 00 00 09");
}

}  // namespace
}  // namespace kel::platform::modbus
