// rackbench's demo machine: start memory and the update step over a run of ticks.
#include "internal/driver/s7/rackbench/demo.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "internal/platform/s7/pdu.hpp"

namespace kel::driver::s7::rackbench {
namespace {

namespace s7 = platform::s7;
using namespace std::chrono_literals;

uint32_t be(const std::optional<std::vector<uint8_t>>& b) {
  uint32_t v = 0;
  for (uint8_t x : *b) v = v << 8 | x;
  return v;
}

TEST(RackbenchDemo, StartMemoryAndTicks) {
  Server srv(240);
  FillStart(srv);
  EXPECT_EQ(srv.Get(s7::kAreaDB, 1, 20, 10),
            (std::vector<uint8_t>{16, 8, 'P', 'R', 'G', '-', '0', '0', '0', '1'}));
  EXPECT_EQ(be(srv.Get(s7::kAreaDB, 1, 8, 2)), 1500u);
  EXPECT_EQ(be(srv.Get(s7::kAreaDB, 1, 6, 1)), 1u);
  EXPECT_FALSE(srv.Get(s7::kAreaDB, 1, 40, 1));
  EXPECT_TRUE(srv.Get(s7::kAreaFlags, 0, 15, 1));
  EXPECT_FALSE(srv.Get(s7::kAreaFlags, 0, 16, 1));
  EXPECT_TRUE(srv.Get(s7::kAreaInputs, 0, 7, 1));
  EXPECT_TRUE(srv.Get(s7::kAreaOutputs, 0, 7, 1));
  EXPECT_EQ(StartLine("127.0.0.1:1102"),
            "S7 simulator on 127.0.0.1:1102 (rack 0, slot 1). DB1: counter DBW0, temperature "
            "DBD2, running DBX6.0, setpoint DBW8, parts DBD10, program DBB20");

  Update(srv, 0, 500ms);
  EXPECT_EQ(be(srv.Get(s7::kAreaDB, 1, 0, 2)), 1u);
  EXPECT_EQ(be(srv.Get(s7::kAreaDB, 1, 10, 4)), 1u);  // the first tick adds a part
  const float t = std::bit_cast<float>(be(srv.Get(s7::kAreaDB, 1, 2, 4)));
  EXPECT_NEAR(t, 50 + 30 * std::sin(0.5 * 6.283185307179586 / 60), 1e-4);
  for (int64_t i = 1; i < 10; ++i) Update(srv, i, i * 500ms);
  EXPECT_EQ(be(srv.Get(s7::kAreaDB, 1, 10, 4)), 1u);
  EXPECT_EQ(be(srv.Get(s7::kAreaFlags, 0, 0, 2)), 9u);
  Update(srv, 10, 5500ms);
  EXPECT_EQ(be(srv.Get(s7::kAreaDB, 1, 10, 4)), 2u);

  // Running off: no parts. A client's counter is the base of the next one, and it
  // wraps at 16 bits.
  const uint8_t off[1] = {0};
  srv.Set(s7::kAreaDB, 1, 6, off);
  const uint8_t top[2] = {0xFF, 0xFF};
  srv.Set(s7::kAreaDB, 1, 0, top);
  Update(srv, 20, 10s);
  EXPECT_EQ(be(srv.Get(s7::kAreaDB, 1, 10, 4)), 2u);
  EXPECT_EQ(be(srv.Get(s7::kAreaDB, 1, 0, 2)), 0u);
  EXPECT_EQ(be(srv.Get(s7::kAreaFlags, 0, 0, 2)), 20u);
}

}  // namespace
}  // namespace kel::driver::s7::rackbench
