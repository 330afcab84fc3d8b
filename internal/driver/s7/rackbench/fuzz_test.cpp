// Runs rackbench's fuzz entry point over the committed corpus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(RackbenchFuzzCorpus, EveryInputRunsClean) {
  const std::filesystem::path dir = KEL_RACKBENCH_CORPUS_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << e.path();
    ++n;
  }
  EXPECT_GT(n, 0);
  EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
  std::vector<uint8_t> ff(4096, 0xff), zero(4096, 0);
  EXPECT_EQ(LLVMFuzzerTestOneInput(ff.data(), ff.size()), 0);
  EXPECT_EQ(LLVMFuzzerTestOneInput(zero.data(), zero.size()), 0);
}

}  // namespace
