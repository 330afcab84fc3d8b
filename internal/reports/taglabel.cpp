// The default label of a tag and the heading of its figure.
#include "internal/reports/taglabel.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include "internal/core/gofmt.hpp"
#include "internal/model/text.hpp"

namespace kel::reports {

std::string nameWords(std::string_view name) {
  std::string s(model::detail::Trim(name));
  for (size_t i = 0; i < s.size();) {
    const core::Rune r = core::DecodeRune(s, i);
    if (u_isupper(static_cast<UChar32>(r.r))) return s;
    i += static_cast<size_t>(r.len);
  }
  std::replace(s.begin(), s.end(), '_', ' ');
  s = std::string(model::detail::Trim(s));
  if (s.empty()) return s;
  const core::Rune first = core::DecodeRune(s, 0);
  std::string out;
  core::AppendUTF8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(first.r))));
  return out + s.substr(static_cast<size_t>(first.len));
}

std::vector<std::string> defaultTagLabels(const std::vector<tagName>& tags) {
  // Machines are told apart as the plant's lists do, without regard to case.
  std::optional<std::string> first;
  bool mixed = false;
  for (const tagName& t : tags) {
    if (model::detail::Trim(t.name).empty()) continue;
    const std::string m = model::detail::FoldKey(t.machine);
    if (!first)
      first = m;
    else if (m != *first)
      mixed = true;
  }
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const tagName& t : tags) {
    const std::string words = nameWords(t.name);
    const std::string machine(model::detail::Trim(t.machine));
    out.push_back(words.empty() || !mixed || machine.empty() ? words : machine + " · " + words);
  }
  return out;
}

std::string columnHeading(const std::string& label, const std::string& unit) {
  if (unit.empty()) return label;
  const std::string suffix = " (" + unit + ")";
  // A label that already ends in its unit ("Oil temp. avg (°C)") keeps it once.
  if (label.size() >= suffix.size() &&
      label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0)
    return label;
  return label + suffix;
}

}  // namespace kel::reports
