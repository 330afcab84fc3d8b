// The server's rotating log file: a new file is begun when the current one would pass
// its size limit; rotated files carry their UTC rotation time in the name
// (tolvane-2025-03-05T14-00-00.000.log), so names sorted in descending order list the
// current file first and then the newest rotated ones.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::app {

struct RotatingFileOptions {
  std::string path;                                     // the current file
  size_t maxBytes = 20u << 20;                          // 20 MB
  size_t maxBackups = 10;                               // rotated files kept
  core::Duration maxAge = std::chrono::hours(24 * 30);  // rotated files older go
  const core::Clock* clock = nullptr;                   // null: the real clock
};

class RotatingFile {
 public:
  // Opens (appending to) or creates the file with permissions 0644.
  static Result<std::unique_ptr<RotatingFile>> Open(RotatingFileOptions opt);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends line and a line end, rotating first when the file would pass the limit. A
  // failed write is dropped: a full disk must not take the server down. Any thread.
  void WriteLine(std::string_view line);
  // Flushes and closes; later writes are dropped. Safe to call twice.
  void Close();
  size_t Size() const;

 private:
  explicit RotatingFile(RotatingFileOptions opt) : opt_(std::move(opt)) {}
  void rotateLocked();
  void pruneLocked() const;

  const RotatingFileOptions opt_;
  mutable std::mutex mu_;
  std::FILE* f_ = nullptr;
  size_t size_ = 0;
};

// The name of a file rotated at t: "tolvane.log" becomes
// "tolvane-2025-03-05T14-00-00.000.log" (the same folder).
std::string RotatedName(const std::string& path, core::WallTime t);

}  // namespace kel::app
