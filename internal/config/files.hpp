// File access for config.yaml: bounded reading and atomic replacement.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::config::detail {

// The file's bytes, at most limit + 1 of them (more means the file is too big).
// Failures are PathErrors ("open ...", "read ...").
Result<std::string> ReadFile(const std::string& path, size_t limit);

// Replaces path with data so that a crash at any point leaves either the old file or
// the new one: a 0600 temporary file in the same folder is written and synced, renamed
// over path, and the folder is synced. A symbolic link at path is followed, so the
// file it names is the one replaced.
Err WriteFileAtomic(const std::string& path, std::string_view data);

// mkdir -p with permissions 0755 for each folder created.
Err MkdirAll(const std::string& dir);

}  // namespace kel::config::detail
