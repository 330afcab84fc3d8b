// The whole scan path at plant scale: 1,000 machines with 100 tags each, scanned every
// second by the fake driver on the real clock, each cycle decoded, deadbanded, put in
// the live cache and offered to the publisher. Reports the cores the poller keeps busy
// and the CPU time per 100,000 tag reads (the target is less than one core in total).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/rates.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"
#include "internal/driver/fake/fake.hpp"
#include "internal/live/live.hpp"
#include "internal/poller/poller.hpp"

namespace {

using namespace kel;
using namespace std::chrono_literals;

constexpr int kMachines = 1000;
constexpr int kTagsPerGroup = 50;  // two groups: 100 tags per machine

// User plus system time of the whole process, so the work of all its threads is counted, the fake
// driver's included.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::string host(int id) {
  return "10.1." + std::to_string(id / 250) + "." + std::to_string(id % 250);
}

// The result depends on the id alone, so listing the machines and fetching one of them give the
// same definition.
model::Machine machine(int id) {
  model::Machine m;
  m.ID = id;
  m.Name = "machine_" + std::to_string(id);
  m.IP = host(id);
  m.ScanMs = 1000;
  m.TimeoutMs = 1000;
  model::Group floats;
  floats.ID = id * 10;
  floats.RegisterType = model::RegisterType("holding_register");
  floats.Start = 0;
  // A FLOAT32 fills two 16-bit registers, so 50 tags take registers 0 to 99; the last tag starts
  // at 98.
  floats.End = 2 * kTagsPerGroup - 1;
  model::Group ints;
  ints.ID = id * 10 + 1;
  ints.RegisterType = model::RegisterType("input_register");
  ints.Start = 0;
  ints.End = kTagsPerGroup - 1;
  for (int i = 0; i < kTagsPerGroup; ++i) {
    model::Tag f;
    // Tag ids stay unique across groups and machines: machine 3 has 3000 to 3049 for floats and
    // 3500 to 3549 for integers.
    f.ID = int64_t{id} * 1000 + i;
    f.Name = "temp_" + std::to_string(i);
    f.Address = 2 * i;
    f.DataType = decode::DataType("FLOAT32");
    f.Unit = "degC";
    f.Deadband = i % 2 ? 0.5 : 0;
    floats.Tags.push_back(f);
    model::Tag n;
    n.ID = int64_t{id} * 1000 + 500 + i;
    n.Name = "count_" + std::to_string(i);
    n.Address = i;
    n.DataType = decode::DataType("INT16");
    n.Scale = i % 3 ? 1 : 0.1;
    ints.Tags.push_back(n);
  }
  m.Groups = {floats, ints};
  return m;
}

class source final : public poller::MachineSource {
 public:
  Result<store::EnabledMachines> ListEnabledMachines(const core::Context&) override {
    store::EnabledMachines out;
    for (int i = 1; i <= kMachines; ++i) out.Machines.push_back(machine(i));
    return out;
  }
  Result<model::Machine> GetMachine(const core::Context&, int64_t id) override {
    return machine(static_cast<int>(id));
  }
};

class countingPublisher final : public poller::Publisher {
 public:
  Err Publish(std::string_view, std::string_view, bool) override {
    // Relaxed order is enough, as the number is only a tally and no other data is read on the
    // strength of it.
    n.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::atomic<int64_t> n{0};
};

void BM_ScanThousandMachines(benchmark::State& state) {
  auto net = std::make_shared<driver::fake::Network>(core::RealClock());
  source src;
  live::Cache cache;
  countingPublisher pub;
  core::Logger quiet(
      core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
  poller::Config cfg;
  cfg.Site = "plant";
  // The configuration holds bare pointers to locals of this function, so the poller thread must be
  // joined before they go out of scope.
  cfg.Machines = &src;
  cfg.Cache = &cache;
  cfg.Pub = &pub;
  cfg.Log = quiet;
  cfg.NewDriver = driver::fake::Network::Factory(net);
  auto p = poller::New(std::move(cfg));
  auto [ctx, stop] = core::WithCancel(core::Context());
  std::thread run([&, c = ctx] { p->Run(c); });

  // Let every runner start and send its first messages, then measure the steady state.
  std::this_thread::sleep_for(3s);
  // Returns the range reads since the previous call, because it clears each device's call record
  // after counting.
  auto reads = [&] {
    int64_t n = 0;
    for (int i = 1; i <= kMachines; ++i) {
      auto& d = *net->At(host(i));
      n += static_cast<int64_t>(d.CallCount(driver::fake::Call::ReadRange));
      d.ClearCalls();
    }
    return n;
  };
  // Drops the reads made during start-up, so that the first measured interval counts only its own.
  reads();
  for (auto _ : state) {
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    const double cpu = cpuSeconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    // If each group is read in one call, 1,000 machines with two groups over 5 seconds give 10,000
    // reads, or 500,000 tag reads.
    const double tagReads = double(reads()) * kTagsPerGroup;  // one group read = 50 tags
    state.SetIterationTime(wall);
    // With 2 s of CPU time over 5 s of wall time this is 0.4 cores; over 500,000 tag reads the
    // cost below is 400 ms per 100,000.
    state.counters["cores"] = cpu / wall;
    state.counters["tag_reads_per_s"] = tagReads / wall;
    state.counters["cpu_ms_per_100k_tag_reads"] = tagReads > 0 ? cpu * 1e3 / (tagReads / 1e5) : 0;
    // A running total since the poller started, warm-up included, not a rate.
    state.counters["messages"] = double(pub.n.load());
  }
  // Cancelling must come first, since the join waits for Run to return.
  stop();
  run.join();
}
// One iteration is fixed, so the library does not repeat the 5-second wait to reach its minimum
// time.
BENCHMARK(BM_ScanThousandMachines)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  // No rate is set here, so the reporter keeps the counters of the last run. The name is matched
  // as a prefix because the library appends the argument and run options to it.
  kel::bench::Goal("poller cores", rep.Counter("BM_ScanThousandMachines", "cores"), "<", 1);
  return 0;
}
