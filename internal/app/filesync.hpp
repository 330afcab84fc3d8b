// The files a pair keeps on both servers (reports, backups, archive, the audit anchor):
// the Active lists them with their SHA-256 and serves them; the Standby fetches what it
// lacks or what differs, checking each copy against the signed list.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

#include "internal/redundancy/peer.hpp"

namespace kel::app {

// The signed calls the file sync makes to the partner (the pair's heartbeat node).
class syncPeer {
 public:
  virtual ~syncPeer() = default;
  virtual Result<std::string> Call(const core::Context& ctx, std::string_view method,
                                   std::string_view path, std::string_view body) const = 0;
  virtual Result<httpc::Response> Fetch(const core::Context& ctx, std::string_view path,
                                        const redundancy::BodySink& sink) const = 0;
};

struct fileEntry {
  std::string Path;  // relative to the home folder, "/" separators
  int64_t Size = 0;
  int64_t ModMs = 0;   // modification time, Unix ms
  std::string SHA256;  // lower-case hex
};
// A JSON array; no file is JSON null.
std::string EncodeFileList(const std::vector<fileEntry>& list);
// null reads as an empty list.
Result<std::vector<fileEntry>> DecodeFileList(std::string_view json);

// The home folder joined with rel when rel is a clean relative path inside the
// synchronised set; none otherwise.
std::optional<std::string> syncedPath(const std::string& home, std::string_view rel);

class fileSync {
 public:
  fileSync(std::string home, const syncPeer& node, core::Logger log)
      : home_(std::move(home)), node_(node), log_(std::move(log)) {}

  // The Active's list: every regular file of the set, in walk order, whose hash is
  // known; files new or changed since their last hash wait for hashPending.
  std::vector<fileEntry> manifest();
  // Hashes the files manifest found without a current hash (run in a background job,
  // so no list answer waits on a large dump).
  void hashPending(const core::Context& ctx);
  // The peer route "file": the first "path" value, 404 "not found" unless active and
  // the path is a synced regular file the list holds (symbolic links are refused, also
  // as folders on the way, since the list's walk never follows one).
  void serveFile(api::Response& w, const api::Request& r, bool active) const;
  // One pull from the Active (the caller checks the roles): fetches every listed file
  // that differs in size or time; the first failure ends the pull. A pull that got
  // every file also drops backups the Active no longer keeps (pruneBackups).
  void pullFiles(const core::Context& ctx);
  // Removes each backup folder that has the backup name, holds "tolvane.dump", is not
  // in list and is older than the oldest backup list holds; nothing without one.
  void pruneBackups(const std::vector<fileEntry>& list);
  Err fetchFile(const core::Context& ctx, const fileEntry& e, const std::string& dest);

 private:
  struct stamp {
    int64_t size, modMs;
    bool operator==(const stamp&) const = default;
  };
  std::string home_;
  const syncPeer& node_;
  core::Logger log_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<stamp, std::string>> hashes_;  // path -> stamp, hash
  std::map<std::string, stamp> pending_;
};

}  // namespace kel::app
