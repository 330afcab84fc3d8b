// The term file: the highest term this server knows, kept across restarts so that a
// server never starts with an older term than it had.
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/err.hpp"

namespace kel::redundancy {

// The term file: {"term":N}; other keys ignored, a missing key reads as 0.
class TermFile {
 public:
  TermFile() = default;
  explicit TermFile(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // A missing file reads as 0.
  Result<uint64_t> Load() const;
  // Written beside the file, flushed, renamed over it and the folder flushed, so the
  // file holds the old or the new term, never part of one.
  Err Save(uint64_t term) const;

 private:
  std::string path_;
};

}  // namespace kel::redundancy
