// A database that hangs instead of stopping: the test's PostgreSQL behind a relay that
// is frozen (sockets open, no bytes moving). No caller waits past its own deadline by
// more than a small margin, a connection that missed one is not handed out unchecked,
// and audit entries made during the freeze land once each, in the order of their times.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/pgtest/relay.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/auditqueue.hpp"
#include "internal/store/users_testing.hpp"

namespace kel::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a caller may wait past its own deadline: the cancel's short grace and scheduling.
constexpr auto kMargin = 600ms;

class HangDB : public testing::AccountDB {
 protected:
  void SetUp() override {
    AccountDB::SetUp();
    auto r = pgtest::Relay::ToServerOf(db->URL());
    ASSERT_TRUE(r) << r.err().Text();
    relay = std::move(*r);
    auto p = Pool::Open(relay->Through(db->URL()), {.maxConns = 4});
    ASSERT_TRUE(p) << p.err().Text();
    hung = std::move(*p);
  }
  void TearDown() override {
    if (relay) relay->Thaw();
    hung.reset();
    relay.reset();
    AccountDB::TearDown();
  }
  // Runs fn under a context of limit; how long it took.
  template <class F>
  core::Duration timed(core::Duration limit, F fn) {
    auto [c, cancel] = core::WithTimeout(ctx, limit);
    const auto start = Clock::now();
    fn(c);
    cancel();
    return Clock::now() - start;
  }

  std::unique_ptr<pgtest::Relay> relay;
  std::unique_ptr<Pool> hung;
};

TEST_F(HangDB, EveryCallEndsWithinItsOwnDeadlineAndThePoolRecovers) {
  // Two idle connections, so the pool has one to ping and one to hand a statement to.
  {
    auto a = hung->Acquire(ctx);
    auto b = hung->Acquire(ctx);
    ASSERT_TRUE(a && b);
  }
  std::this_thread::sleep_for(1100ms);  // past the ping-before-reuse age
  relay->Freeze();
  struct step {
    const char* name;
    std::function<kel::Err(const core::Context&)> run;
  };
  const std::vector<step> steps = {
      {"a statement", [&](const core::Context& c) { return hung->Exec(c, "SELECT 1").err(); }},
      {"a ping", [&](const core::Context& c) { return hung->Ping(c); }},
      {"a transaction",
       [&](const core::Context& c) {
         return InTx(c, *hung, [&](Tx& tx) { return tx.Exec(c, "SELECT 1").err(); });
       }},
      {"a new connection",
       [&](const core::Context& c) {
         std::vector<std::unique_ptr<Conn>> held;
         for (int i = 0; i < 4; ++i) {
           auto k = hung->Acquire(c);
           if (!k) return k.err();
           held.push_back(std::move(*k));
         }
         return kel::Err();
       }},
  };
  for (const step& s : steps) {
    kel::Err err;
    const core::Duration took = timed(700ms, [&](const core::Context& c) { err = s.run(c); });
    EXPECT_TRUE(err) << s.name;
    EXPECT_TRUE(IsUnavailable(err) || Is(err, core::DeadlineExceeded()))
        << s.name << ": " << err.Text();
    EXPECT_LT(took, 700ms + kMargin) << s.name;
  }

  relay->Thaw();
  // Each connection that missed a deadline was closed or confirmed; none answers stale.
  for (int i = 0; i < 8; ++i) {
    int64_t v = 0;
    kel::Err e = hung->QueryRow(ctx, "SELECT $1::bigint", {int64_t{i}}).Scan(v);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(v, i);
  }
}

AuditEvent hangEntry(int i) {
  return AuditEvent{.UserID = 0,
                    .Username = "anna",
                    .Action = "write",
                    .Entity = "tag_value",
                    .EntityID = std::to_string(i),
                    .Details = AuditDetails{{"value", std::to_string(i)}}};
}

std::unique_ptr<AuditQueue> freshQueue(const std::string& name) {
  const std::string path = ::testing::TempDir() + "/" + name;
  std::filesystem::remove(path);
  auto q = AuditQueue::Open(path);
  EXPECT_TRUE(q) << q.err().Text();
  return q ? std::move(*q) : nullptr;
}

// The log's order and its times agree, also when writes run together.
TEST_F(HangDB, EntriesAppendedTogetherAreChainedInTheOrderOfTheirTimes) {
  auto q = freshQueue("together-audit.queue");
  ASSERT_TRUE(q);
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) EXPECT_FALSE(q->Append(ctx, pool(), hangEntry(w * 100 + i)));
    });
  for (std::thread& t : writers) t.join();
  auto cur = pool().Query(ctx, "SELECT id, ts FROM audit_log ORDER BY id");
  ASSERT_TRUE(cur) << cur.err().Text();
  core::WallTime last{};
  int rows = 0, behind = 0;
  while (cur->Next()) {
    int64_t id = 0;
    core::WallTime ts;
    ASSERT_FALSE(cur->Current().Scan(id, ts));
    if (ts < last) ++behind;
    last = std::max(last, ts);
    ++rows;
  }
  EXPECT_EQ(rows, 200);
  EXPECT_EQ(behind, 0) << "rows chained after a row with a later time";
}

TEST_F(HangDB, AuditEntriesDuringAFreezeLandOnceInTheOrderOfTheirTimes) {
  auto q = freshQueue("hang-audit.queue");
  ASSERT_TRUE(q);
  AuditQueue& queue = *q;
  ASSERT_FALSE(queue.Append(ctx, *hung, hangEntry(0)));

  relay->Freeze();
  // Writes that run together, each with the audit limit, while the database hangs.
  constexpr int kWriters = 6;
  constexpr auto kLimit = 1s;
  std::vector<std::thread> writers;
  std::vector<core::Duration> took(kWriters);
  std::atomic<int> failed{0};
  for (int i = 1; i <= kWriters; ++i) {
    writers.emplace_back([&, i] {
      std::this_thread::sleep_for(i * 40ms);
      took[i - 1] = timed(kLimit, [&](const core::Context& c) {
        if (kel::Err e = queue.Append(c, *hung, hangEntry(i))) ++failed;
      });
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed, 0);
  for (int i = 0; i < kWriters; ++i)
    EXPECT_LT(took[i], kLimit + kMargin) << "writer " << i + 1 << " waited behind another";
  EXPECT_EQ(queue.Waiting(), size_t{kWriters});
  // While they wait on disk, a new entry goes behind them at once.
  const core::Duration behind = timed(
      kLimit, [&](const core::Context& c) { EXPECT_FALSE(queue.Append(c, *hung, hangEntry(7))); });
  EXPECT_LT(behind, 200ms);

  relay->Thaw();
  for (int i = 0; i < 50 && queue.Waiting() > 0; ++i) {
    auto [c, cancel] = core::WithTimeout(ctx, 5s);
    AuditQueue::Drained d = queue.Drain(c, *hung);
    cancel();
    if (d.err) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(queue.Waiting(), 0u);
  auto cur = pool().Query(ctx, "SELECT entity_id, ts FROM audit_log ORDER BY id");
  ASSERT_TRUE(cur) << cur.err().Text();
  std::vector<std::string> ids;
  core::WallTime last{};
  while (cur->Next()) {
    std::string id;
    core::WallTime ts;
    ASSERT_FALSE(cur->Current().Scan(id, ts));
    EXPECT_GE(ts, last) << "entry " << id << " is chained after a later one";
    last = ts;
    ids.push_back(id);
  }
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an entry twice";
  EXPECT_EQ(ids.size(), size_t{kWriters + 2});
  auto v = VerifyAudit(ctx, pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK) << v->Message;
}

}  // namespace
}  // namespace kel::store
