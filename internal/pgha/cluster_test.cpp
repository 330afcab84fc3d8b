// The cluster control against real throwaway clusters (PostgreSQL 15 on loopback).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/core/testing/files.hpp"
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
  // A primary replays nothing: the wait ends at its limit.
  auto lsn = c->CurrentLSN(ctx);
  ASSERT_TRUE(lsn) << lsn.err().Text();
  EXPECT_EQ(c->WaitReplayed(ctx, *lsn, 300ms).Text(),
            "standby did not replay up to " + *lsn + " within 300ms");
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

// Polls cond every 100 ms until it holds or limit passes.
bool eventually(const std::function<bool()>& cond, core::Duration limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

using kel::testing::Slurp;

Err exec(const core::Context& ctx, const Cluster& c, const std::string& db,
         const std::string& sql) {
  auto pool = store::Pool::Open(fmt::format(
      "postgres://postgres:{}@127.0.0.1:{}/{}?sslmode=disable", c.SuperPass, c.Port, db));
  if (!pool) return pool.err();
  auto r = (*pool)->Exec(ctx, sql);
  (*pool)->Close();
  return r ? Err() : r.err();
}

int64_t count(const core::Context& ctx, const Cluster& c, const std::string& sql) {
  auto pool = store::Pool::Open(fmt::format(
      "postgres://postgres:{}@127.0.0.1:{}/plant?sslmode=disable", c.SuperPass, c.Port));
  if (!pool) return -1;
  int64_t n = -1;
  if ((*pool)->QueryRow(ctx, sql).Scan(n)) n = -1;
  (*pool)->Close();
  return n;
}

// One server setting as pg_settings shows it; empty when it cannot be read.
std::string setting(const Cluster& c, const std::string& name) {
  auto pool = store::Pool::Open(fmt::format(
      "postgres://postgres:{}@127.0.0.1:{}/postgres?sslmode=disable", c.SuperPass, c.Port));
  if (!pool) return "";
  std::string v;
  if ((*pool)
          ->QueryRow(core::Context(), "SELECT setting FROM pg_settings WHERE name = $1", {name})
          .Scan(v))
    v.clear();
  (*pool)->Close();
  return v;
}

Replication status(const Cluster& c) {
  Replication r;
  c.ReplicationStatus(core::Context(), r);
  return r;
}

size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Two clusters on loopback: A prepared as the primary, B seeded from it, B promoted,
// A saved and rejoined (by pg_rewind, then by a base backup when pg_rewind fails).
TEST(ClusterDB, PairSeedPromoteExportFollow) {
  testing::Folder f;
  auto a = testing::MakeCluster(f, "A");
  auto b = testing::MakeCluster(f, "B");
  ASSERT_TRUE(a) << a.err().Text();
  ASSERT_TRUE(b) << b.err().Text();
  Stopper stopA{*a}, stopB{*b};
  testing::Captured logA, logB;
  // A quote, a backslash and a no-break space (which sign-in prepares into a space).
  const std::string repl = "re'pl\\\u00a0pw";
  a->ReplPass = b->ReplPass = repl;
  a->Log = logA.Logger();
  b->Log = logB.Logger();
  a->PartnerPort = b->Port;
  b->PartnerPort = a->Port;
  a->FailoverTimeout = b->FailoverTimeout = 3s;
  const core::Context ctx;

  ASSERT_FALSE(a->Start(ctx));
  // The start sets the time-outs from the pair's failover time-out.
  EXPECT_EQ(setting(*a, "wal_sender_timeout"), "6000");
  EXPECT_EQ(setting(*a, "wal_receiver_timeout"), "6000");
  EXPECT_EQ(setting(*a, "wal_retrieve_retry_interval"), "1500");
  ASSERT_FALSE(exec(ctx, *a, "postgres", "CREATE DATABASE plant"));
  ASSERT_FALSE(exec(ctx, *a, "plant", "CREATE TABLE t (n int)"));
  ASSERT_FALSE(exec(ctx, *a, "plant", "INSERT INTO t VALUES (1)"));

  // Prepare twice: the second changes nothing and restarts nothing.
  ASSERT_FALSE(a->Prepare(ctx, "127.0.0.1"));
  EXPECT_EQ(occurrences(logA.Text(), "restarting PostgreSQL for replication settings"), 1u);
  const std::string autoConf = Slurp(a->Data + "/postgresql.auto.conf");
  EXPECT_NE(autoConf.find("wal_keep_size = '2048'"), std::string::npos) << autoConf;
  ASSERT_FALSE(a->Prepare(ctx, "127.0.0.1"));
  EXPECT_EQ(occurrences(logA.Text(), "restarting PostgreSQL for replication settings"), 1u);
  EXPECT_EQ(Slurp(a->Data + "/postgresql.auto.conf"), autoConf) << "no setting changed";
  EXPECT_TRUE(Slurp(a->Data + "/pg_hba.conf")
                  .starts_with("# Tolvane redundancy begin\n"
                               "hostssl replication tolvane_repl 127.0.0.1/32 scram-sha-256\n"
                               "hostssl postgres tolvane_repl 127.0.0.1/32 scram-sha-256\n"
                               "# Tolvane redundancy end\n"));
  EXPECT_EQ(occurrences(Slurp(a->Data + "/pg_hba.conf"), "# Tolvane redundancy begin"), 1u);

  // B becomes a copy of A.
  // The copy carries A's superuser, as a paired Standby does.
  b->SuperPass = a->SuperPass;
  auto cert = a->PairCert();
  ASSERT_TRUE(cert);
  Err seeded = b->SeedFrom(ctx, "127.0.0.1", *cert);
  ASSERT_FALSE(seeded) << seeded.Text() << logB.Text();
  EXPECT_FALSE(fs::exists(f.Sub("pair-ca.crt")));
  EXPECT_TRUE(fs::exists(b->Data + ".old/PG_VERSION"));
  EXPECT_TRUE(eventually([&] { return status(*b).Streaming; }));
  EXPECT_FALSE(status(*b).Primary);
  EXPECT_TRUE(eventually([&] { return status(*a).Streaming; }));
  EXPECT_TRUE(status(*a).Primary);
  EXPECT_EQ(status(*a).Partner, "B");
  {
    // The standby's own connection carries the TCP time-outs.
    const std::string conninfo = setting(*b, "primary_conninfo");
    EXPECT_NE(conninfo.find("tcp_user_timeout=6000"), std::string::npos) << conninfo;
    EXPECT_NE(conninfo.find("keepalives_idle=1"), std::string::npos) << conninfo;
    EXPECT_EQ(setting(*b, "wal_receiver_timeout"), "6000");
    // The WAL positions the pair's watch reads.
    Replication r = status(*a);
    EXPECT_GT(r.WALPos, 0);
    EXPECT_GT(r.FlushPos, 0);
    EXPECT_GT(r.ReplayPos, 0);
    EXPECT_LE(r.ReplayPos, r.WALPos);
  }
  {
    // A standby made before its connection carried them gets them at its next start,
    // the rest of its connection kept.
    auto old = ParseConnInfo(setting(*b, "primary_conninfo"));
    ASSERT_TRUE(old) << old.err().Text();
    std::erase_if(*old, [](const Setting& o) {
      return o.name.starts_with("keepalives") || o.name == "tcp_user_timeout";
    });
    ASSERT_FALSE(exec(ctx, *b, "postgres",
                      "ALTER SYSTEM SET primary_conninfo = " + Literal(ConnInfo(*old))));
    ASSERT_FALSE(exec(ctx, *b, "postgres", "ALTER SYSTEM SET wal_receiver_timeout = '60000'"));
    ASSERT_FALSE(exec(ctx, *b, "postgres", "SELECT pg_reload_conf()"));
    EXPECT_TRUE(eventually([&] { return setting(*b, "wal_receiver_timeout") == "60000"; }));
    ASSERT_FALSE(b->Start(ctx));
    EXPECT_TRUE(eventually([&] { return setting(*b, "wal_receiver_timeout") == "6000"; }));
    auto now = ParseConnInfo(setting(*b, "primary_conninfo"));
    ASSERT_TRUE(now);
    std::vector<Setting> want = *old;
    for (const Setting& o : b->connTimeouts()) want.push_back(o);
    EXPECT_EQ(*now, want);
    EXPECT_NE(logB.Text().find("replication time-outs set from the failover time-out"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] { return status(*b).Streaming && status(*a).Streaming; }));
  }
  ASSERT_FALSE(exec(ctx, *a, "plant", "INSERT INTO t VALUES (2)"));
  auto lsn = a->CurrentLSN(ctx);
  ASSERT_TRUE(lsn);
  EXPECT_FALSE(b->WaitReplayed(ctx, *lsn, 15s));
  EXPECT_EQ(count(ctx, *b, "SELECT count(*) FROM t"), 2);

  // B takes over; A writes on its own (diverges), saves what it holds and rejoins.
  ASSERT_FALSE(b->Promote(ctx));
  auto rec = b->InRecovery(ctx);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(*rec);
  ASSERT_FALSE(exec(ctx, *a, "plant", "INSERT INTO t VALUES (3)"));
  std::vector<std::string> files;
  ASSERT_FALSE(a->Export(ctx, f.Sub("diverged/2026"), files));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], f.Sub("diverged/2026/plant.dump"));
  EXPECT_GT(fs::file_size(files[0]), 0u);
  EXPECT_EQ(fs::status(f.Sub("diverged/2026")).permissions() & fs::perms::all, fs::perms(0700));

  Err followed = a->Follow(ctx, "127.0.0.1");
  ASSERT_FALSE(followed) << followed.Text() << logA.Text();
  EXPECT_EQ(logA.Text().find("checkpoint"), std::string::npos) << "the partner's checkpoint ran";
  EXPECT_TRUE(eventually([&] { return status(*a).Streaming; }));
  EXPECT_FALSE(status(*a).Primary);
  EXPECT_EQ(count(ctx, *a, "SELECT count(*) FROM t"), 2);  // row 3 lives only in the dump

  // With pg_rewind failing, a full base backup rejoins A all the same.
  a->Tools = [](std::string_view dir, std::string_view name) {
    return name == "pg_rewind" ? std::string("/bin/false") : Tool(dir, name);
  };
  followed = a->Follow(ctx, "127.0.0.1");
  ASSERT_FALSE(followed) << followed.Text() << logA.Text();
  EXPECT_NE(logA.Text().find("pg_rewind failed, taking a full base backup instead"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return status(*a).Streaming; }));
  EXPECT_TRUE(eventually([&] { return status(*b).Streaming && status(*b).Partner == "A"; }));
  EXPECT_FALSE(fs::exists(f.Sub("pair-ca.crt")));

  // A failing pg_dump's output is part of the error, the superuser password hidden.
  const std::string fakeDump = f.Sub("fake_pg_dump");
  std::ofstream(fakeDump) << "#!/bin/sh\necho \"password $PGPASSWORD refused\"\nexit 1\n";
  fs::permissions(fakeDump, fs::perms(0755));
  Cluster saver = *b;
  saver.Tools = [&](std::string_view dir, std::string_view name) {
    return name == "pg_dump" ? fakeDump : Tool(dir, name);
  };
  files.clear();
  Err dumpErr = saver.Export(ctx, f.Sub("diverged/b"), files);
  ASSERT_TRUE(dumpErr);
  EXPECT_EQ(dumpErr.Text(), "pg_dump plant: exit status 1: password … refused");
  EXPECT_TRUE(files.empty());

  for (const std::string& text : {logA.Text(), logB.Text()}) {
    EXPECT_EQ(text.find("re'pl"), std::string::npos) << text;
    EXPECT_EQ(text.find(a->SuperPass), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kel::pgha
