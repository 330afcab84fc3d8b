// Replays a committed fuzz corpus through a fuzz entry point in an ordinary test, so every
// build checks the inputs that once found faults or cover a decoder's branches.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kel::testing {

// The signature libFuzzer calls.
using FuzzEntry = int (*)(const uint8_t* data, size_t size);

struct CorpusFile {
  std::filesystem::path path;
  std::string bytes;

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
  size_t size() const { return bytes.size(); }
};

// The regular files of dir with their contents; a missing folder is a test failure and
// yields none.
inline std::vector<CorpusFile> ReadCorpus(const std::filesystem::path& dir) {
  std::vector<CorpusFile> out;
  if (!std::filesystem::is_directory(dir)) {
    ADD_FAILURE() << "no corpus folder at " << dir;
    return out;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.push_back({e.path(), std::string(std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>())});
  }
  return out;
}

// Feeds every corpus file to entry, expecting 0 from each; returns how many were fed.
inline size_t FeedCorpus(const std::filesystem::path& dir, FuzzEntry entry) {
  const auto files = ReadCorpus(dir);
  for (const auto& f : files) EXPECT_EQ(entry(f.data(), f.size()), 0) << f.path;
  return files.size();
}

// Feeds the degenerate inputs: nothing at all, and 4 KiB of 0xff and of zeros.
inline void FeedDegenerate(FuzzEntry entry) {
  EXPECT_EQ(entry(nullptr, 0), 0);
  const std::vector<uint8_t> ff(4096, 0xff), zero(4096, 0);
  EXPECT_EQ(entry(ff.data(), ff.size()), 0);
  EXPECT_EQ(entry(zero.data(), zero.size()), 0);
}

}  // namespace kel::testing
