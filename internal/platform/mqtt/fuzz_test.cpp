// Runs the decoder's fuzz entry point over the committed corpus and over a fixed set
// of mutations of it, so every build checks what the fuzzer would find first.
#include <gtest/gtest.h>

#include <random>

#include "internal/core/testing/corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (auto& f : kel::testing::ReadCorpus(KEL_MQTT_CORPUS_DIR)) out.push_back(f.bytes);
  return out;
}

TEST(Fuzz, CorpusAndMutationsDecodeWithoutFaults) {
  auto seeds = corpus();
  ASSERT_GE(seeds.size(), 10u);
  auto feed = [](const std::string& s) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  std::mt19937 rng(1);
  for (const auto& s : seeds) {
    feed(s);
    for (int i = 0; i < 400; i++) {
      std::string m = s;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !m.empty(); e++) {
        size_t at = rng() % m.size();
        switch (rng() % 4) {
          case 0:
            m[at] = static_cast<char>(rng());
            break;  // flip a byte
          case 1:
            m.erase(at, 1 + rng() % 3);
            break;  // cut
          case 2:
            m.insert(at, 1, static_cast<char>(rng()));
            break;  // insert
          case 3:
            m += s.substr(rng() % s.size());
            break;  // repeat a tail
        }
      }
      feed(m);
    }
  }
}

}  // namespace
