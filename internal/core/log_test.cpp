/*
 * Checks the log from call to finished line, mostly by capturing lines in memory and parsing them
 * back, and once through a real file. Together the tests cover the line's shape, local time
 * offsets, attributes and correlation ids on derived loggers, and OpenLog's output.
 */
#include "internal/core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/core/correlation.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/testing/logcapture.hpp"

namespace kel::core {
namespace {

TEST(Log, JSONLineShape) {
  testing::LogCapture c;
  Logger log = c.correlatedLogger(Level::Info);
  // Below the logger's Info threshold, so no line may reach the capture.
  log.Debug("hidden");
  EXPECT_TRUE(c.lines.empty());
  log.Info("machine read failed", {{"machine", "Press 4"},
                                   {"failures", 3},
                                   {"ok", false},
                                   {"error", Err::New("timeout")},
                                   {"ratio", 0.5}});
  ASSERT_EQ(c.lines.size(), 1u);
  auto o = c.last();
  EXPECT_EQ(o.at("level").as_string(), "INFO");
  EXPECT_EQ(o.at("msg").as_string(), "machine read failed");
  EXPECT_EQ(o.at("machine").as_string(), "Press 4");
  EXPECT_EQ(o.at("failures").as_int64(), 3);
  EXPECT_EQ(o.at("error").as_string(), "timeout");
  const std::string t(o.at("time").as_string());
  // The date "YYYY-MM-DD" fills indexes 0 to 9, which puts the T at 10.
  EXPECT_EQ(t[10], 'T') << t;
  // rfind with position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(c.lines[0].rfind(R"({"time":")", 0), 0u) << "time, level, msg come first";
}

TEST(Log, TimesAreLocalWithTheirOffset) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv. After
  // that, old serves only to tell an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  struct Zone {
    const char* tz;
    std::string suffix;
  };
  // POSIX TZ strings count westwards, so their sign is the reverse of the one printed: "CET-1" is
  // an hour ahead of UTC and "NST3:30" three and a half hours behind.
  for (const Zone& z : {Zone{"UTC0", "Z"}, Zone{"CET-1", "+01:00"}, Zone{"NST3:30", "-03:30"}}) {
    ::setenv("TZ", z.tz, 1);
    ::tzset();
    testing::LogCapture c;
    c.correlatedLogger().Info("x");
    const std::string t(c.last().at("time").as_string());
    EXPECT_TRUE(t.ends_with(z.suffix)) << z.tz << ": " << t;
    // 23 is 10 for the date, 1 for the T and 12 for "HH:MM:SS.mmm".
    EXPECT_EQ(t.size(), 23 + z.suffix.size()) << t;
  }
  // TZ belongs to the whole process, so it must be restored for later tests. The loop uses EXPECT,
  // which carries on after a failure and still gets here.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Log, CorrelationIdThroughDerivedLoggers) {
  testing::LogCapture c;
  Logger server = c.correlatedLogger();
  // Two With calls in a row check that the second adds to the first's fixed attributes instead of
  // replacing them.
  Logger poller = server.With({{"module", "poller"}}).With({{"machine", "M1"}});
  Context ctx = WithCorrelation(Context(), "0a1b2c3d");
  poller.InfoCtx(ctx, "with id");
  auto o = c.last();
  EXPECT_EQ(o.at("correlationId").as_string(), "0a1b2c3d");
  EXPECT_EQ(o.at("module").as_string(), "poller");
  EXPECT_EQ(o.at("machine").as_string(), "M1");

  // Info passes an empty Context, so the id must come from the call's context and not stick to the
  // logger.
  poller.Info("without id");
  EXPECT_FALSE(c.last().contains("correlationId"));

  EXPECT_EQ(CorrelationID(Context()), "");
  EXPECT_EQ(CorrelationID(WithCorrelation(Context(), "")), "");
  const std::string id = NewCorrelationID();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Log, OpenLogWritesFile) {
  // The random suffix keeps runs that overlap from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("kel_log_" + NewCorrelationID());
  std::filesystem::create_directories(dir);
  std::function<void()> closer;
  auto log = OpenLog(
      {.level = Level::Info, .toStdout = false, .file = (dir / "tolvane.log").string()}, &closer);
  ASSERT_TRUE(log) << log.err().Text();
  // The braces would be taken as a placeholder if the line were used as a format string.
  log->Info("hello {braces}", {{"module", "app"}});
  // Flushes before the file is read back.
  closer();
  std::ifstream in(dir / "tolvane.log");
  std::string line;
  std::getline(in, line);
  auto v = ParseJSON(line);
  ASSERT_TRUE(v) << line;
  EXPECT_EQ(v->as_object().at("msg").as_string(), "hello {braces}");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kel::core
