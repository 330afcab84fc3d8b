#include "internal/core/base64.hpp"

#include <gtest/gtest.h>

#include <optional>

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

// Browsers (btoa) and files pad to whole groups; a file whose length is not a multiple of
// three was refused until the padding was stripped by each route on its own.
TEST(Base64, OptionalPaddingReadsBothFormsAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
    B64 alphabet = B64::Std;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"Zg", "f"},
      {"Zm9vYmE", "fooba"},
      {"-_8=", "\xfb\xff", B64::URL},
      {"+/8=", "\xfb\xff"},
      // Misplaced, missing or extra padding.
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zm9v=", std::nullopt},
      {"Zm9v====", std::nullopt},
      {"Zm9vYg=", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"=", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Z=g=", std::nullopt},
      {"=Zm9", std::nullopt},
      // Spare bits, stray characters, the other alphabet.
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm 9v", std::nullopt},
      {std::string("Zm9v\0", 5), std::nullopt},
      {"-_8=", std::nullopt},
      {"+/8=", std::nullopt, B64::URL},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> got = Base64Decode(c.text, c.alphabet, B64Pad::Optional);
    EXPECT_EQ(got, c.want) << c.text;
  }
  // The strict form still refuses what it refused.
  for (std::string padded : {"Zg==", "Zm8="}) EXPECT_FALSE(Base64Decode(padded)) << padded;
}

}  // namespace
}  // namespace kel::core
