// The alarm engine on a manual clock, with live values, machine states and the
// catalogue in memory and a query interface that records (or refuses) statements.
#include "internal/alarms/engine.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "internal/alarms/testing.hpp"
#include "internal/core/core.hpp"

namespace kel::alarms {
namespace {

using namespace std::chrono_literals;
using testing::FakeLive;
using testing::SwitchQ;

// Drives the engine by hand: a test sets live values or machine states, runs passes and compares
// the states, history rows, log lines and callbacks that follow. Time moves only when a test
// advances the manual clock, so delays, shelving and back-off can be checked to the half second.
// Most work runs on the test's own thread; the last test starts the service loop on a second one
// and waits for it through the clock and the log.
constexpr int64_t kTemp = 10;  // press1.temp, °C
constexpr int64_t kRun = 11;   // press1.run (bool)
// The level of press2, in metres; the only tag here that does not belong to press1.
constexpr int64_t kOther = 20;

// An enabled definition without delay or message, so alarms raise on the first pass and carry the
// composed text.
Def tagDef(int64_t id, std::string cond, double sp, double db = 0, int64_t tag = kTemp) {
  Def d;
  d.ID = id;
  d.TagID = tag;
  d.Name = "def" + std::to_string(id);
  d.Condition = std::move(cond);
  d.Setpoint = sp;
  d.Deadband = db;
  d.Priority = 3;
  d.Enabled = true;
  return d;
}

// Leaves TagID at its default, since the machine is the target of "comm".
Def commDef(int64_t id, int64_t machine) {
  Def d;
  d.ID = id;
  d.MachineID = machine;
  d.Name = "comm" + std::to_string(id);
  d.Condition = "comm";
  d.Priority = 1;
  d.Enabled = true;
  return d;
}

class EngineTest : public ::testing::Test {
 protected:
  core::ManualClock clock;
  FakeLive live;
  SwitchQ db;
  // Tests replace this pointer to change the catalogue; the engine asks for it again on every
  // pass.
  std::shared_ptr<const catalog::Snapshot> snap = testing::Snapshot(
      {{1, "press1"}, {2, "press2"}},
      {{kTemp, 1, "temp", "°C"}, {kRun, 1, "run", ""}, {kOther, 2, "level", "m"}});
  // The loop test logs from its own thread while the test counts lines, so logs needs a lock.
  std::mutex logMu;
  std::vector<std::string> logs;
  std::unique_ptr<Engine> eng;
  int callbacks = 0;
  std::vector<std::string> heard;  // listener: key + " " + kind

  // Some tests call this again to get an engine without alarms. Only the engine is replaced: the
  // live values, recorded statements, logs, counters and clock carry over.
  void SetUp() override {
    EngineDeps d;
    d.db = &db;
    d.live = &live;
    d.snapshot = [this] { return snap; };
    d.clock = &clock;
    d.log = core::Logger(core::NewJSONHandler(
        [this](core::Level, std::string_view line) {
          std::lock_guard lk(logMu);
          logs.emplace_back(line);
        },
        core::Level::Debug));
    eng = std::make_unique<Engine>(std::move(d));
    eng->SetNotifier([this] { ++callbacks; });
    eng->OnTransition([this](const Alarm& a, std::string_view kind) {
      heard.push_back(a.Key + " " + std::string(kind));
    });
  }

  void defs(std::vector<Def> ds) { eng->ApplyDefs(ctx, std::move(ds)); }
  // One pass, then half a second.
  void pass() {
    eng->Evaluate(ctx);
    // The clock moves after the evaluation, so a run of n passes covers (n - 1) half seconds: ten
    // passes see 0 to 4.5 s.
    clock.Advance(500ms);
  }
  std::optional<Alarm> state(int64_t id) { return eng->Get("def:" + std::to_string(id)); }
  bool active(int64_t id) {
    auto a = state(id);
    return a && a->Active;
  }
  // Kinds (and notes) of the history rows sent, in order.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& c : db.With("INSERT INTO alarm_events")) {
      // Positions in the INSERT: 1 is the key, 2 the kind and 9 the note; position 8, used further
      // down, is the user.
      std::string e = c.args[1] + " " + c.args[2];
      if (!c.args[9].empty()) e += " (" + c.args[9] + ")";
      out.push_back(e);
    }
    return out;
  }
  size_t logged(std::string_view text) {
    std::lock_guard lk(logMu);
    // Counts lines, not occurrences: a line that contains the text twice adds one.
    size_t n = 0;
    for (const std::string& l : logs)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  core::Context ctx;
};

// Walks through each condition step by step, since the result depends on the step before. For "gt
// 80 db 5" the value 80.0 is not above 80, 80.1 raises, 76.0 stays above 80 - 5 and 75.0 clears.
// For "le 10 db 2" the alarm holds up to 12.0 and clears at 12.1.
TEST_F(EngineTest, ConditionsSetpointsAndDeadbands) {
  struct Step {
    decode::Value v;
    std::string q = "good";  // "" : no value in the cache
    bool active;
  };
  struct Case {
    std::string what;
    Def def;
    std::vector<Step> steps;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Case> cases = {
      {"gt 80 db 5",
       tagDef(1, "gt", 80, 5),
       {{80.0, "good", false}, {80.1, "good", true}, {76.0, "good", true}, {75.0, "good", false}}},
      {"le 10 db 2",
       tagDef(1, "le", 10, 2),
       {{10.1, "good", false}, {10.0, "good", true}, {12.0, "good", true}, {12.1, "good", false}}},
      {"ge 5 db 1 on integers",
       tagDef(1, "ge", 5, 1),
       {{int64_t{4}, "good", false},
        {int64_t{5}, "good", true},
        {int64_t{4}, "good", true},
        {uint64_t{3}, "good", false}}},
      {"lt 0", tagDef(1, "lt", 0, 0), {{-0.5, "good", true}, {0.0, "good", false}}},
      {"eq 1 on a boolean",
       tagDef(1, "eq", 1, 0, kRun),
       {{true, "good", true}, {false, "good", false}}},
      {"ne 0 on a boolean",
       tagDef(1, "ne", 0, 0, kRun),
       {{true, "good", true}, {false, "good", false}}},
      {"eq ignores the deadband",
       tagDef(1, "eq", 5, 2),
       {{5.0, "good", true}, {6.0, "good", false}}},
      {"values that do not count keep the state",
       tagDef(1, "gt", 80),
       {{90.0, "good", true},
        {std::string("text"), "good", true},
        {95.0, "stale", true},
        {95.0, "bad", true},
        {decode::Value(), "", true},
        {70.0, "good", false},
        {90.0, "bad", false}}},
      {"NaN does not hold", tagDef(1, "gt", 80), {{90.0, "good", true}, {nan, "good", false}}},
      {"bad",
       tagDef(1, "bad", 0),
       {{decode::Value(), "", true},
        {1.0, "good", false},
        {1.0, "stale", true},
        {1.0, "good", false},
        {1.0, "bad", true}}},
  };
  for (const Case& c : cases) {
    // A fresh engine per case, as all of them use definition 1 and would inherit its state.
    SetUp();
    defs({c.def});
    int i = 0;
    for (const Step& s : c.steps) {
      if (s.q.empty())
        live.Forget(c.def.TagID);
      else
        live.Set(c.def.TagID, s.v, s.q);
      pass();
      EXPECT_EQ(active(1), s.active) << c.what << ", step " << i;
      ++i;
    }
  }
}

TEST_F(EngineTest, OnDelayNeedsTheWholeDelayEachTime) {
  Def d = tagDef(1, "gt", 80);
  d.DelayMs = 5000;
  defs({d});
  live.Set(kTemp, 90.0);
  // The first pass starts the timer at 0 s and the seventh sees 3.0 s, short of the 5 s needed.
  for (int i = 0; i < 7; ++i) pass();  // 3 s of the condition
  EXPECT_FALSE(state(1));
  live.Set(kTemp, 70.0);
  // One pass without the condition is enough to forget the 3 s collected so far.
  pass();
  live.Set(kTemp, 90.0);
  // Had the earlier 3 s counted, the alarm would have raised within these passes.
  for (int i = 0; i < 10; ++i) pass();  // 0 .. 4.5 s
  EXPECT_FALSE(state(1)) << "the timer started again";
  live.Set(kTemp, 95.0, "stale");
  pass();  // a value that does not count resets the timer too
  live.Set(kTemp, 90.0);
  for (int i = 0; i < 10; ++i) pass();
  EXPECT_FALSE(state(1));
  // The eleventh pass since the value came back is the first to see the full 5.0 s, and reaching
  // the delay exactly is enough.
  pass();  // 5 s held
  EXPECT_TRUE(active(1));
  live.Set(kTemp, 70.0);
  pass();
  EXPECT_FALSE(active(1)) << "clearing is never delayed";
}

TEST_F(EngineTest, CommAlarmsFollowTheMachineState) {
  defs({commDef(5, 1)});
  live.SetStatus(1, "offline", "E_TIMEOUT");
  pass();
  auto a = state(5);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Active);
  EXPECT_EQ(a->Kind, "comm");
  EXPECT_EQ(a->Source, "press1");
  EXPECT_EQ(a->Message, "press1 is not answering (E_TIMEOUT)");
  // The value is JSON text, so the quotes belong to it.
  EXPECT_EQ(a->Value, "\"E_TIMEOUT\"");
  EXPECT_EQ(a->TagID, 0);
  EXPECT_EQ(a->MachineID, 1);
  live.SetStatus(1, "unknown");
  pass();
  EXPECT_TRUE(active(5)) << "unknown neither raises nor clears";
  live.SetStatus(1, "online");
  pass();
  EXPECT_FALSE(active(5));
  // The alarm is already cleared, so the acknowledgement makes it normal and it disappears. The
  // next pass then shows that "unknown" does not raise it again.
  eng->Ack(ctx, "def:5", "ann", "");
  live.SetStatus(1, "unknown");
  pass();
  EXPECT_FALSE(state(5));
  live.SetStatus(1, "offline");
  pass();
  // Without an error code the message has no brackets at the end.
  EXPECT_EQ(state(5)->Message, "press1 is not answering");
}

TEST_F(EngineTest, ComposedMessages) {
  struct Case {
    Def def;
    std::string message;
  } cases[] = {
      {tagDef(1, "gt", 80), "> 80 °C"},
      {tagDef(1, "ge", 0.5), "≥ 0.5 °C"},
      {tagDef(1, "le", 1e21), "≤ 1000000000000000000000 °C"},
      {tagDef(1, "lt", -2.25), "< -2.25 °C"},
      {tagDef(1, "ne", 3, 0, kRun), "≠ 3"},
      {tagDef(1, "bad", 0), "Bad quality: the value cannot be read"},
  };
  for (const Case& c : cases) {
    SetUp();
    defs({c.def});
    // A bad quality suits the "bad" case as it stands; the lines below give the other conditions a
    // good value that meets them.
    live.Set(c.def.TagID, 1e22, "bad");
    // true counts as 1 and so differs from 3. The tag has no unit, so the message ends with the
    // number.
    if (c.def.Condition == "ne") live.Set(kRun, true);
    if (c.def.Condition == "lt") live.Set(kTemp, -3.0);
    if (c.def.Condition == "gt" || c.def.Condition == "ge") live.Set(kTemp, 100.0);
    if (c.def.Condition == "le") live.Set(kTemp, 1.0);
    pass();
    ASSERT_TRUE(state(1)) << c.message;
    EXPECT_EQ(state(1)->Message, c.message);
  }
  SetUp();
  Def own = tagDef(1, "gt", 80);
  own.Message = "Oven too hot";
  defs({own});
  live.Set(kTemp, 100.0);
  pass();
  EXPECT_EQ(state(1)->Message, "Oven too hot");
  EXPECT_EQ(state(1)->Source, "press1.temp");
  EXPECT_EQ(state(1)->Value, "100");
}

TEST_F(EngineTest, TransitionsAreRecordedInOrderAndHeard) {
  defs({tagDef(1, "gt", 80)});
  live.Set(kTemp, 90.0);
  pass();
  // Only a raise writes this warning; acknowledging and clearing do not.
  EXPECT_EQ(logged("\"msg\":\"alarm\""), 1u);
  EXPECT_EQ(callbacks, 1);
  // An error converts to true, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(eng->Ack(ctx, "def:1", "ann", "seen"));
  EXPECT_EQ(callbacks, 2);
  ASSERT_FALSE(eng->Ack(ctx, "def:1", "bob", "again")) << "a second acknowledgement succeeds";
  live.Set(kTemp, 70.0);
  pass();
  EXPECT_FALSE(state(1)) << "cleared and acknowledged is normal";
  EXPECT_EQ(events(),
            (std::vector<std::string>{"def:1 active", "def:1 ack (seen)", "def:1 clear"}));
  // The second acknowledgement by bob appears neither in the history nor here.
  EXPECT_EQ(heard, (std::vector<std::string>{"def:1 active", "def:1 ack", "def:1 clear"}));
  EXPECT_EQ(db.With("DELETE FROM alarm_state").size(), 1u);
  EXPECT_EQ(db.With("DELETE FROM alarm_state")[0].args[0], "def:1");

  // Acknowledging a cleared alarm makes it normal at once.
  db.Reset();
  live.Set(kTemp, 90.0);
  pass();
  live.Set(kTemp, 70.0);
  pass();
  // Cleared but not acknowledged: the alarm has to stay visible until someone has seen it.
  ASSERT_TRUE(state(1));
  EXPECT_FALSE(state(1)->Active);
  ASSERT_FALSE(eng->Ack(ctx, "def:1", "ann", ""));
  EXPECT_FALSE(state(1));
  // The same three events as before in another order, because the alarm now clears before it is
  // acknowledged.
  EXPECT_EQ(events(), (std::vector<std::string>{"def:1 active", "def:1 clear", "def:1 ack"}));
  EXPECT_TRUE(kel::Is(eng->Ack(ctx, "def:1", "ann", ""), ErrAlarmNotFound()));
}

TEST_F(EngineTest, FailedAcknowledgementPutsTheAlarmBack) {
  defs({tagDef(1, "gt", 80)});
  live.Set(kTemp, 90.0);
  pass();
  // The raise went through while the database worked, so no write is pending when the failure
  // starts.
  db.Reset();
  db.Fail(true);
  const int before = callbacks;
  kel::Err e = eng->Ack(ctx, "def:1", "ann", "");
  EXPECT_EQ(core::CodeOf(e), "DATABASE_UNAVAILABLE");
  EXPECT_NE(e.Text().find("The acknowledgement could not be stored (the database is not "
                          "answering). Try again."),
            std::string::npos);
  ASSERT_TRUE(state(1));
  EXPECT_FALSE(state(1)->Acked);
  EXPECT_TRUE(state(1)->AckedBy.empty());
  // The mark left by the failed attempt must go. Otherwise a later pass would write this key again
  // for an acknowledgement the user was told had failed.
  EXPECT_EQ(eng->DirtyStates(), 0u) << "no store of the acknowledgement stays pending";
  EXPECT_TRUE(events().empty()) << "no ack event";
  EXPECT_EQ(callbacks, before);
}

TEST_F(EngineTest, Shelving) {
  defs({tagDef(1, "gt", 80)});
  live.Set(kTemp, 90.0);
  pass();
  const int before = callbacks;
  db.Reset();
  ASSERT_FALSE(eng->Shelve(ctx, "def:1", "sue", 0s, ""));
  EXPECT_EQ(db.Count(), 0u) << "unshelving an alarm that is not shelved does nothing";
  EXPECT_EQ(callbacks, before);
  // The limit itself is allowed, so the first refused duration lies one second above it.
  EXPECT_EQ(core::CodeOf(eng->Shelve(ctx, "def:1", "sue", 24h + 1s, "x")), "VALIDATION_FAILED");
  EXPECT_EQ(core::CodeOf(eng->Shelve(ctx, "def:1", "sue", -1s, "x")), "VALIDATION_FAILED");
  EXPECT_TRUE(kel::Is(eng->Shelve(ctx, "def:9", "sue", 1h, "x"), ErrAlarmNotFound()));

  ASSERT_FALSE(eng->Shelve(ctx, "def:1", "sue", 10min, "maintenance"));
  EXPECT_EQ(callbacks, before + 1);
  eng->Ack(ctx, "def:1", "sue", "");
  live.Set(kTemp, 70.0);
  pass();
  // Shelving alone keeps the entry: without it, a cleared and acknowledged alarm would be gone by
  // now.
  ASSERT_TRUE(state(1)) << "shelved, cleared and acknowledged stays";
  EXPECT_EQ(state(1)->ShelvedBy, "sue");
  clock.Advance(10min);
  pass();
  // The end of shelving was the last thing that held the alarm, so the same pass that ends it also
  // drops the entry.
  EXPECT_FALSE(state(1));
  EXPECT_EQ(events().back(), "def:1 unshelve (shelving time ended)");
}

TEST_F(EngineTest, RemovedDefinitionsAndTargets) {
  Def a = tagDef(1, "gt", 80);
  Def b = tagDef(2, "gt", 0, 0, kOther);
  Def c = tagDef(3, "gt", 80);
  defs({a, b, c});
  live.Set(kTemp, 90.0);
  live.Set(kOther, 1.0);
  pass();
  // All three must be active first, because each is lost below in a different way.
  ASSERT_TRUE(active(1) && active(2) && active(3));
  db.Reset();

  // Disabled at a reload: cleared and acknowledged by the system, then gone.
  a.Enabled = false;
  defs({a, b, c});
  // Gone without a pass: applying the definitions removes the alarm directly.
  EXPECT_FALSE(state(1));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "def:1 clear (alarm definition removed or disabled)",
                          "def:1 ack (acknowledged automatically: alarm definition removed or "
                          "disabled)"}));
  // The second row is the acknowledgement, made in the name of the system as no operator gave one.
  EXPECT_EQ(db.With("INSERT INTO alarm_events")[1].args[8], "system");

  // The tag gone from the catalogue: the same at the next pass.
  db.Reset();
  // The level tag is missing from this snapshot, so definition 2 is still enabled but has no
  // target.
  snap = testing::Snapshot({{1, "press1"}, {2, "press2"}}, {{kTemp, 1, "temp", "°C"}});
  pass();
  EXPECT_FALSE(state(2));
  EXPECT_EQ(events().size(), 2u);

  // The machine disabled: a plain clear, still unacknowledged in the list.
  db.Reset();
  // The third member disables the machine. It is still in the catalogue, so the alarm clears
  // normally and does not count as an orphan.
  snap = testing::Snapshot({{1, "press1", false}, {2, "press2"}}, {{kTemp, 1, "temp", "°C"}});
  pass();
  ASSERT_TRUE(state(3));
  EXPECT_FALSE(state(3)->Active);
  EXPECT_FALSE(state(3)->Acked);
  EXPECT_EQ(events(), (std::vector<std::string>{"def:3 clear"}));
}

TEST_F(EngineTest, ListOrder) {
  Def crit = tagDef(1, "gt", 80);
  crit.Priority = 1;
  Def low = tagDef(2, "gt", 80);
  low.Priority = 4;
  Def acked = tagDef(3, "gt", 80);
  acked.Priority = 1;
  Def cleared = tagDef(4, "gt", 0, 0, kOther);
  cleared.Priority = 1;
  defs({crit, low, acked, cleared});
  live.Set(kOther, 1.0);
  // Only definition 4 raises here, as the temperature has no value yet.
  pass();
  live.Set(kOther, -1.0);
  live.Set(kTemp, 90.0);
  // This pass clears definition 4 and raises the other three at the same instant, so their order
  // cannot come from their age.
  pass();
  eng->Ack(ctx, "def:3", "ann", "");
  std::vector<std::string> keys;
  for (const Alarm& a : eng->List()) keys.push_back(a.Key);
  // Priority counts only within a group: def:2 with priority 4 stands before def:3 with priority 1
  // because def:3 is acknowledged, and the cleared def:4 comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"def:1", "def:2", "def:3", "def:4"}));
}

TEST_F(EngineTest, OutageBacksOffAndCatchesUpInOrder) {
  defs({tagDef(1, "gt", 80)});
  db.Fail(true);
  live.Set(kTemp, 90.0);
  pass();  // raise: the event's insert fails, the state write meets the back-off
  EXPECT_EQ(db.Count(), 1u);
  live.Set(kTemp, 70.0);
  // These passes fall at 0.5, 1.0 and 1.5 s after the failure; the first of them clears the alarm
  // and adds the second event.
  for (int i = 0; i < 3; ++i) pass();  // 1.5 s after the failure
  EXPECT_EQ(db.Count(), 1u) << "no statement within 2 s of a failure";
  EXPECT_EQ(eng->QueuedEvents(), 2u);
  // Raise and clear both mark the same key, so one state waits while two events do.
  EXPECT_EQ(eng->DirtyStates(), 1u);
  EXPECT_EQ(logged("write alarm event; will retry"), 2u)
      << "the failed insert, then the event queued behind it";
  EXPECT_EQ(logged("store alarm state; will retry"), 0u) << "silent during the back-off";

  db.Fail(false);
  db.Reset();
  // This pass falls at 2.0 s, when the back-off is over.
  pass();
  // The state once (inactive, unacknowledged), then both events oldest first.
  auto calls = db.Calls();
  // Three statements for two transitions: only the latest state is worth storing, but the history
  // needs both events.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].sql.find("INSERT INTO alarm_state"), std::string::npos);
  // Positions 9 and 10 are the active and acknowledged flags.
  EXPECT_EQ(calls[0].args[9], "false");
  EXPECT_EQ(calls[0].args[10], "false");
  EXPECT_EQ(events(), (std::vector<std::string>{"def:1 active", "def:1 clear"}));
  EXPECT_NE(calls[1].args[0], calls[2].args[0]) << "each with its own instant";
  EXPECT_EQ(logged("alarm history caught up after a database failure"), 1u);
  EXPECT_EQ(eng->QueuedEvents(), 0u);
}

TEST_F(EngineTest, TheEventQueueIsBounded) {
  std::vector<Def> ds;
  // 5001 definitions on one tag raise together and clear together, giving 10,002 events, two more
  // than the queue takes.
  for (int64_t i = 1; i <= 5001; ++i) ds.push_back(tagDef(i, "gt", 80));
  defs(ds);
  db.Fail(true);
  live.Set(kTemp, 90.0);
  pass();
  live.Set(kTemp, 70.0);
  pass();  // 10,002 events
  EXPECT_EQ(eng->QueuedEvents(), kMaxQueuedEvents);
  EXPECT_EQ(logged("too many alarm events waiting; oldest dropped"), 2u);
  // The second pass comes 0.5 s after the failed statement, within the back-off, so nothing more
  // is sent.
  EXPECT_EQ(db.Count(), 1u);
}

TEST_F(EngineTest, RunLoopRetriesAFailedReloadAtTheNextPass) {
  // The fake database answers no query: Load and every reload of the definitions fail.
  defs({tagDef(1, "gt", 80)});
  live.Set(kTemp, 90.0);
  auto [rctx, cancel] = core::WithCancel(core::Context());
  std::thread loop([this, rctx = rctx] { eng->Run(rctx); });
  // Once the loop waits on the manual clock, the load has failed and been logged, so the log can
  // be read without a race.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(logged("reload alarm states"), 1u);
  eng->DefsChanged();
  eng->DefsChanged();  // a burst gives one reload
  // The reload runs on the other thread in real time, so the test polls, for about a second at
  // most.
  for (int i = 0; i < 500 && logged("reload alarm definitions") < 1; ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Real time in which a loop that retried at once would add more log lines and queries.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logged("reload alarm definitions"), 1u);
  EXPECT_EQ(db.With("FROM alarm_defs").size(), 2u) << "Load, then one reload: no spinning";
  EXPECT_FALSE(state(1)) << "no pass yet";

  clock.Advance(500ms);  // the pass, then the reload tried again
  for (int i = 0; i < 500 && logged("reload alarm definitions") < 2; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(logged("reload alarm definitions"), 2u);
  // A failed reload replaces nothing, so the pass still raises definition 1 from the set applied
  // at the start.
  EXPECT_TRUE(active(1)) << "the definitions in force stay";
  cancel();
  // The thread uses the engine and the other members of this fixture, so it has to end before they
  // are destroyed.
  loop.join();
}

}  // namespace
}  // namespace kel::alarms
