// Database backups: the daily dump of the server's own PostgreSQL database into a dated
// folder with copies of config.yaml and the audit anchor, checked by reading it back,
// pruned to the newest few; and the restore of such a folder. pg_dump and pg_restore
// do the work as child processes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::backup {

// The schedule, stored under the settings key "backup".
struct Settings {
  bool enabled = true;
  std::string time = "02:00";  // HH:MM, local time
  int64_t keep = 7;            // complete backups kept, 1 to 365
  std::string dir;             // empty: "backups" in the home folder
  bool archive = true;         // read by the application for data-table retention

  // The first broken rule as (field, message); both empty when valid.
  std::pair<std::string, std::string> Validate() const;
};
void WriteJSON(core::JsonWriter& w, const Settings& s);
std::string SettingsJSON(const Settings& s);
// Decodes a JSON object over s (absent members keep theirs); false when the text is no
// such object or a member has the wrong type (s is then unchanged).
bool ReadSettings(std::string_view json, Settings& s);

// One complete backup folder.
struct Backup {
  std::string name;  // YYYY-MM-DD_HHMMSS, local time
  core::WallTime created{};
  int64_t size = 0;                // bytes of the dump
  std::vector<std::string> files;  // of "tolvane.dump", "config.yaml", "audit.anchor"
};
void WriteJSON(core::JsonWriter& w, const Backup& b);

struct Status {
  bool running = false;
  std::optional<core::WallTime> lastOk;
  std::string lastError;
  std::optional<core::WallTime> lastTry;
  std::string dir;
  std::string pgDump;
  Settings settings;
};
void WriteJSON(core::JsonWriter& w, const Status& s);

// "a backup is already running", told apart with kel::Is.
const Err& ErrRunning();

// Finds a PostgreSQL program: in dir when not empty, then pgsql/bin beside this program,
// then Debian's PostgreSQL 15 folder, then the search path; empty when none.
std::string Tool(std::string_view dir, std::string_view name);
using ToolFunc = std::function<std::string(std::string_view dir, std::string_view name)>;

struct RunnerOptions {
  std::string DBURL;                                               // with user and password
  std::string Home;                                                // the home folder
  std::string ConfigPath;                                          // config.yaml
  std::string PgBin;                                               // empty: the default search
  std::function<backup::Settings(const core::Context&)> Settings;  // required
  core::Logger Log;
  std::function<void(const Err&)> OnFail;  // once per run of failures; may be empty
  const core::Clock* Clock = nullptr;      // none: the real clock
  ToolFunc Tool;                           // none: backup::Tool
};

class Runner {
 public:
  explicit Runner(RunnerOptions opt);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  backup::Status Status(const core::Context& ctx);
  // Makes one backup now; ErrRunning() while one is being made.
  Result<Backup> Now(const core::Context& ctx);
  // Complete backups, newest first; a missing folder gives none.
  Result<std::vector<Backup>> List(const core::Context& ctx);
  // The dump of a backup named by the pattern, or empty.
  std::string File(const core::Context& ctx, std::string_view name);
  // Tick every 60 s until ctx ends.
  void Run(const core::Context& ctx);
  // Makes the day's backup when it is due.
  void Tick(const core::Context& ctx);

 private:
  std::string dirOf(const backup::Settings& s) const;
  std::string tool(std::string_view name) const;
  Result<Backup> make(const core::Context& ctx, const backup::Settings& s);
  void prune(const core::Context& ctx, const backup::Settings& s);

  RunnerOptions opt_;
  const core::Clock& clock_;
  std::mutex mu_;  // st_ and reported_
  backup::Status st_;
  bool reported_ = false;
};

// Restores the folder's dump into the database in one transaction and copies its
// audit.anchor into dataDir; the program's output goes to out.
Err Restore(const core::Context& ctx, std::string_view dbURL, std::string_view pgBin,
            const std::string& folder, const std::string& dataDir, std::ostream& out,
            const ToolFunc& tool = {});

// --- For tests and the restore command -------------------------------------------------

// Whether name is YYYY-MM-DD_HHMMSS.
bool IsBackupName(std::string_view name);
// The name for t in local time, and back; none for a name that is no valid local time.
std::string NameOf(core::WallTime t);
std::optional<core::WallTime> TimeOfName(std::string_view name);

}  // namespace kel::backup
