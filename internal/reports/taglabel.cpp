// The default label of a tag and the heading of its figure.
#include "internal/reports/taglabel.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "internal/core/gofmt.hpp"
#include "internal/model/text.hpp"

namespace kel::reports {

std::string nameWords(std::string_view name) {
  std::string s(model::detail::Trim(name));
  std::replace(s.begin(), s.end(), '_', ' ');
  s = std::string(model::detail::Trim(s));
  if (s.empty()) return s;
  const core::Rune first = core::DecodeRune(s, 0);
  std::string out;
  core::AppendUTF8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(first.r))));
  return out + s.substr(static_cast<size_t>(first.len));
}

std::vector<std::string> defaultTagLabels(const std::vector<tagName>& tags) {
  std::vector<std::string> names, machines;
  for (const tagName& t : tags) {
    names.push_back(model::detail::FoldKey(t.name));
    machines.push_back(model::detail::FoldKey(t.machine));
  }
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    bool clash = false;
    for (size_t j = 0; j < tags.size() && !clash; ++j)
      clash = j != i && names[j] == names[i] && machines[j] != machines[i];
    const bool named = !model::detail::Trim(tags[i].name).empty();
    out.push_back(!named  ? std::string()
                  : clash ? nameWords(tags[i].machine + " " + tags[i].name)
                          : nameWords(tags[i].name));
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
