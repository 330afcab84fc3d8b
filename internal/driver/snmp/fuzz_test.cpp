// Replays the reply fuzz corpus, and checks what typical responses turn into.
#include <gtest/gtest.h>

#include "internal/core/testing/corpus.hpp"
#include "internal/driver/snmp/snmp.hpp"

KEL_FUZZ_CORPUS_TEST(SnmpReplyFuzz, CorpusRunsClean, KEL_SNMP_FUZZ_CORPUS, 5u);

namespace {

using kel::driver::snmp::DecodeReply;

// A response PDU of one variable .1.3.6.1.2.1.1.3.0 with the given BER value.
std::vector<uint8_t> response(std::vector<uint8_t> value) {
  // The first two arcs, 1 and 3, share the byte 0x2b (40 * 1 + 3), so the nine arcs take 8 content
  // bytes.
  std::vector<uint8_t> vb = {0x06, 0x08, 0x2b, 6, 1, 2, 1, 1, 3, 0};
  vb.insert(vb.end(), value.begin(), value.end());
  // The message is built from the inside out, because each header states the size of what it
  // wraps. Lengths are written as one byte, which BER allows up to 127, so values must stay short.
  vb.insert(vb.begin(), {0x30, static_cast<uint8_t>(vb.size())});
  vb.insert(vb.begin(), {0x30, static_cast<uint8_t>(vb.size())});
  // Request id 7, error status 0 and error index 0, each as a one-byte integer.
  std::vector<uint8_t> body = {0x02, 0x01, 0x07, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00};
  body.insert(body.end(), vb.begin(), vb.end());
  body.insert(body.begin(), {0xa2, static_cast<uint8_t>(body.size())});
  return body;
}

TEST(SnmpReplyFuzz, ResponsesTurnIntoWordsOrItemErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    const char* type;
    std::vector<uint16_t> words;  // empty: an item error
    const char* browse;
  };
  // The Counter64 case is 2^63, one more than INT64 can hold; its leading zero byte keeps the BER
  // integer positive. Browsing still lists it, since the browse type depends on the object alone
  // and not on the item.
  const std::vector<Case> cases = {
      {"integer", {0x02, 0x02, 0x01, 0x00}, "INT32", {0, 256}, "INT32"},
      {"timeticks", {0x43, 0x04, 0xff, 0xff, 0xff, 0xff}, "UINT32", {0xffff, 0xffff}, "UINT32"},
      {"counter64 past int64 into INT64",
       {0x46, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0},
       "INT64",
       {},
       "UINT64"},
      {"text into INT16", {0x04, 0x02, 'o', 'k'}, "INT16", {}, "STRING"},
      {"no such object", {0x80, 0x00}, "INT16", {}, ""},
  };
  for (const auto& c : cases) {
    kel::driver::Item item;
    item.Address = ".1.3.6.1.2.1.1.3.0";
    item.DataType = c.type;
    auto r = DecodeReply(response(c.value), item);
    ASSERT_TRUE(r) << c.name << ": " << r.err().Text();
    ASSERT_EQ(r->size(), 1u) << c.name;
    const auto& o = (*r)[0];
    EXPECT_EQ(o.Oid, ".1.3.6.1.2.1.1.3.0") << c.name;
    EXPECT_EQ(o.BrowseType, c.browse) << c.name;
    // A value that does not fit the item is an error inside that object, while the decoding itself
    // succeeds.
    if (c.words.empty()) {
      EXPECT_FALSE(o.Words) << c.name;
    } else {
      ASSERT_TRUE(o.Words) << c.name << ": " << o.Words.err().Text();
      EXPECT_EQ(*o.Words, c.words) << c.name;
    }
  }
}

}  // namespace
