// Reading a live filter from JSON (the selection a live-channel client sends).
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/live/live.hpp"

namespace kel::live {

// At most this many entries in each list of a filter.
inline constexpr size_t kMaxFilterItems = 1'000'000;

// The filter in v: an object with the optional lists "machines" (texts), "lines" and
// "tags" (whole numbers); null or an absent key is an empty list, other keys are
// ignored. A wrong kind, a number that is not a whole 64-bit integer or an over-long
// list is refused with a VALIDATION_FAILED error naming the field (below path).
Result<Filter> FilterFromJSON(const boost::json::value& v, std::string_view path = {});
// Parses text with core::ParseJSON, then FilterFromJSON.
Result<Filter> FilterFromJSONText(std::string_view text);

}  // namespace kel::live
