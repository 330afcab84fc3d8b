// rackbench as a black box: its start line, exit statuses, and the demo machine read
// and written through our S7 driver on 127.0.0.1.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/core/testing/ports.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/driver/s7/s7.hpp"
#include "internal/driver/testing/items.hpp"

namespace kel::rackbench {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

const core::Context kBg;
// The part of the start line after the port. It begins with the space that ends the port, so the
// test can compare from that space on.
const std::string kLine =
    " (rack 0, slot 1). DB1: counter DBW0, temperature DBD2, running DBX6.0, setpoint DBW8, "
    "parts DBD10, program DBB20";

const std::string kProgram = KEL_RACKBENCH;

// The program path goes in front of the arguments as argv[0].
Program start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  return Program(std::move(argv));
}

using driver::testing::item;
using driver::testing::ReadValue;

TEST(RackbenchTest, RefusedStarts) {
  // Keeps its port taken for the whole test, so the first case below gets through the options and
  // fails only at listening.
  kel::testing::HeldPort held;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrStart;
  };
  // Status 1 stands for a failed listen, status 2 for a refused option. 70000 parses as a number
  // and is caught by the range check, while "many" already fails in the flag parser.
  const Case cases[] = {
      {{"-listen", held.Addr()}, 1, "error: "},
      {{"-pdu", "many"}, 2, "invalid value \"many\" for flag -pdu"},
      {{"-pdu", "70000"}, 2, "error: -pdu must be 0-65535\n"},
      {{"-colour"}, 2, "flag provided but not defined: -colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Program p = start(c.args);
    ASSERT_TRUE(p.Started());
    const std::string err = p.Stderr();
    EXPECT_EQ(p.Wait(), c.status);
    // Only the start is compared, because the text after it may be a system message or the usage
    // list.
    EXPECT_EQ(err.substr(0, c.stderrStart.size()), c.stderrStart) << err;
    // A refused start must not print a start line, since callers take that line as the sign that
    // the port is open.
    EXPECT_EQ(p.ReadLine(100ms), std::nullopt);
  }
}

TEST(RackbenchTest, DemoMachineThroughOurDriver) {
  Program p = start({"-listen", "127.0.0.1:0"});
  ASSERT_TRUE(p.Started());
  const auto line = p.ReadLine();
  ASSERT_TRUE(line);
  const std::string head = "S7 simulator on 127.0.0.1:";
  ASSERT_EQ(line->substr(0, head.size()), head) << *line;
  // The search starts behind the head, which has spaces of its own. The space found ends the port
  // and is also the first character of kLine.
  const size_t portEnd = line->find(' ', head.size());
  ASSERT_EQ(line->substr(portEnd), kLine);
  const int port = std::stoi(line->substr(head.size(), portEnd - head.size()));
  ASSERT_GT(port, 0);

  driver::s7::Driver d(driver::MachineConfig{"s7", "127.0.0.1", port, 0, 2s, {}});
  EXPECT_EQ(ReadValue(d, item("DB1.DBW8", "INT16")), decode::Value(int64_t{1500}));
  EXPECT_EQ(ReadValue(d, item("DB1.DBX6.0", "BOOL")), decode::Value(true));
  EXPECT_EQ(ReadValue(d, item("DB1.DBB20", "STRING", 16)), decode::Value("PRG-0001"));

  // Bit 3 of marker byte 2 has the weight 1 << 3 = 8, so reading the byte gives 8 once the bit is
  // set and 0 once it is cleared. This shows that bit and byte access meet in the same memory.
  const auto bit = item("M2.3", "BOOL");
  ASSERT_FALSE(d.WriteItem(kBg, bit, std::vector<uint16_t>{1}));
  EXPECT_EQ(ReadValue(d, item("MB2", "UINT16")), decode::Value(int64_t{8}));
  ASSERT_FALSE(d.WriteItem(kBg, bit, std::vector<uint16_t>{0}));
  EXPECT_EQ(ReadValue(d, item("MB2", "UINT16")), decode::Value(int64_t{0}));

  // The first tick comes after 500 ms and adds the first part while running is on.
  const auto counter = item("DB1.DBW0", "INT16");
  // Polling stops at the first counter value other than 0, or after 5 s, so a machine that stands
  // still makes the test fail instead of hang.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (ReadValue(d, counter) == decode::Value(int64_t{0}) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadValue(d, item("DB1.DBD10", "UINT32")), decode::Value(int64_t{1}));
  // The temperature depends on the time elapsed, so it is held to its range and not to one value.
  const decode::Value temp = ReadValue(d, item("DB1.DBD2", "FLOAT32"));
  ASSERT_TRUE(temp.IsFloat());
  EXPECT_GE(temp.Float(), 20.0);
  EXPECT_LE(temp.Float(), 80.0);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace kel::rackbench
