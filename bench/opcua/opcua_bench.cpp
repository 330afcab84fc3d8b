// The OPC UA driver in subscription mode against node-opcua-client, same run, same peer:
// the values server's bench mode with 1,000 variables changing every 100 ms; our driver
// with 1,000 items and a ReadItems every 500 ms, then node-opcua-client subscribed to the
// same nodes with the same parameters, 30 s each (KEL_OPCUA_BENCH_SECONDS). Goal: at least
// 0.95 of node-opcua-client's notifications at at most half its CPU time per notification.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bench/rates.hpp"
#include "internal/core/testing/child.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/driver/opcua/opcua.hpp"

namespace {

using namespace kel;
using namespace std::chrono_literals;

constexpr int kVariables = 1000;

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_SubscriptionAgainstNodeOpcua(benchmark::State& state) {
  const char* env = std::getenv("KEL_OPCUA_BENCH_SECONDS");
  const int seconds = env ? std::atoi(env) : 30;
  const std::string dir = KEL_OPCUA_PEER_DIR;
  const int port = testing::FreePort();
  const std::string pki = "/tmp/kel-opcua-bench-" + std::to_string(::getpid());
  testing::Child peer({"node", dir + "/values_server.js", std::to_string(port), pki, "bench",
                       std::to_string(kVariables)});
  std::string line;
  for (int i = 0; i < 40 && line != "ready"; ++i) {
    line = peer.ReadLine(60s);
    if (line.empty()) break;
  }
  if (line != "ready") {
    state.SkipWithError("the values server did not start");
    return;
  }
  const std::string endpoint = "opc.tcp://127.0.0.1:" + std::to_string(port);
  for (auto _ : state) {
    driver::MachineConfig mc{.Protocol = "opcua", .Timeout = 5s};
    mc.Settings["endpoint"] = endpoint;
    mc.Settings["subscribe"] = "true";
    driver::opcua::Driver d(mc, nullptr);
    std::vector<driver::Item> items;
    for (int i = 0; i < kVariables; ++i)
      items.push_back({"ns=1;s=Bench.V" + std::to_string(i), "FLOAT64", 0});
    auto ctx = core::Context::Background();
    (void)d.ReadItems(ctx, items);
    const size_t before = d.NotificationsForTest();
    const double cpu0 = cpuSeconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (auto next = std::chrono::steady_clock::now(); next < end; next += 500ms) {
      std::this_thread::sleep_until(next);
      (void)d.ReadItems(ctx, items);
    }
    const double ours = double(d.NotificationsForTest() - before);
    const double oursCpu = cpuSeconds() - cpu0;
    d.Close();

    // Comparable: the same peer, nodes, parameters and time; each side's CPU is its process's.
    testing::Child node({"node", dir + "/bench_client.js", endpoint, std::to_string(kVariables),
                         std::to_string(seconds)});
    std::string result;
    for (int i = 0; i < 100 && result.empty(); ++i) {
      std::string l = node.ReadLine(std::chrono::seconds(seconds + 60));
      if (l.empty()) break;
      if (l.starts_with("{")) result = l;
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(result, ec);
    if (ec || !v.is_object() || !v.as_object().contains("notifications")) {
      state.SkipWithError(("node-opcua-client: " + result).c_str());
      return;
    }
    const double theirs = v.as_object()["notifications"].to_number<double>();
    const double theirCpu = v.as_object()["cpuMicros"].to_number<double>() / 1e6;
    state.counters["ours"] = ours;
    state.counters["nodeOpcua"] = theirs;
    state.counters["share"] = theirs > 0 ? ours / theirs : 0;
    state.counters["cpuPerNoteRatio"] =
        (ours > 0 && theirs > 0 && theirCpu > 0) ? (oursCpu / ours) / (theirCpu / theirs) : 0;
  }
}
BENCHMARK(BM_SubscriptionAgainstNodeOpcua)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  // The run sets 0 where a side counted nothing.
  auto measured = [&](const char* counter) {
    const double v = rep.Counter("BM_SubscriptionAgainstNodeOpcua", counter);
    return v > 0 ? v : kel::bench::kUnmeasured;
  };
  kel::bench::Goal("notifications to node-opcua-client's", measured("share"), ">=", 0.95);
  kel::bench::Goal("CPU per notification to node-opcua-client's", measured("cpuPerNoteRatio"),
                   "<=", 0.5);
  return 0;
}
