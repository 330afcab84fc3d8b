/*
 * Checks the rotating log against real files in a temporary folder, with a manual clock so that
 * rotation times, and thus file names, are exact. The tests cover the name format, rotation by
 * size and the pruning of old files. They write or plant files, close the log and then judge the
 * folder by its sorted listing and by the files' contents.
 */
#include "internal/app/logfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/app/testutil_test.hpp"

namespace kel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no set order. Descending order puts "tolvane.log" before
  // "tolvane-2025..." because '.' (0x2E) is greater than '-' (0x2D).
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

TEST(RotatedName, CarriesTheUTCRotationTime) {
  const core::WallTime t = core::WallTime(1741183200s) + 7ms;  // 2025-03-05T14:00:00.007Z
  EXPECT_EQ(RotatedName("/x/logs/tolvane.log", t), "/x/logs/tolvane-2025-03-05T14-00-00.007.log");
  EXPECT_EQ(RotatedName("tolvane.log", core::WallTime(0s)), "tolvane-1970-01-01T00-00-00.000.log");
}

TEST(RotatingFile, RotatesBeforePassingTheLimitAndSortsNewestFirst) {
  TempDir dir;
  // Declared before the log, which keeps a pointer to it, so it is destroyed after it.
  core::ManualClock clock(core::WallTime(1741183200s));
  auto f = RotatingFile::Open(
      {.path = dir.str("tolvane.log"), .maxBytes = 100, .maxBackups = 10, .clock = &clock});
  ASSERT_TRUE(f) << f.err().Text();
  const std::string line(59, 'a');  // 60 bytes with the line end: two never fit
  for (int i = 0; i < 3; i++) {
    (*f)->WriteLine(line);
    // Writes two and three rotate at 14:00:01 and 14:00:02; without the step both rotated files
    // would get the same name.
    clock.Advance(1s);
  }
  (*f)->Close();
  // The current file sorts first, then the newest rotated one.
  EXPECT_THAT(names(dir.path()),
              ::testing::ElementsAre("tolvane.log", "tolvane-2025-03-05T14-00-02.000.log",
                                     "tolvane-2025-03-05T14-00-01.000.log"));
  for (const std::string& n : names(dir.path()))
    EXPECT_EQ(testing::ReadAll(dir.path() / n), line + "\n") << n;
}

TEST(RotatingFile, KeepsTenRotatedFilesOfTheLastThirtyDays) {
  TempDir dir;
  core::ManualClock clock(core::WallTime(1741183200s));
  // Left by earlier runs: twelve recent ones, one too old, and files that are no
  // rotated logs at all.
  for (int i = 0; i < 12; i++)
    testing::WriteAll(RotatedName(dir.str("tolvane.log"), clock.Now() - std::chrono::hours(i + 1)),
                      "x");
  // One day past the default maxAge of 30 days.
  const std::string old = RotatedName(dir.str("tolvane.log"), clock.Now() - 31 * 24h);
  testing::WriteAll(old, "x");
  testing::WriteAll(dir.path() / "tolvane-notes.log", "x");
  testing::WriteAll(dir.path() / "other.log", "x");

  // Limits are the defaults, and nothing is written, so the pruning cannot depend on a rotation.
  auto f = RotatingFile::Open({.path = dir.str("tolvane.log"), .clock = &clock});
  ASSERT_TRUE(f);
  (*f)->Close();
  std::vector<std::string> left = names(dir.path());
  // The prefix matches the year, leaving out tolvane.log and tolvane-notes.log.
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& n) { return n.starts_with("tolvane-20"); }),
            10);
  EXPECT_FALSE(fs::exists(old));
  // The two oldest recent ones went; unrelated files stay.
  EXPECT_FALSE(fs::exists(RotatedName(dir.str("tolvane.log"), clock.Now() - 12h)));
  // The tenth newest, the last one kept.
  EXPECT_TRUE(fs::exists(RotatedName(dir.str("tolvane.log"), clock.Now() - 10h)));
  EXPECT_TRUE(fs::exists(dir.path() / "tolvane-notes.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "other.log"));
}

}  // namespace
}  // namespace kel::app
