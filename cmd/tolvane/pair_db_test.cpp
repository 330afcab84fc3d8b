// The set-up of a pair from the command line on two throwaway clusters on loopback: the
// first server prepared by setup-primary, the second seeded by setup-standby from a
// stand-in of the first server's pairing route.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/tolvane/cli.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/config/config.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/json.hpp"
#include "internal/pgha/testing/clusters.hpp"
#include "internal/redundancy/peer.hpp"

namespace kel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// instead of throwing.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct result {
  int code;
  std::string out, err;
};

// Runs the command inside the test process, which is why the variables set by home::env reach it.
// ExitStatus may write the error line to err, so it has to run before err is copied into the
// result.
result run(std::vector<std::string> args) {
  std::ostringstream out, err;
  Err e = RunCommand("redundancy", args, Streams{out, err});
  int code = ExitStatus(e, err);
  return {code, out.str(), err.str()};
}

// One server's home: its config.yaml pointing at its own cluster, pgsuper.pwd beside it.
struct home {
  pgha::testing::Folder dir;
  pgha::Cluster c;
  std::string config;
  // The cluster comes first because the configuration needs its port and data folder. Failures are
  // recorded with EXPECT, as ASSERT cannot be used in a constructor; c then stays
  // default-constructed.
  home(const pgha::testing::Folder& clusters, const std::string& name) {
    auto made = pgha::testing::MakeCluster(clusters, name);
    EXPECT_TRUE(made) << made.err().Text();
    if (made) c = *made;
    config = dir.Sub("config.yaml");
    config::Config cfg = config::Generate();
    cfg.Database.URL = fmt::format("postgres://tolvane:pw@127.0.0.1:{}/tolvane", c.Port);
    cfg.HTTP.Listen = "127.0.0.1:" + std::to_string(kel::testing::FreePort());
    cfg.Redundancy.PgBin = "/usr/lib/postgresql/15/bin";
    cfg.Redundancy.PgService = "-";
    cfg.Redundancy.PgData = c.Data;
    EXPECT_FALSE(config::Save(config, cfg));
    // Written with a trailing newline. After the pairing the file is compared with A's password
    // without one, so the content from here cannot pass that check.
    std::ofstream(dir.Sub("pgsuper.pwd")) << c.SuperPass << "\n";
  }
  // The server options and partner port of this server, as the service would set them.
  void env(int partnerPort) const {
    ::setenv("TOLVANE_PG_START_OPTIONS", c.StartOptions.c_str(), 1);
    ::setenv("TOLVANE_PG_PARTNER_PORT", std::to_string(partnerPort).c_str(), 1);
    // Both servers on one computer: each keeps its own port whatever the pair shares.
    ::setenv("TOLVANE_DATABASE_URL",
             fmt::format("postgres://tolvane:pw@127.0.0.1:{}/tolvane", c.Port).c_str(), 1);
  }
};

// Declared after the homes and the clusters folder, so it is destroyed before them and the cluster
// stops while its files still exist, also when an ASSERT ends the test early.
struct stopper {
  const pgha::Cluster& c;
  ~stopper() { pgha::testing::StopNow(c); }
};

// Returns what stands between the prompt text and the end of its line, or an empty string when the
// prompt is missing, which the length check in the test then catches.
std::string codeOf(const std::string& out) {
  const std::string key = "Pairing code (type it when asked): ";
  size_t at = out.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return out.substr(at, out.find('\n', at) - at);
}

TEST(PairSetupDB, PrimaryThenStandby) {
  pgha::testing::Folder clusters;
  home a(clusters, "A"), b(clusters, "B");
  stopper sa{a.c}, sb{b.c};
  // The test starts nothing at this address, so setup-primary has to succeed without an answer
  // from its partner.
  const std::string bURL = "http://127.0.0.1:" + std::to_string(kel::testing::FreePort());

  // The first server: started, prepared, the code printed; again: the same code.
  a.env(b.c.Port);
  // The partner is given with a trailing slash here and without one in the second run; the saved
  // list must end up with a single entry without it.
  result r = run({"setup-primary", "--config", a.config, "--name", "A", "--partner", bURL + "/"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Preparing the database for replication…\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nServer A is set up as the first server of the pair.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("--code - --yes\n"), std::string::npos) << r.out;
  const std::string code = codeOf(r.out);
  ASSERT_EQ(code.size(), 64u) << r.out;
  r = run({"setup-primary", "--config", a.config, "--name", "A", "--partner", bURL});
  ASSERT_EQ(r.code, 0) << r.err;
  // Running the set-up again must not change the code, or one already noted for the second server
  // would stop working.
  EXPECT_EQ(codeOf(r.out), code);
  auto cfgA = config::Read(a.config);
  ASSERT_TRUE(cfgA);
  EXPECT_TRUE(cfgA->Redundancy.Enabled);
  EXPECT_TRUE(cfgA->Redundancy.Preferred);
  EXPECT_EQ(cfgA->Redundancy.PartnerURLs, std::vector<std::string>{bURL});
  EXPECT_EQ(cfgA->Redundancy.ReplicationPassword.size(), 36u);
  EXPECT_EQ(fs::status(a.config).permissions() & fs::perms::all, fs::perms(0600));
  // PostgreSQL takes the first matching line of pg_hba.conf, so the block has to stand above the
  // lines that were there before.
  EXPECT_TRUE(slurp(a.c.Data + "/pg_hba.conf").starts_with("# Tolvane redundancy begin\n"));

  // A stand-in of A's pairing route, for a primary of another version.
  api::HTTPServer srv;
  auto cert = a.c.PairCert();
  ASSERT_TRUE(cert);
  std::string bundle;
  {
    // What the standby takes over from the primary. The certificate travels as Base64 inside the
    // JSON, and the version is made to differ so that the warning checked below appears.
    core::JsonWriter w(bundle);
    w.BeginObject();
    w.Key("site").String(cfgA->Site);
    w.Key("databaseUrl").String(cfgA->Database.URL);
    w.Key("jwtSecret").String(cfgA->Auth.JWTSecret);
    w.Key("mqttUsername").String(cfgA->MQTT.Username);
    w.Key("mqttPassword").String(cfgA->MQTT.Password);
    w.Key("superPass").String(a.c.SuperPass);
    w.Key("replPass").String(cfgA->Redundancy.ReplicationPassword);
    w.Key("pairCert").String(core::Base64Encode(*cert));
    w.Key("version").String("0.0.1-other");
    w.EndObject();
  }
  auto addr = srv.Listen("127.0.0.1:0", [&](api::Response& w, api::Request& req) {
    if (req.path != "/peer/v1/pairing" ||
        !redundancy::Authorize(req, code, core::RealClock().Now())) {
      w.WriteHeader(403);
      return w.Write("forbidden\n");
    }
    // The code is both the key that seals the bundle and the one that signs the reply, so the
    // caller needs the same code to use either.
    auto sealed = redundancy::Seal(code, bundle);
    redundancy::Reply(w, req, code, core::RealClock().Now(),
                      "{\"sealed\":\"" + core::Base64Encode(*sealed) + "\"}");
  });
  ASSERT_TRUE(addr);
  // Start returns an error, so false means the server is running. Port 0 let the system choose,
  // and addr holds the port it chose.
  ASSERT_FALSE(srv.Start());
  const std::string aURL = "http://" + *addr;

  // Without --yes: refused before anything is read.
  r = run({"setup-standby", "--config", "/nonexistent/config.yaml", "--name", "B"});
  // The configuration path does not exist, so a command that read it before looking for --yes
  // would give a different error than the exact text expected here.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: this replaces this server's database with a copy of the primary's: stop the "
            "Kelvanor service (Tolvane) (systemctl stop tolvane), then run again with --yes\n");
  // A wrong code is refused by the primary.
  b.env(a.c.Port);
  // The wrong code has the full 64 characters, so it is the primary that turns it down and not a
  // check of its length. B must still be fit for pairing afterwards, as the next run uses the same
  // home.
  r = run({"setup-standby", "--config", b.config, "--name", "B", "--partner", aURL, "--code",
           std::string(64, 'f'), "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: the primary refused the pairing (wrong code"), std::string::npos)
      << r.err;

  r = run({"setup-standby", "--config", b.config, "--name", "B", "--partner", aURL, "--code", code,
           "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Warning: the primary runs version 0.0.1-other, this server"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Server B is paired as the Standby and its database is copying from the "
                       "primary.\n"),
            std::string::npos);
  // B's former data folder is moved aside, not deleted.
  EXPECT_TRUE(fs::exists(b.c.Data + ".old/PG_VERSION"));
  // The copied database brings A's roles and passwords with it, so B's cluster is now reached with
  // A's superuser password. Being in recovery shows that it runs as a standby and not as an
  // independent copy.
  pgha::Cluster seeded = b.c;
  seeded.SuperPass = a.c.SuperPass;
  auto rec = seeded.InRecovery(core::Context());
  ASSERT_TRUE(rec) << rec.err().Text();
  EXPECT_TRUE(*rec);
  EXPECT_EQ(slurp(b.dir.Sub("pgsuper.pwd")), a.c.SuperPass);
  EXPECT_EQ(fs::status(b.dir.Sub("pgsuper.pwd")).permissions() & fs::perms::all, fs::perms(0600));
  auto cfgB = config::Read(b.config);
  ASSERT_TRUE(cfgB);
  // B's environment still names B's own port, yet the file must hold A's URL: the override must
  // not be written into it.
  EXPECT_EQ(cfgB->Database.URL, cfgA->Database.URL);  // the file holds the pair's own
  EXPECT_EQ(cfgB->Redundancy.Secret, code);
  EXPECT_FALSE(cfgB->Redundancy.Preferred);
  EXPECT_EQ(cfgB->Redundancy.ServerName, "B");
  // The data folder is a setting of this server and must not be replaced by the primary's.
  EXPECT_EQ(cfgB->Redundancy.PgData, b.c.Data);
  ::unsetenv("TOLVANE_PG_START_OPTIONS");
  ::unsetenv("TOLVANE_PG_PARTNER_PORT");
  ::unsetenv("TOLVANE_DATABASE_URL");
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  (void)srv.Shutdown(ctx);
  cancel();
}

}  // namespace
}  // namespace kel::cli
