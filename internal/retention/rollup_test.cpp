/*
 * Runs the rollup passes over tables filled with fixed sample times and compares the stored
 * summaries and each table's mark with values worked out by hand. Most tests pass RollUp a chosen
 * now, whose hour start is the end of the pass, so the expected marks follow from it alone. The
 * later tests add the neighbouring paths: filling in first and rise, rows replayed from the
 * buffer, deletion by age, and RollupJob's timing on a manual clock in a second thread.
 */
#include "internal/retention/rollup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/retention/testutil_test.hpp"
#include "internal/store/datatables.hpp"
#include "internal/tablelog/buffer.hpp"

namespace kel::retention {
namespace {

using namespace std::chrono;

class Rollups : public testing::HistoryDB {
 protected:
  // The summaries as "column|hour (UTC)|n|avg|min|max|last", ordered.
  std::vector<std::string> summaries() {
    // The average is rounded to four places so that it compares as fixed text. first and rise are
    // left out here; the test that needs them queries them itself.
    return rowsOf(
        "SELECT c.column_name, to_char(r.hour AT TIME ZONE 'UTC', 'DD HH24:MI'), r.n, "
        "round(r.avg::numeric, 4), r.min, r.max, r.last FROM history_rollups r JOIN "
        "data_table_columns c ON c.id = r.column_id ORDER BY c.column_name, r.hour");
  }
};

TEST_F(Rollups, SummarisesCompleteHoursOnce) {
  const int64_t id = table("line", {tagColumn(speed, "speed"), tagColumn(count, "count"),
                                    tagColumn(flag, "open"), tagColumn(label, "label")});
  // 08:00-09:00 UTC: valid and invalid samples; 09:00 only invalid speed; 10:00 is the
  // current hour.
  exec(
      "INSERT INTO data.line (ts, speed, count, open, label) VALUES "
      "('2024-03-05T08:05:00Z', 2, 1, true, 'a'), ('2024-03-05T08:10:00Z', 'NaN', 5, false, 'b'), "
      "('2024-03-05T08:20:00Z', 'Infinity', NULL, true, 'c'), "
      "('2024-03-05T08:30:00Z', '-Infinity', 3, true, 'd'), "
      "('2024-03-05T08:50:00Z', 4, 2, NULL, NULL), "
      "('2024-03-05T09:10:00Z', 'NaN', 7, false, NULL), "
      "('2024-03-05T10:10:00Z', 9, 9, true, NULL)");
  // The pass ends at 10:00, so the 10:10 row must not show up in any summary.
  const core::WallTime now = T("2024-03-05T10:30:00Z");
  ASSERT_FALSE(RollUp(ctx, *db, log.logger(), now));
  // NULL, NaN and the infinities drop out before counting: count at 08:00 has 1, 5, 3, 2, so n 4,
  // average 11/4 and last 2. open becomes 1, 0, 1, 1, hence 0.75. speed keeps just 2 and 4 at
  // 08:00 and nothing at 09:00, so that hour has no row; the text column label has none either.
  const std::vector<std::string> want = {
      "count|05 08:00|4|2.7500|1|5|2", "count|05 09:00|1|7.0000|7|7|7",
      "open|05 08:00|4|0.7500|0|1|1",  "open|05 09:00|1|0.0000|0|0|0",
      "speed|05 08:00|2|3.0000|2|4|4",
  };
  EXPECT_EQ(summaries(), want);
  EXPECT_EQ(rolledUntil(id), "2024-03-05T10:00:00");

  // The same pass again, and a later one, change nothing.
  ASSERT_FALSE(RollUp(ctx, *db, log.logger(), now));
  // 10:40 still ends the pass at 10:00. Both repeats start at 09:00, the first full hour after the
  // earliest row, and overwrite that hour's summaries through the upsert instead of adding rows.
  ASSERT_FALSE(RollUp(ctx, *db, log.logger(), now + minutes(10)));
  EXPECT_EQ(summaries(), want);
}

TEST_F(Rollups, EmptyAndTextOnlyTablesMoveTheirMark) {
  const int64_t empty = table("empty", {tagColumn(speed, "speed")});
  const int64_t text = table("texts", {tagColumn(label, "label")});
  exec("INSERT INTO data.texts (ts, label) VALUES ('2024-03-05T08:05:00Z', 'x')");
  const core::WallTime now = T("2024-03-05T10:30:00Z");
  ASSERT_FALSE(RollUp(ctx, *db, log.logger(), now));
  // With no rows there is no earliest time, so the mark is set directly, without chunks.
  EXPECT_EQ(rolledUntil(empty), "2024-03-05T10:00:00");
  // This table does go through a chunk, but no column can be summarised, so the mark update is the
  // chunk's only write.
  EXPECT_EQ(rolledUntil(text), "2024-03-05T10:00:00");
  EXPECT_TRUE(summaries().empty());

  // Rows that arrive later in the empty table are picked up from its mark.
  exec("INSERT INTO data.empty (ts, speed) VALUES ('2024-03-05T10:40:00Z', 5)");
  // The earliest row is 10:40, so the first full hour would be 11:00; taking the smaller of that
  // and the mark starts the pass at 10:00. Without it the partial first hour would be skipped.
  ASSERT_FALSE(RollUp(ctx, *db, log.logger(), now + hours(1)));
  EXPECT_EQ(summaries(), (std::vector<std::string>{"speed|05 10:00|1|5.0000|5|5|5"}));
}

TEST_F(Rollups, LongHistoryGoesInDayChunks) {
  const int64_t id = table("year", {tagColumn(speed, "speed")});
  exec(
      "INSERT INTO data.year (ts, speed) SELECT '2024-01-01T00:30:00Z'::timestamptz + i * "
      "interval '1 hour', 1 FROM generate_series(0, 24 * 10 - 1) i");
  // Ten chunks run from 1 January 00:00. Their ranges are half-open, so an hour on a chunk border
  // is neither lost nor counted twice, and 240 hourly rows give 240 summaries.
  ASSERT_FALSE(RollUp(ctx, *db, log.logger(), T("2024-01-11T00:00:00Z")));
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM history_rollups"), 240);
  EXPECT_EQ(rolledUntil(id), "2024-01-11T00:00:00");
}

// An hour's summary keeps its first sample and the counter's rise inside the hour; one
// written before it did gets both from its rows while they are all there.
TEST_F(Rollups, FirstSampleAndRiseAlsoForOlderSummaries) {
  const int64_t id = table("strokes", {tagColumn(count, "count")});
  const int64_t c = col(id, "count");
  // 08:00: a restart to 5 inside the hour; 09:00: two samples.
  exec(
      "INSERT INTO data.strokes (ts, count) VALUES ('2024-03-05T08:05:00Z', 100), "
      "('2024-03-05T08:20:00Z', 150), ('2024-03-05T08:30:00Z', 5), "
      "('2024-03-05T08:50:00Z', 30), ('2024-03-05T09:10:00Z', 40), "
      "('2024-03-05T09:40:00Z', 45)");
  const core::WallTime now = T("2024-03-05T10:30:00Z");
  ASSERT_FALSE(RollUp(ctx, *db, log.logger(), now));
  auto rises = [&] {
    return rowsOf(
        "SELECT to_char(hour AT TIME ZONE 'UTC', 'HH24:MI'), first, rise FROM history_rollups "
        "WHERE column_id = $1 ORDER BY hour",
        {c});
  };
  // At 08:00 the rise is 0 + 50 + 5 + 25 = 80, the fall to 5 counting as 5. The step from 30 to 40
  // crosses the hour border and is in neither rise, so 09:00 has just 45 - 40 = 5.
  EXPECT_EQ(rises(), (std::vector<std::string>{"08:00|100|80", "09:00|40|5"}));

  // As written before: an hour without rows left (07:00), one with all of them (08:00),
  // one that lost a row (09:00). The mark lies far ahead, so no hour is summarised anew.
  exec("UPDATE history_rollups SET first = NULL, rise = NULL");
  // 07:00 lies before the hour of the earliest row left, so the fill doesn't look at it.
  exec("INSERT INTO history_rollups VALUES ($1, '2024-03-05T07:00:00Z', 1, 90, 90, 90, 90)", {c});
  exec("DELETE FROM data.strokes WHERE ts = '2024-03-05T09:40:00Z'");
  // The mark must be more than the 24-hour look-back past the pass's end. Left at 10:00, it would
  // have 09:00 summarised again from its one remaining row.
  exec("UPDATE data_tables SET rolled_until = '2024-03-08T00:00:00Z' WHERE id = $1", {id});
  ASSERT_FALSE(RollUp(ctx, *db, log.logger(), now));
  // 08:00 still has the four samples its summary counted and is filled; 09:00 counted two but has
  // one row, so the comparison of n leaves it untouched.
  EXPECT_EQ(rises(),
            (std::vector<std::string>{"07:00|NULL|NULL", "08:00|100|80", "09:00|NULL|NULL"}));
}

TEST_F(Rollups, ReplayedRowsFarBelowTheMarkAreSummarised) {
  const int64_t id = table("late", {tagColumn(speed, "speed")});
  const int64_t speedCol = col(id, "speed");
  exec("INSERT INTO data.late (ts, speed) VALUES ('2024-03-10T08:05:00Z', 1)");
  ASSERT_FALSE(RollUp(ctx, *db, log.logger(), T("2024-03-10T10:30:00Z")));
  ASSERT_EQ(rolledUntil(id), "2024-03-10T10:00:00");

  // Rows of an outage three days back come from the buffer.
  char tmpl[] = "/tmp/kel-rollup-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    auto buf = tablelog::OpenBuffer(dir + "/buffer.db", 0);
    ASSERT_TRUE(buf) << buf.err().Text();
    const int64_t t0 =
        duration_cast<microseconds>(T("2024-03-07T08:10:00Z").time_since_epoch()).count();
    std::vector<tablelog::row> rows(2);
    rows[0].TS = t0;
    rows[0].Values = {tablelog::Value(decode::Value(3.0))};
    rows[1].TS = t0 + 600'000'000;  // ten minutes later
    rows[1].Values = {tablelog::Value(decode::Value(5.0))};
    ASSERT_TRUE((*buf)->Put(id, {speedCol}, rows));
    tablelog::sink s(*db, **buf, log.logger(), false);
    auto [empty, err] = s.replay(ctx);
    EXPECT_TRUE(empty);
    EXPECT_FALSE(err) << err.Text();
  }
  std::filesystem::remove_all(dir);
  // The replay pulls the mark back to the start of the hour holding the oldest replayed row,
  // 08:10.
  EXPECT_EQ(rolledUntil(id), "2024-03-07T08:00:00");

  // The pass restarts at the lowered mark and needs four chunks to reach 11:00 on 10 March, the
  // last one three hours long. The two replayed values 3 and 5 average to 4.
  ASSERT_FALSE(RollUp(ctx, *db, log.logger(), T("2024-03-10T11:30:00Z")));
  EXPECT_EQ(rowsOf("SELECT n, avg FROM history_rollups WHERE hour = '2024-03-07T08:00:00Z'"),
            (std::vector<std::string>{"2|4"}));
  EXPECT_EQ(rolledUntil(id), "2024-03-10T11:00:00");

  // A fresh insert does not move the mark.
  tablelog::row fresh;
  // This row is 27 hours below the mark, so an unchanged mark shows that insert, unlike replay,
  // leaves it alone even for old rows.
  fresh.TS = duration_cast<microseconds>(T("2024-03-09T08:00:00Z").time_since_epoch()).count();
  fresh.Values = {tablelog::Value(decode::Value(1.0))};
  char tmpl2[] = "/tmp/kel-rollup-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl2), nullptr);
  {
    auto buf = tablelog::OpenBuffer(std::string(tmpl2) + "/buffer.db", 0);
    ASSERT_TRUE(buf);
    tablelog::sink s(*db, **buf, log.logger(), false);
    EXPECT_FALSE(s.insert(ctx, id, {speedCol}, {fresh}));
  }
  std::filesystem::remove_all(tmpl2);
  EXPECT_EQ(rolledUntil(id), "2024-03-10T11:00:00");
}

TEST_F(Rollups, ExpiredSummariesGo) {
  const int64_t keep = table("keep", {tagColumn(speed, "speed")});
  const int64_t month = table("month", {tagColumn(speed, "speed")});
  exec("UPDATE data_tables SET rollup_retention_days = 30 WHERE id = $1", {month});
  // Ages of 31 and 29 days sit a day either side of the 30-day limit, so cutting now() to the hour
  // can't change the outcome. Of the four summaries only month's older one goes.
  for (int64_t id : {keep, month})
    for (int days : {31, 29})
      exec(
          "INSERT INTO history_rollups VALUES ($1, date_trunc('hour', now()) - make_interval("
          "days => $2), 1, 1, 1, 1, 1)",
          {col(id, "speed"), days});
  auto n = deleteOldRollups(ctx, *db);
  ASSERT_TRUE(n) << n.err().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM history_rollups"), 3);
}

TEST_F(Rollups, ServiceSchedule) {
  const int64_t id = table("sched", {tagColumn(speed, "speed")});
  core::ManualClock clock(T("2024-03-05T09:20:00Z"));
  RollupJob job{db.get(), log.logger(), &clock};
  auto [c, cancel] = core::WithCancel(ctx);
  // The context is copied into the lambda, while job and the clock are used by reference, so the
  // thread must be joined before they go out of scope.
  std::thread t([&, c = c] { job.Run(c); });

  // Waiting until the job sleeps keeps Advance from running ahead of it. After a pass, the same
  // wait means the pass has finished and its mark can be read.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(29));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(rolledUntil(id), "NULL");
  clock.Advance(seconds(1));  // 30 s after start
  // The next pass is due at 10:02 (62 minutes after the start of the hour it ended in).
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The pass runs at 09:20:30 and ends at 09:00; the next wait is 09:00 + 62 min - 09:20:30 = 41
  // min 30 s.
  EXPECT_EQ(rolledUntil(id), "2024-03-05T09:00:00");
  clock.Advance(T("2024-03-05T10:01:59Z") - clock.Now());
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(rolledUntil(id), "2024-03-05T09:00:00");
  clock.Advance(seconds(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(rolledUntil(id), "2024-03-05T10:00:00");

  // Cancelling ends the job's sleep, which makes its loop return; without that the join would
  // never finish.
  cancel();
  t.join();
}

}  // namespace
}  // namespace kel::retention
