// A zip archive made whole in memory with libzip, for files that are sent or stored as
// one piece (workbooks, project exports): entries added with their bytes, Deflate, UTF-8
// names, no extra fields, and the archive's bytes at the end. The streamed Writer
// (zipstream.hpp) serves downloads that start before the archive is done.
#pragma once

#include <memory>
#include <string>

#include "internal/core/err.hpp"

namespace kel::platform::zipstream {

class MemoryWriter {
 public:
  struct Options {
    // libzip's Deflate level: 1 (fastest) to 9 (smallest), 0 for its default.
    int Level = 0;
    // Every entry's DOS time and date 0 in the headers. libzip writes a real date in
    // place of 0, so the headers are mended after it (no checksum covers them); the
    // archive's bytes then depend on its entries alone.
    bool ZeroDates = false;
  };

  MemoryWriter();
  explicit MemoryWriter(Options opt);
  ~MemoryWriter();
  MemoryWriter(const MemoryWriter&) = delete;
  MemoryWriter& operator=(const MemoryWriter&) = delete;

  // Adds an entry; bytes are kept until Finish. Errors begin with "zip: ".
  kel::Err Add(const std::string& name, std::string bytes);
  // Writes the archive and gives its bytes; the writer takes no more entries.
  kel::Result<std::string> Finish();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace kel::platform::zipstream
