// Serving one file or byte string as HTTP content: a single byte range (206, or 416
// when it cannot be met) unless an If-Range names another validator, If-Modified-Since
// against the modification time (304), HEAD without the body, and the length. Shared by
// the browser client's files and the administrators' downloads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/core/clock.hpp"

namespace kel::api {

// One range of a Range header ("bytes=a-b", "bytes=a-", "bytes=-n") over size bytes;
// none when the header asks for several ranges (the whole content is sent then).
struct ContentRange {
  bool ok = false;  // false: unsatisfiable or malformed
  size_t start = 0, length = 0;
};
std::optional<ContentRange> ParseRangeHeader(std::string_view header, size_t size);

// data with Content-Type type (set by the caller when empty).
void ServeContent(Response& w, const Request& r, std::string_view type, std::string_view data,
                  std::optional<core::WallTime> modTime = std::nullopt);
// The file at path, read in pieces; an open or read error is returned before anything
// is written.
kel::Err ServeFile(Response& w, const Request& r, std::string_view type, const std::string& path);

}  // namespace kel::api
