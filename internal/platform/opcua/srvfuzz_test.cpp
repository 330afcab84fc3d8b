// The server's fuzz entry point over its committed corpus (fresh connections of HEL,
// OPN and MSG sequences) and fixed mutations of it.
#include <gtest/gtest.h>

#include <random>

#include "internal/core/testing/corpus.hpp"

namespace kel::platform::opcua {
int ServerFuzzOne(const uint8_t* data, size_t size);
}

namespace {

TEST(ServerFuzz, CorpusAndMutationsLeaveTheServerStanding) {
  std::vector<std::string> seeds;
  for (auto& f : kel::testing::ReadCorpus(KEL_OPCUA_SRVFUZZ_CORPUS)) seeds.push_back(f.bytes);
  ASSERT_GE(seeds.size(), 15u);
  auto feed = [](const std::string& s) {
    EXPECT_EQ(
        kel::platform::opcua::ServerFuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
        0);
  };
  std::mt19937 rng(7);
  for (const auto& s : seeds) {
    feed(s);
    for (int i = 0; i < 8; i++) {
      std::string m = s;
      for (int e = 0, n = 1 + int(rng() % 4); e < n && m.size() > 1; e++) {
        size_t at = rng() % m.size();
        if (rng() % 2)
          m[at] = static_cast<char>(rng());
        else
          m.erase(at, 1 + rng() % 3);
      }
      feed(m);
    }
  }
}

}  // namespace
