// Runs the fuzz entry point over the committed corpus, so that every build checks the
// readers against inputs that once found faults or cover their branches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(MelsecFuzzCorpus, EveryInputRunsClean) {
  const std::filesystem::path dir = KEL_MELSEC_FUZZ_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << e.path();
    ++n;
  }
  EXPECT_GE(n, 8);
  EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
  std::vector<uint8_t> ff(4096, 0xff), zero(4096, 0);
  EXPECT_EQ(LLVMFuzzerTestOneInput(ff.data(), ff.size()), 0);
  EXPECT_EQ(LLVMFuzzerTestOneInput(zero.data(), zero.size()), 0);
}

}  // namespace
