// The six utilities a meter can measure, in the fixed order every list of them uses.
#pragma once

#include <array>
#include <string_view>

namespace kel::energy {

struct UtilityInfo {
  std::string_view key;
  std::string_view name;
  std::string_view unit;  // default unit; empty for "other"
};

inline constexpr std::array<UtilityInfo, 6> kUtilities = {{
    {"electricity", "Electricity", "kWh"},
    {"water", "Water", "m³"},
    {"air", "Compressed air", "Nm³"},
    {"steam", "Steam", "kg"},
    {"gas", "Gas", "m³"},
    {"other", "Other", ""},
}};

// Exactly one of the six keys (case-sensitive).
constexpr bool ValidUtility(std::string_view key) {
  for (const UtilityInfo& u : kUtilities)
    if (u.key == key) return true;
  return false;
}

// The display name; "Other" for any other key.
constexpr std::string_view UtilityName(std::string_view key) {
  for (const UtilityInfo& u : kUtilities)
    if (u.key == key) return u.name;
  return "Other";
}

// The default unit; empty for "other" and unknown keys.
constexpr std::string_view DefaultUnit(std::string_view key) {
  for (const UtilityInfo& u : kUtilities)
    if (u.key == key) return u.unit;
  return "";
}

// The position in the fixed order; 6 for an unknown key.
constexpr size_t UtilityIndex(std::string_view key) {
  for (size_t i = 0; i < kUtilities.size(); ++i)
    if (kUtilities[i].key == key) return i;
  return kUtilities.size();
}

}  // namespace kel::energy
