// Wall times written as RFC 3339 texts in tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::testing {

// The time a text names; a text that does not parse fails the test and gives the epoch.
inline core::WallTime At(std::string_view rfc3339) {
  auto t = core::ParseTime(rfc3339);
  EXPECT_TRUE(t) << rfc3339 << ": " << t.err().Text();
  return t ? *t : core::WallTime{};
}

}  // namespace kel::testing
