// Machine configuration to client configuration, line sharing and registration; no
// device is contacted.
#include <gtest/gtest.h>

#include "internal/driver/modbustcp/modbustcp.hpp"

namespace kel::driver::modbustcp {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;

// Checks how machine settings become a client configuration and a line key, and which machines end
// up on one line. The ClientConfig tests run tables of machines through ClientConfig and New and
// compare URL, serial numbers, time-out and error text. The Lines test creates several drivers
// from one Lines object and looks at the keys that result. The Register tests go through
// driver::Registry, whose factory must act as New does and use the Lines it was given.
MachineConfig rtu(Settings s, int64_t unit = 1) {
  return {std::string(kProtocolRTU), "", 0, unit, 0ns, std::move(s)};
}

// The rows cover the fallbacks: a time-out of zero or below becomes 1 s, port 0 becomes 502, and a
// host with a colon gets brackets. A number that is not whole, is below 1 or does not fit an
// unsigned gives the default, so 99999999999 data bits become 8. Parity is matched by case, so
// "Even" means none.
TEST(ClientConfig, URLsAndSerialSettings) {
  struct Case {
    std::string name;
    MachineConfig cfg;
    std::string url;
    unsigned speed, dataBits, parity, stopBits;
    core::Duration timeout;
  } cases[] = {
      {"tcp",
       {"modbus_tcp", "10.0.0.5", 5020, 1, 250ms, {}},
       "tcp://10.0.0.5:5020",
       0,
       0,
       0,
       0,
       250ms},
      {"IPv6 literal",
       {"modbus_tcp", "fe80::1", 502, 1, 0ns, {}},
       "tcp://[fe80::1]:502",
       0,
       0,
       0,
       0,
       1s},
      {"no port", {"modbus_tcp", "plc1", 0, 1, -5ms, {}}, "tcp://plc1:502", 0, 0, 0, 0, 1s},
      // Serial settings of a gateway machine are not used: the client's default timing.
      {"gateway",
       {"modbus_rtu_tcp", "gw", 4001, 3, 2s, {{"baud", "300"}}},
       "rtuovertcp://gw:4001",
       0,
       0,
       0,
       0,
       2s},
      {"rtu defaults", rtu({{"serialPort", "COM3"}}), "rtu://COM3", 9600, 8, 0, 0, 1s},
      {"rtu all set",
       rtu({{"serialPort", " /dev/ttyUSB0 "},
            {"baud", "19200"},
            {"dataBits", "7"},
            {"stopBits", "2"},
            {"parity", "odd"}}),
       "rtu:///dev/ttyUSB0", 19200, 7, 2, 2, 1s},
      {"rtu even, blanks around numbers",
       rtu({{"serialPort", "COM4"}, {"baud", " 38400 "}, {"parity", " even "}}), "rtu://COM4",
       38400, 8, 1, 0, 1s},
      {"rtu unusable numbers",
       rtu({{"serialPort", "COM3"},
            {"baud", "0"},
            {"dataBits", "x"},
            {"stopBits", "-1"},
            {"parity", "Even"}}),
       "rtu://COM3", 9600, 8, 0, 0, 1s},
      {"rtu fractions and overflow",
       rtu({{"serialPort", "COM3"},
            {"baud", "9600.0"},
            {"dataBits", "99999999999"},
            {"parity", "none"}}),
       "rtu://COM3", 9600, 8, 0, 0, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = ClientConfig(c.cfg);
    // Must stop the test on failure, since the lines below dereference conf.
    ASSERT_TRUE(conf) << conf.err().Text();
    EXPECT_EQ(conf->URL, c.url);
    EXPECT_EQ(conf->Speed, c.speed);
    EXPECT_EQ(conf->DataBits, c.dataBits);
    EXPECT_EQ(conf->Parity, c.parity);
    EXPECT_EQ(conf->StopBits, c.stopBits);
    EXPECT_EQ(conf->Timeout, c.timeout);
    EXPECT_TRUE(conf->Logger);  // the library's own lines are dropped, not printed
  }
}

// The unit ID is checked before the protocol and the serial port, and a port made only of blanks
// counts as not set because settings are trimmed first.
TEST(ClientConfig, ArgumentFaults) {
  struct Case {
    MachineConfig cfg;
    std::string want;
  } cases[] = {
      {{"modbus_tcp", "h", 502, 256, 0ns, {}}, "unit ID 256 out of range"},
      {{"modbus_rtu_tcp", "h", 502, -1, 0ns, {}}, "unit ID -1 out of range"},
      {rtu({}), "no serial port set"},
      {rtu({{"serialPort", "  \t"}}), "no serial port set"},
      {{"s7", "h", 102, 1, 0ns, {}}, "protocol \"s7\" is not Modbus"},
      {{"", "h", 502, 1, 0ns, {}}, "protocol \"\" is not Modbus"},
  };
  for (const auto& c : cases) {
    Lines lines;
    auto d = New(c.cfg, lines);
    ASSERT_FALSE(d) << c.want;
    EXPECT_EQ(d.err().Text(), c.want);
    EXPECT_EQ(As<driver::Error>(d.err()), nullptr) << "an argument fault is no driver error";
    // New checks the configuration before it joins a line, so a refused machine leaves no key
    // behind.
    EXPECT_TRUE(lines.Keys().empty());
  }
  // Unit ids at the edges are fine.
  EXPECT_TRUE(ClientConfig({"modbus_tcp", "h", 502, 0, 0ns, {}}));
  EXPECT_TRUE(ClientConfig({"modbus_tcp", "h", 502, 255, 0ns, {}}));
}

// Seven machines give three keys. An absent baud and an explicit 9600 meet on one line, while
// 19200 on the same port makes another. The two gateway machines share although their time-outs
// differ, because the time-out is not part of the key. The Modbus TCP machines name the same
// device and still get a line each.
TEST(Lines, MachinesShareALinePerPortAndSettings) {
  Lines lines;
  auto com3 = [](std::string baud) {
    Settings s{{"serialPort", "COM3"}};
    if (!baud.empty()) s["baud"] = baud;
    return s;
  };
  struct Case {
    MachineConfig cfg;
    std::string key;  // empty: an own line
  } cases[] = {
      {rtu(com3(""), 1), "rtu://COM3|9600|8|0|0"},
      {rtu(com3("9600"), 2), "rtu://COM3|9600|8|0|0"},
      {rtu(com3("19200"), 3), "rtu://COM3|19200|8|0|0"},
      {{"modbus_rtu_tcp", "gw", 4001, 1, 0ns, {}}, "rtuovertcp://gw:4001|0|0|0|0"},
      {{"modbus_rtu_tcp", "gw", 4001, 2, 3s, {}}, "rtuovertcp://gw:4001|0|0|0|0"},
      {{"modbus_tcp", "plc", 502, 1, 0ns, {}}, ""},
      {{"modbus_tcp", "plc", 502, 1, 0ns, {}}, ""},
  };
  std::vector<std::unique_ptr<Driver>> drivers;
  for (const auto& c : cases) {
    auto d = New(c.cfg, lines);
    ASSERT_TRUE(d) << d.err().Text();
    EXPECT_EQ((*d)->LineKey(), c.key);
    EXPECT_EQ((*d)->Shared(), !c.key.empty());
    drivers.push_back(std::move(*d));
  }
  // Expected in character order, '1' before '9', so 19200 comes ahead of 9600.
  EXPECT_EQ(lines.Keys(),
            (std::vector<std::string>{"rtu://COM3|19200|8|0|0", "rtu://COM3|9600|8|0|0",
                                      "rtuovertcp://gw:4001|0|0|0|0"}));
  // Nothing was opened: a new driver is not connected, and closing it (twice) is fine.
  for (auto& d : drivers) {
    EXPECT_FALSE(d->Health().Connected);
    // An empty Err tests as false. Close leaves a shared line alone, and on an own line it finds
    // no client to close.
    EXPECT_FALSE(d->Close());
    EXPECT_FALSE(d->Close());
  }
}

TEST(Register, ThreeProtocolsWithTheirOwnRecords) {
  driver::Registry reg;
  ASSERT_FALSE(Register(reg));
  const auto list = reg.Protocols();
  ASSERT_GE(list.size(), 3u);
  const std::vector<Protocol> want = {
      {"modbus_tcp", "Modbus TCP", "PLCs, meters, VFDs over Ethernet · port 502", true, "", false},
      {"modbus_rtu", "Modbus RTU", "Meters and drives on RS-485 (COM port)", true, "", false},
      {"modbus_rtu_tcp", "Modbus RTU over TCP",
       "RS-485 devices behind a serial-to-Ethernet gateway", true, "", false},
  };
  // Only the first three entries are compared, so the order of Protocols() matters here while
  // later entries do not.
  EXPECT_EQ(std::vector<Protocol>(list.begin(), list.begin() + 3), want);
  EXPECT_EQ(reg.ParseItem("modbus_tcp", "D100").Text(),
            "protocol \"modbus_tcp\" has no tags by address");

  // The registry's factory is New: a driver, or New's argument faults unchanged.
  auto d = reg.New({"modbus_rtu_tcp", "gw", 4001, 1, 0ns, {}});
  ASSERT_TRUE(d) << d.err().Text();
  EXPECT_NE(dynamic_cast<Driver*>(d->get()), nullptr);
  auto bad = reg.New(rtu({}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.err().Text(), "no serial port set");
  // The factory passes New's error on as it is, so a caller can still read which setting was at
  // fault.
  ASSERT_TRUE(As<driver::SettingError>(bad.err()));
  EXPECT_EQ(As<driver::SettingError>(bad.err())->Setting, "serialPort");

  // A second registration of the same ids is refused.
  EXPECT_TRUE(Register(reg));
}

// Both drivers must land in the Lines object the test holds; if the factory used one of its own,
// Keys() would be empty here. The unit ID is not part of the key, so units 1 and 2 share COM7.
TEST(Register, FactoriesShareTheGivenLines) {
  driver::Registry reg;
  auto lines = std::make_shared<Lines>();
  ASSERT_FALSE(Register(reg, lines));
  auto a = reg.New(rtu({{"serialPort", "COM7"}}, 1));
  auto b = reg.New(rtu({{"serialPort", "COM7"}}, 2));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(lines->Keys(), std::vector<std::string>{"rtu://COM7|9600|8|0|0"});
}

}  // namespace
}  // namespace kel::driver::modbustcp
