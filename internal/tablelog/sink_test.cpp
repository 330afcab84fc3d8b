// The row sink and gap filling against a real database: conversion and _quality in the
// table, batching order, refusals, a locked definition row, a deleted table, the flush
// at 1,000 rows, the spill at 200,000, a read-only sink and FillGap.
#include "internal/tablelog/sink.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/core/timefmt.hpp"
#include "internal/store/errors.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::tablelog {
namespace {

using namespace std::chrono_literals;

// Log lines kept for inspection.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  core::Logger logger() {
    return core::Logger(core::NewJSONHandler(
                            [this](core::Level, std::string_view l) {
                              std::lock_guard lk(mu);
                              lines.emplace_back(l);
                            },
                            core::Level::Debug))
        .With({{"module", "tablelog"}});
  }
  void clear() {
    std::lock_guard lk(mu);
    lines.clear();
  }
  // Lines whose message is msg.
  std::vector<std::string> with(std::string_view msg) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
    for (const auto& l : lines)
      if (l.find(key) != std::string::npos) out.push_back(l);
    return out;
  }
};

// A DB whose transactions wait at a gate, or fail, before reaching the pool.
class GatedDB final : public Pool {
 public:
  explicit GatedDB(store::Pool& p) : p_(PoolOf(p)) {}
  Result<std::unique_ptr<store::Tx>> Begin(const core::Context& ctx) override {
    const int n = ++begins;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return open_; });
    }
    if (n == failAt || down) return kel::Err::Of(store::ConnError("connection refused"));
    if (failAt < 0) ADD_FAILURE() << "the database was used";
    return p_->Begin(ctx);
  }
  kel::Err Ping(const core::Context& ctx) override {
    if (down) return kel::Err::Of(store::ConnError("connection refused"));
    if (failAt > 0 && begins >= failAt && !pingAnswers)
      return kel::Err::Of(store::ConnError("connection refused"));
    return p_->Ping(ctx);
  }
  Result<store::CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                                 const store::Args& args) override {
    return p_->Exec(ctx, sql, args);
  }
  Result<store::Rows> Query(const core::Context& ctx, std::string_view sql,
                            const store::Args& args) override {
    return p_->Query(ctx, sql, args);
  }
  store::RowResult QueryRow(const core::Context& ctx, std::string_view sql,
                            const store::Args& args) override {
    return p_->QueryRow(ctx, sql, args);
  }
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

  std::atomic<int> begins{0};
  int failAt = 0;            // the Begin that fails (1 = the first); -1: any use fails the test
  bool pingAnswers = false;  // the server is back while the failed Begin's connection broke
  std::atomic<bool> down{false};  // every Begin and Ping fails: an outage

 private:
  std::unique_ptr<Pool> p_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

class Sink : public testing::TableDB {
 protected:
  void SetUp() override {
    TableDB::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/kel-sink-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto b = OpenBuffer(dir + "/buffer.db", 0);
    ASSERT_TRUE(b) << b.err().Text();
    buf = std::move(*b);
    db = PoolOf(pool());
  }
  void TearDown() override {
    buf.reset();
    std::filesystem::remove_all(dir);
    TableDB::TearDown();
  }

  // A table of the given columns; gives its id and column ids in order.
  std::pair<int64_t, std::vector<int64_t>> table(std::string name,
                                                 std::vector<ColumnRequest> cols) {
    auto made = save(0, request(std::move(name), std::move(cols)));
    EXPECT_TRUE(made) << made.err().Text();
    if (!made) return {};
    std::vector<int64_t> ids;
    for (const auto& c : made->Table.Columns) ids.push_back(c.ID);
    return {made->Table.ID, ids};
  }
  // Changes a column's storage type in the definition and the physical table.
  void retype(std::string_view table, std::string_view column, std::string_view type) {
    exec("UPDATE data_table_columns SET column_type = $1 WHERE column_name = $2", {type, column});
    exec(
        fmt::format("ALTER TABLE data.{} ALTER COLUMN {} TYPE {} USING NULL", table, column, type));
  }
  // Numbers the rows of data.<table> in arrival order across tables.
  void numberRows(std::string_view table) {
    exec("CREATE SEQUENCE IF NOT EXISTS arrival");
    exec(fmt::format("ALTER TABLE data.{} ADD COLUMN arrival bigint DEFAULT nextval('arrival')",
                     table));
  }
  static row r(int64_t ts, std::vector<Value> v) {
    row out;
    out.TS = ts;
    out.Values = std::move(v);
    return out;
  }
  static Value v(decode::Value x) { return Value(std::move(x)); }
  // "a,b,c" per row of the query, in order.
  std::vector<std::string> rowsOf(std::string_view sql) {
    std::vector<std::string> out;
    auto q = pool().Query(ctx, sql);
    EXPECT_TRUE(q) << q.err().Text();
    while (q && q->Next()) {
      const store::Row& row = q->Current();
      std::string line;
      for (int i = 0; i < row.Columns(); ++i) {
        if (i) line += ",";
        line += row.IsNull(i) ? "NULL" : std::string(row.Text(i));
      }
      out.push_back(line);
    }
    return out;
  }
  int64_t rowCount(std::string_view table) {
    return scalar<int64_t>(fmt::format("SELECT count(*) FROM data.{}", table));
  }

  static constexpr int64_t t0 = 1767261600000000;  // 2026-01-01 10:00:00 UTC

  std::string dir;
  std::unique_ptr<Buffer> buf;
  std::unique_ptr<Pool> db;
  Lines log;
};

TEST_F(Sink, ConvertsValuesAndMarksQuality) {
  auto [id, cols] = table("line1", {tagColumn(speed), tagColumn(count), tagColumn(label),
                                    tagColumn(total, "big"), tagColumn(running, "flag")});
  retype("line1", "big", "numeric(20,0)");
  retype("line1", "flag", "boolean");
  sink s(*db, *buf, log.logger(), false);
  const double nan = std::nan("");
  s.add(id, cols,
        r(t0,
          {v(1.5), v(int64_t{32767}), v(1000000.0), v(uint64_t{18446744073709551615u}), v(-0.1)}));
  s.add(id, cols, r(t0 + 1, {v(nan), v(12.5), v("plain"), Value::Number("1e3"), Value()}));
  row stale = r(t0 + 2, {v(2.0), Value(), v(true), v(0), Value::Number("0.0")});
  stale.Q = {"", "stale", "", "", ""};
  stale.Trigger = "tag";
  stale.Source = "press.running changed";
  s.add(id, cols, stale);
  s.add(id, cols, r(t0 + 3, {v(1e39), v(int64_t{32768}), v(0.5), v(1e20), v("abc")}));
  s.flush(ctx);
  EXPECT_EQ(rowsOf("SELECT ts, speed, count, label, big, flag, _quality FROM data.line1 ORDER BY "
                   "ts"),
            (std::vector<std::string>{
                "2026-01-01 10:00:00+00,1.5,32767,1e+06,18446744073709551615,t,NULL",
                "2026-01-01 10:00:00.000001+00,NaN,13,plain,1000,NULL,NULL",
                "2026-01-01 10:00:00.000002+00,2,NULL,true,0,f,{\"count\": \"stale\", "
                "\"_trigger_type\": \"tag\", \"_trigger_source\": \"press.running changed\"}",
                "2026-01-01 10:00:00.000003+00,NULL,NULL,0.5,NULL,NULL,NULL",
            }));
  EXPECT_EQ(s.tableStats(id).written, 4);
  EXPECT_EQ(s.droppedRows(), 0);
  EXPECT_TRUE(log.with("inserting rows failed; rows lost").empty());
}

// COPY text escapes its tab, newline, carriage return and backslash; a value must come
// back byte for byte, in a column and inside the quality object.
TEST_F(Sink, TextWithCopySeparatorsComesBackExactly) {
  auto [id, cols] = table("line1", {tagColumn(label)});
  sink s(*db, *buf, log.logger(), false);
  const std::vector<std::string> texts = {"tab\there",      "line\nnext", "cr\rend",
                                          "back\\slash\\N", "\\.",        ""};
  for (size_t i = 0; i < texts.size(); ++i) {
    row x = r(t0 + static_cast<int64_t>(i), {v(texts[i])});
    x.Trigger = "manual";
    x.Source = "said \"" + texts[i] + "\"";
    s.add(id, cols, x);
  }
  s.flush(ctx);
  auto got = rowsOf(
      "SELECT _quality->>'_trigger_source' = 'said \"' || label || '\"', label FROM data.line1 "
      "ORDER BY ts");
  ASSERT_EQ(got.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[i], "t," + texts[i]) << i;
  EXPECT_EQ(s.droppedRows(), 0);
}

// A NUL byte cannot go into PostgreSQL text: its batch fails on its own, with the reason.
TEST_F(Sink, TextWithNulFailsItsBatch) {
  auto [id, cols] = table("line1", {tagColumn(label)});
  sink s(*db, *buf, log.logger(), false);
  s.add(id, cols, r(t0, {v(std::string("a\0b", 3))}));
  s.flush(ctx);
  EXPECT_EQ(rowCount("line1"), 0);
  EXPECT_EQ(s.droppedRows(), 1);
  EXPECT_NE(s.tableStats(id).lastError.find("holds a NUL byte"), std::string::npos)
      << s.tableStats(id).lastError;
}

TEST_F(Sink, BatchesKeepTheirOrder) {
  auto [a, acols] = table("tab_a", {tagColumn(speed), tagColumn(count)});
  auto [b, bcols] = table("tab_b", {tagColumn(speed)});
  numberRows("tab_a");
  numberRows("tab_b");
  sink s(*db, *buf, log.logger(), false);
  s.add(a, acols, r(t0, {v(1.0), v(1)}));
  s.add(b, bcols, r(t0, {v(2.0)}));
  s.add(a, acols, r(t0 + 1, {v(3.0), v(3)}));
  // The writer of A restarted with one column less: a batch of its own, after the first.
  s.add(a, {acols[0]}, r(t0 + 2, {v(4.0)}));
  s.add(a, acols, r(t0 + 3, {v(5.0), v(5)}));
  EXPECT_EQ(s.pendingRows(), 5);
  s.flush(ctx);
  EXPECT_EQ(s.pendingRows(), 0);
  // Tables may go in at once; each table's batches go in the order taken.
  EXPECT_EQ(rowsOf("SELECT speed FROM data.tab_a ORDER BY arrival"),
            (std::vector<std::string>{"1", "3", "4", "5"}));
  EXPECT_EQ(rowsOf("SELECT speed FROM data.tab_b ORDER BY arrival"),
            (std::vector<std::string>{"2"}));
}

// Tables go in at once, so the outage may strike any table's batch while another table's
// is under way: every row not written then waits on disk once, and the replay brings
// each table's rows in the order they were added.
TEST_F(Sink, OutageWhileTablesGoInAtOnceBuffersTheRestOnce) {
  auto [a, acols] = table("tab_a", {tagColumn(speed), tagColumn(count)});
  auto [b, bcols] = table("tab_b", {tagColumn(speed), tagColumn(count)});
  numberRows("tab_a");
  numberRows("tab_b");
  int64_t ts = t0;
  for (int failAt = 1; failAt <= 6; ++failAt) {
    SCOPED_TRACE(failAt);
    exec("TRUNCATE data.tab_a, data.tab_b");
    GatedDB flaky(pool());
    flaky.failAt = failAt;
    sink s(flaky, *buf, log.logger(), false);
    // Three batches of two rows a table (each change of the column set starts one),
    // the tables' batches interleaved.
    for (int i = 0; i < 3; ++i)
      for (auto& [id, cols] : {std::pair{a, acols}, std::pair{b, bcols}})
        for (double x : {10.0 * i, 10.0 * i + 1}) {
          if (i == 1)
            s.add(id, {cols[0]}, r(ts++, {v(x)}));
          else
            s.add(id, cols, r(ts++, {v(x), v(i)}));
        }
    s.flush(ctx);
    EXPECT_GE(buf->Stats().Rows, 2);
    EXPECT_EQ(rowCount("tab_a") + rowCount("tab_b") + buf->Stats().Rows, 12);
    s.flush(ctx);
    EXPECT_TRUE(buf->Empty());
    for (std::string t : {"tab_a", "tab_b"})
      EXPECT_EQ(rowsOf("SELECT speed FROM data." + t + " ORDER BY arrival"),
                (std::vector<std::string>{"0", "1", "10", "11", "20", "21"}))
          << t;
    EXPECT_EQ(s.droppedRows(), 0);
  }
  EXPECT_TRUE(log.with("replayed rows already stored were left out").empty());
  EXPECT_TRUE(log.with("inserting rows failed; rows lost").empty());
}

// A table that refuses its rows for good costs only its own rows, while other tables'
// rows of the same flush go in.
TEST_F(Sink, RefusalOfOneTableLeavesTheOthers) {
  auto [a, acols] = table("tab_a", {tagColumn(speed)});
  auto [b, bcols] = table("tab_b", {tagColumn(speed)});
  exec("ALTER TABLE data.tab_a ADD CHECK (speed < 100)");
  sink s(*db, *buf, log.logger(), false);
  for (int i = 0; i < 3; ++i) {
    s.add(a, acols, r(t0 + i, {v(500.0)}));
    s.add(b, bcols, r(t0 + i, {v(double(i))}));
  }
  s.flush(ctx);
  EXPECT_EQ(rowCount("tab_a"), 0);
  EXPECT_EQ(rowsOf("SELECT speed FROM data.tab_b ORDER BY ts"),
            (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(s.droppedRows(), 3);
  EXPECT_NE(s.tableStats(a).lastError.find("23514"), std::string::npos);
  EXPECT_EQ(s.tableStats(b).written, 3);
  EXPECT_TRUE(buf->Empty());
  EXPECT_TRUE(log.with("database unavailable; buffering rows on disk").empty());
}

TEST_F(Sink, RefusedBatchIsLostAndCounted) {
  auto [id, cols] = table("line1", {tagColumn(count)});
  // The definition says integer while the table holds smallint: 40000 is refused.
  exec("UPDATE data_table_columns SET column_type = 'integer'");
  sink s(*db, *buf, log.logger(), false);
  s.add(id, cols, r(t0, {v(40000)}));
  s.add(id, cols, r(t0 + 1, {v(1)}));
  s.flush(ctx);
  EXPECT_EQ(rowCount("line1"), 0);
  EXPECT_EQ(s.droppedRows(), 2);
  EXPECT_NE(s.tableStats(id).lastError.find("22003"), std::string::npos)
      << s.tableStats(id).lastError;
  auto lost = log.with("inserting rows failed; rows lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("\"module\":\"tablelog\""), std::string::npos);
  EXPECT_NE(lost[0].find("\"rows\":2"), std::string::npos);
  EXPECT_TRUE(buf->Empty());
  EXPECT_TRUE(log.with("database unavailable; buffering rows on disk").empty());

  s.add(id, cols, r(t0 + 2, {v(7)}));
  s.flush(ctx);
  EXPECT_EQ(rowCount("line1"), 1);
  EXPECT_EQ(s.tableStats(id).lastError, "");
  EXPECT_EQ(s.tableStats(id).written, 1);
}

TEST_F(Sink, LockedDefinitionSendsRowsToDisk) {
  auto [id, cols] = table("line1", {tagColumn(speed), tagColumn(label)});
  sink s(*db, *buf, log.logger(), false);
  // What JSON has no number for, and a float into a text column, survive the disk.
  s.add(id, cols, r(t0, {v(1.0), v(1000000.0)}));
  s.add(id, cols, r(t0 + 1, {v(std::nan("")), v(1.5e-5)}));
  {
    auto c = pool().Acquire(ctx);
    ASSERT_TRUE(c) << c.err().Text();
    auto tx = (*c)->Begin(ctx);
    ASSERT_TRUE(tx) << tx.err().Text();
    ASSERT_TRUE((*tx)->Exec(ctx, "SELECT 1 FROM data_tables WHERE id = $1 FOR UPDATE", {id}));
    std::thread release([&] {
      std::this_thread::sleep_for(7s);
      (void)(*tx)->Rollback(ctx);
    });
    s.flush(ctx);
    release.join();
  }
  EXPECT_EQ(rowCount("line1"), 0);
  EXPECT_EQ(buf->Stats().Rows, 2);
  auto down = log.with("database unavailable; buffering rows on disk");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_NE(down[0].find("55P03"), std::string::npos) << down[0];

  s.add(id, cols, r(t0 + 2, {v(3.0), v(1000000.0)}));
  s.flush(ctx);
  EXPECT_EQ(rowsOf("SELECT speed, label FROM data.line1 ORDER BY ts"),
            (std::vector<std::string>{"1,1e+06", "NaN,1.5e-05", "3,1e+06"}));
  EXPECT_EQ(log.with("database available again").size(), 1u);
  EXPECT_EQ(log.with("row buffer replayed").size(), 1u);
  EXPECT_TRUE(buf->Empty());
  EXPECT_EQ(s.droppedRows(), 0);
}

// Rows no partition of a partitioned table takes wait in the outage buffer, said once,
// and go in when a partition for them is attached; nothing is dropped.
TEST_F(Sink, RowsNoPartitionTakesWaitOnDisk) {
  auto [id, cols] = table("line1", {tagColumn(speed)});
  partitionByDay("line1", "2026-01-01", 1, false);
  constexpr int64_t day = 86400000000;
  sink s(*db, *buf, log.logger(), false);
  s.add(id, cols, r(t0, {v(1.0)}));
  s.add(id, cols, r(t0 + day, {v(2.0)}));  // 2026-01-02: no partition
  s.flush(ctx);
  EXPECT_EQ(rowCount("line1"), 0);
  EXPECT_EQ(buf->Stats().Rows, 2);
  s.add(id, cols, r(t0 + 1, {v(3.0)}));
  s.flush(ctx);
  EXPECT_EQ(rowCount("line1"), 0);
  EXPECT_EQ(buf->Stats().Rows, 3);
  EXPECT_EQ(s.droppedRows(), 0);
  auto held = log.with("no partition of the table takes the rows; buffering rows on disk");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_NE(held[0].find("23514"), std::string::npos) << held[0];
  EXPECT_TRUE(log.with("inserting rows failed; rows lost").empty());

  exec(
      "CREATE TABLE data.line1_next PARTITION OF data.line1 FOR VALUES FROM "
      "('2026-01-02T00:00:00Z') TO ('2026-01-03T00:00:00Z')");
  s.flush(ctx);
  EXPECT_EQ(rowsOf("SELECT speed FROM data.line1 ORDER BY ts"),
            (std::vector<std::string>{"1", "3", "2"}));
  EXPECT_TRUE(buf->Empty());
  EXPECT_EQ(s.droppedRows(), 0);

  // The same refusal by a check of a plain table stands: the row is lost and counted.
  auto [plain, plainCols] = table("line2", {tagColumn(speed)});
  exec("ALTER TABLE data.line2 ADD CHECK (speed < 100)");
  s.add(plain, plainCols, r(t0, {v(500.0)}));
  s.flush(ctx);
  EXPECT_TRUE(buf->Empty());
  EXPECT_EQ(s.droppedRows(), 1);
  EXPECT_EQ(log.with("inserting rows failed; rows lost").size(), 1u);
}

// Writes raw bytes under key into the buffer file behind the buffer's back (the file
// must not be open in this process).
void plant(const std::string& path, uint64_t key, const std::string& bytes) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 2);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  ASSERT_EQ(mdb_dbi_open(txn, "batches", 0, &dbi), 0);
  unsigned char kb[8];
  for (int i = 7; i >= 0; --i, key >>= 8) kb[i] = static_cast<unsigned char>(key & 0xFF);
  MDB_val k{8, kb}, v{bytes.size(), const_cast<char*>(bytes.data())};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

// One damaged entry between good ones: it goes to a side file with one error line, and
// every other row still reaches its table in order.
TEST_F(Sink, UndecodableEntryIsSetAsideAndReplayGoesOn) {
  auto [id, cols] = table("line1", {tagColumn(speed)});
  const uint64_t first = buf->Reserve(4);
  for (uint64_t i : {0, 1, 3})
    ASSERT_TRUE(buf->Put(id, cols, {r(t0 + static_cast<int64_t>(i), {v(double(i))})}, first + i));
  const std::string path = dir + "/buffer.db";
  const std::string bad = R"({"t":1,"c":[1],"r":[{"ts":1,"v":[1]},{"ts":2)";
  buf.reset();
  plant(path, first + 2, bad);
  auto reopened = OpenBuffer(path, 0);
  ASSERT_TRUE(reopened) << reopened.err().Text();
  buf = std::move(*reopened);
  const int64_t badRows = buf->Stats().Rows - 3;

  sink s(*db, *buf, log.logger(), false);
  s.add(id, cols, r(t0 + 4, {v(4.0)}));
  s.flush(ctx);
  EXPECT_EQ(rowsOf("SELECT speed FROM data.line1 ORDER BY ts"),
            (std::vector<std::string>{"0", "1", "3", "4"}));
  EXPECT_TRUE(buf->Empty());
  EXPECT_EQ(buf->Stats().Rows, 0);
  EXPECT_EQ(s.droppedRows(), badRows);
  auto lines = log.with("undecodable row buffer entry set aside");
  ASSERT_EQ(lines.size(), 1u);
  const std::string side = path + ".bad-" + std::to_string(first + 2);
  EXPECT_NE(lines[0].find(side), std::string::npos) << lines[0];
  std::ifstream in(side, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), bad);
  EXPECT_TRUE(log.with("reading row buffer failed").empty());

  // Later flushes go straight in, with no further error.
  s.add(id, cols, r(t0 + 5, {v(5.0)}));
  s.flush(ctx);
  EXPECT_EQ(rowCount("line1"), 5);
  EXPECT_EQ(log.with("undecodable row buffer entry set aside").size(), 1u);
}

// A pooled connection from before a restart breaks on first use while the server already
// answers: the rows wait on disk and arrive with the next flush.
TEST_F(Sink, BrokenConnectionAfterARestartLosesNothing) {
  auto [id, cols] = table("line1", {tagColumn(speed)});
  GatedDB broken(pool());
  broken.failAt = 1;
  broken.pingAnswers = true;
  sink s(broken, *buf, log.logger(), false);
  s.add(id, cols, r(t0, {v(1.0)}));
  s.flush(ctx);
  EXPECT_EQ(buf->Stats().Rows, 1);
  EXPECT_EQ(s.droppedRows(), 0);
  s.add(id, cols, r(t0 + 1, {v(2.0)}));
  s.flush(ctx);
  EXPECT_EQ(rowsOf("SELECT speed FROM data.line1 ORDER BY ts"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(buf->Empty());
  EXPECT_EQ(s.droppedRows(), 0);
  EXPECT_TRUE(log.with("inserting rows failed; rows lost").empty());
}

TEST_F(Sink, RowsOfADeletedTableAreDiscarded) {
  auto [id, cols] = table("line1", {tagColumn(speed)});
  sink s(*db, *buf, log.logger(), false);
  s.add(id, cols, r(t0, {v(1.0)}));
  ASSERT_FALSE(inTx([&](store::Tx& tx) { return Delete(ctx, tx, "alice", id, true).err(); }));
  s.flush(ctx);
  auto gone = log.with("rows for a deleted data table discarded");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_NE(gone[0].find("\"rows\":1"), std::string::npos);
  EXPECT_EQ(s.droppedRows(), 0);
  EXPECT_EQ(s.tableStats(id).written, 0);
  EXPECT_TRUE(buf->Empty());
}

TEST_F(Sink, ThousandRowsFlushAtOnce) {
  // The timer's first tick is due 500 ms after the start; the thousandth row must not
  // wait for it. A loaded machine can eat that margin once, so up to three tries, each
  // on a table of its own; a sink that waits for its tick fails them all.
  bool early = false;
  for (int attempt = 1; attempt <= 3 && !early; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string name = "line" + std::to_string(attempt);
    auto [id, cols] = table(name, {tagColumn(count)});
    sink s(*db, *buf, log.logger(), false);
    auto [rctx, stop] = core::WithCancel(ctx);
    const auto start = std::chrono::steady_clock::now();
    std::thread task([&, c = rctx] { s.run(c); });
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 999; ++i) s.add(id, cols, r(t0 + i, {v(i)}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rowCount(name), 0);
    s.add(id, cols, r(t0 + 999, {v(999)}));
    while (rowCount(name) < 1000 && std::chrono::steady_clock::now() - start < 2s)
      std::this_thread::sleep_for(5ms);
    early = std::chrono::steady_clock::now() - start < 450ms;
    EXPECT_EQ(rowCount(name), 1000);
    stop();
    task.join();
  }
  EXPECT_TRUE(early) << "the thousandth row waited for the timer's tick";
}

TEST_F(Sink, StuckInsertSpillsToDisk) {
  auto [id, cols] = table("line1", {tagColumn(count)});
  GatedDB gated(pool());
  gated.close();
  sink s(gated, *buf, log.logger(), false);
  auto [rctx, stop] = core::WithCancel(ctx);
  std::thread task([&, c = rctx] { s.run(c); });
  s.add(id, cols, r(t0, {v(0)}));
  while (gated.begins == 0) std::this_thread::sleep_for(5ms);
  for (int i = 1; i <= kMaxWaitingRows; ++i) s.add(id, cols, r(t0 + i, {v(i % 30000)}));
  EXPECT_EQ(s.spilledRows(), 0);
  EXPECT_EQ(s.pendingRows(), kMaxWaitingRows);
  s.add(id, cols, r(t0 + kMaxWaitingRows + 1, {v(1)}));
  EXPECT_EQ(s.spilledRows(), kMaxWaitingRows);
  EXPECT_EQ(s.pendingRows(), 1);
  EXPECT_EQ(buf->Stats().Rows, kMaxWaitingRows);
  EXPECT_EQ(log.with("too many rows waiting in memory; moving them to the disk buffer").size(), 1u);
  gated.open();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((rowCount("line1") < kMaxWaitingRows + 2 || s.pendingRows() > 0) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  stop();
  task.join();
  EXPECT_EQ(rowCount("line1"), kMaxWaitingRows + 2);
  EXPECT_TRUE(buf->Empty());
  // Each row once, in the order taken.
  EXPECT_EQ(scalar<int64_t>("SELECT count(DISTINCT ts) FROM data.line1"), kMaxWaitingRows + 2);
  EXPECT_EQ(s.droppedRows(), 0);
}

// Rows lost to the disk during an outage: each kind of failure is logged once, as what
// it is, and the outage's end says how many rows each kind cost.
TEST_F(Sink, BufferFailuresAreLoggedOncePerKindAndOutage) {
  auto [id, cols] = table("line1", {tagColumn(count)});
  struct Case {
    std::string name;
    int64_t cap;  // of the outage's buffer
    bool closed;  // the buffer's writes fail (as on a full disk)
    std::string line, otherLine, total;
  } cases[] = {
      {"writes fail", 0, true, "row buffer write failed; rows lost",
       "row buffer full; oldest buffered rows removed", "\"lostRows\":20"},
      {"buffer full", 1000, false, "row buffer full; oldest buffered rows removed",
       "row buffer write failed; rows lost", "\"removedRows\":"},
  };
  int64_t ts = t0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string path = dir + "/" + std::to_string(ts) + ".db";
    auto b = OpenBuffer(path, c.cap);
    ASSERT_TRUE(b) << b.err().Text();
    if (c.closed) (*b)->Close();
    GatedDB outage(pool());
    outage.down = true;
    sink s(outage, **b, log.logger(), false);
    for (int i = 0; i < 20; ++i) {
      s.add(id, cols, r(ts++, {v(i)}));
      s.flush(ctx);
    }
    auto first = log.with(c.line);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(log.with(c.otherLine).size(), 0u);
    const int64_t lost = s.droppedRows();
    EXPECT_GT(lost, 0);
    if (c.closed) {
      EXPECT_EQ(lost, 20);
    }

    outage.down = false;
    s.add(id, cols, r(ts++, {v(99)}));
    s.flush(ctx);
    auto back = log.with("database available again");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NE(back[0].find(c.total), std::string::npos) << back[0];
    EXPECT_NE(back[0].find(std::to_string(lost)), std::string::npos) << back[0];
    EXPECT_EQ(log.with(c.line).size(), 1u);
  }
}

TEST_F(Sink, ReadOnlyKeepsTheNewestRowsSilently) {
  auto small = OpenBuffer(dir + "/warm.db", 1000);
  ASSERT_TRUE(small) << small.err().Text();
  GatedDB never(pool());
  never.failAt = -1;
  sink s(never, **small, log.logger(), true);
  for (int i = 0; i < 50; ++i) {
    s.add(1, {1}, r(t0 + i, {v(i)}));
    s.flush(ctx);
  }
  EXPECT_LT((*small)->Stats().Bytes, 1000);
  EXPECT_GT((*small)->Stats().Batches, 5);
  EXPECT_EQ(s.droppedRows(), 0);
  EXPECT_EQ(never.begins, 0);
  EXPECT_TRUE(log.with("row buffer full; oldest buffered rows removed").empty());
  EXPECT_TRUE(log.with("database unavailable; buffering rows on disk").empty());
  Buffer::Entry e;
  ASSERT_FALSE((*small)->Oldest(e));
  EXPECT_GT(e.b.Rows.at(0).TS, t0 + 25);
}

TEST_F(Sink, CopyDeadlineCancelsOnTheServer) {
  auto [id, cols] = table("line1", {tagColumn(speed)});
  auto holder = readerOf("line1");
  ASSERT_TRUE(holder.tx);
  ASSERT_TRUE(holder.tx->Exec(ctx, "LOCK TABLE data.line1 IN ACCESS EXCLUSIVE MODE"));
  {
    auto [dctx, cancel] = core::WithTimeout(ctx, 1s);
    auto tx = pool().Begin(dctx);
    ASSERT_TRUE(tx) << tx.err().Text();
    int sent = 0;
    const auto start = std::chrono::steady_clock::now();
    auto copied = (*tx)->CopyFrom(dctx, {"data", "line1", {"ts", "speed"}}, [&](store::Args& a) {
      if (sent++ == 10) return false;
      a.emplace_back(std::chrono::system_clock::now());
      a.emplace_back(1.5);
      return true;
    });
    EXPECT_FALSE(copied);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    cancel();
  }
  // Nothing of the COPY is left waiting on the server (in this test's database: other
  // tests copy at the same time).
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY%' AND "
                            "state <> 'idle' AND datname = current_database()"),
            0);
  (void)holder.tx->Rollback(ctx);
  sink s(*db, *buf, log.logger(), false);
  s.add(id, cols, r(t0, {v(1.0)}));
  s.flush(ctx);
  EXPECT_EQ(rowCount("line1"), 1);
}

class Gap : public Sink {
 protected:
  // Fills the buffer through a read-only sink: one batch per call.
  void buffered(int64_t id, const std::vector<int64_t>& cols, std::vector<int64_t> offsets) {
    GatedDB never(pool());
    never.failAt = -1;
    sink s(never, *buf, log.logger(), true);
    for (int64_t off : offsets) s.add(id, cols, r(t0 + off, {v(static_cast<double>(off))}));
    s.flush(ctx);
  }
};

TEST_F(Gap, KeepsOnlyNewerRows) {
  auto [id, cols] = table("line1", {tagColumn(speed)});
  exec("INSERT INTO data.line1 (ts, speed) VALUES ('2026-01-01 10:00:00+00', -1)");
  buffered(id, cols, {-1000000, 0, 1000000});
  auto [empty, ecols] = table("line2", {tagColumn(speed)});
  buffered(empty, ecols, {-5, 5});
  auto [gone, gcols] = table("line3", {tagColumn(speed)});
  buffered(gone, gcols, {7});
  ASSERT_FALSE(inTx([&](store::Tx& tx) { return Delete(ctx, tx, "alice", gone, false).err(); }));
  ASSERT_EQ(buf->Stats().Batches, 3);

  GapFilled got = FillGap(ctx, *db, *buf, log.logger());
  EXPECT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.rows, 3);
  EXPECT_EQ(
      rowsOf("SELECT ts, speed FROM data.line1 ORDER BY ts"),
      (std::vector<std::string>{"2026-01-01 10:00:00+00,-1", "2026-01-01 10:00:01+00,1e+06"}));
  EXPECT_EQ(rowCount("line2"), 2);
  EXPECT_EQ(rowCount("line3"), 0);
  EXPECT_TRUE(buf->Empty());

  GapFilled again = FillGap(ctx, *db, *buf, log.logger());
  EXPECT_FALSE(again.err);
  EXPECT_EQ(again.rows, 0);
}

TEST_F(Gap, StopsAtTheFirstFailure) {
  auto [id, cols] = table("line1", {tagColumn(speed)});
  buffered(id, cols, {1, 2});
  buffered(id, cols, {3});
  buffered(id, cols, {4});
  GatedDB failing(pool());
  failing.failAt = 2;
  GapFilled got = FillGap(ctx, failing, *buf, log.logger());
  EXPECT_EQ(got.rows, 2);
  EXPECT_TRUE(got.err);
  EXPECT_TRUE(store::IsUnavailable(got.err)) << got.err.Text();
  EXPECT_EQ(rowCount("line1"), 2);
  EXPECT_EQ(buf->Stats().Batches, 2);
  EXPECT_EQ(buf->Stats().Rows, 2);
}

}  // namespace
}  // namespace kel::tablelog
