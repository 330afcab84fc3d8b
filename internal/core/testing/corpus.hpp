// Replays a committed fuzz corpus through a fuzz entry point in an ordinary test, so every
// build checks the inputs that once found faults or cover a decoder's branches.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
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

// The whole corpus test of a fuzz entry point: every file of dir (at least min of them)
// and the degenerate inputs run clean.
inline void ReplayCorpus(const std::filesystem::path& dir, size_t min, FuzzEntry entry) {
  EXPECT_GE(FeedCorpus(dir, entry), min) << dir;
  FeedDegenerate(entry);
}

// s with one to four random edits (a byte changed, up to three erased, one inserted), all
// after its first keep bytes, so a leading selector byte keeps choosing the same target.
inline std::string Mutate(std::string s, std::mt19937& rng, size_t keep = 0) {
  for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n && s.size() > keep; e++) {
    const size_t at = keep + rng() % (s.size() - keep);
    switch (rng() % 3) {
      case 0:
        s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.erase(at, 1 + rng() % 3);
        break;
      default:
        s.insert(at, 1, static_cast<char>(rng()));
        break;
    }
  }
  return s;
}

// Feeds every file of dir (at least min of them) and rounds(file) mutations of each to entry,
// expecting 0 from each; the mutations are drawn from seed and spare the first keep bytes.
inline void FeedMutations(const std::filesystem::path& dir, size_t min, FuzzEntry entry,
                          uint32_t seed, size_t keep,
                          const std::function<int(const std::string&)>& rounds) {
  const auto files = ReadCorpus(dir);
  if (files.size() < min) {
    ADD_FAILURE() << dir << " holds " << files.size() << " inputs, fewer than " << min;
    return;
  }
  auto feed = [&](const std::string& s) {
    EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  };
  std::mt19937 rng(seed);
  for (const auto& f : files) {
    feed(f.bytes);
    for (int i = 0, n = rounds(f.bytes); i < n; i++) feed(Mutate(f.bytes, rng, keep));
  }
}

}  // namespace kel::testing

// The corpus test of a binary's fuzz entry point (one per binary), at file scope:
// KEL_FUZZ_CORPUS_TEST(AdsFuzzCorpus, EveryInputRunsClean, KEL_ADS_FUZZ_CORPUS, 10u);
#define KEL_FUZZ_CORPUS_TEST(suite, name, dir, min)                        \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size); \
  TEST(suite, name) { ::kel::testing::ReplayCorpus(dir, min, LLVMFuzzerTestOneInput); }
