// The audited machine configuration changes against PostgreSQL: a refusal keeps
// nothing and writes no entry, a change writes exactly its one entry.
#include "internal/machines/changes.hpp"

#include <gtest/gtest.h>

#include "internal/core/core.hpp"
#include "internal/driver/fake/fake.hpp"
#include "internal/driver/registry.hpp"
#include "internal/machines/secrets.hpp"
#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/machines.hpp"

namespace kel::machines {
namespace {

// Drives the configuration changes with a registry that knows one protocol, backed by a fake
// driver, and judges them by the rows and audit entries they leave. The machine test builds two
// machines, collects a series of refusals, compares the database with its earlier state and then
// takes one machine through rename, switch-off, replace and delete. The line test does the same
// for production lines. The last test swaps the device launcher for one that records whether its
// device was adopted or discarded.
class MachineChanges : public pgtest::DBTest {
 protected:
  void SetUp() override {
    pgtest::DBTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it is tested here
    // before the fixture goes on without a database.
    ASSERT_FALSE(HasFatalFailure());
    auto factory = [](const driver::MachineConfig&) -> Result<std::unique_ptr<driver::Driver>> {
      return driver::fake::NewItemDriver(std::make_shared<driver::fake::Device>());
    };
    // Machines are checked against this registry, so modbus_tcp is the one protocol they can be
    // saved with.
    ASSERT_FALSE(drivers.Register({.ID = "modbus_tcp"}, factory));
  }

  // Leaves protocol, port and unit ID at the model's defaults, which the expected texts below show
  // as modbus_tcp, 502 and 1. Two machines made with the default address therefore share an
  // endpoint.
  static model::Machine machine(std::string name, std::string ip = "10.0.0.5") {
    model::Machine m;
    m.Name = std::move(name);
    m.IP = std::move(ip);
    model::Tag t;
    t.Name = "speed";
    t.DataType = "INT";
    model::Group g;
    g.Name = "g";
    g.RegisterType = model::kHoldingRegister;
    g.End = 9;
    g.Tags = {t};
    m.Groups = {g};
    return m;
  }

  // Every audit entry as "action entity id user", oldest first.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    auto rows = pool().Query(ctx,
                             "SELECT action || ' ' || entity || ' ' || coalesce(entity_id, '-') || "
                             "' ' || username FROM audit_log ORDER BY id");
    EXPECT_TRUE(rows) << rows.err().Text();
    // The test of rows keeps a failed query from being read; the EXPECT above has already reported
    // it.
    while (rows && rows->Next()) {
      std::string s;
      EXPECT_FALSE(rows->Scan(s));
      out.push_back(std::move(s));
    }
    return out;
  }

  // Machines and tags as stored, for "nothing changed".
  std::string fingerprint() {
    return queryText(
        "SELECT coalesce(string_agg(m.name || '@' || m.ip || ':' || m.enabled || '/' || "
        "(SELECT count(*) FROM tags t WHERE t.machine_id = m.id), ',' ORDER BY m.id), '') FROM "
        "machines m");
  }

  driver::Registry drivers;
};

TEST_F(MachineChanges, RefusalsKeepNothingAndEachChangeAuditsOnce) {
  auto press = CreateMachine(ctx, pool(), "ann", &drivers, machine("press"));
  ASSERT_TRUE(press) << pgtest::Describe(press.err());
  EXPECT_TRUE(press->Warnings.empty());
  // Same address as press, so this save succeeds and carries a warning, while the first one had
  // nothing to warn about.
  auto oven = CreateMachine(ctx, pool(), "ann", &drivers, machine("oven"));
  ASSERT_TRUE(oven) << pgtest::Describe(oven.err());
  EXPECT_EQ(oven->Warnings,
            std::vector<std::string>{"press also uses 10.0.0.5:502 with unit ID 1. Two machines at "
                                     "the same address read the same device."});
  const int64_t id = press->Machine.ID;
  const std::string pid = std::to_string(id), oid = std::to_string(oven->Machine.ID);
  ASSERT_EQ(audits(), (std::vector<std::string>{"create machine " + pid + " ann",
                                                "create machine " + oid + " ann"}));

  model::Machine internal = machine("tank");
  internal.Internal = true;
  // The password exists just in this copy, not in the database: UpdateMachine takes the stored
  // machine from its caller, so the copy is enough to play a machine with a secret.
  model::Machine secret = press->Machine;
  secret.Settings = {{"password", "pw"}};
  // Differs from secret in its address and gives no password, so the old one may not be carried
  // over to the new target.
  model::Machine moved = machine("press", "10.0.0.9");
  std::vector<model::Group> twoTags = press->Machine.Groups;
  twoTags[0].Tags.push_back(twoTags[0].Tags[0]);
  // ID 0 marks the copied tag as new, while the first tag keeps its stored ID; name and address
  // must differ as well for the groups to pass the checks.
  twoTags[0].Tags[1].ID = 0;
  twoTags[0].Tags[1].Name = "rate";
  twoTags[0].Tags[1].Address = 1;
  model::Group bad;
  bad.Name = "g";
  bad.RegisterType = model::kHoldingRegister;
  bad.Start = 5;
  bad.End = 1;
  // Must be taken before the table below, whose initialisers already run the changes.
  const std::string before = fingerprint();
  // The errors are gathered while the array is built, one change after the other; the loop merely
  // compares them. The state is compared once for all of them, after the loop.
  const struct {
    const char* name;
    kel::Err err;
    std::string want;
  } cases[] = {
      {"create an internal machine", CreateMachine(ctx, pool(), "ann", &drivers, internal).err(),
       "internal: Internal machines are created on the Internal tags page (POST "
       "/api/v1/admin/simulator/machines with \"internal\": true)"},
      {"create a taken name in another case",
       CreateMachine(ctx, pool(), "ann", &drivers, machine("PRESS")).err(),
       "name: Name already taken"},
      {"create on a protocol without a driver",
       CreateMachine(ctx, pool(), "ann", nullptr, machine("plc")).err(),
       "protocol: Protocol \"modbus_tcp\" is not available in this version"},
      {"switch to internal",
       UpdateMachine(ctx, pool(), "ann", &drivers, press->Machine, internal).err(),
       "internal: A machine cannot be changed between internal and connected; create a new "
       "machine instead"},
      {"rename onto another machine",
       UpdateMachine(ctx, pool(), "ann", &drivers, press->Machine, machine("Oven")).err(),
       "name: Name already taken"},
      {"move away from a stored secret",
       UpdateMachine(ctx, pool(), "ann", &drivers, secret, moved).err(),
       "settings.password: " + std::string(kSecretAgain)},
      {"replace with a group that ends before it starts",
       ReplaceConfig(ctx, pool(), "ann", &drivers, press->Machine, {bad}, false, {}).err(),
       "groups[0].endAddress: End address must be the same as or after the start address"},
      {"a sync that refuses rolls the replace back",
       ReplaceConfig(ctx, pool(), "ann", &drivers, press->Machine, twoTags, true,
                     [](const core::Context&, store::Tx&, std::string_view,
                        const std::vector<int64_t>&) { return kel::Err::New("types differ"); })
           .err(),
       "types differ"},
      {"delete a machine that is not there", DeleteMachine(ctx, pool(), "ann", 999, false).err(),
       "not found"},
      {"enable a machine that is not there", SetEnabled(ctx, pool(), "ann", 999, true).err(),
       "not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(pgtest::Describe(c.err), c.want) << c.name;
  // Covers the refusing sync too: the second tag was already written when it failed, so without
  // the rollback press would end in /2 instead of /1.
  EXPECT_EQ(fingerprint(), before);
  // The two entries are those of creating press and oven.
  EXPECT_EQ(audits().size(), 2u) << "refusals write no entry";

  auto renamed = UpdateMachine(ctx, pool(), "bob", &drivers, press->Machine, machine("press2"));
  ASSERT_TRUE(renamed) << pgtest::Describe(renamed.err());
  EXPECT_EQ(renamed->Machine.Name, "press2");
  // Reads both sides of the newest entry, to show that the old name came from the machine passed
  // in and the new one from the stored row.
  EXPECT_EQ(queryText("SELECT (details->'before'->>'name') || '>' || (details->'after'->>'name') "
                      "FROM audit_log ORDER BY id DESC LIMIT 1"),
            "press>press2");
  auto off = SetEnabled(ctx, pool(), "bob", id, false);
  ASSERT_TRUE(off) << pgtest::Describe(off.err());
  EXPECT_FALSE(off->Enabled);
  // Goes on from the renamed machine, so the entry's "before" has the current name. The groups
  // still fit, because an update of the machine's own fields leaves its groups and tags alone.
  auto replaced = ReplaceConfig(ctx, pool(), "bob", &drivers, renamed->Machine, twoTags, true, {});
  ASSERT_TRUE(replaced) << pgtest::Describe(replaced.err());
  ASSERT_EQ(replaced->Groups.size(), 1u);
  EXPECT_EQ(replaced->Groups[0].Tags.size(), 2u);
  auto gone = DeleteMachine(ctx, pool(), "bob", id, false);
  ASSERT_TRUE(gone) << pgtest::Describe(gone.err());
  EXPECT_EQ(gone->Machine.Name, "press2");
  // Deleting press2 took its two tags along and left oven as it was created.
  EXPECT_EQ(fingerprint(), "oven@10.0.0.5:true/1");
  // A replace is audited as an update of the machine, which is why that action appears twice for
  // bob.
  EXPECT_EQ(audits(), (std::vector<std::string>{
                          "create machine " + pid + " ann", "create machine " + oid + " ann",
                          "update machine " + pid + " bob", "disable machine " + pid + " bob",
                          "update machine " + pid + " bob", "delete machine " + pid + " bob"}));
}

TEST_F(MachineChanges, LinesAuditTheirChangesAndNameTheirMachines) {
  model::Line l;
  l.Name = "Packing";
  auto line = CreateLine(ctx, pool(), "ann", l);
  ASSERT_TRUE(line) << pgtest::Describe(line.err());
  model::Machine m = machine("press");
  m.LineID = line->ID;
  auto press = CreateMachine(ctx, pool(), "ann", &drivers, m);
  ASSERT_TRUE(press) << pgtest::Describe(press.err());
  const std::string lid = std::to_string(line->ID);

  // The missing line has a valid name, so that its change fails for the unknown ID and not for a
  // blank name; the taken one differs from "Packing" in case alone.
  model::Line blank, taken, missing;
  taken.Name = "PACKING";
  missing.ID = 999;
  missing.Name = "Welding";
  const struct {
    const char* name;
    kel::Err err;
    std::string want;
  } cases[] = {
      {"create without a name", CreateLine(ctx, pool(), "ann", blank).err(),
       "name: Line name is required"},
      {"create a taken name", CreateLine(ctx, pool(), "ann", taken).err(),
       "VALIDATION_FAILED name: A line with this name already exists"},
      {"change a line that is not there", UpdateLine(ctx, pool(), "ann", missing).err(),
       "not found"},
      {"delete a line that is not there", DeleteLine(ctx, pool(), "ann", 999).err(), "not found"},
  };
  for (const auto& c : cases) {
    // Describe gives "none" when there is no error, so this reports a change that was wrongly
    // accepted.
    EXPECT_NE(pgtest::Describe(c.err), "none") << c.name;
    EXPECT_EQ(pgtest::Describe(c.err), c.want) << c.name;
  }
  // One entry for the line and one for the machine put on it.
  EXPECT_EQ(audits().size(), 2u) << "refusals write no entry";

  model::Line renamed = *line;
  renamed.Name = "Packing 2";
  auto changed = UpdateLine(ctx, pool(), "bob", renamed);
  ASSERT_TRUE(changed) << pgtest::Describe(changed.err());
  EXPECT_EQ(changed->Line.Name, "Packing 2");
  // Renaming a line affects the machines assigned to it, so their IDs come back with the change.
  EXPECT_EQ(changed->Machines, std::vector<int64_t>{press->Machine.ID});
  auto unassigned = DeleteLine(ctx, pool(), "bob", line->ID);
  ASSERT_TRUE(unassigned) << pgtest::Describe(unassigned.err());
  EXPECT_EQ(*unassigned, std::vector<int64_t>{press->Machine.ID});
  // The machine outlives its line and just loses the assignment.
  EXPECT_EQ(queryText("SELECT coalesce(line_id::text, 'none') FROM machines"), "none");
  const std::vector<std::string> all = audits();
  // Skips the two creates. Releasing the machine adds no entry of its own: the deleted line's
  // entry is the last.
  EXPECT_EQ(
      std::vector<std::string>(all.begin() + 2, all.end()),
      (std::vector<std::string>{"update line " + lid + " bob", "delete line " + lid + " bob"}));
}

TEST_F(MachineChanges, ASimulatedDeviceIsAdoptedOnlyAfterTheCommit) {
  // Records what happens to a launched device; adopted stays 0 until a machine ID is handed over.
  struct Device {
    int64_t adopted = 0;
    bool discarded = false;
  };
  // The callbacks hold a reference to the Device, so it has to outlive the StoreSimulated call
  // that uses them.
  auto launcher = [](Device& d) -> LaunchFunc {
    return [&d]() -> Result<simhost::Launched> {
      return simhost::Launched{.Port = 15020,
                               .Adopt = [&d](int64_t id) { d.adopted = id; },
                               .Discard = [&d] { d.discarded = true; }};
    };
  };
  Device first, twin;
  auto stored = StoreSimulated(ctx, pool(), "ann", launcher(first), machine("sim_01"));
  ASSERT_TRUE(stored) << pgtest::Describe(stored.err());
  // The launched port replaced the default one that machine() leaves in place.
  EXPECT_EQ(stored->Port, 15020);
  // The device receives the ID the database assigned, which is known only once the machine is
  // stored.
  EXPECT_EQ(first.adopted, stored->ID);
  EXPECT_FALSE(first.discarded);

  // The second insert breaks the unique name: its device is closed, never adopted.
  EXPECT_NE(
      pgtest::Describe(StoreSimulated(ctx, pool(), "ann", launcher(twin), machine("SIM_01")).err()),
      "none");
  EXPECT_TRUE(twin.discarded);
  EXPECT_EQ(twin.adopted, 0);

  SimulatedRequest next;
  next.Name = "sim_02";
  // Without a simulator the request is refused, and the audit check below shows that nothing was
  // written for it.
  EXPECT_EQ(pgtest::Describe(CreateSimulated(ctx, pool(), "ann", nullptr, next).err()),
            "NOT_SUPPORTED: The built-in simulator is turned off on this server "
            "(simulator.enabled in config.yaml).");
  // The twin's failed insert left no entry either, so the log holds the first machine alone.
  EXPECT_EQ(audits(),
            std::vector<std::string>{"create machine " + std::to_string(stored->ID) + " ann"});
}

}  // namespace
}  // namespace kel::machines
