// File helpers shared by the audit anchor and the audit queue: whole writes and the
// replacement of a file through a synced temporary one. Not meant for other packages.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::store {

// "<op> <path>: <system message>".
kel::Err osErr(std::string_view op, std::string_view path, int errnum);

// Writes all of data to fd, going on after interrupted calls.
kel::Err writeAll(int fd, std::string_view data, std::string_view path);

// Replaces path with data so that a crash leaves either the old file or the new one:
// path.tmp is written with mode 0600, synced and renamed over path, then the folder is
// synced. Gives the new file open for reading and appending; the caller closes it.
kel::Result<int> replaceFile(const std::string& path, std::string_view data);

}  // namespace kel::store
