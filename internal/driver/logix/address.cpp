// The tag name check, a hand-written matcher of the address grammar:
//   [program:<name>.]<name>[index]{.<name>[index] | .<digit>{1,2}}
// where index is [n] to [n,n,n] and the "program:" prefix and its name take any case.
#include <string>

#include "internal/core/gofmt.hpp"
#include "internal/driver/logix/logix.hpp"

namespace kel::driver::logix {

namespace {

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool name(std::string_view s, size_t& at) {
  if (at >= s.size() || !letter(s[at])) return false;
  ++at;
  while (at < s.size() && (letter(s[at]) || digit(s[at]))) ++at;
  return true;
}

// An optional [n(,n){0,2}]; false only when a bracket opens and does not match.
bool index(std::string_view s, size_t& at) {
  if (at >= s.size() || s[at] != '[') return true;
  size_t p = at + 1;
  for (int n = 0; n < 3; ++n) {
    if (p >= s.size() || !digit(s[p])) return false;
    while (p < s.size() && digit(s[p])) ++p;
    if (p < s.size() && s[p] == ']') {
      at = p + 1;
      return true;
    }
    if (p >= s.size() || s[p] != ',') return false;
    ++p;
  }
  return false;
}

bool matches(std::string_view s) {
  size_t at = 0;
  // The program scope: "program:" in any case, a name of letters in any case, a dot.
  if (s.size() >= 8) {
    std::string head(s.substr(0, 8));
    for (char& c : head)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (head == "program:") {
      at = 8;
      if (!name(s, at) || at >= s.size() || s[at] != '.') return false;
      ++at;
    }
  }
  if (!name(s, at) || !index(s, at)) return false;
  while (at < s.size()) {
    if (s[at] != '.') return false;
    ++at;
    if (at < s.size() && digit(s[at])) {
      ++at;
      if (at < s.size() && digit(s[at])) ++at;
      continue;
    }
    if (!name(s, at) || !index(s, at)) return false;
  }
  return true;
}

}  // namespace

kel::Err parse(std::string_view address) {
  if (matches(core::TrimSpace(address))) return {};
  return kel::Err::Newf(
      "{} is not a Logix tag name: use e.g. Line1.Speed, Recipe[3].Temp or Program:Main.Count",
      core::Quote(address));
}

bool hasBitPart(std::string_view address) {
  std::string_view s = core::TrimSpace(address);
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (start > 0 && !part.empty() && part.size() <= 2 && digit(part[0]) &&
        (part.size() == 1 || digit(part[1])) && std::stoi(std::string(part)) < 32)
      return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

}  // namespace kel::driver::logix
