/*
 * Pins the length limits and character rules of names and keys, and the Unicode behaviour of the
 * text helpers, with non-ASCII input written as UTF-8 bytes.
 */
#include "internal/recipes/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kel::recipes {
namespace {

TEST(Names, NamePattern) {
  // 60 characters in 120 bytes: this passes only if the limit counts characters, and one more
  // letter must fail.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xc3\xa4";  // ä
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"Mischer \xc3\x9c-2", true},          // Mischer Ü-2
      {"\xe9\x85\x8d\xe5\x90\x88 1", true},  // 配合 1
      {"\xd9\xa3x", true},                   // a digit of another script first
      {wide, true},
      {wide + "a", false},
      {std::string(61, 'a'), false},
      {"_x", false},
      {"-A", false},
      {" A", false},
      {"A/B", false},
      {"", false},
      {"A\xff", false},  // not UTF-8
      {"a.b_c-d e", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
}

// Tries both sides of the 60-byte limit. The non-ASCII letter fails here although ValidName
// accepts it.
TEST(Names, KeyPattern) {
  EXPECT_TRUE(ValidKey("speed_2"));
  EXPECT_TRUE(ValidKey(std::string(60, 'a')));
  EXPECT_FALSE(ValidKey(std::string(61, 'a')));
  EXPECT_FALSE(ValidKey("1speed"));
  EXPECT_FALSE(ValidKey("_speed"));
  EXPECT_FALSE(ValidKey("sp\xc3\xa4"));
  EXPECT_FALSE(ValidKey("sp-eed"));
}

// The inputs go beyond ASCII for trimming and lower-casing, so byte-wise helpers would fail.
TEST(Names, TrimLowerFold) {
  EXPECT_EQ(Trim("\xe3\x80\x80 Alpha\t"), "Alpha");  // ideographic space
  EXPECT_EQ(Lower("\xc3\x9c"
                  "BER"),
            "\xc3\xbc"
            "ber");
  EXPECT_TRUE(SameFolded("Anna", "aNNA"));
  EXPECT_FALSE(SameFolded("Anna", "Anne"));
}

}  // namespace
}  // namespace kel::recipes
