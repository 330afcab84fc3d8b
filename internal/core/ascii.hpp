// ASCII-only text helpers: for names, keys and addresses compared without regard to case,
// where the locale must not matter.
#pragma once

#include <string>
#include <string_view>

namespace kel::core {

// s with ASCII letters lower-cased; other bytes as they are.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kel::core
