/*
 * Runs the retention job against a test database with a clock set by hand and a temporary folder,
 * and checks the rows left, the files, the returned counts and the log lines. The fixture connects
 * the database, log, Berlin zone and clock to the job; each test then creates tables with a period
 * in days, fills them and starts a pass. The clock stands still unless a test advances it, which
 * makes the cut-offs exact to the second. Alarm events are aged by the database's own now()
 * instead, so the tests insert them relative to that.
 */
#include "internal/retention/retention.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/retention/testutil_test.hpp"

namespace kel::retention {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The text of a gzip file.
std::string gunzip(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  z_stream z{};
  // 15 + 16 accepts only the gzip format; a bare zlib stream would fail.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[4096];
  int r = Z_OK;
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // The end is reached only after the gzip trailer has been checked, so a file that was cut short
  // or damaged fails here.
  EXPECT_EQ(r, Z_STREAM_END) << p;
  inflateEnd(&z);
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // st_mode also holds the file type; the mask leaves the permission bits.
  return st.st_mode & 0777;
}

class Retention : public testing::HistoryDB {
 protected:
  void SetUp() override {
    HistoryDB::SetUp();
    // A failed ASSERT in the base class only leaves the base's SetUp, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/kel-retention-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    job.DB = db.get();
    job.Log = log.logger();
    job.Loc = date::locate_zone("Europe/Berlin");
    job.Clock = &clock;
  }
  void TearDown() override {
    fs::remove_all(dir);
    HistoryDB::TearDown();
  }
  int64_t rows(std::string_view table) {
    return scalar<int64_t>("SELECT count(*) FROM data." + std::string(table));
  }
  // n rows of the table, one a second back from `last`.
  void fill(std::string_view table, int n, core::WallTime last, double v = 1) {
    // The series starts at 0, so the newest row lies exactly at `last` and the oldest n - 1
    // seconds before it: 25,000 rows reach back just under 7 hours. Works only for tables with a
    // speed column.
    exec("INSERT INTO data." + std::string(table) +
             " (ts, speed) SELECT $1::timestamptz - i * interval '1 second', $3 FROM "
             "generate_series(0, $2 - 1) i",
         {last, n, v});
  }

  std::string dir;
  // 2024-03-06 02:15:00 in Berlin.
  core::ManualClock clock{T("2024-03-06T01:15:00Z")};
  // Points to the clock, the database and the log without owning them.
  Job job;
};

TEST_F(Retention, ArchivesThenDeletesOldRows) {
  table("orders", {tagColumn(speed, "speed")}, 1);
  // Rows on both sides of the cut-off 2024-03-05 02:15:00 local, out of order.
  exec(
      "INSERT INTO data.orders (ts, speed, _quality) VALUES ('2024-03-05T01:10:00Z', 2, NULL), "
      "('2024-03-04T09:00:00Z', 1, '{\"speed\": \"bad\"}'), ('2024-03-05T01:20:00Z', 3, NULL), "
      "('2024-03-05T01:15:00Z', 4, NULL)");
  job.ArchiveDir = [&](const core::Context&) { return dir + "/archive"; };

  PassResult r = job.RunOnce(ctx);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The cut-off is 01:15:00 UTC and the comparison is strict, so the row at exactly that second
  // stays and only the two earlier ones count.
  EXPECT_EQ(r.rows, (std::map<std::string, int64_t>{{"orders", 2}}));

  // The job adds a folder named after the table, and the file name carries the cut-off in local
  // time: 02:15, not 01:15.
  const fs::path file = fs::path(dir) / "archive/orders/orders_until_2024-03-05_021500.csv.gz";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.string() + ".part"));
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(modeOf(file.parent_path()), 0750u);
  // The rows come out in time order although they were inserted out of order. CSV doubles the
  // quotes inside the JSON, and NULL is an empty field.
  EXPECT_EQ(gunzip(file),
            "ts,speed,_quality\n"
            "2024-03-04 09:00:00+00,1,\"{\"\"speed\"\": \"\"bad\"\"}\"\n"
            "2024-03-05 01:10:00+00,2,\n");
  EXPECT_EQ(rows("orders"), 2);
  EXPECT_EQ(log.with("rows archived before retention").size(), 1u);
  auto deleted = log.with("old rows deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_NE(deleted[0].find("\"rows\":2"), std::string::npos) << deleted[0];
  EXPECT_NE(deleted[0].find("\"early\":false"), std::string::npos) << deleted[0];

  // The next pass finds nothing older: no new file.
  r = job.RunOnce(ctx);
  ASSERT_FALSE(r.err);
  // The table still reached deletion, so it has an entry with 0.
  EXPECT_EQ(r.rows, (std::map<std::string, int64_t>{{"orders", 0}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Retention, AFailedArchiveKeepsTheRows) {
  table("orders", {tagColumn(speed, "speed")}, 1);
  fill("orders", 3, T("2024-03-04T12:00:00Z"));
  job.ArchiveDir = [&](const core::Context&) { return dir; };
  // Fails after the data is written but before the rename, the point at which a finished .part
  // file exists.
  job.SyncFile = [](int) { return kel::Err::New("no space left on device"); };
  PassResult r = job.RunOnce(ctx);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The table is skipped before its entry is made, and the pass itself reports no error.
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(rows("orders"), 3);
  // The table's folder was created, but the .part file is removed again.
  EXPECT_TRUE(fs::is_empty(fs::path(dir) / "orders"));
  auto failed = log.with("archive before retention failed; rows kept");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("no space left on device"), std::string::npos);

  // No archive folder: no file at all, rows go.
  job.ArchiveDir = [](const core::Context&) { return std::string(); };
  // SyncFile would still fail, but without an archive it is not called.
  r = job.RunOnce(ctx);
  EXPECT_EQ(r.rows["orders"], 3);
}

TEST_F(Retention, KeepsWhatMayNotGo) {
  // A roll-up that fails leaves the mark NULL: the rows stay.
  const int64_t broken = table("broken", {tagColumn(speed, "speed")}, 1);
  // The job still counts speed as summarisable, so the guard applies to this table.
  exec("ALTER TABLE data.broken ALTER COLUMN speed TYPE text");
  exec("INSERT INTO data.broken (ts, speed) VALUES ('2024-03-01T00:00:00Z', 'x')");
  // Kept for ever.
  table("forever", {tagColumn(speed, "speed")}, 0);
  fill("forever", 5, T("2023-01-01T00:00:00Z"));
  // Minutes old and not summarised yet either: kept too, but nothing old is waiting, so
  // nothing to warn about.
  table("fresh", {tagColumn(speed, "speed")}, 1);
  fill("fresh", 5, clock.Now() - minutes(3));
  // Text only: no guard needed.
  table("notes", {tagColumn(label, "label")}, 1);
  exec("INSERT INTO data.notes (ts, label) VALUES ('2024-03-01T00:00:00Z', 'x')");
  // Alarm events: one older than a year by the database's clock, one recent.
  exec(
      "INSERT INTO alarm_events (ts, key, kind, priority, source, name) VALUES "
      "(now() - interval '366 days', 'def:1', 'active', 1, 's', 'n'), "
      "(now() - interval '364 days', 'def:1', 'clear', 1, 's', 'n')");

  // The normal pass goes first, so the old note and the old alarm event are already gone when the
  // early one runs.
  for (bool early : {false, true}) {
    PassResult r = early ? job.RunEarly(ctx) : job.RunOnce(ctx);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(rows("broken"), 1);
    EXPECT_EQ(rows("forever"), 5);
    EXPECT_EQ(rows("fresh"), 5);
    EXPECT_FALSE(r.rows.count("forever"));
    if (!early) {
      // broken and fresh are skipped before deletion and have no entry at all, not one with 0.
      EXPECT_EQ(r.rows, (std::map<std::string, int64_t>{{"alarm_events", 1}, {"notes", 1}}));
    }
  }
  EXPECT_EQ(rolledUntil(broken), "NULL");
  // Only the table with old rows waiting, and the early pass skips the 1-day tables before
  // they get to the guard.
  auto kept = log.with("old rows kept: not summarised yet");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].find("\"table\":\"broken\""), std::string::npos) << kept[0];
  // Each pass starts with a roll-up, and its failure does not end the pass.
  EXPECT_EQ(log.with("hourly summaries failed before retention").size(), 2u);
  EXPECT_EQ(rows("notes"), 0);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM alarm_events"), 1);
}

TEST_F(Retention, BatchesAndTheEarlyPass) {
  table("big", {tagColumn(speed, "speed")}, 10);
  table("week", {tagColumn(speed, "speed")}, 7);
  // 25,000 rows 9 days old and 10 rows 5 days old.
  fill("big", 25000, clock.Now() - days(9));
  fill("big", 10, clock.Now() - days(5));
  fill("week", 10, clock.Now() - days(8));
  // One hour inside the 7-day period, so these ten rows must stay.
  fill("week", 10, clock.Now() - days(6) - hours(23));

  // The normal pass keeps the big table's rows (10 days), deletes the week's older half.
  PassResult r = job.RunOnce(ctx);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows, (std::map<std::string, int64_t>{{"big", 0}, {"week", 10}}));

  // The early pass: 10 days become 7, the 7-day table is left as it is.
  r = job.RunEarly(ctx);
  ASSERT_FALSE(r.err) << r.err.Text();
  // 25,000 rows take three batches: 10,000, 10,000 and 5,000. There is no entry for week, because
  // three quarters of 7 days is raised back to 7 and the table is skipped.
  EXPECT_EQ(r.rows, (std::map<std::string, int64_t>{{"big", 25000}}));
  EXPECT_EQ(rows("big"), 10);
  EXPECT_EQ(rows("week"), 10);
  auto deleted = log.with("old rows deleted");
  // One line for week from the normal pass and one for big from the early pass; a table that loses
  // nothing logs nothing.
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_NE(deleted[1].find("\"olderThanDays\":7"), std::string::npos) << deleted[1];
  EXPECT_NE(deleted[1].find("\"early\":true"), std::string::npos) << deleted[1];
  EXPECT_EQ(log.with("disk almost full: older rows removed early").size(), 1u);
  EXPECT_TRUE(log.with("vacuum after early retention failed").empty());

  // Exactly 10,000 old rows: a second batch finds none.
  fill("big", 10000, clock.Now() - days(20));
  r = job.RunOnce(ctx);
  // Back to the normal 10 days: the rows 20 days old go, the ten rows 5 days old stay.
  EXPECT_EQ(r.rows["big"], 10000);
}

// On a table partitioned by day (row addresses repeat across partitions) the pass
// deletes exactly the rows older than the period, in batches, and nothing newer.
TEST_F(Retention, ExactlyTheOldRowsOfAPartitionedTable) {
  table("parts", {tagColumn(speed, "speed")}, 1);
  // Eleven days from 2024-02-25 end with 2024-03-06, the day of the test clock.
  partitionByDay("parts", "2024-02-25", 11, true);
  // 12,000 seconds are 3 hours 20 minutes, so these rows reach back over midnight UTC into the day
  // before.
  fill("parts", 12000, clock.Now() - days(3));
  fill("parts", 12000, clock.Now() - days(2));
  fill("parts", 50, clock.Now() - hours(1), 2);
  fill("parts", 50, T("2024-04-01T00:00:00Z"), 2);  // the default partition
  PassResult r = job.RunOnce(ctx);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows["parts"], 24000);
  EXPECT_EQ(rows("parts"), 100);
  // The rows to keep were filled with speed 2 and the old ones with 1, so this proves which rows
  // survived, not just how many.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data.parts WHERE speed = 2"), 100);
}

TEST_F(Retention, PrunesOldArchiveFilesAndRunsHooks) {
  const fs::path root = fs::path(dir) / "archive";
  auto touch = [&](const fs::path& p, core::WallTime mtime) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    const auto s = duration_cast<seconds>(mtime.time_since_epoch()).count();
    struct utimbuf ut {
      s, s
    };
    // ASSERT works in this lambda because it returns nothing.
    ASSERT_EQ(::utime(p.c_str(), &ut), 0);
  };
  // ArchiveKeepDays is left at 0, which means 365 days, so 366 is just too old and 364 is not.
  touch(root / "a/old.csv.gz", clock.Now() - days(366));
  touch(root / "a/new.csv.gz", clock.Now() - days(364));
  touch(root / "b/old.csv.gz", clock.Now() - days(400));
  // Directly in the root: only files in its subfolders are looked at, so this one stays despite
  // its age.
  touch(root / "top.csv.gz", clock.Now() - days(400));
  job.ArchiveRoot = root.string();
  int calls = 0;
  job.Prune = {[&](const core::Context&) {
                 ++calls;
                 // Fails first, to show that the second hook still runs and that the error does
                 // not become the error of the pass.
                 return Pruned{"broken_hook", 0, kel::Err::New("table missing")};
               },
               [&](const core::Context&) {
                 ++calls;
                 return Pruned{"logbook_entries", 3, {}};
               }};
  PassResult r = job.RunOnce(ctx);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.rows, (std::map<std::string, int64_t>{{"logbook_entries", 3}}));
  EXPECT_EQ(log.with("retention clean-up failed").size(), 1u);
  EXPECT_FALSE(fs::exists(root / "a/old.csv.gz"));
  EXPECT_TRUE(fs::exists(root / "a/new.csv.gz"));
  // Its only file was removed, so the empty folder goes too; a stays because of its newer file.
  EXPECT_FALSE(fs::exists(root / "b"));
  EXPECT_TRUE(fs::exists(root / "top.csv.gz"));
  auto removed = log.with("old archive files removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_NE(removed[0].find("\"files\":2"), std::string::npos) << removed[0];
}

TEST_F(Retention, ServiceSchedule) {
  // An old alarm event serves as the sign of a pass: it disappears when one has run. Its age
  // counts by the database's clock, so advancing the test clock does not change it.
  auto oldEvent = [&] {
    exec(
        "INSERT INTO alarm_events (ts, key, kind, priority, source, name) VALUES "
        "(now() - interval '400 days', 'def:1', 'active', 1, 's', 'n')");
  };
  auto events = [&] { return scalar<int64_t>("SELECT count(*) FROM alarm_events"); };
  oldEvent();
  auto [c, cancel] = core::WithCancel(ctx);
  // c is copied by name because a structured binding cannot be captured by a plain [&] before
  // C++20.
  std::thread t([&, c = c] { job.Run(c); });
  // Run must be asleep before the clock moves, so that its wait starts from a known time.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // FirstDelay is unset, so the wait is 60 seconds: nothing may happen at 59.
  clock.Advance(seconds(59));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(events(), 1);
  clock.Advance(seconds(1));
  // Run sleeps again only after its pass has ended, so the count below is read after the deletion.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(events(), 0);
  oldEvent();
  // The next wait starts at the end of the first pass; one second short of 24 hours the new event
  // must still be there.
  clock.Advance(hours(24) - seconds(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(events(), 1);
  clock.Advance(seconds(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(events(), 0);
  cancel();
  // The thread uses job and other locals by reference, so it has to end before they go.
  t.join();
}

}  // namespace
}  // namespace kel::retention
