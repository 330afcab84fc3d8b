// The driver against an independent Modbus TCP server: the npm package modbus-serial,
// run by node on 127.0.0.1 (test/peers/modbus/modbus_serial_server.js).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/core/testing/child.hpp"
#include "internal/core/testing/context.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"

namespace kel::driver::modbustcp {
namespace {

using namespace std::chrono_literals;

using kel::testing::kBg;

// The port the peer prints as "PORT <n>" once it listens; 0 when none came in time. The
// peer ends when its standard input closes.
int64_t peerPort(kel::testing::Child& c) {
  const std::string line = c.ReadLine();
  if (!line.starts_with("PORT ")) return 0;
  return std::stoll(line.substr(5));
}

const driver::Error* driverErr(const Err& e) { return As<driver::Error>(e); }

// The server holds 1000 of each table; discrete input i is (i % 3 == 0), input
// register i is 7 i, and addresses from 1000 on answer "illegal data address".
TEST(ModbusDriverPeer, AgainstModbusSerial) {
  const std::filesystem::path dir = KEL_MODBUS_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "modbus-serial"))
      << "npm packages missing in " << dir << ": run scripts/setup";
  kel::testing::Child peer({"node", (dir / "modbus_serial_server.js").string()});
  ASSERT_TRUE(peer.Started()) << "node not found on PATH";
  const int64_t port = peerPort(peer);
  ASSERT_NE(port, 0) << "the modbus-serial server did not start";
  Lines lines;
  auto made = New({std::string(kProtocolTCP), "127.0.0.1", port, 1, 2s, {}}, lines);
  ASSERT_TRUE(made) << made.err().Text();
  auto& d = **made;

  auto di = d.ReadRange(kBg, {"discrete_input", 0, 6});
  ASSERT_TRUE(di) << di.err().Text();
  EXPECT_EQ(di->Bits, (std::vector<bool>{true, false, false, true, false, false, true}));

  auto ir = d.ReadRange(kBg, {"input_register", 0, 999});  // eight requests
  ASSERT_TRUE(ir) << ir.err().Text();
  ASSERT_EQ(ir->Words.size(), 1000u);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(ir->Words[i], static_cast<uint16_t>(7 * i)) << i;

  std::vector<uint16_t> words(250);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(50000 + i);
  ASSERT_FALSE(d.WriteRange(kBg, {"holding_register", 100, words, {}}));
  ASSERT_FALSE(d.WriteRange(kBg, {"holding_register", 99, {7}, {}}));
  auto hr = d.ReadRange(kBg, {"holding_register", 99, 350});
  ASSERT_TRUE(hr) << hr.err().Text();
  std::vector<uint16_t> want{7};
  want.insert(want.end(), words.begin(), words.end());
  want.push_back(0);
  EXPECT_EQ(hr->Words, want);

  ASSERT_FALSE(d.WriteRange(kBg, {"coil", 20, {}, {true, false, true}}));
  ASSERT_FALSE(d.WriteRange(kBg, {"coil", 10, {}, {true}}));
  auto coils = d.ReadRange(kBg, {"coil", 0, 999});
  ASSERT_TRUE(coils) << coils.err().Text();
  std::vector<bool> wantCoils(1000);
  wantCoils[10] = wantCoils[20] = wantCoils[22] = true;
  EXPECT_EQ(coils->Bits, wantCoils);

  // Answered exceptions keep the link: modbus-serial has no function code 22.
  Err e = d.ReadRange(kBg, {"holding_register", 999, 1000}).err();
  ASSERT_NE(driverErr(e), nullptr) << e.Text();
  EXPECT_EQ(driverErr(e)->Code, "ILLEGAL_DATA_ADDRESS");
  e = d.WriteMasked(kBg, 40, 0x00f0, 0x0f05);
  ASSERT_NE(driverErr(e), nullptr) << e.Text();
  EXPECT_EQ(driverErr(e)->Code, "ILLEGAL_FUNCTION");
  const driver::Health h = d.Health();
  EXPECT_TRUE(h.Connected);
  EXPECT_EQ(h.ErrorCount, 2);
  EXPECT_TRUE(d.ReadRange(kBg, {"holding_register", 99, 99}));
}

}  // namespace
}  // namespace kel::driver::modbustcp
