// Total size of the files under a folder, walked without following symbolic links and
// within fixed bounds, so a deep or huge tree (or a link loop) cannot stall the caller.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/context.hpp"

namespace kel::sysinfo {

struct WalkLimits {
  int maxDepth = 32;              // folder levels below the root that are entered
  uint64_t maxEntries = 1000000;  // entries looked at before the walk stops
};

struct DirSize {
  uint64_t bytes = 0;      // sizes of every entry that is not a folder
  uint64_t entries = 0;    // entries looked at
  bool truncated = false;  // a limit or the context stopped the walk early
};

// Walks path. A missing or unreadable root gives 0 bytes; unreadable entries are
// skipped; a root or entry that is a symbolic link counts as the link itself. An ended
// context stops the walk and keeps the sum so far.
DirSize FolderSize(const core::Context& ctx, const std::string& path, const WalkLimits& lim = {});

}  // namespace kel::sysinfo
