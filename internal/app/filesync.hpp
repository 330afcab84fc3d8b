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

namespace kel::redundancy {
class Node;
}

namespace kel::app {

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
  fileSync(std::string home, redundancy::Node& node, core::Logger log)
      : home_(std::move(home)), node_(node), log_(std::move(log)) {}

  // The Active's list: every regular file of the set, in walk order, whose hash is
  // known; files new or changed since their last hash wait for hashPending.
  std::vector<fileEntry> manifest();
  // Hashes the files manifest found without a current hash (run in a background job,
  // so no list answer waits on a large dump).
  void hashPending(const core::Context& ctx);
  // The peer route "file": the first "path" value, 404 "not found" unless active and
  // the path is a synced regular file (symbolic links are refused).
  void serveFile(api::Response& w, const api::Request& r, bool active) const;
  // One pull from the Active (the caller checks the roles): fetches every listed file
  // that differs in size or time; the first failure ends the pull.
  void pullFiles(const core::Context& ctx);
  Err fetchFile(const core::Context& ctx, const fileEntry& e, const std::string& dest);

 private:
  struct stamp {
    int64_t size, modMs;
    bool operator==(const stamp&) const = default;
  };
  std::string home_;
  redundancy::Node& node_;
  core::Logger log_;
  std::mutex mu_;
  std::map<std::string, std::pair<stamp, std::string>> hashes_;  // path -> stamp, hash
  std::map<std::string, stamp> pending_;
};

}  // namespace kel::app
