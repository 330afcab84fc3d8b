// ClearRows against a real database: whole tables, periods in batches, roll-ups and
// their mark, refusals and a busy table.
#include "internal/tablelog/clear.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/datatables.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::tablelog {
namespace {

using namespace std::chrono_literals;
using store::testing::IsConflict;

class Clear : public testing::TableDB {
 protected:
  void SetUp() override {
    TableDB::SetUp();
    if (HasFatalFailure()) return;
    auto made = save(0, request("line1", {tagColumn(speed)}));
    ASSERT_TRUE(made) << made.err().Text();
    id = made->Table.ID;
    col = made->Table.Columns[0].ID;
    hour = store::HourStart(std::chrono::system_clock::now() - 24h);
  }
  // n rows one second apart from start.
  void rows(core::WallTime start, int n) {
    exec(
        "INSERT INTO data.line1 (ts, speed) SELECT $1::timestamptz + i * interval '1 second', i "
        "FROM generate_series(0, $2 - 1) i",
        {start, n});
  }
  void rollup(core::WallTime h) {
    exec(
        "INSERT INTO history_rollups (column_id, hour, n, avg, min, max, last) VALUES ($1, $2, "
        "1, 1, 1, 1, 1)",
        {col, h});
  }
  std::vector<core::WallTime> rollupHours() {
    std::vector<core::WallTime> out;
    auto r = pool().Query(ctx, "SELECT hour FROM history_rollups ORDER BY hour");
    EXPECT_TRUE(r);
    while (r && r->Next()) out.push_back(*r->Current().Get<core::WallTime>(0));
    return out;
  }
  std::optional<core::WallTime> rolledUntil() {
    return scalar<std::optional<core::WallTime>>(
        "SELECT rolled_until FROM data_tables WHERE id = $1", {id});
  }
  int64_t left() { return scalar<int64_t>("SELECT count(*) FROM data.line1"); }

  int64_t id = 0, col = 0;
  core::WallTime hour{};
};

TEST_F(Clear, PeriodInBatches) {
  rows(hour, 25000);               // 25,000 s: about seven hours
  rows(hour - 2h, 10);             // before the period
  const auto end = hour + 25000s;  // just after the last of the 25,000
  rows(end + 1h, 10);              // after it
  Cleared c = ClearRows(ctx, pool(), "alice", id, hour, end);
  ASSERT_FALSE(c.Err) << c.Err.Text();
  EXPECT_EQ(c.Rows, 25000);
  EXPECT_EQ(left(), 20);
  const std::string details = auditDetails(id, "clear_rows");
  EXPECT_NE(details.find("\"rows\": 25000"), std::string::npos) << details;
  EXPECT_NE(details.find("\"from\": \"" + core::FormatTime(hour) + "\""), std::string::npos)
      << details;
}

// A period clear deletes exactly the period's rows, in more than one batch, whether the
// table is plain or partitioned by day (where row addresses repeat across partitions);
// the partitioned table stays one stored table with all its rows and size.
TEST_F(Clear, ExactlyThePeriodOnPlainAndPartitionedTables) {
  struct Case {
    const char* what;
    bool partitioned;
  };
  const core::WallTime day0 = kel::testing::At("2024-03-05T00:00:00Z");
  for (const Case& c : {Case{"plain", false}, Case{"partitioned by day", true}}) {
    SCOPED_TRACE(c.what);
    exec("DROP TABLE data.line1");
    exec("CREATE TABLE data.line1 (ts timestamptz NOT NULL, speed real, _quality jsonb)");
    if (c.partitioned) partitionByDay("line1", "2024-03-05", 3, true);
    // 12,000 rows from 01:00 on each of three days, and 50 days later (the default).
    for (int d = 0; d < 3; ++d) rows(day0 + 24h * d + 1h, 12000);
    rows(day0 + 24h * 50, 50);
    // 01:10 to 04:10 of the middle day: 10,800 rows, two batches.
    const core::WallTime from = day0 + 24h + 1h + 10min, to = from + 3h;
    Cleared r = ClearRows(ctx, pool(), "alice", id, from, to);
    ASSERT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(r.Rows, 10800);
    EXPECT_EQ(left(), 3 * 12000 + 50 - 10800);
    EXPECT_EQ(
        scalar<int64_t>("SELECT count(*) FROM data.line1 WHERE ts >= $1 AND ts < $2", {from, to}),
        0);
    EXPECT_EQ(
        scalar<int64_t>("SELECT count(*) FROM data.line1 WHERE ts < $1 OR ts >= $2", {from, to}),
        3 * 12000 + 50 - 10800);

    exec("ANALYZE data.line1");  // an estimate of every partition, exact at this size
    auto stored = store::PhysicalTables(ctx, pool());
    ASSERT_TRUE(stored) << stored.err().Text();
    std::vector<std::string> names;
    for (const auto& [name, st] : *stored) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"line1"});
    ASSERT_EQ(stored->count("line1"), 1u);
    EXPECT_EQ(stored->at("line1").RowCount, 3 * 12000 + 50 - 10800);
    EXPECT_GT(stored->at("line1").SizeBytes, 8192 * 4);
    EXPECT_EQ(stored->at("line1").LastWrite, day0 + 24h * 50 + 49s);
  }
}

TEST_F(Clear, RollupsAndTheirMarkFollowThePeriod) {
  struct Case {
    std::string name;
    std::optional<core::WallTime> from, to;
    std::optional<core::WallTime> markBefore;
    std::vector<core::WallTime> rollupsLeft;
    std::optional<core::WallTime> markAfter;
  } cases[] = {
      // A start at 20 past: the roll-ups from that hour on go, the mark moves back to it.
      {"start only", hour + 20min, std::nullopt, hour + 3h, {hour - 1h}, hour},
      {"mark already earlier", hour + 20min, std::nullopt, hour - 1h, {hour - 1h}, hour - 1h},
      // Only an end: every hour starting before it goes, the mark is cleared.
      {"end only", std::nullopt, hour + 1h, hour + 3h, {hour + 1h, hour + 2h}, std::nullopt},
      {"both", hour + 20min, hour + 1h + 10min, hour + 3h, {hour - 1h, hour + 2h}, hour},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM history_rollups");
    for (auto h : {hour - 1h, hour, hour + 1h, hour + 2h}) rollup(h);
    exec("UPDATE data_tables SET rolled_until = $2 WHERE id = $1", {id, c.markBefore});
    Cleared r = ClearRows(ctx, pool(), "alice", id, c.from, c.to);
    ASSERT_FALSE(r.Err) << c.name << ": " << r.Err.Text();
    EXPECT_EQ(rollupHours(), c.rollupsLeft) << c.name;
    EXPECT_EQ(rolledUntil(), c.markAfter) << c.name;
  }
}

TEST_F(Clear, WholeTable) {
  Cleared empty = ClearRows(ctx, pool(), "alice", id, std::nullopt, std::nullopt);
  ASSERT_FALSE(empty.Err) << empty.Err.Text();
  EXPECT_EQ(empty.Rows, 0);
  EXPECT_NE(auditDetails(id, "clear_rows").find("\"all\": true"), std::string::npos);

  rows(hour, 1234);
  rollup(hour);
  exec("UPDATE data_tables SET rolled_until = $2 WHERE id = $1", {id, hour + 1h});
  Cleared all = ClearRows(ctx, pool(), "alice", id, std::nullopt, std::nullopt);
  ASSERT_FALSE(all.Err) << all.Err.Text();
  EXPECT_EQ(all.Rows, 1234);
  EXPECT_EQ(left(), 0);
  EXPECT_TRUE(rollupHours().empty());
  EXPECT_EQ(rolledUntil(), std::nullopt);
  EXPECT_EQ(auditDetails(id, "clear_rows"),
            R"({"after": {"all": true, "rows": 1234, "table": "line1"}})");
}

TEST_F(Clear, Refusals) {
  rows(hour, 10);
  Cleared same = ClearRows(ctx, pool(), "alice", id, hour, hour);
  EXPECT_TRUE(Is(same.Err, BadPeriod()));
  EXPECT_EQ(same.Err.Text(), "the start of the period must be before its end");
  EXPECT_TRUE(Is(ClearRows(ctx, pool(), "alice", id, hour + 1s, hour).Err, BadPeriod()));
  EXPECT_EQ(left(), 10);
  EXPECT_TRUE(
      Is(ClearRows(ctx, pool(), "alice", 9999, std::nullopt, std::nullopt).Err, store::NotFound()));
  EXPECT_TRUE(Is(ClearRows(ctx, pool(), "alice", 9999, hour, std::nullopt).Err, store::NotFound()));
  // A missing physical table is the server's own error, in both modes.
  exec("DROP TABLE data.line1");
  EXPECT_EQ(store::SQLState(ClearRows(ctx, pool(), "alice", id, std::nullopt, std::nullopt).Err),
            "42P01");
  EXPECT_EQ(store::SQLState(ClearRows(ctx, pool(), "alice", id, hour, std::nullopt).Err), "42P01");
  EXPECT_EQ(audit(id), (std::vector<std::string>{"ddl", "create"}));
}

TEST_F(Clear, WholeTableBehindAReaderGivesUp) {
  rows(hour, 10);
  Reader reader = readerOf("line1");
  ASSERT_TRUE(reader.tx);
  const auto started = std::chrono::steady_clock::now();
  Cleared c = ClearRows(ctx, pool(), "alice", id, std::nullopt, std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(IsConflict(c.Err, "DDL_FAILED", "", std::string(kBusyMessage)));
  EXPECT_EQ(As<store::Conflict>(c.Err)->Details, R"({"sql":"TRUNCATE \"data\".\"line1\""})");
  EXPECT_EQ(c.Rows, 0);
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 30s);
  ASSERT_FALSE(reader.tx->Rollback(ctx));
  EXPECT_EQ(left(), 10);
  EXPECT_EQ(audit(id), (std::vector<std::string>{"ddl", "create"}));
}

}  // namespace
}  // namespace kel::tablelog
