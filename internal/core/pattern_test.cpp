/*
 * Runs patterns against short subjects to pin down what each option changes, how a broken pattern
 * behaves and what the captured groups contain.
 */
#include "internal/core/pattern.hpp"

#include <gtest/gtest.h>

namespace kel::core {
namespace {

TEST(Pattern, OptionsDecideWhatMatches) {
  using P = Pattern;
  // Several rows come in pairs that differ only in the option under test. The \p{L} row holds five
  // bytes but three characters, so {1,3} fits only when the subject is read as UTF-8.
  struct Case {
    const char* re;
    uint32_t options;
    std::string_view subject;
    bool want;
  } cases[] = {
      {"^a+$", P::kDollarEndOnly, "aaa", true},
      {"^a+$", P::kDollarEndOnly, "aaa\n", false},  // no newline slips in before the end
      {"^a+$", 0, "aaa\n", true},
      {"^[\\p{L}]{1,3}$", P::kUTF | P::kDollarEndOnly, "\xc3\xa9t\xc3\xa9", true},
      {"^[\\p{L}]{1,3}$", P::kUTF, "\xc3\x28", false},  // invalid UTF-8 matches nothing
      {"^\\w$", P::kUTF | P::kUCP, "\xc3\xa9", true},
      {"^\\w$", P::kUTF, "\xc3\xa9", false},
      {"^m[0-9a-f]+$", P::kCaseless, "MF0", true},
      {"^m[0-9a-f]+$", 0, "MF0", false},
      {"^a.b$", P::kDotAll, "a\nb", true},
      {"^a.b$", 0, "a\nb", false},
      {"ab", P::kWhole, "ab", true},
      {"ab", P::kWhole, "xab", false},
      {"ab", P::kWhole, "abx", false},
      {"ab", 0, "xabx", true},
      {"(unclosed", 0, "(unclosed", false},  // a pattern that does not compile matches nothing
  };
  for (const auto& c : cases) {
    Pattern p(c.re, c.options);
    EXPECT_EQ(p.Matches(c.subject), c.want) << c.re << " on " << c.subject;
    // Starts non-empty to prove that Match clears old contents even when it fails or the pattern
    // did not compile.
    std::vector<std::string_view> groups{"stale"};
    EXPECT_EQ(p.Match(c.subject, &groups), c.want) << c.re << " on " << c.subject;
    EXPECT_EQ(groups.empty(), !c.want);
  }
}

TEST(Pattern, GroupsPointIntoTheSubjectAndUnsetOnesAreEmpty) {
  // Groups count by opening parenthesis: 1 is the key, 2 the digits, 3 the semicolon part and 4
  // the x inside it.
  const Pattern p(R"(^(\w+)(?:=(\d+))?(;(x))?$)");
  std::vector<std::string_view> g;
  ASSERT_TRUE(p.Match("key;x", &g));
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0], "key;x");
  EXPECT_EQ(g[1], "key");
  EXPECT_TRUE(g[2].empty());  // took no part, though a later group did
  EXPECT_EQ(g[3], ";x");
  EXPECT_EQ(g[4], "x");
  ASSERT_TRUE(p.Match("key=42", &g));
  ASSERT_EQ(g.size(), 3u);  // up to the last group set
  EXPECT_EQ(g[2], "42");
  // The key needs at least one word character, so this fails and must also empty the groups left
  // by the match before.
  EXPECT_FALSE(p.Match("=42", &g));
  EXPECT_TRUE(g.empty());
}

}  // namespace
}  // namespace kel::core
