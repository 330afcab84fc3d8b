// amsbench as a new user meets it: started on a free loopback port, browsed, read and
// written through the ADS driver, and stopped with SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/core/testing/ports.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/driver/ads/ads.hpp"

namespace kel::driver::ads {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

// The context passed to every driver call in these tests. It sets no deadline, so the time limit
// on a request comes from the driver's Timeout of 2 s.
const core::Context bg;
const std::string kStart = "ADS simulator on ";
const std::string kRest =
    ", any AMS Net ID and port. Symbols: MAIN.counter, MAIN.temperature, MAIN.running, "
    "MAIN.setpoint, MAIN.partCount, MAIN.program";

// The bound host:port from the start line; empty when the line is not the start line.
std::string boundAddr(const std::optional<std::string>& line) {
  // The length is checked before compare, because size() - kRest.size() is unsigned and would wrap
  // on a short line. It also keeps the start and the end from overlapping.
  if (!line || line->rfind(kStart, 0) != 0 || line->size() < kStart.size() + kRest.size() ||
      line->compare(line->size() - kRest.size(), kRest.size(), kRest) != 0)
    return {};
  return line->substr(kStart.size(), line->size() - kStart.size() - kRest.size());
}

Item item(const char* addr, const char* type, int64_t len = 0) {
  return Item{addr, decode::DataType(type), len};
}

TEST(AmsbenchProgram, ServesTheDemoSymbols) {
  Program p({KEL_AMSBENCH, "-listen", "127.0.0.1:0"});
  const std::string addr = boundAddr(p.ReadLine());
  ASSERT_FALSE(addr.empty());
  // Port 0 asks the system for a free port, so the line must show the port that was bound, not the
  // one that was asked for.
  ASSERT_NE(addr, "127.0.0.1:0");
  const auto colon = addr.rfind(':');
  auto d = New({.Protocol = "ads",
                .Host = "127.0.0.1",
                .Port = std::stoll(addr.substr(colon + 1)),
                .Timeout = 2s});
  ASSERT_TRUE(d) << d.err().Text();

  auto nodes = (*d)->Browse(bg, "");
  ASSERT_TRUE(nodes) << nodes.err().Text();
  struct Want {
    const char* addr;
    const char* type;
    int64_t len;
  };
  // Browse results are compared by index, so this table is in address order, not in the order the
  // program adds its symbols. The string length is 16, although the symbol holds 17 bytes with its
  // terminator.
  const Want want[] = {{"MAIN.counter", "INT32", 0},   {"MAIN.partCount", "UINT32", 0},
                       {"MAIN.program", "STRING", 16}, {"MAIN.running", "BOOL", 0},
                       {"MAIN.setpoint", "INT16", 0},  {"MAIN.temperature", "FLOAT32", 0}};
  ASSERT_EQ(nodes->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*nodes)[i].Address, want[i].addr);
    EXPECT_EQ((*nodes)[i].DataType, want[i].type);
    EXPECT_EQ((*nodes)[i].StringLength, want[i].len);
  }

  const std::vector<Item> items = {
      item("MAIN.counter", "INT32"), item("MAIN.running", "BOOL"), item("MAIN.setpoint", "INT16"),
      item("MAIN.program", "STRING", 16), item("MAIN.temperature", "FLOAT32")};
  // The index picks both the item and its result. A failed conversion gives an empty Value, so the
  // caller's comparison fails instead of reading through an error.
  auto value = [&](const std::vector<ItemValue>& vs, size_t i) {
    EXPECT_FALSE(vs[i].Err) << vs[i].Err.Text();
    auto v = FromWords(items[i], vs[i].Words);
    return v ? *v : decode::Value();
  };
  std::this_thread::sleep_for(600ms);  // past the first tick
  auto first = (*d)->ReadItems(bg, items);
  ASSERT_TRUE(first) << first.err().Text();
  EXPECT_EQ(value(*first, 1), decode::Value(true));
  EXPECT_EQ(value(*first, 2), decode::Value(int64_t{1500}));
  EXPECT_EQ(value(*first, 3), decode::Value("PRG-01"));
  // The temperature follows the elapsed time, so only its range can be checked.
  const double t = value(*first, 4).Float();
  EXPECT_GE(t, 20.0);
  EXPECT_LE(t, 80.0);
  std::this_thread::sleep_for(600ms);
  auto second = (*d)->ReadItems(bg, items);
  ASSERT_TRUE(second);
  // The reads are at least 600 ms apart and the counter moves every 500 ms, so a tick falls
  // between them.
  EXPECT_GT(value(*second, 0).Int(), value(*first, 0).Int());

  ASSERT_FALSE((*d)->WriteItem(bg, items[2], *ToWords(items[2], decode::Value(int64_t{1234}))));
  // Only the setpoint is read back, so its result is at index 0. The ticker does not touch this
  // symbol, so the written value stays.
  auto back = (*d)->ReadItems(bg, std::span(items).subspan(2, 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*FromWords(items[2], (*back)[0].Words), decode::Value(int64_t{1234}));

  // One part every ten ticks (5 s) while running: 1 by about 5 s, 2 by about 10 s.
  const Item parts = item("MAIN.partCount", "UINT32");
  // A failed read returns -1. That differs from the last count, so it is recorded in steps and
  // fails the comparison at the end.
  auto partsAt = [&]() -> int64_t {
    auto r = (*d)->ReadItems(bg, std::span(&parts, 1));
    if (!r || (*r)[0].Err) return -1;
    return FromWords(parts, (*r)[0].Words)->Int();
  };
  const auto deadline = std::chrono::steady_clock::now() + 12s;
  int64_t seen = 0;
  std::vector<int64_t> steps;
  // Only changes are recorded: reads of 0, 0, 1, 1, 2 give {1, 2}, while a jump from 0 to 2 would
  // give {2}. Polling every 200 ms is far quicker than the parts come, so no count is missed.
  while (seen < 2 && std::chrono::steady_clock::now() < deadline) {
    const int64_t n = partsAt();
    if (n != seen) steps.push_back(n);
    seen = n;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(steps, (std::vector<int64_t>{1, 2}));

  (*d)->Close();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(AmsbenchProgram, ListenFailure) {
  // Declared before the program, so it still exists while the program tries to listen on its
  // address.
  kel::testing::HeldPort held;
  Program p({KEL_AMSBENCH, "-listen", held.Addr()});
  // The message must stand at the very start of stderr, and the exit code is 1, where a stop by
  // SIGTERM gives 0.
  EXPECT_EQ(p.Stderr().rfind("error: ", 0), 0u);
  EXPECT_EQ(p.Wait(), 1);
}

}  // namespace
}  // namespace kel::driver::ads
