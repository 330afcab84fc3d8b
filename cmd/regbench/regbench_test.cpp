// regbench as a black box: its command line, exit statuses, log lines and its machines
// over Modbus TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "internal/core/testing/program.hpp"
#include "internal/decode/decode.hpp"
#include "internal/platform/modbus/client.hpp"
#include "internal/platform/modbus/errors.hpp"
#include "internal/sim/testutil_test.hpp"

namespace kel::regbench {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

const core::Context kBg;

// Puts the program path in front as argv[0]; args is taken by value so that it can be changed and
// moved on.
Program start(std::vector<std::string> args) {
  args.insert(args.begin(), KEL_REGBENCH);
  return Program(std::move(args));
}

// "key=value" of a log line; empty when absent.
std::string field(const std::string& line, const std::string& key) {
  // The space in front keeps a key from matching the tail of a longer one. It also means that a
  // key at the very start of the line is not found.
  const std::string k = " " + key + "=";
  auto at = line.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  // A quoted value may hold spaces, so it runs to the next quote and comes back without the
  // quotes.
  if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  // For the last field find returns npos. The length is then huge, and substr cuts it at the end
  // of the line.
  return line.substr(at, line.find(' ', at) - at);
}

using sim::testing::Connect;

TEST(RegbenchTest, RefusedStarts) {
  boost::asio::io_context ioc;
  // Bound to port 0 and listening until the test ends, so heldPort is a port that is certainly
  // taken.
  boost::asio::ip::tcp::acceptor held(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string heldPort = std::to_string(held.local_endpoint().port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrStart;  // the whole text when it ends in a line end
  };
  // Option errors end with status 2, failures to listen with status 1. Port numbers are judged
  // only when the server starts: 65535 with two machines would need 65536, so the range is refused
  // with status 1. The unit is an option check, with 256 as the first value refused, and "-unit
  // 300" and "--unit=256" show that both spellings are read.
  const Case cases[] = {
      {{"-unit", "300"}, 2, "error: --unit must be 0-255\n"},
      {{"--unit=256"}, 2, "error: --unit must be 0-255\n"},
      {{"-unit", "-1"}, 2, "invalid value \"-1\" for flag -unit"},
      {{"-port", "65535", "-machines", "2"}, 1, "error: ports 65535..65536 out of range\n"},
      {{"-port", "-5"}, 1, "error: ports -5..-5 out of range\n"},
      {{"-port", heldPort}, 1, "error: machine 1 on 127.0.0.1:" + heldPort + ": "},
      {{"-port", "many"},
       2,
       "invalid value \"many\" for flag -port: parse error\nUsage of regbench"},
      {{"-colour"},
       2,
       "flag provided but not defined: -colour\nUsage of regbench:\n  -fail-every int"},
      {{"-port"}, 2, "flag needs an argument: -port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Program p = start(c.args);
    ASSERT_TRUE(p.Started());
    const std::string err = p.Stderr();
    EXPECT_EQ(p.Wait(), c.status);
    // A text that ends in a line end is the complete output. The others are followed by a system
    // message or the usage list, so only their start is compared.
    if (c.stderrStart.back() == '\n') {
      EXPECT_EQ(err, c.stderrStart);
    } else {
      EXPECT_EQ(err.rfind(c.stderrStart, 0), 0u) << err;
    }
    EXPECT_EQ(p.ReadLine(100ms), std::nullopt) << "nothing on standard output";
  }
}

TEST(RegbenchTest, MachinesListenAndStopOnSignal) {
  // Both signals must lead to the same orderly stop, so the whole run is repeated for each.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Program p = start({"-port", "0", "-machines", "3", "-unit", "7"});
    std::vector<std::string> addrs;
    // The lines come in the order of the machines, numbered from 1. ReadLine takes them one by
    // one, so the register map line is the fourth.
    for (int i = 1; i <= 3; ++i) {
      auto line = p.ReadLine();
      ASSERT_TRUE(line);
      EXPECT_NE(line->find("level=INFO msg=\"simulated machine listening\""), std::string::npos)
          << *line;
      EXPECT_EQ(field(*line, "machine"), std::to_string(i));
      EXPECT_EQ(field(*line, "unit"), "7");
      EXPECT_EQ(field(*line, "addr").rfind("127.0.0.1:", 0), 0u) << "default host";
      addrs.push_back(field(*line, "addr"));
    }
    auto last = p.ReadLine();
    ASSERT_TRUE(last);
    EXPECT_NE(last->find("msg=\"register map: see docs/simulator.md; press Ctrl+C to stop\""),
              std::string::npos)
        << *last;
    for (const auto& a : addrs) {
      // Each logged address must answer with the unit from the command line, over the whole block
      // of registers 0 to 41.
      auto c = Connect(a, 7);
      ASSERT_TRUE(c) << a;
      EXPECT_TRUE(c->ReadRegisters(kBg, 0, 42, platform::modbus::RegType::HoldingRegister));
    }
    p.Signal(sig);
    EXPECT_EQ(p.Wait(5s), 0);
    // An orderly stop writes nothing to standard error, and the status is 0 although a signal
    // caused it.
    EXPECT_EQ(p.Stderr(100ms), "");
    for (const auto& a : addrs) EXPECT_FALSE(Connect(a, 7)) << "no machine left listening";
  }
}

TEST(RegbenchTest, WriteOptionsAndUpdates) {
  // Both options together show that a refusal is delayed as well, not just a write that succeeds.
  Program p = start({"-port", "0", "-reject-writes", "-slow-writes", "200"});
  auto line = p.ReadLine();
  ASSERT_TRUE(line);
  auto c = Connect(field(*line, "addr"), 1);
  ASSERT_TRUE(c);
  const auto t0 = std::chrono::steady_clock::now();
  // The mode in register 32 is 1 at the start, so a 2 that got through would show when it is read
  // back below.
  Err e = c->WriteRegister(kBg, 32, 2);
  EXPECT_TRUE(Is(e, platform::modbus::ErrIllegalDataAddress())) << e.Text();
  // Only a lower bound, because a busy machine can make the reply later but not earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  auto mode = c->ReadRegisters(kBg, 32, 1, platform::modbus::RegType::HoldingRegister);
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)[0], 1) << "the refused write changed nothing";

  // The machines move on their own every 500 ms: two steps take at least a period and
  // come within a few on a loaded machine.
  const auto since = std::chrono::steady_clock::now();
  auto first = c->ReadRegisters(kBg, 0, 1, platform::modbus::RegType::HoldingRegister);
  ASSERT_TRUE(first);
  // The registers are 16 bits wide but are subtracted as int, so the difference can be negative
  // and is not reduced modulo 65536.
  int moved = 0;
  // Polls well within the 500 ms period and gives up after 5 s, so a machine that stands still
  // fails the check below.
  while (moved < 2 && std::chrono::steady_clock::now() - since < 5s) {
    std::this_thread::sleep_for(100ms);
    auto later = c->ReadRegisters(kBg, 0, 1, platform::modbus::RegType::HoldingRegister);
    ASSERT_TRUE(later);
    moved = (*later)[0] - (*first)[0];
  }
  EXPECT_GE(moved, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - since, 500ms);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5s), 0);
}

}  // namespace
}  // namespace kel::regbench
