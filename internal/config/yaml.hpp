// The YAML form of config.yaml: decoding over the defaults and encoding in key order.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/core/err.hpp"

namespace kel::config::detail {

// Decodes text over cfg: a key present replaces its value, a key absent (or null)
// keeps it, a list replaces the list, unknown keys are ignored. The error names the
// line and the key; it carries no file name.
Err Decode(std::string_view text, Config& cfg);

// The file's text: blocks and keys in table order, keys marked so left out while
// empty, 4-space indentation. Fails only for a text that is not valid UTF-8.
Result<std::string> Encode(const Config& cfg);

}  // namespace kel::config::detail
