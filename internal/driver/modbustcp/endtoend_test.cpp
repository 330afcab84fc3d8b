// One process end to end: a simulated machine on a loopback port, polled by the poller
// through this driver into the live cache, and written through the poller's write queue.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/core/core.hpp"
#include "internal/driver/modbustcp/fakedevice_test.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"
#include "internal/driver/registry.hpp"
#include "internal/live/live.hpp"
#include "internal/poller/poller.hpp"
#include "internal/sim/generator.hpp"
#include "internal/sim/server.hpp"
#include "internal/store/errors.hpp"

namespace kel::driver::modbustcp {
namespace {

using namespace std::chrono_literals;

class OneMachine final : public poller::MachineSource {
 public:
  explicit OneMachine(model::Machine m) : m_(std::move(m)) {}
  Result<store::EnabledMachines> ListEnabledMachines(const core::Context&) override {
    store::EnabledMachines out;
    out.Machines.push_back(m_);
    return out;
  }
  Result<model::Machine> GetMachine(const core::Context&, int64_t id) override {
    if (id != m_.ID) return store::NotFound();
    return m_;
  }

 private:
  model::Machine m_;
};

model::Tag tag(int64_t id, std::string name, int64_t address) {
  model::Tag t;
  t.ID = id;
  t.Name = std::move(name);
  t.Address = address;
  t.DataType = decode::DataType("UINT16");
  return t;
}

// A Modbus TCP machine "press" on 127.0.0.1:port with one group of holding registers
// 0..end holding tags.
model::Machine pressMachine(int64_t port, int scanMs, int timeoutMs, int64_t end,
                            std::vector<model::Tag> tags) {
  model::Machine m;
  m.ID = 1;
  m.Name = "press";
  m.Protocol = std::string(kProtocolTCP);
  m.IP = "127.0.0.1";
  m.Port = port;
  m.UnitID = 1;
  m.ScanMs = scanMs;
  m.TimeoutMs = timeoutMs;
  model::Group g;
  g.ID = 10;
  g.Name = "main";
  g.RegisterType = model::RegisterType("holding_register");
  g.Start = 0;
  g.End = end;
  g.Tags = std::move(tags);
  m.Groups.push_back(g);
  return m;
}

// The poller over one machine into its own live cache, run on a thread of its own. It
// is stopped and joined on the way out too, so that a failed assertion ends the test
// instead of the test program.
class Polling {
 public:
  Polling(model::Machine m, driver::Registry& reg, const core::Clock& clock = core::RealClock())
      : source(std::move(m)), cache(clock) {
    poller::Config pc;
    pc.Site = "plant";
    pc.Machines = &source;
    pc.Cache = &cache;
    pc.Drivers = &reg;
    pc.Clock = &clock;
    p = poller::New(std::move(pc));
    auto [ctx, cancel] = core::WithCancel(core::Context());
    stop_ = std::move(cancel);
    run_ = std::thread([this, c = ctx] { p->Run(c); });
  }
  ~Polling() { Stop(); }
  Polling(const Polling&) = delete;
  Polling& operator=(const Polling&) = delete;

  void Stop() {
    if (!run_.joinable()) return;
    stop_();
    run_.join();
  }

  OneMachine source;
  live::Cache cache;
  std::unique_ptr<poller::Poller> p;

 private:
  core::CancelFunc stop_;
  std::thread run_;
};

// Waits (bounded) until the cache holds want for the tag with good quality.
bool cacheShows(const live::Cache& cache, int64_t tagID, const decode::Value& want) {
  for (int i = 0; i < 500; ++i) {
    auto v = cache.Latest(tagID);
    if (v && v->Q == live::kGood && v->V == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(EndToEnd, SimulatedMachinePolledAndWritten) {
  // The simulator's clock only moves when the test says so; the poller runs in real time.
  core::ManualClock simClock;
  sim::Config sc;
  sc.Host = "127.0.0.1";
  sc.Unit = 1;
  sc.Blank = true;
  sc.Clock = &simClock;
  auto srv = sim::Start(sc);
  ASSERT_TRUE(srv) << srv.err().Text();
  std::shared_ptr<sim::Device> dev = (*srv)->Devices().at(0);
  const std::string addr = (*srv)->Addrs().at(0);

  model::Machine m = pressMachine(std::stoll(addr.substr(addr.rfind(':') + 1)), 100, 1000, 19,
                                  {tag(11, "count", 0), tag(12, "setpoint", 10)});

  // A counter from 0 to 1000 at register 0, one step per simulated second.
  std::vector<sim::Generator> gens = sim::GeneratorsFor(m.Groups);
  ASSERT_EQ(gens.size(), 2u);
  gens[0].Sim.Pattern = "counter";
  gens[0].Sim.Min = 0;
  gens[0].Sim.Max = 1000;
  gens[1].Sim.Pattern = "memory";
  dev->SetGenerators(gens);

  driver::Registry reg;
  ASSERT_FALSE(Register(reg));
  Polling polling(m, reg);
  live::Cache& cache = polling.cache;

  decode::Spec u16;
  u16.DataType = decode::DataType("UINT16");
  auto simValue = [&](int64_t address) {
    auto v = dev->Value(address, u16);
    return v ? *v : decode::Value();
  };

  // The counter's values reach the cache as the simulated time moves on.
  dev->Update(1s);
  const decode::Value first = simValue(0);
  ASSERT_TRUE(first.IsNumber());
  EXPECT_TRUE(cacheShows(cache, 11, first));
  dev->Update(4s);
  const decode::Value later = simValue(0);
  EXPECT_NE(later, first) << "the counter moved";
  EXPECT_TRUE(cacheShows(cache, 11, later));
  EXPECT_TRUE(cache.Online(1));

  // A write through the queue changes the register, reads back and reaches the cache.
  poller::WriteJob job;
  job.RegisterType = model::RegisterType("holding_register");
  job.Address = 10;
  job.Words = {1234};
  poller::WriteResult wr = polling.p->Submit(core::Context(), 1, job);
  ASSERT_FALSE(wr.Err) << wr.Err.Text();
  EXPECT_EQ(wr.ReadBack.Words, std::vector<uint16_t>{1234});
  const std::vector<uint16_t> words{1234};
  const decode::Value want = *decode::Words(words, u16, nullptr);
  EXPECT_EQ(simValue(10), want) << "register 10 holds the write";
  EXPECT_TRUE(cacheShows(cache, 12, want));

  polling.Stop();
  (*srv)->Close();
}

// A write to a machine that stalls once the request is on its way: the device may
// apply it when it wakes, so the answer says the outcome is unknown, not that nothing
// happened.
TEST(EndToEnd, WriteToAStalledMachineMayHaveBeenApplied) {
  testing::TCPDevice dev;
  model::Machine m = pressMachine(dev.Port(), 100, 300, 9, {tag(11, "setpoint", 0)});

  driver::Registry reg;
  ASSERT_FALSE(Register(reg));
  Polling polling(m, reg);
  live::Cache& cache = polling.cache;
  ASSERT_TRUE(cacheShows(cache, 11, decode::Value(int64_t{0})));

  dev.SetHook([](const testing::Request& r) {
    return r.fc == 6 ? testing::Action{testing::Action::Silent} : testing::Action{};
  });
  poller::WriteJob job;
  job.RegisterType = model::RegisterType("holding_register");
  job.Address = 0;
  job.Words = {1234};
  poller::WriteResult wr = polling.p->Submit(core::Context(), 1, job);
  const core::Error* e = As<core::Error>(wr.Err);
  ASSERT_NE(e, nullptr) << wr.Err.Text();
  EXPECT_EQ(e->Code, "WRITE_OUTCOME_UNKNOWN");
  EXPECT_EQ(e->Message,
            "The machine did not answer in time. The write may have been applied: check the "
            "machine.");
  EXPECT_EQ(driver::CodeOf(wr.Err), "TIMEOUT") << "the driver's error stays as the cause";

  polling.Stop();
}

// The simulator program restarted under a polling server (a new process on the same
// port): the poller's first read finds the old connection gone and drops it, the next
// one reads the new device. A register changed after the restart reaches the live cache
// within two scan periods. Both the poller and the simulator run on manual clocks.
TEST(EndToEnd, RestartedSimulatorIsReadAgainWithinTwoScans) {
  core::ManualClock simClock, clock;
  sim::Config sc;
  sc.Host = "127.0.0.1";
  sc.Unit = 1;
  sc.Blank = true;
  sc.Clock = &simClock;
  auto srv = sim::Start(sc);
  ASSERT_TRUE(srv) << srv.err().Text();
  const std::string addr = (*srv)->Addrs().at(0);
  const int64_t port = std::stoll(addr.substr(addr.rfind(':') + 1));

  model::Machine m = pressMachine(port, 1000, 1000, 19, {tag(12, "setpoint", 10)});

  driver::Registry reg;
  ASSERT_FALSE(Register(reg));
  Polling polling(m, reg, clock);
  live::Cache& cache = polling.cache;
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ASSERT_TRUE(cache.Online(1));

  // The restart: the old process and its connections end, a new one takes the port.
  (*srv)->Close();
  sc.Port = port;
  auto again = sim::Start(sc);
  ASSERT_TRUE(again) << again.err().Text();
  Lines lines;
  auto writer = New({std::string(kProtocolTCP), "127.0.0.1", port, 1, 2s, {}}, lines);
  ASSERT_TRUE(writer) << writer.err().Text();
  ASSERT_FALSE((*writer)->WriteRange(core::Context(), {"holding_register", 10, {4321}, {}}));

  const decode::Value want(int64_t{4321});
  int scans = 0;
  for (; scans < 2; ++scans) {
    auto v = cache.Latest(12);
    if (v && v->Q == live::kGood && v->V == want) break;
    clock.Advance(std::chrono::milliseconds(m.ScanMs));
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  auto v = cache.Latest(12);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->V, want) << "not read within " << scans << " scans";
  EXPECT_EQ(v->Q, live::kGood);
  EXPECT_TRUE(cache.Online(1));

  polling.Stop();
  (*again)->Close();
}

}  // namespace
}  // namespace kel::driver::modbustcp
