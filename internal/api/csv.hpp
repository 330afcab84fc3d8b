// The system's own CSV files: one strict reader and one writer (RFC 4180, comma
// separated, LF records), the numbers they read, and the cell guard every CSV export
// passes its text cells through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/csv.hpp"
#include "internal/core/err.hpp"

namespace kel::api {

using core::csvNumber;
using core::CSVReader;
using core::csvWholeNumber;
using core::CSVWriter;

// A number (csvNumber) stays as it is, so negative numbers stay numbers; any other text
// goes through the recipes' cell guard.
std::string csvSafe(std::string_view s);
// The guard's reverse: an apostrophe before a formula start is dropped.
std::string csvUnsafe(std::string_view s);

}  // namespace kel::api
