// The logging manager against a real database: coalesced reloads, writers kept or
// replaced by a save, retries while the database is down, Status with its rules,
// snapshots and their refusals, the pause and the batch query.
#include "internal/tablelog/manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/services/testlog.hpp"
#include "internal/store/errors.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::tablelog {
namespace {

using namespace std::chrono_literals;

// The pool, counting reads of single definitions per id and list reads; or failing
// every query while down.
class CountingDB final : public Pool {
 public:
  explicit CountingDB(store::Pool& p) : p_(PoolOf(p)) {}
  Result<std::unique_ptr<store::Tx>> Begin(const core::Context& ctx) override {
    if (down) return kel::Err::Of(store::ConnError("connection refused"));
    return p_->Begin(ctx);
  }
  kel::Err Ping(const core::Context& ctx) override { return p_->Ping(ctx); }
  Result<store::CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                                 const store::Args& args) override {
    if (down) return kel::Err::Of(store::ConnError("connection refused"));
    return p_->Exec(ctx, sql, args);
  }
  Result<store::Rows> Query(const core::Context& ctx, std::string_view sql,
                            const store::Args& args) override {
    if (down) return kel::Err::Of(store::ConnError("connection refused"));
    // List reads are told apart by their SQL text, so rewording that query in the store stops the
    // count. A query refused while down has returned earlier and is not counted.
    if (sql.find("FROM data_tables") != std::string_view::npos &&
        sql.find("ORDER BY name") != std::string_view::npos)
      ++lists;
    return p_->Query(ctx, sql, args);
  }
  store::RowResult QueryRow(const core::Context& ctx, std::string_view sql,
                            const store::Args& args) override {
    if (down) return store::RowResult(kel::Err::Of(store::ConnError("connection refused")));
    if (sql.find("WHERE id = $1") != std::string_view::npos && !args.empty()) {
      // The Run thread appends here while the test thread reads getCount, hence the mutex.
      std::lock_guard lk(mu);
      gets.emplace_back(sql);
    }
    return p_->QueryRow(ctx, sql, args);
  }
  size_t getCount() {
    std::lock_guard lk(mu);
    return gets.size();
  }

  std::atomic<bool> down{false};
  std::atomic<int> lists{0};
  std::mutex mu;
  std::vector<std::string> gets;

 private:
  std::unique_ptr<Pool> p_;
};

bool eventually(const std::function<bool()>& f, core::Duration limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the deadline: the condition may have come true during the last 20 ms
  // sleep.
  return f();
}

class ManagerTest : public testing::TableDB {
 protected:
  void SetUp() override {
    TableDB::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/kel-manager-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto b = OpenBuffer(dir + "/buffer.db", 0);
    ASSERT_TRUE(b) << b.err().Text();
    buf = std::move(*b);
    db = std::make_unique<CountingDB>(pool());
    live::Machine m;
    m.ID = machine;
    m.Name = "press";
    m.ScanMs = 3600 * 1000;
    m.Tags = {{speed, "speed", ""}, {count, "count", ""}};
    cache.SetMachine(m);
  }
  void TearDown() override {
    // The run thread uses mgr, and mgr refers to buf, so they go in this order: thread joined,
    // manager destroyed, buffer closed, directory removed.
    stopRun();
    mgr.reset();
    buf.reset();
    std::filesystem::remove_all(dir);
    TableDB::TearDown();
  }

  // RetryDelay, ReadOnly, Loc and ShiftStart keep their defaults: the retry wait is kRetryDelay, 5
  // s, and rows are not sent straight to the buffer. A null clock means the real one. Call it
  // before run, whose thread dereferences mgr.
  void make(const core::Clock* clock = nullptr) {
    Config c;
    c.DB = db.get();
    c.Cache = &cache;
    c.Buffer = buf.get();
    c.Log = log.Logger();
    c.Clock = clock;
    mgr = std::make_unique<Manager>(std::move(c));
  }
  void run() {
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    runCancel = cancel;
    runTask = std::thread([this, c = c] { mgr->Run(c); });
  }
  void stopRun() {
    // Works without a run and when called twice, as StopFlushesEveryRow and TearDown do: a joined
    // thread is no longer joinable.
    if (runCancel) runCancel();
    if (runTask.joinable()) runTask.join();
  }
  void set(int64_t tag, decode::Value v) {
    live::Value val;
    val.TagID = tag;
    val.TS = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    val.V = std::move(v);
    val.Q = "good";
    live::Status st;
    st.Status = "online";
    cache.Update(machine, std::span<const live::Value>(&val, 1), st);
  }
  // Creates the table through save with id 0 and returns the new id, or 0 with a recorded failure;
  // EXPECT lets the test go on.
  int64_t table(std::string name, std::vector<ColumnRequest> cols, bool enabled = true,
                std::string mode = "interval") {
    Request r = request(std::move(name), std::move(cols));
    r.Enabled = enabled;
    r.LogMode = std::move(mode);
    auto made = save(0, r);
    EXPECT_TRUE(made) << made.err().Text();
    return made ? made->Table.ID : 0;
  }
  size_t lines(std::initializer_list<std::string_view> pieces) {
    return log.Matching(pieces).size();
  }
  // Empty when no loaded table has the name. Tests dereference the result, so they first wait
  // until the table is loaded.
  std::optional<TableStatus> statusOf(std::string_view name) {
    for (TableStatus& s : mgr->Status())
      if (s.Name == name) return s;
    return std::nullopt;
  }

  core::ManualClock manual;  // outlives the run
  std::string dir;
  std::unique_ptr<Buffer> buf;
  std::unique_ptr<CountingDB> db;
  live::Cache cache;
  services::LogCapture log;
  std::unique_ptr<Manager> mgr;
  core::CancelFunc runCancel;
  std::thread runTask;
};

TEST_F(ManagerTest, ChangesBeforeAWakeGiveOneReload) {
  const int64_t a = table("alpha", {tagColumn(speed)});
  const int64_t b = table("beta", {tagColumn(count)});
  make();
  // Three marks for two tables, and all_ starts true, so the first reload also lists the tables.
  // Everything ends up in one id set: one list read and two definition reads.
  mgr->TableChanged(a);
  mgr->TableChanged(b);
  mgr->TableChanged(a);
  run();
  ASSERT_TRUE(eventually([&] { return lines({"logging started"}) == 2; }));
  // Time for a surplus reload to show. One started by a leftover wake finds no marks and reads
  // nothing, so the counts below still hold.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(db->lists.load(), 1);
  EXPECT_EQ(db->getCount(), 2u);
  EXPECT_EQ(lines({"logging started", "\"table\":\"alpha\"", "\"mode\":\"interval\"",
                   "\"columns\":1", "\"module\":\"tablelog\""}),
            1u);
}

TEST_F(ManagerTest, SaveKeepsOrReplacesTheWriter) {
  const int64_t id = table("alpha", {tagColumn(speed)});
  make();
  run();
  ASSERT_TRUE(eventually([&] { return lines({"logging started"}) == 1; }));
  // Read through pool(), not db, so getCount does not move.
  auto def = store::GetDataTable(ctx, pool(), id, false);
  ASSERT_TRUE(def);
  // Keeping the column by its id and changing just the description leaves what the writer logs as
  // it was, so the running writer must stay.
  Request r = request("alpha", {keep(def->Columns[0].ID)});
  r.Description = "new words";
  ASSERT_TRUE(save(id, r));
  const size_t gets = db->getCount();
  mgr->TableChanged(id);
  ASSERT_TRUE(eventually([&] { return db->getCount() > gets; }));
  // The counter rises before the definition is acted on; the pause gives a wrong restart time to
  // be logged.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lines({"logging started"}), 1u);
  EXPECT_EQ(lines({"logging stopped"}), 0u);

  r.Columns.push_back(tagColumn(count));
  ASSERT_TRUE(save(id, r));
  mgr->TableChanged(id);
  ASSERT_TRUE(eventually([&] { return lines({"logging started", "\"columns\":2"}) == 1; }));

  // Deleted in the database: stopped, gone from Status, and no longer loaded.
  exec("DELETE FROM data_tables WHERE id = $1", {id});
  mgr->TableChanged(id);
  // Exactly one: the replacement above stopped a writer without logging it, so this line comes
  // from the delete.
  ASSERT_TRUE(eventually([&] { return lines({"logging stopped", "\"table\":\"alpha\""}) == 1; }));
  EXPECT_TRUE(mgr->Status().empty());
  EXPECT_EQ(mgr->Snapshot(id, "op").Text(), "data table " + std::to_string(id) + " is not loaded");
}

TEST_F(ManagerTest, DatabaseDownAtStartRetriesEveryFiveSeconds) {
  table("alpha", {tagColumn(speed)});
  core::ManualClock& clock = manual;
  db->down = true;
  make(&clock);
  run();
  ASSERT_TRUE(eventually([&] { return lines({"loading data tables failed, retrying"}) == 1; }));
  EXPECT_EQ(lines({"loading data tables failed, retrying", "\"in\":\"5s\"", "\"level\":\"ERROR\""}),
            1u);
  // The clock must not move before the retry wait has begun, or the advance would not count
  // towards it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(4s);
  std::this_thread::sleep_for(100ms);
  // 4 s of the 5 s delay have passed: no second try yet. The next second completes it.
  EXPECT_EQ(lines({"loading data tables failed, retrying"}), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return lines({"loading data tables failed, retrying"}) == 2; }));
  EXPECT_EQ(lines({"logging started"}), 0u);
  // No TableChanged follows: the failed reloads put the all_ mark back, so the next retry lists
  // the tables and starts alpha.
  db->down = false;
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(5s);
  ASSERT_TRUE(eventually([&] { return lines({"logging started"}) == 1; }));
}

TEST_F(ManagerTest, StatusRules) {
  // Ids in another order than the names.
  const int64_t gamma = table("gamma", {tagColumn(count)});
  const int64_t alpha = table("alpha", {tagColumn(speed)});
  const int64_t beta = table("beta", {tagColumn(speed)}, false);
  const int64_t lost = table("delta", {tagColumn(speed)});
  exec("UPDATE data_table_columns SET tag_id = NULL, active = false WHERE data_table_id = $1",
       {lost});
  // The definition says integer while the table holds smallint: 40000 is refused.
  exec("UPDATE data_table_columns SET column_type = 'integer' WHERE data_table_id = $1", {gamma});
  make();
  ASSERT_TRUE(mgr->Buffer().Rows == 0 && mgr->Buffer().PendingRows == 0);
  run();
  // Four, because the disabled table and the one without usable columns are loaded as well, though
  // beta gets no writer.
  ASSERT_TRUE(eventually([&] { return mgr->Status().size() == 4; }));
  std::vector<std::string> names, states;
  for (const TableStatus& s : mgr->Status()) {
    names.push_back(s.Name);
    states.push_back(s.Status);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "delta", "gamma"}));
  EXPECT_EQ(states, (std::vector<std::string>{"logging", "disabled", "no_columns", "logging"}));
  auto fresh = statusOf("alpha");
  EXPECT_EQ(fresh->RowsWritten, 0);
  EXPECT_FALSE(fresh->LastInsert);
  EXPECT_EQ(fresh->LastError, "");
  (void)alpha;

  set(count, decode::Value(int64_t{40000}));
  // smallint ends at 32767, so the insert of 40000 fails and its message becomes LastError.
  ASSERT_TRUE(eventually([&] { return statusOf("gamma")->Status == "error"; }));
  EXPECT_NE(statusOf("gamma")->LastError, "");
  set(count, decode::Value(int64_t{7}));
  // 7 fits, and a successful insert must clear the error, because Status reports "error" for an
  // enabled table while LastError is not empty.
  ASSERT_TRUE(eventually([&] { return statusOf("gamma")->Status == "logging"; }));
  EXPECT_GT(statusOf("gamma")->RowsWritten, 0);
  EXPECT_TRUE(statusOf("gamma")->LastInsert);

  // Disabled after a failed insert still reads "disabled".
  set(count, decode::Value(int64_t{40000}));
  ASSERT_TRUE(eventually([&] { return statusOf("gamma")->Status == "error"; }));
  exec("UPDATE data_tables SET enabled = false WHERE id = $1", {gamma});
  mgr->TableChanged(gamma);
  ASSERT_TRUE(eventually([&] { return statusOf("gamma")->Status == "disabled"; }));
  EXPECT_NE(statusOf("gamma")->LastError, "");

  // Snapshot refusals.
  EXPECT_TRUE(Is(mgr->Snapshot(beta, "op"), SwitchedOff()));
  EXPECT_TRUE(Is(mgr->Snapshot(lost, "op"), NoColumns()));
}

TEST_F(ManagerTest, SnapshotAndPause) {
  // In on_change mode, with speed left alone after the start, the manual rows are the ones that
  // count, so exact totals can be tested.
  const int64_t id = table("alpha", {tagColumn(speed)}, true, "on_change");
  set(speed, decode::Value(1.5));
  make();
  run();
  ASSERT_TRUE(eventually([&] { return mgr->Status().size() == 1; }));
  ASSERT_FALSE(mgr->Snapshot(id, "alice"));
  // A returned success means the row was handed to the sink; RowsWritten follows once it is
  // stored.
  ASSERT_TRUE(eventually([&] { return statusOf("alpha")->RowsWritten == 1; }));
  EXPECT_EQ(scalar<std::string>("SELECT (_quality->>'_trigger_type') || ' ' || "
                                "(_quality->>'_trigger_source') || ' ' || speed::text FROM "
                                "data.alpha"),
            "manual alice 1.5");

  mgr->SetPaused(true);
  EXPECT_TRUE(mgr->Paused());
  EXPECT_TRUE(Is(mgr->Snapshot(id, "alice"), LoggingPaused()));
  mgr->SetPaused(false);
  ASSERT_FALSE(mgr->Snapshot(id, "alice"));
  // Two, not three: the refused snapshot left nothing behind to be written after the pause.
  ASSERT_TRUE(eventually([&] { return statusOf("alpha")->RowsWritten == 2; }));
}

TEST_F(ManagerTest, PauseStopsWriterRows) {
  table("alpha", {tagColumn(speed)});
  set(speed, decode::Value(1.0));
  make();
  mgr->SetPaused(true);
  run();
  ASSERT_TRUE(eventually([&] { return lines({"logging started"}) == 1; }));
  // StopFlushesEveryRow gets rows within 1200 ms from the same kind of table, so 2500 ms without
  // one shows the pause at work.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(statusOf("alpha")->RowsWritten, 0);
  // Nothing waits in the sink either: a paused writer takes no row rather than holding it back.
  EXPECT_EQ(mgr->Buffer().PendingRows, 0);
  mgr->SetPaused(false);
  // The same writer resumes without a reload, as it reads the flag through its pointer.
  ASSERT_TRUE(eventually([&] { return statusOf("alpha")->RowsWritten > 0; }));
}

TEST_F(ManagerTest, StopFlushesEveryRow) {
  table("alpha", {tagColumn(speed)});
  set(speed, decode::Value(1.0));
  make();
  run();
  ASSERT_TRUE(eventually([&] { return lines({"logging started"}) == 1; }));
  std::this_thread::sleep_for(1200ms);
  stopRun();
  // Run has ended with its last flush, so a row taken is either in the table or in the buffer
  // file. With 2 written and 1 buffered, taken is 3, and the table's count plus the buffer must
  // give 3 again.
  const int64_t taken = statusOf("alpha")->RowsWritten + buf->Stats().Rows;
  EXPECT_GT(taken, 0);
  EXPECT_EQ(mgr->Buffer().PendingRows, 0);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data.alpha") + buf->Stats().Rows, taken);
}

TEST_F(ManagerTest, BatchesSince) {
  make();
  // The query needs no Run. With no records, -1 gives an empty list, not an error.
  auto none = mgr->batchesSince(ctx, -1);
  ASSERT_TRUE(none) << none.err().Text();
  EXPECT_TRUE(none->empty());
  for (auto [name, result] :
       {std::pair{"Old", "ok"}, std::pair{"Mix9", "refused"}, std::pair{"Mix12", "partial"}})
    exec(
        "INSERT INTO recipe_batch_records (started_at, finished_at, template_id, template_name, "
        "recipe_id, recipe_name, version, username, result, items, hash) VALUES (now(), now(), 1, "
        "'t', 1, $1, 1, 'op1', $2, '[]', 'h')",
        {std::string(name), std::string(result)});
  auto newest = mgr->batchesSince(ctx, -1);
  ASSERT_TRUE(newest) << newest.err().Text();
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0].Recipe, "Mix12");
  auto after = mgr->batchesSince(ctx, 0);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 2u);  // the refused load is left out
  // Ids rise in insert order: Old comes first and Mix9 is filtered out by its result, so index 1
  // is Mix12.
  EXPECT_EQ((*after)[1].Recipe, "Mix12");
  EXPECT_EQ((*after)[1].User, "op1");
}

}  // namespace
}  // namespace kel::tablelog
