// The migration file format and the embedded series of files.
#include <gtest/gtest.h>

#include <map>

#include "internal/store/migrate.hpp"
#include "internal/store/migrations.hpp"

namespace kel::store {
namespace {

// The text mixes the places where a semicolon must not end a statement (inside a line comment,
// inside a literal, inside a block) with the ones where it must, and adds a CRLF marker line,
// trailing blanks and a last line without a newline.
TEST(ParseMigration, SectionsStatementsAndBlocks) {
  const char* text =
      "-- A comment before the sections.\n"
      "\n"
      "-- kel:up\n"
      "CREATE TABLE t (\n"
      "    a int, -- not the end;x\n"
      "    b text\n"
      ");\n"
      "-- a comment between statements\n"
      "INSERT INTO t VALUES (1, 'x;y');\n"
      "-- kel:begin\n"
      "CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$\n"
      "BEGIN\n"
      "    RETURN 1;\n"
      "END;\n"
      "$$;\n"
      "-- kel:end\n"
      "-- kel:down\r\n"
      "DROP TABLE t;   \n"
      "DROP FUNCTION f();";
  auto m = ParseMigration("00042_example.sql", text);
  ASSERT_TRUE(m) << m.err().Text();
  // Leading zeros do not count: 00042 is version 42.
  EXPECT_EQ(m->version, 42);
  EXPECT_EQ(m->file, "00042_example.sql");
  ASSERT_EQ(m->up.size(), 3u);
  // A comment inside a statement is kept with it. Its semicolon is followed by an x, so the
  // statement runs on to the line that ends in a semicolon.
  EXPECT_EQ(m->up[0], "CREATE TABLE t (\n    a int, -- not the end;x\n    b text\n);");
  // The comment line between the two statements is not carried into this one.
  EXPECT_EQ(m->up[1], "INSERT INTO t VALUES (1, 'x;y');");
  // A block becomes one statement, although three of its lines end in a semicolon; the begin and
  // end markers are not part of it.
  EXPECT_EQ(m->up[2],
            "CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$\nBEGIN\n    RETURN 1;\n"
            "END;\n$$;");
  ASSERT_EQ(m->down.size(), 2u);
  EXPECT_EQ(m->down[0], "DROP TABLE t;");
  EXPECT_EQ(m->down[1], "DROP FUNCTION f();");
}

TEST(ParseMigration, RefusesMalformedFiles) {
  struct Case {
    const char* file;
    const char* text;
    const char* want;  // part of the error
  };
  const Case cases[] = {
      {"x_init.sql", "-- kel:up\n-- kel:down\n", "version number"},
      {"00001_init.txt", "-- kel:up\n-- kel:down\n", "not an .sql file"},
      {"00001_a.sql", "SELECT 1;\n-- kel:up\n-- kel:down\n", "before the -- kel:up"},
      {"00001_a.sql", "-- kel:up\nSELECT 1;\n", "no -- kel:down"},
      {"00001_a.sql", "-- kel:down\nSELECT 1;\n-- kel:up\n", "down section must follow"},
      {"00001_a.sql", "-- kel:up\n-- kel:up\n-- kel:down\n", "second or late up"},
      {"00001_a.sql", "-- kel:up\n-- kel:down\n-- kel:down\n", "down section must follow"},
      {"00001_a.sql", "-- kel:up\nSELECT 1\n-- kel:down\n",
       "00001_a.sql:2: statement does not end"},
      {"00001_a.sql", "-- kel:up\n-- kel:begin\nDO $$ $$;\n-- kel:down\n", "block not closed"},
      {"00001_a.sql", "-- kel:up\n-- kel:end\n-- kel:down\n", "without a block"},
      {"00001_a.sql", "-- kel:up\n-- kel:begin\n-- kel:end\n-- kel:down\n", "empty block"},
      {"00001_a.sql", "-- kel:up\nSELECT\n-- kel:begin\nx;\n-- kel:end\n-- kel:down\n",
       "unfinished statement"},
  };
  for (const auto& c : cases) {
    auto m = ParseMigration(c.file, c.text);
    ASSERT_FALSE(m) << c.file << ": " << c.text;
    EXPECT_NE(m.err().Text().find(c.want), std::string::npos) << m.err().Text();
  }
}

TEST(ParseMigrations, OrdersByVersionAndRefusesDuplicates) {
  // Given out of order and with a file that is no migration, which is passed over without an
  // error.
  std::vector<core::EmbeddedFile> files = {
      {"00010_b.sql", "-- kel:up\n-- kel:down\n"},
      {"README.md", "not a migration"},
      {"00002_a.sql", "-- kel:up\n-- kel:down\n"},
  };
  auto ms = ParseMigrations(files);
  ASSERT_TRUE(ms) << ms.err().Text();
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[0].version, 2);
  EXPECT_EQ((*ms)[1].version, 10);
  // A different number of zeros but the same version 2, so duplicates are found by number and not
  // by file name.
  files.push_back({"0002_again.sql", "-- kel:up\n-- kel:down\n"});
  EXPECT_FALSE(ParseMigrations(files));
  // Version 0 is refused for a file; in the version table that number marks the row no file stands
  // for.
  EXPECT_FALSE(ParseMigrations({{"00000_zero.sql", "-- kel:up\n-- kel:down\n"}}));
}

// The embedded series: the numbers the schema's history gives, each file with both
// sections, and the multi-statement blocks exactly where the functions and DO blocks are.
TEST(EmbeddedMigrations, SeriesSectionsAndBlocks) {
  auto ms = EmbeddedMigrations();
  ASSERT_TRUE(ms) << ms.err().Text();
  std::vector<int64_t> want;
  // The three ranges hold 25, 21 and 16 files, 62 in all; 26 to 39 and 61 to 62 must stay unused.
  for (int v = 1; v <= 25; ++v) want.push_back(v);
  for (int v = 40; v <= 60; ++v) want.push_back(v);
  for (int v = 63; v <= 78; ++v) want.push_back(v);
  // The history up to 78 is fixed; later files only go upwards.
  std::vector<int64_t> got;
  int64_t prev = 0;
  for (const auto& m : *ms) {
    // Strictly rising from 0, which rules out duplicates and a version 0 for later files too,
    // although those are not compared with the list.
    EXPECT_GT(m.version, prev);
    prev = m.version;
    if (m.version <= 78) got.push_back(m.version);
  }
  EXPECT_EQ(got, want);

  // Version to the number of dollar-quoted statements in its up and down sections. {25, {2, 1}}
  // means two going up and one going down; a version not listed here must have none, so a new file
  // with a function needs an entry.
  const std::map<int64_t, std::pair<int, int>> blocks = {
      {4, {3, 0}}, {5, {1, 0}}, {9, {1, 1}}, {24, {1, 0}}, {25, {2, 1}}, {50, {1, 0}}, {81, {3, 0}},
  };
  auto count = [](const std::vector<std::string>& stmts) {
    int n = 0;
    // Adds 1 for a statement that holds $$, however often the mark occurs in it.
    for (const auto& s : stmts) n += s.find("$$") != std::string::npos;
    return n;
  };
  for (const auto& m : *ms) {
    EXPECT_FALSE(m.up.empty()) << m.file;
    EXPECT_FALSE(m.down.empty()) << m.file;
    auto it = blocks.find(m.version);
    auto expect = it == blocks.end() ? std::pair<int, int>{0, 0} : it->second;
    EXPECT_EQ(count(m.up), expect.first) << m.file;
    EXPECT_EQ(count(m.down), expect.second) << m.file;
    for (const auto& f : migrations::EmbeddedFiles())
      if (f.path == m.file) {
        // Checked on the raw bytes, because the parser accepts CRLF lines and the parsed
        // statements would not show them.
        EXPECT_EQ(f.data.find('\r'), std::string_view::npos) << m.file << " has CR line ends";
      }
  }
}

}  // namespace
}  // namespace kel::store
