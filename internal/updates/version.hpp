// Version texts of update packages and their order (Semantic Versioning 2.0.0
// precedence, with a leading "v" and leading zeros accepted), and the file names made
// from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::updates {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty: a release
};

Result<Version> parseVersion(std::string_view text);
// -1, 0 or +1; the error of the first text that is not a version.
Result<int> CompareVersions(std::string_view a, std::string_view b);

// Every character but ASCII letters, digits, "." and "-" as one "_".
std::string safeName(std::string_view text);
// "Kelvanor-Update-<version>.exe", or "-macOS.update" for darwin.
std::string UpdateFileName(std::string_view version, std::string_view platform);
// Whether a file of the updates folder is looked at as a package (.exe or .update).
bool isUpdateFile(std::string_view name);

}  // namespace kel::updates
