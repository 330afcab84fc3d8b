/*
 * Runs the commands inside the test process: RunCommand gets string streams in place of the
 * terminal, and ExitStatus turns its result into the exit code and error line, so all three can be
 * compared. Tests that reach configuration or files share a fixture that points TOLVANE_HOME at a
 * fresh folder and removes it afterwards. The option parser, the usage text, the address helpers
 * and the port check are called directly. No test needs a database that answers: the commands are
 * chosen to finish, refuse or report a failure without one.
 */
#include "cmd/tolvane/cli.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/tolvane/flags.hpp"
#include "internal/decode/decode.hpp"
#include "internal/model/formula.hpp"
#include "internal/model/model.hpp"

namespace kel::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Formula tags need nothing installed before a command runs: "{value}/10" counts as
// writable in the catalogue's rule, and the codec applies it with the model's evaluator.
TEST(Program, FormulaTagsNeedNoSetUp) {
  EXPECT_TRUE(model::TagWritable(false, "modbus_tcp",
                                 model::RegisterType(std::string(model::kHoldingRegister)), true,
                                 "{value}/10"));
  // One 16-bit word is enough for a UINT16; it decodes to 1234 before the formula is applied.
  const uint16_t raw[] = {1234};
  decode::Spec spec;
  spec.DataType = decode::DataType("UINT16");
  spec.Formula = "{value}/10";
  auto v = decode::Words(raw, spec, model::ApplyFormula);
  ASSERT_TRUE(v) << v.err().Text();
  // Exact equality works here because dividing 1234 by 10 rounds to the same double as the literal
  // 123.4.
  EXPECT_EQ(*v, decode::Value(123.4));
}

// The numbers subtracted from 56 are the lengths of the syntax part with its indent of two: "
// tolvane version" has 17 characters, so 39 blanks follow and the description begins in column 57.
// Changing a syntax means recounting its number.
TEST(Usage, DescriptionsStartAtColumnFiftySeven) {
  const std::string u = Usage();
  EXPECT_TRUE(u.starts_with("Kelvanor\n\nUsage:\n"));
  EXPECT_TRUE(u.ends_with("  tolvane version" + std::string(56 - 17, ' ') +
                          "Show version, commit and build date\n"));
  // The leading newline ties the match to the start of a line and does not count towards the 31
  // characters.
  EXPECT_THAT(u, HasSubstr("\n  tolvane run [--config <path>]" + std::string(56 - 31, ' ') +
                           "Run in the foreground\n"));
  // Exactly one blank where the syntax ends a column early; none on the service line.
  EXPECT_THAT(u, HasSubstr("\n  tolvane reset-admin-password [--config <path>] <user> Print a new "
                           "random password (must be changed at sign-in)\n"));
  EXPECT_THAT(u, HasSubstr("\n  tolvane service install|uninstall|start|stop [--config <path>] "
                           "[--depends <service>]\n"));
  // A syntax that reaches the column puts the description on the next line.
  EXPECT_THAT(u, HasSubstr("[--service Tolvane-DB]\n" + std::string(56, ' ') +
                           "Set up the bundled PostgreSQL (installer)\n"));
  EXPECT_THAT(u, HasSubstr("switchover|status\n" + std::string(56, ' ') +
                           "Server pair (see tolvane redundancy)\n"));
  std::istringstream in(u);
  int lines = 0;
  for (std::string l; std::getline(in, l);) lines++;
  // Three heading lines (the title, a blank line and "Usage:"), eleven commands, and two
  // descriptions pushed to a line of their own. A command added to the usage text changes this
  // sum.
  EXPECT_EQ(lines, 3 + 11 + 2);
}

// Pins where parsing stops: at the first word that is no option, after "--", or at a lone "-",
// which counts as a positional word. In the fourth case "a.zip" comes first, so "--config x.yaml"
// stays among the remaining words and config keeps its default "def".
TEST(FlagSet, ParsesOptionsBeforeThePositionalWords) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool machines;
    std::vector<std::string> rest;
    // Empty when Parse must succeed; otherwise the full error text, and the other expectations of
    // the case are not looked at.
    std::string err;
  };
  const Case cases[] = {
      {{"--config", "x.yaml", "a.zip"}, "x.yaml", false, {"a.zip"}, ""},
      {{"-config=x.yaml", "--machines", "a.zip"}, "x.yaml", true, {"a.zip"}, ""},
      {{"--machines=false", "a"}, "def", false, {"a"}, ""},
      {{"a.zip", "--config", "x.yaml"}, "def", false, {"a.zip", "--config", "x.yaml"}, ""},
      {{"--", "-x"}, "def", false, {"-x"}, ""},
      {{"-"}, "def", false, {"-"}, ""},
      {{"--nope"}, "", false, {}, "flag provided but not defined: -nope"},
      {{"--config"}, "", false, {}, "flag needs an argument: -config"},
      {{"--machines=maybe"},
       "",
       false,
       {},
       "invalid boolean value \"maybe\" for -machines: parse error"},
      {{"---config", "x"}, "", false, {}, "bad flag syntax: ---config"},
      {{"-h"}, "", false, {}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    // Made anew for each case so that no value carries over. The name hides the filesystem alias
    // fs inside this block.
    FlagSet fs("export");
    std::string config;
    bool machines = false;
    fs.String("config", &config, "def", "path to config.yaml");
    fs.Bool("machines", &machines, "include machines, register groups and tags");
    Err e = fs.Parse(c.args);
    EXPECT_EQ(e.Text(), c.err) << c.args[0];
    // After an error the variables hold defaults or whatever was parsed before the bad word, so
    // they are not compared.
    if (e) continue;
    EXPECT_EQ(config, c.config) << c.args[0];
    EXPECT_EQ(machines, c.machines) << c.args[0];
    EXPECT_EQ(fs.Args(), c.rest) << c.args[0];
  }
  FlagSet fs("export");
  std::string config;
  bool machines = false;
  fs.String("config", &config, "/var/lib/tolvane/config.yaml", "path to config.yaml");
  fs.Bool("machines", &machines, "include machines, register groups and tags");
  // A string option shows its type and its quoted default; a boolean shows neither, as its default
  // is always false.
  EXPECT_EQ(
      fs.Usage(),
      "Usage of export:\n"
      "  -config string\n    \tpath to config.yaml (default \"/var/lib/tolvane/config.yaml\")\n"
      "  -machines\n    \tinclude machines, register groups and tags\n");
}

// Gives a test its own home folder and a way to run a command as main would, without starting a
// process.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test programs running at the same time apart, and the test name does so
    // for tests within one process.
    home = fs::temp_directory_path() /
           ("kel-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process IDs are reused, so a run that ended early may have left a folder of the same name.
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("TOLVANE_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TOLVANE_HOME");
    fs::remove_all(home);
  }
  // What a caller of the program would see: the exit code and the two output streams.
  struct result {
    int code;
    std::string out, err;
  };
  // Mirrors main: the command writes first, then ExitStatus adds the error line to the same err
  // stream. The strings are taken after that, so result.err holds both in the order they were
  // written.
  result run(std::string word, std::vector<std::string> args) {
    std::ostringstream out, err;
    Err e = RunCommand(word, args, Streams{out, err});
    int code = ExitStatus(e, err);
    return {code, out.str(), err.str()};
  }
  fs::path home;
};

// Exit code 2 stands for an option error, whose usage goes to err without an "error:" line; 0 also
// covers "-h" after a command; 1 is any other failure. The cases are refused by their arguments or
// by a missing file, so they also pin which check comes first.
TEST_F(CommandTest, DispatchUsageErrorsAndExitCodes) {
  struct Case {
    std::string word;
    std::vector<std::string> args;
    int code;
    std::string out;  // substring; empty: nothing written
    std::string err;  // substring of standard error
  };
  // Command names are matched with their case, so "Run" is unknown. For reset-admin-password,
  // parsing stops at "alice", which leaves three positional words where one is wanted and gives
  // the usage error. An unset redundancy is a plain answer for status (0) but a failure for
  // switchover (1).
  const Case cases[] = {
      {"help", {}, 0, "Kelvanor\n\nUsage:\n", ""},
      {"-h", {}, 0, "Kelvanor\n\nUsage:\n", ""},
      {"--help", {}, 0, "Kelvanor\n\nUsage:\n", ""},
      {"frobnicate", {}, 1, "", "error: unknown command \"frobnicate\"\n"},
      {"Run", {}, 1, "", "error: unknown command \"Run\""},
      {"reset-admin-password",
       {"alice", "--config", "x.yaml"},
       1,
       "",
       "error: usage: tolvane reset-admin-password <user>\n"},
      {"audit", {}, 1, "", "error: usage: tolvane audit verify [--config <path>]\n"},
      {"audit", {"check"}, 1, "", "error: usage: tolvane audit verify [--config <path>]\n"},
      {"export",
       {"a.zip", "b.zip"},
       1,
       "",
       "error: usage: tolvane export [--config <path>] [--machines] <file>\n"},
      {"import",
       {"--apply", "a.zip", "b.zip"},
       1,
       "",
       "error: usage: tolvane import [--config <path>] [--apply] <file>\n"},
      // The file is read before the database is opened (none is reachable here).
      {"import", {"--apply", "missing.zip"}, 1, "", "error: read missing.zip: "},
      {"restore",
       {"--yes"},
       1,
       "",
       "error: usage: tolvane restore [--config <path>] --yes <backup folder>\n"},
      {"restore",
       {"/backups/b1"},
       1,
       "",
       "error: restore replaces the whole database with the backup: add --yes to confirm\n"},
      {"install-db",
       {"--frob"},
       2,
       "",
       "flag provided but not defined: -frob\nUsage of install-db:\n"},
      {"redundancy",
       {},
       1,
       "Usage:\n  tolvane redundancy setup-primary --name A",
       "error: missing redundancy command\n"},
      {"redundancy",
       {"statu"},
       1,
       "Show both servers\n",
       "error: unknown redundancy command \"statu\"\n"},
      {"redundancy",
       {"status", "--frob"},
       2,
       "",
       "flag provided but not defined: -frob\nUsage of redundancy status:\n"},
      {"redundancy", {"status"}, 0, "Redundancy is not set up on this server.\n", ""},
      {"redundancy", {"switchover"}, 1, "", "error: redundancy is not set up on this server\n"},
      {"redundancy",
       {"setup-standby", "--name", "B", "--config", "/nonexistent/x.yaml"},
       1,
       "",
       "error: this replaces this server's database with a copy of the primary's: stop the "
       "Kelvanor service (Tolvane) (systemctl stop tolvane), then run again with --yes\n"},
      {"redundancy",
       {"setup-standby", "--yes", "--name", "B", "--code", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
       1,
       "",
       "error: --name and --code (from setup-primary) are required\n"},
      {"redundancy", {"setup-primary"}, 1, "", "error: --name is required\n"},
      {"redundancy",
       {"setup-primary", "--name", "A", "--partner", "ftp://10.0.0.2"},
       1,
       "",
       "error: \"ftp://10.0.0.2\" is not an address like http://192.168.10.2:8080\n"},
      {"redundancy",
       {"setup-primary", "--name", "A", "--partner", "http://10.0.0.2:8080", "--sync-partner",
        "http://pc-b.local:8080"},
       1,
       "",
       "error: \"http://pc-b.local:8080\": the address for the database link must be an IP "
       "address (it is written into pg_hba.conf)\n"},
      {"update-run", {}, 1, "", "error: update-run: --installer and --dir are required\n"},
      {"update-run",
       {"--bogus"},
       2,
       "",
       "flag provided but not defined: -bogus\nUsage of update-run:\n"},
      {"migrate", {"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of migrate:\n"},
      {"migrate", {"-h"}, 0, "", "Usage of migrate:\n  -config string"},
      {"audit", {"verify", "--nope"}, 2, "", "Usage of audit verify:"},
      {"service",
       {},
       1,
       "",
       "error: usage: tolvane service install|update|uninstall|start|stop|check-ports\n"},
      {"service",
       {"--config", "x.yaml", "install"},
       1,
       "",
       "error: unknown service action \"--config\"\n"},
      {"service", {"frob"}, 1, "", "error: unknown service action \"frob\"\n"},
      {"service", {"install", "--nope"}, 2, "", "Usage of service:"},
  };
  for (const Case& c : cases) {
    result r = run(c.word, c.args);
    const std::string what = c.word + (c.args.empty() ? "" : " " + c.args[0]);
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
    // HasSubstr("") would match any text, so an empty expectation has to be compared exactly to
    // prove that nothing was written.
    if (c.out.empty())
      EXPECT_EQ(r.out, "") << what;
    else
      EXPECT_THAT(r.out, HasSubstr(c.out)) << what;
    // Here an empty expectation does match anything: those cases leave the error stream unchecked.
    EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
  }
  // A file that is no project is refused before the database is opened.
  std::ofstream(home / "notes.zip") << "not a zip at all";
  // The temporary stream above closes at the end of its statement, so the text is on disk before
  // import reads it.
  result notProject = run("import", {(home / "notes.zip").string()});
  EXPECT_EQ(notProject.code, 1);
  EXPECT_EQ(notProject.err,
            "error: VALIDATION_FAILED: This is not a Kelvanor project file (zip).\n");
  EXPECT_EQ(notProject.out, "");

  // An unknown command shows the usage before the error.
  result r = run("frobnicate", {});
  EXPECT_TRUE(r.err.starts_with("Kelvanor\n\nUsage:\n")) << r.err;
}

TEST(Redundancy, AddressesAndTheLocalListener) {
  // All trailing slashes go, not just one. The host name pc-b is accepted because the IP address
  // rule applies to the last address, which here is the sync one.
  auto both = partnerURLs("http://pc-b:8080/", "http://10.9.0.2:8080//");
  ASSERT_TRUE(both) << both.err().Text();
  EXPECT_EQ(*both, (std::vector<std::string>{"http://pc-b:8080", "http://10.9.0.2:8080"}));
  // Without a partner address the sync address stands alone in the list, and a bracketed IPv6
  // address passes the IP address rule.
  auto syncOnly = partnerURLs("", "https://[fd00::2]:8443");
  ASSERT_TRUE(syncOnly) << syncOnly.err().Text();
  EXPECT_EQ(*syncOnly, std::vector<std::string>{"https://[fd00::2]:8443"});
  EXPECT_EQ(partnerURLs("", "").err().Text(), "--partner is required");
  EXPECT_EQ(partnerURLs("10.0.0.2:8080", "").err().Text(),
            "\"10.0.0.2:8080\" is not an address like http://192.168.10.2:8080");
  for (auto [listen, want] : {std::pair{"0.0.0.0:8080", "127.0.0.1:8080"},
                              {"[::]:8080", "127.0.0.1:8080"},
                              {":8080", "127.0.0.1:8080"},
                              {"[fe80::1]:8080", "[fe80::1]:8080"},
                              {"10.0.0.5:80", "10.0.0.5:80"},
                              {"pc-a", "pc-a"}})
    EXPECT_EQ(localAddr(listen), want) << listen;
}

// This server and its partner both point to port 9 on loopback, where nothing is expected to
// listen. Status must report both as unreachable and still exit with 0, since showing the state is
// its whole job.
TEST_F(CommandTest, RedundancyStatusShowsBothServers) {
  std::ofstream(home / "pair.yaml")
      << "redundancy:\n  enabled: true\n  serverName: A\n  partnerURLs:\n"
         "    - http://127.0.0.1:9/\n  secret: 0123456789abcdef0123456789abcdef\n"
         "  replicationPassword: r\nhttp:\n  listen: 127.0.0.1:9\n"
         "database:\n  url: postgres://tolvane:pw@127.0.0.1:9/tolvane\n"
         "auth:\n  jwtSecret: 0123456789abcdef0123456789abcdef0123\n";
  result r = run("redundancy", {"status", "--config", (home / "pair.yaml").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  // The address is printed without the trailing slash of the file and padded to 32 columns: 18
  // characters and 14 blanks. The text after the bracket is left open because the reason depends
  // on how the connection fails.
  const std::string line = fmt::format("  {:<32} not reachable (", "http://127.0.0.1:9");
  EXPECT_TRUE(r.out.starts_with("This server:\n" + line)) << r.out;
  EXPECT_THAT(r.out, HasSubstr(")\nPartner:\n" + line)) << r.out;
}

TEST_F(CommandTest, InstallDBRefusesARemoteDatabaseBeforeMakingAnything) {
  ::setenv("TOLVANE_DATABASE_URL", "postgres://tolvane:pw@10.0.0.5:5432/tolvane", 1);
  // The address comes from the environment variable, which is removed right after the run so that
  // later tests in this process do not see it.
  result r = run("install-db", {"--service", "", "--pgdata", (home / "pgdata").string()});
  ::unsetenv("TOLVANE_DATABASE_URL");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: database.url points to 10.0.0.5; install-db only sets up the bundled local "
            "PostgreSQL\n");
  // The error text alone would not show when the refusal happened; neither the cluster folder nor
  // the password file may exist.
  EXPECT_FALSE(fs::exists(home / "pgdata"));
  EXPECT_FALSE(fs::exists(home / "pgsuper.pwd"));
}

TEST_F(CommandTest, VersionPrintsTheBuildStamp) {
  result r = run("version", {});
  EXPECT_EQ(r.code, 0);
  // MatchesRegex has to match the whole output, so extra text before or after the stamp fails too.
  EXPECT_THAT(r.out, MatchesRegex("tolvane [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit [0-9a-f]{7}, built "
                                  "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\\)\n"));
}

TEST_F(CommandTest, ServiceActionsWithoutSystemdSaySo) {
  // This folder exists when systemd is the running init system. The install would then not stop at
  // the message checked here.
  if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs this system";
  result r = run("service", {"install", "--config", "kel.yaml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: service install: systemd is not running on this computer"));
  // The relative path given must come back as an absolute one, so that the suggested command works
  // from any folder.
  EXPECT_THAT(r.err, HasSubstr("tolvane service run --config " +
                               (fs::current_path() / "kel.yaml").string()));
}

// Ports held open on 127.0.0.1 for the port check.
struct held {
  int fd = -1;
  int port = 0;
  // Port 0, left by the zeroed address, lets the system pick a free port; getsockname then reads
  // back which one it was. Fixed numbers could clash with programs already running.
  held() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    // Goes in as the size of the buffer and comes back as the size of the address, so it must be
    // set before the call.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  // The object owns its descriptor and frees the port here. It must not be copied, as both copies
  // would close the same number.
  ~held() { ::close(fd); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST_F(CommandTest, CheckPortsNamesEveryBusyPort) {
  // Held until the test ends, so the three ports stay busy through all the cases.
  held web, https, db;
  struct Case {
    std::string name;
    std::string listen, tlsListen, certFile, dbHost;
    std::vector<std::string> busy;
  };
  // The second case still names a busy HTTPS address, but with certificate files it must not be
  // reported. In the last case the database port is busy on this machine, yet the host is another
  // one, so it does not count; port 0 for the web UI can never be busy.
  const Case cases[] = {
      {"all three busy",
       web.addr(),
       https.addr(),
       "",
       "127.0.0.1",
       {"port " + std::to_string(web.port) + " for the web UI (http.listen)",
        "port " + std::to_string(https.port) + " for HTTPS (http.tlsListen)",
        "port " + std::to_string(db.port) + " for the database (Tolvane-DB)"}},
      {"certificate files: no HTTPS port",
       web.addr(),
       https.addr(),
       "server.crt",
       "localhost",
       {"port " + std::to_string(web.port) + " for the web UI (http.listen)",
        "port " + std::to_string(db.port) + " for the database (Tolvane-DB)"}},
      {"database elsewhere", "127.0.0.1:0", "", "", "db.example", {}},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::Generate();
    cfg.HTTP.Listen = c.listen;
    cfg.HTTP.TLSListen = c.tlsListen;
    cfg.HTTP.CertFile = c.certFile;
    // Set or left empty together with the certificate, so the configuration holds either both
    // files or neither.
    cfg.HTTP.KeyFile = c.certFile.empty() ? "" : "server.key";
    cfg.Database.URL =
        "postgres://tolvane:pw@" + c.dbHost + ":" + std::to_string(db.port) + "/tolvane";
    const std::string path = (home / "config.yaml").string();
    // Save returns an Err, which is false on success.
    ASSERT_FALSE(config::Save(path, cfg)) << c.name;
    std::ostringstream out;
    Err e = CheckPorts(path, out);
    if (c.busy.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
      EXPECT_EQ(out.str(), "Ports free.\n");
      continue;
    }
    std::string joined;
    // Puts " and " between any two entries, so three busy ports read "a and b and c", in the order
    // web UI, HTTPS, database.
    for (const std::string& b : c.busy) joined += (joined.empty() ? "" : " and ") + b;
    EXPECT_EQ(e.Text(), "another program is using " + joined +
                            ". Stop that program (ss -ltnp shows its process ID), or change the "
                            "port in " +
                            path + ", then run the setup again")
        << c.name;
  }
  // A missing file is not made by the check.
  std::ostringstream out;
  (void)CheckPorts((home / "none.yaml").string(), out);
  // The result above is dropped on purpose; what counts is that looking at a missing configuration
  // leaves the folder as it was.
  EXPECT_FALSE(fs::exists(home / "none.yaml"));
}

}  // namespace
}  // namespace kel::cli
