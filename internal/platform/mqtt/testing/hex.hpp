// Bytes written as hex in test tables, and back.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kel::platform::mqtt::testing {

inline std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Spaces between byte pairs are skipped.
inline std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') i++;
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace kel::platform::mqtt::testing
