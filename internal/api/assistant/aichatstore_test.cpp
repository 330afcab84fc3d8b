// Chat titles, history shortening and the picture clean-up.
#include "internal/api/assistant/aichatstore.hpp"

#include <gtest/gtest.h>

#include "internal/api/assistant/ai.hpp"

namespace kel::api {
namespace {

// n copies of c followed by tail (built apart: GCC 12 warns falsely on the inlined
// concatenation).
[[gnu::noinline]] std::string rep(size_t n, char c, std::string_view tail = {}) {
  // Parentheses choose the constructor taking a count and a character; braces would mean a list of
  // characters.
  std::string s(n, c);
  s.append(tail);
  return s;
}

TEST(ChatStore, Titles) {
  std::string words;
  for (int i = 0; i < 10; ++i) words += (i ? " " : "") + std::string("abcdef");
  // Some expected titles turn on one detail: 59 letters and two "é" are 61 code points in 63
  // bytes, so the cut falls after the first "é" and splits no character.
  struct {
    std::string in, want;
  } cases[] = {
      {rep(70, 'a'), rep(60, 'a', "\u2026")},
      {words, "abcdef abcdef abcdef abcdef abcdef abcdef abcdef abcdef\u2026"},
      {" \t\n ", "New chat"},
      {"  two   words\n", "two words"},
      {rep(59, 'a', "\u00e9\u00e9"), rep(59, 'a', "\u00e9\u2026")},
      {"ab " + rep(70, 'c'), "ab " + rep(57, 'c', "\u2026")},
  };
  for (const auto& c : cases) EXPECT_EQ(chatTitle(c.in), c.want) << c.in;
}

ai::Message text(std::string role, std::string t) {
  // The text is pasted in without escaping, so it must hold no quotes, backslashes or control
  // characters.
  return {role, {R"({"type":"text","text":")" + t + "\"}"}};
}

TEST(ChatStore, ShortenedFromTheFrontToAQuestion) {
  std::vector<ai::Message> h;
  const std::string big(100000, 'x');
  for (int i = 0; i < 100; ++i) {
    h.push_back(text("user", big));
    h.push_back(
        {"user", {R"({"type":"tool_result","tool_use_id":"t","content":"r","is_error":false})"}});
  }
  // Of 200 messages the first round drops 50 and leaves 75 big texts, about 7.5 MB. The second
  // drops 37, which lands on a tool result, so trimToUser removes one more: 112 messages with 56
  // big texts, about 5.6 MB, fit.
  std::string stored = storedHistory(h);
  EXPECT_LE(stored.size(), kMaxStoredHistory);
  EXPECT_TRUE(stored.starts_with(R"([{"role":"user","content":[{"type":"text")"))
      << stored.substr(0, 80);
  // Three messages too big to shorten: the save still ends.
  std::vector<ai::Message> three = {text("user", std::string(7u << 20, 'y')),
                                    text("assistant", "a"), text("user", "b")};
  // A quarter of three is 0 and the first message is already a plain question, so the second
  // encoding is as long as the first and the loop breaks.
  EXPECT_GT(storedHistory(three).size(), kMaxStoredHistory);
}

TEST(ChatStore, DropOldImages) {
  const std::string img =
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}})";
  const std::string res =
      R"({"type":"tool_result","tool_use_id":"t_1","content":[{"type":"text","text":"x"},)" + img +
      R"(],"is_error":false})";
  auto h = dropOldImages({{"user", {img, img, R"({"type":"text","text":"q"})"}},
                          {"assistant", {img}},
                          {"user", {res, img}}});
  // Two pictures in one message leave a single note, placed before the question.
  EXPECT_EQ(h[0].Content, (std::vector<std::string>{
                              R"({"type":"text","text":"[An attached picture was shown here.]"})",
                              R"({"type":"text","text":"q"})"}));
  EXPECT_EQ(h[1].Content.size(), 1u);  // not a user message
  // The picture beside the tool result goes without a note of its own; the result carries one
  // inside.
  ASSERT_EQ(h[2].Content.size(), 1u);
  EXPECT_EQ(h[2].Content[0],
            R"({"type":"tool_result","tool_use_id":"t_1","content":[{"type":"text","text":"x"},)"
            R"({"type":"text","text":"[Picture previews were shown here.]"}],"is_error":false})");
  EXPECT_FALSE(slimToolResult(R"({"type":"tool_result","content":"plain"})"));
}

TEST(ChatStore, SniffPictures) {
  struct {
    // The WebP case passes its length, 16, because the zero bytes would otherwise end the string
    // early. The WAVE case shows that RIFF alone is not enough for a picture.
    std::string bytes, want;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0xx", "image/jpeg"},
      {"\x89PNG\r\n\x1A\nrest", "image/png"},
      {"GIF89a..", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"%PDF-1.7", ""},
      {"RIFF....WAVEfmt ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffPicture(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace kel::api
