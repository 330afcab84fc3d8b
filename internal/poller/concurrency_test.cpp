// Writes from many tasks while the machine's runner is replaced again and again, on the
// real clock: every write is answered, and each is executed at most once, exactly once
// when it reports success.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "internal/core/core.hpp"
#include "internal/poller/testutil_test.hpp"

namespace kel::poller {
namespace {

using namespace testutil;
using fake::Call;

// Six writers submit 40 writes each while the main thread changes the machine 30 times and a
// reader takes snapshots. The device's call log is then compared with the answer to each write.
TEST(Concurrency, WritesDuringReplacementsAreAnsweredAndNeverRepeated) {
  auto net = std::make_shared<fake::Network>(core::RealClock());
  Source source;
  live::Cache cache;
  RecordingPublisher pub;
  LogCapture logs;
  Config cfg;
  cfg.Site = "plant";
  cfg.Machines = &source;
  cfg.Cache = &cache;
  cfg.Pub = &pub;
  cfg.Log = logs.Logger();
  cfg.NewDriver = fake::Network::Factory(net);
  auto p = New(std::move(cfg));

  model::Machine m = Machine(1, "m1");
  m.ScanMs = 100;
  source.Put(m);
  fake::Device& dev = *net->At("10.0.0.1");
  dev.SetLatency(1ms);

  auto [ctx, stop] = core::WithCancel(core::Context());
  std::thread run([&, c = ctx] { p->Run(c); });
  // Waits up to about five seconds for the first status, so that the writers start against a
  // running machine.
  for (int i = 0; i < 5000 && !cache.MachineStatus(1); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(cache.MachineStatus(1));

  constexpr int kWriters = 6;
  constexpr int kWrites = 40;
  // Sized before the threads start, and each writer appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<WriteResult>> results(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        auto [c, cancel] = core::WithTimeout(core::Context(), 5s);
        WriteJob j;
        j.RegisterType = model::RegisterType("holding_register");
        j.Address = w;
        // The value identifies the write in the device's log: writer 3's write 17 sends 3017. With
        // fewer than 1000 writes per writer no two are equal, and the largest, 5039, fits 16 bits.
        j.Words = {static_cast<uint16_t>(w * 1000 + i)};
        results[w].push_back(p->Submit(c, 1, std::move(j)));
        cancel();
      }
    });
  }
  std::atomic<bool> readersDone{false};
  std::thread reader([&] {
    while (!readersDone.load()) {
      (void)cache.Snapshot({});
      if (auto t = p->Tracer(1)) (void)t->Stats();
      std::this_thread::sleep_for(1ms);
    }
  });

  for (int k = 0; k < 30; ++k) {
    // Two rounds of three change only the scan period, which keeps the write layout; the third
    // moves a tag's address, which does not.
    if (k % 3 == 2)
      m.Groups[0].Tags[0].Address = m.Groups[0].Tags[0].Address == 0 ? 5 : 0;  // drops writes
    else
      m.ScanMs = m.ScanMs == 100 ? 200 : 100;  // writes pass to the replacement
    source.Put(m);
    p->MachineChanged(1);
    p->RetryMachine(1);
    std::this_thread::sleep_for(5ms);
  }
  // The poller runs until every writer has its answers; only then is it stopped and joined, after
  // which the device's log is read.
  for (auto& t : writers) t.join();
  readersDone = true;
  reader.join();
  stop();
  run.join();

  std::map<uint16_t, int> executed;
  for (const auto& c : dev.Calls())
    if (c.Kind == Call::WriteRange) ++executed[c.Write.Words.at(0)];
  int ok = 0;
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_EQ(results[w].size(), size_t{kWrites});
    for (int i = 0; i < kWrites; ++i) {
      const WriteResult& r = results[w][i];
      const auto value = static_cast<uint16_t>(w * 1000 + i);
      const std::string code = core::CodeOf(r.Err);
      SCOPED_TRACE(r.Err ? r.Err.Text() : "ok");
      if (!r.Err) {
        ++ok;
        EXPECT_EQ(executed[value], 1);
      } else if (code == kWriteOutcomeUnknown) {
        // The answer was lost, so the device may have executed the write or not, but never twice.
        EXPECT_LE(executed[value], 1);
      } else {
        // These codes promise that the write did not reach the device, so a caller could send it
        // again.
        EXPECT_TRUE(code == kWriteNotSent || code == kQueueFull || code == kMachineOffline);
        EXPECT_EQ(executed[value], 0);
      }
    }
  }
  // Without a success the loop above could pass on refusals alone.
  EXPECT_GT(ok, 0);
  EXPECT_GE(logs.Count("polling reloaded"), 1u);
  EXPECT_TRUE(cache.Snapshot({}).Machines.empty());
}

}  // namespace
}  // namespace kel::poller
