// The pieces of the cluster control that need no running server: URLs, the
// client-authentication block, the partner connection string, the pair certificate,
// services driven through the scripted manager, and the permission failures.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/core/testing/files.hpp"
#include "internal/pgha/pgha.hpp"
#include "internal/pgha/testing/clusters.hpp"

namespace kel::pgha {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::JumpClock;

FakeServices::Script script(int state, bool reaches = true, Err startErr = {}, Err stopErr = {}) {
  FakeServices::Script s;
  s.state = state;
  s.reaches = reaches;
  s.startErr = std::move(startErr);
  s.stopErr = std::move(stopErr);
  return s;
}

using kel::testing::Slurp;

void spit(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

TEST(PortOf, Table) {
  struct {
    const char* url;
    int port;
  } cases[] = {
      {"postgres://u:p@127.0.0.1:55432/db", 55432},
      {"postgres://u:p@localhost/db", 5432},
      {"postgres://u:p@[::1]:6000/db?sslmode=disable", 6000},
      {"not a url at all", 5432},
      {"postgres://u:p@host:abc/db", 5432},
  };
  for (const auto& c : cases) EXPECT_EQ(PortOf(c.url), c.port) << c.url;
}

TEST(HBA, BlockFirstReplacedAndRefusals) {
  testing::Folder f;
  Cluster c;
  c.Data = f.Path();
  c.Protection = nullptr;
  const std::string hba = f.Sub("pg_hba.conf");
  spit(hba, "\n\nlocal all all trust\n");
  ASSERT_FALSE(c.writeHBA("127.0.0.1"));
  const std::string once = Slurp(hba);
  EXPECT_EQ(once,
            "# Tolvane redundancy begin\n"
            "hostssl replication tolvane_repl 127.0.0.1/32 scram-sha-256\n"
            "hostssl postgres tolvane_repl 127.0.0.1/32 scram-sha-256\n"
            "# Tolvane redundancy end\n"
            "local all all trust\n");
  EXPECT_EQ(fs::status(hba).permissions() & fs::perms::all, fs::perms(0600));
  // Again with another address: one block, replaced.
  ASSERT_FALSE(c.writeHBA("fd00::2"));
  const std::string twice = Slurp(hba);
  EXPECT_NE(twice.find("tolvane_repl fd00::2/128 scram"), std::string::npos);
  EXPECT_EQ(twice.find("127.0.0.1/32"), std::string::npos);
  EXPECT_TRUE(twice.ends_with("# Tolvane redundancy end\nlocal all all trust\n"));

  // A begin marker without an end keeps its text behind a new block.
  spit(hba, "# Tolvane redundancy begin\nhost all all 10.0.0.0/8 md5\n");
  ASSERT_FALSE(c.writeHBA("10.1.2.3"));
  const std::string broken = Slurp(hba);
  EXPECT_TRUE(broken.ends_with(
      "# Tolvane redundancy end\n# Tolvane redundancy begin\nhost all all 10.0.0.0/8 md5\n"));

  // A host name cannot carry a mask: refused before the file is touched.
  Err e = c.writeHBA("db.plant.local");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "partner address \"db.plant.local\" is not an IP address");
  EXPECT_EQ(Slurp(hba), broken);
}

TEST(Permissions, FailuresEndTheStep) {
  testing::Folder f;
  testing::FailingProtect protect;
  protect.own = Err::New("chown: Operation not permitted");
  Cluster c;
  c.Data = f.Path();
  c.Protection = &protect;
  spit(f.Sub("pg_hba.conf"), "local all all trust\n");
  EXPECT_EQ(c.writeHBA("127.0.0.1").Text(), "chown: Operation not permitted");
  EXPECT_EQ(c.ensureCert().Text(), "chown: Operation not permitted");
  // The key stays owner-only however far the step came.
  EXPECT_EQ(fs::status(f.Sub("server.key")).permissions() & fs::perms::all, fs::perms(0600));
}

TEST(PartnerConn, QuotingAndPort) {
  Cluster c;
  c.Data = "/srv/pg data";
  c.Port = 5433;
  c.ReplPass = R"(it's\x)";
  c.Name = "B";
  EXPECT_EQ(c.partnerConn("10.0.0.2"),
            R"(host='10.0.0.2' port=5433 user=tolvane_repl password='it\'s\\x' dbname=postgres )"
            R"(sslmode=verify-ca sslrootcert='/srv/pg data/server.crt' application_name='B')");
  c.PartnerPort = 6000;
  EXPECT_NE(c.partnerConn("10.0.0.2").find(" port=6000 "), std::string::npos);
}

// The replication's time-outs follow the pair's failover time-out at both ends of its
// range; without one PostgreSQL's defaults stay and the connection string is as before.
TEST(ReplicationTimeouts, FollowTheFailoverTimeout) {
  struct tc {
    core::Duration failover;
    std::vector<Setting> server;
    std::string connTail;
  } cases[] = {
      {0s, {}, ""},
      {2s,
       {{"wal_sender_timeout", "4000"},
        {"wal_receiver_timeout", "4000"},
        {"wal_retrieve_retry_interval", "1000"}},
       " keepalives=1 keepalives_idle=1 keepalives_interval=1 keepalives_count=3 "
       "tcp_user_timeout=4000"},
      {3s,
       {{"wal_sender_timeout", "6000"},
        {"wal_receiver_timeout", "6000"},
        {"wal_retrieve_retry_interval", "1500"}},
       " keepalives=1 keepalives_idle=1 keepalives_interval=1 keepalives_count=3 "
       "tcp_user_timeout=6000"},
      {60s,
       {{"wal_sender_timeout", "120000"},
        {"wal_receiver_timeout", "120000"},
        {"wal_retrieve_retry_interval", "5000"}},
       " keepalives=1 keepalives_idle=20 keepalives_interval=20 keepalives_count=3 "
       "tcp_user_timeout=120000"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(t.failover).count());
    Cluster c;
    c.Data = "/srv/pg";
    c.ReplPass = "pw";
    c.Name = "B";
    c.FailoverTimeout = t.failover;
    EXPECT_EQ(c.serverTimeouts(), t.server);
    EXPECT_EQ(c.partnerConn("10.0.0.2"),
              "host='10.0.0.2' port=5432 user=tolvane_repl password='pw' dbname=postgres "
              "sslmode=verify-ca sslrootcert='/srv/pg/server.crt' application_name='B'" +
                  t.connTail);
    // What libpq reads back from the string is what was meant.
    auto opts = ParseConnInfo(c.partnerConn("10.0.0.2"));
    ASSERT_TRUE(opts) << opts.err().Text();
    EXPECT_EQ(opts->size(), 8 + c.connTimeouts().size());
  }
}

TEST(ConnInfo, ParseAndWriteBack) {
  struct tc {
    std::string in;
    std::vector<Setting> want;  // empty with err: refused
    std::string err;
  } cases[] = {
      {"host=10.0.0.2 port=5433", {{"host", "10.0.0.2"}, {"port", "5433"}}, ""},
      {"  user = 'a b'\tpassword='it\\'s\\\\x'  ", {{"user", "a b"}, {"password", "it's\\x"}}, ""},
      {"sslrootcert='/srv/pg data/server.crt' application_name=''",
       {{"sslrootcert", "/srv/pg data/server.crt"}, {"application_name", ""}},
       ""},
      {"opt=a\\ b", {{"opt", "a b"}}, ""},
      {"", {}, ""},
      {"postgresql://u@h/db", {}, "connection string is a URI"},
      {"host", {}, "connection string: missing \"=\" after \"host\""},
      {"password='open", {}, "connection string: unterminated quoted value"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.in);
    auto got = ParseConnInfo(t.in);
    if (!t.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.err().Text(), t.err);
      continue;
    }
    ASSERT_TRUE(got) << got.err().Text();
    EXPECT_EQ(*got, t.want);
    auto again = ParseConnInfo(ConnInfo(*got));
    ASSERT_TRUE(again) << ConnInfo(*got);
    EXPECT_EQ(*again, t.want);
  }
}

TEST(PairCert, MadeOnceWithItsFields) {
  testing::Folder f;
  Cluster c;
  c.Data = f.Path();
  ASSERT_FALSE(c.ensureCert());
  const std::string crt = f.Sub("server.crt"), key = f.Sub("server.key");
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(crt).permissions() & fs::perms::all, fs::perms(0644));
  const std::string keyPEM = Slurp(key);
  EXPECT_TRUE(keyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----")) << keyPEM;

  const std::string pem = Slurp(crt);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(x, nullptr);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Kelvanor redundancy pair");
  EXPECT_EQ(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr), nullptr);
  EXPECT_EQ(X509_check_ca(x), 1);
  EXPECT_TRUE(X509_get_key_usage(x) & KU_KEY_CERT_SIGN);
  EXPECT_TRUE(X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE);
  EXPECT_TRUE(X509_get_extended_key_usage(x) & XKU_SSL_SERVER);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 62);
  BN_free(serial);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  EXPECT_GE(days, 365 * 30);
  EXPECT_LE(days, 365 * 30 + 9);
  X509_free(x);

  // Never replaced once it exists, even without its key.
  fs::remove(key);
  ASSERT_FALSE(c.ensureCert());
  EXPECT_EQ(Slurp(crt), pem);
  EXPECT_FALSE(fs::exists(key));
}

TEST(ServiceDo, ScriptedServices) {
  JumpClock clock;
  FakeServices sc;
  // Never reaching the state.
  sc.Set("Tolvane-DB", script(kStopped, false));
  Err e = ServiceDo(core::Context(), sc, clock, "Tolvane-DB", kRunning,
                    [](Service& s) { return s.Start(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "service Tolvane-DB did not reach state 4");
  EXPECT_GE(clock.Steady() - core::SteadyTime{}, 120s);

  // Already there: no action.
  sc.Set("Up", script(kRunning));
  EXPECT_FALSE(
      ServiceDo(core::Context(), sc, clock, "Up", kRunning, [](Service& s) { return s.Start(); }));
  EXPECT_EQ(sc.Get("Up").starts, 0);

  // Missing, refused, manager away.
  e = ServiceDo(core::Context(), sc, clock, "Nope", kRunning, [](Service& s) { return s.Start(); });
  EXPECT_EQ(e.Text(), "open service Nope: the service does not exist");
  sc.Set("Refuses", script(kStopped, true, Err::New("access denied")));
  e = ServiceDo(core::Context(), sc, clock, "Refuses", kRunning,
                [](Service& s) { return s.Start(); });
  EXPECT_EQ(e.Text(), "service Refuses: access denied");
  sc.connectErr = Err::New("systemd is not running on this computer");
  e = ServiceDo(core::Context(), sc, clock, "Up", kStopped, [](Service& s) { return s.Stop(); });
  EXPECT_EQ(e.Text(), "connect to the service manager: systemd is not running on this computer");
}

TEST(ClusterService, StartAndStopThroughTheService) {
  JumpClock clock;
  FakeServices sc;
  Cluster c;
  c.Service = "Tolvane-DB";
  c.Services = &sc;
  c.Clock = &clock;
  c.Port = kel::testing::FreePort();  // nothing answers there
  // "already running" is success, then the server must answer.
  sc.Set("Tolvane-DB", script(kStopped, false, ErrAlreadyRunning()));
  Err e = c.Start(core::Context());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "service Tolvane-DB did not reach state 4");
  sc.Set("Tolvane-DB", script(kStopped));
  e = c.Start(core::Context());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "PostgreSQL did not accept connections within 2 minutes");
  EXPECT_EQ(sc.Get("Tolvane-DB").starts, 1);
  // "not active" counts as stopped.
  sc.Set("Tolvane-DB", script(kRunning, false, {}, ErrNotActive()));
  EXPECT_EQ(c.Stop(core::Context()).Text(), "service Tolvane-DB did not reach state 1");
  sc.Set("Tolvane-DB", script(kRunning));
  EXPECT_FALSE(c.Stop(core::Context()));
  EXPECT_EQ(sc.Get("Tolvane-DB").state, kStopped);
}

// pg_ctl's arguments, recorded by a stand-in that says "not running" until it starts.
TEST(ClusterPgCtl, ArgumentsOfStartAndStop) {
  testing::Folder f;
  const std::string script = f.Sub("pg_ctl"), calls = f.Sub("calls"), up = f.Sub("up");
  spit(script, "#!/bin/sh\necho \"$*\" >> " + calls +
                   "\ncase \"$*\" in\n"
                   "  *status) [ -e " +
                   up +
                   " ];;\n"
                   "  *start) touch " +
                   up +
                   ";;\n"
                   "  *stop) rm -f " +
                   up +
                   ";;\n"
                   "esac\n");
  ::chmod(script.c_str(), 0755);
  JumpClock clock;
  testing::FailingProtect protect;
  Cluster c;
  c.Data = f.Sub("pgdata");
  c.Port = kel::testing::FreePort();  // nothing answers there
  c.Clock = &clock;
  c.Protection = &protect;
  c.Tools = [&](std::string_view, std::string_view name) {
    return name == "pg_ctl" ? script : std::string();
  };
  const std::string pgdata = c.Data;
  const std::string log = f.Sub("pgdata.log");

  EXPECT_FALSE(c.Stop(core::Context()));  // not running: nothing stopped
  EXPECT_EQ(c.Start(core::Context()).Text(),
            "PostgreSQL did not accept connections within 2 minutes");
  c.StartOptions = "-p 6000";
  EXPECT_TRUE(c.Start(core::Context()));  // running: not started again
  EXPECT_FALSE(c.Stop(core::Context()));
  EXPECT_EQ(Slurp(calls), "-D " + pgdata + " status\n" +                              //
                              "-D " + pgdata + " status\n" +                          //
                              "-D " + pgdata + " -l " + log + " -w -t 120 start\n" +  //
                              "-D " + pgdata + " status\n" +                          //
                              "-D " + pgdata + " status\n" +                          //
                              "-D " + pgdata + " -m fast -w -t 120 stop\n");
  fs::remove(calls);
  EXPECT_TRUE(c.Start(core::Context()));
  EXPECT_EQ(Slurp(calls), "-D " + pgdata + " status\n" + "-D " + pgdata + " -l " + log +
                              " -w -t 120 -o -p 6000 start\n");
}

TEST(RunProgram, FailureTextHidesTheReplicationPassword) {
  testing::Folder f;
  const std::string script = f.Sub("pg_ctl");
  spit(script, "#!/bin/sh\necho \"connecting with password=s3cr'et\" >&2\nexit 3\n");
  ::chmod(script.c_str(), 0755);
  Cluster c;
  c.Bin = f.Path();
  c.ReplPass = "s3cr'et";
  c.Tools = [&](std::string_view, std::string_view name) {
    return name == "pg_ctl" ? script : std::string();
  };
  Err e = c.run(core::Context(), "pg_ctl", {});
  EXPECT_EQ(e.Text(), "pg_ctl: exit status 3\nconnecting with password=…\n");
  e = c.run(core::Context(), "pg_rewind", {});
  EXPECT_EQ(e.Text(), "pg_rewind: not found\n");
}

TEST(Literal, QuotesDoubled) { EXPECT_EQ(Literal("it's"), "'it''s'"); }

TEST(ReplicationJSON, LonePrimaryAndStreaming) {
  Replication r;
  r.Primary = true;
  EXPECT_EQ(ReplicationJSON(r), R"({"primary":true,"streaming":false,"lagBytes":0})");
  r.Streaming = true;
  r.LagBytes = 42;
  r.LagMs = 7;
  r.Partner = "B";
  EXPECT_EQ(ReplicationJSON(r),
            R"({"primary":true,"streaming":true,"lagBytes":42,"lagMs":7,"partner":"B"})");
}

}  // namespace
}  // namespace kel::pgha
