// framebench as a new user meets it: started on a free loopback port, read and written
// through the FINS driver, its part count stopped by clearing W0.00, and stopped with
// SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/core/testing/ports.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/driver/fins/fins.hpp"

namespace kel::driver::fins {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

const core::Context bg;
const std::string kStart = "FINS simulator on ";
const std::string kRest =
    ". D0 counter, D2 temperature, W0.00 running, D10 setpoint, D12 parts, D20 program";

// The bound port from the start line; empty when the line is not the start line.
std::string boundPort(const std::optional<std::string>& line) {
  if (!line || line->rfind(kStart, 0) != 0 || line->size() < kStart.size() + kRest.size() ||
      line->compare(line->size() - kRest.size(), kRest.size(), kRest) != 0)
    return {};
  const std::string addr = line->substr(kStart.size(), line->size() - kStart.size() - kRest.size());
  if (addr.rfind("127.0.0.1:", 0) != 0) return {};
  return addr.substr(10);
}

Item item(const char* addr, const char* type, int64_t len = 0) {
  return Item{addr, decode::DataType(type), len};
}

TEST(FramebenchProgram, ServesTheDemoMachine) {
  Program p({KEL_FRAMEBENCH, "-listen", "127.0.0.1:0"});
  const std::string port = boundPort(p.ReadLine());
  ASSERT_FALSE(port.empty());
  ASSERT_NE(port, "0");
  Driver d(MachineConfig{
      .Protocol = "fins", .Host = "127.0.0.1", .Port = std::stoll(port), .Timeout = 2s});

  const std::vector<Item> items = {item("D0", "INT16"),   item("W0.00", "BOOL"),
                                   item("D10", "INT16"),  item("D20", "STRING", 6),
                                   item("D2", "FLOAT32"), item("D12", "UINT32")};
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

  // One part every ten ticks (5 s) while W0.00 is on; none once it is cleared.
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

  d.Close();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(FramebenchProgram, ListenFailure) {
  kel::testing::HeldPort held;
  Program p({KEL_FRAMEBENCH, "-listen", held.Addr()});
  EXPECT_EQ(p.Stderr().rfind("error: ", 0), 0u);
  EXPECT_EQ(p.Wait(), 1);
}

}  // namespace
}  // namespace kel::driver::fins
