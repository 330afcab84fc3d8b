// Modbus RTU machines sharing a serial line, over a pseudo-terminal.
#include <gtest/gtest.h>

#include "internal/core/testing/context.hpp"
#include "internal/driver/modbustcp/fakedevice_test.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"
#include "internal/driver/testing/items.hpp"

namespace kel::driver::modbustcp {
namespace {

using namespace std::chrono_literals;
using kel::driver::testing::derr;
using testing::Action;
using testing::Request;

using kel::testing::kBg;

// The tests check only the fixed start and this fixed end of the message; the part between them
// carries the cause and is left open.
const char kSerialTail[] = ". Check the COM port name and that no other program has it open.";

// A machine on the given port with a 300 ms time-out, which one test waits out in full. An empty
// baud leaves the setting out, so the driver's default applies.
MachineConfig onPort(const std::string& port, int64_t unit, std::string baud = "") {
  MachineConfig c{std::string(kProtocolRTU), "", 0, unit, 300ms, {{"serialPort", port}}};
  if (!baud.empty()) c.Settings["baud"] = baud;
  return c;
}

TEST(ModbusRTU, MachinesShareThePortAndOnesTimeoutSparesTheOther) {
  testing::PtyDevice dev;
  ASSERT_FALSE(dev.Name().empty()) << "no pseudo-terminal";
  dev.Data().holding[5] = 4242;
  // Unit 2 gets no answer while unit 1 is served from the tables, which forces a time-out on just
  // one machine of the shared line.
  dev.SetHook([](const Request& r) { return r.unit == 2 ? Action{Action::Silent} : Action{}; });
  Lines lines;
  auto m1 = std::move(*New(onPort(dev.Name(), 1), lines));
  auto m2 = std::move(*New(onPort(dev.Name(), 2, "9600"), lines));
  // The key holds the line settings, so the defaulted speed and the explicit 9600 must give the
  // same text. With different keys the two machines would each try to open the port.
  EXPECT_EQ(m1->LineKey(), "rtu://" + dev.Name() + "|9600|8|0|0");
  EXPECT_EQ(m2->LineKey(), m1->LineKey());

  auto r = m1->ReadRange(kBg, {"holding_register", 5, 5});
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->Words, std::vector<uint16_t>{4242});

  Err e = m2->ReadRange(kBg, {"holding_register", 5, 5}).err();
  EXPECT_EQ(derr(e).Code, "TIMEOUT");
  EXPECT_EQ(derr(e).Message,
            "No reply from the device. Check its unit ID, the RS-485 wiring (A/B), baud rate and "
            "parity.");
  EXPECT_FALSE(m2->Health().Connected);

  // The port is still open (a reopen would fail: the port is locked while open).
  ASSERT_FALSE(m1->WriteRange(kBg, {"holding_register", 6, {7, 8}, {}}));
  EXPECT_TRUE(m1->Health().Connected);
  // The two values go out from address 6 on, so the second one, 8, lands in register 7.
  EXPECT_EQ(dev.Data().HoldingAt(7), 8);

  // Other settings on the same port make another line, which cannot have the port.
  auto m3 = std::move(*New(onPort(dev.Name(), 1, "19200"), lines));
  EXPECT_NE(m3->LineKey(), m1->LineKey());
  e = m3->Connect(kBg);
  EXPECT_EQ(derr(e).Code, "UNKNOWN");
  EXPECT_TRUE(derr(e).Message.starts_with("The serial port could not be used: "))
      << derr(e).Message;
  EXPECT_TRUE(derr(e).Message.ends_with(kSerialTail)) << derr(e).Message;
  // A line is listed from the moment its machine is made, so the 19200 line counts although
  // opening it failed.
  EXPECT_EQ(lines.Keys().size(), 2u);

  // One request per operation reached the device: m1's read, m2's unanswered read and m1's write.
  // The silent read was not repeated, and m3 sent nothing.
  std::vector<uint8_t> units;
  for (const auto& q : dev.Requests()) units.push_back(q.unit);
  EXPECT_EQ(units, (std::vector<uint8_t>{1, 2, 1}));
}

// Making the machine succeeds without the port; the missing path shows when the first read tries
// to open the line, and it counts as one error.
TEST(ModbusRTU, MissingPortIsASerialFailure) {
  Lines lines;
  auto d = std::move(*New(onPort("/dev/kel-no-such-port", 1), lines));
  Err e = d->ReadRange(kBg, {"coil", 0, 0}).err();
  EXPECT_EQ(derr(e).Code, "UNKNOWN");
  EXPECT_TRUE(derr(e).Message.starts_with("The serial port could not be used: "));
  EXPECT_TRUE(derr(e).Message.ends_with(kSerialTail));
  EXPECT_EQ(d->Health().ErrorCount, 1);
}

}  // namespace
}  // namespace kel::driver::modbustcp
