// framebench as a new user meets it: started on a free loopback port, read and written
// through the FINS driver, its part count stopped by clearing W0.00, and stopped with
// SIGTERM.
#include <gtest/gtest.h>

#include "internal/driver/fins/fins.hpp"
#include "internal/driver/testing/wordbench.hpp"

namespace kel::driver::fins {
namespace {

const testing::WordBench kBench{
    KEL_FRAMEBENCH, "FINS simulator on ",
    ". D0 counter, D2 temperature, W0.00 running, D10 setpoint, D12 parts, D20 program", "W0.00"};

TEST(FramebenchProgram, ServesTheDemoMachine) {
  testing::ExpectProgramServesDemoMachine<Driver>(kBench, "fins");
}

TEST(FramebenchProgram, ListenFailure) { testing::ExpectListenFailure(kBench); }

}  // namespace
}  // namespace kel::driver::fins
