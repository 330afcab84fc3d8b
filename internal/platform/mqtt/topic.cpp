// Topic syntax checks and the reference matcher.
#include "internal/platform/mqtt/topic.hpp"

#include "internal/platform/mqtt/reason.hpp"

namespace kel::platform::mqtt {

Err CheckTopicName(std::string_view topic, size_t maxLength, size_t maxLevels) {
  if (topic.empty()) return ProtoErr(ReasonCode::TopicNameInvalid, "empty topic name");
  if (topic.size() > maxLength)
    return ProtoErrf(ReasonCode::TopicNameInvalid, "topic name longer than {} bytes", maxLength);
  // A string without "/" is one level, so the count starts at 1 and grows with each separator.
  // With maxLevels 3, "a/b/c/d" fails at its third "/", where levels becomes 4.
  size_t levels = 1;
  for (char c : topic) {
    if (c == '+' || c == '#')
      return ProtoErr(ReasonCode::TopicNameInvalid, "wildcard in topic name");
    if (c == '/' && ++levels > maxLevels)
      return ProtoErrf(ReasonCode::TopicNameInvalid, "topic name has more than {} levels",
                       maxLevels);
  }
  return {};
}

Err CheckTopicFilter(std::string_view filter, size_t maxLength, size_t maxLevels) {
  if (filter.empty()) return ProtoErr(ReasonCode::TopicFilterInvalid, "empty topic filter");
  if (filter.size() > maxLength)
    return ProtoErrf(ReasonCode::TopicFilterInvalid, "topic filter longer than {} bytes",
                     maxLength);
  size_t levels = 1;
  for (size_t i = 0; i < filter.size(); i++) {
    char c = filter[i];
    // A wildcard fills its level when both neighbours are "/" or an end of the string. In "a/+/c"
    // the "+" passes; in "a+/b" it follows "a", so levelStart is false and the filter is refused.
    bool levelStart = i == 0 || filter[i - 1] == '/';
    bool levelEnd = i + 1 == filter.size() || filter[i + 1] == '/';
    if (c == '+' && !(levelStart && levelEnd))
      return ProtoErr(ReasonCode::TopicFilterInvalid, "\"+\" must fill a whole level");
    // Tests for the end of the string rather than levelEnd, because "a/#/b" has a "#" that fills
    // its level but is not last.
    if (c == '#' && !(levelStart && i + 1 == filter.size()))
      return ProtoErr(ReasonCode::TopicFilterInvalid, "\"#\" must be the whole last level");
    if (c == '/' && ++levels > maxLevels)
      return ProtoErrf(ReasonCode::TopicFilterInvalid, "topic filter has more than {} levels",
                       maxLevels);
  }
  return {};
}

bool IsSharedFilter(std::string_view filter) { return filter.starts_with("$share/"); }

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#'))
    return false;
  size_t f = 0, t = 0;
  for (;;) {
    size_t fe = filter.find('/', f);
    std::string_view fl = filter.substr(f, fe == std::string_view::npos ? fe : fe - f);
    if (fl == "#") return true;  // also matches the parent level ("a/#" matches "a")
    if (t > topic.size()) return false;
    size_t te = topic.find('/', t);
    // The level may be empty: for topic "a/" the second round starts at t == topic.size() and
    // yields "", which "+" accepts.
    std::string_view tl = topic.substr(t, te == std::string_view::npos ? te : te - t);
    if (fl != "+" && fl != tl) return false;
    bool fLast = fe == std::string_view::npos, tLast = te == std::string_view::npos;
    // "a/#" against "a" ends the topic first and matches through the remaining "#"; "+" against
    // "a/b" ends the filter first and fails. tLast is tested before fe is used, so fe is a real
    // position there.
    if (fLast || tLast) {
      if (fLast && tLast) return true;
      // The topic ended: only a remaining "/#" still matches.
      return tLast && filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

}  // namespace kel::platform::mqtt
