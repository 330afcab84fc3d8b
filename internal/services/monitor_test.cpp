/*
 * Checks the grouping of processes, the point history and the running monitor, from pure functions
 * up to a real thread. The first tests call BuildComponents and PointHistory directly with fixed
 * times and compare exact results. The MonitorRun tests start Monitor::Run on its own thread
 * against a fake system source, a manual clock and a temporary home folder, so time moves only
 * when a test advances it. Each step there changes the fake readings first, then ticks, then reads
 * a snapshot once the monitor sleeps again.
 */
#include "internal/services/monitor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/sysinfo/fake.hpp"
#include "internal/sysinfo/testdir.hpp"

namespace kel::services {
namespace {

using namespace std::chrono_literals;
using sysinfo::FakeSource;
using sysinfo::Process;

TEST(BuildComponents, Grouping) {
  const core::WallTime t0 = core::WallTime(std::chrono::seconds(1767225600));
  // A larger age means an earlier start, so the expected age of a component is the largest among
  // its processes.
  auto proc = [&](int64_t pid, int64_t ppid, const char* name, double cpu, uint64_t mem,
                  core::Duration age) { return Process{pid, ppid, name, cpu, mem, t0 - age}; };
  const std::vector<Process> all = {
      proc(10, 1, "tolvane", 20, 500, 1h),
      proc(20, 1, "postgres", 5, 100, 3h),  // main process: parent of the backends
      proc(21, 20, "postgres", 4, 50, 2h),
      proc(22, 20, "postgres", 1, 25, 1h),
      proc(30, 1, "postgres", 9, 999, 9h),  // another cluster: not ours
      proc(40, 1, "regbench", 7, 70, 1h),   // a simulator: sampled, counted nowhere
  };
  struct Case {
    const char* name;
    std::vector<Process> procs;
    std::unordered_set<int64_t> db;
    int64_t self;
    std::string want;
  };
  // Each want reads id:processes:cpu:memory:age. In the first case the ids 21 and 22 bring in
  // their parent 20: 5+4+1 = 10 per cent, 100+50+25 = 175 bytes, and 3h from the parent. With 21
  // alone, 22 stays out although it has the same parent, since only parents are added, not
  // siblings.
  const Case cases[] = {
      {"server and database", all, {21, 22}, 10, "server:1:20:500:1h database:3:10:175:3h"},
      {"no database process listed", all, {}, 10, "server:1:20:500:1h"},
      {"server program under another name", all, {21}, 99, "database:2:9:150:3h"},
      {"database ids not among the processes", all, {77}, 10, "server:1:20:500:1h"},
      {"nothing", {}, {21}, 10, ""},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const Component& comp : BuildComponents(c.procs, c.db, c.self)) {
      if (!got.empty()) got += " ";
      const auto age = std::chrono::duration_cast<std::chrono::hours>(t0 - comp.startedAt);
      got += fmt::format("{}:{}:{}:{}:{}h", comp.id, comp.processes, comp.cpuPercent, comp.memBytes,
                         age.count());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }

  std::string out;
  core::JsonWriter w(out);
  // Index 1 relies on "server" coming first; at() throws if the database component is absent.
  WriteJSON(w, BuildComponents(all, {21, 22}, 10).at(1));
  EXPECT_EQ(out, R"({"id":"database","processes":3,"cpuPercent":10,"memBytes":175,"startedAt":")" +
                     core::FormatTime(t0 - 3h) + R"("})");
}

TEST(PointHistory, RecentPointsAndMinuteAverages) {
  PointHistory h;
  const int64_t m0 = 1767225600000;  // a whole minute
  // Three samples in the first minute average to one point; the next minute's first
  // sample closes it.
  h.Add(m0 + 1000, 10, 1);
  h.Add(m0 + 4000, 20, 2);
  // The last millisecond of the first minute still belongs to it: (10+20+60)/3 = 30 and (1+2+6)/3
  // = 3. Nothing is averaged out to Minutes() until a sample of a later minute arrives.
  h.Add(m0 + 59999, 60, 6);
  EXPECT_TRUE(h.Minutes().empty());
  h.Add(m0 + 60000, 5, 5);
  ASSERT_EQ(h.Minutes().size(), 1u);
  EXPECT_EQ(h.Minutes()[0].ts, m0);
  EXPECT_DOUBLE_EQ(h.Minutes()[0].cpu, 30);
  EXPECT_DOUBLE_EQ(h.Minutes()[0].mem, 3);
  EXPECT_EQ(h.Recent().size(), 4u);

  struct Case {
    const char* name;
    int64_t from, to;
    std::vector<int64_t> want;
  };
  // The oldest recent point is m0 + 1000. A range from m0 starts before it and gets points stamped
  // with the start of their minute; a range from exactly m0 + 1000 still counts as inside and gets
  // the single samples.
  const Case cases[] = {
      {"from before the oldest 3 s point: minutes and the running minute",
       m0,
       m0 + 120000,
       {m0, m0 + 60000}},
      {"from inside the 3 s window: 3 s points only",
       m0 + 1000,
       m0 + 60000,
       {m0 + 1000, m0 + 4000, m0 + 59999, m0 + 60000}},
      {"bounds are inclusive", m0 + 4000, m0 + 59999, {m0 + 4000, m0 + 59999}},
      {"to before from", m0 + 60000, m0 + 1000, {}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> got;
    for (const Point& p : h.Range(c.from, c.to)) got.push_back(p.ts);
    EXPECT_EQ(got, c.want) << c.name;
  }
  std::vector<Point> running = h.Range(m0, m0 + 120000);
  EXPECT_DOUBLE_EQ(running.back().cpu, 5) << "the unfinished minute's average";

  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, Point{m0, 12.5, 40});
  EXPECT_EQ(out, R"({"ts":1767225600000,"cpu":12.5,"mem":40})");
}

TEST(PointHistory, Bounds) {
  PointHistory h;
  const int64_t m0 = 1767225600000;
  // Samples 0 to 200 make 201 points, one over kRecent, so sample 1 at m0 + 3000 becomes the
  // oldest.
  for (int i = 0; i < 201; ++i) h.Add(m0 + i * 3000, i, 0);
  EXPECT_EQ(h.Recent().size(), 200u);
  EXPECT_EQ(h.Recent().front().ts, m0 + 3000) << "the 201st point drops the oldest";

  PointHistory w;
  // One sample a minute: the 10,082nd sample closes the 10,081st minute.
  for (int64_t i = 0; i < 10082; ++i) w.Add(m0 + i * 60000, static_cast<double>(i), 0);
  // Samples 0 to 10081 close minutes 0 to 10080, one over kMinutes. Minute 0 is dropped, and
  // minute 10081 is still accumulating, so it is not the last entry here.
  EXPECT_EQ(w.Minutes().size(), 10080u);
  EXPECT_EQ(w.Minutes().front().ts, m0 + 60000) << "the 10,081st minute drops the oldest";
  EXPECT_EQ(w.Minutes().back().ts, m0 + 10080 * 60000);
}

class MonitorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    src.SetHost("plant-pc", 4);
    src.SetMemory(sysinfo::Memory{8ull << 30, 2ull << 30});
    // The idle time is the first figure and is also contained in the second, so a total is the
    // second plus the third.
    src.SetTimes(sysinfo::CPUTimes{100s, 150s, 50s});
    src.SetProc(10, {1, "tolvane", 10s, start, 1ull << 30});
    src.SetProc(20, {1, "postgres", 10s, start - 1h, 512ull << 20});
    src.SetProc(21, {20, "postgres", 10s, start, 512ull << 20});
    src.SetProc(30, {1, "bash", 10s, start, 1ull << 30});
    home.Write("data/a.bin", std::string(1000, 'a'));
    home.Write("logs/tolvane.log", std::string(200, 'l'));
  }
  void TearDown() override {
    // Run returns only when its context ends, so cancelling has to come before the join. A test
    // that has joined already leaves runner not joinable.
    cancel();
    if (runner.joinable()) runner.join();
  }

  void start_(Monitor& m) {
    // The monitor is captured by reference and must outlive the run; the context is copied into
    // the thread.
    runner = std::thread([&m, c = ctx] { m.Run(c); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  // Moves time to the next tick and waits until the monitor waits again.
  void tick() {
    // 3 s is the default sampling interval, which opts() leaves in place, so one call yields one
    // sample.
    clock.Advance(3s);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }

  const core::WallTime start = core::WallTime(std::chrono::seconds(1767225000));
  FakeSource src;
  core::ManualClock clock;
  sysinfo::TestDir home;
  core::Context ctx;
  core::CancelFunc cancel;
  std::thread runner;
  // Guards dbAnswer and dbCalls: the query runs on the monitor's thread while the test changes or
  // reads them.
  std::mutex dbMu;
  Result<std::vector<int64_t>> dbAnswer = std::vector<int64_t>{21};
  int dbCalls = 0;

  MonitorRun() { std::tie(ctx, cancel) = core::WithCancel(core::Context()); }

  DatabasePIDsFunc dbFunc() {
    return [this](const core::Context& c) -> Result<std::vector<int64_t>> {
      // The test sets no deadline on the run's context, so one seen here was added by the monitor
      // for the query.
      EXPECT_TRUE(c.Deadline().has_value()) << "the query runs under a limit";
      std::lock_guard lk(dbMu);
      ++dbCalls;
      return dbAnswer;
    };
  }
  MonitorOptions opts() {
    MonitorOptions o;
    o.source = &src;
    o.clock = &clock;
    // Matches the fake "tolvane" process; the default of 0 would select the id of the test process
    // instead.
    o.selfPID = 10;
    return o;
  }
};

TEST_F(MonitorRun, SamplesComponentsPointsAndFolders) {
  Monitor m(home.Path().string(), {"data", "logs", "backups"}, dbFunc(), opts());
  MonitorSnapshot before = m.Snapshot();
  EXPECT_TRUE(before.components.empty());
  EXPECT_TRUE(before.points.empty());
  EXPECT_EQ(before.host.memTotalBytes, 0u);
  start_(m);

  // Over the 3 s: host 60 s of processor time of which 15 s idle; tolvane 3 s (25 % of
  // four processors), postgres 1.5 s and 0.75 s.
  src.SetTimes(sysinfo::CPUTimes{115s, 190s, 70s});
  // Four processors over 3 s offer 12 s: 3/12 = 25 %, and (1.5+0.75)/12 = 18.75 % for the
  // database. The host's total grows by 40+20 = 60 s with 15 s idle, hence 75 %. The 12 s of
  // process 30 must not show up in any component or point.
  src.AddCPU(10, 3s);
  src.AddCPU(20, 1500ms);
  src.AddCPU(21, 750ms);
  src.AddCPU(30, 12s);
  tick();
  // The manual clock stands still between ticks, so this is the very time of the sample.
  const int64_t t1 =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  MonitorSnapshot s = m.Snapshot();
  EXPECT_EQ(s.host.hostname, "plant-pc");
  EXPECT_DOUBLE_EQ(s.host.cpuPercent, 75);
  ASSERT_EQ(s.components.size(), 2u);
  EXPECT_EQ(s.components[0].id, "server");
  EXPECT_DOUBLE_EQ(s.components[0].cpuPercent, 25);
  EXPECT_EQ(s.components[1].id, "database");
  EXPECT_EQ(s.components[1].processes, 2) << "the backend and the main process that started it";
  EXPECT_DOUBLE_EQ(s.components[1].cpuPercent, 18.75);
  EXPECT_EQ(s.components[1].startedAt, start - 1h);
  ASSERT_EQ(s.points.size(), 1u);
  EXPECT_EQ(s.points[0].ts, t1);
  EXPECT_DOUBLE_EQ(s.points[0].cpu, 43.75);
  // The counted processes hold 1 GiB + 512 MiB + 512 MiB; including bash would give 37.5.
  EXPECT_DOUBLE_EQ(s.points[0].mem, 25) << "2 GiB of 8 GiB";
  ASSERT_EQ(s.folders.size(), 3u);
  EXPECT_EQ(s.folders[0].name, "data");
  EXPECT_EQ(s.folders[0].bytes, 1000u);
  EXPECT_EQ(s.folders[1].bytes, 200u);
  EXPECT_EQ(s.folders[2].bytes, 0u) << "a missing folder counts 0";

  // The database query fails: the previous set stays. Folders wait for their minute.
  {
    std::lock_guard lk(dbMu);
    dbAnswer = Err::New("database unavailable");
  }
  home.Write("data/b.bin", std::string(500, 'b'));
  tick();
  s = m.Snapshot();
  ASSERT_EQ(s.components.size(), 2u);
  EXPECT_EQ(s.components[1].processes, 2);
  EXPECT_EQ(s.folders[0].bytes, 1000u);
  EXPECT_EQ(s.points.size(), 2u);

  // The folders were measured on the first tick, at 3 s. These 19 make 21 ticks, the last at 63 s,
  // exactly 60 s later.
  for (int i = 0; i < 19; ++i) tick();
  s = m.Snapshot();
  EXPECT_EQ(s.folders[0].bytes, 1500u) << "measured again after 60 s";
  EXPECT_EQ(s.points.size(), 21u);
  {
    std::lock_guard lk(dbMu);
    // The database is asked on every tick, also after a failed answer.
    EXPECT_EQ(dbCalls, 21);
  }

  // Both bounds are inclusive, so 6 s back covers the samples at -6 s, -3 s and now.
  std::vector<Point> h = m.History(clock.Now() - 6s, clock.Now());
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.back().ts, s.points.back().ts);
  EXPECT_FALSE(m.History(core::WallTime{}, clock.Now()).empty())
      << "from before the 3 s points: minute averages";

  // The thread still uses m, which is destroyed at the end of this body and thus before TearDown,
  // so the run is ended here.
  cancel();
  runner.join();
}

TEST_F(MonitorRun, FailedReadingsDegradeToZeros) {
  src.SetListFails(true);
  src.SetTimes(std::nullopt);
  src.SetMemory(std::nullopt);
  // An empty database function is accepted: the monitor then runs without database ids.
  Monitor m(home.Path().string(), {"data"}, nullptr, opts());
  start_(m);
  tick();
  MonitorSnapshot s = m.Snapshot();
  EXPECT_TRUE(s.components.empty());
  // A tick without readings still adds its point, so the history keeps its rhythm.
  ASSERT_EQ(s.points.size(), 1u);
  EXPECT_EQ(s.points[0].cpu, 0);
  EXPECT_EQ(s.points[0].mem, 0) << "no physical memory figure: 0, not a division by zero";
  EXPECT_EQ(s.host.cpuPercent, 0);
  cancel();
  runner.join();
}

}  // namespace
}  // namespace kel::services
