// 500 DINT tags beside cipbench's six, served in process on loopback, read through the
// Logix driver in one run both ways, turn about: one ReadItems scan of all 500 (multi-tag
// reads in Multiple Service Packets) and 500 single reads. Prints the ratio of the two tag
// rates.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "bench/rates.hpp"
#include "cmd/cipbench/device/device.hpp"
#include "internal/driver/logix/logix.hpp"
#include "internal/platform/cip/server/server.hpp"

namespace {

using namespace kel;
using namespace std::chrono_literals;

constexpr int kTags = 500;
// Multi-tag scans in a turn: about as long as one turn of 500 single reads.
constexpr int kScansPerTurn = 20;

struct Bench {
  std::unique_ptr<platform::cip::server::Server> srv;
  std::thread serving;
  uint16_t port = 0;
  std::vector<driver::Item> items;

  Bench() {
    auto p = cipbench::NewProvider();
    for (int i = 0; i < kTags; ++i)
      (void)p->TagWrite(fmt::format("Bench{}", i), platform::cip::Value(int32_t{i}));
    srv = std::make_unique<platform::cip::server::Server>(cipbench::NewRouter(p));
    srv->Logger = cipbench::DiscardLogger();
    auto t = srv->OpenTCP("127.0.0.1:0");
    auto u = srv->OpenUDP("127.0.0.1:0");
    if (!t || !u) return;
    port = static_cast<uint16_t>(std::stoi(t->substr(t->rfind(':') + 1)));
    serving = std::thread([this] { (void)srv->Serve(); });
    for (int i = 0; i < kTags; ++i)
      items.push_back(driver::Item{fmt::format("Bench{}", i), decode::DataType("INT32"), 0});
  }
  ~Bench() {
    srv->Close();
    if (serving.joinable()) serving.join();
  }
  std::unique_ptr<driver::Driver> open() {
    auto d =
        driver::logix::New({.Protocol = "logix", .Host = "127.0.0.1", .Port = port, .Timeout = 2s});
    return d ? std::move(*d) : nullptr;
  }
};

std::unique_ptr<Bench> gBench;
Bench& bench() {
  if (!gBench) gBench = std::make_unique<Bench>();
  return *gBench;
}

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of the device server: the process's less this thread's, the driver's.
double serverCPUSeconds() {
  return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Each iteration one multi-tag scan of the 500 tags and then the same 500 read one by one,
// each way timed apart: both ways see the same moments of a shared machine, where passes
// of either alone ran a third faster or slower from one minute to the next.
void BM_MultiTagAndTagByTag(benchmark::State& state) {
  auto d = bench().open();
  auto* id = dynamic_cast<driver::ItemDriver*>(d.get());
  if (!id) {
    state.SkipWithError("could not open the driver");
    return;
  }
  const core::Context ctx;
  double multiSec = 0, singleSec = 0, multiServer = 0, singleServer = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    double cpu = serverCPUSeconds();
    for (int k = 0; k < kScansPerTurn; ++k) {
      auto r = id->ReadItems(ctx, bench().items);
      if (!r || (*r)[kTags - 1].Err) {
        state.SkipWithError("scan failed");
        return;
      }
    }
    multiSec += secondsSince(t);
    multiServer += serverCPUSeconds() - cpu;
    // Comparable: the same 500 tags, driver and server, one request per tag, not packed.
    t = std::chrono::steady_clock::now();
    cpu = serverCPUSeconds();
    for (const auto& it : bench().items) {
      auto one = id->ReadItems(ctx, std::span(&it, 1));
      if (!one || (*one)[0].Err) {
        state.SkipWithError("read failed");
        return;
      }
    }
    singleSec += secondsSince(t);
    singleServer += serverCPUSeconds() - cpu;
  }
  const double tags = static_cast<double>(state.iterations() * kTags);
  state.counters["multi_tags/s"] = tags * kScansPerTurn / multiSec;
  state.counters["single_tags/s"] = tags / singleSec;
  // The device server shares the driver's cores: its CPU is printed beside the rates.
  state.counters["multi_server_us/tag"] = multiServer * 1e6 / (tags * kScansPerTurn);
  state.counters["single_server_us/tag"] = singleServer * 1e6 / tags;
}
BENCHMARK(BM_MultiTagAndTagByTag)->UseRealTime()->MinTime(4.0);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  gBench.reset();
  const double multi = rep.Counter("BM_MultiTagAndTagByTag", "multi_tags/s");
  const double single = rep.Counter("BM_MultiTagAndTagByTag", "single_tags/s");
  std::printf("\ntags/s (500 DINT tags, loopback, Logix driver against the CIP server):\n");
  auto server = [&](const char* c) { return rep.Counter("BM_MultiTagAndTagByTag", c); };
  std::printf("  multi-tag scan:   %.0f (the device server's CPU %.2f us a tag)\n", multi,
              server("multi_server_us/tag"));
  std::printf("  tag-by-tag scan:  %.0f (the device server's CPU %.2f us a tag)\n", single,
              server("single_server_us/tag"));
  kel::bench::Goal("multi-tag rate to the tag-by-tag rate", kel::bench::Ratio(multi, single),
                   ">=", 20);
  return 0;
}
