#include "internal/history/series.hpp"

#include <gtest/gtest.h>

#include "internal/core/core.hpp"
#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/retention/rollup.hpp"
#include "internal/retention/testutil_test.hpp"
#include "internal/store/datatables.hpp"

namespace kel::history {
namespace {

using namespace std::chrono;
using aggregate::Compute;
using aggregate::LocalZone;
using aggregate::NewBucketer;
using aggregate::Series;
using aggregate::Total;

using kel::testing::At;

class LoadTest : public retention::testing::HistoryDB {
 protected:
  // A table logging speed (and optionally label) every 2 s with the given options; its id.
  int64_t make(std::string name, bool withLabel = false, double deadband = 0,
               int64_t ownInterval = 0) {
    auto c = tagColumn(speed, "speed");
    c.IntervalMs = ownInterval;
    std::vector<tablelog::ColumnRequest> cols = {c};
    if (withLabel) cols.push_back(tagColumn(label, "label"));
    const int64_t id = table(std::move(name), std::move(cols));
    exec(
        "UPDATE data_tables SET interval_ms = 2000, options = jsonb_build_object('deadbandAbs', "
        "$2::float8) WHERE id = $1",
        {id, deadband});
    return id;
  }
  Series load(WallTime from, WallTime to, int64_t tag = 0) {
    auto s = Load(ctx, pool(), tag ? tag : speed, from, to);
    EXPECT_TRUE(s) << s.err().Text();
    return s ? *s : Series{};
  }
};

TEST_F(LoadTest, PicksTheColumnAndRefusesWhatCannotBeSummarised) {
  const int64_t off = make("aaa_off");
  make("bbb_on");
  exec("UPDATE data_tables SET enabled = false WHERE id = $1", {off});
  exec("INSERT INTO data.aaa_off (ts, speed) VALUES ('2024-03-05T08:10:00Z', 1)");
  exec("INSERT INTO data.bbb_on (ts, speed) VALUES ('2024-03-05T08:10:00Z', 2)");
  Series s = load(At("2024-03-05T08:00:00Z"), At("2024-03-05T09:00:00Z"));
  EXPECT_EQ(s.Table, "bbb_on");
  EXPECT_EQ(s.MaxGap, milliseconds(6000));
  ASSERT_EQ(s.Points.size(), 1u);
  EXPECT_EQ(s.Points[0].V, 2.0);

  // A dead-band makes an interval table log on change: no max gap.
  exec("UPDATE data_tables SET options = '{\"deadbandAbs\": 0.5}' WHERE name = 'bbb_on'");
  EXPECT_EQ(load(At("2024-03-05T08:00:00Z"), At("2024-03-05T09:00:00Z")).MaxGap, core::Duration(0));

  auto none = Load(ctx, pool(), count, At("2024-03-05T08:00:00Z"), At("2024-03-05T09:00:00Z"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(kel::Is(none.err(), NotStored()));
  EXPECT_EQ(core::CodeOf(none.err()), "NOT_STORED");

  make("ccc_text", true);
  auto text = Load(ctx, pool(), label, At("2024-03-05T08:00:00Z"), At("2024-03-05T09:00:00Z"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.err().Text(), "VALIDATION_FAILED: Text values cannot be summarised.");
}

TEST_F(LoadTest, RollupsBeforeTheOldestRawRow) {
  const int64_t id = make("hist");
  const int64_t col =
      scalar<int64_t>("SELECT id FROM data_table_columns WHERE data_table_id = $1", {id});
  // Summaries from 05:00 to 11:00 (Berlin hours are whole UTC hours); raw rows only
  // from 09:20 on, the older ones deleted.
  for (int h = 5; h < 11; ++h)
    exec("INSERT INTO history_rollups VALUES ($1, $2, 2, $3, 0, 10, $3)",
         {col, At("2024-03-05T00:00:00Z") + hours(h), double(h)});
  for (const char* ts : {"2024-03-05T09:20:00Z", "2024-03-05T10:30:00Z", "2024-03-05T11:15:00Z"})
    exec("INSERT INTO data.hist (ts, speed) VALUES ($1, 1)", {At(ts)});
  exec("UPDATE data_tables SET rolled_until = '2024-03-05T11:00:00Z' WHERE id = $1", {id});

  Series s = load(At("2024-03-05T07:00:00Z"), At("2024-03-05T12:00:00Z"));
  // The hour before `from` (06:00), then 07:00 to 09:00 from summaries (up to the hour
  // after the oldest row's hour), then raw rows from 10:00.
  std::vector<std::string> got;
  for (const auto& p : s.Points) got.push_back(core::FormatTime(p.T) + (p.S ? " S" : " R"));
  EXPECT_EQ(got, (std::vector<std::string>{"2024-03-05T06:00:00Z S", "2024-03-05T07:00:00Z S",
                                           "2024-03-05T08:00:00Z S", "2024-03-05T09:00:00Z S",
                                           "2024-03-05T10:30:00Z R", "2024-03-05T11:15:00Z R"}));
  EXPECT_EQ(s.Points[1].S->N, 2);
  EXPECT_EQ(s.Points[1].V, 7.0);
  // Two samples of a 2 s interval table cover 4 s of their hour.
  EXPECT_EQ(s.Points[1].S->Span, seconds(4));
  // On change the samples say nothing of the time they cover.
  exec("UPDATE data_tables SET options = '{\"deadbandAbs\": 0.5}' WHERE id = $1", {id});
  Series changes = load(At("2024-03-05T07:00:00Z"), At("2024-03-05T12:00:00Z"));
  ASSERT_GT(changes.Points.size(), 1u);
  ASSERT_TRUE(changes.Points[1].S);
  EXPECT_EQ(changes.Points[1].S->Span, core::Duration(0));
  exec("UPDATE data_tables SET options = '{}' WHERE id = $1", {id});

  // Without summaries in front: the latest raw value before the range seeds delta.
  Series raw = load(At("2024-03-05T10:00:00Z"), At("2024-03-05T12:00:00Z"));
  ASSERT_EQ(raw.Points.size(), 3u);
  EXPECT_FALSE(raw.Points[0].S);
  EXPECT_EQ(core::FormatTime(raw.Points[0].T), "2024-03-05T09:20:00Z");
}

// A counter's increase per hour and over the range is that of its raw rows, whether the
// hours are read from the rows, from their summaries, or from summaries whose rows are
// gone (as after a retention pass).
TEST_F(LoadTest, CounterIncreaseOfSummarisedHoursIsThatOfTheirRows) {
  const int64_t id = make("counter");
  auto logging = tablelog::PoolOf(pool());
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, double>> rows;
    const char *from, *to;
    std::vector<std::optional<double>> hours;  // per hour bucket from `from`
    double total;
    const char* cut;  // raw rows before this are deleted once summarised
  };
  const std::vector<Case> cases = {
      {"the first hour begins before logging started",
       {{"06:57", 228}, {"06:58", 400}, {"06:59", 638}, {"07:10", 700}, {"07:40", 750}},
       "06:00",
       "08:00",
       {410, 112},
       522,
       "07:00"},
      {"a restart of the counter inside the hour",
       {{"07:50", 90}, {"08:05", 100}, {"08:20", 150}, {"08:30", 5}, {"08:50", 30}, {"09:10", 40}},
       "08:00",
       "10:00",
       {10 + 50 + 5 + 25, 10},
       100,
       "09:00"},
      {"a gap of hours without rows",
       {{"08:10", 10}, {"08:40", 20}, {"11:20", 35}, {"11:50", 50}},
       "08:00",
       "12:00",
       {10, std::nullopt, std::nullopt, 30},
       40,
       "11:00"},
      {"summarised hours read together with raw rows",
       {{"08:10", 5}, {"08:30", 7}, {"09:15", 9}, {"09:45", 12}, {"10:20", 20}},
       "08:00",
       "11:00",
       {2, 5, 8},
       15,
       "09:00"},
  };
  auto at = [](const char* hhmm) { return At(std::string("2024-03-05T") + hhmm + ":00Z"); };
  auto loc = LocalZone();
  ASSERT_TRUE(loc);
  auto hour = NewBucketer("hour", *loc, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM data.counter");
    exec("DELETE FROM history_rollups");
    exec("UPDATE data_tables SET rolled_until = NULL WHERE id = $1", {id});
    for (const auto& [ts, v] : c.rows)
      exec("INSERT INTO data.counter (ts, speed) VALUES ($1, $2)", {at(ts), v});
    const WallTime from = at(c.from), to = at(c.to);
    auto check = [&](const char* stage) {
      SCOPED_TRACE(stage);
      Series s = load(from, to);
      auto r = Compute(s.Points, hour, "delta", s.MaxGap, from, to);
      ASSERT_EQ(r.size(), c.hours.size());
      for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].value, c.hours[i]) << "hour " << i;
      EXPECT_EQ(Total(s.Points, "delta", s.MaxGap, from, to), c.total);
    };
    check("raw rows");
    ASSERT_FALSE(retention::RollUp(ctx, *logging, {}, at("13:30")));
    check("summarised");
    exec("DELETE FROM data.counter WHERE ts < $1", {at(c.cut)});
    check("summarised, older rows gone");
  }
}

TEST_F(LoadTest, SkippedRowsOfAColumnWithItsOwnInterval) {
  make("own", false, 0, 5000);
  exec(
      "INSERT INTO data.own (ts, speed, _quality) VALUES "
      "('2024-03-05T08:01:00Z', 3, NULL), ('2024-03-05T08:02:00Z', NULL, NULL), "
      "('2024-03-05T08:03:00Z', NULL, '{\"speed\": \"bad\"}')");
  Series s = load(At("2024-03-05T08:00:00Z"), At("2024-03-05T09:00:00Z"));
  ASSERT_EQ(s.Points.size(), 2u);
  EXPECT_EQ(s.Points[0].V, 3.0);
  EXPECT_FALSE(s.Points[1].V);  // a bad reading counts as a row without value
}

TEST_F(LoadTest, RawRowCap) {
  make("big");
  // 2,000,000 rows, one every 10 ms from 08:00.
  exec(
      "INSERT INTO data.big (ts, speed) SELECT '2024-03-05T08:00:00Z'::timestamptz + "
      "i * interval '10 milliseconds', i % 7 FROM generate_series(0, 1999999) i");
  const WallTime from = At("2024-03-05T08:00:00Z"), to = At("2024-03-06T08:00:00Z");
  Series s = load(from, to);
  EXPECT_EQ(s.Points.size(), 2'000'000u);
  exec("INSERT INTO data.big (ts, speed) VALUES ('2024-03-05T20:00:00Z', 1)");
  auto r = Load(ctx, pool(), speed, from, to);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err().Text(),
            "VALIDATION_FAILED: The range holds too many logged rows to summarise at once; "
            "choose a shorter range.");
}

}  // namespace
}  // namespace kel::history
