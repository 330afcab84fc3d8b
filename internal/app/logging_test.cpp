// The data-logging wiring through the whole server against the run's PostgreSQL: a data
// table over a simulated machine's tags gets its rows, and at stop every row taken has
// reached PostgreSQL or buffer.db.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/app/app.hpp"
#include "internal/app/logging.hpp"
#include "internal/app/rundb_test.hpp"
#include "internal/app/testutil_test.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/sim/server.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/store.hpp"
#include "internal/sysinfo/sysinfo.hpp"
#include "internal/tablelog/buffer.hpp"
#include "internal/tablelog/manage.hpp"

namespace kel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LoggingRun : public testing::RunDB {
 protected:
  int64_t scalar(std::string_view sql, const store::Args& args = {}) {
    int64_t v = 0;
    kel::Err e = st_->Pool().QueryRow(ctx, sql, args).Scan(v);
    EXPECT_FALSE(e) << sql << ": " << e.Text();
    return v;
  }
};

TEST_F(LoggingRun, SimulatedTagsAreLoggedAndFlushedAtStop) {
  // The disk guard pauses logging on a drive this full; the pause has its own tests.
  if (auto d = sysinfo::LocalSource().DiskUsage(home.str()); d && d->UsedPercent() >= 95)
    GTEST_SKIP() << "the test drive is " << d->UsedPercent() << " % full";
  addSimulated();
  ASSERT_FALSE(HasFailure());
  // A table of two of its tags, every second.
  std::vector<int64_t> tags;
  {
    auto rows = st_->Pool().Query(ctx, "SELECT id FROM tags ORDER BY id LIMIT 2");
    ASSERT_TRUE(rows);
    while (rows->Next()) tags.push_back(*rows->Current().Get<int64_t>(0));
  }
  ASSERT_EQ(tags.size(), 2u);
  tablelog::Request req;
  req.Name = "line";
  for (int64_t t : tags) {
    tablelog::ColumnRequest c;
    c.TagID = t;
    req.Columns.push_back(c);
  }
  ASSERT_FALSE(st_->InTx(ctx, [&](store::Tx& tx) -> Err {
    auto saved = tablelog::Save(ctx, tx, "root", 0, req);
    return saved ? Err() : saved.err();
  }));

  auto a =
      New(cfg, {"9.8.7", "abcdef1", "2026-01-01T00:00:00Z"}, home.str("logs"), home.str("data"));
  ASSERT_TRUE(a) << a.err().Text();
  auto [c, cancel] = core::WithCancel(core::Context::Background());
  Err result;
  std::thread run([&, c = c] { result = (*a)->Run(c); });

  // Rows with values once the machine answers; allow for the start-up itself.
  const auto until = std::chrono::steady_clock::now() + 30s;
  int64_t valued = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(home.path() / "data" / "buffer.db"))
      valued = scalar("SELECT count(*) FROM data.line WHERE _quality IS NULL");
    if (valued >= 2) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(valued, 2);
  cancel();
  run.join();
  EXPECT_FALSE(result) << result.Text();

  const std::string logText = testing::ReadAll(home.path() / "logs" / "tolvane.log");
  EXPECT_THAT(logText, ::testing::HasSubstr("\"msg\":\"logging started\""));
  const size_t flushed = logText.find("\"msg\":\"table writers flushed\"");
  EXPECT_NE(flushed, std::string::npos);
  // Every row taken is in PostgreSQL or in the buffer: the buffer is empty while the
  // database is up, and the count no longer moves once the server has stopped.
  auto buf = tablelog::OpenBuffer((home.path() / "data" / "buffer.db").string(), 0);
  ASSERT_TRUE(buf) << buf.err().Text();
  EXPECT_EQ((*buf)->Stats().Rows, 0);
  const int64_t stored = scalar("SELECT count(*) FROM data.line");
  EXPECT_GE(stored, valued);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(scalar("SELECT count(*) FROM data.line"), stored);
}

TEST(ArchiveDir, BackupSettingSwitchesArchivesOff) {
  // Only an explicit false switches archives off.
  auto d = pgtest::FreshDatabase();
  ASSERT_TRUE(d) << d.err().Text();
  auto st = store::Store::Open(core::Context(), (*d)->URL());
  ASSERT_TRUE(st) << st.err().Text();
  store::Pool& pool = (*st)->Pool();
  core::Context ctx;
  EXPECT_EQ(ArchiveDirOf(ctx, pool, "/h/archive"), "/h/archive");  // never written
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {{R"({"archive":false})", ""},
               {R"({"archive":true})", "/h/archive"},
               {R"({"archive":"no"})", "/h/archive"},
               {R"({"other":1})", "/h/archive"},
               {R"([1])", "/h/archive"}};
  for (const Case& c : cases) {
    ASSERT_FALSE(store::PutSetting(ctx, pool, "backup", c.json));
    EXPECT_EQ(ArchiveDirOf(ctx, pool, "/h/archive"), c.want) << c.json;
  }
  (*st)->Close();
}

}  // namespace
}  // namespace kel::app
