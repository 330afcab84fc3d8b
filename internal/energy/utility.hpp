// The six utility kinds a meter or a report section names, and their display names.
#pragma once

#include <array>
#include <string_view>

namespace kel::energy {

inline constexpr std::array<std::string_view, 6> kUtilities{"electricity", "water", "air",
                                                            "steam",       "gas",   "other"};

inline bool ValidUtility(std::string_view key) {
  for (std::string_view u : kUtilities)
    if (u == key) return true;
  return false;
}

// The name a report prints; the key itself for an unknown kind.
inline std::string_view UtilityName(std::string_view key) {
  if (key == "electricity") return "Electricity";
  if (key == "water") return "Water";
  if (key == "air") return "Compressed air";
  if (key == "steam") return "Steam";
  if (key == "gas") return "Gas";
  if (key == "other") return "Other";
  return key;
}

}  // namespace kel::energy
