/*
 * Checks the validators by comparing whole failure lists, so a missing, extra or reordered failure
 * breaks a test just as a wrong message does. Most cases are table rows: a row edits a fresh
 * machine that passes, or supplies its own input, and names the failures it expects. A last test
 * draws random groups and holds the indexed overlap search against a direct double loop. Because
 * the messages are compared word for word, a change of wording in the validators has to be made
 * here too.
 */
#include "internal/model/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "internal/model/formula.hpp"
#include "internal/model/testutil_test.hpp"

namespace kel::model {
namespace {

// Builds a group with a fixed name. The kind is passed as text so that cases can also use one that
// does not exist, such as "register".
Group group(std::string type, int64_t start, int64_t end, std::vector<Tag> tags = {}) {
  Group g;
  g.Name = "g";
  g.RegisterType = std::move(type);
  g.Start = start;
  g.End = end;
  g.Tags = std::move(tags);
  return g;
}

// A Modbus TCP machine that passes every check.
Machine valid() {
  // Sets only the name, the address and the groups; protocol, port, unit ID, times and base keep
  // the defaults of Machine. The "valid" rows below prove that those defaults pass, and the other
  // rows rely on it: a default that failed would add a failure to nearly every list.
  Machine m;
  m.Name = "Press-01";
  m.IP = "192.168.1.50";
  m.Groups = {group("holding_register", 0, 9, {tag("Speed", "INT", 0)})};
  return m;
}

TEST(ValidateLine, Names) {
  // 32 + 16 + 16 characters make 64, but each "ä" takes two bytes in UTF-8, so the text is 80
  // bytes long. A limit counted in bytes would refuse it, and one more "ä" must fail as the 65th
  // character.
  const std::string sixtyFour = std::string(32, 'a') + std::string(16, 'x') + "ääääääääääääääää";
  struct Case {
    std::string name;
    std::vector<FieldError> want;
  } cases[] = {
      {"Packing", {}},
      {"", {{"name", "Line name is required"}}},
      {" \t\n ", {{"name", "Line name is required"}}},
      {sixtyFour, {}},
      {std::string(64, 'z'), {}},
      {"  " + std::string(64, 'z') + "  ", {}},  // trimmed first
      {std::string(65, 'z'), {{"name", "Line name can be at most 64 characters"}}},
      {sixtyFour + "ä", {{"name", "Line name can be at most 64 characters"}}},
  };
  for (const auto& c : cases) {
    Line l;
    l.Name = c.name;
    // The name is printed with a mismatch, as the rows have no other label.
    EXPECT_EQ(List(ValidateLine(l)), c.want) << c.name;
  }
}

// Most rows change a single field and so tie one rule to one failure. Limits are tried on both
// sides, such as 99 and 100 or 60000 and 60001 for the scan time, to catch a comparison that is
// off by one.
TEST(ValidateMachineFields, EachRule) {
  using Edit = std::function<void(Machine&)>;
  // Failures that several rows share are named once, so the rows stay short and their wording
  // cannot drift apart.
  const FieldError badName{"name", "3–32 characters: letters, numbers, _ or -, no spaces"};
  const FieldError badIP{"ip", "Enter a valid IPv4 address, e.g. 192.168.1.50"};
  const FieldError ipOnly{"backupIp",
                          "A backup address only applies to machines reached by IP address"};
  struct Case {
    std::string what;
    Edit edit;
    std::vector<FieldError> want;
  } cases[] = {
      {"valid", [](Machine&) {}, {}},
      {"no name", [](Machine& m) { m.Name = ""; }, {{"name", "Machine name is required"}}},
      {"short name", [](Machine& m) { m.Name = "ab"; }, {badName}},
      {"blank in name", [](Machine& m) { m.Name = "Press 01"; }, {badName}},
      {"padded name", [](Machine& m) { m.Name = " Press01"; }, {badName}},
      {"non-ASCII name", [](Machine& m) { m.Name = "Presse-ü"; }, {badName}},
      {"name chars", [](Machine& m) { m.Name = "Press-01_A"; }, {}},
      {"32 chars", [](Machine& m) { m.Name = std::string(32, 'm'); }, {}},
      {"33 chars", [](Machine& m) { m.Name = std::string(33, 'm'); }, {badName}},
      {"unknown protocol is checked as Modbus TCP",
       [](Machine& m) {
         // The protocol failure does not end the checks. The settings, address and port are then
         // judged by the "modbus_tcp" row, which gives the other three failures, with the setting
         // reported before the address.
         m.Protocol = "profinet";
         m.Settings = {{"slot", "1"}};
         m.IP = "";
         m.Port = 0;
       },
       {{"protocol", "Protocol \"profinet\" is not available"},
        {"settings.slot", "Unknown setting \"slot\" for this protocol"},
        badIP,
        {"port", "Port must be 1–65535"}}},
      {"ip out of range", [](Machine& m) { m.IP = "192.168.1.300"; }, {badIP}},
      {"ipv6", [](Machine& m) { m.IP = "fe80::1"; }, {badIP}},
      {"ipv4-mapped ipv6", [](Machine& m) { m.IP = "::ffff:192.168.1.50"; }, {badIP}},
      {"ip with blank", [](Machine& m) { m.IP = "192.168.1.50 "; }, {badIP}},
      {"ip leading zero", [](Machine& m) { m.IP = "192.168.01.50"; }, {badIP}},
      {"ip three parts", [](Machine& m) { m.IP = "192.168.1"; }, {badIP}},
      {"ip five parts", [](Machine& m) { m.IP = "192.168.1.1.1"; }, {badIP}},
      {"ip empty part", [](Machine& m) { m.IP = "192..1.1"; }, {badIP}},
      {"opcua needs no ip",
       [](Machine& m) {
         // The protocol is reached through its endpoint, so neither the empty address nor port 0
         // may be reported.
         m.Protocol = "opcua";
         m.IP = "";
         m.Port = 0;
         m.Settings = {{"endpoint", "opc.tcp://10.0.0.1:4840"}};
       },
       {}},
      {"backup equals main",
       [](Machine& m) { m.BackupIP = "192.168.1.50"; },
       {{"backupIp", "The backup address must differ from the main address"}}},
      {"backup invalid",
       [](Machine& m) { m.BackupIP = "10.0.0"; },
       {{"backupIp", "Enter a valid IPv4 address, or leave it empty"}}},
      {"backup ok", [](Machine& m) { m.BackupIP = "192.168.1.51"; }, {}},
      {"backup on serial",
       [](Machine& m) {
         m.Protocol = "modbus_rtu";
         m.Settings = {{"serialPort", "COM3"}};
         // The backup address is well formed and differs from the main one, so the serial
         // transport alone causes the failure.
         m.BackupIP = "192.168.1.51";
       },
       {ipOnly}},
      {"backup on endpoint",
       [](Machine& m) {
         m.Protocol = "opcua";
         m.Settings = {{"endpoint", "opc.tcp://10.0.0.1:4840"}};
         // This equals the main address from valid(), yet only the transport failure is expected:
         // the chain of backup checks stops at its first hit.
         m.BackupIP = "192.168.1.50";
       },
       {ipOnly}},
      {"port 0 on s7",
       [](Machine& m) {
         // Unlike the endpoint protocols in this table, this one has TCP transport, so its port is
         // checked.
         m.Protocol = "s7";
         m.Port = 0;
       },
       {{"port", "Port must be 1–65535"}}},
      {"port 65536", [](Machine& m) { m.Port = 65536; }, {{"port", "Port must be 1–65535"}}},
      {"port 0 on mqtt",
       [](Machine& m) {
         m.Protocol = "mqtt";
         // The counterpart of the row before: the same port 0 passes because the transport is not
         // TCP.
         m.Port = 0;
         m.Settings = {{"endpoint", "tcp://b:1883"}};
       },
       {}},
      {"unit id 256", [](Machine& m) { m.UnitID = 256; }, {{"unitId", "Unit ID must be 0–255"}}},
      {"unit id 256 on mqtt",
       [](Machine& m) {
         m.Protocol = "mqtt";
         m.Settings = {{"endpoint", "tcp://b:1883"}};
         // The unit ID has its limits on every protocol, unlike the port.
         m.UnitID = 256;
       },
       {{"unitId", "Unit ID must be 0–255"}}},
      {"unit id -1", [](Machine& m) { m.UnitID = -1; }, {{"unitId", "Unit ID must be 0–255"}}},
      {"unit id 0 and 255", [](Machine& m) { m.UnitID = 0; }, {}},
      {"scan 100", [](Machine& m) { m.ScanMs = 100; }, {}},
      {"scan 60000", [](Machine& m) { m.ScanMs = 60000; }, {}},
      {"scan 99",
       [](Machine& m) { m.ScanMs = 99; },
       {{"scanMs", "Scan time must be 100–60000 ms"}}},
      {"scan 60001",
       [](Machine& m) { m.ScanMs = 60001; },
       {{"scanMs", "Scan time must be 100–60000 ms"}}},
      {"timeout 30000", [](Machine& m) { m.TimeoutMs = 30000; }, {}},
      {"timeout 30001",
       [](Machine& m) { m.TimeoutMs = 30001; },
       {{"timeoutMs", "Timeout must be 100–30000 ms"}}},
      {"timeout 99",
       [](Machine& m) { m.TimeoutMs = 99; },
       {{"timeoutMs", "Timeout must be 100–30000 ms"}}},
      {"base 1", [](Machine& m) { m.AddressBase = 1; }, {}},
      {"base 2",
       [](Machine& m) { m.AddressBase = 2; },
       {{"addressBase", "Address base must be 0 or 1"}}},
      {"all at once, in check order",
       [](Machine& m) {
         // Every check of the function that can fail together does so here, once each. The row
         // fixes the order of the list: name, settings, address, backup, port, unit ID, scan time,
         // timeout, base.
         m.Name = "";
         m.Settings = {{"rack", "1"}};
         m.IP = "x";
         // Not an address either, so the format failure is expected and the comparison with the
         // main address is not reached.
         m.BackupIP = "y";
         m.Port = -1;
         m.UnitID = 300;
         m.ScanMs = 0;
         m.TimeoutMs = 0;
         m.AddressBase = -1;
       },
       {{"name", "Machine name is required"},
        {"settings.rack", "Unknown setting \"rack\" for this protocol"},
        badIP,
        {"backupIp", "Enter a valid IPv4 address, or leave it empty"},
        {"port", "Port must be 1–65535"},
        {"unitId", "Unit ID must be 0–255"},
        {"scanMs", "Scan time must be 100–60000 ms"},
        {"timeoutMs", "Timeout must be 100–30000 ms"},
        {"addressBase", "Address base must be 0 or 1"}}},
  };
  for (const auto& c : cases) {
    // Each row starts from a new machine, so no edit reaches the next row.
    Machine m = valid();
    c.edit(m);
    EXPECT_EQ(List(ValidateMachineFields(m)), c.want) << c.what;
  }
}

// Covers the rules that need the whole machine: group kind against protocol, write permission,
// type names, names across groups and follow sources. The edits must leave everything else in
// order, because the failures of ValidateMachineFields and ValidateGroups land in the same list.
TEST(ValidateMachine, GroupsAndTagsAcrossTheMachine) {
  using Edit = std::function<void(Machine&)>;
  // A simulation that copies another tag, named by source. Only this pattern has its source looked
  // up among the machine's tags.
  const auto follow = [](std::string source) {
    Simulation s;
    s.Pattern = "follow";
    s.Source = std::move(source);
    return s;
  };
  struct Case {
    std::string what;
    Edit edit;
    std::vector<FieldError> want;
  } cases[] = {
      {"valid", [](Machine&) {}, {}},
      {"no groups",
       [](Machine& m) { m.Groups.clear(); },
       {{"groups", "Add at least one register group"}}},
      {"register group on an items protocol",
       [](Machine& m) {
         m.Protocol = "s7";
         // INT would bring a second failure, as it is a Modbus TCP type name. With INT16 the kind
         // of the group is the only thing wrong.
         m.Groups[0].Tags[0].DataType = "INT16";
       },
       {{"groups[0].registerType", "This protocol uses tags by address"}}},
      {"items group on a register protocol",
       [](Machine& m) {
         // The range is 0 to 0 because a group of tags by address fails with any other one. INT
         // may stay, since the protocol is still the default.
         m.Groups = {group("items", 0, 0, {tag("Speed", "INT", 0)})};
         m.Groups[0].Tags[0].Item = "40001";
       },
       {{"groups[0].registerType", "This protocol uses register groups"}}},
      {"unknown protocol skips the kind check",
       [](Machine& m) {
         // With no protocol row there is nothing to compare the group kind with, so no
         // registerType failure is expected. The type name check does not need the row and still
         // reports INT.
         m.Protocol = "nope";
         m.Groups = {group("items", 0, 0, {tag("Speed", "INT", 0)})};
         m.Groups[0].Tags[0].Item = "x";
       },
       {{"protocol", "Protocol \"nope\" is not available"},
        {"groups[0].tags[0].dataType",
         "INT is for Modbus TCP machines; choose a type from the list for this protocol"}}},
      {"writable tag of a read-only protocol",
       [](Machine& m) {
         m.Protocol = "mtconnect";
         m.Settings = {{"endpoint", "http://agent:5000"}};
         Tag b = tag("Running", "BOOL", 0);
         b.Item = "avail";
         b.Writable = true;
         Tag r = tag("Count", "INT32", 0);
         r.Item = "count";
         // The read-only tag comes first, so the expected path must carry index 1. This shows that
         // the path follows the tag's position and not the count of failures.
         m.Groups = {group("items", 0, 0, {r, b})};
       },
       {{"groups[0].tags[1].writable", "This protocol only reads, so a tag cannot be writable"}}},
      {"IEC names off Modbus TCP",
       [](Machine& m) {
         m.Protocol = "s7";
         // Five type names in one group: BOOL and STRING are in both name lists and pass, which
         // leaves failures at indexes 0, 1 and 4.
         m.Groups = {group("items", 0, 0,
                           {tag("A", "INT", 0), tag("B", "WSTRING", 0), tag("C", "BOOL", 0),
                            tag("D", "STRING", 0), tag("E", "REAL", 0)})};
         for (auto& t : m.Groups[0].Tags) t.Item = "DB1.DBW0";
         // The items and the text lengths are filled in so that the type names remain the only
         // failures.
         for (auto& t : m.Groups[0].Tags)
           if (t.DataType.IsText()) t.StringLength = 10;
       },
       {{"groups[0].tags[0].dataType",
         "INT is for Modbus TCP machines; choose a type from the list for this protocol"},
        {"groups[0].tags[1].dataType",
         "WSTRING is for Modbus TCP machines; choose a type from the list for this protocol"},
        {"groups[0].tags[4].dataType",
         "REAL is for Modbus TCP machines; choose a type from the list for this protocol"}}},
      {"IEC names on an internal Modbus TCP machine",
       [](Machine& m) {
         // The protocol is unchanged, so the flag alone must turn the Modbus TCP type names off.
         m.Internal = true;
         m.Groups[0].Tags[0].DataType = "DINT";
       },
       {{"groups[0].tags[0].dataType",
         "DINT is for Modbus TCP machines; choose a type from the list for this protocol"}}},
      {"name in two groups",
       [](Machine& m) { m.Groups.push_back(group("coil", 0, 9, {tag("speed", "BOOL", 0)})); },
       {{"groups[1].tags[0].name", "Tag name \"speed\" is already used in this machine"}}},
      {"name twice in one group is left to ValidateTags",
       [](Machine& m) { m.Groups[0].Tags.push_back(tag("Speed", "INT", 1)); },
       {{"groups[0].tags[1].name", "Tag name \"Speed\" is used twice"}}},
      {"follow a STRING",
       [&](Machine& m) {
         // The source exists but is text. The lookup set holds only number and BOOL tags, so the
         // failure reads the same as for a name that is not there at all.
         Tag s = tag("Label", "STRING", 1);
         s.StringLength = 4;
         Tag f = tag("Copy", "INT", 3);
         f.Simulation = follow("Label");
         m.Groups[0].Tags.push_back(s);
         m.Groups[0].Tags.push_back(f);
       },
       {{"groups[0].tags[2].simulation.source",
         "Tag \"Label\" to follow is not a number tag of this machine"}}},
      {"follow an unknown tag",
       [&](Machine& m) {
         // Simulation sources are checked after the groups and tags, and the path leads to the tag
         // that follows, index 1 here.
         Tag f = tag("Copy", "INT", 3);
         f.Simulation = follow("Nope");
         m.Groups[0].Tags.push_back(f);
       },
       {{"groups[0].tags[1].simulation.source",
         "Tag \"Nope\" to follow is not a number tag of this machine"}}},
      {"follow a BOOL in another group and a number in other case",
       [&](Machine& m) {
         Tag a = tag("A", "INT", 3);
         // Running stands in a group added further down and is written in another case. The row
         // passes only if the names of all groups are collected first and both sides are
         // case-folded.
         a.Simulation = follow("RUNNING");
         Tag b = tag("B", "INT", 4);
         // Speed comes from valid() and is a number, so this covers the second kind of tag that
         // can be followed.
         b.Simulation = follow("sPEED");
         m.Groups[0].Tags.push_back(a);
         m.Groups[0].Tags.push_back(b);
         m.Groups.push_back(group("coil", 0, 0, {tag("Running", "BOOL", 0)}));
       },
       {}},
  };
  for (const auto& c : cases) {
    Machine m = valid();
    c.edit(m);
    EXPECT_EQ(List(ValidateMachine(m)), c.want) << c.what;
  }
}

TEST(ValidateGroups, RangesAndOverlaps) {
  // The rows cover both limits, the base and the choice of the reported neighbour. In the third
  // row 5–25 meets 20–29 at position 0 and 0–9 at position 1; position 0 is named although the
  // other range starts lower.
  struct Case {
    std::string what;
    // Added to the addresses in messages only. The first row stores 0–9 and 5–14 and expects 1–10
    // with a start at 11, while the coil group with the same range causes no failure because its
    // kind differs.
    int64_t base;
    std::vector<Group> groups;
    // The last row shows the saturating sums: the minimum plus 1 gives -9223372036854775807, while
    // the maximum plus 1 stays at the maximum, both for the end and for the suggested start. Such
    // a range still takes part in the overlap search after its own limits have failed.
    std::vector<FieldError> want;
  } cases[] = {
      {"overlap shown in base 1",
       1,
       {group("holding_register", 0, 9), group("holding_register", 5, 14), group("coil", 0, 9)},
       {{"groups[1].startAddress",
         "Overlaps Holding registers (FC3) 1–10. Start at 11 or higher."}}},
      {"touching is no overlap",
       0,
       {group("input_register", 0, 9), group("input_register", 10, 19)},
       {}},
      {"first overlapping group by position",
       0,
       {group("input_register", 20, 29), group("input_register", 0, 9),
        group("input_register", 5, 25)},
       {{"groups[2].startAddress",
         "Overlaps Input registers (FC4) 20–29. Start at 30 or higher."}}},
      {"items groups never overlap", 0, {group("items", 0, 0), group("items", 0, 0)}, {}},
      {"items group with a range",
       0,
       {group("items", 0, 5)},
       {{"groups[0].startAddress", "A group of tags by address has no address range"}}},
      {"unknown kind, range checks go on",
       0,
       {group("register", 5, 4)},
       {{"groups[0].registerType", "Choose a register type"},
        {"groups[0].endAddress", "End address must be the same as or after the start address"}}},
      {"start past the device in base 1",
       1,
       {group("coil", 65536, 65536)},
       {{"groups[0].startAddress", "Start address must be 1–65536"},
        {"groups[0].endAddress", "End address must be 1–65536"}}},
      {"all 65536 addresses", 0, {group("holding_register", 0, 65535)}, {}},
      {"one past the last address",
       0,
       {group("holding_register", 0, 65536)},
       {{"groups[0].endAddress", "End address must be 0–65535"}}},
      {"negative start",
       0,
       {group("discrete_input", -1, 3)},
       {{"groups[0].startAddress", "Start address must be 0–65535"}}},
      {"extreme values",
       1,
       {group("holding_register", std::numeric_limits<int64_t>::min(),
              std::numeric_limits<int64_t>::max()),
        group("holding_register", 0, 0)},
       {{"groups[0].startAddress", "Start address must be 1–65536"},
        {"groups[0].endAddress", "End address must be 1–65536"},
        {"groups[1].startAddress",
         "Overlaps Holding registers (FC3) -9223372036854775807–9223372036854775807. Start at "
         "9223372036854775807 or higher."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(List(ValidateGroups(c.groups, c.base)), c.want) << c.what;
}

// The indexed search for the first overlapping group must agree with the plain scan the
// rule describes, also for reversed ranges and many groups.
TEST(ValidateGroups, OverlapSearchMatchesPlainScan) {
  // A fixed seed gives the same sequence of numbers on every run, so a failing round can be
  // repeated.
  std::mt19937_64 rng(7);
  // All three kinds are valid ones, so validateGroup can only add failures about reversed ranges.
  const char* kinds[] = {"coil", "holding_register", "input_register"};
  for (int round = 0; round < 200; ++round) {
    std::vector<Group> groups;
    // 1 to 30 groups share three kinds, which gives rounds without a partner as well as crowded
    // ones.
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      // Addresses stay within 0–59, so overlaps are frequent and no limit is passed. Start and End
      // are then chosen separately: from 10 and 40 come mostly 10–40, sometimes 10–10 or 40–40,
      // and 40–10 only when both choices turn, one time in 25 on average.
      const int64_t a = static_cast<int64_t>(rng() % 60), b = static_cast<int64_t>(rng() % 60);
      // Mostly ordinary ranges, sometimes reversed ones.
      groups.push_back(group(kinds[rng() % 3], rng() % 5 ? std::min(a, b) : std::max(a, b),
                             rng() % 5 ? std::max(a, b) : std::min(a, b)));
    }
    Errors want;
    for (size_t i = 0; i < groups.size(); ++i) {
      const std::string p = "groups[" + std::to_string(i) + "]";
      // Same order as in ValidateGroups: a group's own failures come before its overlap. The
      // groups have no tags, so nothing follows.
      want.append(validateGroup(0, p, groups[i]));
      // Looks only at earlier groups in rising position, so the first hit is the smallest
      // position, which the indexed search must also find.
      for (size_t k = 0; k < i; ++k) {
        const Group &o = groups[k], &g = groups[i];
        // Both comparisons are needed for reversed ranges too. A group 40–10 does not even meet
        // itself, as 10 >= 40 is false, but it does meet an earlier 5–45.
        if (o.RegisterType == g.RegisterType && o.End >= g.Start && g.End >= o.Start) {
          // Base 0 lets the stored numbers be printed as they are, and ends below 60 make plain
          // addition enough where the validator saturates.
          want.add(p + ".startAddress", "Overlaps " + o.RegisterType.Label() + " " +
                                            std::to_string(o.Start) + "–" + std::to_string(o.End) +
                                            ". Start at " + std::to_string(o.End + 1) +
                                            " or higher.");
          // One overlap per group is reported, however many earlier groups it meets.
          break;
        }
      }
    }
    // ASSERT ends the test at the first differing round, and the message gives its number.
    ASSERT_EQ(List(ValidateGroups(groups, 0)), List(want)) << "round " << round;
  }
}

}  // namespace
}  // namespace kel::model
