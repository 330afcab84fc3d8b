// A PCRE2 regular expression compiled once and matched from any thread: match data is made
// per call. The project's one wrapper of PCRE2 for whole-text checks and captured groups.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace kel::core {

class Pattern {
 public:
  // Compile options, mapped to PCRE2's own in pattern.cpp.
  enum Option : uint32_t {
    kDollarEndOnly = 1u << 0,  // "$" is the very end, not also before a final newline
    kUTF = 1u << 1,            // pattern and subject are UTF-8; invalid UTF-8 matches nothing
    kUCP = 1u << 2,            // \d, \w and friends by Unicode properties
    kCaseless = 1u << 3,
    kDotAll = 1u << 4,
    kWhole = 1u << 5,  // the match spans the whole subject (anchored at both ends)
  };

  // A pattern that fails to compile matches nothing.
  explicit Pattern(std::string_view re, uint32_t options = kDollarEndOnly);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether s holds a match.
  bool Matches(std::string_view s) const;
  // Like Matches; groups receives group 0 and each numbered group up to the last one set
  // (a group that took no part is empty). Views point into s.
  bool Match(std::string_view s, std::vector<std::string_view>* groups) const;

 private:
  pcre2_real_code_8* re_ = nullptr;
};

}  // namespace kel::core
