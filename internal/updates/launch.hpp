// Starting the update helper detached from the server, and the running program's path.
#pragma once

#include <string>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::updates {

// Starts program with args outside the server: under systemd (INVOCATION_ID set) as a
// transient unit of its own, so stopping the server's service does not end it; else (or
// when that fails) by a double fork into a new session. Stdio goes to /dev/null; nothing
// waits for the program.
kel::Err launchHelper(const std::string& program, const std::vector<std::string>& args);

// The running program file (/proc/self/exe); empty when it cannot be read.
std::string Executable();

}  // namespace kel::updates
