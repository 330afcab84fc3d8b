// The notice of failed backups: one per run of failures, through the notifier's rules.
#include "internal/app/backups.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/backup/backup.hpp"
#include "internal/notify/notify.hpp"

namespace kel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a backup runner into failure, success and failure again, and counts the mails that come
// out of the notifier at the other end. The runner's OnFail feeds the notifier, whose loop runs on
// its own thread under a manual clock, and the cloud callback collects subjects and texts. The
// flag dumpThere decides whether a run finds its dump tool, so each outcome is chosen just before
// the call to Now.
TEST(BackupFailNotice, OnePerRunOfFailures) {
  core::ManualClock clock;
  auto n = notify::Notifier::New(
      core::Logger(), [] { return "Plant A"; }, clock);
  // Guards both lists, since mails are collected while the notifier's loop runs on a second thread
  // and the test reads them from this one.
  std::mutex mu;
  std::vector<std::string> subjects, texts;
  n->SetCloud([&](const core::Context&, std::string_view, const std::vector<std::string>&,
                  std::string_view subject, std::string_view text,
                  const std::vector<notify::Attachment>&, const notify::Card*) -> kel::Err {
    std::lock_guard lk(mu);
    subjects.emplace_back(subject);
    texts.emplace_back(text);
    return {};
  });
  notify::Config c;
  c.via = "tolvane";
  notify::Rule r;
  r.name = "ops";
  r.enabled = true;
  r.channel = "email";
  r.to = {"ops@example.com"};
  r.maxPriority = 4;
  r.events = {"system"};
  c.rules = {r};
  n->SetConfig(c);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread loop([&n, ctx = ctx] { n->Run(ctx); });
  auto sent = [&] {
    std::lock_guard lk(mu);
    return subjects.size();
  };
  // Lets the notifier's loop handle what is queued.
  auto deliver = [&] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      // The count is read before the clock moves; read afterwards, it could already include the
      // tick that WaitTicks is to wait for.
      const uint64_t before = n->Ticks();
      clock.Advance(5s);
      ASSERT_TRUE(n->WaitTicks(before + 1, 10s));
    }
    std::this_thread::sleep_for(100ms);
  };

  const fs::path home =
      fs::temp_directory_path() / ("kel-failnotice-" + std::to_string(::getpid()));
  fs::create_directories(home);
  std::ofstream(home / "pg_dump")
      << "#!/bin/sh\n"
         "for a; do case \"$a\" in --file=*) f=\"${a#--file=}\";; esac; "
         "done\necho dump > \"$f\"\n";
  fs::permissions(home / "pg_dump", fs::perms(0755));
  bool dumpThere = false;
  backup::RunnerOptions o;
  o.DBURL = "postgres://u:pw@127.0.0.1:1/db";
  o.Home = home.string();
  o.Settings = [](const core::Context&) { return backup::Settings{}; };
  o.OnFail = BackupFailNotice(n.get());
  // An empty path means the tool was not found. The lambda reads dumpThere by reference, so
  // changing the flag affects the next run.
  o.Tool = [&](std::string_view, std::string_view name) {
    return name == "pg_dump" && dumpThere ? (home / "pg_dump").string() : std::string();
  };
  backup::Runner runner(std::move(o));
  const core::Context bg;

  EXPECT_FALSE(runner.Now(bg));
  EXPECT_FALSE(runner.Now(bg));
  deliver();
  EXPECT_EQ(sent(), 1u) << "two failures in a row, one notice";
  // The success between the failures ends the first run of failures; without it the third failure
  // would add no second mail.
  dumpThere = true;
  EXPECT_TRUE(runner.Now(bg));
  dumpThere = false;
  EXPECT_FALSE(runner.Now(bg));
  deliver();
  EXPECT_EQ(sent(), 2u) << "a failure after a success is told again";
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(subjects.empty());
    EXPECT_EQ(subjects[0], "[Plant A] Backup failed");
    // rfind with position 0 matches only at the start, so the text may go on after this sentence.
    EXPECT_EQ(texts[0].rfind(
                  "The Kelvanor backup could not be made: pg_dump was not found (expected in the "
                  "pgsql/bin folder next to tolvane, or on PATH). Kelvanor tries again every hour. "
                  "Check the backup folder (free space, permissions) in the backup settings, or "
                  "start a backup at once.",
                  0),
              0u)
        << texts[0];
  }
  // Run has to be told to end before the join, which would otherwise wait for a loop that keeps
  // going.
  cancel();
  loop.join();
  fs::remove_all(home);
}

}  // namespace
}  // namespace kel::app
