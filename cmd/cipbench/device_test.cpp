// cipbench's device driven tick by tick.
#include <gtest/gtest.h>

#include "cmd/cipbench/device/device.hpp"

namespace kel::cipbench {
namespace {

using platform::cip::Value;
using namespace std::chrono_literals;

Value get(MapTagProvider& p, const std::string& tag) {
  auto v = p.TagRead(tag, 1);
  return v ? *v : Value();
}

TEST(CipbenchDevice, TicksMoveTheTags) {
  auto p = NewProvider();
  auto list = p->TagList();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(get(*p, "Program"), Value(std::string("PRG-0001")));
  EXPECT_EQ(get(*p, "Temperature"), Value(50.0f));
  int64_t n = 0;
  auto tick = [&] {
    ++n;
    Tick(*p, n, std::chrono::milliseconds(500 * n));
  };
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(get(*p, "PartCount"), Value(int32_t{1}));
  EXPECT_EQ(get(*p, "Counter"), Value(int32_t{10}));
  const float t = *get(*p, "Temperature").Get<float>();
  EXPECT_GE(t, 20.0f);
  EXPECT_LE(t, 80.0f);

  // Running false stops the count; true resumes it at the next tenth tick.
  ASSERT_FALSE(p->TagWrite("running", Value(false)));
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(get(*p, "PartCount"), Value(int32_t{1}));
  ASSERT_FALSE(p->TagWrite("RUNNING", Value(true)));
  for (int i = 0; i < 9; ++i) tick();
  EXPECT_EQ(get(*p, "PartCount"), Value(int32_t{1}));
  tick();
  EXPECT_EQ(get(*p, "partcount"), Value(int32_t{2}));

  // A written Counter lasts until the next tick; Setpoint keeps what was written.
  ASSERT_FALSE(p->TagWrite("Counter", Value(int32_t{-5})));
  ASSERT_FALSE(p->TagWrite("Setpoint", Value(int32_t{1234})));
  tick();
  EXPECT_EQ(get(*p, "Counter"), Value(int32_t{static_cast<int32_t>(n)}));
  EXPECT_EQ(get(*p, "Setpoint"), Value(int32_t{1234}));

  // A REAL PartCount stops the count for good; a DINT resumes it.
  ASSERT_FALSE(p->TagWrite("PARTCOUNT", Value(3.5f)));
  while (n % 10 != 0) tick();
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(get(*p, "PartCount"), Value(3.5f));
  ASSERT_FALSE(p->TagWrite("partcount", Value(int32_t{7})));
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(get(*p, "PartCount"), Value(int32_t{8}));
}

}  // namespace
}  // namespace kel::cipbench
