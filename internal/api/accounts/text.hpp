// ASCII text helpers the account handlers share.
#pragma once

#include <string>
#include <string_view>

namespace kel::api::accounts_detail {

// s with ASCII letters lower-cased.
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kel::api::accounts_detail
