// The runner records while API requests read statistics and traffic and open and close
// capture windows; run under the sanitizer builds to catch races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/driver/fake/fake.hpp"
#include "internal/driver/registry.hpp"
#include "internal/driver/tracer.hpp"

namespace kel::driver {
namespace {

TEST(TracerConcurrency, RunnerRecordsWhileRequestsRead) {
  // A multiple of 4, so the switch below spreads the calls evenly and exactly half of them, 10000,
  // are writes.
  constexpr int kCalls = 20000;
  auto dev = std::make_shared<fake::Device>();
  auto tracer = NewTracer();
  dev->SetWords("holding_register", 0, {1, 2, 3, 4});
  dev->SetItem("A", {7});
  tracer->Capture(true);

  std::atomic<bool> stop{false};
  std::thread runner([&] {
    std::unique_ptr<Driver> d = Trace(fake::NewItemDriver(dev), tracer);
    auto& items = dynamic_cast<ItemDriver&>(*d);
    const core::Context ctx;
    const std::vector<Item> list = {{"A", "INT16", 0}, {"B", "INT16", 0}};
    for (int i = 0; i < kCalls; ++i) {
      // Turn 0 pushes an error right before its own range read, so at least one DEVICE_BUSY is
      // recorded and ErrorCodes.at below finds its key.
      if (i % 7 == 0) dev->PushError(fake::Call::ReadRange, ItemError("DEVICE_BUSY", "busy"));
      switch (i % 4) {
        case 0:
          (void)d->ReadRange(ctx, {"holding_register", 0, 3});
          break;
        case 1:
          (void)items.ReadItems(ctx, list);
          break;
        case 2:
          (void)d->WriteRange(ctx, {"holding_register", 0, {static_cast<uint16_t>(i)}, {}});
          break;
        default:
          (void)items.WriteItem(ctx, list[0], std::vector<uint16_t>{1});
      }
    }
    stop = true;
  });

  // A client polling the log incrementally never sees an exchange twice.
  std::thread poller([&] {
    uint64_t last = 0;
    while (!stop) {
      for (const Exchange& x : tracer->Traffic(last)) {
        EXPECT_GT(x.Seq, last);
        last = x.Seq;
      }
    }
  });
  std::thread admin([&] {
    int n = 0;
    while (!stop) {
      // Stats copies the counters under the lock that record holds while changing them, so these
      // relations hold in the middle of the run too.
      const Stats s = tracer->Stats();
      EXPECT_LE(s.Errors, s.Requests);
      EXPECT_LE(s.Writes, s.Requests);
      // Closes the window at n = 50, 150 and so on and reopens it at 100, 200. The poller's check
      // survives the clearing because sequence numbers are not reset.
      if (++n % 50 == 0) tracer->Capture(n % 100 == 0);
    }
  });
  runner.join();
  poller.join();
  admin.join();

  const Stats s = tracer->Stats();
  // No call here is a connect, so each one is recorded and the total is exact.
  EXPECT_EQ(s.Requests, kCalls);
  EXPECT_EQ(s.Writes, kCalls / 2);
  EXPECT_EQ(s.ErrorCodes.at("DEVICE_BUSY"), s.Errors);
  EXPECT_LE(tracer->Traffic(0).size(), Tracer::kMaxLog);
}

TEST(RegistryConcurrency, ReadersWhileRegistering) {
  Registry r;
  auto dev = std::make_shared<fake::Device>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        (void)r.Protocols();
        (void)r.ParseItem("p1", "x");
        // p0 may not be registered yet when a reader gets here, so a driver is closed only if New
        // returned one.
        if (Result<std::unique_ptr<Driver>> d = r.New({.Protocol = "p0"}); d) (void)(*d)->Close();
      }
    });
  }
  for (int i = 0; i < 200; ++i)
    ASSERT_FALSE(r.RegisterItems({"p" + std::to_string(i), "P", "", false, "", false},
                                 fake::FactoryOf(dev, fake::Kind::Items),
                                 [](std::string_view) { return Err(); }));
  stop = true;
  for (std::thread& t : readers) t.join();
  // 13 protocols are expected beyond the 200 distinct ids registered above.
  EXPECT_EQ(r.Protocols().size(), 200u + 13u);
}

}  // namespace
}  // namespace kel::driver
