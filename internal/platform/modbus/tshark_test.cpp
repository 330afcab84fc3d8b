// tshark's Modbus/TCP dissector reads the requests our client codec builds and the
// answers our server's dispatcher gives, normal and exception, without a malformed mark.
#include <gtest/gtest.h>

#include "internal/core/testing/tshark.hpp"
#include "internal/platform/modbus/codec.hpp"
#include "internal/platform/modbus/frame.hpp"
#include "internal/platform/modbus/serve.hpp"
#include "internal/platform/modbus/testutil_test.hpp"

namespace kel::platform::modbus {
namespace {

TEST(ModbusTshark, RequestsAndAnswersDecodeClean) {
  testing::MemoryHandler h(100);
  for (uint16_t i = 0; i < 10; ++i) {
    h.holding[i] = uint16_t(1000 + i);
    h.input[i] = uint16_t(2000 + i);
    h.coils[i] = h.discretes[i] = i % 3 == 0;
  }
  const uint16_t regs[] = {7, 8, 9};
  struct Case {
    std::string name;
    Pdu req;
    std::string fn;  // the function as tshark names it
  };
  const std::vector<Case> cases = {
      {"read holding", EncodeReadRequest(1, kFcReadHoldingRegisters, 0, 5),
       "Read Holding Registers"},
      {"read input", EncodeReadRequest(1, kFcReadInputRegisters, 2, 3), "Read Input Registers"},
      {"read coils", EncodeReadRequest(1, kFcReadCoils, 0, 10), "Read Coils"},
      {"read discretes", EncodeReadRequest(1, kFcReadDiscreteInputs, 1, 9), "Read Discrete Inputs"},
      {"write register", EncodeWriteSingleRequest(1, kFcWriteSingleRegister, 4, 0x1234),
       "Write Single Register"},
      {"write coil", EncodeWriteSingleRequest(1, kFcWriteSingleCoil, 3, 0xff00),
       "Write Single Coil"},
      {"write registers", EncodeWriteRegistersRequest(1, 5, regs), "Write Multiple Registers"},
      {"write coils",
       EncodeWriteCoilsRequest(1, 0, {true, false, true, true, false, true, true, false, true}),
       "Write Multiple Coils"},
      {"mask write", EncodeMaskWriteRequest(1, 6, 0x00f2, 0x0025), "Mask Write Register"},
      {"exception", EncodeReadRequest(1, kFcReadHoldingRegisters, 99, 5), "Read Holding Registers"},
  };
  testing::LogCapture log;
  std::vector<kel::testing::Segment> segs;
  uint16_t txn = 1;
  for (const Case& c : cases) {
    auto res = ServeRequest(c.req, h, {"127.0.0.1:40000", "operator"}, Logger("mb", log.Sink()));
    ASSERT_TRUE(res) << c.name << ": " << res.err().Text();
    if (c.name == "exception") {
      EXPECT_EQ(res->functionCode, kFcReadHoldingRegisters | kExceptionBit);
    }
    segs.push_back({40000, 502, {}});
    AssembleMBAPFrame(txn, c.req, &segs.back().bytes);
    segs.push_back({502, 40000, {}});
    AssembleMBAPFrame(txn, *res, &segs.back().bytes);
    ++txn;
  }
  const auto frames = kel::testing::TsharkFrames(segs);
  ASSERT_EQ(frames.size(), segs.size()) << "tshark and text2pcap come with scripts/setup";
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(cases[i / 2].name + (i % 2 ? " answer" : " request"));
    EXPECT_NE(frames[i].find("Modbus/TCP"), std::string::npos) << frames[i];
    EXPECT_NE(frames[i].find(cases[i / 2].fn), std::string::npos) << frames[i];
    EXPECT_FALSE(kel::testing::TsharkFlagged(frames[i])) << frames[i];
  }
}

}  // namespace
}  // namespace kel::platform::modbus
