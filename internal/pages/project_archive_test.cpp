// The project archive reader on archives written by libzip and on hostile ones built
// byte by byte here: lying sizes, damaged streams, parent-folder names.
#include "internal/pages/project_archive.hpp"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include "internal/core/core.hpp"
#include "internal/pages/project.hpp"

namespace kel::pages {
namespace {

// An archive written by libzip, entries in the given order.
std::string libzipArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close lets go of the archive's source. This extra reference keeps buf alive so the
  // finished bytes can be read from it, and the zip_source_free at the end gives it back.
  zip_source_keep(buf);
  zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  for (const auto& [name, body] : entries) {
    // The 0 leaves ownership with the caller: libzip reads the body in place, and not before
    // zip_close, so entries must stay alive until then.
    zip_source_t* s = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_file_add(z, name.c_str(), s, 0);  // duplicates allowed: no ZIP_FL_OVERWRITE
  }
  zip_close(z);
  zip_source_open(buf);
  // The length is found by moving to the end and asking for the position; the second seek goes
  // back so the read starts at the first byte.
  zip_source_seek(buf, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buf);
  zip_source_seek(buf, 0, SEEK_SET);
  std::string out(static_cast<size_t>(size), '\0');
  zip_source_read(buf, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buf);
  zip_source_free(buf);
  zip_error_fini(&err);
  return out;
}

// The negative window size asks zlib for a raw deflate stream without its own header and checksum,
// which is the form a zip entry holds.
std::string deflated(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, a single deflate call with Z_FINISH completes the stream;
  // total_out then gives the length really used.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One raw entry: its name, the stored (compressed) bytes, and what the headers claim.
struct rawEntry {
  std::string name;
  std::string data;
  // 8 is deflate, matching what deflated() produces.
  uint16_t method = 8;
  // Taken over the uncompressed bytes, as zip defines it.
  uint32_t crc = 0;
  uint32_t size = 0;  // declared uncompressed size
};

// Appends the low n bytes of v, lowest first, as zip stores its numbers. le(o, 0x04034b50, 4)
// appends 50 4b 03 04, the "PK" mark of a local header.
void le(std::string& o, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) o += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Lays out each entry's local header and data, then the central directory, then the end record.
// Both headers repeat the crc and size of the rawEntry unchecked, so a test can make an archive
// that is well formed apart from the one claim it falsifies.
std::string rawArchive(const std::vector<rawEntry>& es) {
  std::string out, central;
  for (const rawEntry& e : es) {
    // Taken before the local header is written, since the central directory must point at the
    // start of that header.
    const size_t offset = out.size();
    // The two kinds of header share most fields in the same order. With cd set, it adds the "made
    // by" version in front and the comment, disk, attribute and offset fields behind.
    auto header = [&](std::string& o, bool cd) {
      le(o, cd ? 0x02014b50 : 0x04034b50, 4);
      if (cd) le(o, 20, 2);
      le(o, 20, 2);  // version needed
      le(o, 0, 2);   // flags
      le(o, e.method, 2);
      le(o, 0, 4);  // DOS time and date 0
      le(o, e.crc, 4);
      // The compressed size is the true one, so the reader finds where the data ends even when the
      // declared uncompressed size is a lie.
      le(o, e.data.size(), 4);
      le(o, e.size, 4);
      le(o, e.name.size(), 2);
      le(o, 0, 2);  // extra
      if (cd) {
        le(o, 0, 2);  // comment
        le(o, 0, 2);  // disk
        le(o, 0, 2);  // internal attributes
        le(o, 0, 4);  // external attributes
        le(o, offset, 4);
      }
      o += e.name;
    };
    header(out, false);
    out += e.data;
    header(central, true);
  }
  const size_t cdOffset = out.size();
  out += central;
  le(out, 0x06054b50, 4);
  // Two 2-byte disk numbers in one write, both 0 for an archive in one piece.
  le(out, 0, 4);
  // Written twice because the format counts the entries on this disk and in the whole archive
  // separately.
  le(out, es.size(), 2);
  le(out, es.size(), 2);
  le(out, central.size(), 4);
  le(out, cdOffset, 4);
  le(out, 0, 2);
  return out;
}

// Builds an entry whose method, checksum and size all match its body. The tests start from it and
// spoil one field, so a refusal can be traced to that field.
rawEntry honest(std::string name, const std::string& body) {
  return {std::move(name), deflated(body), 8,
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                      static_cast<uInt>(body.size()))),
          static_cast<uint32_t>(body.size())};
}

// Reduces a result to one string, "accepted" or the code and message, so a test compares both in
// one go. An error of another type falls back to its own text.
std::string refusal(const Result<ProjectEntries>& r) {
  if (r) return "accepted";
  const core::Error* e = kel::As<core::Error>(r.err());
  return e ? e->Code + " " + e->Message : r.err().Text();
}

// Three entries go in and two come out, because the second project.json replaces the first. The
// asset is built with an explicit length of 6, as its zero byte would otherwise cut it short.
TEST(ProjectArchive, ReadsEveryEntryAndTheLaterProjectJSONWins) {
  auto r = ReadProjectArchive(rawArchive({honest("assets/as_1", std::string("\x89PNG\0x", 6)),
                                          honest("project.json", "{\"format\":0}"),
                                          honest("project.json", "{\"format\":1}")}));
  ASSERT_TRUE(r) << refusal(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("project.json"), "{\"format\":1}");
  EXPECT_EQ(r->at("assets/as_1"), std::string("\x89PNG\0x", 6));
  // An archive as libzip writes it.
  EXPECT_TRUE(ReadProjectArchive(libzipArchive({{"project.json", "{}"}, {"assets/as_2", "x"}})));
}

TEST(ProjectArchive, RefusesWhatIsNotASoundProject) {
  const std::string invalid = "VALIDATION_FAILED The project file contains an invalid entry.";
  rawEntry broken = honest("project.json", "{\"format\":1}");
  // Checksum and size still describe the old body, so it is the stream that fails: its first byte,
  // ff, announces a block type that deflate reserves.
  broken.data = "\xff\xff\xff\xff not deflate";
  rawEntry wrongSum = honest("project.json", "{\"format\":1}");
  // One flipped bit leaves a stream that inflates to exactly its declared size, so the reader has
  // to go on to the end of the entry for libzip to notice the mismatch.
  wrongSum.crc ^= 1;
  rawEntry method = honest("project.json", "{}");
  method.method = 13;  // unassigned (99 would mean AES)
  rawEntry huge = honest("a", "x");
  // One byte above kMaxProjectEntry. The claim alone is enough for the refusal, and the entry is
  // not opened.
  huge.size = (64u << 20) + 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"plain JSON", "{\"format\":1}",
       "VALIDATION_FAILED This is not a Kelvanor project file (zip)."},
      {"empty", "", "VALIDATION_FAILED This is not a Kelvanor project file (zip)."},
      {"no project.json", libzipArchive({{"assets/as_1", "x"}}),
       "VALIDATION_FAILED project.json is missing from the file."},
      {"parent step", libzipArchive({{"../evil", "x"}, {"project.json", "{}"}}), invalid},
      {"two dots in a file name", libzipArchive({{"assets/a..b", "x"}, {"project.json", "{}"}}),
       invalid},
      {"damaged stream", rawArchive({broken}), invalid},
      {"wrong checksum", rawArchive({wrongSum}), invalid},
      {"unknown method", rawArchive({method}), invalid},
      {"declared over 64 MiB", rawArchive({huge, honest("project.json", "{}")}), invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(ReadProjectArchive(c.bytes)), c.want) << c.name;
  // More entries than the bound: refused before any is read.
  std::vector<rawEntry> many(3, honest("project.json", "{}"));
  EXPECT_EQ(
      refusal(readProjectArchive(rawArchive(many), {}, {.entry = 10, .total = 100, .entries = 2})),
      "PAYLOAD_TOO_LARGE The project file is too large.");
}

TEST(ProjectArchive, AnEntryThatInflatesPastItsDeclaredSizeIsRefused) {
  // 100 MiB of zeros deflate to about 100 KiB; the headers claim 1 KiB.
  const std::string zeros(100u << 20, '\0');
  rawEntry bomb = honest("project.json", zeros);
  // The first read asks for at most 1025 bytes, one more than claimed, so the refusal comes
  // without the 100 MiB being inflated into memory.
  bomb.size = 1024;
  EXPECT_EQ(refusal(ReadProjectArchive(rawArchive({bomb}))),
            "VALIDATION_FAILED The project file contains an invalid entry.");
}

TEST(ProjectArchive, TheBoundsHoldAtTheirExactValues) {
  // Small bounds stand in for 64 MiB and 256 MiB; the comparisons are the same.
  const archiveLimits lim{.entry = 8, .total = 20, .entries = 100};
  const std::string eight(8, 'a');
  auto read = [&](std::vector<rawEntry> es) {
    return refusal(readProjectArchive(rawArchive(es), {}, lim));
  };
  // 8 + 8 + 4 is exactly the total of 20, and each 8 is exactly the entry bound, so both limits
  // are inclusive.
  EXPECT_EQ(read({honest("a", eight), honest("b", eight), honest("project.json", "abcd")}),
            "accepted");
  // After two entries 4 bytes remain and this one declares 5, so the total is exceeded although
  // the entry itself is small enough.
  EXPECT_EQ(read({honest("a", eight), honest("b", eight), honest("project.json", "abcde")}),
            "PAYLOAD_TOO_LARGE The project file is too large.");
  // Nine bytes break the bound for one entry, which is checked before the total and has a
  // different code.
  EXPECT_EQ(read({honest("project.json", eight + "a")}),
            "VALIDATION_FAILED The project file contains an invalid entry.");
}

// Compares the whole text, so key order, indentation and the final newline are fixed too. The site
// name holds all three characters that are escaped.
TEST(ProjectFile, AnEmptyProjectKeepsItsListsAndLeavesTheRestOut) {
  Project p;
  p.Format = 1;
  p.ExportedAt = "2026-12-16T07:00:00.5+01:00";
  p.AppVersion = "1.4.0";
  p.Site = "R&D <hall>";
  EXPECT_EQ(ProjectJSON(p), R"({
  "format": 1,
  "exportedAt": "2026-12-16T07:00:00.5+01:00",
  "appVersion": "1.4.0",
  "site": "R\u0026D \u003chall\u003e",
  "pages": [],
  "symbols": [],
  "navigation": [],
  "assets": []
}
)");
}

// The number in the draft is 2^53 + 1, which a double cannot hold, so it comes back intact only if
// the document is carried as integers throughout.
TEST(ProjectFile, WhatIsWrittenReadsBack) {
  Project p;
  p.Format = 1;
  p.Site = "Riverside";
  // Documents as the database prints them, with blanks and a raw "<".
  p.Pages.push_back(
      {"pg_1", "Line", "line", "page", "", R"({"a": "<b>", "n": 9007199254740993})", std::nullopt});
  p.Symbols.push_back({"sym_1", "Motor", "motors", true, "{}", R"({"v": 2})"});
  p.Navigation = R"([{"kind":"page","label":"Line","pageId":"pg_1"}])";
  p.Assets.push_back({"as_1", "logo.png", "image/png", "assets/as_1"});
  ProjectDataTable t;
  t.Name = "line1";
  t.LogMode = "interval";
  t.IntervalMs = 1000;
  t.Enabled = true;
  t.Options.TriggerTagID = 5;  // never written
  t.Options.HeartbeatMs = 60000;
  t.TriggerTag = ProjectTagRef{"press1", "run"};
  t.Columns.push_back({{"press1", "speed"}, "speed", 0});
  p.DataTables.push_back(t);
  const std::string text = ProjectJSON(p);
  EXPECT_EQ(text.find("triggerTagId"), std::string::npos);
  EXPECT_EQ(text.find("\"published\""), std::string::npos);
  // The draft key sits three levels deep, inside project, list and page, hence six spaces, and its
  // content is indented from there.
  EXPECT_NE(text.find("      \"draft\": {\n        \"a\": \"\\u003cb\\u003e\""), std::string::npos)
      << text;

  auto r = ReadProject(rawArchive({honest("assets/as_1", "png"), honest("project.json", text)}));
  ASSERT_TRUE(r) << refusal(r.err() ? Result<ProjectEntries>(r.err()) : ProjectEntries{});
  const Project& q = r->project;
  EXPECT_EQ(q.Site, "Riverside");
  ASSERT_EQ(q.Pages.size(), 1u);
  // Read back, the document is compact again and "<" stays in its escaped form: equal as JSON, not
  // as text.
  EXPECT_EQ(q.Pages[0].Draft, R"({"a":"\u003cb\u003e","n":9007199254740993})");
  EXPECT_FALSE(q.Pages[0].Published);
  ASSERT_EQ(q.Symbols.size(), 1u);
  EXPECT_EQ(q.Symbols[0].Current, R"({"v":2})");
  EXPECT_TRUE(q.Symbols[0].BuiltIn);
  EXPECT_EQ(q.Navigation, R"([{"kind":"page","label":"Line","pageId":"pg_1"}])");
  ASSERT_EQ(q.DataTables.size(), 1u);
  // The id is the one part of the table that is not meant to survive; with it cleared, the
  // comparison covers all other fields.
  t.Options.TriggerTagID.reset();
  EXPECT_EQ(q.DataTables[0], t);
  EXPECT_EQ(q.DataTables[0].TriggerTag->String(), "press1/run");
  EXPECT_EQ(r->entries.at("assets/as_1"), "png");
}

// A missing format reads as 0 and gives the same message as an explicit 0. The machine with a text
// as its port shows that a failure in the model's reader also refuses the file.
TEST(ProjectFile, RefusesOtherFormatsAndBrokenContent) {
  const std::string newer =
      "This project was exported by a newer Kelvanor (format {}). Update "
      "this installation first.";
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"format":2})", fmt::format(fmt::runtime(newer), 2)},
      {R"({"format":0})", fmt::format(fmt::runtime(newer), 0)},
      {R"({"site":"x"})", fmt::format(fmt::runtime(newer), 0)},
      {R"({"format":1,"pages":"x"})", "project.json is not valid."},
      {R"({"format":1,"machines":[{"port":"x"}]})", "project.json is not valid."},
      {"[1]", "project.json is not valid."},
      {"{", "project.json is not valid."},
  };
  for (const Case& c : cases) {
    auto r = ReadProject(rawArchive({honest("project.json", c.json)}));
    ASSERT_FALSE(r) << c.json;
    const core::Error* e = kel::As<core::Error>(r.err());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "VALIDATION_FAILED");
    EXPECT_EQ(e->Message, c.want) << c.json;
    EXPECT_TRUE(e->Field.empty());
  }
}

}  // namespace
}  // namespace kel::pages
