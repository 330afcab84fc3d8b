/*
 * Checks the standard template for its content, for the independence of the lists it returns, and
 * for agreement with the simulated device. The content test compares groups with a fixed list,
 * then looks single tags up by name. The agreement test starts the spindle, advances the device by
 * 15 seconds in one step, and reads tags through the device's request handlers at the addresses
 * the template gives. Decoding those words with the template's own specs ties the two together: a
 * wrong address, type or byte order shows up as a wrong value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "internal/platform/modbus/server.hpp"
#include "internal/sim/server.hpp"
#include "internal/sim/testutil_test.hpp"

namespace kel::sim {
namespace {

using namespace std::chrono_literals;
using namespace kel::sim::testing;

TEST(StandardGroupsTest, Shape) {
  const auto groups = StandardGroups();
  struct Want {
    const char* name;
    const char* type;
    int64_t start, end;
    size_t tags;
  };
  // Name, register type, first and last address, and number of tags, in the order StandardGroups
  // returns them. Adding a tag to the table means raising its count here.
  const Want want[] = {{"Machine data", "holding_register", 0, 41, 14},
                       {"Voltage", "input_register", 0, 1, 1},
                       {"Commands", "coil", 0, 4, 5},
                       {"Inputs", "discrete_input", 0, 3, 4}};
  // Must stop the test on a mismatch, because the loop below indexes want by the position in
  // groups and would run past its end.
  ASSERT_EQ(groups.size(), std::size(want));
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(groups[i].Name, want[i].name);
    EXPECT_EQ(groups[i].RegisterType.Name(), want[i].type);
    EXPECT_EQ(groups[i].Start, want[i].start);
    EXPECT_EQ(groups[i].End, want[i].end);
    EXPECT_EQ(groups[i].Tags.size(), want[i].tags);
    // StandardGroups assigns neither ID nor SortOrder, so both must come out as zero.
    EXPECT_EQ(groups[i].ID, 0);
    EXPECT_EQ(groups[i].SortOrder, 0);
    for (const model::Tag& t : groups[i].Tags) {
      EXPECT_GE(t.Address, groups[i].Start) << t.Name;
      // The last register a tag uses must still lie in the group. voltage takes two registers from
      // 0, so 0 + 2 - 1 = 1, exactly the group's end.
      EXPECT_LE(t.Address + t.Registers(groups[i].RegisterType) - 1, groups[i].End) << t.Name;
      EXPECT_EQ(t.Scale, 1);
      EXPECT_EQ(t.BitWriteMode, "read_modify_write");
      EXPECT_FALSE(t.Simulation.has_value());
    }
  }
  // Flattens the groups for lookup by name. This relies on names being unique across groups; a
  // later duplicate would replace the earlier tag.
  std::map<std::string, model::Tag> byName;
  for (const auto& g : groups)
    for (const auto& t : g.Tags) byName[t.Name] = t;
  // at() throws for an unknown name, so a renamed tag fails the test instead of being compared as
  // a default one.
  const model::Tag& sp = byName.at("speed_sp");
  EXPECT_TRUE(sp.Writable);
  EXPECT_EQ(sp.WriteMin, 0);
  EXPECT_EQ(sp.WriteMax, 3000);
  EXPECT_EQ(sp.WriteStep, 10);
  EXPECT_EQ(sp.ConfirmRequired, "confirm");
  EXPECT_EQ(sp.Unit, "rpm");
  EXPECT_EQ(byName.at("speed").ByteOrder.Name(), "CDAB");
  EXPECT_EQ(byName.at("temperature").Unit, "°C");
  EXPECT_EQ(byName.at("program").StringLength, 16);
  EXPECT_TRUE(byName.at("program").Writable);
  EXPECT_EQ(byName.at("mode").WriteMax, 2);
  EXPECT_EQ(byName.at("start_cmd").ConfirmRequired, "confirm");
  EXPECT_EQ(byName.at("jog_cmd").ConfirmRequired, "none");
  EXPECT_TRUE(byName.at("alarm_reset").Writable);
  EXPECT_FALSE(byName.at("di_2").Writable);
  EXPECT_EQ(byName.at("di_2").Description, "");
  EXPECT_EQ(byName.at("alarm").BitIndex, 1);
  EXPECT_FALSE(byName.at("counter").BitIndex.has_value());
  EXPECT_FALSE(byName.at("counter").Writable);
}

// Edits one result by renaming a tag and dropping a group, then expects a second call to show
// neither change.
TEST(StandardGroupsTest, FreshCopyEachCall) {
  auto a = StandardGroups();
  a[0].Tags[0].Name = "changed";
  a.pop_back();
  auto b = StandardGroups();
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].Tags[0].Name, "counter");
}

// The template describes the demo device: decoding the device's tables through the
// template's specs gives the demo map's values.
TEST(StandardGroupsTest, DescribesTheDemoDevice) {
  auto d = NewDevice(1, 0, 5);
  // A returned error counts as true, hence ASSERT_FALSE for success. The expectations on speed and
  // parts below depend on the spindle having been started.
  ASSERT_FALSE(writeCoil(*d, 0, true));  // start_cmd
  // Advances the simulation by 15 s in a single call, so the test does not wait in real time.
  d->Update(15s);
  std::map<std::string, decode::Value> got;
  for (const auto& g : StandardGroups()) {
    for (const auto& t : g.Tags) {
      const auto addr = static_cast<uint16_t>(t.Address);
      const auto n = static_cast<uint16_t>(t.Registers(g.RegisterType));
      if (g.RegisterType.Name() == "holding_register") {
        got[t.Name] = *decode::Words(readHolding(*d, addr, n), t.Spec(), nullptr);
      } else if (g.RegisterType.Name() == "input_register") {
        platform::modbus::InputRegistersRequest r;
        r.UnitId = 1, r.Addr = addr, r.Quantity = n;
        got[t.Name] = *decode::Words(*d->HandleInputRegisters(r), t.Spec(), nullptr);
      } else if (g.RegisterType.Name() == "coil") {
        platform::modbus::CoilsRequest r;
        r.UnitId = 1, r.Addr = addr, r.Quantity = 1;
        got[t.Name] = decode::Value(bool((*d->HandleCoils(r))[0]));
      }
    }
  }
  // Two counts a second for 15 s give 30. A name missing from got would yield a default value here
  // and fail the comparison. walk is decoded above but has no expectation, being random.
  EXPECT_EQ(got["counter"], decode::Value(int64_t{30}));
  EXPECT_EQ(got["temperature"], decode::Value(80.0));
  EXPECT_EQ(got["speed"], decode::Value(1500.0)) << "15 s of running reach the set-point";
  // One part every 5 s: 15 / 5 = 3.
  EXPECT_EQ(got["parts"], decode::Value(int64_t{3}));
  EXPECT_EQ(got["running"], decode::Value(true));
  EXPECT_EQ(got["alarm"], decode::Value(true));
  EXPECT_EQ(got["jog_active"], decode::Value(false));
  EXPECT_EQ(got["program"], decode::Value("PRG-0001"));
  EXPECT_EQ(got["ramp"], decode::Value(15.0));
  EXPECT_EQ(got["speed_sp"], decode::Value(1500.0));
  EXPECT_EQ(got["mode"], decode::Value(int64_t{1}));
  EXPECT_EQ(got["tank_level"], decode::Value(int64_t{50}));
  EXPECT_EQ(got["valve_travel"], decode::Value(false));
  EXPECT_EQ(got["start_cmd"], decode::Value(true));
  // Float() below needs a float value, so any other kind stops the test here. The reading is then
  // accepted from 228.2 to 231.8.
  ASSERT_TRUE(got["voltage"].IsFloat());
  EXPECT_NEAR(got["voltage"].Float(), 230, 1.8);
}

}  // namespace
}  // namespace kel::sim
