#include "internal/sysinfo/dirsize.hpp"

#include <gtest/gtest.h>

#include "internal/sysinfo/testdir.hpp"

namespace kel::sysinfo {
namespace {

namespace fs = std::filesystem;

TEST(FolderSize, SumsFilesWithoutFollowingLinks) {
  TestDir dir;
  dir.Write("data/a.bin", std::string(100, 'a'));
  dir.Write("data/sub/b.bin", std::string(20, 'b'));
  dir.Write("data/sub/deeper/c.bin", std::string(3, 'c'));
  dir.Write("data/empty.txt", "");
  fs::create_directories(dir.Path() / "data/emptydir");
  dir.Write("outside/big.bin", std::string(5000, 'x'));
  // A link to a folder elsewhere and a link back to the root: neither is entered.
  fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "data/link");
  fs::create_directory_symlink(dir.Path() / "data", dir.Path() / "data/sub/loop");
  fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "linkroot");
  const uint64_t linkBytes =
      (dir.Path() / "outside").string().size() + (dir.Path() / "data").string().size();

  DirSize s = FolderSize(core::Context(), (dir.Path() / "data").string());
  EXPECT_EQ(s.bytes, 123 + linkBytes) << "links count as themselves";
  EXPECT_FALSE(s.truncated);
  EXPECT_EQ(s.entries, 9u);

  EXPECT_EQ(FolderSize(core::Context(), (dir.Path() / "missing").string()).bytes, 0u);
  EXPECT_EQ(FolderSize(core::Context(), "").bytes, 0u);
  DirSize viaLink = FolderSize(core::Context(), (dir.Path() / "linkroot").string());
  EXPECT_LT(viaLink.bytes, 5000u) << "a root that is a link is not entered";
}

TEST(FolderSize, Bounds) {
  TestDir dir;
  std::string rel = "root";
  for (int i = 0; i < 6; ++i) {
    rel += "/d";
    dir.Write(rel + "/f", std::string(10, 'f'));  // 10 bytes at each of levels 1..6
  }
  const std::string root = (dir.Path() / "root").string();
  struct Case {
    const char* name;
    WalkLimits lim;
    uint64_t bytes;
    bool truncated;
  };
  const Case cases[] = {
      {"no limit reached", {32, 1000}, 60, false},
      {"depth 2 enters two levels below the root", {2, 1000}, 20, true},
      {"depth 0 stays in the root", {0, 1000}, 0, true},
  };
  for (const Case& c : cases) {
    DirSize s = FolderSize(core::Context(), root, c.lim);
    EXPECT_EQ(s.bytes, c.bytes) << c.name;
    EXPECT_EQ(s.truncated, c.truncated) << c.name;
  }

  // Five files of 10 bytes side by side: whatever the listing order, 3 entries are 30 bytes.
  for (int i = 0; i < 5; ++i) dir.Write("flat/f" + std::to_string(i), std::string(10, 'f'));
  DirSize flat = FolderSize(core::Context(), (dir.Path() / "flat").string(), {32, 3});
  EXPECT_EQ(flat.bytes, 30u);
  EXPECT_EQ(flat.entries, 3u);
  EXPECT_TRUE(flat.truncated);

  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  DirSize s = FolderSize(ctx, root);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.bytes, 0u);
}

}  // namespace
}  // namespace kel::sysinfo
