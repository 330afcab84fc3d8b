/*
 * Builds packages in memory, some good and some with a single defect, writes them to a temporary
 * folder and compares the exact error text that extract or Extract returns. The later tests cover
 * version order, file names and key parsing, which need no files. An empty text stands for success
 * in the package checks. Most defects are put in before signing, so that the signature holds and
 * the intended later check has to catch them.
 */
#include "internal/updates/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/updates/testing.hpp"
#include "internal/updates/version.hpp"

namespace kel::updates {
namespace {

namespace fs = std::filesystem;

class Packages : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("kel-updates-" + std::to_string(::getpid()));
  testing::KeyPair keys;
  // 3 MiB and 3 bytes, so the last piece is a short one and the loop in extract has to handle a
  // remainder.
  const std::string setup = std::string(3 << 20, 'S').append("end");  // over the 1 MiB piece
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  Info good() { return testing::Complete(Info{"", "1.2.0", "", 0, "notes", ""}, setup); }
  std::string check(const std::string& path, Info* info = nullptr) {
    // The null writer makes this a check without output: the setup program is still read and
    // hashed.
    kel::Err e = extract(path, nullptr, keys.pub, "windows", info);
    return e ? e.Text() : "";
  }
};

TEST_F(Packages, Checks) {
  const std::string notSigned = ErrNotSigned().Text();
  const std::string block = InfoJSON(good());
  Info bigger = good();
  // The block is signed with this wrong size, so the signature holds and only the comparison with
  // the real file layout fails.
  bigger.size -= 1;
  Info upper = good();
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(c));
  Info other = good();
  other.product = "Other";
  Info mac = good();
  mac.platform = "darwin";
  std::string longBlock = testing::PackageBytes(setup, block, keys);
  // The length sits 12 bytes from the end, before the 8 byte magic. Little-endian 01 00 01 00 is 1
  // + 65536, one above the limit. The explicit count of 4 is needed because the literal contains
  // zero bytes.
  longBlock.replace(longBlock.size() - 12, 4, std::string("\x01\x00\x01\x00", 4));  // 65537
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The 75 byte case is one short of the trailer. "changed setup" drops the first byte and appends
  // another, so the size still fits and only the hash can tell.
  const Case cases[] = {
      {"good", testing::PackageBytes(setup, block, keys), ""},
      {"short", std::string(75, 'x'), notSigned},
      {"no magic", testing::PackageBytes(setup, block, keys).substr(0, 200), notSigned},
      {"length 65537", longBlock, notSigned},
      {"extra byte", testing::PackageBytes(setup, block, keys) + "x", notSigned},
      {"size one less", testing::PackageBytes(setup, InfoJSON(bigger), keys), notSigned},
      {"upper-case hash", testing::PackageBytes(setup, InfoJSON(upper), keys), notSigned},
      {"changed setup", testing::PackageBytes(setup.substr(1) + "x", block, keys), notSigned},
      {"not json", testing::PackageBytes(setup, "[1]", keys), notSigned},
      {"product", testing::PackageBytes(setup, InfoJSON(other), keys),
       "this update is for \"Other\", not Kelvanor"},
      {"platform", testing::PackageBytes(setup, InfoJSON(mac), keys),
       "this update is for macOS, not Windows"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(file("p.exe", c.bytes)), c.want) << c.name;
  // Another key, and no key at all.
  testing::KeyPair stranger;
  // Correctly formed but signed with a different key, so the signature check alone refuses it.
  const std::string p = file("s.exe", testing::PackageBytes(setup, block, stranger));
  EXPECT_EQ(check(p), notSigned);
  EXPECT_EQ(extract(p, nullptr, std::nullopt, "windows", nullptr).Text(), ErrNoKey().Text());
  EXPECT_NE(extract((dir / "missing").string(), nullptr, keys.pub, "windows", nullptr)
                .Text()
                .find("No such file"),
            std::string::npos);
}

TEST_F(Packages, ExtractWritesANewFileOnly) {
  const std::string src =
      file("Kelvanor-Update-1.2.0.exe", testing::PackageBytes(setup, InfoJSON(good()), keys));
  const std::string dst = (dir / "Kelvanor-Setup.exe").string();
  Info info;
  ASSERT_FALSE(Extract(src, dst, keys.pub, &info));
  EXPECT_EQ(info.version, "1.2.0");
  std::ifstream in(dst, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), setup);
  struct stat st {};
  ::stat(dst.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing target fails and stays as it was.
  std::ofstream(dst, std::ios::trunc) << "keep";
  // Error values are true when set, so this expects the second run to fail because the target
  // exists.
  EXPECT_TRUE(Extract(src, dst, keys.pub, nullptr));
  std::ifstream again(dst);
  std::string kept;
  again >> kept;
  EXPECT_EQ(kept, "keep");
  // A package that fails its hash leaves no target behind.
  fs::remove(dst);
  Info bad = good();
  // A hash of the right length but the wrong value passes every check in readInfo, so the failure
  // comes only after the whole setup program has been written to the target.
  bad.sha256 = std::string(64, '0');
  const std::string broken = file("b.exe", testing::PackageBytes(setup, InfoJSON(bad), keys));
  EXPECT_EQ(Extract(broken, dst, keys.pub, &info).Text(), ErrNotSigned().Text());
  EXPECT_FALSE(fs::exists(dst));
}

TEST(Versions, Order) {
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.9.9",        "1.10.0"};
  // Each neighbouring pair is compared both ways, which also checks that swapping the arguments
  // flips the sign. Numeric parts compare as numbers: beta.2 comes before beta.11, and 1.9.9
  // before 1.10.0.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(*CompareVersions(ascending[i], ascending[i + 1]), -1) << ascending[i];
    EXPECT_EQ(*CompareVersions(ascending[i + 1], ascending[i]), 1) << ascending[i];
  }
  struct Same {
    const char* a;
    const char* b;
  };
  // A leading lower-case v, build text after a plus sign, leading zeros and surrounding blanks do
  // not affect the comparison.
  for (const Same& s : {Same{"v1.2.3", "1.2.3"}, Same{"1.2.3+abc", "1.2.3"},
                        Same{"1.0.0-01", "1.0.0-1"}, Same{" 01.2.3 ", "1.2.3"}})
    EXPECT_EQ(*CompareVersions(s.a, s.b), 0) << s.a;
  struct Bad {
    const char* text;
    const char* err;
  };
  // The error quotes the text after trimming its prefix and build part, which is why "v1.2+build"
  // is reported as "1.2".
  for (const Bad& b :
       {Bad{"V1.2.3", "\"V1.2.3\" is not a version"},
        Bad{"1.2.3.4", "\"1.2.3.4\" is not a version"}, Bad{"1.2", "\"1.2\" is not a version"},
        Bad{"1.x.3", "\"1.x.3\" is not a version"}, Bad{"", "\"\" is not a version"},
        Bad{"v1.2+build", "\"1.2\" is not a version"}})
    EXPECT_EQ(CompareVersions(b.text, "1.0.0").err().Text(), b.err) << b.text;
}

TEST(Versions, Names) {
  EXPECT_EQ(UpdateFileName("2.0.0 beta/1", "windows"), "Kelvanor-Update-2.0.0_beta_1.exe");
  EXPECT_EQ(UpdateFileName("2.0.0 beta/1", "darwin"), "Kelvanor-Update-2.0.0_beta_1-macOS.update");
  // The accented letter takes two bytes in UTF-8 but becomes one underscore, so replacement goes
  // by character, not by byte.
  EXPECT_EQ(safeName("1.0-é"), "1.0-_");
  struct Case {
    const char* name;
    bool want;
  };
  // The ending is matched without regard to case and must close the name, so a .part download is
  // not taken for an update.
  for (const Case& c : {Case{"Setup.EXE", true}, Case{"x.update", true},
                        Case{"Kelvanor-Update-1.2.0.exe.part", false}, Case{"notes.txt", false},
                        Case{"a.exe\\b", false}, Case{"noext", false}})
    EXPECT_EQ(isUpdateFile(c.name), c.want) << c.name;
}

TEST(Keys, Parse) {
  EXPECT_FALSE(*ParseKey(""));
  EXPECT_FALSE(*ParseKey("abcd"));  // not 32 bytes: no key
  EXPECT_TRUE(*ParseKey(std::string("  ").append(64, 'a').append("\n")));
  // 64 characters pass the length test, so it is the final g that makes this an error and not
  // merely no key.
  EXPECT_FALSE(ParseKey(std::string(63, 'a').append("g")));
  EXPECT_TRUE(PublicKey());  // whatever this build carries decodes
}

}  // namespace
}  // namespace kel::updates
