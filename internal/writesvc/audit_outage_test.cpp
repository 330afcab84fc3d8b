// Writes made while the database is stopped (this binary's own PostgreSQL): each one's
// audit entry waits on disk and reaches the chain, in the order of the writes, once the
// database is back; the chain verifies.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/pgtest/pgtest.hpp"
#include "internal/store/auditqueue.hpp"
#include "internal/store/owncluster_testing.hpp"
#include "internal/writesvc/bench_test.hpp"

namespace kel::writesvc {
namespace {

using namespace testing;

// The suite's one cluster, held at namespace scope because gtest's static suite hooks create and
// release it while each test's SetUp and TearDown also use it.
std::unique_ptr<store::testing::OwnCluster> outageCluster;

class AuditOutageDB : public pgtest::DBTest {
 protected:
  static void SetUpTestSuite() { outageCluster = store::testing::OwnCluster::ForSuite(); }
  static void TearDownTestSuite() { outageCluster.reset(); }
  void SetUp() override {
    ASSERT_NE(outageCluster, nullptr) << "the test's own PostgreSQL did not start";
    DBTest::SetUp();
  }
  // A fatal assertion between Stop and Start leaves the database down, so it is started again
  // here, before the base teardown runs.
  void TearDown() override {
    if (outageCluster && !outageCluster->Running()) outageCluster->Start();
    DBTest::TearDown();
  }
};

TEST_F(AuditOutageDB, WritesDuringAnOutageAreAuditedInOrder) {
  auto q = store::AuditQueue::Open(outageCluster->Dir() + "/audit.queue");
  ASSERT_TRUE(q) << q.err().Text();
  store::AuditQueue& queue = **q;
  Bench b([&](Deps& d) {
    // Replaces the bench's in-memory audit: entries go to the on-disk queue, and the bench's own
    // audit list stays empty in this test.
    d.Audit = [&](const core::Context& ctx, const store::AuditEvent& ev) {
      return queue.Append(ctx, pool(), ev);
    };
  });
  // Tag 99 is on no machine of the bench, so its value can only come from the stamped layer that
  // is asked before the cache. The load plan below names it as its running tag.
  b.liveView.over.Set(99, decode::Value(false));

  ASSERT_TRUE(outageCluster->Stop());
  for (int i = 1; i <= 10; ++i) {
    // The manual clock stands still unless advanced; this puts two seconds between writes, which
    // the time order check at the end depends on.
    b.clock.Advance(2s);
    Result r =
        b.svc->Execute({}, kOp, b.writeOf("r" + std::to_string(i), "sp", 21, Any(double(i))));
    ASSERT_TRUE(r.OK) << r.Message;
  }
  LoadPlan p;
  p.RecipeID = 5;
  p.Recipe = "Blue";
  p.MachineID = 1;
  p.RunningTagID = 99;
  p.Items = {{"a", 21, Any(50.0)}, {"b", 23, Any(true)}};
  b.clock.Advance(2s);
  LoadResult lr = b.svc->LoadValues({}, "", "", kOp, p);
  ASSERT_TRUE(lr.OK) << lr.Message;
  EXPECT_EQ(queue.Waiting(), 13u) << "ten writes, two values and the load";

  ASSERT_TRUE(outageCluster->Start());
  int64_t appended = 0;
  // A round sleeps only after an error, so a database still coming up gets about ten seconds (100
  // rounds of 100 ms) before the count below fails. Entries appended by a round that also failed
  // are still counted.
  for (int i = 0; i < 100 && queue.Waiting() > 0; ++i) {
    store::AuditQueue::Drained d = queue.Drain(ctx, pool());
    appended += d.appended;
    if (d.err) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(appended, 13);

  std::vector<std::string> got;
  auto cur = pool().Query(ctx,
                          "SELECT action || ':' || COALESCE(details->>'value', '') FROM audit_log "
                          "ORDER BY id");
  ASSERT_TRUE(cur) << cur.err().Text();
  while (cur->Next()) got.push_back(*cur->Current().Get<std::string>(0));
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) want.push_back("write:" + std::to_string(i));
  // The load's two items follow the ten writes in plan order, then comes the load's own entry.
  // That one has no value detail, so COALESCE leaves nothing after its colon.
  want.insert(want.end(), {"write:50", "write:true", "recipe_load:"});
  EXPECT_EQ(got, want);
  // Starts at -1 so that a scan that fills in nothing cannot pass for the expected 0.
  int64_t unordered = -1;
  // lag pairs each entry with the time of the one before it by id, and the count takes those
  // earlier than their predecessor. The first row has a null predecessor and is not counted; equal
  // times pass too.
  ASSERT_FALSE(pool()
                   .QueryRow(ctx,
                             "SELECT count(*) FROM (SELECT ts, lag(ts) OVER (ORDER BY id) p FROM "
                             "audit_log) x WHERE p > ts")
                   .Scan(unordered));
  EXPECT_EQ(unordered, 0) << "each entry keeps the time it was made";
  auto v = store::VerifyAudit(ctx, pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK) << v->Message;
}

}  // namespace
}  // namespace kel::writesvc
