// A zip archive written front to back into a sink while it is being made: local headers
// with a data descriptor after each entry (sizes and CRC-32 follow the data), raw Deflate,
// UTF-8 names, the central directory at Close. No ZIP64: an entry or an archive past
// 4 GiB - 1 ends with an error. libzip writes an archive only when it is closed, which a
// download that starts at once cannot wait for.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::platform::zipstream {

// Receives the archive's bytes in pieces of at most 1 MiB; an error ends the archive.
using Sink = std::function<kel::Err(std::string_view)>;

class Writer {
 public:
  // modified: the entries' time (broken-down local time, DOS form in the headers).
  Writer(Sink sink, const std::tm& modified);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an entry (its local header goes out at once); an open entry is closed first.
  kel::Err Open(std::string_view name);
  // Compresses data into the open entry.
  kel::Err Write(std::string_view data);
  // Ends the open entry with its data descriptor.
  kel::Err CloseEntry();
  // Open, Write, CloseEntry.
  kel::Err Add(std::string_view name, std::string_view data);
  // Ends an open entry, writes the central directory and the end record.
  kel::Err Close();

  // The largest piece handed to the sink.
  static constexpr size_t kMaxPiece = 1 << 20;

 private:
  struct entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0, size = 0, offset = 0;
  };
  kel::Err emit(std::string_view bytes);
  kel::Err flush();
  kel::Err deflateSome(std::string_view data, bool finish);

  Sink sink_;
  uint16_t dosTime_ = 0, dosDate_ = 0;
  std::vector<entry> done_;
  std::unique_ptr<entry> open_;
  struct zs;
  std::unique_ptr<zs> z_;
  std::string buf_;
  uint64_t written_ = 0;  // bytes of the archive so far (buffered included)
  kel::Err err_;
  bool closed_ = false;
};

}  // namespace kel::platform::zipstream
