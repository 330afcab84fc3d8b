// Loads through the real write gate over a scripted executor, the batch records they
// leave, and the deviation monitor driven tick by tick, against PostgreSQL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/recipes/batch.hpp"
#include "internal/recipes/load.hpp"
#include "internal/recipes/monitor.hpp"
#include "internal/recipes/testing.hpp"
#include "internal/writesvc/testing.hpp"

namespace kel::recipes {
namespace {

using namespace std::chrono_literals;

// Per address: write and read back the words, fail, or read back other words.
class ScriptedExec final : public writesvc::Executor {
 public:
  // An address that is missing from script counts as Ok, so a test names just the addresses that
  // should misbehave.
  enum class Do { Ok, Fail, Other };
  poller::WriteResult Submit(const core::Context&, int64_t, poller::WriteJob job) override {
    poller::WriteResult r;
    // Runs inside the write itself, before its outcome is chosen. A test can therefore cancel the
    // request or start another load while the gate is in the middle of this one.
    if (onSubmit) onSubmit();
    const Do d = script.contains(job.Address) ? script.at(job.Address) : Do::Ok;
    if (d == Do::Fail) {
      r.Err = core::E("DRIVER_ERROR", "no answer");
      return r;
    }
    r.ReadBack.Words = job.Words;
    // Shifting the words by one makes the read-back differ whatever was written; the cast wraps
    // 65535 to 0, which still differs.
    if (d == Do::Other)
      for (uint16_t& w : r.ReadBack.Words) w = static_cast<uint16_t>(w + 1);
    r.ReadBack.Bits = job.Bits;
    // A failed submit returns before this point, so writes counts the answered ones, including
    // those that read back other words.
    ++writes;
    return r;
  }
  std::map<int64_t, Do> script;
  std::function<void()> onSubmit;
  int writes = 0;
};

// Takes the monitor's place in the loader and counts how often a load asks for a reload.
class Count final : public Invalidator {
 public:
  void Invalidate() override { ++n; }
  int n = 0;
};

class FakeCatalog final : public MonitorCatalog {
 public:
  std::shared_ptr<const catalog::Snapshot> snap;
  std::shared_ptr<const catalog::Snapshot> Snapshot() const override { return snap; }
};

// Shows the monitor the same live values the write gate reads, so one Set on gateLive reaches
// both. It keeps a reference, so that source must outlive it.
class FakeLive final : public MonitorLive {
 public:
  explicit FakeLive(const writesvc::testing::FakeLive& l) : l_(l) {}
  std::optional<live::Value> Latest(int64_t id) const override { return l_.Latest(id); }
  bool Online(int64_t id) const override { return l_.Online(id); }

 private:
  const writesvc::testing::FakeLive& l_;
};

class LoadDB : public testing::RecipeDB {
 protected:
  // Builds the same machine twice, as database rows and as a catalog snapshot, then sets up the
  // gate and the loader on top. The tag ids come from the inserts, so the rows must exist before
  // the snapshot is built.
  void SetUp() override {
    testing::RecipeDB::SetUp();
    // A fatal assertion in the base SetUp leaves just that function. Without this check the
    // inserts below would run on a fixture that is not ready.
    ASSERT_FALSE(HasFatalFailure());
    int64_t group = 0;
    ASSERT_FALSE(pool()
                     .QueryRow(ctx,
                               "INSERT INTO register_groups (machine_id, register_type, "
                               "start_address, end_address) VALUES ($1, 'holding_register', 0, "
                               "10) RETURNING id",
                               {machineID})
                     .Scan(group));
    using tagRow = std::tuple<const char*, int, int64_t*>;
    for (auto [name, addr, out] : {tagRow{"speed", 0, &speedTag}, tagRow{"temp", 1, &tempTag},
                                   tagRow{"running", 2, &runTag}}) {
      ASSERT_FALSE(pool()
                       .QueryRow(ctx,
                                 "INSERT INTO tags (group_id, machine_id, name, address, "
                                 "data_type, writable) VALUES ($1, $2, $3, $4, 'INT16', true) "
                                 "RETURNING id",
                                 {group, machineID, name, addr})
                       .Scan(*out));
    }
    catalog::Machine m;
    m.ID = machineID;
    m.Name = "Mixer";
    m.Protocol = "modbus_tcp";
    m.Enabled = true;
    std::vector<catalog::Tag> rows;
    using snapRow = std::tuple<int64_t, const char*, int>;
    for (auto [id, name, addr] : {snapRow{speedTag, "speed", 0}, snapRow{tempTag, "temp", 1},
                                  snapRow{runTag, "running", 2}}) {
      catalog::Tag t;
      t.ID = id;
      t.MachineID = machineID;
      t.Name = name;
      t.Address = addr;
      t.RegisterType = model::RegisterType("holding_register");
      t.Spec.DataType = decode::DataType("INT16");
      t.Writable = true;
      // The string_view makes this a comparison of text; == on the two char pointers would compare
      // addresses. With a deadband of 0.5, a live temp of 20.4 still agrees with a recipe value of
      // 20.
      t.Deadband = std::string_view(name) == "temp" ? 0.5 : 0;
      rows.push_back(t);
    }
    snap = catalog::Snapshot::Build({m}, rows);
    cat.snap = snap;
    monCat.snap = snap;
    gateLive.SetOnline(machineID, true);
    // The running tag reads zero, so the interlock of the templates below does not stop a load.
    gateLive.Set(runTag, decode::Value(int64_t{0}));
    writesvc::Deps d;
    d.Config.Enabled = true;
    d.Exec = &exec;
    d.Catalog = &cat;
    d.Live = &gateLive;
    d.Audit = audits.Func();
    // The gate gets pointers to members of this fixture, so they are declared ahead of it and
    // outlive it.
    gate = std::make_unique<writesvc::Service>(std::move(d));
    loader.emplace(LoaderDeps{&pool(), gate.get(), &invalidations, nullptr});
  }

  // A template with three kinds of field: code is the text key and has no tag, speed has a tag and
  // scales, temp has a tag and does not scale. The running tag is its interlock.
  Template loadTpl(bool approval = false) {
    Template t;
    t.Name = "Mixer recipes";
    t.MachineID = machineID;
    t.InterlockTagID = runTag;
    t.ApprovalRequired = approval;
    Field speed = field("speed", "number");
    speed.TagID = speedTag;
    speed.Scalable = true;
    Field temp = field("temp", "number");
    temp.TagID = tempTag;
    t.Fields = {field("code", "text", true), speed, temp};
    t = save(t);
    // Set after save, whose result replaces t, because Load expects the machine's current name in
    // the template.
    t.Machine = "Mixer";
    return t;
  }

  // Reads the recipe afresh, so the load starts from the latest stored version. A context in c
  // replaces the fixture's for the load alone, which lets a test cancel the load without
  // disturbing its own queries.
  writesvc::LoadResult load(const Template& t, int64_t id, double factor = 1,
                            const core::Context* c = nullptr) {
    Recipe r = read(id, true);
    return loader->Load(c ? *c : ctx, op, r, t, "", "", "", factor);
  }

  // Puts version, completeness, data and user into one string for a single comparison.
  // PostgreSQL's jsonb orders keys by length first, which is why temp comes before speed in the
  // expected texts.
  std::string activeRow(int64_t templateID) {
    std::string out;
    EXPECT_FALSE(pool()
                     .QueryRow(ctx,
                               "SELECT version || ' ' || complete || ' ' || data::text || ' ' || "
                               "loaded_by FROM recipe_active WHERE template_id = $1",
                               {templateID})
                     .Scan(out));
    return out;
  }

  int64_t speedTag = 0, tempTag = 0, runTag = 0;
  std::shared_ptr<const catalog::Snapshot> snap;
  writesvc::testing::FixedCatalog cat;
  writesvc::testing::FakeLive gateLive;
  writesvc::testing::MemoryAudit audits;
  ScriptedExec exec;
  std::unique_ptr<writesvc::Service> gate;
  Count invalidations;
  std::optional<Loader> loader;
  FakeCatalog monCat;
  const writesvc::User op{7, "olga", false, "user", false, false};
};

TEST_F(LoadDB, AGoodLoadIsRecordedEverywhere) {
  Template t = loadTpl();
  auto id = create(t, {{"code", Value("Premix A")}, {"speed", Value(10.0)}, {"temp", Value(20.0)}});
  ASSERT_TRUE(id) << message(id.err());
  // The factor of 0 is deliberate: the load must treat it as 1, so speed stays 10 and the record
  // below shows a factor of 1.
  writesvc::LoadResult res = load(t, *id, 0);
  ASSERT_TRUE(res.OK) << res.Code << " " << res.Message;
  EXPECT_EQ(res.Notice, "");
  ASSERT_GT(res.BatchRecord, 0);
  // code has no tag, so two of the three values go to the machine. The active row and the batch
  // items leave code out for the same reason.
  EXPECT_EQ(exec.writes, 2);
  EXPECT_EQ(activeRow(t.ID), R"(1 true {"temp": 20, "speed": 10} olga)");
  EXPECT_EQ(invalidations.n, 1);
  EXPECT_EQ(read(*id).LastLoadedBy, "olga");

  auto rec = GetBatch(ctx, pool(), res.BatchRecord);
  ASSERT_TRUE(rec) << rec.err().Text();
  EXPECT_TRUE(rec->HashOK);
  EXPECT_EQ(rec->Result, "ok");
  EXPECT_EQ(rec->Factor, 1) << "a factor of 0 counts as 1";
  EXPECT_EQ(rec->Source, "user");
  EXPECT_EQ(rec->Machine, "Mixer");
  ASSERT_EQ(rec->Items.size(), 2u);
  EXPECT_EQ(rec->Items[0].Key, "speed");
  EXPECT_EQ(rec->Items[0].Base, "10");
  EXPECT_EQ(rec->Items[0].New, "10");
  EXPECT_EQ(rec->Items[0].Status, "ok");

  BatchFilter f;
  // The search ignores the spaces around the text and the case of the letters, so " MIX " finds
  // this record.
  f.Search = " MIX ";
  auto list = ListBatch(ctx, pool(), f);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  f.Search.clear();
  // The result filter, unlike the search, is case-sensitive: "Ok" does not match the stored "ok"
  // and gives an empty list instead of an error.
  f.Result = "Ok";
  list = ListBatch(ctx, pool(), f);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(LoadDB, TheApprovedVersionIsLoaded) {
  Template t = loadTpl(true);
  auto id =
      create(t, {{"code", Value("A")}, {"speed", Value(1.0)}, {"temp", Value(1.0)}}, {}, "ann");
  ASSERT_TRUE(id);
  // Never approved: refused, and still recorded.
  writesvc::LoadResult res = load(t, *id);
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Code, "APPROVAL_REQUIRED");
  auto refused = GetBatch(ctx, pool(), res.BatchRecord);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Result, "refused");

  // Reads the recipe again on each call, because the overwrites in between move it to a new
  // version.
  auto approve = [&](int v) {
    Recipe cur = read(*id);
    ASSERT_FALSE(tx([&](store::Q& q) { return Review(ctx, q, t, cur, "bob", v, true, ""); }));
  };
  approve(1);
  ASSERT_FALSE(
      overwrite(t, *id, {{"code", Value("A")}, {"speed", Value(2.0)}, {"temp", Value(2.0)}}));
  approve(2);
  ASSERT_FALSE(
      overwrite(t, *id, {{"code", Value("A")}, {"speed", Value(3.0)}, {"temp", Value(3.0)}}));

  // Version 3 is now the latest and version 2 the last approved one. The plan falls back to
  // version 2 and says so in a warning, which does not block the load.
  auto planned = PlanFor(ctx, pool(), t, read(*id), 1);
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->Plan.Warnings.size(), 1u);
  EXPECT_EQ(planned->Plan.Warnings[0].Message,
            "Version 3 is not approved, so approved version 2 is what would be loaded.");
  res = load(t, *id);
  ASSERT_TRUE(res.OK) << res.Message;
  // Version 2 held the value 2 in both fields, so this shows that values and version number come
  // from the approved version and not from the latest one.
  EXPECT_EQ(activeRow(t.ID), R"(2 true {"temp": 2, "speed": 2} olga)");
  EXPECT_EQ(GetBatch(ctx, pool(), res.BatchRecord)->Version, 2);
}

TEST_F(LoadDB, BookkeepingOutlivesTheRequestAndAFailedRecordShows) {
  Template t = loadTpl();
  auto id = create(t, {{"code", Value("A")}, {"speed", Value(1.0)}, {"temp", Value(1.0)}});
  ASSERT_TRUE(id);
  auto [rctx, cancel] = core::WithCancel(ctx);
  exec.onSubmit = cancel;  // the request goes away while the values are written
  // The context is cancelled during the first of two writes. The second value must still go out,
  // and the active row and the batch record must still be saved, or the machine would hold values
  // that nothing accounts for.
  writesvc::LoadResult res = load(t, *id, 1, &rctx);
  EXPECT_TRUE(res.OK) << res.Message;
  EXPECT_GT(res.BatchRecord, 0);
  EXPECT_EQ(activeRow(t.ID), R"(1 true {"temp": 1, "speed": 1} olga)");
  exec.onSubmit = nullptr;

  // NOT VALID skips the check of existing rows, so the constraint can be added although the first
  // load already left a record. New rows are checked, so the next insert fails.
  ASSERT_TRUE(pool().Exec(ctx,
                          "ALTER TABLE recipe_batch_records ADD CONSTRAINT refuse CHECK (false) "
                          "NOT VALID"));
  res = load(t, *id);
  // The values did reach the machine, so the load stays OK. The lost record shows just as an id of
  // 0 and a notice.
  EXPECT_TRUE(res.OK);
  EXPECT_EQ(res.BatchRecord, 0);
  EXPECT_EQ(res.Notice, "The load's batch record could not be saved. The details are in the log.");
}

TEST_F(LoadDB, ABusyMachineLeavesARecordWithoutItems) {
  Template t = loadTpl();
  auto id = create(t, {{"code", Value("A")}, {"speed", Value(2.0)}, {"temp", Value(3.0)}});
  ASSERT_TRUE(id);
  writesvc::LoadResult busy;
  bool once = true;
  exec.onSubmit = [&] {
    // The first load submits twice, for speed and for temp. The flag lets the inner load start on
    // the first submit alone; a second one would overwrite the result kept in busy.
    if (!std::exchange(once, false)) return;
    busy = load(t, *id);  // a second load while the first one writes
  };
  EXPECT_TRUE(load(t, *id).OK);
  exec.onSubmit = nullptr;
  EXPECT_FALSE(busy.OK);
  // The inner load has to be refused at once. If it waited for the machine, it would wait for the
  // outer load, which cannot go on until this callback returns.
  EXPECT_EQ(busy.Code, "SERVICE_BUSY");
  ASSERT_GT(busy.BatchRecord, 0);
  auto rec = GetBatch(ctx, pool(), busy.BatchRecord);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Result, "refused");
  EXPECT_TRUE(rec->Items.empty());
}

// speed is written and verified at address 0, then temp at address 1 is sent as 5 and reads back
// as 6. One good write before the failure makes the result partial, not refused.
TEST_F(LoadDB, AStoppedLoadIsPartial) {
  Template t = loadTpl();
  auto id = create(t, {{"code", Value("A")}, {"speed", Value(4.0)}, {"temp", Value(5.0)}});
  ASSERT_TRUE(id);
  exec.script[1] = ScriptedExec::Do::Other;  // temp reads back another value
  writesvc::LoadResult res = load(t, *id);
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Code, "WRITE_UNVERIFIED");
  // The active row is replaced even though the load stopped, with complete set to false. It holds
  // the values that were sent, so temp is 5 and not the 6 that was read back.
  EXPECT_EQ(activeRow(t.ID), R"(1 false {"temp": 5, "speed": 4} olga)");
  EXPECT_EQ(GetBatch(ctx, pool(), res.BatchRecord)->Result, "partial");
  // A load that stopped half way does not stamp the recipe as last loaded.
  EXPECT_FALSE(read(*id).LastLoadedAt);
}

// Lowercase hex, two digits a byte, computed with OpenSSL directly so that the expected hash does
// not depend on the code under test.
std::string sha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Pins the exact text behind a record's hash. Any change to field order, escaping or number format
// would make the hashes of stored records stop matching, so the expected text must not simply be
// adjusted to new output.
TEST_F(LoadDB, TheHashCoversTheCanonicalText) {
  BatchRecord r;
  // The 123456789 ns must be cut to .123456 in the text. PostgreSQL keeps microseconds, so with
  // the full value the hash could not be reproduced from the stored row.
  r.StartedAt = core::WallTime(std::chrono::seconds(1767225600)) + 123456789ns;
  r.FinishedAt = core::WallTime(std::chrono::seconds(1767225601));
  r.TemplateID = 4;
  r.Template = "T";
  r.RecipeID = 5;
  r.Recipe = "R";
  r.Version = 2;
  r.Factor = 1.5;
  r.Machine = "M";
  r.Username = "u";
  r.Reason = "a<b\t\xe2\x80\xa8";
  r.Result = "ok";
  BatchItem it;
  it.Key = "k";
  it.Label = "L";
  it.Tag = "M.t";
  // Numbers get one spelling whatever the input: 1e21 is hashed as 1e+21, while 1e-7 stays as it
  // is.
  it.Base = "1e21";
  it.New = "1e-7";
  it.Old = "0.1";
  // The keys of a nested object are sorted and 1.50 is shortened to 1.5 before hashing, because
  // jsonb does not keep the order in which keys were given.
  it.ReadBack = R"({"b":1,"a":1.50})";
  it.Status = "ok";
  r.Items = {it};
  // The hash is taken with id 0, an empty hash and hashOK false, since none of these is known
  // before the insert. An item's empty message is left out, whereas its empty unit stays.
  const std::string canonical =
      R"({"id":0,"startedAt":"2026-01-01T00:00:00.123456Z","finishedAt":"2026-01-01T00:00:01Z",)"
      R"("templateId":4,"template":"T","recipeId":5,"recipe":"R","version":2,"parentVersion":0,)"
      R"("factor":1.5,"machine":"M","username":"u","source":"user","rule":"",)"
      R"("reason":"a\u003cb\t\u2028","result":"ok","code":"","message":"",)"
      R"("items":[{"key":"k","label":"L","unit":"","tag":"M.t","base":1e+21,"new":1e-7,)"
      R"("old":0.1,"readBack":{"a":1.5,"b":1},"status":"ok"}],"hash":"","hashOK":false})";
  auto id = InsertBatch(ctx, pool(), r);
  ASSERT_TRUE(id) << id.err().Text();
  EXPECT_EQ(r.Hash, sha256(canonical));
  auto back = GetBatch(ctx, pool(), *id);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->HashOK);

  // Updates to batch records are needed below, so the trigger that guards them is switched off
  // first.
  ASSERT_TRUE(pool().Exec(ctx,
                          "ALTER TABLE recipe_batch_records DISABLE TRIGGER "
                          "recipe_batch_records_immutable"));
  // The pattern needs the space after the colon, as jsonb prints one. The changed digit must turn
  // HashOK false, while GetBatch still returns the record.
  ASSERT_TRUE(pool().Exec(
      ctx,
      R"(UPDATE recipe_batch_records SET items = replace(items::text, '"old": 0.1', '"old": 0.2')::jsonb)"));
  EXPECT_FALSE(GetBatch(ctx, pool(), *id)->HashOK);
  ASSERT_TRUE(pool().Exec(
      ctx,
      R"(UPDATE recipe_batch_records SET items = replace(items::text, '"old": 0.2', '"old": 0.1')::jsonb)"));
  // With the old value restored, this adds a trailing zero and leaves the number equal. jsonb
  // keeps that zero, so the check passes just because the canonical text drops it.
  ASSERT_TRUE(pool().Exec(
      ctx,
      R"(UPDATE recipe_batch_records SET items = replace(items::text, '1.5', '1.50')::jsonb)"));
  EXPECT_TRUE(GetBatch(ctx, pool(), *id)->HashOK);
}

// Runs the monitor on a made-up clock, one Step for each second. The ticks show a hold of five
// seconds in both directions: a difference must last that long to be logged, and agreement must
// last that long to end the entry.
TEST_F(LoadDB, MonitorOpensAndEndsVariances) {
  Template t = loadTpl();
  auto id = create(t, {{"code", Value("A")}, {"speed", Value(10.0)}, {"temp", Value(20.0)}});
  ASSERT_TRUE(id);
  ASSERT_TRUE(load(t, *id).OK);
  FakeLive live(gateLive);
  Monitor m(MonitorDeps{&pool(), &monCat, &live, nullptr, nullptr});
  // From here on a load invalidates this monitor instead of the counter, so the load further down
  // makes it read the active recipe again.
  loader.emplace(LoaderDeps{&pool(), gate.get(), &m, nullptr});
  // The executor does not touch the live values, so the test sets by hand what the machine would
  // show after a load.
  gateLive.Set(speedTag, decode::Value(int64_t{10}));
  gateLive.Set(tempTag, decode::Value(int64_t{20}));
  const core::WallTime t0 = core::WallTime(std::chrono::seconds(1767225600));
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  auto state = [&] {
    auto st = m.States();
    return st.empty() ? std::string("none") : st[0].State;
  };
  auto entries = [&] {
    auto log = VarianceLog(ctx, pool(), t.ID, 10);
    EXPECT_TRUE(log);
    return *log;
  };
  gateLive.Set(tempTag, decode::Value(20.4));  // within the tag's deadband of 0.5
  m.Step(ctx, at(0));
  EXPECT_EQ(state(), "ok");
  gateLive.Set(tempTag, decode::Value(int64_t{20}));

  // 3 s of difference and back: nothing logged.
  gateLive.Set(speedTag, decode::Value(int64_t{11}));
  for (int s = 1; s <= 3; ++s) m.Step(ctx, at(s));
  // The state turns to variance as soon as the values differ; the hold applies to the log alone.
  EXPECT_EQ(state(), "variance");
  gateLive.Set(speedTag, decode::Value(int64_t{10}));
  m.Step(ctx, at(4));
  EXPECT_TRUE(entries().empty());

  // 6 s: an entry from the first differing tick.
  gateLive.Set(speedTag, decode::Value(int64_t{12}));
  for (int s = 5; s <= 11; ++s) m.Step(ctx, at(s));
  auto log = entries();
  ASSERT_EQ(log.size(), 1u);
  // The entry is written once the hold is over but dated back to second 5, when the difference was
  // first seen.
  EXPECT_EQ(log[0].StartedAt, at(5));
  ASSERT_EQ(log[0].Fields.size(), 1u);
  // At second 11 the difference is 6 s old, so it is listed for a limit of 5 s and not for one of
  // 7 s.
  EXPECT_TRUE(m.Stuck(at(11), 5s).size() == 1 && m.Stuck(at(11), 7s).empty());

  // A second field joins: the fields follow, the start stays.
  gateLive.Set(tempTag, decode::Value(int64_t{25}));
  m.Step(ctx, at(12));
  log = entries();
  EXPECT_EQ(log[0].Fields.size(), 2u);
  EXPECT_EQ(log[0].StartedAt, at(5));

  // Back to the recipe for the hold: the entry ends then.
  gateLive.Set(speedTag, decode::Value(int64_t{10}));
  gateLive.Set(tempTag, decode::Value(int64_t{20}));
  for (int s = 13; s <= 17; ++s) m.Step(ctx, at(s));
  EXPECT_FALSE(entries()[0].EndedAt);
  // The values agree since second 13, and 18 - 13 reaches the hold. The end is the time of this
  // tick and is not dated back, unlike the start.
  m.Step(ctx, at(18));
  log = entries();
  ASSERT_TRUE(log[0].EndedAt);
  EXPECT_EQ(*log[0].EndedAt, at(18));
  EXPECT_EQ(log[0].EndedHow, "back_to_recipe");

  // A load during an open variance ends it; the next tick leaves it alone.
  gateLive.Set(speedTag, decode::Value(int64_t{13}));
  for (int s = 19; s <= 25; ++s) m.Step(ctx, at(s));
  ASSERT_EQ(entries().size(), 2u);
  // The live speed stays at 13 after this load, so the next tick sees a difference again. It must
  // start a new count and leave the ended entry's reason as it is.
  ASSERT_TRUE(load(t, *id).OK);
  m.Step(ctx, at(26));
  log = entries();
  EXPECT_EQ(log[0].EndedHow, "recipe_loaded");

  // Offline: unknown.
  gateLive.SetOnline(machineID, false);
  m.Step(ctx, at(27));
  EXPECT_EQ(state(), "unknown");

  // Run ends with an empty state list.
  auto [rctx, cancel] = core::WithCancel(ctx);
  cancel();
  // The context is already cancelled, so Run returns instead of looping, and it clears the states
  // on its way out.
  m.Run(rctx);
  EXPECT_TRUE(m.States().empty());
}

}  // namespace
}  // namespace kel::recipes

namespace kel::recipes {
namespace {

// Drives load rules through the monitor. The selector tag plays the part of a scanner, and the
// batch records show what was loaded.
class RuleDB : public LoadDB {
 protected:
  void SetUp() override {
    LoadDB::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    live = std::make_unique<FakeLive>(gateLive);
    // The rules load through the monitor's own loader, on the same write gate.
    m.emplace(MonitorDeps{&pool(), &monCat, live.get(), nullptr, gate.get()});
    loader.emplace(LoaderDeps{&pool(), gate.get(), &*m, nullptr});
  }
  int64_t rule(const Template& t, int64_t selector) {
    Rule r;
    r.Name = "night shift";
    r.TemplateID = t.ID;
    r.SelectorTagID = selector;
    r.Enabled = true;
    // Validate also fills in the default debounce of 2 s and cooldown of 10 s, which the tick
    // times in the tests rely on. It has to run before the rule is saved.
    EXPECT_TRUE(r.Validate(*snap, t).empty());
    auto id = SaveRule(ctx, pool(), r);
    EXPECT_TRUE(id) << id.err().Text();
    return id ? *id : 0;
  }
  // One tick with the selector reading text at second s, then the firings' end.
  void tick(int s, std::string text) {
    gateLive.Set(selector, decode::Value(std::move(text)));
    m->Step(ctx, core::WallTime(std::chrono::seconds(1767225600 + s)));
    // A firing may still be at work when Step returns; without the wait a test could read the
    // database too early.
    m->Wait();
  }
  // Takes in refused loads as well as good ones, in the order in which the records were made.
  std::vector<std::string> loaded() {
    std::vector<std::string> out;
    auto rows = pool().Query(ctx, "SELECT recipe_name FROM recipe_batch_records ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows->Next()) {
      std::string n;
      EXPECT_FALSE(rows->Scan(n));
      out.push_back(n);
    }
    return out;
  }
  // Declared before m, which keeps a pointer to it, so it is destroyed after m.
  std::unique_ptr<FakeLive> live;
  std::optional<Monitor> m;
  int64_t selector = 0;
};

TEST_F(RuleDB, DebounceCooldownAndNames) {
  Template t = loadTpl();
  selector = tempTag;  // a number tag of the machine stands in for a code reader
  // The selector must not be a field of the recipe's own values here: give it none.
  for (const char* code : {"P-1", "P-2"})
    ASSERT_TRUE(create(t, {{"code", Value(code)}, {"speed", Value(1.0)}, {"temp", Value(2.0)}}));
  const int64_t id = rule(t, selector);
  // A value that is already there at the first tick is not a change, so a restart does not load a
  // recipe again.
  tick(0, "P-1");  // present at start: never loaded
  tick(1, "P-2");
  tick(2, "P-1");
  tick(3, "P-2");  // flickering every second
  tick(4, "P-1");
  EXPECT_TRUE(loaded().empty());
  // A different value starts the debounce anew, so P-2 counts from second 6 and fires at second 8.
  tick(5, "x");
  tick(6, "P-2");
  tick(8, "P-2");  // 2 s steady: loads
  EXPECT_EQ(loaded(), std::vector<std::string>{"P-2"});
  tick(11, "P-1");
  // P-1 has been steady for 2 s, but the last firing was at second 8, so the cooldown runs until
  // second 18. The value is kept, not dropped, and loads on the first tick after that.
  tick(13, "P-1");  // debounce over, cooldown not
  EXPECT_EQ(loaded().size(), 1u);
  tick(18, "P-1");  // cooldown over
  EXPECT_EQ(loaded(), (std::vector<std::string>{"P-2", "P-1"}));
  tick(30, "nobody");
  tick(33, "nobody");
  auto r = GetRule(ctx, pool(), id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LastResult, "refused");
  // An unknown name is refused and shows on the rule itself, so a mistyped code can be traced
  // there.
  EXPECT_EQ(r->LastMessage, "No recipe is named \"nobody\".");
  // Takes the first record, that of P-2, and relies on ids that start at 1. The user name is made
  // from the rule's name.
  auto rec = GetBatch(ctx, pool(), 1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Source, "rule");
  EXPECT_EQ(rec->Username, "rule: night shift");
}

TEST_F(RuleDB, ApprovalAndTwoKeys) {
  Template t = loadTpl(true);
  Field size = field("size", "text", true);
  t.Fields.push_back(size);
  // The second key field must be in the template before the recipe is created. save returns a new
  // template, so Machine is set once more.
  t = save(t);
  t.Machine = "Mixer";
  selector = speedTag;
  ASSERT_TRUE(create(t, {{"code", Value("P-100")},
                         {"size", Value("L")},
                         {"speed", Value(1.0)},
                         {"temp", Value(1.0)}}));
  const int64_t id = rule(t, selector);
  // An empty first reading takes the place of the start value, so that the code on the next tick
  // counts as a change.
  tick(0, "");
  tick(1, " p-100 / l ");
  tick(3, " p-100 / l ");
  auto r = GetRule(ctx, pool(), id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LastMessage,
            "The latest version of this recipe is not approved, so a rule does not load it.");
  // Two keys are given as one text with a slash between them and match without regard to case or
  // spaces. What is kept as the last value is trimmed at the ends but otherwise as it was read.
  EXPECT_EQ(r->LastValue, "p-100 / l");
}

TEST_F(RuleDB, Validation) {
  Template t = loadTpl();
  Rule r;
  r.Name = "a";
  r.Enabled = true;
  EXPECT_EQ(r.Validate(*snap, t).size(), 1u) << "only the selector error";
  // Validate replaces a zero debounce and cooldown with the defaults, so it changes the rule as
  // well as checking it.
  EXPECT_EQ(r.DebounceMs, 2000);
  EXPECT_EQ(r.CooldownMs, 10000);
  r.SelectorTagID = speedTag;
  t.InterlockTagID.reset();
  auto errs = r.Validate(*snap, t);
  ASSERT_EQ(errs.size(), 1u);
  // The error is tied to the enabled switch: the missing running check on the template is what
  // stands in the way of switching the rule on.
  EXPECT_EQ(errs[0].Field, "enabled");
  EXPECT_EQ(errs[0].Message,
            "This template has no running check, so a rule cannot load it: nobody would see "
            "whether the machine is running");
  // A whole number loses its decimals, so a numeric tag can match a key such as "12". A boolean
  // gives an empty text.
  EXPECT_EQ(selectorText(decode::Value(12.0)), "12");
  EXPECT_EQ(selectorText(decode::Value(int64_t{7})), "7");
  EXPECT_EQ(selectorText(decode::Value(true)), "");
  // Each part is trimmed and lowercased, then joined with the control character 0x1f. The escape
  // ends before the l because l is not a hex digit.
  EXPECT_EQ(masterKey(" P-100 / L "), "p-100\x1fl");
  Rule a;
  a.Name = "Night";
  a.TemplateID = t.ID;
  ASSERT_TRUE(SaveRule(ctx, pool(), a));
  // Rule names are unique regardless of case, and the clash comes back as a validation error on
  // the name field, not as a raw database error.
  a.Name = "NIGHT";
  auto dup = SaveRule(ctx, pool(), a);
  ASSERT_FALSE(dup);
  EXPECT_EQ(message(dup.err()), "VALIDATION_FAILED name: A rule with this name already exists");
}

}  // namespace
}  // namespace kel::recipes
