// The trimming and case helpers the assistant's files share.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "internal/core/gofmt.hpp"

namespace kel::api {

// Without leading and trailing white space as std::isspace has it.
inline std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Without leading and trailing spaces, tabs and line breaks.
inline std::string trimmedBlanks(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Without leading and trailing Unicode white space.
inline std::string trimmedSpace(std::string_view s) { return std::string(core::TrimSpace(s)); }

// Every byte through std::tolower.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// trimmedSpace, then every byte through std::tolower.
inline std::string lowerTrim(std::string_view s) { return lower(core::TrimSpace(s)); }

}  // namespace kel::api
