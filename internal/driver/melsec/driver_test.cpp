// The MELSEC driver against the scriptable fake device: the request frame, span planning
// as the device sees it, the item-by-item retry of a refused span, writes in bit and
// word units, the read-modify-write of a bit of a word, end codes, and every kind of
// failure with what it does to the connection.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/driver/itemframe_testing.hpp"
#include "internal/driver/melsec/melsec.hpp"
#include "internal/driver/melsec/testing/fakedevice.hpp"
#include "internal/driver/testing/items.hpp"

namespace kel::driver::melsec {

namespace wire = platform::melsec;
namespace {

using namespace std::chrono_literals;
using kel::driver::testing::item;
using testing::FakeDevice;
using testing::Request;
using testing::Response;

const core::Context bg;

struct Rig : driver::testing::ItemRig<Driver, FakeDevice> {
  // The address is what the recorded dials show and the tests compare; the fake itself listens on
  // 127.0.0.1.
  explicit Rig(MachineConfig cfg = {}) : ItemRig(std::move(cfg), "melsec", "192.168.3.39") {}
};

const Error* derr(const kel::Err& e) { return As<Error>(e); }

std::string message(const kel::Err& e) { return driver::testing::CodeAndMessage(e); }

// A write the PLC goes silent on may have been applied; one whose bit read (the first
// half of a bit write) times out, or whose dial does, never left.
TEST(MelsecDriver, FailedWritesSayWhetherTheRequestLeft) {
  struct Case {
    std::string name;
    Item it;
    std::vector<uint16_t> words;
    // Picks the half that gets no answer: true silences the reads, false the writes.
    bool silentOnRead;
    bool sent;
  } cases[] = {
      {"word write", item("D10", "INT16"), {1}, false, true},
      {"bit of a word, write half", item("D10.3", "BOOL"), {1}, false, true},
      {"bit of a word, read half", item("D10.3", "BOOL"), {1}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.Timeout = 300ms});
    rig.dev.SetScript([&](const Request& q) -> std::optional<Response> {
      // With silentOnRead false the writes match and go unanswered; with true everything but a
      // write does. The other half is left to the model, so the bit write with a silent write half
      // first gets a proper read.
      if (q.IsWrite() != c.silentOnRead) return Response{.silent = true};
      return std::nullopt;
    });
    kel::Err e = rig.d->WriteItem(bg, c.it, c.words);
    ASSERT_TRUE(e);
    EXPECT_EQ(derr(e)->Code, "TIMEOUT");
    EXPECT_EQ(RequestSent(e), c.sent);
  }
  // Here the dial itself times out, so connectLocked fails before a request is built. The code is
  // TIMEOUT as above, but the write must not count as sent.
  Rig unreachable({.Timeout = 300ms});
  unreachable.dials.FailWith(platform::netx::NetFault::Timeout,
                             "dial tcp 192.168.3.39:5007: i/o timeout");
  kel::Err e = unreachable.d->WriteItem(bg, item("D10", "INT16"), std::vector<uint16_t>{1});
  ASSERT_TRUE(e);
  EXPECT_EQ(derr(e)->Code, "TIMEOUT");
  EXPECT_FALSE(RequestSent(e));
}

TEST(MelsecDriver, RequestFrameAndDefaults) {
  // Port 0 stands for the default, dialled below as 5007. Network 2 is in range and is used, while
  // station 300 is above 255 and falls back to 0xFF.
  Rig rig({.Port = 0, .Settings = {{"network", "2"}, {"station", "300"}}});
  rig.dev.SetWords(0xA8, 100, {1500});
  auto r = rig.read({item("D100", "INT16")});
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ((*r)[0].Words, (std::vector<uint16_t>{1500}));
  ASSERT_EQ(rig.dials.Dials().size(), 1u);
  EXPECT_EQ(rig.dials.Dials()[0].Addr, "192.168.3.39:5007");
  // No timeout was set, so the dial limit shows the default of three seconds.
  EXPECT_EQ(rig.dials.Dials()[0].Limit, 3s);
  const auto reqs = rig.dev.Requests();
  ASSERT_EQ(reqs.size(), 1u) << "no opening step";
  // The third byte is the network and the fourth the station. The last two are the length of the
  // body, low byte first: 12 for the 12 bytes compared next.
  EXPECT_EQ(reqs[0].header,
            (std::vector<uint8_t>{0x50, 0x00, 0x02, 0xFF, 0xFF, 0x03, 0x00, 12, 0}));
  // After the two timer bytes come command 0x0401 and subcommand 0, both low byte first, then the
  // number 100 in three bytes, the device code 0xA8 and a count of 1.
  EXPECT_EQ(reqs[0].body, (std::vector<uint8_t>{4, 0, 0x01, 0x04, 0, 0, 100, 0, 0, 0xA8, 1, 0}));
}

TEST(MelsecDriver, SpansAsTheDeviceSeesThem) {
  Rig rig;
  rig.dev.SetWords(0xA8, 100, {7});
  rig.dev.SetWords(0xA8, 117, {8, 9});
  rig.dev.SetBit(0x90, 17, true);
  // Between D100 and D117 lie 16 words no item needs, 101 to 116, which is just the allowed gap,
  // so one read of 18 words covers both. M0 and M17 are the same distance apart and join into 18
  // points.
  auto r = rig.read(
      {item("D117", "INT16"), item("D100", "INT16"), item("M17", "BOOL"), item("M0", "BOOL")});
  ASSERT_TRUE(r) << r.err().Text();
  // Results follow the order of the items and not that of the spans: D117 was listed first and
  // stays first, though its word is the last of its span.
  EXPECT_EQ((*r)[0].Words, (std::vector<uint16_t>{8}));
  EXPECT_EQ((*r)[1].Words, (std::vector<uint16_t>{7}));
  EXPECT_EQ((*r)[2].Words, (std::vector<uint16_t>{1}));
  EXPECT_EQ((*r)[3].Words, (std::vector<uint16_t>{0}));
  auto reqs = rig.dev.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The read of the bit device goes out ahead of the word read, although the D items were listed
  // first.
  EXPECT_EQ(reqs[0].Code(), 0x90);
  EXPECT_TRUE(reqs[0].Bits());
  EXPECT_EQ(reqs[0].Points(), 18);
  EXPECT_EQ(reqs[1].Number(), 100u);
  EXPECT_EQ(reqs[1].Points(), 18);

  rig.dev.ClearRequests();
  // D118 leaves 17 unneeded words after D100, one more than maxGap allows, so the two are read
  // apart. M4 as INT16 is no BOOL, so it goes in word units.
  r = rig.read({item("D100", "INT16"), item("D118", "INT16"), item("M4", "INT16")});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1].Words, (std::vector<uint16_t>{9}));
  reqs = rig.dev.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Number(), 118u);
  EXPECT_EQ(reqs[2].Code(), 0x90) << "a number at a bit device, read alone in word units";
  EXPECT_FALSE(reqs[2].Bits());
  EXPECT_EQ(reqs[2].Number(), 4u);
}

TEST(MelsecDriver, RefusedSpanIsReadItemByItem) {
  Rig rig;
  // Puts 1, 2 and 3 at D100, D105 and D110, with zeros between them.
  rig.dev.SetWords(0xA8, 100, {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3});
  rig.dev.SetScript([](const Request& q) -> std::optional<Response> {
    // Any read of more than one word is refused, which fails the planned span of 11 words, D100 to
    // D110. The retry then asks for one word at a time, and D105 is refused again.
    if (q.IsRead() && (q.Points() > 1 || q.Number() == 105)) return Response{.endCode = 0xC051};
    return std::nullopt;
  });
  auto r = rig.read({item("D110", "INT16"), item("D105", "INT16"), item("D100", "INT16")});
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ((*r)[0].Words, (std::vector<uint16_t>{3}));
  EXPECT_EQ((*r)[2].Words, (std::vector<uint16_t>{1}));
  EXPECT_EQ(message((*r)[1].Err),
            "ILLEGAL_DATA_ADDRESS The PLC has no such device or number (end code 0xc051). Check "
            "the address against the PLC's device settings.");
  // One refused span and three single reads.
  EXPECT_EQ(rig.dev.Requests().size(), 4u);
  // A refusal is still an answer: it is reported on its item alone and neither closes the
  // connection nor adds to the error count.
  EXPECT_TRUE(rig.d->Health().Connected);
  EXPECT_EQ(rig.d->Health().ErrorCount, 0);
  EXPECT_EQ(rig.dev.Connections(), 1);
}

TEST(MelsecDriver, BitOfAWordIsReadModifyWrite) {
  Rig rig;
  // 0x8009 has bits 0, 3 and 15 set, so D100.3 starts out on and its neighbours show whether a
  // write disturbs them.
  rig.dev.SetWords(0xA8, 100, {0x8009});
  const Item bit = item("D100.3", "BOOL");
  ASSERT_FALSE(rig.d->WriteItem(bg, bit, *ToWords(bit, decode::Value(true))));
  auto reqs = rig.dev.Requests();
  ASSERT_EQ(reqs.size(), 1u) << "already set: only the read";
  EXPECT_TRUE(reqs[0].IsRead());

  rig.dev.ClearRequests();
  ASSERT_FALSE(rig.d->WriteItem(bg, bit, *ToWords(bit, decode::Value(false))));
  reqs = rig.dev.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].IsRead());
  EXPECT_TRUE(reqs[1].IsWrite());
  EXPECT_FALSE(reqs[1].Bits());
  EXPECT_EQ(reqs[1].Number(), 100u);
  // 0x8001 low byte first: only bit 3 has gone, and bits 0 and 15 are kept.
  EXPECT_EQ(reqs[1].Data(), (std::vector<uint8_t>{0x01, 0x80}));
  EXPECT_EQ(rig.dev.Words(0xA8, 100, 1), (std::vector<uint16_t>{0x8001}));
  EXPECT_EQ(rig.d->Health().LastSuccess, core::WallTime{}) << "writes book no success";

  // A refusal of either half is the write's answered error.
  rig.dev.SetScript([](const Request& q) -> std::optional<Response> {
    if (q.IsWrite()) return Response{.endCode = 0x4013};
    return std::nullopt;
  });
  auto e = rig.d->WriteItem(bg, bit, *ToWords(bit, decode::Value(true)));
  EXPECT_EQ(message(e),
            "NOT_SUPPORTED The PLC refused this (end code 0x4013): enable \"Enable write during "
            "RUN\" (online change) in the port's settings.");
  const Health h = rig.d->Health();
  EXPECT_TRUE(h.Connected);
  // Unlike a refused item within a read, a refused write is counted as an error, yet the
  // connection stays open.
  EXPECT_EQ(h.ErrorCount, 1);
  EXPECT_EQ(rig.dev.Connections(), 1);
}

TEST(MelsecDriver, Writes) {
  Rig rig;
  const Item relay = item("M10", "BOOL");
  ASSERT_FALSE(rig.d->WriteItem(bg, relay, *ToWords(relay, decode::Value(true))));
  ASSERT_FALSE(rig.d->WriteItem(bg, item("M11", "BOOL"), std::vector<uint16_t>{}));
  ASSERT_FALSE(rig.d->WriteItem(bg, item("D10", "INT32"), std::vector<uint16_t>{0x1234, 0x5678}));
  // Five characters take three words, so the two letters of "AB" are followed by four zero bytes
  // in the data below.
  const Item text = item("D20", "STRING", 5);
  ASSERT_FALSE(rig.d->WriteItem(bg, text, *ToWords(text, decode::Value("AB"))));
  ASSERT_FALSE(rig.d->WriteItem(bg, item("M32", "INT16"), std::vector<uint16_t>{0x0003}));
  const auto reqs = rig.dev.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].body,
            (std::vector<uint8_t>{4, 0, 0x01, 0x14, 0x01, 0x00, 10, 0, 0, 0x90, 1, 0, 0x10}));
  EXPECT_EQ(reqs[1].Data(), (std::vector<uint8_t>{0x00})) << "no word writes off";
  // The second codec word comes first on the wire, and each word has its low byte first.
  EXPECT_EQ(reqs[2].Data(), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(reqs[3].Data(), (std::vector<uint8_t>{'A', 'B', 0, 0, 0, 0}));
  EXPECT_FALSE(reqs[4].Bits());
  EXPECT_EQ(reqs[4].Number(), 32u);
  EXPECT_TRUE(rig.dev.Bit(0x90, 10));
  // The value 0x0003 sets bits 0 and 1 of the word, so in the fake bit 32 * 16 + 1 = 513 must be
  // on.
  EXPECT_TRUE(rig.dev.Bit(0x90, 32 * 16 + 1)) << "the fake's word 32 of M holds the value";

  // A second rig that has never connected shows that both refusals come before any dial: no
  // connection is made and the health still equals a default one.
  Rig fresh;
  EXPECT_EQ(message(fresh.d->WriteItem(bg, item("D10", "INT32"), std::vector<uint16_t>{1})),
            "ILLEGAL_DATA_VALUE expected 2 words, got 1");
  // M numbers are decimal, so the A cannot belong to the number.
  EXPECT_EQ(message(fresh.d->WriteItem(bg, item("M1A", "BOOL"), std::vector<uint16_t>{1})),
            "ILLEGAL_DATA_ADDRESS \"M1A\" is not a MELSEC address: use e.g. D100, W1F, M10, X1A, "
            "R5000 or D100.3");
  EXPECT_EQ(fresh.dev.Connections(), 0);
  EXPECT_EQ(fresh.d->Health(), Health{});
}

TEST(MelsecDriver, EndCodeTable) {
  struct Case {
    uint16_t code;
    const char* want;
  };
  // The codes cover each branch of mapError. 0xC05D lies inside the range 0xC05C to 0xC05E, and
  // 0xC057 lies in none of the lists, so it gets the general device failure.
  const Case cases[] = {
      {0xC05F,
       "NOT_SUPPORTED The PLC refused this (end code 0xc05f): enable \"Enable write during RUN\" "
       "(online change) in the port's settings."},
      {0x4031,
       "ILLEGAL_DATA_ADDRESS The PLC has no such device or number (end code 0x4031). Check the "
       "address against the PLC's device settings."},
      {0xC05B,
       "ILLEGAL_DATA_ADDRESS The PLC has no such device or number (end code 0xc05b). Check the "
       "address against the PLC's device settings."},
      {0xC060,
       "ILLEGAL_DATA_VALUE The PLC refused the data (end code 0xc060). Check the port is set to "
       "binary."},
      {0xC05D, "NOT_SUPPORTED The PLC does not support this request (end code 0xc05d)."},
      {0xC057,
       "DEVICE_FAILURE The PLC answered with an error (end code 0xc057). See the end code in the "
       "PLC's manual."},
  };
  Rig rig;
  for (const Case& c : cases) {
    rig.dev.SetScript([&](const Request&) -> std::optional<Response> {
      // Two data bytes follow the end code, so the reply is longer than the bare code and must
      // still be read as that error.
      return Response{.endCode = c.code, .data = std::vector<uint8_t>{0xFF, 0x03}};
    });
    auto r = rig.read({item("D0", "INT16")});
    // The read as a whole succeeds; the end code is found on the item.
    ASSERT_TRUE(r);
    EXPECT_EQ(message((*r)[0].Err), c.want);
    EXPECT_NE(As<wire::EndError>((*r)[0].Err), nullptr) << "keeps its cause";
  }
  // All the cases ran over one connection, since an answered end code does not close it.
  EXPECT_EQ(rig.dev.Connections(), 1);
}

TEST(MelsecDriver, MalformedRepliesCloseTheConnection) {
  struct Case {
    const char* name;
    Item it;
    Response res;
    const char* want;
  };
  // A length of 1 cannot hold the two-byte end code. The 8193 case really sends that many bytes,
  // so it is refused for its length and not for a short stream. The count cases send more than was
  // asked for: 4 bytes where one word takes 2, and 2 where one point takes 1.
  const Case cases[] = {
      {"subheader D4 00",
       item("D0", "INT16"),
       {.subheader = 0xD4},
       "UNKNOWN MC protocol error: the device did not answer in MC 3E binary frames (got 0xd4 "
       "0x0)"},
      {"length 1",
       item("D0", "INT16"),
       {.raw = std::vector<uint8_t>{0}, .length = 1},
       "UNKNOWN MC protocol error: bad reply length 1"},
      {"length 8193",
       item("D0", "INT16"),
       {.raw = std::vector<uint8_t>(8193), .length = 8193},
       "UNKNOWN MC protocol error: bad reply length 8193"},
      {"word count",
       item("D0", "INT16"),
       {.data = std::vector<uint8_t>(4)},
       "UNKNOWN MC protocol error: the PLC returned 4 bytes for 1 words"},
      {"bit count",
       item("M0", "BOOL"),
       {.data = std::vector<uint8_t>(2)},
       "UNKNOWN MC protocol error: the PLC returned 2 bytes for 1 bits"},
      {"close mid-frame",
       item("D0", "INT16"),
       {.closeMidFrame = true},
       "UNKNOWN The PLC closed the connection."},
      {"silence",
       item("D0", "INT16"),
       {.silent = true},
       "TIMEOUT No reply from the PLC. Check the IP address and the port's protocol (TCP, "
       "binary)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.Timeout = 300ms});
    std::atomic<bool> once = true;
    rig.dev.SetScript([&](const Request&) -> std::optional<Response> {
      // exchange returns the old value, so only the first request gets the bad reply. Later ones
      // are left to the model, which lets the second read below succeed.
      if (!once.exchange(false)) return std::nullopt;
      return c.res;
    });
    auto r = rig.read({c.it});
    // Here the whole read fails and not just the item: once a reply cannot be trusted to match its
    // request, the connection is given up.
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.err()), c.want);
    const Health h = rig.d->Health();
    EXPECT_FALSE(h.Connected);
    EXPECT_EQ(h.ErrorCount, 1);
    auto again = rig.read({c.it});
    ASSERT_TRUE(again) << again.err().Text();
    EXPECT_FALSE((*again)[0].Err);
    // One connection was lost to the bad reply and one was opened by the second read.
    EXPECT_EQ(rig.dev.Connections(), 2) << "the next call reconnects";
  }
}

TEST(MelsecDriver, RefusedConnection) {
  // The dial fails before any exchange, so the error belongs to the whole read and is counted
  // once.
  Rig rig;
  rig.dials.FailWith(platform::netx::NetFault::Refused,
                     "dial tcp 192.168.3.39:5007: Connection refused");
  auto r = rig.read({item("D0", "INT16")});
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.err()),
            "CONNECTION_REFUSED The PLC refused the connection. Check the port number and that an "
            "SLMP/MC port is open in its Ethernet settings.");
  EXPECT_EQ(rig.d->Health().ErrorCount, 1);
}

}  // namespace
}  // namespace kel::driver::melsec
