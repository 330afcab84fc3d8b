// The audit queue with the database really gone: this binary's own PostgreSQL is stopped
// while entries are made, and started again; every entry then sits in the chain once,
// in the order it was made and with its own time, and the chain verifies. Also what a
// stop or a crash leaves in the file, the bound, and the line form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/testing/time.hpp"
#include "internal/store/auditqueue.hpp"
#include "internal/store/owncluster_testing.hpp"
#include "internal/store/users_testing.hpp"

namespace kel::store {
namespace {

using namespace std::chrono_literals;
using kel::testing::At;

std::unique_ptr<testing::OwnCluster> cluster;

AuditEvent entry(int i) {
  return AuditEvent{.UserID = 7,
                    .Username = "anna",
                    .Action = "write",
                    .Entity = "tag_value",
                    .EntityID = std::to_string(100 + i),
                    .Details = AuditDetails{{"value", std::to_string(i)}, {"tag", "\"m1.t\""}}};
}

class AuditQueueOutage : public testing::AccountDB {
 protected:
  static void SetUpTestSuite() { cluster = testing::OwnCluster::ForSuite(); }
  static void TearDownTestSuite() { cluster.reset(); }
  void SetUp() override {
    ASSERT_NE(cluster, nullptr) << "the test's own PostgreSQL did not start";
    AccountDB::SetUp();
    path = cluster->Dir() + "/audit.queue";
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".bad");
  }
  void TearDown() override {
    if (cluster && !cluster->Running()) cluster->Start();  // after a failed test
    AccountDB::TearDown();
  }
  std::unique_ptr<AuditQueue> open(AuditQueue::Limits l = {}) {
    auto q = AuditQueue::Open(path, l);
    EXPECT_TRUE(q) << q.err().Text();
    return q ? std::move(*q) : nullptr;
  }
  // Drains until nothing waits (the pool reconnects on its own time).
  int64_t drainAll(AuditQueue& q) {
    int64_t n = 0;
    for (int i = 0; i < 100 && q.Waiting() > 0; ++i) {
      AuditQueue::Drained d = q.Drain(ctx, pool());
      n += d.appended;
      if (d.err) std::this_thread::sleep_for(100ms);
    }
    return n;
  }
  size_t fileLines() {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }

  std::string path;
};

TEST_F(AuditQueueOutage, EntriesMadeWhileTheDatabaseIsDownArriveInOrderWithTheirTimes) {
  auto q = open();
  ASSERT_TRUE(q);
  const core::WallTime t0 = At("2026-12-15T10:00:00.000123Z");
  core::ManualClock clock(t0);
  ASSERT_FALSE(q->Append(ctx, pool(), entry(0), clock));
  EXPECT_EQ(q->Waiting(), 0u) << "appended at once while the database answers";

  ASSERT_TRUE(cluster->Stop());
  for (int i = 1; i <= 6; ++i) {
    clock.Advance(1s);
    kel::Err e = q->Append(ctx, pool(), entry(i), clock);
    ASSERT_FALSE(e) << e.Text();
  }
  EXPECT_EQ(q->Waiting(), 6u);
  EXPECT_EQ(fileLines(), 6u);
  AuditQueue::Drained down = q->Drain(ctx, pool());
  EXPECT_TRUE(down.err);
  EXPECT_EQ(down.appended, 0);
  EXPECT_EQ(q->Waiting(), 6u);

  ASSERT_TRUE(cluster->Start());
  // Made after the database came back, but behind the waiting ones.
  clock.Advance(1s);
  ASSERT_FALSE(q->Append(ctx, pool(), entry(7), clock));
  EXPECT_EQ(drainAll(*q), 7);
  EXPECT_EQ(q->Waiting(), 0u);
  EXPECT_EQ(fileLines(), 0u);

  auto cur = pool().Query(ctx, "SELECT entity_id, ts FROM audit_log ORDER BY id");
  ASSERT_TRUE(cur) << cur.err().Text();
  int i = 0;
  while (cur->Next()) {
    std::string id;
    core::WallTime ts;
    ASSERT_FALSE(cur->Current().Scan(id, ts));
    EXPECT_EQ(id, std::to_string(100 + i));
    EXPECT_EQ(ts, t0 + std::chrono::seconds(i)) << "entry " << i << " keeps its own time";
    ++i;
  }
  EXPECT_EQ(i, 8);
  auto v = VerifyAudit(ctx, pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK) << v->Message;
  EXPECT_EQ(v->Rows, 8);
}

TEST_F(AuditQueueOutage, WaitingEntriesSurviveAStopAndAreNotAppendedTwice) {
  core::ManualClock clock(At("2026-12-15T10:00:00Z"));
  ASSERT_TRUE(cluster->Stop());
  {
    auto q = open();
    ASSERT_TRUE(q);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(q->Append(ctx, pool(), entry(i), clock));
  }
  // A crash in the middle of a line leaves a torn tail: it was never reported as kept.
  {
    std::ofstream out(path, std::ios::app);
    out << R"({"at":1,"userId":7,"usern)";
  }
  ASSERT_TRUE(cluster->Start());
  auto q = open();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Waiting(), 3u);
  // The first entry's append had committed, but its answer was lost with the connection.
  AuditEvent landed = entry(0);
  landed.At = clock.Now();
  for (int i = 0; i < 100; ++i) {
    if (!AppendAudit(ctx, pool(), landed)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(drainAll(*q), 2);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log"), 3);
  auto v = VerifyAudit(ctx, pool());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->OK) << v->Message;
}

TEST_F(AuditQueueOutage, AFullQueueRefusesWithAClearError) {
  auto q = open({.entries = 2});
  ASSERT_TRUE(q);
  ASSERT_TRUE(cluster->Stop());
  ASSERT_FALSE(q->Append(ctx, pool(), entry(0)));
  ASSERT_FALSE(q->Append(ctx, pool(), entry(1)));
  kel::Err e = q->Append(ctx, pool(), entry(2));
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("audit queue full: 2 entries wait for the database"), std::string::npos)
      << e.Text();
  EXPECT_EQ(q->Waiting(), 2u);
  // Details that are no JSON are refused before anything is kept.
  AuditEvent bad = entry(3);
  (*bad.Details)["value"] = "{";
  EXPECT_NE(q->Append(ctx, pool(), bad).Text().find("audit details"), std::string::npos);
  ASSERT_TRUE(cluster->Start());
  EXPECT_EQ(drainAll(*q), 2);
}

// More entries than one drain round: the file is rewritten with the rest in between,
// and what is kept after the drain lands in the file the queue reads at its next start.
TEST_F(AuditQueueOutage, ADrainOverSeveralRoundsKeepsTheFileInStep) {
  core::ManualClock clock(At("2026-12-15T10:00:00Z"));
  auto q = open();
  ASSERT_TRUE(q);
  ASSERT_TRUE(cluster->Stop());
  for (int i = 0; i < 250; ++i) {
    clock.Advance(1s);
    ASSERT_FALSE(q->Append(ctx, pool(), entry(i), clock));
  }
  ASSERT_TRUE(cluster->Start());
  EXPECT_EQ(drainAll(*q), 250);
  EXPECT_EQ(fileLines(), 0u);

  ASSERT_TRUE(cluster->Stop());
  for (int i = 250; i < 252; ++i) {
    clock.Advance(1s);
    ASSERT_FALSE(q->Append(ctx, pool(), entry(i), clock));
  }
  EXPECT_EQ(fileLines(), 2u);
  q.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Waiting(), 2u);
  ASSERT_TRUE(cluster->Start());
  EXPECT_EQ(drainAll(*again), 2);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log"), 252);
  auto v = VerifyAudit(ctx, pool());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->OK) << v->Message;
}

TEST(AuditQueueLine, RoundTrips) {
  const AuditEvent cases[] = {
      {.UserID = 0, .Username = "rule: night", .Action = "recipe_load", .Entity = "recipe"},
      {.UserID = 12,
       .Username = "anna",
       .Action = "write",
       .Entity = "tag_value",
       .EntityID = "5",
       .Details = AuditDetails{{"value", "1.5e+21"},
                               {"reason", "\"line\\nbreak <b> ü\""},
                               {"nested", R"({"b":[1,null,true],"a":{}})"}},
       .At = At("2026-12-15T10:00:00.123456Z")},
  };
  for (const AuditEvent& ev : cases) {
    SCOPED_TRACE(ev.Action);
    const std::string line = EncodeQueuedAudit(ev);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = DecodeQueuedAudit(line);
    ASSERT_TRUE(back) << back.err().Text();
    EXPECT_EQ(back->UserID, ev.UserID);
    EXPECT_EQ(back->Username, ev.Username);
    EXPECT_EQ(back->EntityID, ev.EntityID);
    EXPECT_EQ(back->At.value_or(core::WallTime{}), ev.At.value_or(core::WallTime{}));
    EXPECT_EQ(back->Details.has_value(), ev.Details.has_value());
    if (ev.Details) {
      EXPECT_EQ(back->Details->size(), ev.Details->size());
    }
  }
  EXPECT_FALSE(DecodeQueuedAudit("[1]"));
  EXPECT_FALSE(DecodeQueuedAudit(R"({"at":"x"})"));
}

}  // namespace
}  // namespace kel::store
