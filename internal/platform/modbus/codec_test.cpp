/*
 * Pins the codec down against byte strings written out by hand, without a connection. The first
 * test encodes one request after another and compares the function code and payload as hex text.
 * The second builds a few requests with the same encoders, pairs them with made-up responses and
 * runs these through the code check, the two decoders and the echo check. Well-formed responses
 * are followed by variants with a wrong length, count or content, which have to be refused. A
 * captured log shows which of the code checks write a warning.
 */
#include "internal/platform/modbus/codec.hpp"

#include <gtest/gtest.h>

#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/testutil_test.hpp"

namespace kel::platform::modbus {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(ModbusCodec, RequestsAreByteExact) {
  struct Case {
    Pdu pdu;
    std::string want;  // fc then payload
  };
  const uint16_t regs[] = {0x1234, 0xabcd};
  std::vector<bool> tenCoils(10);
  // Setting the first and the last of ten coils shows both the bit order and the padding. Coil 0
  // is the lowest bit of the first byte, giving 01, and coil 9 is bit 1 of the second, giving 02.
  tenCoils[0] = tenCoils[9] = true;
  const Case cases[] = {
      {EncodeReadRequest(1, kFcReadHoldingRegisters, 0x006b, 3), "03 00 6b 00 03"},
      {EncodeReadRequest(1, kFcReadCoils, 0xffff, 1), "01 ff ff 00 01"},
      {EncodeWriteSingleRequest(1, kFcWriteSingleCoil, 0x00ac, 0xff00), "05 00 ac ff 00"},
      {EncodeWriteSingleRequest(1, kFcWriteSingleRegister, 1, 3), "06 00 01 00 03"},
      {EncodeWriteCoilsRequest(1, 0x0013, tenCoils), "0f 00 13 00 0a 02 01 02"},
      {EncodeWriteRegistersRequest(1, 1, regs), "10 00 01 00 02 04 12 34 ab cd"},
      {EncodeMaskWriteRequest(1, 40, 0xfff0, 0x0005), "16 00 28 ff f0 00 05"},
  };
  for (const auto& c : cases) {
    // The unit is left out of the comparison; the text begins with the function code.
    std::vector<uint8_t> flat{c.pdu.functionCode};
    flat.insert(flat.end(), c.pdu.payload.begin(), c.pdu.payload.end());
    EXPECT_EQ(ToHex(flat), c.want);
  }
}

TEST(ModbusCodec, ResponseChecks) {
  testing::LogCapture log;
  Logger lg("modbus-client(x)", log.Sink());
  const Pdu readCoils = EncodeReadRequest(1, kFcReadCoils, 0, 10);
  const Pdu readRegs = EncodeReadRequest(1, kFcReadHoldingRegisters, 0, 2);
  const Pdu mask = EncodeMaskWriteRequest(1, 40, 0xfff0, 0x0005);
  const Pdu coilOn = EncodeWriteSingleRequest(1, kFcWriteSingleCoil, 7, 0xff00);

  // The common code check.
  EXPECT_FALSE(CheckResponseCode(readCoils, Pdu{1, 0x01, Hex("02 01 02")}, lg));
  // 0x81 is the read coils code 0x01 with the exception bit set, and its single byte 02 selects
  // the error text.
  EXPECT_EQ(CheckResponseCode(readCoils, Pdu{1, 0x81, Hex("02")}, lg).Text(),
            "illegal data address");
  EXPECT_EQ(CheckResponseCode(readCoils, Pdu{1, 0x81, Hex("02 00")}, lg).Text(), "protocol error");
  EXPECT_EQ(CheckResponseCode(readCoils, Pdu{1, 0x81, {}}, lg).Text(), "protocol error");
  EXPECT_EQ(CheckResponseCode(readCoils, Pdu{1, 0x03, Hex("00")}, lg).Text(), "protocol error");
  // Compares the whole log after all the calls above, so it also proves that the malformed 0x81
  // answers add no line. Only the response with code 3 reaches the warning.
  EXPECT_EQ(log.All(), "modbus-client(x) [warn]: unexpected response code (3)\n");

  // Bits: 10 coils need byte count 2 and 3 bytes of payload.
  auto bits = DecodeBitsResponse(Pdu{1, 1, Hex("02 01 02")}, 10);
  // ASSERT ends the test on failure, so the dereferences below never touch a result that holds no
  // values.
  ASSERT_TRUE(bits);
  EXPECT_TRUE((*bits)[0]);
  EXPECT_TRUE((*bits)[9]);
  EXPECT_FALSE((*bits)[1]);
  // "01 01" agrees with itself but covers only eight coils, so it shows that the count is held
  // against the requested quantity and not just against the payload length.
  for (auto bad : {"01 01", "02 01", "02 01 02 03", "03 01 02", ""})
    EXPECT_FALSE(DecodeBitsResponse(Pdu{1, 1, Hex(bad)}, 10)) << bad;

  auto regs = DecodeRegistersResponse(Pdu{1, 3, Hex("04 12 34 ab cd")}, 2);
  ASSERT_TRUE(regs);
  EXPECT_EQ(*regs, std::vector<uint16_t>({0x1234, 0xabcd}));
  // The second entry has the right length but a wrong byte count, and the third a right count with
  // one byte too many, so each half of the condition is exercised separately.
  for (auto bad : {"04 12 34 ab", "02 12 34 ab cd", "04 12 34 ab cd 00", ""})
    EXPECT_FALSE(DecodeRegistersResponse(Pdu{1, 3, Hex(bad)}, 2)) << bad;
  (void)readRegs;

  // Echoes: any differing byte is a protocol error.
  EXPECT_FALSE(CheckEchoResponse(mask, Pdu{1, 0x16, Hex("00 28 ff f0 00 05")}, 6));
  // The variants alter the address, the AND mask and the OR mask in turn, then drop a byte and add
  // one.
  for (auto bad : {"01 28 ff f0 00 05", "00 28 ff f1 00 05", "00 28 ff f0 00 04", "00 28 ff f0 00",
                   "00 28 ff f0 00 05 00"})
    EXPECT_TRUE(Is(CheckEchoResponse(mask, Pdu{1, 0x16, Hex(bad)}, 6), ErrProtocolError())) << bad;
  EXPECT_FALSE(CheckEchoResponse(coilOn, Pdu{1, 5, Hex("00 07 ff 00")}, 4));
  // The device echoes the right address but the value for off after a request for on, which has to
  // count as an error.
  EXPECT_TRUE(CheckEchoResponse(coilOn, Pdu{1, 5, Hex("00 07 00 00")}, 4));
}

}  // namespace
}  // namespace kel::platform::modbus
