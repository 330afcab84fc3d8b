// 500 DINT tags beside cipbench's six, served in process on loopback, read through the
// Logix driver in one run both ways: one ReadItems scan of all 500 (multi-tag reads in
// Multiple Service Packets) and 500 single reads. Prints the ratio of the two tag rates.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

void BM_MultiTagScan(benchmark::State& state) {
  auto d = bench().open();
  auto* id = dynamic_cast<driver::ItemDriver*>(d.get());
  if (!id) {
    state.SkipWithError("could not open the driver");
    return;
  }
  const core::Context ctx;
  for (auto _ : state) {
    auto r = id->ReadItems(ctx, bench().items);
    if (!r || (*r)[kTags - 1].Err) {
      state.SkipWithError("scan failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTags);
}
BENCHMARK(BM_MultiTagScan)->UseRealTime()->MinTime(2.0);

// Comparable: the same 500 tags, driver and server, one request per tag instead of packed ones.
void BM_TagByTagScan(benchmark::State& state) {
  auto d = bench().open();
  auto* id = dynamic_cast<driver::ItemDriver*>(d.get());
  if (!id) {
    state.SkipWithError("could not open the driver");
    return;
  }
  const core::Context ctx;
  for (auto _ : state) {
    for (const auto& it : bench().items) {
      auto r = id->ReadItems(ctx, std::span(&it, 1));
      if (!r || (*r)[0].Err) {
        state.SkipWithError("read failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kTags);
}
BENCHMARK(BM_TagByTagScan)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  gBench.reset();
  const double multi = rep.Rate("BM_MultiTagScan");
  const double single = rep.Rate("BM_TagByTagScan");
  std::printf("\ntags/s (500 DINT tags, loopback, Logix driver against the CIP server):\n");
  std::printf("  multi-tag scan:   %.0f\n", multi);
  std::printf("  tag-by-tag scan:  %.0f\n", single);
  kel::bench::Goal("multi-tag rate to the tag-by-tag rate", kel::bench::Ratio(multi, single),
                   ">=", 20);
  return 0;
}
