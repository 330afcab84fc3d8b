// The update helper: the detached "update-run" that checks the staged setup program once
// more, runs it silently, waits for the new server to answer and puts the previous
// version back when it does not; its report is "result.json" in the updates folder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/updates/package.hpp"

namespace kel::updates {

// The services the helper stops and starts ("Tolvane", "Tolvane-DB").
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual kel::Err Stop(std::string_view service) = 0;
  virtual kel::Err Start(std::string_view service) = 0;
};
// The system's service manager (systemd); none when it does not run this computer.
std::unique_ptr<ServiceControl> SystemServices();

// A setup program that ended with an exit code other than 0.
struct SetupExit final : ErrorValue {
  int code = 0;
  explicit SetupExit(int c) : code(c) {}
  std::string Text() const override;
};

// "the staged installer changed after it was checked" (told apart with kel::Is).
const kel::Err& ErrChanged();

// What the helper does to the computer and the new server, replaceable in tests.
struct helperOps {
  // Outcomes are ignored, so these report nothing.
  std::function<void(std::string_view verb, std::string_view service)> stopService;
  std::function<void()> startServices;
  std::function<kel::Err(const std::string& url, const std::string& version, core::Duration limit)>
      waitHealthy;
  // Runs the open program fd (at path setup) with the silent switches and extra; waits.
  std::function<kel::Err(int fd, const std::string& setup, const std::string& logPath,
                         const std::vector<std::string>& extra)>
      runSetup;
  std::function<void(core::Duration)> sleep;
};
// The real operations over services (may be null: nothing is stopped or started).
helperOps systemOps(std::shared_ptr<ServiceControl> services);

struct helperEnv {
  std::optional<Key> key;
  helperOps ops;
};

// The install record "pending.json".
struct pending {
  std::string from;
  std::string to;
  std::string file;
  std::string at;
  std::string appDir;
};
Result<pending> readPending(const std::string& dir);

// One install with this build's key and the system's operations; the error is only that
// of writing the report.
kel::Err RunHelper(const std::string& installer, const std::string& dir, const std::string& to,
                   const std::string& sha256, const std::string& app);
kel::Err runHelper(const helperEnv& env, const std::string& installer, const std::string& dir,
                   const std::string& to, const std::string& sha256);

// Opens the program read-only (no symbolic link, a regular file only); the descriptor.
Result<int> openForRun(const std::string& path);
// Hashes the open program and runs that same descriptor.
kel::Err checkAndRun(const helperOps& ops, const std::string& setup, const std::string& sha256,
                     const std::string& logPath, const std::vector<std::string>& extra);
// fork + fexecve of fd with the silent switches; SetupExit for a code other than 0.
kel::Err runSetupFD(int fd, const std::string& setup, const std::string& logPath,
                    const std::vector<std::string>& extra);

// The health route of the server of the home folder above dir.
std::string healthURL(const std::string& dir);
// Asks url until it answers healthy with version, for at most limit.
kel::Err pollHealth(const std::string& url, const std::string& version, core::Duration limit,
                    const core::Clock& clock);

kel::Err keepPrevious(const std::string& appDir, const std::string& target);
kel::Err keepInstalled(const std::string& dir, const std::string& file);
// How the previous version was put back, or why it could not be.
Result<std::string> rollback(const helperEnv& env, const std::string& dir,
                             const std::string& runDir, const std::string& to,
                             const kel::Err& saveErr, const pending& rec);
kel::Err reinstallPrevious(const helperEnv& env, const std::string& dir, const std::string& runDir,
                           const std::string& to, const std::string& from);
kel::Err restoreFiles(const helperOps& ops, const std::string& saved, const std::string& appDir);
kel::Err replaceFile(const std::string& src, const std::string& dst);
// Copies src to the new file dst (0700), never over an existing one.
kel::Err copyFile(const std::string& src, const std::string& dst);
// "404 Not Found": the code with its reason phrase.
std::string statusLine(int code);
// Writes data to path, replacing it, with mode 0644.
kel::Err writeFile0644(const std::string& path, std::string_view data);

}  // namespace kel::updates
