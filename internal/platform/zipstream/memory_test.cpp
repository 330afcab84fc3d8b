// The in-memory writer read back with libzip: names, bytes, Deflate, no extra fields, and
// the headers' times with and without ZeroDates.
#include "internal/platform/zipstream/memory.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

namespace kel::platform::zipstream {
namespace {

struct Entry {
  std::string name, bytes;
};

// Every entry of the archive with its bytes, whether it is deflated and its count of
// extra fields.
struct ReadBack {
  std::vector<Entry> entries;
  std::vector<bool> deflated;
  std::vector<int> extraFields;
};

ReadBack readBack(const std::string& archive) {
  ReadBack out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller: libzip reads straight from archive and does not free
  // it, so the string has to outlive z.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  zip_error_fini(&err);
  // A successful open hands src to z, and zip_close releases it; after a failed open it is still
  // ours to free. ADD_FAILURE is used because an ASSERT cannot leave a function that returns a
  // value; the empty result then fails the caller's check of the entry count before anything is
  // indexed.
  if (!z) {
    if (src) zip_source_free(src);
    ADD_FAILURE() << "the archive does not open";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(z, idx, 0, &st);
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, idx, 0);
    // An entry that does not open gives -1, so even an empty one (size 0) fails the comparison
    // below instead of passing as zero bytes read.
    const zip_int64_t got = f ? zip_fread(f, bytes.data(), bytes.size()) : -1;
    if (f) zip_fclose(f);
    EXPECT_EQ(got, static_cast<zip_int64_t>(st.size)) << st.name;
    out.entries.push_back({st.name, bytes});
    out.deflated.push_back(st.comp_method == ZIP_CM_DEFLATE);
    // With both flags the count covers the local header and the central directory, so 0 means that
    // neither has an extra field.
    out.extraFields.push_back(zip_file_extra_fields_count(z, idx, ZIP_FL_CENTRAL | ZIP_FL_LOCAL));
  }
  zip_close(z);
  return out;
}

// The DOS time and date of each central directory entry, as stored.
std::vector<std::pair<uint16_t, uint16_t>> centralTimes(const std::string& b) {
  // Reads n bytes with the lowest first, going from the last to the first: the bytes 34 12 give
  // 0x12, then 0x1234.
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
      v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    return v;
  };
  std::vector<std::pair<uint16_t, uint16_t>> out;
  // In a central header the signature, two versions, flags and method take 4 + 2 + 2 + 2 + 2 = 12
  // bytes, which puts the time at 12 and the date at 14. The search runs over raw bytes, so it
  // needs test data that does not contain the signature itself.
  for (size_t at = b.find("PK\x01\x02"); at != std::string::npos; at = b.find("PK\x01\x02", at + 4))
    out.emplace_back(static_cast<uint16_t>(le(at + 12, 2)), static_cast<uint16_t>(le(at + 14, 2)));
  return out;
}

TEST(MemoryWriter, EntriesReadBack) {
  struct Case {
    const char* name;
    MemoryWriter::Options opt;
    std::vector<Entry> entries;
  };
  const std::string big(100'000, 'x');
  const Case cases[] = {
      {"default level", {}, {{"a.txt", "alpha"}, {"dir/b.bin", std::string("\0\1\2", 3)}}},
      {"level 6, dates zeroed", {6, true}, {{"[Content_Types].xml", "<Types/>"}, {"big", big}}},
      {"an empty entry and a UTF-8 name", {0, true}, {{"empty", ""}, {"\xc3\xa4.txt", "\xc3\xa4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryWriter w(c.opt);
    for (const Entry& e : c.entries) ASSERT_FALSE(w.Add(e.name, e.bytes));
    Result<std::string> archive = w.Finish();
    ASSERT_TRUE(archive) << archive.err().Text();
    const ReadBack got = readBack(*archive);
    ASSERT_EQ(got.entries.size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(got.entries[i].name, c.entries[i].name);
      EXPECT_EQ(got.entries[i].bytes, c.entries[i].bytes);
      // This holds for the empty entry too: it must be marked as Deflate, not stored.
      EXPECT_TRUE(got.deflated[i]) << c.entries[i].name;
      EXPECT_EQ(got.extraFields[i], 0) << c.entries[i].name;
    }
    const auto times = centralTimes(*archive);
    ASSERT_EQ(times.size(), c.entries.size());
    for (const auto& [t, d] : times) {
      if (c.opt.ZeroDates) {
        EXPECT_EQ(t, 0);
        EXPECT_EQ(d, 0);
      } else {
        // Only the date is checked, since a time of 0 is a valid midnight, while a real date has a
        // month and a day of at least 1.
        EXPECT_NE(d, 0) << "libzip writes a real date in place of 0";
      }
    }
  }
  // The big entry really is compressed.
  MemoryWriter w({6, true});
  ASSERT_FALSE(w.Add("big", big));
  // The limit is 10,000 bytes for the whole archive, headers included; stored without compression,
  // the entry alone would take 100,000.
  EXPECT_LT(w.Finish()->size(), big.size() / 10);
}

TEST(MemoryWriter, FinishedWriterTakesNoMore) {
  MemoryWriter w;
  ASSERT_FALSE(w.Add("a", "1"));
  ASSERT_TRUE(w.Finish());
  // Finish leaves the writer without an archive to add to, so a later Add and a second Finish
  // report the same error.
  EXPECT_EQ(w.Add("b", "2").Text(), "zip: cannot open the archive");
  EXPECT_EQ(w.Finish().err().Text(), "zip: cannot open the archive");
}

}  // namespace
}  // namespace kel::platform::zipstream
