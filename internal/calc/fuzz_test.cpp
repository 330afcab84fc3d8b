// Replays the committed corpus of hostile inputs through the fuzz entry point, whole
// and cut short at every byte, so what the fuzzer once found stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(FuzzParse, Corpus) {
  const std::filesystem::path dir = KEL_CALC_FUZZ_DIR;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    // Truncations reach the "ends too early" paths of every construct.
    const size_t cuts = std::min<size_t>(bytes.size(), 300);
    for (size_t n = 0; n < cuts; ++n) LLVMFuzzerTestOneInput(bytes.data(), n);
    ++files;
  }
  EXPECT_GE(files, 30u) << "corpus missing at " << dir;
}

}  // namespace
