// The container layer of project files: a zip archive held in memory, read entry by
// entry with every size bounded by the bytes actually inflated, whatever the headers
// claim.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::pages {

inline constexpr size_t kMaxProjectEntry = 64u << 20;   // bytes of one entry
inline constexpr size_t kMaxProjectTotal = 256u << 20;  // bytes of all entries together
inline constexpr size_t kMaxProjectEntries = 10000;

// Entry name to bytes; a later entry of the same name replaces an earlier one.
using ProjectEntries = std::map<std::string, std::string, std::less<>>;

// Every entry of the archive. Refusals (core Errors, no field): VALIDATION_FAILED "This
// is not a Kelvanor project file (zip)." and "The project file contains an invalid
// entry." (a name with "..", a declared or inflated size over its bound, a damaged
// stream; the library's reason goes to log), PAYLOAD_TOO_LARGE "The project file is too
// large." (above kMaxProjectTotal in all, or more than kMaxProjectEntries entries), and
// VALIDATION_FAILED "project.json is missing from the file.".
Result<ProjectEntries> ReadProjectArchive(std::string_view bytes, const core::Logger& log = {});

// The bounds of one read; tests use small ones.
struct archiveLimits {
  size_t entry = kMaxProjectEntry;
  size_t total = kMaxProjectTotal;
  size_t entries = kMaxProjectEntries;
};
Result<ProjectEntries> readProjectArchive(std::string_view bytes, const core::Logger& log,
                                          const archiveLimits& lim);

}  // namespace kel::pages
