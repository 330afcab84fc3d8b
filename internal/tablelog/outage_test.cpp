// A database outage end to end, on a PostgreSQL cluster of this test's own (so that
// stopping it disturbs no other test): rows logged at a steady rate while the server is
// stopped for a minute all arrive once, in order; a sink stopped during an outage puts
// what waits on disk, and a new sink over the reopened file replays it; a batch whose
// answer to COMMIT was lost is stored once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/store/owncluster_testing.hpp"
#include "internal/tablelog/sink.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::tablelog {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Cluster = store::testing::OwnCluster;

std::unique_ptr<Cluster> cluster;

struct PositionedLines {
  std::mutex mu;
  std::vector<std::string> msgs;
  core::Logger logger() {
    return core::Logger(core::NewJSONHandler(
                            [this](core::Level, std::string_view l) {
                              std::lock_guard lk(mu);
                              msgs.emplace_back(l);
                            },
                            core::Level::Debug))
        .With({{"module", "tablelog"}});
  }
  // Positions of the lines with message msg.
  std::vector<size_t> at(std::string_view msg) {
    std::lock_guard lk(mu);
    std::vector<size_t> out;
    const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
    for (size_t i = 0; i < msgs.size(); ++i)
      if (msgs[i].find(key) != std::string::npos) out.push_back(i);
    return out;
  }
};

class Outage : public testing::TableDB {
 protected:
  static void SetUpTestSuite() { cluster = Cluster::ForSuite(); }
  static void TearDownTestSuite() { cluster.reset(); }
  void SetUp() override {
    ASSERT_NE(cluster, nullptr) << "the test's own PostgreSQL did not start";
    TableDB::SetUp();
    if (HasFatalFailure()) return;
    bufPath = cluster->Dir() + "/buffer.db";
    for (std::string name : {"tab_a", "tab_b"}) {
      auto made = save(0, request(name, {tagColumn(total, "seq")}));
      ASSERT_TRUE(made) << made.err().Text();
      tables.push_back({made->Table.ID, {made->Table.Columns[0].ID}});
      // Rises in the order rows arrive; the sink's COPY leaves it to its default.
      exec("ALTER TABLE data." + name + " ADD COLUMN ident bigint GENERATED ALWAYS AS IDENTITY");
    }
    db = PoolOf(pool());
  }
  void TearDown() override {
    if (cluster && !cluster->Running()) cluster->Start();  // after a failed test
    TableDB::TearDown();
    std::filesystem::remove(bufPath);
    std::filesystem::remove(bufPath + "-lock");
  }
  std::unique_ptr<Buffer> openBuffer() {
    auto b = OpenBuffer(bufPath, 0);
    EXPECT_TRUE(b) << b.err().Text();
    return b ? std::move(*b) : nullptr;
  }
  void addRow(sink& s, size_t table, int64_t seq) {
    row r;
    r.TS = std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
    r.Values.push_back(Value(decode::Value(seq)));
    s.add(tables[table].first, tables[table].second, std::move(r));
  }
  // Every sequence number 1..n in the table exactly once, rising with ident.
  void expectAllInOrder(std::string_view table, int64_t n) {
    SCOPED_TRACE(std::string(table));
    const std::string t = "data." + std::string(table);
    EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM " + t), n);
    EXPECT_EQ(scalar<int64_t>("SELECT count(DISTINCT seq) FROM " + t), n);
    EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM " + t + " WHERE seq NOT BETWEEN 1 AND $1", {n}),
              0);
    EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM (SELECT seq, lag(seq) OVER (ORDER BY ident) "
                              "p FROM " +
                              t + ") x WHERE p >= seq"),
              0);
  }
  int64_t rows(std::string_view table) {
    auto r = pool().QueryRow(ctx, "SELECT count(*) FROM data." + std::string(table));
    int64_t n = -1;
    (void)r.Scan(n);
    return n;
  }

  std::string bufPath;
  std::vector<std::pair<int64_t, std::vector<int64_t>>> tables;
  std::unique_ptr<Pool> db;
  PositionedLines log;
};

TEST_F(Outage, StoppedForAMinute) {
  auto buf = openBuffer();
  ASSERT_TRUE(buf);
  sink s(*db, *buf, log.logger(), false);
  auto [rctx, stopSink] = core::WithCancel(ctx);
  std::thread task([&, c = rctx] { s.run(c); });

  // 100 rows a second to each table.
  std::atomic<bool> driving{true};
  std::atomic<int64_t> sent{0};
  std::thread driver([&] {
    auto next = Clock::now();
    while (driving) {
      const int64_t seq = sent + 1;
      addRow(s, 0, seq);
      addRow(s, 1, seq);
      sent = seq;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });

  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(cluster->Stop());
  int64_t maxPending = 0, bufferedMid = 0;
  const auto downUntil = Clock::now() + 60s;
  while (Clock::now() < downUntil) {
    maxPending = std::max(maxPending, s.pendingRows());
    if (Clock::now() > downUntil - 30s && bufferedMid == 0) bufferedMid = buf->Stats().Rows;
    std::this_thread::sleep_for(100ms);
  }
  const int64_t bufferedEnd = buf->Stats().Rows;
  ASSERT_TRUE(cluster->Start());
  std::this_thread::sleep_for(5s);
  driving = false;
  driver.join();

  const int64_t n = sent;
  const auto until = Clock::now() + 90s;
  while ((!buf->Empty() || s.pendingRows() > 0 || rows("tab_a") < n || rows("tab_b") < n) &&
         Clock::now() < until)
    std::this_thread::sleep_for(100ms);
  stopSink();
  task.join();

  // The rows of a second's flushes wait in memory, the rest on disk.
  EXPECT_LT(maxPending, 1000);
  EXPECT_GT(bufferedMid, 1000);
  EXPECT_GT(bufferedEnd, bufferedMid);
  EXPECT_TRUE(buf->Empty());
  expectAllInOrder("tab_a", n);
  expectAllInOrder("tab_b", n);
  EXPECT_EQ(s.droppedRows(), 0);

  auto down = log.at("database unavailable; buffering rows on disk");
  auto up = log.at("database available again");
  auto replayed = log.at("row buffer replayed");
  ASSERT_EQ(down.size(), 1u);
  ASSERT_EQ(up.size(), 1u);
  ASSERT_FALSE(replayed.empty());
  EXPECT_LT(down[0], up[0]);
  EXPECT_LT(up[0], replayed.back());
}

TEST_F(Outage, StopDuringAnOutageKeepsTheRows) {
  auto buf = openBuffer();
  ASSERT_TRUE(buf);
  {
    sink s(*db, *buf, log.logger(), false);
    auto [rctx, stopSink] = core::WithCancel(ctx);
    std::thread task([&, c = rctx] { s.run(c); });
    ASSERT_TRUE(cluster->Stop());
    for (int64_t i = 1; i <= 500; ++i) {
      addRow(s, 0, i);
      addRow(s, 1, i);
    }
    const auto start = Clock::now();
    stopSink();
    task.join();
    EXPECT_LT(Clock::now() - start, 6s);
    EXPECT_EQ(s.pendingRows(), 0);
  }
  EXPECT_EQ(buf->Stats().Rows, 1000);
  buf.reset();
  ASSERT_TRUE(cluster->Start());

  buf = openBuffer();
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->Stats().Rows, 1000);
  sink s(*db, *buf, log.logger(), false);
  const auto until = Clock::now() + 30s;
  while (!buf->Empty() && Clock::now() < until) {
    s.flush(ctx);
    std::this_thread::sleep_for(50ms);
  }
  expectAllInOrder("tab_a", 500);
  expectAllInOrder("tab_b", 500);
}

// The answer to COMMIT lost after the server committed: the connection cut while the
// commit waits (here for a synchronous standby that never answers), or the sink's task
// stopped then, as a role change does. The batch counts as failed and waits on disk;
// its replay stores the rows that were not stored, and no row twice.
TEST_F(Outage, AnswerToCommitLostStoresEachRowOnce) {
  // Every commit that wrote waits until the setting goes; a canceled probe ends its own
  // wait.
  exec("CREATE TABLE commit_probe (x int)");
  auto commitsWait = [&](bool on) {
    exec(on ? "ALTER SYSTEM SET synchronous_standby_names = 'nobody'"
            : "ALTER SYSTEM RESET synchronous_standby_names");
    exec("SELECT pg_reload_conf()");
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      auto [pctx, cancel] = core::WithTimeout(ctx, 500ms);
      const bool committed =
          static_cast<bool>(pool().Exec(pctx, "INSERT INTO commit_probe VALUES (1)"));
      cancel();
      if (committed != on) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  struct reset {
    store::Pool& p;
    ~reset() {
      (void)p.Exec(core::Context(), "ALTER SYSTEM RESET synchronous_standby_names");
      (void)p.Exec(core::Context(), "SELECT pg_reload_conf()");
    }
  } resetAtEnd{pool()};
  auto waiters = [&] {
    return scalar<int64_t>("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
  };

  struct lostAnswer {
    const char* name;
    size_t table;
    bool cut;  // else the flush's context ends
  };
  auto buf = openBuffer();
  ASSERT_TRUE(buf);
  for (const lostAnswer& tc :
       {lostAnswer{"connection cut", 0, true}, lostAnswer{"task stopped", 1, false}}) {
    SCOPED_TRACE(tc.name);
    const std::string table = tc.table == 0 ? "tab_a" : "tab_b";
    sink s(*db, *buf, log.logger(), false);
    ASSERT_TRUE(commitsWait(true));
    addRow(s, tc.table, 1);
    auto [fctx, stop] = core::WithCancel(ctx);
    std::thread flushing([&, c = fctx] { s.flush(c); });
    const auto until = Clock::now() + 20s;
    while (waiters() != 1 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(waiters(), 1);
    if (tc.cut)
      exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
    else
      stop();
    flushing.join();
    // Committed on the server, yet kept as failed.
    EXPECT_EQ(buf->Stats().Rows, 1);
    const auto seen = Clock::now() + 10s;
    while (rows(table) != 1 && Clock::now() < seen) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rows(table), 1);

    ASSERT_TRUE(commitsWait(false));
    addRow(s, tc.table, 2);
    s.flush(ctx);
    EXPECT_TRUE(buf->Empty());
    expectAllInOrder(table, 2);
    EXPECT_EQ(s.droppedRows(), 0);
  }
  EXPECT_EQ(log.at("replayed rows already stored were left out").size(), 2u);
}

}  // namespace
}  // namespace kel::tablelog
