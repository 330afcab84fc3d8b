/*
 * Checks the /proc parsers on literal text, then the source built on them, first over a scratch
 * folder and then on the running machine. The parser tests are tables: each case gives a text,
 * whether it should parse, and the figures expected. Wanted values are compared only when parsing
 * should succeed, since a failed parse returns no value to read. The scratch-folder test fixes the
 * tick rate and boot time, so its figures are exact, while the live test can only assert ranges.
 */
#include "internal/sysinfo/procsource.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/sysinfo/testdir.hpp"

namespace kel::sysinfo {
namespace {

using namespace std::chrono_literals;

// In the full line, user is 1000+200 = 1200 ticks = 12 s, idle is 4000+500 = 4500 ticks = 45 s,
// and kernel is 300+60+70 plus those 4500 = 4930 ticks = 49.3 s. The last three numbers of the
// line add to none of them.
TEST(ParseProcStat, Lines) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    CPUTimes want;
    int64_t btime;
  };
  // Ticks at 100 per second: user+nice, idle+iowait, system+irq+softirq+idle+iowait.
  const Case cases[] = {
      {"full line",
       "cpu  1000 200 300 4000 500 60 70 80 90 10\ncpu0 1 2 3 4\nintr 1 2\nbtime 1767225600\n",
       true, CPUTimes{45s, 49300ms, 12s}, 1767225600},
      {"old kernel with four fields", "cpu 100 0 100 800\n", true, CPUTimes{8s, 9s, 1s}, 0},
      {"cpu line not first", "intr 5\ncpu  100 0 100 800 0 0 0\n", true, CPUTimes{8s, 9s, 1s}, 0},
      {"per-processor lines only", "cpu0 1 2 3 4\n", false, {}, 0},
      {"too few fields", "cpu  1 2 3\n", false, {}, 0},
      {"not a number", "cpu  1 2 x 4\n", false, {}, 0},
      {"negative", "cpu  1 2 -3 4\n", false, {}, 0},
      {"empty", "", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1 so that the cases expecting 0 prove the parser itself writes 0 when there is no
    // btime line.
    int64_t btime = -1;
    std::optional<CPUTimes> t = ParseProcStat(c.text, 100, &btime);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->idle, c.want.idle);
    EXPECT_EQ(t->kernel, c.want.kernel);
    EXPECT_EQ(t->user, c.want.user);
    EXPECT_EQ(btime, c.btime);
  }
}

TEST(ParsePidStat, Lines) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    PidStat want;
  };
  // Filler for the fields after the ones under test. The "cut short" case goes without it and ends
  // right after stime, before the start time, so it must fail.
  const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  auto line = [&](const std::string& head) { return head + tail; };
  // In the plain line utime is field 14, stime 15 and the start time 22. The name may itself hold
  // blanks and parentheses, so it runs from the first opening parenthesis to the last closing one:
  // "(a) b (c))" gives "a) b (c)". Splitting at blanks would shift every later field.
  const Case cases[] = {
      {"plain",
       line("4242 (postgres) S 4000 4242 4242 0 -1 4194560 100 0 0 0 350 120 0 0 20 0 1 0 98765 "
            "1000 10"),
       true,
       {4242, 4000, "postgres", 350, 120, 98765}},
      {"name with blanks and parentheses",
       line("77 (a) b (c)) R 1 77 77 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 1234 10 10"),
       true,
       {77, 1, "a) b (c)", 5, 6, 1234}},
      {"empty name",
       line("9 () S 1 9 9 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 1 1"),
       true,
       {9, 1, "", 1, 2, 3}},
      {"cut short", "4242 (postgres) S 4000 4242 4242 0 -1 4194560 100 0 0 0 350 120\n", false, {}},
      {"no parentheses", line("4242 postgres S 4000"), false, {}},
      {"bad pid", line("42x (p) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 3 1 1"), false, {}},
      {"bad utime", line("42 (p) S 1 1 1 0 -1 0 0 0 0 0 zz 2 0 0 20 0 1 0 3 1 1"), false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PidStat> st = ParsePidStat(c.text);
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(st->pid, c.want.pid);
    EXPECT_EQ(st->ppid, c.want.ppid);
    EXPECT_EQ(st->name, c.want.name);
    EXPECT_EQ(st->utime, c.want.utime);
    EXPECT_EQ(st->stime, c.want.stime);
    EXPECT_EQ(st->startTicks, c.want.startTicks);
  }
}

TEST(ParseMeminfo, Lines) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    uint64_t total, avail;
  };
  // Values in kB are multiplied by 1024: 600 kB gives 614400. Without MemAvailable the sum is
  // 100+50+250 = 400 kB, or 409600 bytes. The overflow case has twenty digits, more than 64 bits
  // can hold, and must fail rather than wrap.
  const Case cases[] = {
      {"available", "MemTotal:  1000 kB\nMemFree: 100 kB\nMemAvailable:   600 kB\n", true, 1024000,
       614400},
      {"old kernel", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n", true,
       1024000, 409600},
      {"available above total is capped", "MemTotal: 10 kB\nMemAvailable: 20 kB\n", true, 10240,
       10240},
      {"no total", "MemFree: 100 kB\nMemAvailable: 600 kB\n", false, 0, 0},
      {"nothing available known", "MemTotal: 10 kB\n", false, 0, 0},
      {"prefix is not the key", "MemTotalX: 10 kB\nMemAvailable: 5 kB\n", false, 0, 0},
      {"garbage value", "MemTotal: lots kB\nMemAvailable: 5 kB\n", false, 0, 0},
      {"overflow", "MemTotal: 99999999999999999999 kB\nMemAvailable: 5 kB\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Memory> m = ParseMeminfo(c.text);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m->totalBytes, c.total);
    EXPECT_EQ(m->availableBytes, c.avail);
  }
}

TEST(ParsePrivateMemory, Lines) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // RssAnon wins over VmRSS when both are there: 300+20 = 320 kB, with shared memory left out.
  // Swap is added to the VmRSS fallback too, 900+100 = 1000 kB.
  const Case cases[] = {
      {"VmRSS: 900 kB\nRssAnon: 300 kB\nRssShmem: 500 kB\nVmSwap: 20 kB\n", 320u * 1024},
      {"VmRSS: 900 kB\n", 900u * 1024},
      {"VmRSS: 900 kB\nVmSwap: 100 kB\n", 1000u * 1024},
      {"Name: x\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePrivateMemory(c.text), c.want) << c.text;
}

// The whole source over a made-up /proc tree.
TEST(ProcSource, ReadsProcTree) {
  TestDir dir;
  dir.Write("stat", "cpu  100 0 100 800 0 0 0 0 0 0\nbtime 1767225600\n");
  dir.Write("meminfo", "MemTotal: 2048 kB\nMemAvailable: 512 kB\n");
  dir.Write("uptime", "3600.75 7000.00\n");
  // At 100 ticks per second, 250+50 ticks give 3 s of CPU time, and a start of 500 ticks means 5 s
  // after boot.
  dir.Write("10/stat", "10 (tolvane) S 1 10 10 0 -1 0 0 0 0 0 250 50 0 0 20 0 4 0 500 1 1\n");
  dir.Write("10/status", "Name: tolvane\nRssAnon: 4096 kB\nVmSwap: 0 kB\n");
  // Process 11 gets no status file, so it is listed but its memory reads as none.
  dir.Write("11/stat", "11 (postgres) S 1 11 11 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 700 1 1\n");
  dir.Write("12/stat", "garbage\n");
  dir.Write("self/status", "RssAnon: 2048 kB\n");
  // Creates a folder whose name is not a number, which the process list must pass over, as it must
  // "self".
  dir.Write("sys/x", "");

  // The explicit 100 keeps the expected times independent of the tick rate of the machine running
  // the test.
  std::unique_ptr<SystemSource> src = NewProcSource({dir.Path().string(), 100});
  std::optional<CPUTimes> t = src->SystemTimes();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kernel, 9s);
  std::optional<Memory> m = src->PhysicalMemory();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->totalBytes, 2048u * 1024);
  EXPECT_EQ(m->availableBytes, 512u * 1024);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(src->Uptime()).count(), 3600750);

  std::optional<std::vector<ProcEntry>> list = src->Processes();
  ASSERT_TRUE(list);
  // Collected in a map so that the order in which the folder is listed does not matter.
  std::map<int64_t, std::string> names;
  for (const ProcEntry& e : *list) names[e.pid] = e.name;
  EXPECT_EQ(names, (std::map<int64_t, std::string>{{10, "tolvane"}, {11, "postgres"}}))
      << "non-numeric folders and unreadable stat files are left out";

  std::optional<ProcTimes> pt = src->ProcessTimes(10);
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->cpu, 3s);
  // The start is the btime of the stat file plus the process's start ticks, so this needs both
  // files to be read.
  EXPECT_EQ(pt->start, WallTime(std::chrono::seconds(1767225600 + 5)));
  EXPECT_EQ(src->ProcessMemory(10), 4096u * 1024);
  EXPECT_EQ(src->ProcessMemory(11), std::nullopt);
  EXPECT_FALSE(src->ProcessTimes(99));
  EXPECT_EQ(src->SelfMemory(), 2048u * 1024);
  // 2048 kB from self/status is 2 MiB.
  EXPECT_EQ(MemMB(*src), 2.0);
}

TEST(ProcSource, LocalMachine) {
  SystemSource& src = LocalSource();
  EXPECT_GE(src.Cores(), 1);
  ASSERT_TRUE(src.SystemTimes());
  EXPECT_GT(src.SystemTimes()->kernel, core::Duration::zero());
  std::optional<Memory> m = src.PhysicalMemory();
  ASSERT_TRUE(m);
  EXPECT_GT(m->totalBytes, 0u);
  EXPECT_GT(src.Uptime(), core::Duration::zero());
  std::optional<std::vector<ProcEntry>> list = src.Processes();
  ASSERT_TRUE(list);
  bool self = false;
  // The test's own process is the one entry certain to be in the list.
  for (const ProcEntry& e : *list) self |= e.pid == ::getpid();
  EXPECT_TRUE(self);
  std::optional<ProcTimes> pt = src.ProcessTimes(::getpid());
  ASSERT_TRUE(pt);
  // The start time is worked out from a boot time in whole seconds, so it gets two seconds of
  // slack against the wall clock.
  EXPECT_LE(pt->start, std::chrono::system_clock::now() + 2s);
  EXPECT_GT(pt->start, std::chrono::system_clock::now() - 24h * 365);
  EXPECT_TRUE(src.SelfCPUTime());
  EXPECT_GT(MemMB(), 0.0);

  Result<Disk> d = DiskUsage("/");
  ASSERT_TRUE(d) << d.err().Text();
  EXPECT_GT(d->totalBytes, 0u);
  EXPECT_LE(d->freeBytes, d->totalBytes);
  EXPECT_FALSE(DiskUsage("/no/such/folder/anywhere"));
  // The length 6 keeps the zero byte inside the path. Read as a C string it would end at "/tmp",
  // so the call must fail instead of answering for that folder.
  EXPECT_FALSE(DiskUsage(std::string("/tmp\0x", 6)));
}

}  // namespace
}  // namespace kel::sysinfo
