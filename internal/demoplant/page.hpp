// The demo plant's operator screen: a title row with a clock, one panel per catalogue
// machine (status, gauge, running lamp, readouts), a temperature trend and the live
// alarm table, as a page document for the page's public id.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::demoplant {

inline constexpr std::array<std::string_view, 3> demoPenColours = {"#1D5C7A", "#D99A1E", "#2F9E44"};

// The document as JSON text.
Result<std::string> demoPageDocument(std::string_view publicID);

}  // namespace kel::demoplant
