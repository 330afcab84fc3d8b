/*
 * Checks the heartbeat text, the file on disk, the look back at the last stop, the state watch and
 * the heartbeat job against exact text and events. Times go in as UTC and are compared as
 * instants, but written text carries the zone of the process, so the tests that compare text run
 * under a fixture that pins it. The state watch is stepped by hand, each tick building on what the
 * ones before it left in memory. The job runs on a thread of its own over a manual clock, and
 * waiting for its sleep is what makes the file ready to read.
 */
#include "internal/app/heartbeat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/app/testutil_test.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/live/live.hpp"

namespace kel::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The result is dereferenced unchecked, so pass only literals that parse.
core::WallTime at(std::string_view rfc3339) { return *core::ParseTime(rfc3339); }

// Local times are written with the zone of the process; these tests pin one.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  // The tzset at the end matters as much as the variable: without it the C library could keep the
  // pinned zone for later tests in the same process.
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // None means TZ was not set at all, which is restored with unsetenv; an empty value is a setting
  // of its own.
  std::optional<std::string> saved_;
};

using HeartbeatFile = LocalZone;

TEST_F(HeartbeatFile, EncodesLocalNanosecondTimesAndReadsThemBack) {
  struct Case {
    core::WallTime t;
    bool clean;
    std::string want;
  };
  // Winter gives +01:00 and summer +02:00, so the offset must follow the date. A whole second has
  // no fraction, .120 is cut to .12, and a single nanosecond needs all nine digits.
  const Case cases[] = {
      {at("2026-03-01T09:00:05Z"), false,
       R"({"lastSeen":"2026-03-01T10:00:05+01:00","clean":false})"},
      {at("2026-07-01T09:00:05.120Z"), true,
       R"({"lastSeen":"2026-07-01T11:00:05.12+02:00","clean":true})"},
      {at("2026-07-01T09:00:05.000000001Z"), false,
       R"({"lastSeen":"2026-07-01T11:00:05.000000001+02:00","clean":false})"},
  };
  for (const Case& c : cases) {
    const std::string text = EncodeHeartbeat({c.t, c.clean});
    EXPECT_EQ(text, c.want);
    std::optional<HeartbeatState> back = DecodeHeartbeat(text);
    ASSERT_TRUE(back) << text;
    // Equality of instants, not of text: 10:00:05+01:00 read back equals 09:00:05Z.
    EXPECT_EQ(back->lastSeen, c.t);
    EXPECT_EQ(back->clean, c.clean);
    EXPECT_FALSE(back->stopUnrecorded);
  }
}

TEST_F(HeartbeatFile, ReplacesTheWholeFileAndLogsFailures) {
  TempDir dir;
  const std::string path = dir.str("heartbeat.json");
  // Longer than any heartbeat, so writing over the start of the old content would leave a tail of
  // x behind and fail the exact comparison.
  testing::WriteAll(path, std::string(500, 'x'));
  testing::LogCapture log;
  WriteHeartbeat(path, true, at("2026-03-01T09:00:05Z"), log.log());
  EXPECT_EQ(testing::ReadAll(path), R"({"lastSeen":"2026-03-01T10:00:05+01:00","clean":true})");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // The parent folder does not exist, so the write cannot succeed. WriteHeartbeat returns nothing,
  // which leaves the log as the only sign of it.
  WriteHeartbeat(dir.str("missing/heartbeat.json"), false, at("2026-03-01T09:00:05Z"), log.log());
  EXPECT_EQ(log.With("heartbeat not written").size(), 1u);
  // A clean stop whose event is still queued says so; an unclean mark never does.
  WriteHeartbeat(path, true, at("2026-03-01T09:00:05Z"), log.log(), true);
  EXPECT_EQ(testing::ReadAll(path),
            R"({"lastSeen":"2026-03-01T10:00:05+01:00","clean":true,"stopUnrecorded":true})");
  WriteHeartbeat(path, false, at("2026-03-01T09:00:05Z"), log.log(), true);
  EXPECT_EQ(testing::ReadAll(path), R"({"lastSeen":"2026-03-01T10:00:05+01:00","clean":false})");
  WriteHeartbeat(path, true, at("2026-03-01T09:00:05Z"), log.log());
  // A write that fails half-way leaves the last heartbeat whole, never an empty file.
  std::filesystem::create_directory(path + ".tmp");
  // The directory made above occupies the name of the temporary file, so the write fails before
  // the real file is touched. The count becomes two because the capture still holds the earlier
  // warning, and 09:00:20 must not show up in the file.
  WriteHeartbeat(path, false, at("2026-03-01T09:00:20Z"), log.log());
  EXPECT_EQ(log.With("heartbeat not written").size(), 2u);
  EXPECT_EQ(testing::ReadAll(path), R"({"lastSeen":"2026-03-01T10:00:05+01:00","clean":true})");
}

// No pinned zone is needed here: the contents carry their own offset and the event time is
// compared as an instant.
TEST(NoteLastStop, RecordsOnlyAnUncleanReadableFile) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    bool records;
    // Holds for the unclean cases; only a clean stop with the unrecorded mark expects another
    // event.
    std::string event = "stopped_unexpectedly";
  };
  const Case cases[] = {
      {"unclean", R"({"lastSeen":"2026-03-01T10:00:05+01:00","clean":false})", true},
      {"clean", R"({"lastSeen":"2026-03-01T10:00:05+01:00","clean":true})", false},
      {"clean, its stop not stored",
       R"({"lastSeen":"2026-03-01T10:00:05+01:00","clean":true,"stopUnrecorded":true})", true,
       "stopped"},
      {"unclean wins over the mark",
       R"({"lastSeen":"2026-03-01T10:00:05+01:00","clean":false,"stopUnrecorded":true})", true},
      {"no file", std::nullopt, false},
      {"not JSON", "heartbeat", false},
      {"zero time", R"({"clean":false})", false},
      {"bad time", R"({"lastSeen":"yesterday","clean":false})", false},
      {"wrong type", R"({"lastSeen":"2026-03-01T10:00:05+01:00","clean":"no"})", false},
      {"too large", std::string(8192, ' ') + "{}", false},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that "no file" cannot find the file of the case before.
    TempDir dir;
    const std::string path = dir.str("heartbeat.json");
    if (c.content) testing::WriteAll(path, *c.content);
    std::vector<services::Event> got;
    NoteLastStop(
        path, [&](services::Event e) { got.push_back(std::move(e)); }, "North");
    if (!c.records) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    // Must stop the test on a mismatch, since got[0] is read next.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].kind, "server");
    EXPECT_EQ(got[0].subject, "North");
    EXPECT_EQ(got[0].event, c.event) << c.name;
    // The event is dated by the file, 10:00:05+01:00, and not by the moment of the check.
    EXPECT_EQ(got[0].ts, at("2026-03-01T09:00:05Z"));
    // The file is left for the heartbeat job to overwrite.
    EXPECT_EQ(testing::ReadAll(path), *c.content);
  }
}

live::Status status(std::string machine, std::string st, std::string code = {}) {
  live::Status s;
  s.Machine = std::move(machine);
  s.Status = std::move(st);
  s.ErrorCode = std::move(code);
  return s;
}

// The time is left out, so a test that cares about it compares ts separately. An empty detail adds
// no trailing space.
std::string text(const services::Event& e) {
  return e.kind + " " + e.subject + " " + e.event + (e.detail.empty() ? "" : " " + e.detail);
}

TEST(StateWatch, RecordsChangesOnly) {
  struct Tick {
    std::vector<live::Status> statuses;
    bool db;
    bool paused;
    std::vector<std::string> want;
  };
  // The rows are one continuous run and cannot be reordered. Within a tick the device events come
  // first, then the database, then logging. In the third row Press loses its TIMEOUT code but
  // stays offline, which counts as no change.
  const std::vector<Tick> ticks = {
      // The first tick records every watched state; "unknown" is not watched.
      {{status("Oven", "online"), status("Press", "offline", "TIMEOUT"), status("Saw", "unknown")},
       true,
       false,
       {"device Oven online", "device Press offline TIMEOUT"}},
      {{status("Oven", "online"), status("Press", "offline", "TIMEOUT"), status("Saw", "online")},
       true,
       false,
       {"device Saw online"}},
      // A state outside the three and back gives no second "online".
      {{status("Oven", "unknown"), status("Press", "offline"), status("Saw", "online")},
       false,
       true,
       {"database PostgreSQL unreachable", "service logging paused disk"}},
      {{status("Oven", "online"), status("Press", "online"), status("Saw", "online")},
       false,
       true,
       {"device Press online"}},
      // A machine gone from the configuration is "disabled" once.
      {{status("Oven", "online"), status("Press", "online")},
       true,
       false,
       {"device Saw disabled", "database PostgreSQL reachable", "service logging resumed disk"}},
      {{status("Oven", "online"), status("Press", "disabled")},
       true,
       false,
       {"device Press disabled"}},
      {{status("Oven", "online"), status("Press", "disabled")}, true, false, {}},
  };
  std::vector<services::Event> got;
  StateWatch w([&](services::Event e) { got.push_back(std::move(e)); });
  core::WallTime t = at("2026-03-01T09:00:00Z");
  for (size_t i = 0; i < ticks.size(); i++) {
    got.clear();
    w.Step(ticks[i].statuses, ticks[i].db, ticks[i].paused, t);
    std::vector<std::string> texts;
    for (const services::Event& e : got) {
      texts.push_back(text(e));
      EXPECT_EQ(e.ts, t) << "tick " << i;
    }
    EXPECT_EQ(texts, ticks[i].want) << "tick " << i;
    // The time moves on with each row, so an event carrying the time of an earlier tick would be
    // caught.
    t += 3s;
  }
}

// The watch starts out assuming the database is up, so a failed first ping is already a change;
// the second failure repeats the state and stays silent.
TEST(StateWatch, DatabaseDownFromTheStartIsUnreachableAtOnce) {
  std::vector<std::string> got;
  StateWatch w([&](services::Event e) { got.push_back(text(e)); });
  w.Step({}, false, false, at("2026-03-01T09:00:00Z"));
  w.Step({}, false, false, at("2026-03-01T09:00:03Z"));
  EXPECT_EQ(got, std::vector<std::string>{"database PostgreSQL unreachable"});
}

TEST(HeartbeatJob, WritesUncleanAtOnceAndEveryPeriod) {
  TempDir dir;
  const std::string path = dir.str("heartbeat.json");
  core::ManualClock clock(at("2026-03-01T09:00:00Z"));
  testing::LogCapture log;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread job([&, ctx = ctx] { HeartbeatJob(ctx, path, clock, log.log()); });
  // A sleeping job has finished its first write; reading sooner could find no file.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(DecodeHeartbeat(testing::ReadAll(path))->lastSeen, at("2026-03-01T09:00:00Z"));
  // Exactly one heartbeat period. The wait that follows lets the second write finish before the
  // file is read.
  clock.Advance(15s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  std::optional<HeartbeatState> s = DecodeHeartbeat(testing::ReadAll(path));
  EXPECT_EQ(s->lastSeen, at("2026-03-01T09:00:15Z"));
  EXPECT_FALSE(s->clean);
  // Must come before the join, because the job ends only with its context.
  cancel();
  job.join();
  // Ending writes nothing: the clean mark is Run's.
  EXPECT_FALSE(DecodeHeartbeat(testing::ReadAll(path))->clean);
}

}  // namespace
}  // namespace kel::app
