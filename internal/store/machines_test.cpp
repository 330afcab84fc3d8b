// Machines, groups and tags against a real database: round trips with the stored
// defaults, sealed settings, listing and lookups, the picker list, internal values,
// editing and deleting with the guards for logged and page-written tags.
#include <gtest/gtest.h>

#include <thread>

#include "internal/core/context.hpp"
#include "internal/secretbox/secretbox.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/machines_testing.hpp"

namespace kel::store {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Drives the store's machine and tag functions against a database and checks each result twice
// over where it matters: through the model the readers return and through raw SQL on the stored
// rows. Calls expected to be refused part-way mostly run inside inTx, because the writers leave
// the transaction to their caller. The sealing box set by SetMachineSecretKey is shared by the
// whole process, so the tests that clear or swap it depend on the order of their statements. A
// kel::Err counts as true when it holds a failure, which is why a successful write is asserted
// with ASSERT_FALSE.
class Machines : public ConfigDB {};

// Mixes fields that must come back as sent with zero or blank ones that the store replaces, so
// that one round trip covers both the columns and their defaults.
TEST_F(Machines, CreateAndReadBackWithStoredDefaults) {
  model::Tag speed = Tag("speed", 10, "FLOAT32");
  speed.ByteOrder = decode::ByteOrder("CDAB");
  speed.Scale = 0.5;
  speed.Offset = -2;
  speed.Unit = "rpm";
  speed.Description = "Spindle";
  speed.Writable = true;
  speed.WriteMin = 0;
  speed.WriteMax = 100;
  speed.WriteStep = 0.5;
  speed.WriteRole = "supervisor";
  speed.Deadband = 0.25;
  speed.Formula = "{value} * 2";
  speed.ConfirmRequired = "";
  speed.BitWriteMode = "";
  speed.StringPadding = decode::StringPadding("");
  model::Simulation sim;
  sim.Pattern = "sine";
  sim.Min = 1;
  sim.Max = 5;
  sim.PeriodS = 60;
  speed.Simulation = sim;
  // All three tags share address 3, so only the bit index can order them. They go into the group
  // as run, word, ready and must come back as word (no bit), ready (bit 0), run (bit 1).
  model::Tag bit1 = Tag("run", 3, "BOOL"), bit0 = Tag("ready", 3, "BOOL"), word = Tag("word", 3);
  bit1.BitIndex = 1;
  bit0.BitIndex = 0;
  model::Tag text = Tag("label", 20, "STRING");
  text.StringLength = 8;

  model::Machine m = Machine(
      "Press_1", {Group("empty", "coil", 0, 9),
                  Group("regs", "holding_register", 0, 40, {speed, bit1, text, word, bit0})});
  m.Port = 0;
  m.Groups[0].SortOrder = 7;  // ignored: positions count
  m.Groups[1].SortOrder = 3;
  m.Settings = {{"mode", "fast"}};
  const int64_t id = create(m);

  model::Machine got = get(id);
  EXPECT_EQ(got.Name, "Press_1");
  EXPECT_EQ(got.Port, 502);
  EXPECT_EQ(got.Settings, m.Settings);
  ASSERT_EQ(got.Groups.size(), 2u);
  EXPECT_EQ(got.Groups[0].Name, "empty");
  EXPECT_EQ(got.Groups[0].SortOrder, 0);
  EXPECT_TRUE(got.Groups[0].Tags.empty());
  EXPECT_EQ(got.Groups[1].SortOrder, 1);
  std::vector<std::string> order;
  for (const auto& t : got.Groups[1].Tags) order.push_back(t.Name);
  // Address, then bit index with none first.
  EXPECT_EQ(order, (std::vector<std::string>{"word", "ready", "run", "speed", "label"}));

  // The expected tag starts as the one sent, takes its ids from the row read back, and has its
  // three blank fields set to the stored defaults. Comparing whole tags then catches a column lost
  // or swapped on the way in or out; index 3 is speed in the order checked above.
  model::Tag want = speed;
  want.ID = got.Groups[1].Tags[3].ID;
  want.GroupID = got.Groups[1].ID;
  want.MachineID = id;
  want.ConfirmRequired = "none";
  want.BitWriteMode = "read_modify_write";
  want.StringPadding = decode::StringPadding("null");
  EXPECT_EQ(got.Groups[1].Tags[3], want);
  EXPECT_EQ(got.Groups[1].Tags[4].StringLength, 8);
  EXPECT_EQ(got.Groups[1].Tags[2].BitIndex, 1);
  EXPECT_FALSE(got.Groups[1].Tags[0].BitIndex.has_value());

  // A machine without groups is valid and reads back with an empty list, whereas an id with no row
  // is an error and not an empty machine.
  model::Machine bare = get(create(Machine("bare")));
  EXPECT_TRUE(bare.Groups.empty());
  EXPECT_TRUE(Is(GetMachine(ctx, pool(), id + 100).err(), NotFound()));
}

TEST_F(Machines, CreateRefusals) {
  create(Machine("Taken"));
  struct Case {
    std::string name;
    model::Machine m;
    std::string code, field, message;
  };
  model::Machine noLine = Machine("noline");
  noLine.LineID = 9999;
  // The addresses differ, so the names, equal when case is ignored, are the only thing that can
  // clash.
  model::Machine twins =
      Machine("twins", {Group("g", "holding_register", 0, 9, {Tag("Speed", 0), Tag("speed", 1)})});
  std::vector<Case> cases = {
      {"line missing", noLine, "VALIDATION_FAILED", "lineId", "This line does not exist"},
      {"name in other case", Machine("TAKEN"), "VALIDATION_FAILED", "name", "Name already taken"},
      {"tag names differ in case", twins, "VALIDATION_FAILED", "",
       "Tag names must be unique within the machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own transaction, so that one refusal cannot disturb the next case.
    kel::Err e = inTx([&](Tx& tx) { return CreateMachine(ctx, tx, c.m).err(); });
    EXPECT_TRUE(IsConflict(e, c.code, c.field, c.message));
  }
  // Only "Taken" is left. The twins machine fails on its tags, which need the id of an already
  // inserted machine row, so this count also shows that the rollback removed that row.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM machines"), 1);
}

TEST_F(Machines, SecretSettingsAreSealedAtRestAndOpenedOnRead) {
  model::Machine m = Machine("secret");
  // Covers the three kinds of setting: a secret with a value, a secret that is empty, and a key
  // that is not secret.
  m.Settings = {{"password", "hunter2"}, {"token", ""}, {"user", "bob"}};
  const int64_t id = create(m);
  // Reads the column directly, since GetMachine would already have opened the value and could not
  // show how it is stored.
  const std::string raw =
      scalar<std::string>("SELECT settings->>'password' FROM machines WHERE id = $1", {id});
  EXPECT_TRUE(secretbox::IsSealed(raw)) << raw;
  EXPECT_EQ(raw.find("hunter2"), std::string::npos);
  // An empty secret is stored as empty text and not sealed, so "not set" stays recognisable in the
  // row.
  EXPECT_EQ(scalar<std::string>("SELECT settings->>'token' FROM machines WHERE id = $1", {id}), "");
  EXPECT_EQ(get(id).Settings, m.Settings);

  // A sealed value under any key is opened on read, not only under secret keys.
  const auto box = secretbox::Box::New(kSecret, secretbox::kPurposeMachineSettings);
  // Sealed with the same secret and purpose as the store's own box; with either one different the
  // store could not open it.
  const std::string sealedNote = *box.Seal("note text");
  // Goes round the store's writers, which would not seal a key such as "note". The || operator
  // adds the key and keeps the others, and the ::text cast is needed because jsonb_build_object
  // accepts any type and gives PostgreSQL nothing to infer the parameter's type from.
  exec(
      "UPDATE machines SET settings = settings || jsonb_build_object('note', $2::text) "
      "WHERE id = $1",
      {id, sealedNote});
  EXPECT_EQ(get(id).Settings.at("note"), "note text");

  // Without a box: plain machines load, sealed ones cannot, and plain secrets cannot be
  // written.
  const int64_t plain = create(Machine("plain"));
  // From here on there is no box, so machines with sealed values have to be created above this
  // line.
  SetMachineSecretKey("");
  EXPECT_TRUE(GetMachine(ctx, pool(), plain));
  auto r = GetMachine(ctx, pool(), id);
  ASSERT_FALSE(r);
  // Both "note" and "password" are sealed by now. Settings is a map ordered by key, so "note" is
  // reached first and is the one the error names.
  EXPECT_EQ(r.err().Text(), "machine secret, setting note: secretbox: no key");
  EXPECT_TRUE(Is(r.err(), secretbox::ErrNoKey()));
  model::Machine again = Machine("again");
  // A secret that cannot be sealed fails the whole create; it is not stored in plain as a
  // fallback.
  again.Settings = {{"apiKey", "k"}};
  kel::Err e = inTx([&](Tx& tx) { return CreateMachine(ctx, tx, again).err(); });
  EXPECT_EQ(e.Text(), "encrypt setting apiKey: secretbox: no key");
}

TEST_F(Machines, OneUnreadableSecretDoesNotHideTheOtherMachines) {
  model::Machine a = Machine("alpha"), b = Machine("bravo"), c = Machine("charlie");
  b.Settings = {{"password", "pw"}, {"host", "h"}};
  const int64_t ida = create(a), idb = create(b), idc = create(c);
  // The server secret changed: bravo's sealed password cannot be opened any more.
  SetMachineSecretKey("another-session-secret-of-32-characters!!");

  auto enabled = ListEnabledMachines(ctx, pool());
  ASSERT_TRUE(enabled) << enabled.err().Text();
  ASSERT_EQ(enabled->Machines.size(), 2u);
  EXPECT_EQ(enabled->Machines[0].ID, ida);
  EXPECT_EQ(enabled->Machines[1].ID, idc);
  ASSERT_EQ(enabled->Unreadable.size(), 1u);
  EXPECT_EQ(enabled->Unreadable[0].ID, idb);
  EXPECT_EQ(enabled->Unreadable[0].Name, "bravo");
  const auto* bad = As<SettingUnreadable>(enabled->Unreadable[0].Err);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Key, "password");
  EXPECT_TRUE(Is(enabled->Unreadable[0].Err, secretbox::ErrWrongKey()));

  // The list treats the same damage differently from ListEnabledMachines: bravo keeps its place
  // among the three rows, loses only the password from Settings and carries the error text, so it
  // can still be shown and repaired.
  auto list = ListMachines(ctx, pool(), std::nullopt, false);
  ASSERT_TRUE(list) << list.err().Text();
  ASSERT_EQ(list->size(), 3u);
  const MachineSummary& sb = (*list)[1];
  EXPECT_EQ(sb.Name, "bravo");
  EXPECT_EQ(sb.SettingsError, enabled->Unreadable[0].Err.Text());
  EXPECT_EQ(sb.Settings, (std::map<std::string, std::string>{{"host", "h"}}));
  EXPECT_TRUE((*list)[0].SettingsError.empty());
  const std::string json = JSON(sb);
  EXPECT_NE(json.find(",\"tagCount\":0,\"settingsError\":\"machine bravo, setting password: "),
            std::string::npos)
      << json;

  // Saving the setting again under the current secret heals the machine.
  model::Machine fix = get(ida);
  fix.ID = idb;
  fix.Name = "bravo";
  fix.Settings = {{"password", "new"}, {"host", "h"}};
  ASSERT_FALSE(inTx([&](Tx& tx) { return UpdateMachineFields(ctx, tx, fix); }));
  enabled = ListEnabledMachines(ctx, pool());
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->Machines.size(), 3u);
  EXPECT_TRUE(enabled->Unreadable.empty());
}

TEST_F(Machines, SealMachineSecretsRewritesOnlyMachinesWithPlainSecrets) {
  const auto box = secretbox::Box::New(kSecret, secretbox::kPurposeMachineSettings);
  const std::string sealed = *box.Seal("s");
  struct Row {
    std::string name, settings;
    bool rewritten;
  };
  // two_plain holds two plain secrets (password and community) beside an ordinary host; one_plain
  // mixes a plain secret (headers) with a sealed one. The other two have nothing to seal, because
  // an empty secret and an already sealed one both count as done.
  std::vector<Row> rows = {
      {"two_plain", R"({"password":"p","community":"public","host":"h"})", true},
      {"empty_and_sealed", R"({"password":"","token":")" + sealed + R"("})", false},
      {"no_secrets", R"({"host":"h"})", false},
      {"one_plain", R"({"headers":"X-Key: 1","token":")" + sealed + R"("})", true},
  };
  // Inserted by SQL because CreateMachine would seal the secrets and leave nothing to convert.
  for (const auto& r : rows)
    exec(
        "INSERT INTO machines (name, protocol, ip, settings) VALUES ($1, 'modbus_tcp', 'x', "
        "$2::jsonb)",
        {r.name, r.settings});

  // Without a box the call succeeds with 0 and does not fail, so it can run on a server that has
  // no session secret.
  SetMachineSecretKey("");
  auto none = SealMachineSecrets(ctx, pool());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  SetMachineSecretKey(kSecret);
  auto n = SealMachineSecrets(ctx, pool());
  ASSERT_TRUE(n) << n.err().Text();
  // Counts machines and not settings: two_plain has two values sealed but adds one.
  EXPECT_EQ(*n, 2);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string now =
        scalar<std::string>("SELECT settings::text FROM machines WHERE name = $1", {r.name});
    if (!r.rewritten) {
      // jsonb has its own key order and spacing, so the original text is passed through jsonb as
      // well before the two are compared.
      EXPECT_EQ(now, scalar<std::string>("SELECT $1::jsonb::text", {r.settings}));
      continue;
    }
    // The quotes keep the search for the value p from matching the start of the key "password".
    EXPECT_EQ(now.find("\"p\""), std::string::npos);
    EXPECT_EQ(now.find("public"), std::string::npos);
    if (r.settings.find("host") != std::string::npos) {
      EXPECT_NE(now.find("\"host\": \"h\""), std::string::npos) << now;
    }
  }
  auto again = SealMachineSecrets(ctx, pool());
  ASSERT_TRUE(again);
  // A second run finds nothing to do: sealed values are recognised and not sealed again, which
  // makes the call repeatable.
  EXPECT_EQ(*again, 0);
  auto m =
      GetMachine(ctx, pool(), scalar<int64_t>("SELECT id FROM machines WHERE name = 'two_plain'"));
  ASSERT_TRUE(m) << m.err().Text();
  EXPECT_EQ(m->Settings.at("community"), "public");
}

TEST_F(Machines, ListsAndLookups) {
  auto line = CreateLine(ctx, pool(), Line("Packing"));
  ASSERT_TRUE(line);
  model::Machine a = Machine("beta", {Group("g", "coil", 0, 3, {Tag("a", 0, "BOOL")})});
  a.LineID = line->ID;
  // Alpha is disabled, simulated and on its own port, so each lookup below has a reason either to
  // include it or to leave it out.
  model::Machine b = Machine("Alpha");
  b.Enabled = false;
  b.Simulated = true;
  b.Port = 1502;
  model::Machine c = Machine("gamma");
  c.Simulated = c.Internal = true;
  c.UnitID = 7;
  const int64_t ia = create(a), ib = create(b), ic = create(c);

  auto names = [&](std::optional<int64_t> lineID, bool unassigned) {
    std::vector<std::string> out;
    auto l = ListMachines(ctx, pool(), lineID, unassigned);
    EXPECT_TRUE(l) << l.err().Text();
    if (l)
      for (const auto& s : *l) out.push_back(s.Name + ":" + std::to_string(s.TagCount));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(std::nullopt, false), (V{"Alpha:0", "beta:1", "gamma:0"}));
  EXPECT_EQ(names(line->ID, false), (V{"beta:1"}));
  // With unassignedOnly set the line id is ignored, so beta, which is on that line, is missing
  // from the result.
  EXPECT_EQ(names(line->ID, true), (V{"Alpha:0", "gamma:0"}));

  auto enabled = ListEnabledMachines(ctx, pool());
  ASSERT_TRUE(enabled);
  // The disabled Alpha is left out; gamma, though simulated and internal, is included.
  ASSERT_EQ(enabled->Machines.size(), 2u);
  EXPECT_EQ(enabled->Machines[0].ID, ia);
  ASSERT_EQ(enabled->Machines[0].Groups.size(), 1u);
  EXPECT_EQ(enabled->Machines[0].Groups[0].Tags.size(), 1u);
  EXPECT_EQ(enabled->Machines[0].LineName, "Packing");
  EXPECT_EQ(enabled->Machines[1].ID, ic);

  struct Avail {
    std::string name;
    int64_t ignore;
    bool free;
  };
  // The ignored id lets a machine keep its own name: "alpha" is free for Alpha itself. "Beta"
  // stays taken because ignoring gamma does not hide beta, and id 0 ignores no machine.
  for (const auto& c : std::vector<Avail>{
           {"ALPHA", 0, false}, {"alpha", ib, true}, {"delta", 0, true}, {"Beta", ic, false}}) {
    auto r = NameAvailable(ctx, pool(), c.name, c.ignore);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.free) << c.name;
  }

  auto sims = ListSimulatedMachines(ctx, pool());
  ASSERT_TRUE(sims);
  // Only the simulated flag counts here, so Alpha is listed although it is disabled.
  ASSERT_EQ(sims->size(), 2u);
  EXPECT_EQ((*sims)[0].ID, ib);
  EXPECT_EQ((*sims)[0].Port, 1502);
  EXPECT_FALSE((*sims)[0].Internal);
  EXPECT_TRUE((*sims)[1].Internal);

  // Same ip text, port and unit id, whatever the protocol; the machine itself is left out.
  model::Machine d = Machine("delta"), e = Machine("echo"), f = Machine("foxtrot");
  e.Protocol = "s7";
  f.UnitID = 2;
  create(d);
  const int64_t ie = create(e);
  create(f);
  model::Machine probe = get(ie);
  auto same = SameEndpoint(ctx, pool(), probe);
  ASSERT_TRUE(same);
  // Beta and delta share echo's address, port and unit id, and echo's s7 protocol makes no
  // difference. Alpha drops out by its port 1502, gamma by unit id 7 and foxtrot by unit id 2.
  EXPECT_EQ(*same, (V{"beta", "delta"}));
}

TEST_F(Machines, UpdateMachineFieldsKeepsProtocolFlagsAndLayout) {
  model::Machine m = Machine("orig", {Group("g", "holding_register", 0, 9, {Tag("t", 0)})});
  m.Simulated = true;
  const int64_t id = create(m);
  model::Machine u = get(id);
  const core::WallTime before = u.UpdatedAt;
  u.Name = "renamed";
  // Protocol, Simulated, Internal and the cleared Groups are changes the update must ignore. The
  // checks after the re-read expect the stored values of all four, beside the new name, port, scan
  // time and description.
  u.Protocol = "s7";
  u.Simulated = false;
  u.Internal = true;
  u.Port = 0;
  u.ScanMs = 250;
  u.Description = "new";
  u.Groups.clear();
  ASSERT_FALSE(inTx([&](Tx& tx) { return UpdateMachineFields(ctx, tx, u); }));
  model::Machine got = get(id);
  EXPECT_EQ(got.Name, "renamed");
  EXPECT_EQ(got.Protocol, "modbus_tcp");
  EXPECT_TRUE(got.Simulated);
  EXPECT_FALSE(got.Internal);
  EXPECT_EQ(got.Port, 502);
  EXPECT_EQ(got.ScanMs, 250);
  EXPECT_EQ(got.Description, "new");
  EXPECT_EQ(got.Groups.size(), 1u);
  // The comparison is strict, so the update has to stamp a later time and not merely keep the one
  // from the create.
  EXPECT_GT(got.UpdatedAt, before);

  create(Machine("other"));
  u.Name = "OTHER";
  EXPECT_TRUE(IsConflict(inTx([&](Tx& tx) { return UpdateMachineFields(ctx, tx, u); }),
                         "VALIDATION_FAILED", "name", "Name already taken"));
  u.Name = "renamed";
  u.LineID = 4242;
  EXPECT_TRUE(IsConflict(inTx([&](Tx& tx) { return UpdateMachineFields(ctx, tx, u); }),
                         "VALIDATION_FAILED", "lineId", "This line does not exist"));
  // The missing line would be refused as well, so it is cleared to leave the unknown id as the
  // only reason for a failure.
  u.LineID.reset();
  u.ID = id + 1000;
  EXPECT_TRUE(Is(UpdateMachineFields(ctx, pool(), u), NotFound()));
}

TEST_F(Machines, DeleteGuardsLoggedAndPageWrittenTags) {
  auto make = [&](std::string name) {
    return create(Machine(name, {Group("g", "holding_register", 0, 9,
                                       {Tag("temp", 0), Tag("speed", 1), Tag("free", 2)})}));
  };
  const int64_t logged = make("logged"), written = make("written"), plain = make("plain");
  // log_b is created before log_a, and temp comes before speed in the group, so the sorted names
  // in the refusal cannot be an accident of creation or address order. The tag "free" is in no
  // table and must not be mentioned.
  table("log_b", {tagID(logged, "speed")});
  const int64_t logA = table("log_a", {tagID(logged, "temp"), tagID(logged, "speed")});
  page("Overview", {{tagID(written, "speed"), R"({"value":1})"}});

  kel::Err e = inTx([&](Tx& tx) { return DeleteMachine(ctx, tx, logged, false); });
  EXPECT_TRUE(IsConflict(e, "TAG_IN_USE", "",
                         "These tags are stored in data tables. Remove them from the tables "
                         "first: speed (log_a, log_b); temp (log_a)"));
  EXPECT_EQ(As<Conflict>(e)->Details,
            fmt::format(R"([{{"tagId":{},"tagName":"speed","tables":["log_a","log_b"]}},)"
                        R"({{"tagId":{},"tagName":"temp","tables":["log_a"]}}])",
                        tagID(logged, "speed"), tagID(logged, "temp")));

  // force lifts only the guard for data tables; a tag that a published page writes blocks the
  // delete either way.
  for (bool force : {false, true}) {
    e = inTx([&](Tx& tx) { return DeleteMachine(ctx, tx, written, force); });
    EXPECT_TRUE(IsConflict(e, "TAG_IN_USE_BY_PAGES", "",
                           "Published pages write these tags with the current settings. Edit "
                           "and republish those pages first: speed (page Overview)"))
        << force;
  }

  // The same machine that was refused above now goes. Its table columns stay behind, so what was
  // logged keeps its place: both are still listed, but without a tag, inactive and with no machine
  // name.
  ASSERT_FALSE(inTx([&](Tx& tx) { return DeleteMachine(ctx, tx, logged, true); }));
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM machines WHERE id = $1", {logged}), 0);
  auto t = GetDataTable(ctx, pool(), logA, false);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Columns.size(), 2u);
  for (const auto& c : t->Columns) {
    EXPECT_FALSE(c.TagID.has_value());
    EXPECT_FALSE(c.Active);
    EXPECT_EQ(c.MachineName, "");
  }

  ASSERT_FALSE(inTx([&](Tx& tx) { return DeleteMachine(ctx, tx, plain, false); }));
  // The groups have to go with the machine.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM register_groups WHERE machine_id = $1", {plain}),
            0);
  EXPECT_TRUE(Is(DeleteMachine(ctx, pool(), plain, false), NotFound()));
}

TEST_F(Machines, TagsInUseAndPageWritesForTags) {
  const int64_t m =
      create(Machine("mach1", {Group("g", "holding_register", 0, 9, {Tag("b", 0), Tag("a", 1)})}));
  const int64_t a = tagID(m, "a"), b = tagID(m, "b");
  // An empty id list must give an empty result and not an SQL error; the two real ids show the
  // same for tags that nothing refers to yet.
  for (const auto& ids : std::vector<std::vector<int64_t>>{{}, {a, b}}) {
    auto u = TagsInUse(ctx, pool(), ids);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->empty());
    auto w = PageWritesForTags(ctx, pool(), ids);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->empty());
  }
  const int64_t t = table("tbl", {b});
  exec("UPDATE data_table_columns SET active = false WHERE data_table_id = $1", {t});
  auto u = TagsInUse(ctx, pool(), {a, b});
  ASSERT_TRUE(u);
  ASSERT_EQ(u->size(), 1u);  // inactive columns count too
  EXPECT_EQ((*u)[0].TagName, "b");

  // Zeta is created first, yet Alpha's writes must come first, since the order is by page name.
  // Within Alpha, c1 writes b and c2 writes a, so the component id decides and not the order of
  // the ids passed in.
  const int64_t zeta = page("Zeta", {{a, R"({"min":0})"}});
  const int64_t alpha = page("Alpha", {{b, "{}"}, {a, R"({"value":3})"}});
  auto w = PageWritesForTags(ctx, pool(), {a, b});
  ASSERT_TRUE(w) << w.err().Text();
  ASSERT_EQ(w->size(), 3u);
  EXPECT_EQ((*w)[0].PageID, alpha);
  EXPECT_EQ((*w)[0].ComponentID, "c1");
  EXPECT_EQ((*w)[0].TagName, "b");
  EXPECT_EQ((*w)[1].ComponentID, "c2");
  // The space after the colon is jsonb's own text form, so the limits come back equal in meaning
  // but not byte for byte as sent.
  EXPECT_EQ((*w)[1].Constraints, R"({"value": 3})");
  EXPECT_EQ((*w)[2].PageID, zeta);
  EXPECT_EQ((*w)[2].Op, "value");
}

TEST_F(Machines, TagPickerList) {
  auto l1 = CreateLine(ctx, pool(), Line("Second"));
  auto l0 = CreateLine(ctx, pool(), Line("First"));
  ASSERT_TRUE(l1 && l0);
  // First is created after Second and moved ahead by this update, so the expected list cannot come
  // from creation order.
  ASSERT_TRUE(UpdateLine(ctx, pool(), Line("First", l0->ID, 0)));

  // The names probe the LIKE escaping: an unescaped "_" in "a_b" would also match axb, and an
  // unescaped "%" in "50%" would match rate_50pct.
  model::Tag pct = Tag("rate_50pct", 0), under = Tag("a_b", 1), axb = Tag("axb", 2);
  pct.Scale = 2;
  model::Tag flag = Tag("flag", 0, "BOOL");
  flag.Writable = true;
  model::Machine based =
      Machine("based", {Group("coils", "coil", 0, 9, {flag}),
                        Group("inputs", "input_register", 0, 9, {pct, under, axb})});
  based.AddressBase = 1;
  based.LineID = l1->ID;
  model::Tag own = Tag("own", 0);
  own.Writable = true;
  model::Machine rest = Machine("restapi", {Group("items", "items", 0, 0, {Tag("item", 0)})});
  rest.Protocol = "rest";
  model::Tag z = Tag("z", 5), kept = Tag("kept", 6), square = Tag("square", 7);
  z.Writable = square.Writable = true;
  // The value appears twice in this formula, so a written number cannot be turned back through it.
  // The tag is marked writable and must still be missing from the writable list.
  square.Formula = "{value} * {value}";
  model::Machine early =
      Machine("early", {Group("h", "holding_register", 0, 9, {z, kept, square})});
  early.LineID = l0->ID;
  model::Machine loose = Machine("loose", {Group("h", "holding_register", 0, 9, {own})});
  loose.Simulated = loose.Internal = true;
  const int64_t ib = create(based);
  create(rest);
  create(early);
  create(loose);
  table("logged", {tagID(ib, "axb")});

  auto list = [&](int64_t machine, std::optional<int64_t> line, bool unassigned, std::string search,
                  bool writable) {
    std::vector<std::string> out;
    auto r = ListTags(ctx, pool(), machine, line, unassigned, search, writable);
    EXPECT_TRUE(r) << r.err().Text();
    if (r)
      for (const auto& t : *r) out.push_back(t.FullName);
    return out;
  };
  using V = std::vector<std::string>;
  // Lines by sort order, machines without a line last.
  EXPECT_EQ(list(0, std::nullopt, false, "", false),
            (V{"early.z", "early.kept", "early.square", "based.flag", "based.rate_50pct",
               "based.a_b", "based.axb", "loose.own", "restapi.item"}));
  // "%" and "_" are plain characters of the search.
  EXPECT_EQ(list(0, std::nullopt, false, "50", false), (V{"based.rate_50pct"}));
  EXPECT_EQ(list(0, std::nullopt, false, "50%", false), V{});
  EXPECT_EQ(list(0, std::nullopt, false, "A_B", false), (V{"based.a_b"}));
  // No tag name contains this text; the match comes from the machine name restapi, again ignoring
  // case.
  EXPECT_EQ(list(0, std::nullopt, false, "RESTA", false), (V{"restapi.item"}));
  EXPECT_EQ(list(ib, std::nullopt, false, "", false).size(), 4u);
  EXPECT_EQ(list(0, l0->ID, false, "", false), (V{"early.z", "early.kept", "early.square"}));
  EXPECT_EQ(list(0, std::nullopt, true, "", false), (V{"loose.own", "restapi.item"}));
  // Coils and holding registers their own setting makes writable, through a formula a
  // write can be turned back through; an internal machine's own flag; never a read-only
  // protocol's items.
  EXPECT_EQ(list(0, std::nullopt, false, "", true), (V{"early.z", "based.flag", "loose.own"}));

  auto r = ListTags(ctx, pool(), ib, std::nullopt, false, "", false);
  ASSERT_TRUE(r);
  // The positions used below follow the order of the full list: flag, rate_50pct, a_b, axb.
  const PickerTag& f = (*r)[0];
  EXPECT_EQ(f.Address, 1);  // stored 0, base 1
  EXPECT_EQ(f.LineName, "Second");
  EXPECT_EQ(f.RegisterType.Name(), "coil");
  EXPECT_TRUE((*r)[1].Scaled);
  EXPECT_FALSE((*r)[2].Scaled);
  EXPECT_EQ((*r)[3].Tables, V{"logged"});
  EXPECT_TRUE((*r)[2].Tables.empty());
  // Pins the field names and their order in the JSON. The address is 3 because axb is stored at 2
  // and the machine counts from 1.
  EXPECT_EQ(JSON((*r)[3]),
            fmt::format(R"({{"id":{},"name":"axb","fullName":"based.axb","machineId":{},)"
                        R"("machineName":"based","lineId":{},"lineName":"Second",)"
                        R"("groupId":{},"registerType":"input_register","address":3,)"
                        R"("dataType":"INT16","scaled":false,"unit":"","tables":["logged"]}})",
                        (*r)[3].ID, ib, l1->ID, (*r)[3].GroupID));
}

TEST_F(Machines, InternalValuesKeepTheTimeOfTheLastChange) {
  model::Machine m = Machine(
      "internal", {Group("h", "holding_register", 0, 9, {Tag("a", 0), Tag("b", 1, "STRING")})});
  m.Simulated = m.Internal = true;
  const int64_t id = create(m),
                other = create(Machine("other", {Group("h", "coil", 0, 1, {Tag("c", 0, "BOOL")})}));
  const int64_t a = tagID(id, "a"), b = tagID(id, "b"), c = tagID(other, "c");
  // Values are JSON texts keyed by tag id, so a string carries its own quotes. One call may cover
  // tags of several machines, here a and b of one and c of another.
  ASSERT_FALSE(SaveInternalValues(ctx, pool(), {{a, "1.5"}, {b, R"("on")"}, {c, "true"}}));
  auto first =
      scalar<core::WallTime>("SELECT updated_at FROM internal_values WHERE tag_id = $1", {a});
  std::this_thread::sleep_for(5ms);  // now() must move on between the two saves
  // 1.5 and 1.50 are the same JSON number, so saving a again must leave its time alone, while b
  // really changes and must get a new one.
  ASSERT_FALSE(SaveInternalValues(ctx, pool(), {{a, "1.50"}, {b, R"("off")"}}));
  EXPECT_EQ(scalar<core::WallTime>("SELECT updated_at FROM internal_values WHERE tag_id = $1", {a}),
            first);
  EXPECT_GT(scalar<core::WallTime>("SELECT updated_at FROM internal_values WHERE tag_id = $1", {b}),
            first);
  auto vals = InternalValues(ctx, pool(), id);
  ASSERT_TRUE(vals);
  // a still reads 1.5, so the equal value did not replace the stored text, and c is absent because
  // it belongs to the other machine.
  EXPECT_EQ(*vals, (InternalValueMap{{a, "1.5"}, {b, R"("off")"}}));
  // Text that is not valid JSON is reported as a failure of the save.
  EXPECT_TRUE(SaveInternalValues(ctx, pool(), {{a, "not json"}}));
}

}  // namespace
}  // namespace kel::store
