// The writes switch and the drain of the audit queue against the run's PostgreSQL
// (KEL_TEST_PG).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/app/testutil_test.hpp"
#include "internal/app/writes.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace kel::app {
namespace {

// Each test gets its own fixture name so the switch and drain cases are reported apart; the
// database comes from the base class.
class WritesSwitchDB : public pgtest::DBTest {};

TEST_F(WritesSwitchDB, OnlyAStoredFalseOverrides) {
  EXPECT_TRUE(WritesSwitch(ctx, pool(), true)) << "no setting";
  EXPECT_FALSE(WritesSwitch(ctx, pool(), false));
  // Only the bare JSON value false switches writes off: the quoted string, the number 0 and null
  // leave the configured true in place. The row with a stored true and a configured false shows
  // that the setting cannot switch writes on.
  struct Case {
    std::string stored;
    bool configured, want;
  } cases[] = {
      {"false", true, false},    {"true", false, false}, {"true", true, true},
      {"\"false\"", true, true}, {"0", true, true},      {"null", true, true},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(store::PutSetting(ctx, pool(), "writes_enabled", c.stored));
    EXPECT_EQ(WritesSwitch(ctx, pool(), c.configured), c.want) << c.stored;
  }
  // This comes after the loop because it makes the setting unreadable: the query itself now fails,
  // which is a different path from a missing row.
  ASSERT_FALSE(pool().Exec(ctx, "DROP TABLE settings CASCADE").err());
  EXPECT_TRUE(WritesSwitch(ctx, pool(), true))
      << "an unreadable setting keeps the configured value";
}

class AuditDrainDB : public pgtest::DBTest {};

// Entries an outage left in the queue file reach the chain at the next chance, and the
// log says once how many had waited.
TEST_F(AuditDrainDB, WaitingEntriesAreAppendedAndCountedOnce) {
  char tmpl[] = "/tmp/kel-auditdrain-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/audit.queue";
  {
    std::ofstream out(path);
    for (int i = 0; i < 4; ++i) {
      store::AuditEvent ev{.Username = "anna", .Action = "write", .Entity = "tag_value"};
      ev.EntityID = std::to_string(i);
      // The entries get times one second apart and IDs 0 to 3, so no two are alike.
      ev.At = core::WallTime(std::chrono::seconds(1797000000 + i));
      out << store::EncodeQueuedAudit(ev) << "\n";
    }
  }
  auto q = store::AuditQueue::Open(path);
  ASSERT_TRUE(q) << q.err().Text();
  // Four waiting entries prove that the lines written by hand were read back from the file before
  // the job starts.
  ASSERT_EQ((*q)->Waiting(), 4u);
  testing::LogCapture log;
  auto [jctx, stop] = core::WithCancel(ctx);
  // The thread uses the queue, pool and log by reference, so it must be joined before they go out
  // of scope. An ASSERT between here and the join would return early and destroy a joinable
  // thread, which ends the process.
  std::thread job([&, c = jctx] { DrainAuditQueue(c, **q, pool(), log.log(), 10ms); });
  // Waits at most about 5 seconds (500 rounds of 10 ms) and goes on as soon as the line appears.
  for (int i = 0; i < 500 && log.With("audit entries kept during").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // rounds with nothing waiting log nothing
  stop();
  job.join();
  auto lines = log.With("audit entries kept during the database outage appended");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"count\":4"), std::string::npos) << lines[0];
  int64_t n = 0;
  ASSERT_FALSE(pool().QueryRow(ctx, "SELECT count(*) FROM audit_log").Scan(n));
  EXPECT_EQ(n, 4);
  // The row count alone would not show whether the appended entries link up, so the chain is
  // checked too.
  auto v = store::VerifyAudit(ctx, pool());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->OK) << v->Message;
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kel::app
