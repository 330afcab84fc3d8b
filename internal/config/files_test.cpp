/*
 * Runs Save and Read against real files and checks what is left on disk: content, permission bits
 * and the folder listing, where a forgotten temporary file would show. Failures come from real
 * conditions such as a folder in the file's place or a small file size limit. Each test works in
 * its own temporary folder, but the umask and the size limit belong to the whole process, so they
 * are put back before any assertion can leave the test.
 */
#include "internal/config/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/config/config.hpp"
#include "internal/config/testutil_test.hpp"

namespace kel::config {
namespace {

using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Sorted because directory iteration has no fixed order. Dot files are included, so a leftover
// ".config.yaml.tmp-..." makes the comparison fail.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Save, CreatesFoldersAndOwnerOnlyFile) {
  TempDir dir;
  mode_t old = ::umask(0);  // the modes must not depend on the caller's umask
  std::string path = dir / "a/b/config.yaml";
  Err e = Save(path, Generate());
  ::umask(old);
  // ASSERT returns from the test on failure, so it has to come after the umask is restored.
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0755u);
  EXPECT_EQ(entries(dir / "a/b"), std::vector<std::string>{"config.yaml"});
}

TEST(Save, ReplacesAnOpenFileWithOwnerOnlyMode) {
  TempDir dir;
  std::string path = dir / "config.yaml";
  WriteAll(path, "site: old\n");
  ::chmod(path.c_str(), 0644);
  Config c;
  c.Site = "new";
  ASSERT_FALSE(Save(path, c));
  // The rename puts the new 0600 file in place of the old one, so the 0644 set above does not
  // carry over.
  EXPECT_EQ(ModeOf(path), 0600u);
  auto back = Read(path);
  ASSERT_TRUE(back) << back.err().Text();
  EXPECT_EQ(back->Site, "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.yaml"});
}

// The file size limit makes the write fail halfway, as a full disk would: the old
// file must stay whole and no temporary file may be left behind.
TEST(Save, FailedWriteLeavesOldFileIntact) {
  TempDir dir;
  std::string path = dir / "config.yaml";
  Config old = Generate();
  ASSERT_FALSE(Save(path, old));
  std::string before = ReadAll(path);
  // The old text is longer than the limit set below, so a file cut off at 512 bytes could not pass
  // for it.
  ASSERT_GT(before.size(), 512u);

  Config next = Generate();
  // Pushes the new text well past 512 bytes: the first write stores 512 and the next one fails.
  // Ignoring SIGXFSZ turns that into an error return; by default the signal would end the process.
  next.Support.Address = std::string(4096, 'x');
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered; with the hard limit unchanged, the process may raise it again
  // afterwards.
  small.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Err e = Save(path, next);
  ::setrlimit(RLIMIT_FSIZE, &saved);

  ASSERT_TRUE(e);
  // Only the start is compared, because mkostemp fills in a random ending.
  EXPECT_TRUE(e.Text().starts_with("write config: write " + dir.path() + "/.config.yaml.tmp-"))
      << e.Text();
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.yaml"});
  auto back = Read(path);
  ASSERT_TRUE(back) << back.err().Text();
  EXPECT_EQ(*back, old);
}

TEST(Save, WritesThroughSymbolicLink) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::string target = dir / "real/config.yaml";
  WriteAll(target, "site: old\n");
  // The link text is relative, so it has to be resolved against the link's folder, not the working
  // directory.
  std::filesystem::create_symlink("real/config.yaml", dir / "config.yaml");
  Config c;
  c.Site = "linked";
  ASSERT_FALSE(Save(dir / "config.yaml", c));
  // A rename onto the link itself would have turned it into a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.yaml"));
  auto back = Read(target);
  ASSERT_TRUE(back) << back.err().Text();
  EXPECT_EQ(back->Site, "linked");
}

TEST(Save, Failures) {
  TempDir dir;
  // A regular file where a folder is needed: MkdirAll climbs from "file/sub" to "file", finds no
  // folder there, and so the error names "file".
  WriteAll(dir / "file", "x");
  std::filesystem::create_directory(dir / "taken");
  std::filesystem::create_directory(dir / "taken/config.yaml");
  struct Case {
    std::string path;
    Config cfg;
    std::string want;
  } cases[] = {
      {dir / "file/sub/config.yaml", Config{},
       "create config dir: mkdir " + (dir / "file") + ": Not a directory"},
      {dir / "ok.yaml",
       [] {
         Config c;
         // The byte 0xff never occurs in UTF-8, so encoding fails before any file is created,
         // which the check for ok.yaml confirms.
         c.Site = "\xff";
         return c;
       }(),
       "encode config: site is not valid UTF-8"},
      {dir / "taken/config.yaml", Config{}, "write config: rename ..."},
  };
  for (const auto& c : cases) {
    Err e = Save(c.path, c.cfg);
    ASSERT_TRUE(e) << c.want;
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(e.Text().starts_with(c.want.substr(0, c.want.size() - 3))) << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.want);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ok.yaml"));
  EXPECT_EQ(entries(dir / "taken"), std::vector<std::string>{"config.yaml"});
}

TEST(Read, FileErrors) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  // One long YAML comment of 2 + 4194304 + 1 bytes, three over 4 MiB, so size is the only
  // obstacle.
  WriteAll(dir / "big.yaml", "# " + std::string(4 << 20, 'x') + "\n");
  WriteAll(dir / "bad.yaml", "http:\n  listen: [\n");
  WriteAll(dir / "type.yaml", "auth:\n  idleMinutes: many\n");
  struct Case {
    std::string path;
    std::string want;
    int errnum;  // PathError's errno, or 0 for no PathError
  } cases[] = {
      {dir / "missing.yaml", "open " + (dir / "missing.yaml") + ": No such file or directory",
       ENOENT},
      {dir / "folder", "read " + (dir / "folder") + ": Is a directory", EISDIR},
      {dir / "big.yaml", "parse " + (dir / "big.yaml") + ": file is larger than 4 MiB", 0},
      {dir / "bad.yaml", "parse " + (dir / "bad.yaml") + ": yaml: line ...", 0},
      {dir / "type.yaml",
       "parse " + (dir / "type.yaml") + ": line 2: auth.idleMinutes: want an integer, got \"many\"",
       0},
  };
  for (const auto& c : cases) {
    auto r = Read(c.path);
    ASSERT_FALSE(r) << c.path;
    std::string text = r.err().Text();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    // The platform's error comes back unwrapped, so callers can tell a missing file.
    const auto* pe = dynamic_cast<const PathError*>(r.err().Get());
    EXPECT_EQ(pe ? pe->Errno : 0, c.errnum) << text;
  }
}

}  // namespace
}  // namespace kel::config
