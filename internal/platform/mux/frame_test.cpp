// The frame header codec and the reader's checks.
#include "internal/platform/mux/frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kel::platform::mux {
namespace {

// Holds the header codec against bytes written out by hand, checks which versions and types it
// refuses, and feeds the reader a three-frame stream cut at each position. Recorder is the sink
// for the reader: it gathers headers, body bytes and frame ends, and can refuse a data header
// above a set length.
TEST(MuxFrame, HeaderIsBigEndianAndDecodesBack) {
  Header h{0, Type::WindowUpdate, kSYN | kFIN, 0x01020304, 0x0A0B0C0D};
  char b[kHeaderSize];
  EncodeHeader(h, b);
  // Flags 1 | 4 give the bytes 0, 5. The bytes within stream and length all differ, so a swapped
  // order would show.
  const unsigned char want[] = {0, 1, 0, 5, 1, 2, 3, 4, 10, 11, 12, 13};
  EXPECT_EQ(std::string(b, kHeaderSize), std::string(reinterpret_cast<const char*>(want), 12));
  auto back = DecodeHeader(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, Type::WindowUpdate);
  EXPECT_EQ(back->flags, kSYN | kFIN);
  EXPECT_EQ(back->stream, 0x01020304u);
  EXPECT_EQ(back->length, 0x0A0B0C0Du);
}

TEST(MuxFrame, BadVersionOrTypeIsRefused) {
  // Type 3 is the last one allowed and 4 the first refused, which pins the limit from both sides.
  struct Case {
    unsigned char version, type;
    bool ok;
  } cases[] = {{0, 0, true}, {0, 3, true}, {1, 0, false}, {0, 4, false}, {255, 255, false}};
  for (auto c : cases) {
    char b[kHeaderSize] = {};
    b[0] = static_cast<char>(c.version);
    b[1] = static_cast<char>(c.type);
    EXPECT_EQ(bool(DecodeHeader(b)), c.ok) << int(c.version) << "/" << int(c.type);
  }
}

struct Recorder : FrameReader::Sink {
  std::vector<Header> headers;
  std::string data;
  int ends = 0;
  // No 32-bit length exceeds this default, so nothing is refused until a test lowers it.
  uint32_t refuseOver = UINT32_MAX;
  kel::Err OnHeader(const Header& h) override {
    headers.push_back(h);
    if (h.type == Type::Data && h.length > refuseOver) return kel::Err::New("too long");
    return {};
  }
  kel::Err OnData(const Header&, const char* p, size_t n, bool last) override {
    data.append(p, n);
    ends += last;
    return {};
  }
};

TEST(MuxFrame, ReaderResumesAcrossAnySplitAndChecksBeforeTheBody) {
  std::string wire;
  AppendFrame(wire, {0, Type::Data, kSYN, 1, 5}, "hello");
  // A ping's 77 is a number, not a body size: the reader must go straight on to the next header.
  AppendFrame(wire, {0, Type::Ping, 1, 0, 77});
  AppendFrame(wire, {0, Type::Data, 0, 1, 0});
  // Three headers of 12 bytes and 5 body bytes make 41, so 42 cuts are tried, among them an empty
  // first and an empty second feed.
  for (size_t cut = 0; cut <= wire.size(); cut++) {
    FrameReader r;
    Recorder rec;
    ASSERT_FALSE(r.Feed(wire.data(), cut, rec));
    ASSERT_FALSE(r.Feed(wire.data() + cut, wire.size() - cut, rec));
    ASSERT_EQ(rec.headers.size(), 3u) << cut;
    EXPECT_EQ(rec.data, "hello");
    // One end for each data frame: the empty one must report its end too, and a split "hello" must
    // not report two.
    EXPECT_EQ(rec.ends, 2);
    EXPECT_EQ(rec.headers[1].length, 77u);
  }
  // A refused header stops the reader before any of its body is handed out.
  FrameReader r;
  Recorder rec;
  rec.refuseOver = 4;
  EXPECT_TRUE(r.Feed(wire.data(), wire.size(), rec));
  EXPECT_EQ(rec.data, "");
}

}  // namespace
}  // namespace kel::platform::mux
