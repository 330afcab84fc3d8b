// The catalog against a real database: system tags, look-ups in any case, effective
// write permissions, failed and overlapping reloads, and readers during swaps.
#include "internal/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/core/core.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel::catalog {
namespace {

using namespace std::chrono_literals;

template <class T>
std::string JSON(const T& v) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, v);
  return out;
}

// A Q that passes every statement to the pool, optionally failing or stopping at the
// tags query.
class GateQ final : public store::Q {
 public:
  explicit GateQ(store::Q& q) : q_(q) {}
  Result<store::CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                                 const store::Args& args) override {
    return q_.Exec(ctx, sql, args);
  }
  Result<store::Rows> Query(const core::Context& ctx, std::string_view sql,
                            const store::Args& args) override {
    // Counted before the query runs, so a reload that has merely begun to read shows up. This
    // match and the next depend on the SQL text in readMachines and readTags.
    machineQueries += sql.find("FROM machines") != std::string_view::npos;
    if (sql.find("FROM tags") != std::string_view::npos) {
      // The machines query has gone through by now, so Reload has half its data in hand when the
      // error comes.
      if (failTags) return Err::New("tags query failed");
      std::unique_lock l(mu_);
      if (hold) {
        // Reports the stop, then sleeps until Release. Both flags share one condition variable, so
        // each side wakes all waiters and each waiter checks its own flag.
        held = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return !hold; });
      }
    }
    return q_.Query(ctx, sql, args);
  }
  store::RowResult QueryRow(const core::Context& ctx, std::string_view sql,
                            const store::Args& args) override {
    return q_.QueryRow(ctx, sql, args);
  }
  void Release() {
    std::lock_guard l(mu_);
    hold = false;
    cv_.notify_all();
  }
  // Returns at once if held is still set from an earlier stop, as Release clears only hold; a test
  // that stops a second reload has to reset held first.
  void WaitHeld() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return held; });
  }

  std::atomic<bool> failTags{false};
  std::atomic<int> machineQueries{0};
  // Guarded by mu_, except that a test may set them directly while no reload runs.
  bool hold = false, held = false;

 private:
  store::Q& q_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// The helpers write rows straight to the database and touch no Catalog, so nothing shows in a
// snapshot until a test calls Reload.
class CatalogDB : public pgtest::DBTest {
 protected:
  // On a failure ASSERT_TRUE leaves only this helper; the calling test goes on, marked as failed.
  void exec(std::string_view sql, const store::Args& args = {}) {
    auto r = pool().Exec(ctx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.err().Text();
  }
  // The id is given, not generated, so tests can write out the system tag ids that follow from it.
  // The internal argument fills two columns, internal and simulated.
  int64_t machine(int64_t id, std::string name, std::string protocol = "modbus_tcp",
                  bool internal = false) {
    exec(
        "INSERT INTO machines (id, name, protocol, ip, internal, simulated, scan_ms) "
        "VALUES ($1, $2, $3, '10.0.0.1', $4, $4, 500)",
        {id, name, protocol, internal});
    return id;
  }
  // An Err counts as true when something failed, hence EXPECT_FALSE; the id returned is then 0.
  int64_t group(int64_t machine, std::string type) {
    int64_t id = 0;
    EXPECT_FALSE(pool()
                     .QueryRow(ctx,
                               "INSERT INTO register_groups (machine_id, register_type, "
                               "start_address, end_address) VALUES ($1, $2, 0, 100) RETURNING id",
                               {machine, type})
                     .Scan(id));
    return id;
  }
  // Returns the generated id. extraCols is a comma-separated column list, and extra holds one
  // value for each of those columns in the same order. No register type is passed; the tests
  // expect that of the group.
  int64_t tag(int64_t machine, int64_t group, std::string name, int64_t address,
              std::string extraCols = "", std::vector<store::Arg> extra = {}) {
    // INT16 unless the extra columns name a type.
    const bool typed = extraCols.find("data_type") != std::string::npos;
    // The INSERT may name data_type only once, so the default is added only when extraCols does
    // not bring its own.
    std::string cols = typed ? "group_id, machine_id, name, address"
                             : "group_id, machine_id, name, address, data_type";
    std::string vals = typed ? "$1, $2, $3, $4" : "$1, $2, $3, $4, 'INT16'";
    store::Args args{group, machine, name, address};
    if (!extraCols.empty()) {
      cols += ", " + extraCols;
      // The first four values take $1 to $4, so the extra ones start at $5: two of them append ",
      // $5, $6".
      for (size_t i = 0; i < extra.size(); ++i) vals += ", $" + std::to_string(5 + i);
      args.insert(args.end(), extra.begin(), extra.end());
    }
    int64_t id = 0;
    kel::Err e =
        pool()
            .QueryRow(ctx, "INSERT INTO tags (" + cols + ") VALUES (" + vals + ") RETURNING id",
                      args)
            .Scan(id);
    EXPECT_FALSE(e) << e.Text();
    return id;
  }
};

// No Reload runs here, so everything found comes from the empty build in the constructor.
TEST_F(CatalogDB, NewHoldsTheServerSystemTags) {
  Catalog c(pool());
  auto s = c.Snapshot();
  EXPECT_TRUE(s->Machines.empty());
  struct Case {
    int64_t id;
    std::string path, dataType;
  };
  for (const auto& k : std::vector<Case>{{-1, "$SYS.CPU", "FLOAT64"},
                                         {-2, "$sys.MEM_mb", "FLOAT64"},
                                         {-5, "$sys.holds", "FLOAT64"},
                                         {-6, "$Sys.Server", "STRING"},
                                         {-7, "$sys.partner_ok", "BOOL"}}) {
    SCOPED_TRACE(k.path);
    const Tag* byID = s->Tag(k.id);
    ASSERT_NE(byID, nullptr);
    EXPECT_EQ(s->Resolve(k.path), byID);
    EXPECT_EQ(byID->DataType.Name(), k.dataType);
    EXPECT_TRUE(byID->System);
    EXPECT_EQ(byID->MachineID, 0);
    EXPECT_EQ(byID->Path, byID->Name);
  }
  EXPECT_EQ(s->Tag(-8), nullptr);
  EXPECT_EQ(s->Tag(1), nullptr);
  // Unset limits are written as null, while the empty writeRole and the zero stringLength are left
  // out.
  EXPECT_EQ(JSON(*s->Tag(-7)),
            R"({"id":-7,"machineId":0,"machine":"","name":"$sys.partner_ok",)"
            R"("path":"$sys.partner_ok","registerType":"","dataType":"BOOL","unit":"",)"
            R"("description":"","writable":false,"writeMin":null,"writeMax":null,)"
            R"("writeStep":null,"confirmRequired":"","system":true})");
}

TEST_F(CatalogDB, ReloadLooksUpMachinesAndTagsByIdNameAndPath) {
  exec("INSERT INTO lines (id, name, slug) VALUES (9, 'Hall', 'hall')");
  machine(3, "Press_1");
  exec(
      "UPDATE machines SET line_id = 9, address_base = 1, supports_mask_write = true, "
      "enabled = false WHERE id = 3");
  machine(5, "alpha");
  // The tags are created in an order other than that of their addresses, so the order check below
  // cannot pass by id alone.
  const int64_t g = group(3, "holding_register");
  const int64_t t2 =
      tag(3, g, "Speed", 4, "unit, write_max, write_role, writable", {"rpm", 100.0, "admin", true});
  const int64_t t1 = tag(3, g, "temp", 1);
  const int64_t label = tag(3, g, "label", 10, "data_type, string_length, string_padding",
                            {"STRING", 8, "terminated"});
  const int64_t bit = tag(3, g, "flag", 1, "data_type, bit_index", {"BOOL", 3});

  Catalog c(pool());
  ASSERT_FALSE(c.Reload(ctx));
  auto s = c.Snapshot();
  ASSERT_EQ(s->Machines.size(), 2u);
  // In plain byte order Press_1 would come first ('P' is 0x50, 'a' is 0x61), and its id is lower
  // too; alpha leads only when names are compared in lower case.
  EXPECT_EQ(s->Machines[0].Name, "alpha");
  const Machine* press = s->Machine(3);
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(s->MachineByName("PRESS_1"), press);
  EXPECT_EQ(s->MachineByName("press_1"), press);
  EXPECT_EQ(s->MachineByName("press"), nullptr);
  EXPECT_EQ(s->Machine(4), nullptr);
  EXPECT_EQ(press->LineName, "Hall");
  EXPECT_EQ(press->AddressBase, 1);
  EXPECT_TRUE(press->SupportsMaskWrite);
  EXPECT_FALSE(press->Enabled);
  EXPECT_EQ(press->ScanMs, 500);
  EXPECT_EQ(JSON(*press),
            R"({"id":3,"name":"Press_1","lineId":9,"lineName":"Hall","lineSlug":"hall",)"
            R"("enabled":false})");

  // Machine system tags: -(16 * 3 + slot).
  const Tag* status = s->Resolve("press_1.$status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->ID, -49);
  EXPECT_EQ(status->DataType.Name(), "INT64");
  EXPECT_EQ(s->Tag(-49), status);
  const Tag* latency = s->Resolve("PRESS_1.$LATENCY_MS");
  ASSERT_NE(latency, nullptr);
  EXPECT_EQ(latency->ID, -50);
  EXPECT_EQ(latency->Unit, "ms");
  // 16 * 3 + 4 = 52 is the last slot of machine 3; in the same way 16 * 5 + 4 = 84 below belongs
  // to alpha.
  EXPECT_EQ(s->Tag(-52)->Name, "$overruns");
  EXPECT_EQ(s->Tag(-52)->Unit, "");
  EXPECT_EQ(s->Tag(-84)->Path, "alpha.$overruns");

  const Tag* speed = s->Resolve("press_1.SPEED");
  ASSERT_NE(speed, nullptr);
  EXPECT_EQ(speed, s->Tag(t2));
  EXPECT_EQ(speed->Path, "Press_1.Speed");
  EXPECT_EQ(speed->Unit, "rpm");
  EXPECT_EQ(speed->WriteMax, 100.0);
  EXPECT_TRUE(speed->Writable);
  EXPECT_EQ(s->Resolve("Press_1.label")->StringLength, 7);  // 8 bytes, one kept for the end
  EXPECT_EQ(s->Tag(label)->Spec.StringLength, 8);
  EXPECT_EQ(s->Tag(bit)->Spec.BitIndex, 3);
  EXPECT_EQ(s->Resolve("nope.temp"), nullptr);
  EXPECT_EQ(JSON(*speed),
            fmt::format(R"({{"id":{},"machineId":3,"machine":"Press_1","name":"Speed",)"
                        R"("path":"Press_1.Speed","registerType":"holding_register",)"
                        R"("dataType":"INT16","unit":"rpm","description":"","writable":true,)"
                        R"("writeMin":null,"writeMax":100,"writeStep":null,)"
                        R"("confirmRequired":"none","writeRole":"admin"}})",
                        t2));

  // Catalog order: address, bit with none first, id; no system tags.
  std::vector<int64_t> order;
  // temp and flag share address 1, where temp comes first as it has no bit index; Speed follows at
  // 4 and label at 10.
  for (const Tag* t : s->MachineTags(3)) order.push_back(t->ID);
  EXPECT_EQ(order, (std::vector<int64_t>{t1, bit, t2, label}));
  // Machine 5 exists but has no configured tags, and 77 does not exist; both give an empty span.
  EXPECT_TRUE(s->MachineTags(5).empty());
  EXPECT_TRUE(s->MachineTags(77).empty());

  using M = std::unordered_map<std::string, int64_t>;
  EXPECT_EQ(s->TagMap(3), (M{{"temp", t1},
                             {"flag", bit},
                             {"Speed", t2},
                             {"label", label},
                             {"$status", -49},
                             {"$latency_ms", -50},
                             {"$last_seen", -51},
                             {"$overruns", -52}}));
  // 1000 is no machine, yet its slot ids are worked out all the same: 16 * 1000 + 1 = 16001,
  // negated.
  EXPECT_EQ(s->TagMap(1000), (M{{"$status", -16001},
                                {"$latency_ms", -16002},
                                {"$last_seen", -16003},
                                {"$overruns", -16004}}));
}

// The expected results show what TagWritable makes of the stored flag: protocol, register type or
// formula can take the permission away, but in no case here does a stored false become true. Every
// tag is stored with byte order DCBA, which readTags replaces by ABCD for items.
TEST_F(CatalogDB, EffectiveWritePermissionAndItemByteOrder) {
  machine(1, "modbus");
  machine(2, "inside", "modbus_tcp", true);
  machine(3, "restapi", "rest");
  machine(4, "plc", "s7");
  const int64_t mh = group(1, "holding_register"), mi = group(1, "input_register"),
                mc = group(1, "coil");
  const int64_t ih = group(2, "holding_register"), ii = group(2, "input_register");
  const int64_t rh = group(3, "items"), si = group(4, "items");
  struct Case {
    std::string name;
    int64_t machine, group;
    bool stored;
    std::string formula;
    bool writable;
  };
  // Of the two formulas, 2x + 3 can be solved for the raw value to write; a square cannot, as 3
  // and -3 both give 9.
  const std::vector<Case> cases = {
      {"holding_stored_on", 1, mh, true, "", true},
      // The tag's own setting keeps it read-only whatever its register allows.
      {"holding_stored_off", 1, mh, false, "", false},
      {"input_register", 1, mi, false, "", false},
      {"coil", 1, mc, true, "", true},
      {"coil_stored_off", 1, mc, false, "", false},
      {"holding_linear", 1, mh, true, "{value} * 2 + 3", true},
      {"holding_square", 1, mh, true, "{value} * {value}", false},
      {"internal_off", 2, ih, false, "", false},
      {"internal_on", 2, ih, true, "", true},
      {"internal_input_off", 2, ii, false, "", false},
      {"read_only_protocol", 3, rh, true, "", false},
      {"items", 4, si, true, "", true},
      {"items_stored_off", 4, si, false, "", false},
  };
  for (const auto& k : cases)
    tag(k.machine, k.group, k.name, 0, "writable, formula, byte_order",
        {k.stored, k.formula, "DCBA"});
  Catalog c(pool());
  ASSERT_FALSE(c.Reload(ctx));
  auto s = c.Snapshot();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Tag* t = s->Resolve(s->Machine(k.machine)->Name + "." + k.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Writable, k.writable);
    const bool items = t->RegisterType == model::kItems;
    EXPECT_EQ(t->Spec.ByteOrder.Name(), items ? "ABCD" : "DCBA");
  }

  // An input-register tag stored as writable (the schema forbids it, a snapshot built
  // from such a row must not trust it) and a row whose machine is gone.
  Machine m;
  m.ID = 1;
  m.Name = "m";
  m.Protocol = "modbus_tcp";
  Tag in, orphan;
  in.ID = 10;
  in.MachineID = 1;
  in.Name = "in";
  in.RegisterType = model::RegisterType("input_register");
  in.Writable = true;
  // A copy that differs only in id and machine, so what drops it is that machine 2 is not in the
  // list.
  orphan = in;
  orphan.ID = 11;
  orphan.MachineID = 2;
  auto built = Snapshot::Build({m}, {in, orphan});
  EXPECT_FALSE(built->Tag(10)->Writable);
  EXPECT_EQ(built->Tag(11), nullptr);
  EXPECT_EQ(built->Resolve("m.in"), built->Tag(10));
}

// Paths are found in any case among many tags (their slots collide), also where the
// text is not ASCII or longer than the lowering buffer, and the later of two tags whose
// paths differ only in case is the one found.
TEST(Snapshot, ResolvesEveryPathInAnyCase) {
  std::vector<Machine> machines(2);
  machines[0].ID = 1;
  machines[0].Name = "Press";
  machines[1].ID = 2;
  machines[1].Name = "\xc3\x96lwerk";  // Ölwerk
  std::vector<Tag> rows;
  auto add = [&](int64_t machine, std::string name) {
    Tag t;
    // The row index plus 100: index 3000 gets id 3100. The table below picks its tags by index, so
    // the order of the add calls matters.
    t.ID = static_cast<int64_t>(rows.size()) + 100;
    t.MachineID = machine;
    t.Name = std::move(name);
    t.RegisterType = model::RegisterType("holding_register");
    t.Spec.DataType = decode::DataType("INT16");
    rows.push_back(std::move(t));
  };
  // Even numbers go to machine 1 and odd ones to machine 2. The 3004 rows alone ask for at least
  // 6008 slots, which round up to 8192.
  for (int i = 0; i < 3000; ++i) add(1 + i % 2, "Tag_" + std::to_string(i));
  add(2, "Druck_\xc3\x84");  // Druck_Ä
  // With "Press." in front the path has 206 bytes, more than the 128 of the stack buffer, so it is
  // lowered by ToLower although it is ASCII.
  add(1, std::string(200, 'L'));
  add(1, "Twice");
  add(1, "TWICE");
  const auto s = Snapshot::Build(machines, rows);

  // Changes ASCII letters only and leaves the bytes of Ö and Ä alone; the table below has the
  // paths where those change case too.
  auto upper = [](std::string v) {
    for (char& c : v) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return v;
  };
  auto lower = [](std::string v) {
    for (char& c : v) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return v;
  };
  for (const Tag& row : rows) {
    if (row.Name == "Twice") continue;  // replaced by the later TWICE
    const Tag* t = s->Tag(row.ID);
    ASSERT_NE(t, nullptr) << row.Name;
    for (const std::string& path : {t->Path, upper(t->Path), lower(t->Path)})
      EXPECT_EQ(s->Resolve(path), t) << path;
  }
  const struct {
    std::string path;
    int64_t id;  // 0: not found
  } cases[] = {
      {"\xc3\x96LWERK.DRUCK_\xc3\x84", rows[3000].ID},  // ÖLWERK.DRUCK_Ä
      {"\xc3\xb6lwerk.druck_\xc3\xa4", rows[3000].ID},  // ölwerk.druck_ä
      {"press." + std::string(200, 'l'), rows[3001].ID},
      {"press.twice", rows[3003].ID},
      {"Press.Twice", rows[3003].ID},
      {"press.tag_1", 0},  // Tag_1 is on the other machine
      {"press.tag_3000", 0},
      {"press." + std::string(199, 'l'), 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    const Tag* t = s->Resolve(c.path);
    EXPECT_EQ(t ? t->ID : 0, c.id) << c.path;
  }
  EXPECT_EQ(s->Resolve("PRESS.$STATUS"), s->Tag(core::MachineSysID(1, core::kSlotStatus)));
}

TEST_F(CatalogDB, AFailedReloadKeepsThePreviousSnapshot) {
  machine(1, "first");
  tag(1, group(1, "coil"), "a", 0, "data_type", {"BOOL"});
  GateQ q(pool());
  Catalog c(q);
  ASSERT_FALSE(c.Reload(ctx));
  auto before = c.Snapshot();
  // The failing reload reads this machine before its tags query fails; if that half were
  // published, the count below would be 2.
  machine(2, "second");
  q.failTags = true;
  kel::Err e = c.Reload(ctx);
  EXPECT_EQ(e.Text(), "tags query failed");
  // Compares pointers: the catalog must still hold the very same snapshot, not an equal one.
  EXPECT_EQ(c.Snapshot(), before);
  EXPECT_EQ(c.Snapshot()->Machines.size(), 1u);
  EXPECT_NE(before->Resolve("first.a"), nullptr);
  q.failTags = false;
  ASSERT_FALSE(c.Reload(ctx));
  EXPECT_EQ(c.Snapshot()->Machines.size(), 2u);
  EXPECT_EQ(before->Machines.size(), 1u);  // a held snapshot never changes
}

TEST_F(CatalogDB, AnOlderReadNeverReplacesANewerSnapshot) {
  machine(1, "first");
  GateQ q(pool());
  Catalog c(q);
  q.hold = true;
  kel::Err slowErr;
  std::thread slow([&] { slowErr = c.Reload(ctx); });
  q.WaitHeld();  // the slow reload has read the machines and waits at the tags
  // The slow reload read the machines before this insert, so its snapshot lacks the new one. Only
  // a read begun later can bring it in, and that one must be published last.
  machine(2, "second");
  const int readsSoFar = q.machineQueries;
  kel::Err fastErr;
  std::thread fast([&] { fastErr = c.Reload(ctx); });
  // The second reload must not read while the first is still to publish.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(q.machineQueries, readsSoFar);
  q.Release();
  slow.join();
  fast.join();
  EXPECT_FALSE(slowErr);
  EXPECT_FALSE(fastErr);
  // Would be null if the slow reload had published after the fast one.
  EXPECT_NE(c.Snapshot()->MachineByName("second"), nullptr);

  // A reload waiting for another gives up when its context ends.
  q.hold = true;
  // Still true from the first stop; without the reset WaitHeld could return before the new thread
  // has the turn.
  q.held = false;
  std::thread again([&] { (void)c.Reload(ctx); });
  q.WaitHeld();
  // Reload runs on this thread while the other keeps the turn. It looks at the context about every
  // 20 ms, so it gives up at roughly 60 ms, the first look after the 50 ms are over.
  auto [short_, cancel] = core::WithTimeout(ctx, 50ms);
  EXPECT_TRUE(Is(c.Reload(short_), core::DeadlineExceeded()));
  cancel();
  // Must come before the join, as the held thread cannot end until then.
  q.Release();
  again.join();
}

TEST_F(CatalogDB, ReadersSeeWholeSnapshotsWhileReloadsSwapThem) {
  machine(1, "mm1");
  const int64_t g = group(1, "holding_register");
  std::vector<int64_t> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(tag(1, g, "t" + std::to_string(i), i));
  Catalog c(pool());
  ASSERT_FALSE(c.Reload(ctx));

  std::atomic<bool> stop{false};
  // Four threads add to these at once; the main thread judges them after the joins.
  std::atomic<int64_t> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        // One snapshot serves the whole pass; taking a new one for each tag could mix two
        // generations and count as bad with nothing wrong.
        auto s = c.Snapshot();
        // Every tag of one snapshot carries that snapshot's generation in its unit.
        const Tag* first = s->Tag(ids.front());
        if (!first) {
          ++bad;
          continue;
        }
        for (int64_t id : ids) {
          const Tag* t = s->Tag(id);
          if (!t || t->Unit != first->Unit || s->Resolve(t->Path) != t) ++bad;
        }
        if (s->MachineTags(1).size() != ids.size() || s->Resolve("mm1.$status") == nullptr) ++bad;
        ++reads;
      }
    });
  for (int gen = 1; gen <= 40; ++gen) {
    // One statement moves all tags to the next generation together, so a single tags query sees
    // the same unit throughout, and mixed units would point to the snapshot.
    exec("UPDATE tags SET unit = $1", {"u" + std::to_string(gen)});
    ASSERT_FALSE(c.Reload(ctx));
  }
  // Let the readers see the last generation too (bounded wait).
  for (int i = 0; i < 200 && reads < 100; ++i) std::this_thread::sleep_for(5ms);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  // Without a finished pass, a bad count of 0 would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(c.Snapshot()->Tag(ids.back())->Unit, "u40");
}

}  // namespace
}  // namespace kel::catalog
