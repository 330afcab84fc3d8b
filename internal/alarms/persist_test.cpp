// The engine's states and history in PostgreSQL: what a pass writes, what Load reads
// back, and an outage of the database seen through a switch in front of the pool.
#include <gtest/gtest.h>

#include <limits>

#include "internal/alarms/engine.hpp"
#include "internal/alarms/testing.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel::alarms {
namespace {

using namespace std::chrono_literals;

class PersistDB : public pgtest::DBTest {
 protected:
  // Starts on a whole second because PostgreSQL keeps microseconds, while the system clock may be
  // finer; instants read back can then be compared for equality.
  core::ManualClock clock{
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  testing::FakeLive live;
  // Only the engine goes through this switch. The fixture's own statements use pool() and still
  // work during a simulated outage.
  std::unique_ptr<testing::SwitchQ> q;
  std::shared_ptr<const catalog::Snapshot> snap;
  int64_t m = 0, t = 0, def = 0;

  void SetUp() override {
    pgtest::DBTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so it has to be checked
    // before pool() is used.
    if (HasFatalFailure()) return;
    q = std::make_unique<testing::SwitchQ>(&pool());
    m = testing::InsertMachine(ctx, pool(), "press1");
    t = testing::InsertTag(ctx, pool(), m, "temp", "°C");
    ASSERT_NE(t, 0);
    Def d;
    d.Name = "Hot";
    d.Condition = "gt";
    d.TagID = t;
    // With condition "gt" the limit itself does not count: 91.5 or 90 raises the alarm, 70 or 20
    // clears it.
    d.Setpoint = 80;
    d.Priority = 2;
    d.Enabled = true;
    auto id = CreateDef(ctx, pool(), d);
    ASSERT_TRUE(id) << id.err().Text();
    def = *id;
    snap = testing::Snapshot({{m, "press1"}}, {{t, m, "temp", "°C"}});
  }
  // Each call builds a fresh engine that loads from the same database, so a second call acts as a
  // restart. The engine holds pointers into the fixture and must not outlive it.
  std::unique_ptr<Engine> engine() {
    EngineDeps d;
    d.db = q.get();
    d.live = &live;
    d.snapshot = [this] { return snap; };
    d.clock = &clock;
    auto e = std::make_unique<Engine>(std::move(d));
    kel::Err err = e->Load(ctx);
    EXPECT_FALSE(err) << err.Text();
    return e;
  }
  // The clock moves after the evaluation, so consecutive passes lie 500 ms apart and their events
  // get different time stamps.
  void pass(Engine& e) {
    e.Evaluate(ctx);
    clock.Advance(500ms);
  }
  // Expects a single value. A failed query is reported without ending the test, and the default
  // value of T is returned.
  template <class T>
  T scalar(std::string_view sql) {
    T v{};
    kel::Err e = pool().QueryRow(ctx, sql).Scan(v);
    EXPECT_FALSE(e) << sql << ": " << e.Text();
    return v;
  }
  std::string key() const { return "def:" + std::to_string(def); }
};

TEST_F(PersistDB, StatesSurviveARestartAndNormalAlarmsLeaveNoRow) {
  auto e = engine();
  live.Set(t, 91.5);
  pass(*e);
  // The methods return an error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(e->Shelve(ctx, key(), "sue", 1h, "work"));
  EXPECT_EQ(scalar<std::string>("SELECT value::text FROM alarm_state"), "91.5");
  EXPECT_EQ(scalar<std::string>("SELECT category FROM alarm_state"), "alarm");

  auto again = engine();
  auto a = again->Get(key());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Active);
  EXPECT_EQ(a->Source, "press1.temp");
  EXPECT_EQ(a->Message, "> 80 °C");
  EXPECT_EQ(a->Value, "91.5");
  EXPECT_EQ(a->DefID, def);
  EXPECT_EQ(a->TagID, t);
  EXPECT_EQ(a->ShelvedBy, "sue");
  EXPECT_EQ(a->ActiveAt, e->Get(key())->ActiveAt);

  // Acknowledged and cleared but still shelved: the row stays until the shelving ends.
  ASSERT_FALSE(again->Ack(ctx, key(), "ann", "ok"));
  live.Set(t, 20.0);
  pass(*again);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM alarm_state"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT ack_note FROM alarm_state"), "ok");
  // The shelving was made at 0.5 s for 1 h; after the second pass the clock stands at 1 s, so this
  // step takes it to 1 h 1 s, past the end. The next pass unshelves the alarm, and persist then
  // deletes its row.
  clock.Advance(1h);
  pass(*again);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM alarm_state"), 0);
  // Events raised by the engine itself have an empty user, which shows as two adjacent colons.
  EXPECT_EQ(scalar<std::string>(
                "SELECT string_agg(kind || ':' || username || ':' || note, ',' ORDER BY id) "
                "FROM alarm_events"),
            "active::,shelve:sue:work,ack:ann:ok,clear::,unshelve::shelving time ended");
}

TEST_F(PersistDB, MissingAndUnwritableValues) {
  // Changed before engine() runs, so Load already reads the new condition.
  ASSERT_TRUE(pool().Exec(ctx, "UPDATE alarm_defs SET condition = 'bad'"));
  auto e = engine();
  pass(*e);  // no value in the cache
  EXPECT_EQ(scalar<std::string>("SELECT value::text FROM alarm_state"), "null");
  EXPECT_EQ(engine()->Get(key())->Value, "null");
  ASSERT_TRUE(pool().Exec(ctx, "UPDATE alarm_defs SET condition = 'gt'"));
  auto defs = ListDefs(ctx, pool());
  ASSERT_TRUE(defs);
  // The engine works from its definitions in memory; the UPDATE above has no effect on it until
  // they are handed over.
  e->ApplyDefs(ctx, *defs);
  live.Set(t, std::numeric_limits<double>::quiet_NaN());
  pass(*e);  // a NaN does not hold: cleared with a value that has no JSON form
  // The row is still there because the alarm was cleared but never acknowledged; its empty value
  // was written as NULL by jsonArg.
  EXPECT_TRUE(scalar<bool>("SELECT value IS NULL FROM alarm_state"));
  EXPECT_TRUE(scalar<bool>("SELECT value IS NULL FROM alarm_events WHERE kind = 'clear'"));
}

TEST_F(PersistDB, AnOutageQueuesStatesAndEventsAndCatchesUp) {
  auto e = engine();
  // Taking the first pass as 0 s, its first failing statement opens the back-off until 2 s. The
  // second pass at 0.5 s falls inside it, so its writes are refused and its event joins the queue.
  q->Fail(true);
  live.Set(t, 90.0);
  pass(*e);
  live.Set(t, 70.0);
  pass(*e);
  EXPECT_EQ(e->QueuedEvents(), 2u);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM alarm_events"), 0);
  q->Fail(false);
  // The clock goes from 1 s to 3 s, beyond the end of the back-off, so the pass below starts by
  // retrying.
  clock.Advance(2s);
  pass(*e);
  // Both changes concern one key, so only the final state arrives, as a single row, whereas the
  // history receives both events.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM alarm_state WHERE NOT active AND NOT acked"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(kind, ',' ORDER BY id) FROM alarm_events"),
            "active,clear");
  EXPECT_TRUE(
      scalar<bool>("SELECT (SELECT ts FROM alarm_events WHERE kind = 'active') < "
                   "(SELECT ts FROM alarm_events WHERE kind = 'clear')"))
      << "each event keeps the instant it happened";
}

}  // namespace
}  // namespace kel::alarms
