#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "internal/decode/decode.hpp"
#include "internal/decode/detail.hpp"

namespace kel::decode {
namespace {

uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }

TEST(WidenFloat32, ShortestDigits) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float f;
    double want;
  };
  const Case cases[] = {
      {0.1f, 0.1},
      {-0.1f, -0.1},
      {23.5f, 23.5},
      {1.0f / 3, 0.33333334},
      {16777216.0f, 16777216.0},
      {33554488.0f, 33554490.0},  // fewest digits, not fewest characters
      {std::numeric_limits<float>::max(), 3.4028235e38},
      {std::numeric_limits<float>::min(), 1.1754944e-38},
      {std::numeric_limits<float>::denorm_min(), 1e-45},
      {1e-10f, 1e-10},
      {1e30f, 1e30},
      {0.0f, 0.0},
      {inf, std::numeric_limits<double>::infinity()},
      {-inf, -std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bitsOf(WidenFloat32(c.f)), bitsOf(c.want)) << c.want;
  }
  EXPECT_TRUE(std::signbit(WidenFloat32(-0.0f)));
  EXPECT_TRUE(std::isnan(WidenFloat32(std::numeric_limits<float>::quiet_NaN())));
}

// The fast path against to_chars and from_chars, bit for bit, on a spread of patterns
// that reaches every exponent (the full 2^32 sweep passes too, but takes minutes).
TEST(WidenFloat32, MatchesTheTextRoundTrip) {
  int mismatches = 0;
  auto check = [&](float f) {
    if (std::isnan(f) || bitsOf(WidenFloat32(f)) == bitsOf(detail::widenFloat32Slow(f))) return;
    if (++mismatches < 10) {
      ADD_FAILURE() << "pattern " << std::hex << std::bit_cast<uint32_t>(f);
    }
  };
  // Eight patterns around f, where the rounding interval is lopsided or a bound is
  // itself a short decimal.
  auto around = [&](float f) {
    for (int k = 0; k < 4; ++k) f = std::nextafter(f, 0.0f);
    for (int k = 0; k < 8; ++k, f = std::nextafter(f, std::numeric_limits<float>::max())) check(f);
  };
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 2039)
    check(std::bit_cast<float>(static_cast<uint32_t>(b)));
  for (int e = -149; e <= 127; ++e)
    for (double base : {1.0, 1.25, 1.5625}) around(static_cast<float>(std::ldexp(base, e)));
  for (int k = -45; k <= 38; ++k) around(std::strtof(("1e" + std::to_string(k)).c_str(), nullptr));
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kel::decode
