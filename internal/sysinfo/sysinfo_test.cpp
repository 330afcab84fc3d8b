/*
 * Runs the arithmetic of Sampler, CPU, Disk, OwnProcess and MemMB on made-up readings. A
 * FakeSource supplies the counters and a ManualClock the time, so each expected share can be
 * worked out by hand. The share tests are sequences: they set a reading, advance the clock where
 * time matters, take a sample and compare, because each result depends on the baseline left by the
 * samples before it.
 */
#include "internal/sysinfo/sysinfo.hpp"

#include <gtest/gtest.h>

#include "internal/core/json.hpp"
#include "internal/sysinfo/fake.hpp"

namespace kel::sysinfo {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Arguments follow the field order of CPUTimes. Since kernel includes idle, a step that adds idle
// time has to add at least as much to kernelS to be realistic.
CPUTimes times(int idleS, int kernelS, int userS) {
  return CPUTimes{seconds(idleS), seconds(kernelS), seconds(userS)};
}

TEST(Sampler, HostCPUFromCounters) {
  // Each step feeds one reading (none: the read fails) and expects the share.
  struct Step {
    std::optional<CPUTimes> t;
    double want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the zero-baseline case the second reading still gives 0, as a kernel time of 0 counts as no
  // reading. The third is measured against the second: total 6+2 = 8 s, idle 3 s, so 62.5 %. In
  // the last case idle grows by 100 s but the total only by 10 s, which would be -900 % without
  // the clamp.
  const Case cases[] = {
      {"first reading has no baseline", {{times(100, 150, 50), 0}}},
      {"busy share of kernel+user minus idle",
       // total = 40 + 20 = 60 s, idle 30 s -> 50 %
       {{times(100, 150, 50), 0}, {times(130, 190, 70), 50}}},
      {"fully idle and fully busy",
       {{times(100, 150, 50), 0}, {times(110, 160, 50), 0}, {times(110, 170, 60), 100}}},
      {"no time passed", {{times(100, 150, 50), 0}, {times(100, 150, 50), 0}}},
      {"failed read keeps the older baseline",
       // against the first reading: total 30 + 10 = 40, idle 10 -> 75 %
       {{times(100, 150, 50), 0}, {std::nullopt, 0}, {times(110, 180, 60), 75}}},
      {"a zero kernel time is no baseline",
       {{times(0, 0, 0), 0}, {times(10, 20, 10), 0}, {times(13, 26, 12), 62.5}}},
      {"counters that step back stay within 0..100",
       {{times(100, 150, 50), 0}, {times(200, 160, 50), 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    core::ManualClock clock;
    // One sampler serves all steps of a case, because the baseline it carries is what is being
    // tested.
    Sampler s(src, clock);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      src.SetTimes(c.steps[i].t);
      EXPECT_DOUBLE_EQ(s.Sample().host.cpuPercent, c.steps[i].want) << "step " << i;
    }
  }
}

TEST(Sampler, HostFields) {
  FakeSource src;
  core::ManualClock clock;
  src.SetHost("line-3-pc", 8);
  // 16 GiB in total less 6 GiB available gives the 10 GiB used expected below.
  src.SetMemory(Memory{16ull << 30, 6ull << 30});
  src.SetUptime(3723900ms);
  Sampler s(src, clock);
  Host h = s.Sample().host;
  EXPECT_EQ(h.hostname, "line-3-pc");
  EXPECT_EQ(h.os, Platform());
  EXPECT_EQ(h.cores, 8);
  EXPECT_EQ(h.memTotalBytes, 16ull << 30);
  EXPECT_EQ(h.memUsedBytes, 10ull << 30);
  EXPECT_EQ(h.uptimeSeconds, 3723u) << "fraction dropped";

  // A failed memory reading must show as zeros and not repeat the figures of the sample before.
  src.SetMemory(std::nullopt);
  h = s.Sample().host;
  EXPECT_EQ(h.memTotalBytes, 0u);
  EXPECT_EQ(h.memUsedBytes, 0u);

  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, Host{"pc", "linux/amd64", 2, 12.5, 100, 40, 7});
  // Compares the whole text, so a change in the order or spelling of the keys fails here.
  EXPECT_EQ(out, R"({"hostname":"pc","os":"linux/amd64","cores":2,"cpuPercent":12.5,)"
                 R"("memTotalBytes":100,"memUsedBytes":40,"uptimeSeconds":7})");
}

TEST(Sampler, ProcessCPUAndOrder) {
  FakeSource src;
  core::ManualClock clock;
  src.SetHost("pc", 4);
  const WallTime t0 = clock.Now() - 1h;
  // The values are parent id, name, CPU time, start time and private memory.
  src.SetProc(10, {1, "tolvane", 100s, t0, 200u << 20});
  src.SetProc(20, {1, "postgres", 50s, t0, 64u << 20});
  src.SetProc(21, {20, "postgres", 10s, t0, 32u << 20});
  src.SetProc(30, {1, "bash", 999s, t0, 1u << 20});  // not ours: never sampled
  // The capital letter checks that the name filter ignores case, and the missing memory that the
  // process is still listed.
  src.SetProc(40, {1, "Postgres", 5s, t0, std::nullopt});
  // Its name passes the filter, but its times cannot be read, so it must be left out of the list
  // altogether.
  FakeSource::Proc hidden{1, "tolvane", 1s, t0, 1u};
  hidden.timesReadable = false;
  src.SetProc(50, hidden);

  Sampler s(src, clock);
  std::vector<Process> first = s.Sample().processes;
  ASSERT_EQ(first.size(), 4u) << "bash and the unreadable process are skipped";
  // With no earlier sample even 100 s of CPU time is no share.
  for (const Process& p : first) EXPECT_EQ(p.cpuPercent, 0) << "first sample of pid " << p.pid;
  // Equal CPU share: largest memory first.
  EXPECT_EQ(first[0].pid, 10);
  EXPECT_EQ(first[1].pid, 20);
  EXPECT_EQ(first[2].pid, 21);
  EXPECT_EQ(first[3].pid, 40);
  EXPECT_EQ(first[3].memBytes, 0u) << "unreadable memory counts 0";
  EXPECT_EQ(first[2].ppid, 20);
  EXPECT_EQ(first[0].startTime, t0);

  clock.Advance(3s);
  src.AddCPU(10, 6s);                            // 100 × 6 / 3 / 4 = 50 %
  src.AddCPU(20, 3s);                            // 25 %
  src.AddCPU(21, 1500ms);                        // 12.5 %
  // 1 s is below the 5 s sampled before, so no share may be worked out from the difference.
  src.SetProc(40, {1, "postgres", 1s, t0, 5u});  // id reused: time went back
  src.RemoveProc(21);
  src.SetProc(60, {20, "postgres", 40s, t0, 1u});  // new since the last sample
  std::vector<Process> second = s.Sample().processes;
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].pid, 10);
  EXPECT_DOUBLE_EQ(second[0].cpuPercent, 50);
  EXPECT_EQ(second[1].pid, 20);
  EXPECT_DOUBLE_EQ(second[1].cpuPercent, 25);
  // 40 and 60 both have a share of 0, so memory decides: 5 bytes come before 1.
  EXPECT_EQ(second[2].pid, 40);
  EXPECT_EQ(second[2].cpuPercent, 0);
  EXPECT_EQ(second[3].pid, 60);
  EXPECT_EQ(second[3].cpuPercent, 0);

  // 21 reappears: it was dropped from the table, so it starts from no baseline again.
  clock.Advance(3s);
  // 20 s is above the 10 s last sampled for this id, so a baseline kept by mistake would show up
  // as a share above 0.
  src.SetProc(21, {20, "postgres", 20s, t0, 1u});
  for (const Process& p : s.Sample().processes) {
    if (p.pid == 21) {
      EXPECT_EQ(p.cpuPercent, 0);
    }
  }

  // Shares are not capped (several processors' worth of one process group).
  clock.Advance(1s);
  src.AddCPU(10, 8s);  // 100 × 8 / 1 / 4 = 200 %
  // The jump to 200 % also puts process 10 first in the list, which is why index 0 is the one to
  // look at.
  EXPECT_DOUBLE_EQ(s.Sample().processes.at(0).cpuPercent, 200);
}

// A failed process list must keep both the CPU times and the moment they were taken. If only the
// moment moved on, the last share would be divided by 2 s instead of 4 s and come out as 50 %.
TEST(Sampler, FailedListLeavesBaselines) {
  FakeSource src;
  core::ManualClock clock;
  src.SetHost("pc", 2);
  src.SetProc(10, {1, "tolvane", 10s, {}, 1u});
  Sampler s(src, clock);
  s.Sample();
  clock.Advance(2s);
  src.SetListFails(true);
  EXPECT_TRUE(s.Sample().processes.empty());
  clock.Advance(2s);
  src.SetListFails(false);
  src.AddCPU(10, 2s);  // against the first sample: 100 × 2 / 4 / 2 = 25 %
  EXPECT_DOUBLE_EQ(s.Sample().processes.at(0).cpuPercent, 25);
}

TEST(CPUMeter, Percent) {
  struct Step {
    seconds advance;
    std::optional<core::Duration> cpu;
    double want;
  };
  struct Case {
    const char* name;
    int cores;
    std::vector<Step> steps;
  };
  // On 2 cores, 5 s of CPU in 10 s is 25 % and 20 s in 10 s is 100 %. On 1 core, 3 s in 1 s would
  // be 300 % and is capped. After the unreadable step, 14 s has nothing to compare with, and then
  // 4 s more in 4 s on 2 cores gives 50 %.
  const Case cases[] = {
      {"first call is 0, then the share", 2, {{0s, 10s, 0}, {10s, 15s, 25}, {10s, 35s, 100}}},
      {"capped at 100", 1, {{0s, 10s, 0}, {1s, 13s, 100}}},
      {"unreadable time is 0, and the next reading has no baseline",
       2,
       {{0s, 10s, 0}, {4s, std::nullopt, 0}, {4s, 14s, 0}, {4s, 18s, 50}}},
      {"no time passed", 2, {{0s, 10s, 0}, {0s, 11s, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src;
    core::ManualClock clock;
    src.SetHost("pc", c.cores);
    CPU meter(src, clock);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // The clock moves before the new CPU time is set, so the reading belongs to the end of the
      // interval.
      clock.Advance(c.steps[i].advance);
      src.SetSelf(c.steps[i].cpu, std::nullopt);
      EXPECT_DOUBLE_EQ(meter.Percent(), c.steps[i].want) << "step " << i;
    }
  }
}

TEST(Disk, UsedPercentAndJSON) {
  struct Case {
    uint64_t total, free;
    double want;
  };
  // The last pair has more free than total bytes and must give 0, not a negative share. The first
  // would otherwise divide by zero.
  const Case cases[] = {{0, 0, 0}, {1000, 250, 75}, {1000, 1000, 0}, {1000, 0, 100}, {10, 20, 0}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ((Disk{c.total, c.free}.UsedPercent()), c.want) << c.total << "/" << c.free;
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, Disk{500, 20});
  // The used percentage is not part of the JSON.
  EXPECT_EQ(out, R"({"totalBytes":500,"freeBytes":20})");
}

TEST(OwnProcess, Filter) {
  struct Case {
    const char* name;
    bool want;
  };
  // The match is on the start of the name only: an ending such as ".exe" is fine, while a letter
  // in front or a name one letter short is not.
  const Case cases[] = {{"tolvane", true},   {"Tolvane.exe", true}, {"postgres", true},
                        {"POSTGRES", true},  {"regbench", true},    {"rackbench", true},
                        {"nodebench", true}, {"cipbench", false},   {"bash", false},
                        {"", false},         {"xtolvane", false},   {"postgre", false}};
  for (const Case& c : cases) EXPECT_EQ(OwnProcess(c.name), c.want) << c.name;
}

TEST(MemMB, FromSelfMemory) {
  FakeSource src;
  src.SetSelf(std::nullopt, 3u << 20);
  EXPECT_DOUBLE_EQ(MemMB(src), 3.0);
  // 1536 KiB is 1.5 MiB, which shows that the fraction is kept.
  src.SetSelf(std::nullopt, 1536u << 10);
  EXPECT_DOUBLE_EQ(MemMB(src), 1.5);
  src.SetSelf(std::nullopt, std::nullopt);
  EXPECT_DOUBLE_EQ(MemMB(src), 0.0);
}

}  // namespace
}  // namespace kel::sysinfo
