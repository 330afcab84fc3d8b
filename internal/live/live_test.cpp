#include "internal/live/live.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/core/core.hpp"
#include "internal/live/subscriber.hpp"
#include "internal/live/testutil.hpp"

namespace kel::live {
namespace {

using namespace testutil;

class CacheTest : public ::testing::Test {
 protected:
  core::ManualClock clock;
  Cache c{clock};
};

TEST_F(CacheTest, UpdateOfUnregisteredMachineChangesNothing) {
  auto sub = c.Subscribe();
  sub->Replace({});
  auto w = c.Watch({10});
  Update(c, 1, {Val(10, int64_t{5})});
  EXPECT_FALSE(c.Latest(10));
  EXPECT_FALSE(c.MachineStatus(1));
  EXPECT_FALSE(c.Online(1));
  EXPECT_TRUE(Due(*sub).empty());
  EXPECT_FALSE(w->Signal().TryTake());
}

TEST_F(CacheTest, StoresValuesByTheMachineTable) {
  const int64_t t = NowMs(clock);
  struct Step {
    const char* name;
    std::vector<Value> before;  // earlier updates of tag 10, one per cycle
    Value given;
    std::optional<Value> want;  // stored value of tag 10 (name, unit, machine filled in)
  };
  const std::vector<Step> steps = {
      {"good value", {}, Val(10, 42.5, kGood, t), Val(10, 42.5, kGood, t)},
      {"stale without value and nothing before is bad",
       {},
       Val(10, {}, kStale, t),
       Val(10, {}, kBad, t)},
      {"stale without value keeps the last value and its time",
       {Val(10, int64_t{42}, kGood, t - 500)},
       Val(10, {}, kStale, t),
       Val(10, int64_t{42}, kStale, t - 500)},
      {"stale without value after a bad one is bad",
       {Val(10, {}, kBad, t - 500)},
       Val(10, {}, kStale, t),
       Val(10, {}, kBad, t)},
      {"stale with a value is stored as given",
       {Val(10, int64_t{1}, kGood, t - 500)},
       Val(10, int64_t{7}, kStale, t),
       Val(10, int64_t{7}, kStale, t)},
      {"bad without value replaces a good one",
       {Val(10, int64_t{1}, kGood, t - 500)},
       Val(10, {}, kBad, t),
       Val(10, {}, kBad, t)},
  };
  // A runner's samples (quality codes, no names) are stored as the values they stand for.
  auto update = [](Cache& cache, bool samples, const std::vector<Value>& values) {
    if (!samples) return Update(cache, 1, values);
    std::vector<Sample> in;
    for (const Value& v : values) in.push_back({v.TagID, v.TS, v.V, QualityCode(v.Q)});
    cache.UpdateSamples(1, in, St("online"));
  };
  for (const Step& s : steps)
    for (bool samples : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (samples ? " (samples)" : ""));
      Cache cache(clock);
      cache.SetMachine(Mach(1, "Press 1", {10, 11}));
      for (const Value& v : s.before) update(cache, samples, {v});
      Value given = s.given;
      given.Machine = "wrong";
      given.Tag = "wrong";
      given.U = "wrong";
      update(cache, samples, {given, Val(99, int64_t{1})});  // 99 is not in the table
      auto got = cache.Latest(10);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Machine, "Press 1");
      EXPECT_EQ(got->Tag, "t10");
      EXPECT_EQ(got->U, "u10");
      EXPECT_EQ(got->V, s.want->V);
      EXPECT_EQ(got->Q, s.want->Q);
      EXPECT_EQ(got->TS, s.want->TS);
      EXPECT_FALSE(cache.Latest(99));
      EXPECT_FALSE(cache.Latest(11));  // in the table, never reported
    }
}

TEST_F(CacheTest, PushesAndSignalsOnlyChangedValues) {
  struct Case {
    const char* name;
    Value first, second;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"same value and quality", Val(10, 3.5), Val(10, 3.5, kGood, 99), false},
      {"same text", Val(10, "on"), Val(10, "on"), false},
      {"other number", Val(10, 3.5), Val(10, 3.75), true},
      {"integer and float of equal size differ", Val(10, int64_t{1}), Val(10, 1.0), true},
      {"signed and unsigned differ", Val(10, int64_t{1}), Val(10, uint64_t{1}), true},
      {"quality only", Val(10, 3.5), Val(10, 3.5, kBad), true},
      {"value gone", Val(10, 3.5, kBad), Val(10, {}, kBad), true},
      {"stale after stale keeps the value: unchanged", Val(10, int64_t{4}, kStale),
       Val(10, {}, kStale), false},
      // Texts other than the three are told apart by their letters, not their length.
      {"other quality text of the same length", Val(10, 3.5, "okay"), Val(10, 3.5, "fine"), true},
      {"good after another text of its length", Val(10, 3.5, "okay"), Val(10, 3.5, kGood), true},
      {"the same other text", Val(10, 3.5, "okay"), Val(10, 3.5, "okay"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cache cache(clock);
    cache.SetMachine(Mach(1, "M", {10}));
    auto sub = cache.Subscribe();
    sub->Replace({.Machines = {"M"}});
    auto w = cache.Watch({10, 11});
    Update(cache, 1, {k.first});
    EXPECT_EQ(Describe(Due(*sub), false), "S1 V10");
    EXPECT_TRUE(w->Signal().TryTake());
    clock.Advance(1s);
    Update(cache, 1, {k.second});
    // The status is pushed on every update, changed or not.
    EXPECT_EQ(Describe(Due(*sub), false), k.changed ? "S1 V10" : "S1");
    EXPECT_EQ(w->Signal().TryTake(), k.changed);
  }
}

// A slot keeps a value in parts (the machine's name, a quality code or its own text):
// every reader gets the whole value of each tag back, through changes of quality and a
// new table, and a subscriber offered one tag after another never sees another's parts.
TEST_F(CacheTest, EveryReaderGetsTheWholeValueOfEachTag) {
  c.SetMachine(Mach(1, "Press 1", {10, 11, 12, 10}, 4));  // 10 twice: one slot holds it
  auto whole = c.Subscribe();
  whole->Replace({.Lines = {4}});
  auto one = c.Subscribe();
  one->Replace({.Tags = {11}});
  const struct Round {
    std::string machine;  // the table set before the round; empty: unchanged
    std::vector<Value> values;
  } rounds[] = {
      {"", {Val(10, int64_t{1}), Val(11, "on", "uncertain"), Val(12, 2.5, kBad)}},
      {"", {Val(10, int64_t{1}, "uncertain"), Val(11, "on", "odd"), Val(12, 2.5, kGood)}},
      {"Press One", {Val(10, int64_t{1}, "uncertain"), Val(11, "off", kGood)}},
      {"", {Val(10, int64_t{7}, ""), Val(11, "off", "odd"), Val(12, {}, kStale)}},
  };
  std::map<int64_t, Value> want;
  std::string name = "Press 1";
  for (size_t r = 0; r < std::size(rounds); ++r) {
    SCOPED_TRACE(r);
    if (!rounds[r].machine.empty()) {
      c.SetMachine(Mach(1, name = rounds[r].machine, {10, 11, 12}, 4));
      for (auto& [id, w] : want) w.Machine = name;
    }
    clock.Advance(1s);
    const int64_t now = NowMs(clock);
    std::vector<Value> in = rounds[r].values;
    for (Value& v : in) v.TS = now;
    Update(c, 1, in);
    for (const Value& v : in) {
      Value& w = want[v.TagID];
      if (v.Q == kStale && v.V.IsNone() && !w.V.IsNone()) {
        w.Q = kStale;  // keeps the last value and its time
      } else {
        w = v;
      }
      w.Machine = name;
      w.Tag = "t" + std::to_string(v.TagID);
      w.U = "u" + std::to_string(v.TagID);
    }
    auto same = [](const Value& a, const Value& b) {
      EXPECT_EQ(a.TagID, b.TagID);
      EXPECT_EQ(a.Machine, b.Machine) << a.TagID;
      EXPECT_EQ(a.Tag, b.Tag) << a.TagID;
      EXPECT_EQ(a.U, b.U) << a.TagID;
      EXPECT_EQ(a.Q, b.Q) << a.TagID;
      EXPECT_EQ(a.V, b.V) << a.TagID;
      EXPECT_EQ(a.TS, b.TS) << a.TagID;
    };
    std::vector<int64_t> ids;
    for (const auto& [id, w] : want) {
      ids.push_back(id);
      auto got = c.Latest(id);
      ASSERT_TRUE(got) << id;
      same(*got, w);
    }
    std::vector<Reading> read;
    c.LatestOf(ids, read);
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(read[i].Q, want[ids[i]].Q) << ids[i];
      EXPECT_EQ(read[i].V, want[ids[i]].V) << ids[i];
    }
    const Snapshot snap = c.Snapshot({.Machines = {name}});
    std::set<int64_t> listed;  // a repeated id is listed at each of its places
    for (const Value& v : snap.Values) {
      same(v, want[v.TagID]);
      listed.insert(v.TagID);
    }
    EXPECT_EQ(listed.size(), want.size());
    // What changed in the round reaches the subscribers whole.
    size_t offered = 0;
    for (const Message& m : Due(*whole))
      if (const Value* v = m.Value()) {
        same(*v, want[v->TagID]);
        ++offered;
      }
    EXPECT_GT(offered, 0u);
    for (const Message& m : Due(*one))
      if (const Value* v = m.Value()) same(*v, want[11]);
  }
}

TEST_F(CacheTest, GoodValuesAgeWhenRead) {
  c.SetMachine(Mach(1, "M", {10, 11, 12}, std::nullopt, 1000));
  c.SetMachine(Mach(2, "Never", {20}, std::nullopt, 0));
  auto sub = c.Subscribe();
  sub->Replace({.Machines = {"M"}});
  const int64_t t = NowMs(clock);
  Update(c, 1, {Val(10, 1.0, kGood, t), Val(11, 2.0, kBad, t), Val(12, 3.0, kStale, t)});
  Update(c, 2, {Val(20, 4.0, kGood, t)});

  clock.Advance(3000ms);
  EXPECT_EQ(c.Latest(10)->Q, kGood);  // exactly three periods old
  clock.Advance(1ms);
  struct Want {
    int64_t tag;
    std::string_view q;
  };
  for (const Want& w : std::vector<Want>{{10, kStale}, {11, kBad}, {12, kStale}, {20, kGood}}) {
    SCOPED_TRACE(w.tag);
    EXPECT_EQ(c.Latest(w.tag)->Q, w.q);
  }
  const Snapshot snap = c.Snapshot({.Tags = {10}});
  ASSERT_EQ(snap.Values.size(), 1u);
  EXPECT_EQ(snap.Values[0].Q, kStale);
  EXPECT_EQ(snap.Values[0].TS, t);
  // What was pushed kept its quality.
  auto pushed = Due(*sub);
  ASSERT_EQ(Describe(pushed), "S1 V10 V11 V12");
  EXPECT_EQ(pushed[1].Value()->Q, kGood);
  // A fresh report is good again.
  Update(c, 1, {Val(10, 1.0, kGood, NowMs(clock))});
  EXPECT_EQ(c.Latest(10)->Q, kGood);
}

TEST_F(CacheTest, LatestOfReadsAsLatestDoes) {
  c.SetMachine(Mach(1, "M", {10, 11, 12, 13}, std::nullopt, 1000));
  c.SetMachine(Mach(2, "Never", {20}, std::nullopt, 0));
  c.SetMachine(Mach(5, "Press 5", {}));
  const int64_t t = NowMs(clock);
  Update(c, 1, {Val(10, 1.0, kGood, t), Val(11, 2.0, kBad, t), Val(12, "x", kStale, t)});
  Update(c, 2, {Val(20, int64_t{4}, kGood, t)});
  Value cpu = Val(-1, 12.5, kGood, t);
  cpu.Tag = "$sys.cpu";
  c.SetSystem(std::vector<Value>{cpu});
  // Unknown (99), registered but never set (13), repeated (10), system (-1), machine
  // system value (-81), a system id with nothing stored (-2).
  const std::vector<int64_t> ids = {10, 11, 12, 13, 20, 99, 10, -1, -81, -2};
  for (auto step : {0ms, 3001ms}) {  // fresh, then every good value of M has aged
    clock.Advance(step);
    SCOPED_TRACE(step.count());
    // Junk left from an earlier, longer read must not show through.
    std::vector<Reading> out(ids.size() + 3, Reading{true, decode::Value("junk"), "good"});
    c.LatestOf(ids, out);
    ASSERT_EQ(out.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      const std::optional<Value> want = c.Latest(ids[i]);
      ASSERT_EQ(out[i].Found, want.has_value());
      EXPECT_EQ(out[i].V, want ? want->V : decode::Value());
      EXPECT_EQ(out[i].Q, want ? want->Q : "");
    }
  }
  std::vector<Reading> out;
  c.LatestOf(ids, out);
  EXPECT_EQ(out[0].Q, kStale);
  EXPECT_EQ(out[4].Q, kGood);  // scan 0: never ages
  EXPECT_TRUE(out[8].Found);
  c.LatestOf({}, out);
  EXPECT_TRUE(out.empty());
}

TEST_F(CacheTest, MachineSystemValuesFollowTheStatus) {
  struct Case {
    const char* name;
    Status st;
    // status, latency, last seen, overruns: quality and value (nullopt: none)
    std::array<std::string_view, 4> q;
    std::array<std::optional<int64_t>, 4> v;
  };
  Status online = St("online", 5000, 4900);
  online.LatencyMs = 12;
  online.Overruns = 3;
  Status offline = St("offline", 6000, 4900);
  offline.LatencyMs = 40;
  offline.Overruns = 1;
  Status disabled = St("disabled", 7000, 0);
  disabled.Overruns = 2;
  const std::vector<Case> cases = {
      {"unknown", St("unknown"), {kBad, kStale, kBad, kBad}, {}},
      {"online", online, {kGood, kGood, kGood, kGood}, {1, 12, 4900, 3}},
      {"offline", offline, {kGood, kStale, kGood, kGood}, {2, std::nullopt, 4900, 1}},
      {"disabled", disabled, {kGood, kStale, kBad, kGood}, {0, std::nullopt, std::nullopt, 2}},
      {"other text",
       St("starting", 8000, 1),
       {kBad, kStale, kGood, kBad},
       {std::nullopt, std::nullopt, 1, std::nullopt}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Cache cache(clock);
    cache.SetMachine(Mach(5, "Press 5", {10}));
    if (std::string_view(k.name) != "unknown") Update(cache, 5, {}, k.st);
    const int64_t wantTS = k.st.TS != 0 ? k.st.TS : NowMs(clock);
    for (int slot = 1; slot <= 4; ++slot) {
      SCOPED_TRACE(slot);
      auto v = cache.Latest(core::MachineSysID(5, slot));
      ASSERT_TRUE(v);
      EXPECT_EQ(v->TagID, -(80 + slot));
      EXPECT_EQ(v->Machine, "Press 5");
      EXPECT_EQ(v->Tag, core::kMachineSlots[slot - 1].name);
      EXPECT_EQ(v->U, slot == 2 ? "ms" : "");
      EXPECT_EQ(v->TS, wantTS);
      EXPECT_EQ(v->Q, k.q[slot - 1]);
      if (k.v[slot - 1]) {
        EXPECT_EQ(v->V, decode::Value(*k.v[slot - 1]));
      } else {
        EXPECT_TRUE(v->V.IsNone());
      }
    }
  }
  // Ids that name no stored system value.
  c.SetMachine(Mach(5, "Press 5", {}));
  for (int64_t id : {-80, -16, -87, -97, -8, 0}) EXPECT_FALSE(c.Latest(id)) << id;
  EXPECT_TRUE(c.Latest(-81));
}

TEST_F(CacheTest, SystemValuesAreGoodAndNeverAge) {
  auto sub = c.Subscribe();
  sub->Replace({.Tags = {-1}});
  Value cpu = Val(-1, 12.5, kBad, NowMs(clock));
  cpu.Tag = "$sys.cpu";
  cpu.U = "%";
  c.SetSystem(std::vector<Value>{cpu});
  clock.Advance(24h);
  auto got = c.Latest(-1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Q, kGood);
  EXPECT_EQ(got->Tag, "$sys.cpu");
  EXPECT_EQ(got->U, "%");
  EXPECT_EQ(got->V, decode::Value(12.5));
  EXPECT_EQ(Describe(Due(*sub)), "V-1");

  // Same value (another quality and time): no push; a new value: pushed.
  cpu.TS += 2000;
  cpu.Q = kGood;
  c.SetSystem(std::vector<Value>{cpu});
  clock.Advance(1s);
  EXPECT_TRUE(Due(*sub).empty());
  cpu.V = 13.0;
  c.SetSystem(std::vector<Value>{cpu});
  auto msgs = Due(*sub);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Value()->V, decode::Value(13.0));
  EXPECT_FALSE(c.Latest(-2));
}

TEST_F(CacheTest, StatusIsStoredWithTheCachesIdentity) {
  c.SetMachine(Mach(3, "Press 3", {10}, 7));
  auto st = c.MachineStatus(3);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, kUnknown);
  EXPECT_EQ(st->Machine, "Press 3");
  EXPECT_EQ(st->LineID, 7);
  EXPECT_FALSE(c.Online(3));

  Status given = St("online", 100, 90);
  given.MachineID = 99;
  given.Machine = "other";
  given.ErrorCode = "TIMEOUT";
  given.RetryAt = 5;
  Update(c, 3, {}, given);
  st = c.MachineStatus(3);
  EXPECT_EQ(st->MachineID, 3);
  EXPECT_EQ(st->Machine, "Press 3");
  EXPECT_EQ(st->LineID, 7);
  EXPECT_EQ(st->ErrorCode, "TIMEOUT");
  EXPECT_EQ(st->RetryAt, 5);
  EXPECT_TRUE(c.Online(3));
  Update(c, 3, {}, St("Online"));
  EXPECT_FALSE(c.Online(3));
  EXPECT_FALSE(c.Online(4));
}

TEST_F(CacheTest, SetMachineAgainKeepsWhatStays) {
  c.SetMachine(Mach(1, "Press 1", {10, 11}, 4));
  Update(c, 1, {Val(10, int64_t{1}), Val(11, int64_t{2})}, St("online", 100, 100));
  auto sub = c.Subscribe();
  sub->Replace({.Tags = {10, 12, -17}});

  Machine m = Mach(1, "Press One", {10, 12}, std::nullopt);
  m.Tags[0].Name = "speed";
  m.Tags[0].Unit = "rpm";
  c.SetMachine(m);
  auto v = c.Latest(10);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->V, decode::Value(int64_t{1}));
  EXPECT_EQ(v->Machine, "Press One");
  EXPECT_EQ(v->Tag, "speed");
  EXPECT_EQ(v->U, "rpm");
  EXPECT_FALSE(c.Latest(11));
  EXPECT_FALSE(c.Latest(12));
  auto st = c.MachineStatus(1);
  EXPECT_EQ(st->Status, kOnline);
  EXPECT_EQ(st->Machine, "Press One");
  EXPECT_FALSE(st->LineID);
  EXPECT_EQ(c.Latest(-17)->Machine, "Press One");
  // Neither the status nor the kept value is pushed; the system values did not change.
  EXPECT_TRUE(Due(*sub).empty());
  EXPECT_EQ(c.Snapshot({.Lines = {4}}).Machines.size(), 0u);

  // Later values keep the new names; a tag new to the table takes its own with its first.
  Update(c, 1, {Val(10, int64_t{5}), Val(12, int64_t{6})}, St("online", 200, 200));
  struct Want {
    int64_t id;
    std::string tag, unit;
  } wants[] = {{10, "speed", "rpm"}, {12, "t12", "u12"}};
  for (const Want& w : wants) {
    auto x = c.Latest(w.id);
    ASSERT_TRUE(x) << w.id;
    EXPECT_EQ(x->TagID, w.id);
    EXPECT_EQ(x->Machine, "Press One") << w.id;
    EXPECT_EQ(x->Tag, w.tag);
    EXPECT_EQ(x->U, w.unit);
  }
}

TEST_F(CacheTest, RemoveMachineAndTagsThatMove) {
  c.SetMachine(Mach(1, "A", {10, 11}));
  Update(c, 1, {Val(10, int64_t{1}), Val(11, int64_t{1})});
  // Tag 11 moves to machine 2 before machine 1's table is replaced.
  c.SetMachine(Mach(2, "B", {11}));
  Update(c, 2, {Val(11, int64_t{2})});
  c.SetMachine(Mach(1, "A", {10}));
  ASSERT_TRUE(c.Latest(11));
  EXPECT_EQ(c.Latest(11)->Machine, "B");

  c.RemoveMachine(1);
  c.RemoveMachine(42);
  EXPECT_FALSE(c.Latest(10));
  EXPECT_FALSE(c.Latest(-17));
  EXPECT_FALSE(c.MachineStatus(1));
  EXPECT_TRUE(c.Latest(11));
  EXPECT_EQ(c.Snapshot({}).Machines.size(), 1u);
  // The statuses alone are the snapshot's machines.
  const std::vector<Status> st = c.Statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].MachineID, 2);
}

TEST_F(CacheTest, SnapshotSelection) {
  c.SetMachine(Mach(1, "alpha", {10, 11}, 1));
  c.SetMachine(Mach(2, "Zeta", {20}));
  c.SetMachine(Mach(3, "Press 10", {30}));
  c.SetMachine(Mach(4, "Press 2", {}, 2));
  Update(c, 1, {Val(10, int64_t{1})});
  Update(c, 2, {Val(20, int64_t{2})});
  Update(c, 3, {Val(30, int64_t{3})});
  std::vector<Value> sys;
  for (int64_t id : {-1, -7, -3}) sys.push_back(Val(id, int64_t{-id}));
  c.SetSystem(sys);

  auto describe = [](const Snapshot& s) {
    std::string out;
    for (const Status& st : s.Machines) out += st.Machine + ";";
    out += "|";
    for (const Value& v : s.Values) out += std::to_string(v.TagID) + ";";
    return out;
  };
  struct Case {
    const char* name;
    Filter f;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty filter: all machines by bytes, no system values",
       {},
       "Press 10;Press 2;Zeta;alpha;|30;20;10;"},
      {"a server-wide value only", {.Tags = {-1}}, "|-1;"},
      {"server-wide values by ascending id", {.Tags = {-1, -3, -7, -5}}, "|-7;-3;-1;"},
      {"a tag without value still wants its machine", {.Tags = {11}}, "alpha;|"},
      {"a machine's system value wants its machine", {.Tags = {-49}}, "Press 10;|-49;"},
      {"machine names match exactly", {.Machines = {"zeta", "Zeta"}}, "Zeta;|20;"},
      {"a machine without tags by line", {.Lines = {2}}, "Press 2;|"},
      {"line and tag together", {.Lines = {1}, .Tags = {30}}, "Press 10;alpha;|30;10;"},
      {"nothing matches", {.Machines = {"nope"}}, "|"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(describe(c.Snapshot(k.f)), k.want);
  }
}

TEST_F(CacheTest, WatchersGetOneSignalPerUpdate) {
  c.SetMachine(Mach(1, "M", {10, 11, 12}));
  auto both = c.Watch({10, 11, 10});
  auto other = c.Watch({12});
  auto sysW = c.Watch({-1});
  Update(c, 1, {Val(10, int64_t{1}), Val(11, int64_t{1})});
  EXPECT_TRUE(both->Signal().TryTake());
  EXPECT_FALSE(both->Signal().TryTake());
  EXPECT_FALSE(other->Signal().TryTake());
  c.SetSystem(std::vector<Value>{Val(-1, 1.0)});
  EXPECT_FALSE(sysW->Signal().TryTake());

  both->Cancel();
  Update(c, 1, {Val(10, int64_t{2}), Val(12, int64_t{2})});
  EXPECT_FALSE(both->Signal().TryTake());
  EXPECT_TRUE(other->Signal().TryTake());
}

TEST_F(CacheTest, SignalWaitEndsOnPostTimeOrContext) {
  Signal s;
  // A post before the wait is kept (once).
  s.Post();
  s.Post();
  EXPECT_TRUE(s.Wait(core::Context::Background()));
  EXPECT_FALSE(s.TryTake());

  // Time on the given clock.
  auto timed = std::async(std::launch::async,
                          [&] { return s.WaitFor(core::Context::Background(), clock, 100ms); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(100ms);
  EXPECT_FALSE(timed.get());

  // A post while waiting.
  auto posted = std::async(std::launch::async,
                           [&] { return s.WaitFor(core::Context::Background(), clock, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  s.Post();
  EXPECT_TRUE(posted.get());

  // The context's end.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto ended = std::async(std::launch::async, [&, ctx = ctx] { return s.Wait(ctx); });
  EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout);
  cancel();
  EXPECT_FALSE(ended.get());

  // On the real clock: its time, and a context's deadline.
  EXPECT_FALSE(s.WaitFor(core::Context::Background(), core::RealClock(), 5ms));
  auto [short_, release] = core::WithTimeout(core::Context::Background(), 5ms);
  EXPECT_FALSE(s.WaitFor(short_, core::RealClock(), 1h));
  EXPECT_FALSE(s.Wait(short_));
  release();
  s.Post();
  EXPECT_TRUE(s.WaitFor(core::Context::Background(), core::RealClock(), 1h));
}

}  // namespace
}  // namespace kel::live
