// Text helpers the access files share.
#pragma once

#include <string>
#include <string_view>

namespace kel::access::detail {

// s with ASCII letters lower-cased.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kel::access::detail
