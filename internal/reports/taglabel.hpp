// How reports, dashboards, their PDFs and workbooks name a tag that has no label of its
// own: the same words everywhere, and its unit after them in headings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kel::reports {

// A name as a person reads it: a name written all in lower case gets underscores as
// spaces and its first letter upper-case (tank_level: Tank level); a name with a capital
// anywhere (PT100_temp, PartCount, Temperature) was written with care and is kept as
// written. Trimmed either way.
std::string nameWords(std::string_view name);

// A tag as its default label names it.
struct tagName {
  std::string machine{}, name{};
};

// The default labels of tags shown together, in list order: each tag's name in words;
// once the list holds tags of two machines (without regard to case), every tag's label
// names its machine in front, as the plant wrote it (oven_ua · Temperature), so no column
// leaves the reader guessing whose it is. An empty name gives an empty label.
std::vector<std::string> defaultTagLabels(const std::vector<tagName>& tags);

// A figure's heading: its label, then its unit in parentheses unless the label already
// ends with it.
std::string columnHeading(const std::string& label, const std::string& unit);

}  // namespace kel::reports
