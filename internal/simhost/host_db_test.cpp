// The host against PostgreSQL: which machines start at server start, moving a machine
// whose port is taken, and retentive values across restarts of the server.
#include <gtest/gtest.h>

#include <set>

#include "internal/pgtest/pgtest.hpp"
#include "internal/simhost/host.hpp"
#include "internal/simhost/storage.hpp"
#include "internal/simhost/testutil_test.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::simhost {
namespace {

using namespace kel::simhost::testing;

// The machine list from the machines table; configurations as the test sets them.
struct TableMachines final : Machines {
  Result<std::vector<SimulatedMachine>> Simulated(const core::Context& ctx, store::Q& q) override {
    auto rows = q.Query(ctx,
                        "SELECT id, name, port, internal FROM machines WHERE simulated "
                        "ORDER BY id");
    if (!rows) return rows.err();
    std::vector<SimulatedMachine> out;
    while (rows->Next()) {
      SimulatedMachine m;
      if (Err e = rows->Scan(m.ID, m.Name, m.Port, m.Internal)) return e;
      out.push_back(m);
    }
    // Tells a loop that ended on a failure from one that ran out of rows.
    if (Err e = rows->Error()) return e;
    // Added after the table's rows, so EnsureAll reaches an extra machine last.
    for (const auto& m : extra) out.push_back(m);
    return out;
  }
  Result<model::Machine> Get(const core::Context&, store::Q&, int64_t id) override {
    if (failGet) return Err::New("load failed");
    auto it = configs.find(id);
    if (it == configs.end()) return store::NotFound();
    return it->second;
  }

  std::map<int64_t, model::Machine> configs;
  std::vector<SimulatedMachine> extra;  // listed but not in the table
  bool failGet = false;
};

// Hosts made by host() keep references to the machines and the clock below. That holds because a
// test's local hosts are destroyed before its fixture.
class HostDB : public pgtest::DBTest {
 protected:
  std::unique_ptr<Host> host(bool enabled) { return New(logs.logger(), enabled, machines, clock); }

  int64_t addMachine(const std::string& name, int64_t port, bool internal, bool simulated = true) {
    int64_t id = 0;
    auto r = pool().QueryRow(ctx,
                             "INSERT INTO machines (name, protocol, ip, port, simulated, internal) "
                             "VALUES ($1, 'modbus_tcp', '127.0.0.1', $2, $3, $4) RETURNING id",
                             {name, port, simulated, internal});
    // An Err converts to true when it holds an error, so EXPECT_FALSE means success here and
    // throughout the file.
    EXPECT_FALSE(r.Scan(id)) << name;
    return id;
  }

  // Stores the tags (ids are filled in) and makes the machine's configuration.
  model::Machine addInternal(const std::string& name, int64_t port, std::vector<model::Tag> tags) {
    const int64_t id = addMachine(name, port, true);
    int64_t group = 0;
    // The tags below need a group to belong to. Its range 0 to 99 covers the addresses these tests
    // use.
    EXPECT_FALSE(pool()
                     .QueryRow(ctx,
                               "INSERT INTO register_groups (machine_id, register_type, "
                               "start_address, end_address) VALUES ($1, 'holding_register', 0, "
                               "99) RETURNING id",
                               {id})
                     .Scan(group));
    // Taken by reference so that the id from RETURNING lands in the tag itself. The configuration
    // made from these tags then carries the same ids as the rows, which saved values are keyed by.
    for (auto& t : tags) {
      EXPECT_FALSE(pool()
                       .QueryRow(ctx,
                                 "INSERT INTO tags (group_id, machine_id, name, address, "
                                 "data_type, string_length) VALUES ($1, $2, $3, $4, $5, $6) "
                                 "RETURNING id",
                                 {group, id, t.Name, t.Address, t.DataType.Name(), t.StringLength})
                       .Scan(t.ID))
          << t.Name;
    }
    model::Machine m = internalMachine(id, std::move(tags));
    m.Name = name;
    m.Port = port;
    // Makes Get answer this machine; an id without an entry here is answered with NotFound.
    machines.configs[id] = m;
    return m;
  }

  // Reads the column directly, so a test sees what the host stored and not what it believes.
  int64_t storedPort(int64_t id) {
    int64_t port = 0;
    EXPECT_FALSE(pool().QueryRow(ctx, "SELECT port FROM machines WHERE id = $1", {id}).Scan(port));
    return port;
  }

  // Reads the saved values as JSON text by tag id. A failed read marks the test as failed and
  // gives an empty map.
  ValueMap saved(int64_t machineID) {
    auto v = InternalValues(ctx, pool(), machineID);
    EXPECT_TRUE(v) << v.err().Text();
    return v ? *v : ValueMap{};
  }

  LogLines logs;
  TableMachines machines;
  core::ManualClock clock;
};

// Each case starts four machines' worth of rows and checks which get a simulator. A setting that
// cannot be read counts as no demo plant, so the demo machine then starts like any internal one.
TEST_F(HostDB, TheSwitchAndTheDemoPlantDecideWhatStarts) {
  struct Case {
    const char* name;
    bool enabled;
    const char* setting;  // JSON of "demo_plant"; null: none
    bool simulated, internal, demoInternal;
  } cases[] = {
      {"switch off, demo plant listed", false, R"({"machineIds":[DEMO]})", false, true, false},
      {"switch off, no demo plant", false, nullptr, false, true, true},
      {"switch off, demo plant unreadable", false, R"({"machineIds":"DEMO"})", false, true, true},
      {"switch off, demo plant not an object", false, R"([DEMO])", false, true, true},
      {"switch on, demo plant listed", true, R"({"machineIds":[DEMO]})", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the machines and the setting of the case before must go
    // first.
    ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM machines"));
    ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM settings WHERE key = 'demo_plant'"));
    const int64_t sim = addMachine("simulated", freePort(), false);
    const int64_t internal = addInternal("internal", freePort(), {}).ID;
    const int64_t demo = addInternal("demo", freePort(), {}).ID;
    // Not marked simulated, so it must stay off in every case, even with the switch on.
    const int64_t real = addMachine("real", freePort(), false, false);
    if (c.setting) {
      std::string json = c.setting;
      // The id is known only after the insert, so DEMO is replaced here. With id 7 the first case
      // becomes {"machineIds":[7]}, while the unreadable one holds the string "7" where a list
      // belongs.
      json.replace(json.find("DEMO"), 4, std::to_string(demo));
      ASSERT_FALSE(store::PutSetting(ctx, pool(), "demo_plant", json));
    }
    auto h = host(c.enabled);
    Ensured e = h->EnsureAll(ctx, pool());
    ASSERT_FALSE(e.Error) << e.Error.Text();
    EXPECT_TRUE(e.Moved.empty());
    EXPECT_EQ(h->Running(sim), c.simulated);
    EXPECT_EQ(h->Running(internal), c.internal);
    EXPECT_EQ(h->Running(demo), c.demoInternal);
    EXPECT_FALSE(h->Running(real));
    EXPECT_EQ(refuses(storedPort(internal)), !c.internal) << "started on its stored port";
    EXPECT_FALSE(h->Close(ctx, pool()));
  }
}

TEST_F(HostDB, AMachineWhosePortIsTakenMovesAndKeepsItsNewPort) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  // Binding to port 0 takes a free port, and the acceptor holds it until the test ends, so the
  // host cannot use it.
  asio::ip::tcp::acceptor other(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const int64_t taken = other.local_endpoint().port();
  // Asked for while the acceptor holds its port, so the two machines get different ones.
  const int64_t free = freePort();
  const int64_t moved = addMachine("moved", taken, false);
  const int64_t stays = addMachine("stays", free, false);

  auto h = host(true);
  Ensured e = h->EnsureAll(ctx, pool());
  ASSERT_FALSE(e.Error) << e.Error.Text();
  EXPECT_EQ(e.Moved, std::vector<int64_t>{moved});
  const int64_t now = storedPort(moved);
  EXPECT_NE(now, taken);
  EXPECT_FALSE(refuses(now)) << "the machine answers on the port stored for it";
  EXPECT_EQ(storedPort(stays), free);
  const std::string warn = logs.find("port of a simulated machine is taken; moving it");
  EXPECT_NE(warn.find(R"("machine":"moved")"), std::string::npos) << warn;
  EXPECT_NE(warn.find(fmt::format(R"("port":{})", taken)), std::string::npos) << warn;

  const size_t started = logs.countOf("simulated machine started");
  EXPECT_EQ(started, 2u);
  e = h->EnsureAll(ctx, pool());
  ASSERT_FALSE(e.Error);
  EXPECT_TRUE(e.Moved.empty()) << "a second pass starts nothing and moves nothing";
  EXPECT_EQ(logs.countOf("simulated machine started"), started);
  EXPECT_FALSE(h->Close(ctx, pool()));

  // At the next start the stored port is free again and is kept.
  auto again = host(true);
  // A new host has empty tables, so the port it uses can only come from the database.
  e = again->EnsureAll(ctx, pool());
  ASSERT_FALSE(e.Error);
  EXPECT_TRUE(e.Moved.empty());
  EXPECT_FALSE(refuses(now));
  EXPECT_FALSE(again->Close(ctx, pool()));
}

TEST_F(HostDB, EnsureAllStopsAtTheFirstFailureWithTheIdsMovedSoFar) {
  // The first machine moves (its stored port is 0), the second cannot store its port.
  const int64_t first = addMachine("first", 1, false);
  // The row went in with port 1 because of this check; with it dropped, the port can be set to 0,
  // which forces a move.
  ASSERT_TRUE(pool().Exec(ctx, "ALTER TABLE machines DROP CONSTRAINT machines_port_check"));
  ASSERT_TRUE(pool().Exec(ctx, "UPDATE machines SET port = 0 WHERE id = $1", {first}));
  // Has no row in the table, so storing its new port finds nothing to update and answers NotFound.
  // It is listed after the first machine, which has moved by then.
  machines.extra.push_back({999999, "ghost", 0, false});
  auto h = host(true);
  Ensured e = h->EnsureAll(ctx, pool());
  EXPECT_TRUE(Is(e.Error, store::NotFound())) << e.Error.Text();
  // The earlier move is reported in spite of the error, so a caller can still reload that
  // machine's connection.
  EXPECT_EQ(e.Moved, std::vector<int64_t>{first});
  EXPECT_TRUE(h->Running(first));
  EXPECT_FALSE(h->Running(999999)) << "a port that cannot be stored closes the new simulator";

  // Loading an internal machine fails: its simulator stays, without generators.
  machines.extra.clear();
  // The starting value 4 is there to be missed: reading 0 further down shows that no generator was
  // installed.
  const model::Machine m =
      addInternal("broken", freePort(), {tag(0, "a", 0, "INT16", memory("4"))});
  machines.failGet = true;
  e = h->EnsureAll(ctx, pool());
  EXPECT_EQ(e.Error.Text(), "load failed");
  EXPECT_TRUE(h->Running(m.ID));
  auto cl = connect(m.Port);
  ASSERT_TRUE(cl);
  EXPECT_EQ(read(*cl, m.Groups[0].Tags[0]), decode::Value(int64_t{0}));
  // The host never got as far as remembering a configuration for this machine, so there are no
  // tags to save from.
  EXPECT_FALSE(h->Close(ctx, pool())) << "an unconfigured machine saves nothing";
  EXPECT_TRUE(saved(m.ID).empty());
}

// The values a client wrote to the tags of an internal machine.
struct Written {
  // All four differ from the values a fresh machine starts with (0.0, 5, "none" and false), so a
  // read shows which of the two a tag holds.
  decode::Value level = 12.5;
  decode::Value count = int64_t{9};
  decode::Value note = "abc";
  decode::Value flag = true;
};

// One internal machine with three retentive memory tags, a memory tag that is not retentive, and a
// retentive tag that is not memory, so both halves of the rule for saving are covered.
class Retentive : public HostDB {
 protected:
  void SetUp() override {
    HostDB::SetUp();
    if (HasFatalFailure()) return;  // no database: the test fails instead of crashing
    model::Simulation wave;
    wave.Pattern = "sine";
    wave.Min = 0;
    wave.Max = 10;
    wave.PeriodS = 60;
    wave.Retentive = true;
    model::Tag flag = tag(0, "flag", 7, "BOOL", memory("", true));
    flag.BitIndex = 3;
    // The tags do not overlap: level fills words 0 and 1, count word 2, note words 3 to 6, flag is
    // bit 3 of word 7, and wave begins at 8.
    m = addInternal(
        "mixer", freePort(),
        {tag(0, "level", 0, "FLOAT32", memory("", true)), tag(0, "count", 2, "INT16", memory("5")),
         tag(0, "note", 3, "STRING", memory(R"("none")", true), 8), flag,
         tag(0, "wave", 8, "FLOAT32", wave)});
  }
  // Indexes follow the list in SetUp: 0 level, 1 count, 2 note, 3 flag, 4 wave.
  const model::Tag& t(size_t i) const { return m.Groups[0].Tags[i]; }

  // A server run: the host starts the machine and a client writes w.
  std::unique_ptr<Host> runAndWrite(const Written& w) {
    // The switch can stay off, since internal machines start either way.
    auto h = host(false);
    Ensured e = h->EnsureAll(ctx, pool());
    EXPECT_FALSE(e.Error) << e.Error.Text();
    auto cl = connect(m.Port);
    EXPECT_TRUE(cl);
    if (!cl) return h;
    write(*cl, t(0), w.level);
    write(*cl, t(1), w.count);
    write(*cl, t(2), w.note);
    write(*cl, t(3), w.flag);
    return h;
  }

  // Close saves the values and frees the port before the second host starts on it. The new host
  // shares no memory with the old one, so restored values must come from the database.
  std::unique_ptr<platform::modbus::ModbusClient> restart(std::unique_ptr<Host>& h) {
    EXPECT_FALSE(h->Close(ctx, pool()));
    h = host(false);
    Ensured e = h->EnsureAll(ctx, pool());
    EXPECT_FALSE(e.Error) << e.Error.Text();
    return connect(m.Port);
  }

  model::Machine m;
};

// Nothing has been saved for this machine yet, so every tag must show its configured start.
TEST_F(Retentive, FreshMachineStartsFromItsStartingValues) {
  auto h = host(false);
  ASSERT_FALSE(h->EnsureAll(ctx, pool()).Error);
  auto cl = connect(m.Port);
  ASSERT_TRUE(cl);
  EXPECT_EQ(read(*cl, t(0)), decode::Value(0.0));
  EXPECT_EQ(read(*cl, t(1)), decode::Value(int64_t{5}));
  EXPECT_EQ(read(*cl, t(2)), decode::Value("none"));
  EXPECT_EQ(read(*cl, t(3)), decode::Value(false));
  EXPECT_FALSE(h->Close(ctx, pool()));
}

TEST_F(Retentive, ValuesSurviveAnOrderlyStopWithoutABackgroundSave) {
  auto h = runAndWrite(Written{});
  // No SaveRetentive call: the stop alone must keep the values.
  auto cl = restart(h);
  ASSERT_TRUE(cl);
  EXPECT_EQ(read(*cl, t(0)), decode::Value(12.5));
  EXPECT_EQ(read(*cl, t(1)), decode::Value(int64_t{5})) << "not retentive: starts again";
  EXPECT_EQ(read(*cl, t(2)), decode::Value("abc"));
  EXPECT_EQ(read(*cl, t(3)), decode::Value(true));

  // The wave tag is missing although it is marked retentive, because its pattern is not memory.
  // Values are kept as JSON, hence the quotes inside the text value.
  const ValueMap v = saved(m.ID);
  EXPECT_EQ(v, (ValueMap{{t(0).ID, "12.5"}, {t(2).ID, R"("abc")"}, {t(3).ID, "true"}}))
      << "only retentive memory tags are saved";
  EXPECT_FALSE(h->Close(ctx, pool()));
}

TEST_F(Retentive, SaveRetentiveStoresCurrentValuesAndTouchesNothingUnchanged) {
  auto h = runAndWrite(Written{});
  ASSERT_FALSE(h->SaveRetentive(ctx, pool()));
  EXPECT_EQ(saved(m.ID).at(t(0).ID), "12.5");
  core::WallTime first{};
  ASSERT_FALSE(
      pool()
          .QueryRow(ctx, "SELECT updated_at FROM internal_values WHERE tag_id = $1", {t(0).ID})
          .Scan(first));
  // Lets the database clock move on, so a row written again would show a later time.
  ASSERT_TRUE(pool().Exec(ctx, "SELECT pg_sleep(0.01)"));
  ASSERT_FALSE(h->SaveRetentive(ctx, pool()));
  core::WallTime second{};
  ASSERT_FALSE(
      pool()
          .QueryRow(ctx, "SELECT updated_at FROM internal_values WHERE tag_id = $1", {t(0).ID})
          .Scan(second));
  EXPECT_EQ(first, second) << "an unchanged value keeps the time of its change";

  // A tag deleted meanwhile does not keep the others from being saved.
  ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM internal_values"));
  // The running host still has this tag in its configuration and offers its value to the save,
  // which must skip it and store the other two.
  ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM tags WHERE id = $1", {t(0).ID}));
  ASSERT_FALSE(h->SaveRetentive(ctx, pool()));
  EXPECT_EQ(saved(m.ID), (ValueMap{{t(2).ID, R"("abc")"}, {t(3).ID, "true"}}));

  // The database failing is reported; the simulators are closed all the same.
  ASSERT_TRUE(pool().Exec(ctx, "ALTER TABLE internal_values RENAME TO internal_values_gone"));
  // With the table renamed, the save inside Close has to fail.
  auto cl = connect(m.Port);
  ASSERT_TRUE(cl);
  write(*cl, t(2), "xyz");
  Err err = h->Close(ctx, pool());
  EXPECT_TRUE(err);
  EXPECT_TRUE(refuses(m.Port));
}

TEST_F(Retentive, RestoredValuesSurviveReconfiguringTheMachine) {
  auto h = runAndWrite(Written{});
  // The restart matters: only a host that started tags from saved values has anything to put back
  // when Configure is called.
  auto cl = restart(h);
  ASSERT_TRUE(cl);
  write(*cl, t(2), "later");

  // The machine API configures the stored machine after an edit of another tag.
  model::Machine edited = m;
  // The copy carries the configured starting values, not the restored ones, just as a machine
  // loaded from the store would. Only count differs, going from 5 to 6.
  edited.Groups[0].Tags[1].Simulation->Initial = "6";
  h->Configure(edited);
  EXPECT_EQ(read(*cl, t(0)), decode::Value(12.5));
  // The telling check: the restored start of note is "abc", so reading "later" shows that
  // Configure left the device's current value alone.
  EXPECT_EQ(read(*cl, t(2)), decode::Value("later"));
  EXPECT_EQ(read(*cl, t(3)), decode::Value(true));
  EXPECT_EQ(read(*cl, t(1)), decode::Value(int64_t{6})) << "the edited tag starts again";

  // A tag whose own settings change starts from them.
  edited.Groups[0].Tags[0].Simulation->Initial = "2";
  // Level no longer equals the simulation it was restored over, so its saved 12.5 is dropped and
  // it starts from 2. Note is unchanged and keeps its value.
  h->Configure(edited);
  EXPECT_EQ(read(*cl, t(0)), decode::Value(2.0));
  EXPECT_EQ(read(*cl, t(2)), decode::Value("later"));
  EXPECT_FALSE(h->Close(ctx, pool()));
  EXPECT_EQ(saved(m.ID).at(t(2).ID), R"("later")");
}

TEST_F(Retentive, AStoppedMachineIsNotSaved) {
  auto h = runAndWrite(Written{});
  // Stop drops both the simulator and its configuration, so neither SaveRetentive nor Close finds
  // a tag to read, although a client wrote values.
  h->Stop(m.ID);
  EXPECT_FALSE(h->SaveRetentive(ctx, pool()));
  EXPECT_TRUE(saved(m.ID).empty());
  EXPECT_FALSE(h->Close(ctx, pool()));
  EXPECT_TRUE(saved(m.ID).empty());
}

}  // namespace
}  // namespace kel::simhost
