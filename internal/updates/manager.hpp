// The update manager: finds signed packages in the updates folder and through the online
// manifest, offers the newest acceptable one, starts its install through the detached
// update helper and reports the status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/core/log.hpp"
#include "internal/updates/package.hpp"

namespace kel::httpc {
class Client;
}

namespace kel::updates {

struct Available {
  std::string version;
  std::string source;  // "folder" or "online"
  std::string file;
  int64_t size = 0;
  std::string notes;
};

struct Rejected {
  std::string file;
  std::string reason;
};

// The outcome of an install.
struct InstallResult {
  std::string from;
  std::string to;
  bool ok = false;
  std::string message;
  core::WallTime at{};
  bool rolledBack = false;
};

struct Status {
  std::string current;
  std::string folder;
  bool onlineConfigured = false;
  std::string blocked;
  std::optional<Available> available;
  std::vector<Rejected> rejected;
  std::optional<core::WallTime> checkedAt;
  std::string onlineError;
  bool installing = false;
  std::string target;
  std::optional<InstallResult> last;
};
// The status's keys, in order, into an object the caller has begun.
void WriteStatusFields(core::JsonWriter& j, const Status& s);

// The manifest address: trimmed; "off" in any case: none; empty: the built-in address,
// none while the project runs no update server. No address: no online check.
std::string ManifestURL(std::string_view configured);
// The error for an address the manager does not fetch: https with any host, http only
// for localhost and 127.0.0.1.
kel::Err secureURL(std::string_view url);

struct Options {
  std::string Dir;
  std::string Current;
  std::optional<updates::Key> Key;
  std::string ManifestURL;
  core::Duration Every{0};  // zero or less: 6 h
  // For the manifest and the download; none: a client of the manager's own with 30 min
  // per request, answer included.
  httpc::Client* HTTP = nullptr;
  core::Logger Log;
  const core::Clock* Clock = nullptr;  // none: the real clock
  std::function<void(const InstallResult&)> OnFinished;
  // Starts the helper; none: launchHelper.
  std::function<kel::Err(const std::string& program, const std::vector<std::string>& args)> Launch;
  // The running program file; empty: Executable() (left empty when that fails).
  std::string Executable;
  // Largest download accepted (tests lower it).
  int64_t MaxDownload = int64_t(2) << 30;
};

class Manager {
 public:
  // Creates the folder (0755); its failure is the only error.
  static Result<std::unique_ptr<Manager>> New(Options o);
  ~Manager();

  // Scans at once and then every 60 s; checks online at once and every Every.
  void Run(const core::Context& ctx);
  // Scans and checks online now; the status afterwards.
  updates::Status Check(const core::Context& ctx);
  // A copy of the status (settling a finished install first).
  updates::Status Status();
  // One pass over the updates folder.
  void Scan();
  // Starts installing the available package of that version.
  kel::Err Install(const std::string& version);

 private:
  explicit Manager(Options o);
  std::optional<InstallResult> settle(bool atStart);
  void checkOnline(const core::Context& ctx);
  kel::Err fetchLatest(const core::Context& ctx);
  bool onlineAllowed() const;
  kel::Err start(const std::string& file, const std::string& version);

  struct Cached {
    uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    Info info;
    std::string err;
  };

  Options o_;
  std::unique_ptr<httpc::Client> ownHTTP_;
  const core::Clock& clock_;
  std::mutex mu_;
  updates::Status st_;
  std::map<std::string, std::string> source_;
  std::mutex checkMu_;
  std::map<std::string, Cached> cache_;
  std::mutex onlineMu_;  // one online check at a time: never two downloads into one .part
};

}  // namespace kel::updates
