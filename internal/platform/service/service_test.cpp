/*
 * Checks the service host with real signals sent to the test process, and the systemd wrapper
 * against a small shell script that takes the place of systemctl. The signal tests rely on the
 * mask being set before any helper thread starts, so a signal stays pending until the host reads
 * it. The systemd tests run in a temporary directory that holds the unit files, the directory
 * whose presence means systemd is running, and a log of the script's arguments. Results are judged
 * by the unit files' text and by that log, which grows through a test and so also shows the order
 * of calls.
 */
#include "internal/platform/service/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kel::platform::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(SignalSet, ReadsBlockedSignalsAndWakesOnClose) {
  auto s = SignalSet::Open({SIGUSR1, SIGUSR2});
  ASSERT_TRUE(s) << s.err().Text();
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  EXPECT_EQ((*s)->Wait(), SIGUSR2);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  EXPECT_EQ((*s)->Wait(), SIGUSR1);
  // It makes no difference whether Close runs before or during the Wait below, because the wake-up
  // stays set once it is given.
  std::thread closer([&] { (*s)->Close(); });
  EXPECT_EQ((*s)->Wait(), 0);
  closer.join();
  // A signal left unread is discarded when the set goes, not delivered.
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  s->reset();
  // The default action of SIGUSR1 ends the process, so merely getting here is the check.
  SUCCEED();
}

// Sends itself a signal from a thread started inside Start, so the sender shares the
// blocked mask and the signal reaches the host.
class FakeProgram final : public Program {
 public:
  explicit FakeProgram(int sig) : sig_(sig) {}
  ~FakeProgram() override {
    // A std::thread destroyed while still joinable terminates the process, so the sender is joined
    // first.
    if (t_.joinable()) t_.join();
  }
  Err Start() override {
    started++;
    // With 0 no thread is made. Otherwise the signal may arrive before the host waits; being
    // blocked, it stays pending until then.
    if (sig_ != 0) t_ = std::thread([this] { ::kill(::getpid(), sig_); });
    return startErr;
  }
  Err Stop() override {
    stopped++;
    // A non-empty result lets the test see that RunForeground hands on what Stop returned, and not
    // just any success.
    return Err::New("stop result");
  }
  Err Shutdown() override {
    shutdowns++;
    return {};
  }
  Err startErr;
  int started = 0, stopped = 0, shutdowns = 0;

 private:
  int sig_;
  std::thread t_;
};

TEST(RunForeground, StopSignalsStopAndShutdownSignalsShutDown) {
  struct Case {
    int sig;
    int stops, shutdowns;
    std::string err;
  };
  const Case cases[] = {
      {SIGTERM, 1, 0, "stop result"},
      {SIGINT, 1, 0, "stop result"},
      {SIGPWR, 0, 1, ""},
  };
  for (const Case& c : cases) {
    // A new program for each case starts the counters at 0, and its destructor joins the sender
    // before the next case begins.
    FakeProgram p(c.sig);
    Err e = RunForeground(p);
    EXPECT_EQ(p.started, 1) << c.sig;
    EXPECT_EQ(p.stopped, c.stops) << c.sig;
    EXPECT_EQ(p.shutdowns, c.shutdowns) << c.sig;
    EXPECT_EQ(e.Text(), c.err) << c.sig;
  }
}

// Nothing sends a signal here, so a host that went on to wait after the failed Start would hang
// instead of failing an expectation.
TEST(RunForeground, StartErrorIsReturnedWithoutStop) {
  FakeProgram p(0);  // sends nothing
  p.startErr = Err::New("cannot start");
  EXPECT_EQ(RunForeground(p).Text(), "cannot start");
  EXPECT_EQ(p.stopped, 0);
}

TEST(QuoteExecArg, QuotesWhatSystemdWouldSplitOrExpand) {
  struct Case {
    std::string in, want;
  };
  // The last case matters because an unquoted empty argument would vanish from the command line.
  const Case cases[] = {
      {"/usr/bin/tolvane", "/usr/bin/tolvane"},
      {"--config", "--config"},
      {"/srv/my plant/config.yaml", "\"/srv/my plant/config.yaml\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"$HOME", "\"$$HOME\""},
      {"100%", "\"100%%\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteExecArg(c.in), c.want) << c.in;
}

Definition def() {
  Definition d;
  d.name = "Tolvane";
  d.displayName = "Kelvanor";
  d.description = "Reads machine data and serves the Kelvanor web UI.";
  d.program = "/opt/kel/tolvane";
  // The space in the path makes the unit file show a quoted word next to plain ones.
  d.args = {"service", "run", "--config", "/srv/kel home/config.yaml"};
  return d;
}

TEST(Systemd, UnitFileHoldsTheDefinition) {
  Definition d = def();
  d.dependencies = {"Tolvane-DB"};
  const std::string u = Systemd::UnitFile(d);
  EXPECT_THAT(u, HasSubstr("# Reads machine data and serves the Kelvanor web UI.\n[Unit]\n"));
  EXPECT_THAT(u, HasSubstr("Description=Kelvanor\n"));
  // delayedStart is true by default, so the network target comes first and the dependency follows
  // in the same After= line.
  EXPECT_THAT(u, HasSubstr("After=network-online.target Tolvane-DB.service\n"));
  EXPECT_THAT(u, HasSubstr("Requires=Tolvane-DB.service\n"));
  EXPECT_THAT(u, HasSubstr("ExecStart=/opt/kel/tolvane service run --config \"/srv/kel "
                           "home/config.yaml\"\n"));
  EXPECT_THAT(u, HasSubstr("Restart=on-failure\nRestartSec=10\n"));
  EXPECT_THAT(u, HasSubstr("[Install]\nWantedBy=multi-user.target\n"));
  EXPECT_EQ(Systemd::UnitName("Tolvane"), "tolvane.service");
}

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir = fs::temp_directory_path() /
          ("kel-systemd-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that never reached TearDown may have left under the same name.
    fs::remove_all(dir);
    fs::create_directories(dir / "units");
    fs::create_directories(dir / "run");
    log = (dir / "calls.log").string();
    const std::string script = (dir / "systemctl").string();
    {
      std::ofstream f(script);
      // Records its words; "fail" in them makes it fail with a message.
      f << "#!/bin/sh\necho \"$*\" >> '" << log << "'\n"
        << "case \"$*\" in *fail*) echo 'Unit fail.service not found.' >&2; exit 5;; esac\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    opt = {.unitDir = (dir / "units").string(),
           .systemctl = script,
           .runtimeDir = (dir / "run").string()};
  }
  void TearDown() override { fs::remove_all(dir); }
  // Gives everything logged since SetUp, one line per call; a log that does not exist yet reads as
  // an empty string.
  std::string calls() const {
    std::ifstream f(log);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  fs::path dir;
  std::string log;
  SystemdOptions opt;
};

TEST_F(SystemdTest, InstallUpdateUninstall) {
  Systemd sd(opt);
  ASSERT_TRUE(sd.Present());
  ASSERT_FALSE(sd.Install(def())) << "install";
  EXPECT_TRUE(Is(sd.Install(def()), ErrServiceExists()));
  // Still two lines after two Installs: the refused one returned before it ran systemctl.
  EXPECT_EQ(calls(), "daemon-reload\nenable tolvane.service\n");

  // A line added by the administrator survives an update; ExecStart moves.
  const std::string unit = sd.UnitPath("Tolvane");
  {
    std::ifstream in(unit);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::ofstream out(unit);
    // This adds a second [Service] section. The managed keys are still found in the first one, so
    // the update has to leave this block alone.
    out << text << "\n[Service]\nEnvironment=TZ=Europe/Berlin\n";
  }
  Definition moved = def();
  moved.program = "/opt/kel2/tolvane";
  moved.args = {"service", "run", "--config", "/etc/kel.yaml"};
  ASSERT_FALSE(sd.Update(moved));
  // Opened only after Update, which replaces the file by renaming a new one over it; a stream
  // opened earlier would still read the old content.
  std::ifstream in(unit);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, HasSubstr("ExecStart=/opt/kel2/tolvane service run --config /etc/kel.yaml\n"));
  EXPECT_THAT(text, HasSubstr("Environment=TZ=Europe/Berlin"));
  // The new path contains "/opt/kel2/", so it cannot match the old path by accident.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("/opt/kel/tolvane")));

  ASSERT_FALSE(sd.Start("Tolvane"));
  ASSERT_FALSE(sd.Restart("Tolvane"));
  ASSERT_FALSE(sd.Uninstall("Tolvane"));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_THAT(calls(), HasSubstr("start tolvane.service\nrestart tolvane.service\nstop "
                                 "tolvane.service\ndisable tolvane.service\ndaemon-reload\n"));
  // With the unit file gone, both calls are refused before systemctl is run.
  EXPECT_TRUE(Is(sd.Stop("Tolvane"), ErrNoService()));
  EXPECT_TRUE(Is(sd.Update(def()), ErrNoService()));
}

TEST_F(SystemdTest, RefusalsNameTheirCause) {
  Systemd absent(SystemdOptions{.unitDir = opt.unitDir,
                                .systemctl = opt.systemctl,
                                .runtimeDir = (dir / "missing").string()});
  EXPECT_FALSE(absent.Present());
  EXPECT_TRUE(Is(absent.Install(def()), ErrNoSystemd()));
  // No unit is installed here either, so this also fixes the order of the checks: a missing
  // systemd is reported before a missing service.
  EXPECT_TRUE(Is(absent.Start("Tolvane"), ErrNoSystemd()));

  Systemd sd(opt);
  Definition d = def();
  d.name = "fail";
  // An empty unit file is enough to pass the existence check, so Start reaches the script, where
  // "fail.service" matches the failing pattern.
  ASSERT_FALSE(std::ofstream(sd.UnitPath("fail")).fail());
  Err e = sd.Start("fail");
  // The message begins with the script's full path, which varies by run, so only the part after it
  // is compared.
  EXPECT_THAT(e.Text(),
              HasSubstr("start fail.service: Unit fail.service not found. (exit status 5)"));
}

}  // namespace
}  // namespace kel::platform::service
