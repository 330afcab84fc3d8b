// Logging conditions as tables of cases, and table writers on a manual clock over a
// live cache of their own: interval rows with column intervals, change rows and the
// heartbeat, trigger edges, schedule and interlock gates, the batch trigger and pause.
#include "internal/tablelog/historian.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/core/supervise.hpp"
#include "internal/live/live.hpp"
#include "internal/tablelog/scheduler.hpp"

namespace kel::tablelog {
namespace {

using namespace std::chrono_literals;

// The zone comes from the tz library's own database, which keeps ownership, so the bare pointer
// can be handed to a writer without freeing it.
const date::time_zone* berlin() { return date::locate_zone("Europe/Berlin"); }

// A local time in Berlin as an instant.
core::WallTime local(int y, unsigned m, unsigned d, int hh, int mm) {
  // Noon on 2026-03-06 is built as local midnight plus 12 hours and becomes 11:00 UTC, Berlin
  // being one hour ahead in winter.
  const auto lt =
      date::local_days(date::year(y) / m / d) + std::chrono::hours(hh) + std::chrono::minutes(mm);
  // Naming a choice keeps to_sys from throwing on a local time that a clock change makes
  // ambiguous; the first of the two instants is taken.
  return berlin()->to_sys(lt, date::choose::earliest);
}

// Days and window are tried apart and together. For the night window, Saturday 05:59 still belongs
// to the one opened on Friday (day 5), while Saturday 23:00 would open a window of day 6, which is
// not in the list.
TEST(Conditions, Schedule) {
  model::LogOptions weekdays;
  weekdays.ScheduleDays = {1, 2, 3, 4, 5};
  model::LogOptions night;
  night.ScheduleDays = {5};
  night.ScheduleFrom = "22:00";
  night.ScheduleTo = "06:00";
  model::LogOptions day;
  day.ScheduleFrom = "07:00";
  day.ScheduleTo = "15:30";
  // 2026-03-06 is a Friday.
  struct Case {
    const model::LogOptions* o;
    core::WallTime t;
    bool in;
  } cases[] = {
      {&weekdays, local(2026, 3, 7, 12, 0), false},  // Saturday
      {&weekdays, local(2026, 3, 9, 0, 0), true},    // Monday 00:00
      {&night, local(2026, 3, 6, 23, 30), true},     // Friday 23:30
      {&night, local(2026, 3, 7, 5, 59), true},      // opened on Friday
      {&night, local(2026, 3, 7, 6, 0), false},      // end excluded
      {&night, local(2026, 3, 7, 23, 0), false},     // Saturday's own window is not listed
      {&night, local(2026, 3, 9, 2, 0), false},      // Monday
      {&night, local(2026, 3, 6, 21, 59), false},   {&day, local(2026, 3, 6, 7, 0), true},
      {&day, local(2026, 3, 6, 15, 29), true},      {&day, local(2026, 3, 6, 15, 30), false},
  };
  // c.t is an instant, so a failure message prints it in UTC: the Friday 23:30 case shows as
  // 22:30.
  for (const Case& c : cases)
    EXPECT_EQ(inSchedule(c.t, berlin(), *c.o), c.in) << date::format("%F %R", c.t);
  // With no days and no window set there is no restriction, so even Saturday 03:00 is in.
  EXPECT_TRUE(inSchedule(local(2026, 3, 7, 3, 0), berlin(), model::LogOptions{}));
}

// Hours and minutes are read separately, so one unreadable part does not spoil the other: "07:yy"
// keeps 7 * 60 = 420 and "x:15" keeps 15. Leading zeros are optional, "6:5" being 6 * 60 + 5 =
// 365.
TEST(Conditions, MinutesLenient) {
  EXPECT_EQ(minutes("06:30"), 390);
  EXPECT_EQ(minutes("6:5"), 365);
  EXPECT_EQ(minutes("x:15"), 15);
  EXPECT_EQ(minutes("07:yy"), 420);
  EXPECT_EQ(minutes(""), 0);
}

// Text is false only as empty, "0" or "false" in any letter case among these cases, so "no" counts
// as true. NaN is true because it does not equal zero.
TEST(Conditions, TruthyAndAsFloat) {
  struct Case {
    decode::Value v;
    bool want;
  } cases[] = {{decode::Value("0"), false},
               {decode::Value("FALSE"), false},
               {decode::Value("no"), true},
               {decode::Value(""), false},
               {decode::Value(0.0), false},
               {decode::Value(-1), true},
               {decode::Value(), false},
               {decode::Value(true), true},
               {decode::Value(uint64_t{0}), false},
               {decode::Value(std::nan("")), true}};
  for (const Case& c : cases) EXPECT_EQ(truthy(c.v), c.want) << valueText(c.v);
  // asFloat accepts numbers only: neither a boolean nor text that looks like a number converts.
  // The ordering of booleans expected in the Holds test therefore cannot come from asFloat alone.
  EXPECT_EQ(asFloat(decode::Value(int64_t{3})), 3.0);
  EXPECT_FALSE(asFloat(decode::Value(true)));
  EXPECT_FALSE(asFloat(decode::Value("1")));
}

// A deadband is reached at its exact limit: with 0.5 absolute, 10.0 to 10.5 moves and 10.4 does
// not. With both set, either one is enough: from 1000 the 1 % limit is 10, so 1011 moves although
// 11 is far below the absolute 50, and 1009 meets neither.
TEST(Conditions, Moved) {
  model::LogOptions none, abs, pct, both;
  abs.DeadbandAbs = 0.5;
  pct.DeadbandPct = 10;
  both.DeadbandAbs = 50;
  both.DeadbandPct = 1;
  // The percentage is taken of the old value, so from 0.0 the limit is 0 and the least change
  // moves, yet no change at all must not. Without a deadband, integer 1 equals 1.0 but boolean
  // true differs from integer 1, and NaN moves each time since it never equals itself. A change of
  // quality alone also counts.
  struct Case {
    decode::Value a;
    std::string qa;
    decode::Value b;
    std::string qb;
    const model::LogOptions* o;
    bool want;
  } cases[] = {
      {decode::Value(10.0), "good", decode::Value(10.4), "good", &abs, false},
      {decode::Value(10.0), "good", decode::Value(10.5), "good", &abs, true},
      {decode::Value(0.0), "good", decode::Value(0.001), "good", &pct, true},
      {decode::Value(0.0), "good", decode::Value(0.0), "good", &pct, false},
      {decode::Value(1000.0), "good", decode::Value(1011.0), "good", &both, true},
      {decode::Value(1000.0), "good", decode::Value(1009.0), "good", &both, false},
      {decode::Value(5.0), "good", decode::Value(5.0), "stale", &none, true},
      {decode::Value("ON"), "good", decode::Value("ON"), "good", &none, false},
      {decode::Value(int64_t{1}), "good", decode::Value(1.0), "good", &none, false},
      {decode::Value(std::nan("")), "good", decode::Value(std::nan("")), "good", &none, true},
      {decode::Value(true), "good", decode::Value(int64_t{1}), "good", &none, true},
      {decode::Value(), "", decode::Value(), "", &none, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(moved(c.a, c.qa, c.b, c.qb, *c.o), c.want)
        << valueText(c.a) << " -> " << valueText(c.b);
  // Lists of different length count as moved, so a stored row that does not match the current
  // columns cannot hide a change.
  EXPECT_TRUE(anyMoved({{decode::Value(1.0), "good"}}, {}, none));
  EXPECT_FALSE(anyMoved({{decode::Value(1.0), "good"}, {decode::Value("a"), "good"}},
                        {{decode::Value(1.0), "good"}, {decode::Value("a"), "good"}}, none));
}

// Conditions are built through newTriggerCond from options, so the cases below also cover how the
// configured texts are taken over.
triggerCond cond(std::string op, std::string v, std::string v2 = {}) {
  model::LogOptions o;
  o.TriggerOp = std::move(op);
  o.TriggerValue = std::move(v);
  o.TriggerValue2 = std::move(v2);
  return newTriggerCond(o);
}

// Equality tries more than the plain text: the configured value is trimmed, letter case is
// ignored, "2.0" matches integer 2, and a boolean matches both "true" and "1". Without an operator
// the value's own truth decides.
TEST(Conditions, Holds) {
  // An order operator needs numbers: the limit "abc" and the sample text "9" both make it false
  // rather than an error, while false still sorts below 1. A range includes both ends and fails if
  // one bound is unreadable. "change" does not hold for a single value, since it depends on the
  // previous one, which update keeps.
  struct Case {
    triggerCond c;
    decode::Value v;
    bool want;
  } cases[] = {
      {cond("", ""), decode::Value(int64_t{2}), true},
      {cond("=", " true "), decode::Value(true), true},
      {cond("=", "1"), decode::Value(true), true},
      {cond("=", "0"), decode::Value(true), false},
      {cond("=", "Running"), decode::Value("running"), true},
      {cond("=", "2.0"), decode::Value(int64_t{2}), true},
      {cond("=", "abc"), decode::Value(int64_t{2}), false},
      {cond("!=", "2"), decode::Value(3.0), true},
      {cond(">", "abc"), decode::Value(100.0), false},
      {cond(">", "5"), decode::Value("9"), false},
      {cond(">=", "80"), decode::Value(80.0), true},
      {cond("<", "1"), decode::Value(false), true},
      {cond("range", "10", "20"), decode::Value(10.0), true},
      {cond("range", "10", "20"), decode::Value(20.0), true},
      {cond("range", "10", "20"), decode::Value(20.5), false},
      {cond("range", "10", "x"), decode::Value(15.0), false},
      {cond("change", ""), decode::Value(1.0), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.c.holds(c.v), c.want) << c.c.op << " " << c.c.value << " on " << valueText(c.v);
}

live::Value lv(decode::Value v, std::string q = "good") {
  live::Value out;
  out.Machine = "Press1";
  out.Tag = "Temp";
  out.V = std::move(v);
  out.Q = std::move(q);
  return out;
}

// The first good sample only sets the starting state, so a condition already true then does not
// fire. In the range case 5 primes, 15 enters and fires, 16 stays inside, 25 leaves and 12 enters
// again and fires.
TEST(Conditions, UpdateFiresOnRisingEdgesOfGoodSamples) {
  // In the "change" case the stale "b" must not replace the remembered "a"; if it did, the
  // following good "a" would look like a change and fire.
  struct Case {
    triggerCond c;
    std::vector<live::Value> feed;
    std::vector<bool> fires;
  } cases[] = {
      {cond("=", "true"),
       {lv(decode::Value(true)), lv(decode::Value(false)), lv(decode::Value(true)),
        lv(decode::Value(true))},
       {false, false, true, false}},
      {cond("range", "10", "20"),
       {lv(decode::Value(5.0)), lv(decode::Value(15.0)), lv(decode::Value(16.0)),
        lv(decode::Value(25.0)), lv(decode::Value(12.0))},
       {false, true, false, false, true}},
      {cond("change", ""),
       {lv(decode::Value("a")), lv(decode::Value("a")), lv(decode::Value("b"), "stale"),
        lv(decode::Value("a")), lv(decode::Value("b"))},
       {false, false, false, false, true}},
      // A bad sample between two states is ignored, not an edge.
      {cond(">", "5"),
       {lv(decode::Value(1.0)), lv(decode::Value(9.0), "bad"), lv(decode::Value(9.0))},
       {false, false, true}},
  };
  // The loop takes each case by mutable reference because update carries its state from one sample
  // to the next, so the feed has to run in order on the same condition.
  for (Case& c : cases) {
    for (size_t i = 0; i < c.feed.size(); ++i)
      EXPECT_EQ(c.c.update(true, &c.feed[i]), c.fires[i]) << c.c.op << " sample " << i;
  }
  // A missing value leaves seen false, so the first real sample to arrive afterwards still primes
  // instead of firing.
  triggerCond none = cond(">", "1");
  EXPECT_FALSE(none.update(false, nullptr));
  EXPECT_FALSE(none.seen);
}

TEST(Conditions, Text) {
  EXPECT_EQ(cond("range", "1", "10").text(), " in 1\u201310");
  EXPECT_EQ(cond("change", "").text(), " changed");
  EXPECT_EQ(cond(">=", "80").text(), " >= 80");
  EXPECT_EQ(cond("=", "1").text(), " = 1");
  EXPECT_EQ(cond("", "").text(), "");
}

// --- Writers --------------------------------------------------------------------

class Rows final : public rowSink {
 public:
  // Called on the task of the writer, or of the scheduler, while the test thread reads, hence the
  // lock around each access to rows_.
  void add(int64_t, const std::vector<int64_t>&, row r) override {
    std::lock_guard lk(mu_);
    rows_.push_back(std::move(r));
    cv_.notify_all();
  }
  // Returns a copy, so a test can inspect the rows while the writer goes on adding.
  std::vector<row> rows() {
    std::lock_guard lk(mu_);
    return rows_;
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return rows_.size();
  }
  // The predicate is checked before waiting, so rows added earlier count too. The limit is 5 s of
  // real time, not of the manual clock; false means the rows did not come.
  bool waitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return rows_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<row> rows_;
};

constexpr int64_t kMachine = 1, kA = 11, kB = 12, kTemp = 13, kLock = 14;

// Runs one writer against a manual clock, a live cache and a collecting sink. Time moves only when
// a test moves it, and tick and change return only after the writer is seen waiting again, so that
// a row count can be checked at once without sleeping.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live::Machine m;
    m.ID = kMachine;
    m.Name = "Press1";
    m.ScanMs = 3600 * 1000;  // values never age in these tests
    m.Tags = {{kA, "A", ""}, {kB, "B", ""}, {kTemp, "Temp", ""}, {kLock, "Lock", ""}};
    cache.SetMachine(m);
  }
  // The order matters: the scheduler must outlive the writer's run, so the writer stops first, and
  // only then is the shared task cancelled and joined. A thread still joinable when destroyed
  // would end the program.
  void TearDown() override {
    if (w) w->stop();
    if (schedTask.joinable()) {
      schedCancel();
      schedTask.join();
    }
  }
  // From here on, timer-only writers run on a shared scheduler task.
  void share() {
    // Must run before start, which hands the scheduler's pointer to the writer.
    sched = std::make_unique<scheduler>(clock);
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    schedCancel = cancel;
    // The context is copied into the lambda because the thread goes on after this function
    // returns.
    schedTask = std::thread([this, c = c] { sched->run(c); });
  }

  // Writes to the cache without waiting for a writer to notice. That suits values set before
  // start, and timer-only writers, which read the cache at their next tick; a writer with a watch
  // needs change instead.
  void set(int64_t tag, decode::Value v, std::string q = "good") {
    live::Value val;
    val.TagID = tag;
    val.TS = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
                 .count();
    val.V = std::move(v);
    val.Q = std::move(q);
    live::Status st;
    st.Status = "online";
    cache.Update(kMachine, std::span<const live::Value>(&val, 1), st);
  }

  // Each pair in cols is a tag ID and that column's own interval in milliseconds, where 0 means a
  // value in each row the table writes.
  static model::DataTable table(std::string mode, int64_t intervalMs,
                                std::vector<std::pair<int64_t, int64_t>> cols) {
    model::DataTable t;
    t.ID = 7;
    t.Name = "t";
    t.LogMode = std::move(mode);
    t.IntervalMs = intervalMs;
    t.Enabled = true;
    // Column IDs run from 101 up, well apart from the tag IDs 11 to 14, so that the two cannot be
    // mistaken for each other.
    int64_t id = 100;
    for (auto [tag, every] : cols) {
      model::Column c;
      c.ID = ++id;
      c.TagID = tag;
      c.Active = true;
      c.IntervalMs = every;
      t.Columns.push_back(c);
    }
    return t;
  }

  // setup runs after the common fields are filled and before the writer starts, the only time its
  // functions and options may be given. Without share the scheduler pointer is null and the writer
  // gets a thread of its own.
  void start(const model::DataTable& t, std::function<void(writer&)> setup = {}) {
    w = std::make_unique<writer>(cache, rows, t, clock);
    w->loc = berlin();
    w->paused = &paused;
    w->sched = sched.get();
    if (setup) setup(*w);
    if (sched) {
      // A timer-only writer joins the shared task: its first pass has begun it.
      ASSERT_TRUE(w->timed());
      // Read before start, so that the pass which takes in the new writer is sure to be counted as
      // a later one.
      const int64_t before = sched->waits();
      w->start(core::Context::Background());
      ASSERT_EQ(sched->size(), 1u);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      // Both conditions are needed: a new pass shows that the writer has been taken in, and a
      // sleeper shows that the clock can be moved without the scheduler missing it. The deadline
      // uses real time, as the manual clock stands still here.
      while (sched->waits() <= before || !clock.WaitForSleepers(1, 1ms)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      }
      return;
    }
    // A writer without timers waits on its watch alone, never on the clock.
    timed = t.LogMode == "interval" || t.LogMode == "hybrid" || t.Options.HeartbeatMs > 0 ||
            t.Options.TriggerOnShift || t.Options.TriggerOnBatch;
    w->start(core::Context::Background());
    // The first advance must not come before the writer's timers are armed, or they would count
    // from the later time and the expected ticks would shift.
    if (timed) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
    } else {
      ASSERT_TRUE(waitsPast(0));  // its watch is in place
    }
  }
  // Until the writer has begun to wait more than n times: whatever was signalled before
  // has been taken. Bounded, so a stuck writer fails the test instead of hanging it.
  bool waitsPast(int64_t n) {
    // Polls on the real clock because nothing moves the manual one during the wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (w->waits() <= n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Moves time on and waits until the writer sleeps again.
  void tick(core::Duration d) {
    // A writer that waits on its watch alone is not woken by the clock, so there is no sleeper to
    // wait for.
    clock.Advance(d);
    if (timed) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
    }
  }
  // A cache change, then time for the writer to take it (nothing else can end its wait).
  void change(int64_t tag, decode::Value v, std::string q = "good") {
    // The count is taken before the value is set. Taken after, it could already include the
    // writer's return to waiting, and the test would then wait for a signal that never comes.
    const int64_t before = w->waits();
    // The cache signals watchers only when the value or its quality changes.
    std::optional<live::Value> was = cache.Latest(tag);
    // Repeats the cache's own rule, since waiting after an update that signals nobody would run
    // into the deadline and fail the test.
    const bool signals = !was || was->Q != q || !(was->V == v);
    set(tag, std::move(v), std::move(q));
    if (signals) {
      ASSERT_TRUE(waitsPast(before));
    }
    // A writer with timers as well must also be asleep on the clock again before the next tick.
    if (timed) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
    }
  }

  // The order of these members counts: the cache is built from the clock, and the writer, declared
  // after clock, cache, rows and paused, is destroyed before the things it refers to.
  core::ManualClock clock{local(2026, 3, 6, 12, 0)};  // a Friday noon
  live::Cache cache{clock};
  Rows rows;
  std::atomic<bool> paused{false};
  std::unique_ptr<writer> w;
  // Whether the clock wakes the writer, which is wider than writer::timed(): a shift or batch
  // trigger polls by timer and sets this, yet makes timed() false. On the shared scheduler it
  // keeps its initial true.
  bool timed = true;
  std::unique_ptr<scheduler> sched;
  core::CancelFunc schedCancel;
  std::thread schedTask;
};

// The writers whose work is timers alone, run both ways: on a thread of their own and
// on the shared scheduler.
class TimedWriterTest : public WriterTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The scheduler has to exist before the test body calls start, so it is set up here.
  void SetUp() override {
    WriterTest::SetUp();
    if (GetParam()) share();
  }
};
INSTANTIATE_TEST_SUITE_P(Writers, TimedWriterTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shared" : "Own"; });

// Column A has a 5 s interval in a table of 1 s rows. It is due at the first tick because it was
// never sampled, then 5 and 10 rows later, giving indexes 0, 5 and 10 of 11.
TEST_P(TimedWriterTest, IntervalRowsHonourColumnIntervals) {
  set(kA, decode::Value(1.0));
  set(kB, decode::Value(2.0));
  start(table("interval", 1000, {{kA, 5000}, {kB, 0}}));
  for (int i = 0; i < 11; ++i) tick(1s);
  auto got = rows.rows();
  ASSERT_EQ(got.size(), 11u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Values[1].V, decode::Value(2.0));
    const bool withA = i == 0 || i == 5 || i == 10;
    EXPECT_EQ(got[i].Values[0].V.IsNone(), !withA);
    EXPECT_TRUE(got[i].Q.empty());  // a column left out has no quality word
    EXPECT_TRUE(got[i].Trigger.empty());
  }
  // Row times are in microseconds, so one second is 1000000, while the cache values set above
  // carry milliseconds.
  EXPECT_EQ(got[1].TS - got[0].TS, 1000000);
}

TEST_P(TimedWriterTest, NoRowWhenNoColumnIsDue) {
  set(kA, decode::Value(1.0));
  set(kB, decode::Value(2.0));
  start(table("interval", 5000, {{kA, 10000}, {kB, 20000}}));
  tick(5s);  // first tick: both never sampled
  tick(5s);  // 5 s < 7.5 s and < 17.5 s: nothing
  EXPECT_EQ(rows.size(), 1u);
  tick(5s);  // 10 s since A
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.rows()[1].Values[1].V.IsNone());
}

// A bad value is withheld from the row and its quality word given instead. A tag the cache has
// never seen is reported the same way, unlike a column that is merely not due, which has no word.
TEST_P(TimedWriterTest, BadAndStaleValuesGetQualityWords) {
  set(kA, decode::Value(1.0), "bad");
  start(table("interval", 1000, {{kA, 0}, {kB, 0}}));
  tick(1s);
  ASSERT_EQ(rows.size(), 1u);
  row r = rows.rows()[0];
  EXPECT_EQ(r.Q, (std::vector<std::string>{"bad", "bad"}));  // B has no value at all
  EXPECT_TRUE(r.Values[0].V.IsNone());
}

// In this mode the interval of 1000 ms writes nothing, as the 10 s tick shows. Each row holds all
// columns, not just the one that changed.
TEST_F(WriterTest, OnChangeWritesChangesOnly) {
  set(kA, decode::Value(1.0));
  set(kB, decode::Value(2.0));
  start(table("on_change", 1000, {{kA, 0}, {kB, 0}}));
  tick(10s);
  EXPECT_EQ(rows.size(), 0u);  // nothing at start
  change(kA, decode::Value(1.5));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.rows()[0].Values[1].V, decode::Value(2.0));  // every column
  change(kA, decode::Value(1.5));                             // same value and quality
  EXPECT_EQ(rows.size(), 1u);
  change(kA, decode::Value(1.5), "stale");
  EXPECT_EQ(rows.size(), 2u);
}

// Rows fall at 60 s (heartbeat) and 70 s (change). At 120 s the last row is only 50 s old, so the
// heartbeat keeps quiet; at 180 s it is 110 s old and a row is due.
TEST_F(WriterTest, HeartbeatCountsFromTheLastRow) {
  set(kA, decode::Value(1.0));
  model::DataTable t = table("on_change", 1000, {{kA, 0}});
  t.Options.HeartbeatMs = 60000;
  start(t);
  tick(60s);
  ASSERT_EQ(rows.size(), 1u);  // the first heartbeat: nothing stored yet
  tick(10s);
  change(kA, decode::Value(2.0));  // a change row 10 s after the tick
  ASSERT_EQ(rows.size(), 2u);
  tick(50s);  // 50 s after that row
  EXPECT_EQ(rows.size(), 2u);
  tick(60s);  // 110 s after it
  EXPECT_EQ(rows.size(), 3u);
}

// The 0 set before the start primes the condition outside the range. Then 5 enters, 7 stays, 12
// leaves and 3 enters again, so there are two rows.
TEST_F(WriterTest, RangeTriggerFiresOnEntry) {
  model::DataTable t = table("trigger", 1000, {{kA, 0}});
  t.Options.TriggerTagID = kTemp;
  t.Options.TriggerOp = "range";
  t.Options.TriggerValue = "1";
  t.Options.TriggerValue2 = "10";
  set(kTemp, decode::Value(0.0));
  start(t);
  for (double v : {5.0, 7.0, 12.0, 3.0}) change(kTemp, decode::Value(v));
  auto got = rows.rows();
  ASSERT_EQ(got.size(), 2u);
  for (const row& r : got) {
    EXPECT_EQ(r.Trigger, "tag");
    EXPECT_EQ(r.Source, "Press1.Temp in 1\u201310");
  }
}

// The start value 5 already lies in the range, so 6 is no entry; only leaving with 11 and coming
// back with 4 gives a row.
TEST_F(WriterTest, TriggerTrueAtStartOnlyPrimes) {
  model::DataTable t = table("trigger", 1000, {{kA, 0}});
  t.Options.TriggerTagID = kTemp;
  t.Options.TriggerOp = "range";
  t.Options.TriggerValue = "1";
  t.Options.TriggerValue2 = "10";
  set(kTemp, decode::Value(5.0));
  start(t);
  change(kTemp, decode::Value(6.0));
  EXPECT_EQ(rows.size(), 0u);
  change(kTemp, decode::Value(11.0));
  change(kTemp, decode::Value(4.0));
  EXPECT_EQ(rows.size(), 1u);
}

// Plain rows are those of the interval, the heartbeat and the change watch. An interlock tag
// without a value lets them pass, but once it has one, it must be both good and true.
TEST_F(WriterTest, InterlockGatesPlainRowsOnly) {
  struct Case {
    std::optional<decode::Value> lock;
    std::string q;
    bool plain;
  } cases[] = {{std::nullopt, "", true},  // first: the lock has no value yet
               {decode::Value(false), "good", false},
               {decode::Value(true), "bad", false},
               {decode::Value(int64_t{1}), "good", true}};
  // The rounds share one cache, where a value once set stays, so the case without a lock value has
  // to come first. Rows also pile up across rounds, hence the comparison with before.
  for (const Case& c : cases) {
    if (c.lock) set(kLock, *c.lock, c.q);
    set(kA, decode::Value(1.0));
    model::DataTable t = table("hybrid", 1000, {{kA, 0}});
    t.Options.InterlockTagID = kLock;
    t.Options.HeartbeatMs = 1000;
    t.Options.TriggerTagID = kTemp;
    t.Options.TriggerOp = ">";
    t.Options.TriggerValue = "5";
    set(kTemp, decode::Value(0.0));
    const size_t before = rows.size();
    start(t);
    tick(1s);
    change(kA, decode::Value(2.0));
    const size_t plain = rows.size() - before;
    EXPECT_EQ(plain > 0, c.plain) << valueText(c.lock.value_or(decode::Value())) << " " << c.q;
    change(kTemp, decode::Value(9.0));
    std::vector<row> got = rows.rows();
    ASSERT_GT(got.size(), before);
    EXPECT_EQ(got.back().Trigger, "tag");  // triggers are never gated
    // Stopped before the next round sets its values, or the old writer would react to them and add
    // rows of its own.
    w->stop();
    w.reset();
  }
}

// The clock starts on Friday at noon. Ten hours are jumped in one step, yet only one row follows,
// because a late timer fires once and drops the ticks it missed.
TEST_P(TimedWriterTest, ScheduleGatesPlainRows) {
  set(kA, decode::Value(1.0));
  model::DataTable t = table("interval", 60000, {{kA, 0}});
  t.Options.ScheduleDays = {5};
  t.Options.ScheduleFrom = "22:00";
  t.Options.ScheduleTo = "06:00";
  start(t);
  tick(1min);  // Friday 12:01: out
  EXPECT_EQ(rows.size(), 0u);
  tick(std::chrono::hours(10));  // Friday 22:01: in
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(WriterTest, BatchRowsStartAfterTheNewestRecord) {
  std::mutex mu;
  std::vector<BatchEvent> records = {{1, "Old", "x"}, {3, "Old", "x"}};
  int primeFailures = 2;
  auto batches = [&](const core::Context&, int64_t after) -> Result<std::vector<BatchEvent>> {
    std::lock_guard lk(mu);
    // A negative ID asks for the newest record alone, which the writer uses to learn where to
    // begin. Until that succeeds it asks again at each batch tick and writes nothing, so old loads
    // never become rows.
    if (after < 0) {
      if (primeFailures > 0) {
        --primeFailures;
        return kel::Err::New("database down");
      }
      return std::vector<BatchEvent>{records.back()};
    }
    // Record 4 is filtered out here, so only record 5 gives a row. The later tick finds nothing
    // above 5 and adds none.
    std::vector<BatchEvent> out;
    for (const BatchEvent& e : records)
      if (e.ID > after && e.Recipe != "refused") out.push_back(e);
    return out;
  };
  set(kA, decode::Value(1.0));
  model::DataTable t = table("trigger", 1000, {{kA, 0}});
  t.Options.TriggerOnBatch = true;
  start(t, [&](writer& w) { w.batches = batches; });
  tick(2s);  // second priming failure
  tick(2s);  // primed at id 3
  EXPECT_EQ(rows.size(), 0u);
  {
    std::lock_guard lk(mu);
    records.push_back({4, "refused", "op1"});
    records.push_back({5, "Mix12", "op1"});
  }
  tick(2s);
  auto got = rows.rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Trigger, "batch");
  EXPECT_EQ(got[0].Source, "Mix12 by op1");
  tick(2s);
  EXPECT_EQ(rows.size(), 1u);
}

// The writer notices a shift change by a new shift start time. At 13:59:50 the start is 06:00, at
// 14:00:05 it is 14:00, so one row is written; 15 s later the start is the same and there is none.
TEST_F(WriterTest, ShiftChangeRow) {
  set(kA, decode::Value(1.0));
  model::DataTable t = table("trigger", 1000, {{kA, 0}});
  t.Options.TriggerOnShift = true;
  // Shifts at 06:00 and 14:00 local.
  auto shifts = [](const core::Context&, core::WallTime at) {
    const auto lt = berlin()->to_local(at);
    const auto day = date::floor<date::days>(lt);
    auto start = day + 6h;
    if (lt >= day + 14h) start = day + 14h;
    // Before 06:00 the running shift began on the previous day: 02:00 belongs to yesterday's 14:00
    // start.
    if (lt < day + 6h) start = day - date::days(1) + 14h;
    return berlin()->to_sys(start, date::choose::earliest);
  };
  clock.Advance(1h + 59min + 50s);  // 13:59:50
  start(t, [&](writer& w) { w.shifts = shifts; });
  tick(15s);  // 14:00:05
  auto got = rows.rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Trigger, "shift");
  EXPECT_EQ(got[0].Source, "shift change");
  tick(15s);
  EXPECT_EQ(rows.size(), 1u);
}

// The flag is looked at when a row would be written, so it holds back the manual snapshot too. The
// timer keeps running meanwhile, and the first tick after the pause writes again.
TEST_P(TimedWriterTest, PauseStopsEveryRow) {
  set(kA, decode::Value(1.0));
  start(table("interval", 1000, {{kA, 0}}));
  tick(1s);
  paused = true;
  tick(1s);
  w->snapshot("manual", "op");
  EXPECT_EQ(rows.size(), 1u);
  paused = false;
  tick(1s);
  EXPECT_EQ(rows.size(), 2u);
}

// The fast tag is read at a tick, so setting it does not shorten a wait already running. Rows come
// at 10, 20, 21, 22 and 23 s; the tick at 23 s sees the tag false and returns to 10 s, so 24 s
// gives none.
TEST_P(TimedWriterTest, FastTagChangesThePeriod) {
  set(kA, decode::Value(1.0));
  set(kB, decode::Value(false));
  model::DataTable t = table("interval", 10000, {{kA, 0}});
  t.Options.FastTagID = kB;
  t.Options.FastIntervalMs = 1000;
  start(t);
  tick(10s);
  EXPECT_EQ(rows.size(), 1u);
  set(kB, decode::Value(true));
  tick(10s);  // this tick sets the 1 s period
  EXPECT_EQ(rows.size(), 2u);
  tick(1s);
  tick(1s);
  EXPECT_EQ(rows.size(), 4u);
  set(kB, decode::Value(false));
  tick(1s);  // back to 10 s after this tick
  tick(1s);
  EXPECT_EQ(rows.size(), 5u);
}

// Name and description do not count, so renaming a table leaves its writer equal to the old one.
// An added column, a changed option or a column interval makes it differ. None of these writers is
// started.
TEST(Writers, Same) {
  live::Cache cache;
  Rows rows;
  model::DataTable a;
  a.LogMode = "interval";
  a.IntervalMs = 1000;
  model::Column c;
  c.ID = 1;
  c.TagID = 5;
  c.Active = true;
  a.Columns = {c};
  model::DataTable desc = a;
  desc.Description = "new";
  desc.Name = "renamed";
  model::DataTable more = a;
  c.ID = 2;
  more.Columns.push_back(c);
  model::DataTable opt = a;
  opt.Options.ScheduleDays = {1};
  model::DataTable every = a;
  every.Columns[0].IntervalMs = 5000;
  writer base(cache, rows, a);
  EXPECT_TRUE(base.same(writer(cache, rows, desc)));
  for (const auto* t : {&more, &opt, &every}) EXPECT_FALSE(base.same(writer(cache, rows, *t)));
}

// --- The shared scheduler ----------------------------------------------------------

// Rows by table; a table named in failFor throws once from add, as a fault would.
class TableRows final : public rowSink {
 public:
  // failFor is cleared before the throw, so the table fails once and its next row is counted; the
  // lock is released as the exception leaves.
  void add(int64_t table, const std::vector<int64_t>&, row) override {
    std::lock_guard lk(mu_);
    if (table == failFor) {
      failFor = 0;
      throw std::runtime_error("sink exploded");
    }
    ++count_[table];
  }
  // A table without rows gets a fresh zero entry, so asking for it is no error.
  int count(int64_t table) {
    std::lock_guard lk(mu_);
    return count_[table];
  }
  int64_t failFor = 0;  // set before the writers start

 private:
  std::mutex mu_;
  std::map<int64_t, int> count_;
};

// Puts several writers with separate table IDs on one scheduler. Here the scheduler's count is
// followed, since a writer on it never waits itself.
class SchedulerTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    share();
    set(kA, decode::Value(1.0));
  }
  // All writers must leave the scheduler before the base class ends its task.
  void TearDown() override {
    for (auto& x : ws) x->stop();
    WriterTest::TearDown();
  }
  writer& add(int64_t id, int64_t intervalMs, const core::Context& ctx = core::Context()) {
    model::DataTable t = table("interval", intervalMs, {{kA, 0}});
    t.ID = id;
    ws.push_back(std::make_unique<writer>(cache, sink, t, clock));
    ws.back()->sched = sched.get();
    // The handler discards what it gets, so a fault provoked on purpose does not clutter the test
    // output.
    ws.back()->log = core::Logger(
        core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
    const int64_t before = sched->waits();
    ws.back()->start(ctx);
    settle(before);
    return *ws.back();
  }
  // Until the scheduler has made a pass after the count and sleeps on the clock.
  void settle(int64_t before) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sched->waits() <= before || !clock.WaitForSleepers(1, 1ms))
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  // The advance must bring at least one timer due: otherwise the scheduler sleeps on, no new pass
  // is counted and settle runs into its deadline. A smaller move calls clock.Advance directly.
  void step(core::Duration d) {
    const int64_t before = sched->waits();
    clock.Advance(d);
    settle(before);
  }

  TableRows sink;
  std::vector<std::unique_ptr<writer>> ws;
};

// The first writer is due at 1000 ms and the second at 1002 ms. At 1000 ms both are served in one
// pass, which saves a wake-up 2 ms later.
TEST_F(SchedulerTest, WritersStartedApartTickInOnePass) {
  add(1, 1000);
  clock.Advance(2ms);  // no timer due: the scheduler sleeps on
  add(2, 1000);        // its ticks fall 2 ms after the first writer's
  const int64_t before = sched->waits();
  step(998ms);
  EXPECT_EQ(sink.count(1), 1);
  EXPECT_EQ(sink.count(2), 1);  // taken early, in the same pass
  EXPECT_EQ(sched->waits(), before + 1);
  step(1s);
  EXPECT_EQ(sink.count(2), 2);
  // Read before stop, because the removal itself makes the scheduler pass once more, and that pass
  // must be over before time moves.
  const int64_t beforeStop = sched->waits();
  ws[0]->stop();
  settle(beforeStop);  // the scheduler's pass after the removal, before the clock moves
  EXPECT_EQ(sched->size(), 1u);
  // Alone now, the second writer keeps its own time, 2 ms after the first writer's.
  step(1002ms);
  EXPECT_EQ(sink.count(1), 2);
  EXPECT_EQ(sink.count(2), 3);
}

// Writer 1 faults at 1 s, begins afresh at 2 s and ticks first at 3 s, one interval after its
// restart. Writer 2 ticks at 1, 2 and 3 s throughout.
TEST_F(SchedulerTest, FaultRestartsOnlyThatWriterAfterAPause) {
  sink.failFor = 1;
  // The fault counter is shared by the whole process, so only its increase is compared.
  const uint64_t panics = core::Panics();
  add(1, 1000);
  add(2, 1000);
  step(1s);  // writer 1 faults, writer 2 goes on
  EXPECT_EQ(core::Panics(), panics + 1);
  EXPECT_EQ(sink.count(1), 0);
  EXPECT_EQ(sink.count(2), 1);
  step(1s);  // writer 1 begins again after 1 s; its first tick is one interval later
  EXPECT_EQ(sink.count(1), 0);
  step(1s);
  EXPECT_EQ(sink.count(1), 1);
  EXPECT_EQ(sink.count(2), 3);
}

// The cancelled writer is dropped before its second tick is served: it ends with one row while the
// other has two.
TEST_F(SchedulerTest, WriterLeavesWhenItsContextEnds) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  add(1, 1000, ctx);
  add(2, 1000);
  step(1s);
  cancel();
  step(1s);
  EXPECT_EQ(sched->size(), 1u);
  EXPECT_EQ(sink.count(1), 1);
  EXPECT_EQ(sink.count(2), 2);
}

TEST(Writers, TimedOnlyWithoutWatchOrDatabaseTrigger) {
  live::Cache cache;
  Rows rows;
  struct Case {
    const char* name;
    std::string mode;
    std::function<void(model::LogOptions&)> opts;
    // Whether the shift and batch functions are given; the same options can turn out timed or not
    // depending on this alone.
    bool withFuncs;
    bool timed;
  } cases[] = {
      {"interval", "interval", {}, true, true},
      {"interval with heartbeat and deadband", "interval",
       [](model::LogOptions& o) {
         o.HeartbeatMs = 60000;
         o.DeadbandAbs = 0.5;
       },
       true, true},
      {"trigger mode, heartbeat only", "trigger",
       [](model::LogOptions& o) { o.HeartbeatMs = 1000; }, true, true},
      {"on_change", "on_change", {}, true, false},
      {"hybrid", "hybrid", {}, true, false},
      {"trigger tag", "interval", [](model::LogOptions& o) { o.TriggerTagID = 5; }, true, false},
      {"batch", "interval", [](model::LogOptions& o) { o.TriggerOnBatch = true; }, true, false},
      {"shift", "interval", [](model::LogOptions& o) { o.TriggerOnShift = true; }, true, false},
      // Without the manager's functions those triggers never act.
      {"batch, no query", "interval", [](model::LogOptions& o) { o.TriggerOnBatch = true; }, false,
       true},
      {"shift, no function", "interval", [](model::LogOptions& o) { o.TriggerOnShift = true; },
       false, true},
  };
  for (const Case& c : cases) {
    model::DataTable t;
    t.LogMode = c.mode;
    t.IntervalMs = 1000;
    // Cases with {} hold an empty function, and calling that would throw.
    if (c.opts) c.opts(t.Options);
    writer w(cache, rows, t);
    if (c.withFuncs) {
      // These only have to be present: no writer here is started, so timed() is judged from the
      // table and the functions alone.
      w.shifts = [](const core::Context&, core::WallTime at) { return at; };
      w.batches = [](const core::Context&, int64_t) -> Result<std::vector<BatchEvent>> {
        return std::vector<BatchEvent>{};
      };
    }
    EXPECT_EQ(w.timed(), c.timed) << c.name;
  }
}

}  // namespace
}  // namespace kel::tablelog
