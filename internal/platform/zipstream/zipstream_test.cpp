/*
 * Runs the streaming Writer against a sink that collects its bytes and one that fails. The
 * collected archive goes to a temporary file, where the unzip program, which must be installed,
 * tests, lists and extracts it; a few header bytes are checked directly. The failing sink shows
 * that its first error is kept and ends all further output.
 */
#include "internal/platform/zipstream/zipstream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace kel::platform::zipstream {
namespace {

namespace fs = std::filesystem;

// Gives the command's output only; the exit status is dropped, and a command that cannot start
// gives an empty string, so callers check the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

class ZipTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time from sharing a file.
  fs::path file = fs::temp_directory_path() / ("kel-zip-" + std::to_string(::getpid()) + ".zip");
  void TearDown() override { fs::remove(file); }
  std::tm when() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    // Months count from 0, so 9 is October, as the listing check expects.
    t.tm_mon = 9;
    t.tm_mday = 22;
    t.tm_hour = 8;
    t.tm_min = 30;
    t.tm_sec = 14;
    return t;
  }
};

TEST_F(ZipTest, StreamsAnArchiveThatUnzipAccepts) {
  std::string bytes;
  std::vector<size_t> pieces;
  Writer z(
      [&](std::string_view p) {
        pieces.push_back(p.size());
        bytes.append(p);
        return kel::Err();
      },
      when());
  ASSERT_FALSE(z.Add("health.json", "{\n  \"status\": \"ok\"\n}\n"));
  // The local header is out before the entry's data is produced.
  ASSERT_FALSE(z.Open("logs/tolvane.log"));
  // The name is 16 bytes long and ends the local header, so it must be the last thing the sink has
  // seen.
  EXPECT_EQ(bytes.substr(bytes.size() - 16), "logs/tolvane.log");
  // 5 MiB of poorly compressible text, in 64 KiB writes.
  std::mt19937 rng(7);
  std::string big;
  while (big.size() < (5u << 20)) big.push_back(static_cast<char>('a' + rng() % 26));
  for (size_t off = 0; off < big.size(); off += 65536)
    ASSERT_FALSE(z.Write(big.substr(off, 65536)));
  ASSERT_FALSE(z.Add("empty.json", ""));
  ASSERT_FALSE(z.Add("ü.txt", "umlaut"));
  ASSERT_FALSE(z.Close());
  for (size_t n : pieces) EXPECT_LE(n, Writer::kMaxPiece);
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string test = run("unzip -t " + file.string() + " 2>&1");
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  const std::string list = run("unzip -v " + file.string() + " 2>&1");
  for (const char* name : {"health.json", "logs/tolvane.log", "empty.json"})
    EXPECT_NE(list.find(name), std::string::npos) << list;
  size_t defl = 0;
  for (size_t at = 0; (at = list.find("Defl:N", at)) != std::string::npos; ++at) ++defl;
  // All four entries count, the empty one included.
  EXPECT_EQ(defl, 4u) << list;
  EXPECT_NE(list.find("2026-10-22 08:30"), std::string::npos) << list;
  // The name flag says UTF-8, and the sizes follow the data (bits 11 and 3).
  EXPECT_EQ(bytes.substr(6, 2), std::string("\x08\x08", 2));
  EXPECT_EQ(run("unzip -p " + file.string() + " logs/tolvane.log"), big);
}

TEST_F(ZipTest, ASinkFailureEndsTheArchive) {
  int calls = 0;
  Writer z(
      [&](std::string_view) {
        ++calls;
        return kel::Err::New("client gone");
      },
      when());
  EXPECT_EQ(z.Add("a", "b").Text(), "client gone");
  EXPECT_EQ(z.Close().Text(), "client gone");
  // Open's flush makes the one call; Close then returns the stored error without trying the sink
  // again.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kel::platform::zipstream
