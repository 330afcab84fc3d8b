/*
 * Starts whole simulators on loopback ports, then checks them through Modbus clients and directly
 * on their devices. Cases about exact timing pass a ManualClock: they wait until the update task
 * sleeps, then move time with step, which returns once the task sleeps again, so the registers are
 * settled when read. Cases about blocked writes run on the real clock with wide time limits.
 * Clocks and log captures are declared before the server, because its destructor joins the update
 * task that uses them.
 */
#include "internal/sim/server.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <mutex>
#include <set>

#include "internal/core/testing/logcapture.hpp"
#include "internal/platform/modbus/client.hpp"
#include "internal/platform/modbus/errors.hpp"
#include "internal/sim/testutil_test.hpp"

namespace kel::sim {
namespace {

using namespace std::chrono_literals;
using namespace kel::sim::testing;

const core::Context kBg;

using LogLines = kel::testing::LogCapture;

using testing::Connect;

// Register 0 of the demo device shows the whole 500 ms steps elapsed, so 2200 ms reads as 4. A
// failed read is returned as an error, which lets cases test for a cut connection.
Result<uint16_t> counterOf(platform::modbus::ModbusClient& c) {
  auto r = c.ReadRegisters(kBg, 0, 1, platform::modbus::RegType::HoldingRegister);
  if (!r) return r.err();
  return (*r)[0];
}

bool refused(const std::string& addr) { return Connect(addr) == nullptr; }

Config local(int64_t machines = 1) {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = 0;
  c.Unit = 1;
  c.Machines = machines;
  return c;
}

// The loop sleeps again once it has handled the time just given.
void step(core::ManualClock& clock, core::Duration d) {
  clock.Advance(d);
  // A failed ASSERT leaves only this helper; the calling case carries on with the failure
  // recorded.
  ASSERT_TRUE(clock.WaitForSleepers(1));
}

TEST(ServerTest, PortRangeIsChecked) {
  struct Case {
    int64_t port, machines;
    const char* want;
  };
  // Start compares Machines - 1 with 65535 - Port, so no sum can overflow: for port 1 and
  // INT64_MAX machines, 9223372036854775806 exceeds 65534. Port 0 goes through the same check,
  // although its machines would get unrelated free ports.
  const Case cases[] = {
      {65535, 2, "ports 65535..65536 out of range"},
      {-1, 1, "ports -1..-1 out of range"},
      {0, 70000, "ports 0..69999 out of range"},
      {1, INT64_MAX, "ports 1..9223372036854775807 out of range"},
  };
  for (const Case& c : cases) {
    Config cfg = local(c.machines);
    cfg.Port = c.port;
    auto s = Start(cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.err().Text(), c.want);
  }
}

TEST(ServerTest, FreePortsServeTheDemoMachines) {
  auto s = Start(local(3));
  ASSERT_TRUE(s) << s.err().Text();
  const auto addrs = (*s)->Addrs();
  ASSERT_EQ(addrs.size(), 3u);
  EXPECT_EQ(std::set<std::string>(addrs.begin(), addrs.end()).size(), 3u);
  ASSERT_EQ((*s)->Devices().size(), 3u);
  for (size_t i = 0; i < addrs.size(); ++i) {
    SCOPED_TRACE(addrs[i]);
    EXPECT_EQ(addrs[i].rfind("127.0.0.1:", 0), 0u);
    auto c = Connect(addrs[i]);
    ASSERT_TRUE(c);
    // The eight registers hold a 16-character text with the machine's number, PRG-0001 for the
    // first, which proves that address i leads to device i.
    auto prog = c->ReadRegisters(kBg, 12, 8, platform::modbus::RegType::HoldingRegister);
    ASSERT_TRUE(prog) << prog.err().Text();
    EXPECT_EQ(*decode::Words(*prog, spec("STRING", "ABCD", 16), nullptr),
              decode::Value(fmt::format("PRG-{:04d}", i + 1)))
        << "machine order";
    // The edge cases over the wire.
    EXPECT_TRUE(c->ReadRegisters(kBg, 9998, 2, platform::modbus::RegType::HoldingRegister));
    // The read before this one ended exactly on register 9999; this one starts there and needs one
    // more.
    auto past = c->ReadRegisters(kBg, 9999, 2, platform::modbus::RegType::HoldingRegister);
    EXPECT_TRUE(Is(past.err(), platform::modbus::ErrIllegalDataAddress())) << past.err().Text();
    // The write of 5000 is accepted without an error, but the device holds the value at its limit
    // of 3000.
    const auto sp = wordsOf(decode::Value(5000.0), spec("FLOAT32"));
    ASSERT_FALSE(c->WriteRegisters(kBg, 30, sp));
    auto back = c->ReadRegisters(kBg, 30, 2, platform::modbus::RegType::HoldingRegister);
    ASSERT_TRUE(back);
    EXPECT_EQ(*decode::Words(*back, spec("FLOAT32"), nullptr), decode::Value(3000.0));
    c->SetUnitId(2);
    auto other = counterOf(*c);
    EXPECT_TRUE(Is(other.err(), platform::modbus::ErrGWTargetFailedToRespond()))
        << other.err().Text();
  }
  // Each machine keeps the port it was given at its first start.
  (*s)->Pause();
  // Resume returns an Err, so false means success. The first start replaced port 0 in each address
  // with the bound port, and the restart binds that same port.
  ASSERT_FALSE((*s)->Resume());
  EXPECT_EQ((*s)->Addrs(), addrs);
  for (const auto& a : addrs) EXPECT_TRUE(Connect(a) != nullptr) << a;
}

TEST(ServerTest, ConsecutivePortsAndDefaults) {
  // A free pair of ports is found by trying; another program may take one meanwhile.
  std::unique_ptr<Server> s;
  int64_t base = 0;
  for (int attempt = 0; attempt < 10 && !s; ++attempt) {
    auto probe = Start(local());
    ASSERT_TRUE(probe);
    const std::string a = (*probe)->Addrs()[0];
    base = std::stoll(a.substr(a.rfind(':') + 1));
    (*probe)->Close();
    // Three machines need base + 2 to be at most 65535, so 65533 is the highest usable base.
    if (base > 65533) continue;
    Config cfg = local(3);
    cfg.Port = base;
    auto r = Start(cfg);
    if (r) s = std::move(*r);
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Addrs(), (std::vector<std::string>{fmt::format("127.0.0.1:{}", base),
                                                  fmt::format("127.0.0.1:{}", base + 1),
                                                  fmt::format("127.0.0.1:{}", base + 2)}));

  Config none = local(0);
  none.Noise = 20000;
  auto one = Start(none);
  ASSERT_TRUE(one);
  ASSERT_EQ((*one)->Devices().size(), 1u) << "a machine count of 0 gives one machine";
  auto c = Connect((*one)->Addrs()[0]);
  ASSERT_TRUE(c);
  (*one)->Devices()[0]->Update(500ms);
  // Update was called directly on the device, so this read need not wait for a tick of the real
  // clock.
  auto last = c->ReadRegisters(kBg, 9990, 10, platform::modbus::RegType::HoldingRegister);
  ASSERT_TRUE(last);
  EXPECT_NE(*last, std::vector<uint16_t>(10)) << "noise limited to 9000 reaches register 9999";
}

TEST(ServerTest, IPv6HostInBrackets) {
  Config cfg = local();
  cfg.Host = "::1";
  auto s = Start(cfg);
  if (!s) GTEST_SKIP() << "no IPv6 loopback: " << s.err().Text();
  const std::string a = (*s)->Addrs()[0];
  EXPECT_EQ(a.rfind("[::1]:", 0), 0u) << a;
  EXPECT_TRUE(Connect(a));
}

TEST(ServerTest, PortHeldByAnotherProgram) {
  namespace asio = boost::asio;
  // The port below the held one may be taken by a parallel test; try again then.
  for (int attempt = 0; attempt < 20; ++attempt) {
    asio::io_context ioc;
    // This constructor binds and listens at once, and the port stays held until the end of the
    // loop pass.
    asio::ip::tcp::acceptor holder(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const int64_t port = holder.local_endpoint().port();
    Config cfg = local(2);
    cfg.Port = port - 1 >= 1 ? port - 1 : port;  // the held port is machine 2 (or 1)
    const int machine = cfg.Port == port ? 1 : 2;
    // A held port is a network error, which Start retries: 20 attempts with 19 pauses of 50 ms
    // take about a second before it fails.
    auto s = Start(cfg);
    ASSERT_FALSE(s);
    const std::string text = s.err().Text();
    if (machine == 2 && text.rfind(fmt::format("machine 1 on 127.0.0.1:{}: ", port - 1), 0) == 0) {
      continue;
    }
    const std::string prefix = fmt::format("machine {} on 127.0.0.1:{}: ", machine, port);
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    if (machine == 2) {
      // Machine 1 was already listening when machine 2 failed; Start stops the servers it has
      // started before returning the error.
      EXPECT_TRUE(refused(fmt::format("127.0.0.1:{}", port - 1))) << "machine 1 was stopped again";
    }
    return;
  }
  GTEST_SKIP() << "no free port pair found";
}

TEST(ServerTest, UpdatesPauseResumeAndClose) {
  core::ManualClock clock;
  Config cfg = local();
  cfg.Clock = &clock;
  auto r = Start(cfg);
  ASSERT_TRUE(r);
  Server& s = **r;
  // The update task reads its start time on its own thread. Advancing the clock before it sleeps
  // could move the whole tick grid.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  const std::string addr = s.Addrs()[0];
  auto c = Connect(addr);
  ASSERT_TRUE(c);
  EXPECT_EQ(*counterOf(*c), 0);
  step(clock, 500ms);
  EXPECT_EQ(*counterOf(*c), 1);
  // At 2.2 s one update runs with the full elapsed time, giving 4. The tick due at 1.0 s then
  // moves on by three periods, to 2.5 s.
  step(clock, 1700ms);  // late: not made up, elapsed stays exact
  EXPECT_EQ(*counterOf(*c), 4);
  step(clock, 300ms);  // the next tick is on the 500 ms grid (2.5 s)
  EXPECT_EQ(*counterOf(*c), 5);

  s.Pause();
  EXPECT_FALSE(counterOf(*c)) << "clients are cut off";
  EXPECT_TRUE(refused(addr));
  step(clock, 1s);
  auto v = s.Devices()[0]->Value(0, spec("UINT16"));
  EXPECT_EQ(*v, decode::Value(int64_t{7})) << "the device keeps updating while offline";

  ASSERT_FALSE(s.Resume());
  auto again = Connect(addr);
  ASSERT_TRUE(again) << "the same address answers again";
  EXPECT_EQ(*counterOf(*again), 7);

  s.Close();
  s.Close();
  EXPECT_TRUE(refused(addr));
  // The update task has ended, so step would wait here for a sleeper that never comes; the clock
  // is advanced directly.
  clock.Advance(10s);
  EXPECT_EQ(*s.Devices()[0]->Value(0, spec("UINT16")), decode::Value(int64_t{7}))
      << "no updates after Close";
}

TEST(ServerTest, DropsConnectionsPeriodically) {
  core::ManualClock clock;
  LogLines log;
  Config cfg = local();
  cfg.Clock = &clock;
  cfg.FailEvery = 10s;
  cfg.Logger = log.logger();
  auto r = Start(cfg);
  ASSERT_TRUE(r);
  Server& s = **r;
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto c = Connect(s.Addrs()[0]);
  ASSERT_TRUE(c);
  ASSERT_TRUE(counterOf(*c));
  step(clock, 9500ms);
  ASSERT_TRUE(counterOf(*c)) << "no drop before the period";
  // At 10 s a tick and a drop are both due. The loop updates the devices first and then restarts
  // the servers, so the new connection reads 20.
  step(clock, 500ms);
  EXPECT_EQ(log.countOf("dropping all connections (--fail-every)"), 1u);
  EXPECT_FALSE(counterOf(*c)) << "the client lost its connection";
  auto again = Connect(s.Addrs()[0]);
  ASSERT_TRUE(again) << "and can reconnect at once";
  EXPECT_EQ(*counterOf(*again), 20);

  s.Pause();
  step(clock, 10s);
  // The loop logs the message before drop finds the server paused and returns without an error, so
  // the count still rises.
  EXPECT_EQ(log.countOf("dropping all connections"), 2u);
  EXPECT_TRUE(refused(s.Addrs()[0])) << "a drop while offline starts nothing";
  EXPECT_EQ(log.countOf("restart after drop failed"), 0u);
}

TEST(ServerTest, CloseEndsSlowWrites) {
  Config cfg = local();
  cfg.SlowWrites = 1h;
  cfg.RejectWrites = true;
  auto r = Start(cfg);
  ASSERT_TRUE(r);
  auto c = Connect((*r)->Addrs()[0]);
  ASSERT_TRUE(c);
  std::thread writer([&] { (void)c->WriteRegister(kBg, 0, 1); });
  // Gives the write time to reach the device and begin its one-hour wait.
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  (*r)->Close();
  // Close wakes waiting writes before it stops the servers. EXPECT is used because leaving the
  // case before the join would destroy a running thread object and end the program.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  writer.join();
  EXPECT_EQ(*(*r)->Devices()[0]->Value(0, spec("UINT16")), decode::Value(int64_t{0}));
}

// A drop or a pause must not wait for a slow write: the write is cut short (and not
// applied), and the update loop goes on.
TEST(ServerTest, DropAndPauseWakeSlowWrites) {
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "pause" : "drop");
    LogLines log;
    Config cfg = local();
    cfg.SlowWrites = 1h;
    // With 0 there are no drops, so only Pause can cut the write short; otherwise the first drop
    // comes one second after the start.
    cfg.FailEvery = pause ? 0s : 1s;
    cfg.Logger = log.logger();
    auto r = Start(cfg);
    ASSERT_TRUE(r);
    Server& s = **r;
    auto c = Connect(s.Addrs()[0]);
    ASSERT_TRUE(c);
    const uint16_t before = *counterOf(*c);
    const auto was = *s.Devices()[0]->Value(100, spec("UINT16"));
    std::atomic<bool> done{false};
    std::thread writer([&] {
      (void)c->WriteRegister(kBg, 100, 7);
      done = true;
    });
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    if (pause) s.Pause();
    while (!done && std::chrono::steady_clock::now() - t0 < 5s) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(done) << "the write still waits";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    writer.join();
    if (!pause) {
      EXPECT_GE(log.countOf("dropping all connections"), 1u);
      // Ticks every 500 ms go on after the drop.
      std::this_thread::sleep_for(1200ms);
      // The drops go on every second and cut earlier clients, so the counter is read over a fresh
      // connection.
      auto again = Connect(s.Addrs()[0]);
      ASSERT_TRUE(again);
      EXPECT_GT(*counterOf(*again), before);
    }
    // Read from the device itself, since after a pause no server is listening.
    EXPECT_EQ(*s.Devices()[0]->Value(100, spec("UINT16")), was) << "a cut write is not applied";
    s.Close();
  }
}

TEST(ServerTest, TwentyClientsPerMachine) {
  auto r = Start(local());
  ASSERT_TRUE(r);
  std::vector<std::unique_ptr<platform::modbus::ModbusClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(Connect((*r)->Addrs()[0]));
    ASSERT_TRUE(clients.back());
    // A successful read shows that the server really serves this client; a completed TCP
    // connection alone would not.
    ASSERT_TRUE(counterOf(*clients.back())) << "client " << i + 1;
  }
  auto extra = Connect((*r)->Addrs()[0]);
  // The system may complete the connection before the server closes it, so a failed read counts as
  // a refusal too.
  EXPECT_TRUE(!extra || !counterOf(*extra)) << "the 21st client is turned away";
}

}  // namespace
}  // namespace kel::sim
