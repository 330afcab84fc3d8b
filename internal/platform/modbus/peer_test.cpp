// Interop with independent Modbus implementations on 127.0.0.1: our client against the
// npm package modbus-serial's TCP server and against a libmodbus server, and a
// libmodbus client against our server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/core/testing/child.hpp"
#include "internal/core/testing/context.hpp"
#include "internal/platform/modbus/client.hpp"
#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/server.hpp"
#include "internal/platform/modbus/testutil_test.hpp"

namespace kel::platform::modbus {
namespace {

using namespace std::chrono_literals;

using kel::testing::kBg;

using kel::testing::Child;

// Starts a peer server that prints "PORT <n>" and returns its port.
std::string peerPort(Child& c) {
  // Reading the first line also waits until the peer has announced its port. "PORT 1502" gives
  // "1502"; anything else gives an empty string, which the tests take as a failed start.
  std::string line = c.ReadLine();
  if (line.rfind("PORT ", 0) != 0) return "";
  return line.substr(5);
}

std::unique_ptr<ModbusClient> clientFor(const std::string& port) {
  ClientConfiguration conf;
  conf.URL = "tcp://127.0.0.1:" + port;
  conf.Timeout = 2s;
  conf.Logger = DiscardLog();
  auto c = std::move(*NewClient(conf));
  // An Err is true when it holds an error, so EXPECT_FALSE means success. ASSERT_FALSE cannot
  // stand here, because it needs a function that returns void.
  EXPECT_FALSE(c->Open(kBg));
  return c;
}

// The same checks against any server that holds 1000 of each table with discrete
// input i = (i % 3 == 0) and input register i = 7 i, and answers addresses from 1000 on
// with "illegal data address".
void exerciseServer(ModbusClient& c, bool maskWrite) {
  ASSERT_FALSE(c.WriteCoil(kBg, 10, true));
  std::vector<bool> three{true, false, true};
  ASSERT_FALSE(c.WriteCoils(kBg, 20, three));
  // Thirteen coils from 10 reach coil 22, so one read covers both writes: index 0 is coil 10 and
  // indexes 10 to 12 are coils 20 to 22. The reply needs two data bytes, which also tests bit
  // order across a byte boundary.
  auto coils = c.ReadCoils(kBg, 10, 13);
  ASSERT_TRUE(coils) << coils.err().Text();
  EXPECT_TRUE((*coils)[0]);
  EXPECT_TRUE((*coils)[10]);
  EXPECT_FALSE((*coils)[11]);
  EXPECT_TRUE((*coils)[12]);
  ASSERT_FALSE(c.WriteCoil(kBg, 10, false));
  EXPECT_FALSE((*c.ReadCoils(kBg, 10, 1))[0]);

  auto di = c.ReadDiscreteInputs(kBg, 0, 7);
  ASSERT_TRUE(di) << di.err().Text();
  EXPECT_EQ(*di, std::vector<bool>({true, false, false, true, false, false, true}));

  ASSERT_FALSE(c.WriteRegister(kBg, 5, 0x1234));
  const uint16_t vals[] = {1, 2, 0xffff};
  ASSERT_FALSE(c.WriteRegisters(kBg, 6, vals));
  auto hr = c.ReadRegisters(kBg, 5, 4, RegType::HoldingRegister);
  ASSERT_TRUE(hr) << hr.err().Text();
  EXPECT_EQ(*hr, std::vector<uint16_t>({0x1234, 1, 2, 0xffff}));
  // 125 registers is the largest read allowed, with 250 data bytes in the reply.
  auto big = c.ReadRegisters(kBg, 0, 125, RegType::HoldingRegister);
  ASSERT_TRUE(big) << big.err().Text();
  EXPECT_EQ((*big)[5], 0x1234);

  auto ir = c.ReadRegisters(kBg, 10, 3, RegType::InputRegister);
  ASSERT_TRUE(ir) << ir.err().Text();
  EXPECT_EQ(*ir, std::vector<uint16_t>({70, 77, 84}));

  ASSERT_FALSE(c.WriteRegister(kBg, 40, 0x1234));
  // Bits set in the AND mask keep the old value, the others come from the OR mask: (0x1234 &
  // 0x00f0) | (0x0f05 & 0xff0f) = 0x0030 | 0x0f05 = 0x0f35.
  Err m = c.WriteMaskedRegister(kBg, 40, 0x00f0, 0x0f05);
  if (maskWrite) {
    ASSERT_FALSE(m) << m.Text();
    EXPECT_EQ((*c.ReadRegisters(kBg, 40, 1, RegType::HoldingRegister))[0], 0x0f35);
  } else {
    // A server without this function must answer with an exception, and the client must turn that
    // into the matching error.
    EXPECT_TRUE(Is(m, ErrIllegalFunction())) << m.Text();
  }

  // Both addresses lie beyond the 1000 entries of each table. The last read then shows that an
  // exception does not disturb the exchanges after it.
  auto past = c.ReadRegisters(kBg, 2000, 1, RegType::HoldingRegister);
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.err(), ErrIllegalDataAddress())) << past.err().Text();
  EXPECT_TRUE(Is(c.WriteCoil(kBg, 5000, true), ErrIllegalDataAddress()));
  // Still in step after the exceptions.
  EXPECT_TRUE(c.ReadCoils(kBg, 0, 1));
}

TEST(ModbusPeer, OurClientAgainstModbusSerial) {
  const std::filesystem::path dir = KEL_MODBUS_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "modbus-serial"))
      << "npm packages missing in " << dir << ": run scripts/setup";
  Child node({"node", (dir / "modbus_serial_server.js").string()});
  ASSERT_TRUE(node.Started()) << "node not found on PATH";
  std::string port = peerPort(node);
  ASSERT_FALSE(port.empty()) << "the modbus-serial server did not start";
  auto c = clientFor(port);
  exerciseServer(*c, /*maskWrite=*/false);  // modbus-serial has no function code 22
}

#ifdef KEL_LIBMODBUS_SERVER
TEST(ModbusPeer, OurClientAgainstLibmodbus) {
  Child srv({KEL_LIBMODBUS_SERVER});
  ASSERT_TRUE(srv.Started());
  std::string port = peerPort(srv);
  ASSERT_FALSE(port.empty());
  auto c = clientFor(port);
  exerciseServer(*c, /*maskWrite=*/true);
}

TEST(ModbusPeer, LibmodbusClientAgainstOurServer) {
  // Filled by the same formulas that exerciseServer expects of a peer. The test keeps its own
  // pointer to the handler, so it can look into the tables afterwards.
  auto h = std::make_shared<testing::MemoryHandler>(1000);
  for (int i = 0; i < 1000; ++i) {
    h->discretes[i] = i % 3 == 0;
    h->input[i] = static_cast<uint16_t>(i * 7);
  }
  ServerConfiguration sc;
  // Port 0 lets the system pick a free port, so the real one is known only after Start and is cut
  // from the address behind its last colon.
  sc.URL = "tcp://127.0.0.1:0";
  sc.Logger = DiscardLog();
  auto s = std::move(*NewServer(sc, h));
  ASSERT_FALSE(s->Start());
  std::string port = s->Addr().substr(s->Addr().rfind(':') + 1);
  Child cl({KEL_LIBMODBUS_CLIENT, port});
  ASSERT_TRUE(cl.Started());
  auto lines = cl.ReadAll();
  // Compared whole and in order, so a missing or extra line fails too. 4660 is 0x1234 in decimal,
  // and the input lines follow the i % 3 and 7 i patterns set above.
  const std::vector<std::string> want = {
      "write_bit ok",
      "write_bits ok",
      "bits 1 0 0 0 0 0 0 0 0 0 1 0",
      "input_bits 1 0 0 1",
      "write_register ok",
      "write_registers ok",
      "registers 4660 1 2 3",
      "input_registers 0 7 14",
      "mask_write 0x0f35",
      "read_registers_2000 error Illegal data address",
      "write_bit_5000 error Illegal data address",
      "still open",
  };
  EXPECT_EQ(lines, want);
  // Looks at the handler's tables directly, so the writes are proved without relying on the
  // server's own read path.
  EXPECT_TRUE(h->coils[10]);
  EXPECT_TRUE(h->coils[22]);
  EXPECT_EQ(h->holding[40], 0x0f35);
}
#endif

}  // namespace
}  // namespace kel::platform::modbus
