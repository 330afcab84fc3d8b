// One child process of the backup package (pg_dump, pg_restore).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"

namespace kel::backup {

// Runs argv[0] (a full path) with the server's environment plus extraEnv; its standard
// output and error go to output (the first MiB) and to stream, either may be null.
// When ctx ends it is asked to end (SIGTERM) and killed 5 s later (ctx's error then). Errors: "exit
// status N", "ended by signal N", or why it could not start.
Err RunChild(const core::Context& ctx, const std::vector<std::string>& argv,
             const std::vector<std::string>& extraEnv, std::string* output, std::ostream* stream);

}  // namespace kel::backup
