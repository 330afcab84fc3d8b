// devbench as a new user meets it: started on a free loopback port, read and written
// through the MELSEC driver, its part count stopped by clearing M0, and stopped with
// SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include "internal/core/testing/ports.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/driver/melsec/melsec.hpp"
#include "internal/driver/testing/wordbench.hpp"

namespace kel::driver::melsec {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;

const testing::WordBench kBench{
    KEL_DEVBENCH, "MELSEC simulator on ",
    ". D0 counter, D2 temperature, M0 running, D10 setpoint, D12 parts, D20 program", "M0"};

TEST(DevbenchProgram, ServesTheDemoMachine) {
  Program p({KEL_DEVBENCH, "-listen", "127.0.0.1:0"});
  const std::string port = testing::BoundPort(kBench, p.ReadLine());
  ASSERT_FALSE(port.empty());
  ASSERT_NE(port, "0");
  Driver d(MachineConfig{
      .Protocol = "melsec", .Host = "127.0.0.1", .Port = std::stoll(port), .Timeout = 2s});
  testing::ExpectDemoMachine(kBench, d);
  d.Close();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(DevbenchProgram, ListenFailure) {
  kel::testing::HeldPort held;
  Program p({KEL_DEVBENCH, "-listen", held.Addr()});
  EXPECT_EQ(p.Stderr().rfind("error: ", 0), 0u);
  EXPECT_EQ(p.Wait(), 1);
}

}  // namespace
}  // namespace kel::driver::melsec
