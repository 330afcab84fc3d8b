// devbench as a new user meets it: started on a free loopback port, read and written
// through the MELSEC driver, its part count stopped by clearing M0, and stopped with
// SIGTERM.
#include <gtest/gtest.h>

#include "internal/driver/melsec/melsec.hpp"
#include "internal/driver/testing/wordbench.hpp"

namespace kel::driver::melsec {
namespace {

const testing::WordBench kBench{
    KEL_DEVBENCH, "MELSEC simulator on ",
    ". D0 counter, D2 temperature, M0 running, D10 setpoint, D12 parts, D20 program", "M0"};

TEST(DevbenchProgram, ServesTheDemoMachine) {
  testing::ExpectProgramServesDemoMachine<Driver>(kBench, "melsec");
}

TEST(DevbenchProgram, ListenFailure) { testing::ExpectListenFailure(kBench); }

}  // namespace
}  // namespace kel::driver::melsec
