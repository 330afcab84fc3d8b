/*
 * Applies a table of changes to copies of one machine and compares each copy with the original
 * through sameConfig and sameWriteLayout. The first answers whether the running configuration is
 * still the same, the second whether queued writes keep their meaning. The rows cover fields that
 * neither compares, fields that only the configuration holds, and fields that both hold. A field
 * added to the model or to the layout needs a row here, with the answers expected of it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/poller/poller.hpp"
#include "internal/poller/testutil_test.hpp"

namespace kel::poller {
namespace {

using testutil::Machine;

// Which changes restart a runner (sameConfig false) and which make its queued writes
// unsafe to send (sameWriteLayout false).
TEST(Layout, ChangesDecideRestartAndQueueHandOver) {
  // change edits the copy in place; the two flags are the answers expected when it is compared
  // with the unchanged machine.
  struct Case {
    std::string name;
    std::function<void(model::Machine&)> change;
    bool sameConfig;
    bool sameLayout;
  };
  // Returns a reference into the machine it is given, so the edit lands in the copy. The machine
  // needs a first group with at least two tags.
  auto tag = [](model::Machine& m) -> model::Tag& { return m.Groups[0].Tags[1]; };
  // The flags come in three pairs: true, true for what a runner does not depend on; false, true
  // for a restart that keeps the queue; false, false for one that must drop it. No row has true,
  // false, as a changed layout is also a changed configuration. The row with a deadband of -0.0
  // expects equality because the digest turns -0.0 into 0.0 before hashing the bits.
  const std::vector<Case> cases = {
      {"nothing", [](model::Machine&) {}, true, true},
      {"description", [](model::Machine& m) { m.Description = "new words"; }, true, true},
      {"updated time", [](model::Machine& m) { m.UpdatedAt += std::chrono::hours(1); }, true, true},
      {"line name, same slug", [](model::Machine& m) { m.LineName = "Line One"; }, true, true},
      {"scan period", [](model::Machine& m) { m.ScanMs = 500; }, false, true},
      {"time-out", [](model::Machine& m) { m.TimeoutMs = 3000; }, false, true},
      {"machine name", [](model::Machine& m) { m.Name = "renamed"; }, false, true},
      {"line slug", [](model::Machine& m) { m.LineSlug = "other"; }, false, true},
      {"mask-write support", [](model::Machine& m) { m.SupportsMaskWrite = true; }, false, true},
      {"group range", [](model::Machine& m) { m.Groups[0].End = 20; }, false, true},
      {"tag deadband", [&](model::Machine& m) { tag(m).Deadband = 2; }, false, true},
      {"tag name", [&](model::Machine& m) { tag(m).Name = "t9"; }, false, true},
      {"tag unit", [&](model::Machine& m) { tag(m).Unit = "bar"; }, false, true},
      {"tag confirmation", [&](model::Machine& m) { tag(m).ConfirmRequired = "confirm"; }, false,
       true},
      {"tag description", [&](model::Machine& m) { tag(m).Description = "inlet"; }, false, true},
      {"tag write step", [&](model::Machine& m) { tag(m).WriteStep = 0.5; }, false, true},
      {"tag write role", [&](model::Machine& m) { tag(m).WriteRole = "admin"; }, false, true},
      {"tag simulation", [&](model::Machine& m) { tag(m).Simulation = model::Simulation{}; }, false,
       true},
      {"tag simulation list",
       [&](model::Machine& m) {
         // The list is filled in a simulation that is otherwise default, so this row covers a set
         // optional whose list is not empty.
         tag(m).Simulation = model::Simulation{};
         tag(m).Simulation->Values = {"1", "2"};
       },
       false, true},
      {"tag writable given", [&](model::Machine& m) { tag(m).writableSet = true; }, false, true},
      {"tag group id", [&](model::Machine& m) { tag(m).GroupID = 77; }, false, true},
      {"tag moved to a group of its own",
       [](model::Machine& m) {
         // Splits the group through a copy: with tags [a, b], erase leaves [b] in the copy and
         // pop_back leaves [a] in the original. The configuration differs, as the digest takes in
         // each group's tag count and the groups themselves are compared. The write layout stays
         // equal, since it keys tags by id and takes only the register type from the group.
         model::Group g = m.Groups[0];
         g.Tags.erase(g.Tags.begin());
         m.Groups[0].Tags.pop_back();
         m.Groups[0].End = 0;
         g.Start = 1;
         m.Groups.push_back(g);
       },
       false, true},
      {"tag deadband minus zero", [&](model::Machine& m) { tag(m).Deadband = -0.0; }, true, true},
      {"machine address", [](model::Machine& m) { m.IP = "10.9.9.9"; }, false, false},
      {"backup address", [](model::Machine& m) { m.BackupIP = "10.9.9.8"; }, false, false},
      {"port", [](model::Machine& m) { m.Port = 5020; }, false, false},
      {"unit id", [](model::Machine& m) { m.UnitID = 7; }, false, false},
      {"address base", [](model::Machine& m) { m.AddressBase = 1; }, false, false},
      {"settings", [](model::Machine& m) { m.Settings["k"] = "v"; }, false, false},
      {"protocol", [](model::Machine& m) { m.Protocol = "modbus_rtu_tcp"; }, false, false},
      {"tag address", [&](model::Machine& m) { tag(m).Address = 5; }, false, false},
      {"tag data type", [&](model::Machine& m) { tag(m).DataType = "INT16"; }, false, false},
      {"tag byte order", [&](model::Machine& m) { tag(m).ByteOrder = "CDAB"; }, false, false},
      {"tag bit index", [&](model::Machine& m) { tag(m).BitIndex = 3; }, false, false},
      {"tag scale", [&](model::Machine& m) { tag(m).Scale = 0.1; }, false, false},
      {"tag offset", [&](model::Machine& m) { tag(m).Offset = 4; }, false, false},
      // Queued words were encoded through the formula: a new one would write a wrong raw
      // value.
      {"tag formula", [&](model::Machine& m) { tag(m).Formula = "{value} * 2"; }, false, false},
      {"tag write limit", [&](model::Machine& m) { tag(m).WriteMax = 10; }, false, false},
      {"tag write limit at zero", [&](model::Machine& m) { tag(m).WriteMin = 0; }, false, false},
      {"tag bit-write mode", [&](model::Machine& m) { tag(m).BitWriteMode = "mask_write"; }, false,
       false},
      {"tag writable", [&](model::Machine& m) { tag(m).Writable = true; }, false, false},
      {"tag item", [&](model::Machine& m) { tag(m).Item = "DB1.DBW0"; }, false, false},
      {"tag string length", [&](model::Machine& m) { tag(m).StringLength = 8; }, false, false},
      {"tag string padding", [&](model::Machine& m) { tag(m).StringPadding = "space"; }, false,
       false},
      {"tag write limit unset to zero",
       [&](model::Machine& m) {
         // An unset limit and a limit of 0 both give the value 0 in the layout; only HasMin and
         // HasMax tell them apart. Without those flags, this row would find the layouts equal.
         tag(m).WriteMin = 0;
         tag(m).WriteMax = 0;
       },
       false, false},
      {"tag id", [&](model::Machine& m) { tag(m).ID = 98; }, false, false},
      {"tag added",
       [](model::Machine& m) { m.Groups[0].Tags.push_back(testutil::Tag(99, "t99", 4)); }, false,
       false},
      {"tag moved to a coil group",
       [](model::Machine& m) { m.Groups[0].RegisterType = model::RegisterType("coil"); }, false,
       false},
  };
  const model::Machine base = Machine(1, "m1");
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so no change carries over into the next row.
    model::Machine changed = base;
    c.change(changed);
    // These overloads compute the digests of both machines themselves, so the test covers digestOf
    // together with the comparison of the fields outside the tags.
    EXPECT_EQ(sameConfig(base, changed), c.sameConfig) << c.name;
    EXPECT_EQ(sameWriteLayout(base, changed), c.sameLayout) << c.name;
    // The answer must not depend on which machine is the old one: adding a tag and removing it
    // both change the layout.
    EXPECT_EQ(sameWriteLayout(changed, base), c.sameLayout) << c.name << " (reversed)";
  }
}

}  // namespace
}  // namespace kel::poller
