// The anchor file: its exact content and permissions, the refusal to move it back,
// atomic replacement, and reading missing, damaged and foreign content.
#include "internal/store/auditanchor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/core/timefmt.hpp"

namespace kel::store {
namespace {

namespace fs = std::filesystem;

// Each test works in a fresh folder of its own, so an anchor or temporary file left by one test
// cannot change the id check in another.
class AnchorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kel_anchor_XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so the string must be writable and holds the
    // real folder name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = (dir / "audit.anchor").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Yields an empty string when the file cannot be opened, so a missing file and an empty one look
  // alike here.
  std::string content() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Writes straight to the file, past the id check and the encoder, which is how damaged content
  // gets there.
  void put(const std::string& text) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Dereferences the parse result unchecked, so pass only valid time literals.
  static core::WallTime at(std::string_view s) { return *core::ParseTime(s); }

  fs::path dir;
  std::string path;
};

const std::string kHash(64, 'a');

TEST_F(AnchorFile, WritesCompactJSONOwnerOnlyAndReadsItBack) {
  // An Err converts to true when it holds an error, so ASSERT_FALSE here means the write
  // succeeded.
  ASSERT_FALSE(WriteAuditAnchor(path, 5, kHash, at("2026-03-01T08:15:02.500Z")));
  EXPECT_EQ(content(), R"({"id":5,"hash":")" + kHash + R"(","at":"2026-03-01T08:15:02.5Z"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  auto a = ReadAuditAnchor(path);
  ASSERT_TRUE(a) << a.err().Text();
  // The first check covers the Result, this one the optional inside it: the file was found.
  ASSERT_TRUE(*a);
  EXPECT_EQ((*a)->ID, 5);
  EXPECT_EQ((*a)->Hash, kHash);
  EXPECT_EQ((*a)->At, at("2026-03-01T08:15:02.5Z"));
}

TEST_F(AnchorFile, NeverMovesBackButRewritesTheSameRowAndHealsDamage) {
  ASSERT_FALSE(WriteAuditAnchor(path, 9, kHash, at("2026-03-01T08:00:00Z")));
  const std::string before = content();
  kel::Err e = WriteAuditAnchor(path, 8, kHash, at("2026-03-01T08:01:00Z"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "audit log has fewer rows (8) than the anchor (9)");
  EXPECT_EQ(content(), before);

  ASSERT_FALSE(WriteAuditAnchor(path, 9, kHash, at("2026-03-01T08:02:00Z")));
  // The id is the same as before, so only the new time shows that the file was really rewritten.
  EXPECT_NE(content().find("08:02:00Z"), std::string::npos);

  put("{\"id\": 100, \"hash\": ");  // cut short: unreadable, so no refusal
  // Had the 100 in the damaged text been honoured, id 3 would be refused.
  ASSERT_FALSE(WriteAuditAnchor(path, 3, kHash, at("2026-03-01T08:03:00Z")));
  auto a = ReadAuditAnchor(path);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->ID, 3);

  // A temporary file left behind with wider permissions is replaced by an owner-only one.
  { std::ofstream(path + ".tmp") << "junk"; }
  ::chmod((path + ".tmp").c_str(), 0666);
  // Id 4 is above the stored 3, so the write passes the id check and reaches the leftover
  // temporary file.
  ASSERT_FALSE(WriteAuditAnchor(path, 4, kHash, at("2026-03-01T08:04:00Z")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AnchorFile, WriteFailsWhereNoFileCanBeMade) {
  // The absent folder makes the read of the old anchor report no file, so the failure comes from
  // creating the temporary file, whose name the error must carry.
  kel::Err e = WriteAuditAnchor((dir / "missing" / "audit.anchor").string(), 1, kHash,
                                at("2026-03-01T08:00:00Z"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("audit.anchor.tmp"), std::string::npos) << e.Text();
}

TEST_F(AnchorFile, ReadsMissingForeignAndDamagedContent) {
  auto none = ReadAuditAnchor(path);
  ASSERT_TRUE(none) << none.err().Text();
  EXPECT_FALSE(*none);

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
    int64_t id = 0;
    std::string hash{};
  };
  // The last case is valid JSON padded to 100002 bytes, above the limit of 65536, so its size
  // alone gets it refused.
  const Case cases[] = {
      {"other keys ignored", R"({"id":7,"hash":"h","at":"2026-03-01T08:00:00Z","x":[1]})", "", 7,
       "h"},
      {"missing keys read as zero", R"({"hash":"h"})", "", 0, "h"},
      {"nulls read as zero", R"({"id":null,"hash":null,"at":null})", "", 0, ""},
      {"not JSON", "garbage", "read audit.anchor: "},
      {"empty file", "", "read audit.anchor: "},
      {"an array", "[1,2]", "read audit.anchor: anchor is not a JSON object"},
      {"id as text", R"({"id":"7"})", "read audit.anchor: anchor id is not an integer"},
      {"id with a fraction", R"({"id":7.5})", "read audit.anchor: anchor id is not an integer"},
      {"hash as number", R"({"hash":5})", "read audit.anchor: anchor hash is not a string"},
      {"bad time", R"({"at":"yesterday"})", "read audit.anchor: parse time"},
      {"far too large", std::string(100000, ' ') + "{}", "read audit.anchor: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto a = ReadAuditAnchor(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(a);
      // rfind from position 0 matches only at the start, so the expected text is a prefix and the
      // JSON parser's own wording stays open.
      EXPECT_EQ(a.err().Text().rfind(c.error, 0), 0u) << a.err().Text();
      continue;
    }
    ASSERT_TRUE(a) << a.err().Text();
    ASSERT_TRUE(*a);
    EXPECT_EQ((*a)->ID, c.id);
    EXPECT_EQ((*a)->Hash, c.hash);
  }

  // A folder in place of the file is a read failure, not an anchor.
  fs::remove(path);
  // On Linux a folder can be opened read-only but read on it fails, so this reaches the read error
  // branch and not the one for a missing file.
  fs::create_directory(path);
  auto dirRead = ReadAuditAnchor(path);
  EXPECT_FALSE(dirRead);
}

}  // namespace
}  // namespace kel::store
