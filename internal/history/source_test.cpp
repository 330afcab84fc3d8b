// One table of ranges read by both readers, the series that aggregation folds and the
// trend: where the hourly summaries stop and the raw rows take over, and that a
// counter's increase over the range is that of its rows.
#include "internal/history/source.hpp"

#include <gtest/gtest.h>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/history/series.hpp"
#include "internal/history/trend.hpp"
#include "internal/retention/rollup.hpp"
#include "internal/retention/testutil_test.hpp"
#include "internal/store/datatables.hpp"

namespace kel::history {
namespace {

using namespace std::chrono;
using kel::testing::At;

class ReadTest : public retention::testing::HistoryDB {
 protected:
  Source source(int64_t tag) {
    auto s = Find(ctx, pool(), tag);
    EXPECT_TRUE(s) << s.err().Text();
    return s ? *s : Source{};
  }
};

int64_t msOf(WallTime t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

// Rows every 10 minutes from first: the counter's value at first, then step more each row.
struct Logging {
  const char* first;
  int rows;
  double start, step;
};

TEST_F(ReadTest, OneRuleForSummariesAndRawRows) {
  const int64_t id = table("counter", {tagColumn(total, "total")});
  exec("UPDATE data_tables SET interval_ms = 600000 WHERE id = $1", {id});
  auto at = [](std::string_view hhmm) { return At("2024-03-05T" + std::string(hhmm) + ":00Z"); };
  const std::vector<Logging> steady = {{"06:05", 36, 0, 10}};     // 06:05 0 ... 11:55 350
  const std::vector<Logging> stopped = {{"06:05", 12, 0, 10},     // ... 07:55 110, then
                                        {"09:35", 15, 200, 10}};  // 09:35 200 ... 11:55 340
  const std::vector<Logging> restarted = {{"06:05", 14, 0, 10},   // ... 08:15 130, then
                                          {"08:25", 22, 5, 10}};  // 08:25 5 ... 11:55 215
  struct Case {
    const char* what;
    const std::vector<Logging>& runs;
    int64_t retentionDays;
    const char* cut;  // retention deleted the rows before it; empty: none
    int nowDays;      // now is this many days after the rows' day
    const char *from, *to;
    int64_t maxPoints;
    const char* loadRaw;   // the series' raw rows from here, summaries before
    const char* trendRaw;  // the trend's raw rows from here, summaries before
    const char* first;     // the trend's first point
    double delta;          // the counter's increase over the range
    int gaps;              // the trend's gap markers
  };
  const Case cases[] = {
      {"inside raw retention", steady, 90, "", 10, "07:00", "09:00", 2000, "07:00", "07:00",
       "07:05", 120, 0},
      {"across the edge of raw retention", steady, 1, "08:00", 3, "06:00", "10:00", 2000, "09:00",
       "09:00", "06:00", 230, 0},
      {"summaries only, the rows of the range gone", steady, 1, "10:00", 3, "06:00", "09:00", 2000,
       "09:00", "09:00", "06:00", 170, 0},
      // An hour or more between points: the trend takes the summaries as far as they reach.
      {"a coarse trend over rows still kept", steady, 90, "", 10, "06:00", "12:00", 4, "07:00",
       "12:00", "06:00", 350, 0},
      // Nothing says whether the hour of the oldest row is whole, retention or not: its
      // summary serves it.
      {"a counter's first hour, the range begun before logging did", steady, 90, "", 1, "05:00",
       "08:00", 2000, "07:00", "07:00", "06:00", 110, 0},
      {"a counter's first hour, its rows gone", steady, 1, "07:00", 3, "05:00", "09:00", 2000,
       "08:00", "08:00", "06:00", 170, 0},
      {"a logging gap inside raw retention", stopped, 90, "", 10, "07:00", "11:00", 2000, "07:00",
       "07:00", "07:05", 230, 1},
      {"a logging gap in summarised hours", stopped, 1, "09:00", 3, "06:00", "11:00", 2000, "10:00",
       "10:00", "06:00", 280, 0},
      {"a counter restarted from zero", restarted, 90, "", 10, "07:00", "10:00", 2000, "07:00",
       "07:00", "07:05", 175, 0},
      {"a counter restarted in summarised hours", restarted, 1, "09:00", 3, "06:00", "10:00", 2000,
       "10:00", "10:00", "06:00", 225, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM data.counter");
    exec("DELETE FROM history_rollups");
    exec("UPDATE data_tables SET rolled_until = NULL, retention_days = $2 WHERE id = $1",
         {id, c.retentionDays});
    for (const Logging& r : c.runs)
      for (int i = 0; i < r.rows; ++i)
        exec("INSERT INTO data.counter (ts, total) VALUES ($1, $2)",
             {at(r.first) + minutes(10 * i), r.start + r.step * i});
    const WallTime from = at(c.from), to = at(c.to), now = at("12:00") + days(c.nowDays);
    auto rise = [&](const char* stage) -> std::optional<double> {
      auto s = Load(ctx, pool(), total, from, to);
      EXPECT_TRUE(s) << stage << ": " << s.err().Text();
      if (!s) return std::nullopt;
      return aggregate::Total(s->Points, "delta", s->MaxGap, from, to);
    };
    EXPECT_EQ(rise("all rows raw"), c.delta);
    ASSERT_FALSE(retention::RollUp(ctx, *db, {}, now));
    if (*c.cut) exec("DELETE FROM data.counter WHERE ts < $1", {at(c.cut)});
    const Source src = source(total);

    auto raw = RawStart(ctx, pool(), src, from, to, Prefer::Raw);
    ASSERT_TRUE(raw) << raw.err().Text();
    EXPECT_EQ(core::FormatTime(*raw), core::FormatTime(at(c.loadRaw)));
    auto s = Load(ctx, pool(), total, from, to);
    ASSERT_TRUE(s) << s.err().Text();
    for (const aggregate::Point& p : s->Points) {
      if (p.T < from) continue;  // the start of "delta"
      EXPECT_EQ(p.S.has_value(), p.T < at(c.loadRaw)) << core::FormatTime(p.T);
    }
    EXPECT_EQ(aggregate::Total(s->Points, "delta", s->MaxGap, from, to), c.delta);

    auto t = ReadTrend(ctx, pool(), src, {from, to, c.maxPoints, false});
    ASSERT_TRUE(t) << t.err().Text();
    EXPECT_EQ(t->SummaryUntil, at(c.trendRaw) == from ? 0 : msOf(at(c.trendRaw)));
    ASSERT_FALSE(t->Points.empty());
    EXPECT_EQ(t->Points.front().Ms, msOf(at(c.first)));
    int gaps = 0;
    for (size_t i = 1; i < t->Points.size(); ++i)
      gaps += t->Points[i].Value == "null" && t->Points[i].Ms == t->Points[i - 1].Ms + 1;
    EXPECT_EQ(gaps, c.gaps);
  }
}

// A counter's hours summarised, then their raw rows removed: whatever the table's raw
// retention says afterwards, each hour reads its own summary in the aggregate, the trend
// and a report (whose series is read at the system clock's now).
TEST_F(ReadTest, HoursWhoseRowsAreGoneReadTheirSummaries) {
  const int64_t id = table("counter", {tagColumn(total, "total")});
  exec("UPDATE data_tables SET interval_ms = 600000 WHERE id = $1", {id});
  const WallTime now = core::RealClock().Now();
  const WallTime from = store::HourStart(now - days(3)), to = from + hours(3);
  // Three hours of rows every 10 minutes, rising 10, 70 and 30 a row, and the last hour's.
  const double steps[] = {10, 70, 30};
  double v = 0;
  for (int h = 0; h < 3; ++h)
    for (int i = 0; i < 6; ++i, v += steps[h])
      exec("INSERT INTO data.counter (ts, total) VALUES ($1, $2)",
           {from + hours(h) + minutes(10 * i), v});
  exec("INSERT INTO data.counter (ts, total) VALUES ($1, $2)", {now - hours(1), v});
  ASSERT_FALSE(retention::RollUp(ctx, *db, {}, now));
  exec("DELETE FROM data.counter WHERE ts < $1", {to});
  // What the hours' summaries say: the increase over each hour (within the first, from
  // the last value of the hour before in the others) and its average.
  std::vector<std::optional<double>> rises, avgs;
  double last = 0;
  for (const std::string& r :
       rowsOf("SELECT rise || '|' || last || '|' || avg FROM history_rollups WHERE hour >= $1 "
              "AND hour < $2 ORDER BY hour",
              {from, to})) {
    const size_t a = r.find('|'), b = r.find('|', a + 1);
    const double hourLast = std::stod(r.substr(a + 1, b - a - 1));
    rises.push_back(rises.empty() ? std::stod(r.substr(0, a)) : hourLast - last);
    avgs.push_back(std::stod(r.substr(b + 1)));
    last = hourLast;
  }
  ASSERT_EQ(rises.size(), 3u);
  const double rise = *rises[0] + *rises[1] + *rises[2];
  auto loc = aggregate::LocalZone();
  ASSERT_TRUE(loc);
  const auto perHour = aggregate::NewBucketer("hour", *loc, {});
  auto figures = [&](const aggregate::Series& s, const char* fn) {
    std::vector<std::optional<double>> got;
    for (const auto& r : aggregate::Compute(s.Points, perHour, fn, s.MaxGap, from, to))
      got.push_back(r.value);
    return got;
  };

  for (int64_t retentionDays : {2, 30, 0}) {
    SCOPED_TRACE(retentionDays);
    exec("UPDATE data_tables SET retention_days = $2 WHERE id = $1", {id, retentionDays});
    const Source src = source(total);
    auto s = Load(ctx, pool(), total, from, to);  // the aggregate route's read
    ASSERT_TRUE(s) << s.err().Text();
    EXPECT_EQ(figures(*s, "delta"), rises);
    EXPECT_EQ(figures(*s, "avg"), avgs);

    auto t = ReadTrend(ctx, pool(), src, {from, to, 2000, false});
    ASSERT_TRUE(t) << t.err().Text();
    EXPECT_EQ(t->SummaryUntil, msOf(to));
    std::vector<std::optional<double>> trend;
    for (const TrendPoint& p : t->Points)
      if (p.Value != "null") trend.push_back(std::stod(p.Value));
    EXPECT_EQ(trend, avgs);

    auto report = Load(ctx, pool(), total, from, to);
    ASSERT_TRUE(report) << report.err().Text();
    EXPECT_EQ(figures(*report, "delta"), rises);
    EXPECT_EQ(aggregate::Total(report->Points, "delta", report->MaxGap, from, to), rise);
  }
}

// A table that began logging at 06:05 and a shift that begins at 07:30 (UTC), inside the
// first hour that raw rows serve (the summary serves the hour of the oldest row): the
// rows count in the shift they were logged in, not in the one holding their hour.
TEST_F(ReadTest, TheFirstRawHourSplitsAtAShift) {
  const int64_t id = table("counter", {tagColumn(total, "total")});
  exec("UPDATE data_tables SET interval_ms = 600000 WHERE id = $1", {id});
  exec(
      "INSERT INTO data.counter (ts, total) SELECT '2024-03-05T06:05:00Z'::timestamptz + i * "
      "interval '10 minutes', 10 * i FROM generate_series(0, 35) i");  // 06:05 0 ... 11:55 350
  const WallTime now = At("2024-03-06T12:00:00Z");
  ASSERT_FALSE(retention::RollUp(ctx, *db, {}, now));
  auto loc = aggregate::LocalZone();
  ASSERT_TRUE(loc);
  // Berlin time, an hour ahead of UTC.
  auto shifts = aggregate::NewBucketer("shift", *loc, {{"A", "08:30"}, {"B", "20:30"}});
  const WallTime from = At("2024-03-05T00:00:00Z"), to = At("2024-03-05T12:00:00Z");
  auto s = Load(ctx, pool(), total, from, to);
  ASSERT_TRUE(s) << s.err().Text();
  std::vector<std::optional<double>> got;  // shift B from the day before, then A
  for (const auto& r : aggregate::Compute(s->Points, shifts, "delta", s->MaxGap, from, to))
    got.push_back(r.value);
  EXPECT_EQ(got, (std::vector<std::optional<double>>{80, 270}));
}

// Rows of the table's faster logging carry nothing of a column with an interval of its
// own: no reader takes them for samples. A bad reading is a sample without a value.
TEST_F(ReadTest, SkippedRowsAreNoSamples) {
  auto sp = tagColumn(speed, "speed");
  sp.IntervalMs = 5000;
  auto lb = tagColumn(label, "label");
  lb.IntervalMs = 5000;
  exec("UPDATE data_tables SET interval_ms = 2000 WHERE id = $1", {table("own", {sp, lb})});
  exec(
      "INSERT INTO data.own (ts, speed, label, _quality) VALUES "
      "('2024-03-05T08:00:00Z', 3, 'a', NULL), ('2024-03-05T08:00:02Z', NULL, NULL, NULL), "
      "('2024-03-05T08:00:04Z', NULL, NULL, NULL), ('2024-03-05T08:00:05Z', 3, 'a', NULL), "
      "('2024-03-05T08:00:06Z', NULL, NULL, NULL), ('2024-03-05T08:00:08Z', NULL, NULL, NULL), "
      "('2024-03-05T08:00:10Z', NULL, NULL, '{\"speed\": \"bad\", \"label\": \"bad\"}'), "
      "('2024-03-05T08:00:12Z', NULL, NULL, NULL), ('2024-03-05T08:00:15Z', 4, 'b', NULL)");
  const WallTime from = At("2024-03-05T08:00:00Z"), to = At("2024-03-05T08:00:20Z");

  auto s = Load(ctx, pool(), speed, from, to);
  ASSERT_TRUE(s) << s.err().Text();
  std::vector<std::optional<double>> values;
  for (const auto& p : s->Points) values.push_back(p.V);
  EXPECT_EQ(values, (std::vector<std::optional<double>>{3, 3, std::nullopt, 4}));

  struct Case {
    const char* what;
    int64_t tag;
    int64_t maxPoints;
    bool changes;
    const char* points;  // times in ms after from
    int64_t bucketMs;
  } cases[] = {
      {"raw rows", speed, 2000, false, "[0,3] [5000,3] [10000,null] [15000,4]", 0},
      // Four samples fit five points, however many rows the table's own logging wrote.
      {"raw rows that fit the points", speed, 5, false, "[0,3] [5000,3] [10000,null] [15000,4]", 0},
      {"the last text of each bucket", label, 2, false, "[0,\"a\"] [10000,\"b\"]", 10000},
      {"changes", speed, 2000, true, "[0,3] [10000,null] [15000,4]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = ReadTrend(ctx, pool(), source(c.tag), {from, to, c.maxPoints, c.changes});
    ASSERT_TRUE(t) << t.err().Text();
    std::string got;
    for (const TrendPoint& p : t->Points)
      got += (got.empty() ? "[" : " [") + std::to_string(p.Ms - msOf(from)) + "," + p.Value + "]";
    EXPECT_EQ(got, c.points);
    EXPECT_EQ(t->BucketMs, c.bucketMs);
    EXPECT_EQ(t->GapMs, c.bucketMs == 0 ? 15000 : 20000);
  }
}

}  // namespace
}  // namespace kel::history
