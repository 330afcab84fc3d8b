/*
 * Checks the Base32 functions together with the Base64 and trimming functions that the header
 * takes over from core. Valid input is tested in both directions, so an encoder and a decoder that
 * are wrong in the same way still fail against the fixed strings.
 */
#include "internal/auth/encoding.hpp"

#include <gtest/gtest.h>

namespace kel::auth::detail {
namespace {

TEST(Encoding, RFC4648Vectors) {
  struct Case {
    std::string bytes, b64, b32;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg", "MY"},
      {"fo", "Zm8", "MZXQ"},
      {"foo", "Zm9v", "MZXW6"},
      {"foob", "Zm9vYg", "MZXW6YQ"},
      {"fooba", "Zm9vYmE", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes, B64::Std), c.b64);
    EXPECT_EQ(Base64Decode(c.b64, B64::Std), c.bytes) << c.b64;
    EXPECT_EQ(Base32Encode(c.bytes), c.b32);
    EXPECT_EQ(Base32Decode(c.b32), c.bytes) << c.b32;
  }
  // The two alphabets differ only in the last two characters.
  const std::string high("\xfb\xff\xbf", 3);
  // The three bytes split into the 6-bit values 62, 63, 62, 63, so the result uses just the two
  // characters in which the alphabets differ.
  EXPECT_EQ(Base64Encode(high, B64::Std), "+/+/");
  EXPECT_EQ(Base64Encode(high, B64::URL), "-_-_");
  EXPECT_EQ(Base64Decode("-_-_", B64::URL), high);
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all, B64::URL), B64::URL), all);
  EXPECT_EQ(Base32Decode(Base32Encode(all)), all);
}

TEST(Encoding, Base64RefusesAllButTheOneEncoding) {
  // "Zh" and "Zm9" have a possible length but carry non-zero unused bits: 'h' is 33 where "f"
  // needs 'g', 32.
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zh", "Zm9", "Zm9v!", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(Base64Decode(bad, B64::Std)) << bad;
  }
  EXPECT_FALSE(Base64Decode("-_-_", B64::Std));
  EXPECT_FALSE(Base64Decode("+/+/", B64::URL));
}

TEST(Encoding, Base32RefusesLowerCasePaddingAndImpossibleLengths) {
  // "M", "MZX" and "MZXW6Y" fail by length (1, 3 and 6); the others have a possible length and
  // fail on a character outside the alphabet.
  for (const char* bad :
       {"my", "MY======", "M", "MZX", "MZXW6Y", "MZXW6YT0", "MZXW6YT1", "MZ XQ"}) {
    EXPECT_FALSE(Base32Decode(bad)) << bad;
  }
}

TEST(Encoding, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x\r\n", "x"},
      {"\u00a0\u2003\u3000word\u2028\u0085", "word"},
      {" \xff ", "\xff"},      // an invalid byte is not space
      {"\u200bx", "\u200bx"},  // zero-width space is not White_Space
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kel::auth::detail
