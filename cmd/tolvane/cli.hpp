// The command line of tolvane: the dispatcher, the usage text, the maintenance
// commands (migrate, reset-admin-password, audit verify), run, service and version.
// Results go to out, the final error line to err; main turns the result into the exit
// code (0, 1 with "error: <text>", or the code of an ExitCode).
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/pgha/pgha.hpp"

namespace kel::cli {

// How long a command waits for the database to answer.
inline constexpr auto kStoreWait = std::chrono::seconds(15);

// Version, short commit and build time, fixed when the program is built.
struct Stamp {
  std::string version;
  std::string commit;
  std::string date;
};
const Stamp& BuildStamp();

struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// Ends the program with code and no "error:" line (what was to be said is said): 2 for
// an option error, 0 after -h printed the options.
struct ExitCode final : ErrorValue {
  int code;
  explicit ExitCode(int c) : code(c) {}
  std::string Text() const override { return "exit status " + std::to_string(code); }
};

// The usage text of every command.
std::string Usage();

// The exit code of a command's result, after printing its error line.
int ExitStatus(const Err& result, std::ostream& err);

// Runs the command named by word with the words after it.
Err RunCommand(std::string_view word, const std::vector<std::string>& args, Streams io);

// Builds the application and runs it until ctx ends: allowRestart when a service
// manager starts the process again after it exits with a failure. With redundancy.enabled
// the server runs as one of a pair over the local PostgreSQL server's controller.
Err RunApp(const core::Context& ctx, const config::Config& cfg, const std::string& configPath,
           const Stamp& stamp, bool allowRestart);

// The project commands (project.cpp): write a project file; preview a project file
// and, with apply, import it with the proposed choices. A file that is no project
// fails before the database is opened.
Err ExportProject(const config::Config& cfg, bool machines, const std::string& file, Streams io);
Err ImportProject(const config::Config& cfg, bool apply, const std::string& file, Streams io);

// The redundancy command (redundancy.cpp) and its helpers.
Err RedundancyCommand(const std::vector<std::string>& args, Streams io);
// The partner and sync-partner addresses, checked, without trailing "/"; the last one
// (the database link) must be an IP address.
Result<std::vector<std::string>> partnerURLs(const std::string& partner, const std::string& sync);
// Where this machine reaches its own listener at listen.
std::string localAddr(std::string_view listen);
// The controller of the local PostgreSQL server from the configuration.
Result<pgha::Cluster> cluster(const config::Config& cfg, const std::string& configPath);

// The service command (service.cpp).
Err ServiceCommand(const std::vector<std::string>& args, Streams io);

// Tries to listen on every port the setup needs; "Ports free." or one error naming
// every busy one.
Err CheckPorts(const std::string& configPath, std::ostream& out);

}  // namespace kel::cli
