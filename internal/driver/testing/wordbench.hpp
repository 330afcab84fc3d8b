// What the tests of the word-addressed bench programs share: the program started on a
// free loopback port, its demo machine read and written through our driver, a listen
// failure, and an independent peer client run against it.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/testing/ports.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/driver/driver.hpp"

namespace kel::driver::testing {

// One bench program as its tests see it.
struct WordBench {
  std::string program;  // path of the executable
  std::string start;    // the start line up to the address, e.g. "FINS simulator on "
  std::string rest;     // the start line after the address
  std::string running;  // address of the running bit
};

inline const core::Context& benchCtx() {
  static const core::Context bg;
  return bg;
}

// The bound loopback port from the start line; empty when the line is not the start line.
inline std::string BoundPort(const WordBench& b, const std::optional<std::string>& line) {
  if (!line || line->rfind(b.start, 0) != 0 || line->size() < b.start.size() + b.rest.size() ||
      line->compare(line->size() - b.rest.size(), b.rest.size(), b.rest) != 0)
    return {};
  const std::string addr =
      line->substr(b.start.size(), line->size() - b.start.size() - b.rest.size());
  if (addr.rfind("127.0.0.1:", 0) != 0) return {};
  return addr.substr(10);
}

inline Item BenchItem(const std::string& addr, const char* type, int64_t len = 0) {
  return Item{addr, decode::DataType(type), len};
}

// The demo machine through d: running, setpoint, program, a moving temperature, a rising
// counter, a written setpoint read back, and one part every ten ticks (5 s) while running,
// none once the running bit is cleared.
inline void ExpectDemoMachine(const WordBench& b, ItemDriver& d) {
  using namespace std::chrono_literals;
  const core::Context& bg = benchCtx();
  const std::vector<Item> items = {BenchItem("D0", "INT16"),   BenchItem(b.running, "BOOL"),
                                   BenchItem("D10", "INT16"),  BenchItem("D20", "STRING", 6),
                                   BenchItem("D2", "FLOAT32"), BenchItem("D12", "UINT32")};
  auto value = [&](const std::vector<ItemValue>& vs, size_t i) {
    EXPECT_FALSE(vs[i].Err) << vs[i].Err.Text();
    auto v = FromWords(items[i], vs[i].Words);
    return v ? *v : decode::Value();
  };
  std::this_thread::sleep_for(600ms);  // past the first tick
  auto first = d.ReadItems(bg, items);
  ASSERT_TRUE(first) << first.err().Text();
  EXPECT_EQ(value(*first, 1), decode::Value(true));
  EXPECT_EQ(value(*first, 2), decode::Value(int64_t{1500}));
  EXPECT_EQ(value(*first, 3), decode::Value("PRG-01"));
  const double t = value(*first, 4).Float();
  EXPECT_GE(t, 20.0);
  EXPECT_LE(t, 80.0);
  std::this_thread::sleep_for(600ms);
  auto second = d.ReadItems(bg, items);
  ASSERT_TRUE(second);
  EXPECT_GT(value(*second, 0).Int(), value(*first, 0).Int()) << "a rising counter";

  ASSERT_FALSE(d.WriteItem(bg, items[2], *ToWords(items[2], decode::Value(int64_t{1234}))));
  auto back = d.ReadItems(bg, std::span(items).subspan(2, 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*FromWords(items[2], (*back)[0].Words), decode::Value(int64_t{1234}));

  auto parts = [&]() -> int64_t {
    auto r = d.ReadItems(bg, std::span(items).subspan(5, 1));
    if (!r || (*r)[0].Err) return -1;
    return FromWords(items[5], (*r)[0].Words)->Int();
  };
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (parts() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(parts(), 1);
  ASSERT_FALSE(d.WriteItem(bg, items[1], *ToWords(items[1], decode::Value(false))));
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(parts(), 1);
}

// The peer's JSON lines; its exit status must be 0.
inline std::vector<boost::json::object> RunPeer(const std::vector<std::string>& argv) {
  using namespace std::chrono_literals;
  kel::testing::Program peer(argv);
  std::vector<boost::json::object> out;
  while (auto l = peer.ReadLine(15s)) out.push_back(boost::json::parse(*l).as_object());
  EXPECT_EQ(peer.Wait(15s), 0) << peer.Stderr(1s);
  return out;
}

// The independent client (node script client, argument the port, and optionally a
// setpoint to write) and our driver agree: both read the setpoint 1500 and the program
// words, the peer's write is what the driver reads next, and the driver's write is what
// the peer reads.
inline void ExpectPeerAgrees(ItemDriver& d, const std::string& client, const std::string& port,
                             const std::string& programWords) {
  const core::Context& bg = benchCtx();
  const Item setpoint{"D10", decode::DataType("INT16"), 0};
  auto readSetpoint = [&]() -> int64_t {
    auto r = d.ReadItems(bg, std::span(&setpoint, 1));
    if (!r || (*r)[0].Err) return -1;
    return FromWords(setpoint, (*r)[0].Words)->Int();
  };

  auto out = RunPeer({"node", client, port});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("setpoint").as_int64(), 1500);
  EXPECT_EQ(boost::json::serialize(out[0].at("program")), programWords);
  EXPECT_EQ(readSetpoint(), 1500);

  out = RunPeer({"node", client, port, "1777"});
  ASSERT_EQ(out.size(), 2u);
  // A peer may exit once its write is sent, before the simulator's connection task has
  // applied it: a busy machine showed 1500 here, and the late write then undid ours.
  int64_t seen = readSetpoint();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       seen != 1777 && std::chrono::steady_clock::now() < until; seen = readSetpoint())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen, 1777) << "the peer's write";

  ASSERT_FALSE(d.WriteItem(bg, setpoint, *ToWords(setpoint, decode::Value(int64_t{1888}))));
  out = RunPeer({"node", client, port});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("setpoint").as_int64(), 1888) << "the driver's write";
}

// The program as a new user meets it: started on a free loopback port, its demo machine
// read and written through a driver D of protocol, and stopped with SIGTERM.
template <class D>
void ExpectProgramServesDemoMachine(const WordBench& b, const std::string& protocol) {
  using namespace std::chrono_literals;
  kel::testing::Program p({b.program, "-listen", "127.0.0.1:0"});
  const std::string port = BoundPort(b, p.ReadLine());
  ASSERT_FALSE(port.empty());
  ASSERT_NE(port, "0");
  D d(MachineConfig{
      .Protocol = protocol, .Host = "127.0.0.1", .Port = std::stoll(port), .Timeout = 2s});
  ExpectDemoMachine(b, d);
  d.Close();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A listen address already taken: an "error: " line and exit status 1.
inline void ExpectListenFailure(const WordBench& b) {
  kel::testing::HeldPort held;
  kel::testing::Program p({b.program, "-listen", held.Addr()});
  EXPECT_EQ(p.Stderr().rfind("error: ", 0), 0u);
  EXPECT_EQ(p.Wait(), 1);
}

// The program started on a free loopback port, the independent client (ExpectPeerAgrees)
// run against it beside a driver D of protocol, and the program stopped with SIGTERM.
template <class D>
void ExpectPeerAgreesWithProgram(const WordBench& b, const std::string& protocol,
                                 const std::string& client, const std::string& programWords) {
  using namespace std::chrono_literals;
  kel::testing::Program sim({b.program, "-listen", "127.0.0.1:0"});
  const std::string port = BoundPort(b, sim.ReadLine());
  ASSERT_FALSE(port.empty());
  D d(MachineConfig{
      .Protocol = protocol, .Host = "127.0.0.1", .Port = std::stoll(port), .Timeout = 2s});
  ExpectPeerAgrees(d, client, port, programWords);
  d.Close();
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace kel::driver::testing
