/*
 * Runs the update helper on real files and real child processes in a throwaway home folder, while
 * the service, health and sleep operations are replaced by functions that record or answer from
 * the fixture's members. A full install follows one path: stage a setup program, write
 * pending.json, call runHelper, then read back result.json, the setup-calls record and the saved
 * folders. Other tests call single steps directly, such as opening, copying, working out the
 * health address and polling. The last test looks from the manager's side and checks what it hands
 * to the helper. An Err is true when something failed, whereas a Result is false then, so the
 * EXPECT_FALSE lines must be read by return type.
 */
#include "internal/updates/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/updates/launch.hpp"
#include "internal/updates/manager.hpp"
#include "internal/updates/testing.hpp"

namespace kel::updates {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string instead of failing here.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The paths are built from one another, so home, dir and run must stay declared in this order. The
// operations in env capture this and write to starts and stops, which a test running several
// installs has to reset itself.
class HelperTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart: the test Files in process 4242 works in
  // "kel-updrun-4242-Files".
  fs::path home =
      fs::temp_directory_path() / ("kel-updrun-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path dir = home / "updates";
  fs::path run = dir / ".staged" / "run-1";
  fs::path app = home / "app";
  testing::KeyPair keys;
  // The same bytes serve as the staged program and as the payload of each package, so one checksum
  // fits both.
  std::string setup = readAll(KEL_FAKE_SETUP);
  std::set<std::string> answering;  // versions the "server" answers healthy with
  int starts = 0;
  std::vector<std::string> stops;
  helperEnv env;

  void SetUp() override {
    fs::create_directories(run);
    fs::create_directories(app);
    std::ofstream(app / "tolvane", std::ios::binary) << "server v1";
    // keepPrevious picks files by an ".exe" ending or the owner's execute bit. This name has no
    // ending, so without the bit there would be no program file to save.
    fs::permissions(app / "tolvane", fs::perms::owner_all);
    env.key = keys.pub;
    env.ops.stopService = [this](std::string_view verb, std::string_view s) {
      stops.push_back(std::string(verb) + " " + std::string(s));
    };
    env.ops.startServices = [this] { ++starts; };
    // The address and the limit are ignored and the text says "x", so expected messages do not
    // depend on the configuration. With answering = {"1.1.0"}, a wait for 1.2.0 fails and one for
    // 1.1.0 succeeds.
    env.ops.waitHealthy = [this](const std::string&, const std::string& v, core::Duration) {
      if (answering.count(v)) return kel::Err();
      return kel::Err::Newf("no healthy answer from x: version {} silent", v);
    };
    // This one stays the real function, so exit codes and arguments in the tests come from an
    // actual child process.
    env.ops.runSetup = runSetupFD;
    env.ops.sleep = [](core::Duration) {};
  }
  void TearDown() override { fs::remove_all(home); }

  // Built with the key pair whose public half SetUp puts into env.key; a package made with other
  // keys would not match the helper's key.
  std::string package(const std::string& version) {
    return testing::PackageBytes(
        setup, InfoJSON(testing::Complete(Info{"", version, "", 0, "", ""}, setup)), keys);
  }
  // The staged setup program as the manager unpacks it.
  std::string stage(int exitCode) {
    std::ofstream(run / "Kelvanor-Setup.exe", std::ios::binary) << setup;
    fs::permissions(run / "Kelvanor-Setup.exe", fs::perms::owner_all);
    // The fake setup takes its exit code from this file beside it. Staging with 0 writes none and
    // does not remove an earlier one, so a caller that stages repeatedly must clear the folder
    // first.
    if (exitCode != 0) std::ofstream(run / "setup-exit") << exitCode;
    // The sum is taken from the intended bytes, not from the file, so a later change to the file
    // makes the two differ.
    return testing::Sha256Hex(setup);
  }
  // The values are pasted into the JSON without escaping, so they must hold no quotes or
  // backslashes. For to = "1.2.0" the file becomes "Kelvanor-Update-1.2.0.exe"; an empty appDir
  // means the program folder is unknown.
  void pendingFor(const std::string& to, const std::string& appDir) {
    std::ofstream(dir / "pending.json")
        << R"({"from":"1.1.0","to":")" << to << R"(","file":"Kelvanor-Update-)" << to
        << R"(.exe","at":"2026-01-01T00:00:00Z","appDir":")" << appDir << "\"}";
  }
  // Throws when there is no report, because empty text is not valid JSON; the test then fails.
  boost::json::object report() {
    return boost::json::parse(readAll(dir / "result.json")).as_object();
  }
  // One line per setup run, in order. A missing record gives an empty list, which is how the tests
  // see that nothing was run.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(run / "setup-calls");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(HelperTest, Outcomes) {
  struct Case {
    const char* name;
    int setupExit;
    bool emptySum;
    bool changed;
    bool keptPrevious;  // installed/Kelvanor-Update.exe of 1.1.0
    bool saveFiles;     // pending names the program folder
    std::set<std::string> answering;
    // The setup's own code if it ran and decided the outcome, -1 if it was refused before running,
    // -2 if it succeeded but the new version did not answer.
    int64_t exitCode;
    std::string message;  // the start, or the whole with $LOG for the log path
    // True only if the previous version really came back; the row where putting it back fails
    // expects no "rolledBack" key at all.
    bool rolledBack;
    std::vector<std::string> runs;  // setup programs run, by file name and last argument
  };
  const std::string log = (dir / "update-1.2.0.log").string();
  // Both successful rollback rows have saved program files, and only keptPrevious differs: with a
  // kept package the old setup is run again, without one the files are restored. The last row has
  // neither and so shows both reasons in its message.
  const std::vector<Case> cases = {
      {"no checksum",
       0,
       true,
       false,
       false,
       true,
       {"1.1.0", "1.2.0"},
       -1,
       "The update was not installed: the staged installer changed after it was checked: no "
       "checksum was given. Kelvanor stays on the installed version.",
       false,
       {}},
      {"changed bytes",
       0,
       false,
       true,
       false,
       true,
       {"1.1.0", "1.2.0"},
       -1,
       "The update was not installed: the staged installer changed after it was checked. "
       "Kelvanor stays on the installed version.",
       false,
       {}},
      {"setup fails, old version answers",
       2,
       false,
       false,
       false,
       true,
       {"1.1.0"},
       2,
       "The installer stopped with code 2. Kelvanor stays on the installed version. Details "
       "are in $LOG.",
       false,
       {"Kelvanor-Setup.exe /LOG=$LOG"}},
      {"success",
       0,
       false,
       false,
       false,
       true,
       {"1.2.0"},
       0,
       "",
       false,
       {"Kelvanor-Setup.exe /LOG=$LOG"}},
      {"new version silent, reinstalled",
       0,
       false,
       false,
       true,
       true,
       {"1.1.0"},
       -2,
       "Version 1.2.0 was installed but did not start properly: no healthy answer from x: "
       "version 1.2.0 silent. Version 1.1.0 was put back (its setup was run again).",
       true,
       {"Kelvanor-Setup.exe /LOG=$LOG", "Kelvanor-Setup-previous.exe /ALLOWDOWNGRADE"}},
      {"new version silent, files restored",
       0,
       false,
       false,
       false,
       true,
       {"1.1.0"},
       -2,
       "Version 1.2.0 was installed but did not start properly: no healthy answer from x: "
       "version 1.2.0 silent. Version 1.1.0 was put back (its program files were restored).",
       true,
       {"Kelvanor-Setup.exe /LOG=$LOG"}},
      {"nothing to put back",
       0,
       false,
       false,
       false,
       false,
       {},
       -2,
       "Version 1.2.0 was installed but did not start properly: no healthy answer from x: "
       "version 1.2.0 silent. Putting version 1.1.0 back failed too: reinstall: no setup of "
       "the previous version was kept; the program files were not saved before the update: "
       "the install folder is not known. Run the setup of version 1.1.0 by hand (it keeps "
       "your data).",
       false,
       {"Kelvanor-Setup.exe /LOG=$LOG"}},
  };
  // Searches from the start after each replacement, so it ends only because the log path does not
  // itself contain "$LOG".
  auto subst = [&](std::string s) {
    for (size_t at; (at = s.find("$LOG")) != std::string::npos;) s.replace(at, 4, log);
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the whole updates folder, since a row leaves setup-calls, result.json and installed
    // packages behind that would change the next row's result.
    fs::remove_all(dir);
    fs::create_directories(run);
    starts = 0;
    stops.clear();
    answering = c.answering;
    std::string sum = stage(c.setupExit);
    if (c.emptySum) sum.clear();
    // Appended after stage() computed the sum, so one extra byte is enough for a mismatch. In the
    // row without a checksum the file stays intact, and the refusal comes from the empty sum
    // alone.
    if (c.changed) std::ofstream(run / "Kelvanor-Setup.exe", std::ios::app) << "x";
    if (c.keptPrevious) {
      fs::create_directories(dir / "installed");
      std::ofstream(dir / "installed" / "Kelvanor-Update.exe", std::ios::binary)
          << package("1.1.0");
    }
    std::ofstream(dir / "Kelvanor-Update-1.2.0.exe", std::ios::binary) << package("1.2.0");
    pendingFor("1.2.0", c.saveFiles ? app.string() : "");
    // Holds for the failing rows too: a failed install is told in the report, and the returned
    // error is only about writing that report.
    ASSERT_FALSE(runHelper(env, (run / "Kelvanor-Setup.exe").string(), dir.string(), "1.2.0", sum));
    boost::json::object r = report();
    EXPECT_EQ(r.at("to").as_string(), "1.2.0");
    EXPECT_EQ(r.at("exitCode").as_int64(), c.exitCode);
    if (c.message.empty())
      EXPECT_FALSE(r.contains("message"));
    else
      EXPECT_EQ(r.at("message").as_string(), subst(c.message));
    EXPECT_EQ(r.contains("rolledBack"), c.rolledBack);
    EXPECT_TRUE(r.contains("at"));
    std::vector<std::string> ran;
    for (const std::string& l : calls()) {
      // The silent switches come first, in order.
      EXPECT_NE(l.find(" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG="), std::string::npos) << l;
      // Keeps the file name and the last argument: "Kelvanor-Setup.exe /VERYSILENT ... /LOG=p"
      // becomes "Kelvanor-Setup.exe /LOG=p". This needs a log path without spaces.
      ran.push_back(l.substr(0, l.find(' ')) + " " + l.substr(l.rfind(' ') + 1));
    }
    std::vector<std::string> want;
    for (const std::string& w : c.runs) want.push_back(subst(w));
    EXPECT_EQ(ran, want);
    EXPECT_GE(starts, 1);  // the services are started whatever happened
    // A success leaves what a later rollback needs: the package is kept as the installed one, and
    // the old program files are in "previous".
    if (c.exitCode == 0) {
      EXPECT_EQ(readAll(dir / "installed" / "Kelvanor-Update.exe"),
                readAll(dir / "Kelvanor-Update-1.2.0.exe"));
      EXPECT_TRUE(fs::exists(run / "previous" / "tolvane"));
    }
    // The row is found by its name, so a rename must be made here as well. Restoring files stops
    // just the server, once, and leaves the database service alone.
    if (std::string(c.name) == "new version silent, files restored") {
      EXPECT_EQ(stops, std::vector<std::string>{"stop Tolvane"});
    }
  }
}

// The record names 9.9.9 while 1.2.0 is installed, so it does not belong to this install and
// nothing is saved or kept. The answering set is empty, yet the result is 0: no health answer is
// required here.
TEST_F(HelperTest, ForAnotherInstallOnlyRunsAndReports) {
  const std::string sum = stage(0);
  pendingFor("9.9.9", app.string());
  // The checksum must match in either letter case. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(runHelper(env, (run / "Kelvanor-Setup.exe").string(), dir.string(), "1.2.0", upper));
  EXPECT_EQ(report().at("exitCode").as_int64(), 0);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_FALSE(fs::exists(run / "previous"));
  EXPECT_FALSE(fs::exists(dir / "installed"));
  EXPECT_EQ(starts, 1);
}

TEST_F(HelperTest, OpenForRunRefusesLinksAndFolders) {
  stage(0);
  // The link leads to a valid regular file, so the refusal can only be due to the link itself.
  fs::create_symlink(run / "Kelvanor-Setup.exe", run / "link.exe");
  EXPECT_FALSE(openForRun((run / "link.exe").string()));
  EXPECT_EQ(openForRun(run.string()).err().Text(), "open " + run.string() + ": not a regular file");
  // On success the caller owns the descriptor and has to close it.
  Result<int> fd = openForRun((run / "Kelvanor-Setup.exe").string());
  ASSERT_TRUE(fd);
  ::close(*fd);
}

TEST_F(HelperTest, Files) {
  // copyFile never overwrites.
  std::ofstream(home / "a") << "new";
  std::ofstream(home / "b") << "old";
  EXPECT_TRUE(copyFile((home / "a").string(), (home / "b").string()));
  EXPECT_EQ(readAll(home / "b"), "old");
  EXPECT_FALSE(replaceFile((home / "a").string(), (home / "b").string()));
  EXPECT_EQ(readAll(home / "b"), "new");
  // The source was written by a plain stream and has no execute bit, so mode 0700 is set by the
  // copy and not taken over from the source.
  EXPECT_EQ(fs::status(home / "b").permissions() & fs::perms::all, fs::perms::owner_all);
  // Program files: ".exe" in any case and owner-executable files; nothing else.
  std::ofstream(app / "Helper.EXE") << "x";
  std::ofstream(app / "notes.txt") << "x";
  // A folder usually has the owner's execute bit too, so this checks that the bit counts for
  // regular files only.
  fs::create_directories(app / "lib");
  ASSERT_FALSE(keepPrevious(app.string(), (run / "previous").string()));
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(run / "previous"))
    kept.insert(e.path().filename().string());
  // "Helper.EXE" is kept for its ending despite lacking the execute bit, "tolvane" for its bit
  // despite lacking the ending.
  EXPECT_EQ(kept, (std::set<std::string>{"Helper.EXE", "tolvane"}));
  // rfind with position 0 tests for a prefix; the rest of the text comes from the system and is
  // not compared.
  EXPECT_EQ(
      keepPrevious((home / "lib-none").string(), (run / "p2").string()).Text().rfind("open ", 0),
      0u);
  // A folder without program files is an error and not an empty save, so a rollback cannot later
  // count on nothing.
  fs::create_directories(home / "empty");
  EXPECT_EQ(keepPrevious((home / "empty").string(), (run / "p3").string()).Text(),
            "no program files in " + (home / "empty").string());
  EXPECT_EQ(keepInstalled(dir.string(), "").Text(), "no update file");
}

TEST_F(HelperTest, HealthAddress) {
  ::unsetenv("TOLVANE_HTTP_LISTEN");
  struct Case {
    std::string yaml;  // empty: no file
    std::string url;
  };
  const std::vector<Case> cases = {
      {"", "http://127.0.0.1:8080/api/v1/health"},
      {"http:\n  listen: \":8443\"\n  certFile: server.pem\n",
       "https://127.0.0.1:8443/api/v1/health"},
      {"http:\n  listen: \"[::1]:8080\"\n", "http://[::1]:8080/api/v1/health"},
      {"http:\n  listen: \"[::]:9000\"\n", "http://127.0.0.1:9000/api/v1/health"},
      {"http:\n  listen: \"0.0.0.0:8081\"\n", "http://127.0.0.1:8081/api/v1/health"},
      {"http:\n  listen: \"plant\"\n", "http://127.0.0.1:8080/api/v1/health"},
  };
  for (const Case& c : cases) {
    // The configuration lies in the home folder, one level above the dir passed to healthURL.
    // Removing it each time keeps one row's file from reaching the next.
    fs::remove(home / "config.yaml");
    if (!c.yaml.empty()) std::ofstream(home / "config.yaml") << c.yaml;
    EXPECT_EQ(healthURL(dir.string()), c.url) << c.yaml;
  }
  ::setenv("TOLVANE_HTTP_LISTEN", "10.1.2.3:7000", 1);
  // The file of the last row is still there, so this also shows that the environment variable wins
  // over it.
  EXPECT_EQ(healthURL(dir.string()), "http://10.1.2.3:7000/api/v1/health");
  ::unsetenv("TOLVANE_HTTP_LISTEN");
}

TEST_F(HelperTest, PollHealth) {
  testing::TinyServer srv;
  // The server reports "v1.3.0" and the caller asks for "1.3.0": a leading "v" must not count as a
  // difference.
  srv.routes["/new"] = {200, R"({"status":"ok","build":{"version":"v1.3.0"}})"};
  srv.routes["/old"] = {200, R"({"status":"ok","build":{"version":"1.2.0"}})"};
  srv.routes["/bad"] = {200, "not json"};
  core::ManualClock clock;
  // Nothing moves the manual clock yet, so this has to succeed on the first request without
  // sleeping.
  EXPECT_FALSE(pollHealth(srv.URL("/new"), "1.3.0", std::chrono::minutes(3), clock));
  struct Case {
    std::string path, err;
  };
  const std::vector<Case> cases = {
      {"/old", "version 1.2.0 answers, not 1.3.0"},
      {"/bad", "unreadable answer: "},
      {"/gone", "it answered 404 Not Found"},
  };
  for (const Case& c : cases) {
    // Read by the mover thread while this one writes it, hence atomic. It is captured by
    // reference, so the thread must be joined before the loop body ends.
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done)
        if (clock.WaitForSleepers(1, std::chrono::milliseconds(50)))
          clock.Advance(std::chrono::seconds(3));
    });
    // Time passes only through the mover, in steps of 3 seconds: after two steps the clock is at
    // 6, past the limit of 5, and polling gives up with the last reason it saw.
    kel::Err e = pollHealth(srv.URL(c.path), "1.3.0", std::chrono::seconds(5), clock);
    // Must come before join, or the mover would loop forever. Its 50 ms wait is bounded so that it
    // notices this even when nobody sleeps.
    done = true;
    mover.join();
    EXPECT_EQ(e.Text().rfind("no healthy answer from " + srv.URL(c.path) + ": " + c.err, 0), 0u)
        << e.Text();
  }
}

// The helper starts detached: launchHelper returns at once and the program runs on its own
// with its arguments.
TEST_F(HelperTest, LaunchDetached) {
  const char* inv = std::getenv("INVOCATION_ID");
  // Copied at once, because the pointer from getenv may no longer be valid after unsetenv.
  const std::string saved = inv ? inv : "";
  ::unsetenv("INVOCATION_ID");
  const fs::path prog = run / "helper";
  // copy_file keeps the permissions, so the copy can be run; it records its call in the folder it
  // lies in.
  fs::copy_file(KEL_FAKE_SETUP, prog);
  // The program's record goes through a pipe, so the read waits for the program itself.
  ASSERT_EQ(::mkfifo((run / "setup-calls").c_str(), 0600), 0);
  // Opening a pipe for writing normally blocks until a reader appears, and the reader is opened
  // only after this call. A launch that waited for the program to end would therefore hang here.
  ASSERT_FALSE(launchHelper(prog.string(), {"update-run", "--to", "1.2.0"}));
  std::ifstream in(run / "setup-calls");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "helper update-run --to 1.2.0");
  // Although the program runs detached, a failed start still has to reach the caller.
  EXPECT_EQ(launchHelper((run / "missing").string(), {}).Text().rfind("start ", 0), 0u);
  if (!saved.empty()) ::setenv("INVOCATION_ID", saved.c_str(), 1);
  EXPECT_FALSE(Executable().empty());
}

// The manager's side of an install: the staged files, pending.json and the helper's
// arguments; refusals change nothing.
TEST_F(HelperTest, ManagerInstall) {
  // Clears the fixture's own staged folder, so whatever is found under ".staged" later was made by
  // the manager.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "Kelvanor-Update-1.2.0.exe", std::ios::binary) << package("1.2.0");
  std::vector<std::string> launched;
  kel::Err launchErr;
  core::ManualClock clock;
  Options o;
  o.Dir = dir.string();
  o.Current = "1.1.0";
  o.Key = keys.pub;
  o.Clock = &clock;
  o.Executable = (app / "tolvane").string();
  // launchErr is captured by reference, so setting it between calls decides how the next launch
  // ends.
  o.Launch = [&](const std::string& program, const std::vector<std::string>& args) {
    launched = args;
    launched.insert(launched.begin(), program);
    return launchErr;
  };
  auto m = std::move(*Manager::New(o));
  m->Scan();
  EXPECT_EQ(m->Install("1.2.1").Text(), "this update is no longer available; check again");
  // A failed launch must undo everything: a leftover pending.json or installing flag would block
  // or mislead the next attempt, which succeeds below.
  launchErr = kel::Err::New("fork: no");
  EXPECT_EQ(m->Install("1.2.0").Text(), "the update could not be started: fork: no");
  EXPECT_FALSE(fs::exists(dir / "pending.json"));
  EXPECT_FALSE(m->Status().installing);
  launchErr = {};
  ASSERT_FALSE(m->Install("1.2.0"));
  // The program and nine arguments; index 3 is the value after "--installer", from which the run
  // folder is derived because its name is not known beforehand.
  ASSERT_EQ(launched.size(), 10u);
  const fs::path runDir = fs::path(launched[3]).parent_path();
  EXPECT_EQ(runDir.parent_path(), dir / ".staged");
  EXPECT_EQ(runDir.filename().string().rfind("run-", 0), 0u);
  EXPECT_EQ(launched[0], (runDir / "kelvanor-update-helper.exe").string());
  // The helper is a copy of the running program made in the run folder, so setup can replace the
  // installed file while the helper works.
  EXPECT_EQ(readAll(launched[0]), "server v1");
  EXPECT_EQ(std::vector<std::string>(launched.begin() + 1, launched.end()),
            (std::vector<std::string>{
                "update-run", "--installer", (runDir / "Kelvanor-Setup.exe").string(), "--dir",
                dir.string(), "--to", "1.2.0", "--sha256", testing::Sha256Hex(setup)}));
  EXPECT_EQ(readAll(runDir / "Kelvanor-Setup.exe"), setup);
  EXPECT_EQ(fs::status(dir / ".staged").permissions() & fs::perms::all, fs::perms::owner_all);
  boost::json::object p = boost::json::parse(readAll(dir / "pending.json")).as_object();
  EXPECT_EQ(p.at("from").as_string(), "1.1.0");
  EXPECT_EQ(p.at("to").as_string(), "1.2.0");
  EXPECT_EQ(p.at("file").as_string(), "Kelvanor-Update-1.2.0.exe");
  EXPECT_EQ(p.at("appDir").as_string(), app.string());
  Status s = m->Status();
  EXPECT_TRUE(s.installing);
  EXPECT_EQ(s.target, "1.2.0");
  EXPECT_EQ(m->Install("1.2.0").Text(), "an update is already being installed");
  // The helper's report of a failure settles the install.
  std::ofstream(dir / "result.json")
      << R"({"to":"1.2.0","exitCode":2,"message":"The installer stopped with code 2."})";
  // Nothing but Status() is called after the report appears, so reading the status is what picks
  // it up and ends the install.
  s = m->Status();
  EXPECT_FALSE(s.installing);
  ASSERT_TRUE(s.last);
  EXPECT_FALSE(s.last->ok);
  EXPECT_EQ(s.last->message, "The installer stopped with code 2.");
}

}  // namespace
}  // namespace kel::updates
