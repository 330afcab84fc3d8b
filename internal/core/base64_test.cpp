#include "internal/core/base64.hpp"

#include <gtest/gtest.h>

namespace kel::core {
namespace {

TEST(Base64, RoundTripAndStrictDecode) {
  // RFC 4648 section 10 vectors, unpadded.
  struct Case {
    std::string plain, std64;
  } cases[] = {{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.std64);
    EXPECT_EQ(Base64Decode(c.std64), c.plain);
  }
  EXPECT_EQ(Base64Encode("\xfb\xff", B64::URL), "-_8");
  EXPECT_EQ(Base64Encode("\xfb\xff", B64::Std), "+/8");
  for (std::string bad : {"Zg==", "Z", "Zh", "Zm9v!", "-_8"})
    EXPECT_FALSE(Base64Decode(bad, B64::Std)) << bad;  // padding, length, spare bits, alphabet
}

}  // namespace
}  // namespace kel::core
