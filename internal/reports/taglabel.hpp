// How reports, dashboards, their PDFs and workbooks name a tag that has no label of its
// own: the same words everywhere, and its unit after them in headings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kel::reports {

// A name as a person writes it: underscores as spaces, trimmed, the first letter
// upper-case (tank_level: Tank level).
std::string nameWords(std::string_view name);

// A tag as its default label names it.
struct tagName {
  std::string machine{}, name{};
};

// The default labels of tags shown together, in list order: each tag's name in words;
// where another tag of the list on another machine has the same name (without regard to
// case), the machine's name in front (Sim 01 temperature). The same tag listed twice
// keeps its own name. An empty name gives an empty label.
std::vector<std::string> defaultTagLabels(const std::vector<tagName>& tags);

// A figure's heading: its label, then its unit in parentheses unless the label already
// ends with it.
std::string columnHeading(const std::string& label, const std::string& unit);

}  // namespace kel::reports
