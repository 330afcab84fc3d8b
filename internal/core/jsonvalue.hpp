// JSON documents (Boost.JSON's DOM) in and out: bounded parsing, writing with the
// system's escapes and number forms, and the canonical sorted form used for hashes.
// Kept apart from json.hpp so that only the files that need the DOM include Boost.JSON.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/core/json.hpp"

namespace kel::core {

struct ParseLimits {
  size_t maxDepth = 64;
  size_t maxBytes = 16 << 20;
};

// Parses one JSON document; errors name the byte offset. Duplicate keys keep the last.
Result<boost::json::value> ParseJSON(std::string_view text, ParseLimits limits = {});

// Writes v keeping object keys in their stored order.
void WriteJSON(JsonWriter& w, const boost::json::value& v);
std::string ToJSON(const boost::json::value& v);

// Compact JSON with every object's keys sorted by their UTF-8 bytes and every number
// written as the 64-bit float it reads back as (integers without a fraction).
std::string CanonicalJSON(const boost::json::value& v);

}  // namespace kel::core
