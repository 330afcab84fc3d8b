// ASCII character classes for the URL and YAML code, independent of the locale.
#pragma once

namespace kel::config::detail {

constexpr bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace kel::config::detail
