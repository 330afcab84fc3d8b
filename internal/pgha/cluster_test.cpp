// The cluster control against real throwaway clusters (PostgreSQL 15 on loopback).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/pgha/pgha.hpp"
#include "internal/pgha/testing/clusters.hpp"
#include "internal/store/store.hpp"

namespace kel::pgha {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Stopper {
  const Cluster& c;
  ~Stopper() { testing::StopNow(c); }
};

TEST(ClusterDB, StartStopAndALonePrimary) {
  testing::Folder f;
  auto c = testing::MakeCluster(f, "one");
  ASSERT_TRUE(c) << c.err().Text();
  Stopper stop{*c};
  const core::Context ctx;
  EXPECT_FALSE(c->Ping(ctx));
  EXPECT_FALSE(c->Stop(ctx));  // stopped already
  ASSERT_FALSE(c->Start(ctx));
  EXPECT_TRUE(c->Ping(ctx));
  EXPECT_TRUE(fs::exists(f.Sub("one.log")));
  ASSERT_FALSE(c->Start(ctx));  // runs already

  Replication r;
  ASSERT_FALSE(c->ReplicationStatus(ctx, r));
  EXPECT_EQ(ReplicationJSON(r), R"({"primary":true,"streaming":false,"lagBytes":0})");
  EXPECT_FALSE(c->Promote(ctx));
  auto rec = c->InRecovery(ctx);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(*rec);
  std::vector<std::string> files;
  ASSERT_FALSE(c->Export(ctx, f.Sub("diverged/x"), files));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(fs::status(f.Sub("diverged/x")).permissions() & fs::perms::all, fs::perms(0700));

  ASSERT_FALSE(c->Stop(ctx));
  EXPECT_FALSE(c->Ping(ctx));
}

}  // namespace
}  // namespace kel::pgha
