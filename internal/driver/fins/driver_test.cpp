// The FINS driver against the scriptable fake device: the handshake and the request
// header, SIDs, span planning as the device sees it, the item-by-item retry of a refused
// span, end codes with their flags, writes, and every kind of failure with what it does
// to the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/core/testing/logcapture.hpp"
#include "internal/driver/fins/fins.hpp"
#include "internal/driver/fins/testing/fakedevice.hpp"
#include "internal/driver/itemframe_testing.hpp"
#include "internal/driver/testing/items.hpp"

namespace kel::driver::fins {

namespace wire = platform::fins;
namespace {

using namespace std::chrono_literals;
using kel::driver::testing::item;
using testing::FakeDevice;
using testing::Request;
using testing::Response;

// Drives the driver through a whole call and then checks both ends: what the caller gets back, and
// which frames reached the device. A test preloads words or installs a script in the rig's device,
// then reads through the rig or writes straight through the driver. A script that returns nullopt
// leaves that request to the device's normal answer, so a test changes only the replies it cares
// about. Requests() includes the node address handshake, while Frames() holds just the FINS
// commands, so frame counts stay the same when a connection is reopened. The connection opens on
// first use and its state carries over between calls in one rig, which makes the order of steps
// inside a test matter.
const core::Context bg;

// The base supplies the driver, the fake device, the recorded dials and the read helper. The host
// given here shows up only in the recorded dial; the fake device answers.
struct Rig : driver::testing::ItemRig<Driver, FakeDevice> {
  explicit Rig(MachineConfig cfg = {}) : ItemRig(std::move(cfg), "fins", "192.168.1.20") {}
};

// Gives null when the error carries no driver Error. Callers dereference the result directly, so
// pass only an error already known to hold one.
const Error* derr(const kel::Err& e) { return As<Error>(e); }

// Joins the code and the operator sentence with a space, so one string comparison checks both.
std::string message(const kel::Err& e) { return driver::testing::CodeAndMessage(e); }

TEST(FinsDriver, HandshakeHeaderAndDefaults) {
  // Port 0 and a zero timeout count as unset: the dial below goes to port 9600 with a limit of 3
  // s.
  Rig rig({.Port = 0, .Timeout = 0s, .Settings = {{"srcNode", "5"}}});
  // The client's node comes first, the PLC's second; they return below as SA1 0x21 and DA1 0x07.
  rig.dev.SetNodes(0x21, 0x07);
  rig.dev.Set(0x82, 100, {0x05DC});
  auto r = rig.read({item("D100", "INT16")});
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ((*r)[0].Words, (std::vector<uint16_t>{1500}));
  ASSERT_EQ(rig.dials.Dials().size(), 1u);
  EXPECT_EQ(rig.dials.Dials()[0].Addr, "192.168.1.20:9600");
  EXPECT_EQ(rig.dials.Dials()[0].Limit, 3s);

  const auto reqs = rig.dev.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].command, 0u);
  // The configured srcNode travels as a four-byte number, high byte first.
  EXPECT_EQ(reqs[0].body, (std::vector<uint8_t>{0, 0, 0, 5}));
  EXPECT_EQ(reqs[1].command, 2u);
  // After 80 00 02 come DNA 0, DA1 07, DA2 0, SNA 0, SA1 21, SA2 0 and SID 01, then command 01 01,
  // area 82, word 0x0064 (100), bit 0 and count 1. SA1 is the node the device assigned, not the 5
  // that was asked for.
  EXPECT_EQ(reqs[1].body,
            (std::vector<uint8_t>{0x80, 0x00, 0x02, 0x00, 0x07, 0x00, 0x00, 0x21, 0x00, 0x01, 0x01,
                                  0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x01}));

  // destNode wins over the handshake at every opening; srcNode 255 asks for any node.
  Rig dest({.Settings = {{"destNode", "12"}, {"srcNode", "255"}}});
  dest.dev.SetNodes(0x30, 0x07);
  ASSERT_TRUE(dest.read({item("D0", "INT16")}));
  // Closing forces the next read to shake hands again, which is the only way the changed nodes can
  // reach the driver.
  dest.d->Close();
  dest.dev.SetNodes(0x31, 0x08);
  ASSERT_TRUE(dest.read({item("D0", "INT16")}));
  const auto frames = dest.dev.Frames();
  ASSERT_EQ(frames.size(), 2u);
  // NodeSetting takes 1 to 254 and turns 255 into 0, so the handshake carries four zero bytes.
  EXPECT_EQ(dest.dev.Requests()[0].body, (std::vector<uint8_t>{0, 0, 0, 0}));
  for (const auto& f : frames) EXPECT_EQ(f.DA1(), 12);
  EXPECT_EQ(frames[0].SA1(), 0x30);
  EXPECT_EQ(frames[1].SA1(), 0x31) << "the client node is taken afresh at every opening";
  EXPECT_EQ(frames[1].SID(), 2) << "the SID goes on across openings";
}

TEST(FinsDriver, SidWrapsAfter255) {
  Rig rig;
  // A single one-word item makes exactly one command per read, so the frame index tracks the SID.
  const std::vector<Item> one = {item("W0", "UINT16")};
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(rig.read(one)) << i;
  const auto frames = rig.dev.Frames();
  ASSERT_EQ(frames.size(), 256u);
  // The counter is raised before use, so frame i carries (i + 1) mod 256. Zero is not skipped: the
  // 256th command has SID 0.
  EXPECT_EQ(frames[0].SID(), 1);
  EXPECT_EQ(frames[254].SID(), 255);
  EXPECT_EQ(frames[255].SID(), 0);
}

TEST(FinsDriver, SpansAsTheDeviceSeesThem) {
  Rig rig;
  rig.dev.Set(0x82, 100, {7});
  rig.dev.Set(0x82, 117, {8});
  rig.dev.Set(0x82, 118, {9});
  // D101 to D116 lie between the two items, 16 unneeded words, which is exactly kRules.maxGap, so
  // one request covers D100 to D117, 18 words. The items are given in descending order to show
  // that results keep the caller's order although the span starts at the lowest address.
  auto r = rig.read({item("D117", "INT16"), item("D100", "INT16")});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Words, (std::vector<uint16_t>{8}));
  EXPECT_EQ((*r)[1].Words, (std::vector<uint16_t>{7}));
  auto frames = rig.dev.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Start(), 100);
  EXPECT_EQ(frames[0].Count(), 18);

  // Drops the first read's frame so that the indexes below refer to the second read alone.
  rig.dev.ClearRequests();
  // One word further leaves a gap of 17, over the limit, so each item gets its own request.
  r = rig.read({item("D100", "INT16"), item("D118", "INT16")});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1].Words, (std::vector<uint16_t>{9}));
  frames = rig.dev.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Count(), 1);
  EXPECT_EQ(frames[1].Start(), 118);
}

TEST(FinsDriver, RefusedSpanIsReadItemByItem) {
  Rig rig;
  // D100 holds 1, D105 holds 2 and D110 holds 3. The 2 must never come back, because the script
  // refuses D105 even when it is read alone.
  rig.dev.Set(0x82, 100, {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3});
  rig.dev.SetScript([](const Request& q) -> std::optional<Response> {
    // Any read of several words is refused, which forces the fallback; of the single reads only
    // D105 fails, so one bad address must not spoil its neighbours.
    if (q.IsRead() && (q.Count() > 1 || q.Start() == 105)) return Response{.endCode = 0x1103};
    return std::nullopt;
  });
  const std::vector<Item> items = {item("D110", "INT16"), item("D105", "INT16"),
                                   item("D100", "INT16"), item("bogus", "INT16")};
  auto r = rig.read(items);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ((*r)[0].Words, (std::vector<uint16_t>{3}));
  EXPECT_EQ((*r)[2].Words, (std::vector<uint16_t>{1}));
  EXPECT_EQ(message((*r)[1].Err),
            "ILLEGAL_DATA_ADDRESS The PLC has no such address (end code 0x1103). Check the area "
            "and number against the PLC's memory.");
  // The unparsable address gets its refusal from planning and costs no request, though it shares
  // its code with the PLC's refusal of D105.
  EXPECT_EQ(derr((*r)[3].Err)->Code, kCodeIllegalDataAddress);
  const auto frames = rig.dev.Frames();
  // One refused span of 11 words (D100 to D110) plus three single reads. The retries run in
  // address order, not in the order of the items.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].Count(), 11);
  EXPECT_EQ(frames[1].Start(), 100);
  EXPECT_EQ(frames[2].Start(), 105);
  EXPECT_EQ(frames[3].Start(), 110);
  const Health h = rig.d->Health();
  EXPECT_TRUE(h.Connected);
  // Refusals that end up on single items leave the error count and the connection alone, since the
  // call itself succeeded.
  EXPECT_EQ(h.ErrorCount, 0);
  EXPECT_EQ(rig.dev.Connections(), 1);
}

TEST(FinsDriver, EndCodeFlagsDeliverValues) {
  Rig rig;
  kel::testing::LogCapture log;
  rig.d->SetLogger(log.logger());
  rig.dev.Set(0x82, 0, {42});
  // The script captures this by reference, so assigning it changes the end code of the following
  // replies without a new script.
  std::atomic<uint16_t> code = 0;
  rig.dev.SetScript([&](const Request& q) -> std::optional<Response> {
    // The handshake must pass untouched, or no connection would open to carry the end code.
    if (q.command != 2) return std::nullopt;
    return Response{.endCode = code};
  });
  // With these flag bits taken away nothing is left of the code, so the reply counts as a success
  // and its data is used. The last value combines all three flags.
  for (uint16_t c : {0x0040, 0x0080, 0x8000, 0x80C0}) {
    code = static_cast<uint16_t>(c);
    auto r = rig.read({item("D0", "INT16")});
    ASSERT_TRUE(r);
    EXPECT_FALSE((*r)[0].Err) << c << ": " << (*r)[0].Err.Text();
    EXPECT_EQ((*r)[0].Words, (std::vector<uint16_t>{42})) << c;
  }
  EXPECT_EQ(log.countOf("FINS: the PLC reports a CPU unit error"), 1u) << "once per connection";
  // Only the first flagged reply is logged, so the entry carries 0x0040; later flags on the same
  // connection stay quiet until onClosedLocked clears warned_.
  EXPECT_EQ(log.countOf("\"endCode\":\"0x0040\""), 1u);

  // Other end codes keep the table; an answered one keeps the connection.
  code = 0x0401;
  // A refused write fails the whole call, so it raises the error count, unlike a refused item in a
  // read. The connection stays, because the PLC did answer.
  auto w = rig.d->WriteItem(bg, item("D0", "INT16"), std::vector<uint16_t>{1});
  EXPECT_EQ(message(w), "NOT_SUPPORTED The PLC does not support this request (end code 0x0401).");
  Health h = rig.d->Health();
  EXPECT_TRUE(h.Connected);
  EXPECT_EQ(h.ErrorCount, 1);
  EXPECT_EQ(h.ErrorCode, kCodeNotSupported);
  // 0x1143 is 0x1103 with the 0x0040 flag set. Removing the flag leaves a real refusal, which must
  // not be taken for a success.
  code = 0x1143;  // a CPU flag on an address refusal: the refusal counts
  auto r = rig.read({item("D0", "INT16")});
  ASSERT_TRUE(r);
  EXPECT_EQ(derr((*r)[0].Err)->Code, kCodeIllegalDataAddress);
  EXPECT_EQ(rig.dev.Connections(), 1);

  // Closing resets the once-per-connection warning, so the flagged reply on the next connection is
  // logged again.
  rig.d->Close();
  code = 0x00C0;
  ASSERT_TRUE(rig.read({item("D0", "INT16")}));
  EXPECT_EQ(log.countOf("FINS: the PLC reports a CPU unit error"), 2u) << "again after reopening";
}

TEST(FinsDriver, EndCodeTable) {
  struct Case {
    uint16_t code;
    const char* want;
  };
  // The codes do not map by their high byte alone: 0x1101 and 0x1104 are address errors, while
  // 0x1102 falls through to the general failure. The array is declared before the rig, so it
  // outlives the scripts that refer to its entries.
  const Case cases[] = {
      {0x1101,
       "ILLEGAL_DATA_ADDRESS The PLC has no such address (end code 0x1101). Check the area and "
       "number against the PLC's memory."},
      {0x1104,
       "ILLEGAL_DATA_ADDRESS The PLC has no such address (end code 0x1104). Check the area and "
       "number against the PLC's memory."},
      {0x0405, "NOT_SUPPORTED The PLC does not support this request (end code 0x0405)."},
      {0x2108,
       "NOT_SUPPORTED The PLC refused the write (end code 0x2108): it may be read-only or "
       "protected."},
      {0x2202, "DEVICE_BUSY The PLC cannot do this in its current mode (end code 0x2202)."},
      {0x1102,
       "DEVICE_FAILURE The PLC answered with an error (end code 0x1102). See the end code in the "
       "PLC's manual."},
  };
  Rig rig;
  for (const Case& c : cases) {
    rig.dev.SetScript([&](const Request& q) -> std::optional<Response> {
      if (q.command != 2) return std::nullopt;
      return Response{.endCode = c.code};
    });
    // Even the write refusal 0x2108 is provoked by a read, since the sentence depends on the end
    // code and not on the kind of request.
    auto r = rig.read({item("D0", "INT16")});
    ASSERT_TRUE(r);
    EXPECT_EQ(message((*r)[0].Err), c.want);
    // The operator sentence wraps the wire error rather than replacing it, so code further up can
    // still get at the end code itself.
    EXPECT_NE(As<wire::EndCode>((*r)[0].Err), nullptr) << "keeps its cause";
  }
  EXPECT_EQ(rig.dev.Connections(), 1);
}

TEST(FinsDriver, MalformedAndForeignRepliesCloseTheConnection) {
  struct Case {
    const char* name;
    bool handshake;  // the fault hits the handshake, else the first read
    Response res;
    const char* want;
  };
  // raw replaces what follows the 16-byte header and length overrides the length field, which
  // counts 8 header bytes plus the body: 4089 + 8 = 4097, and 57 + 8 = 65. A FINS reply needs 14
  // bytes up to its end code, so 13 is short. One word is 2 bytes, so 4 do not match. A node
  // address reply has length 16, so 15 and 65 are both refused.
  const Case cases[] = {
      {"foreign SID",
       false,
       {.foreignSid = true},
       "UNKNOWN FINS error: FINS reply to another request"},
      {"wrong magic",
       false,
       {.wrongMagic = true},
       "UNKNOWN FINS error: the device did not answer in FINS/TCP"},
      {"length 7",
       false,
       {.raw = std::vector<uint8_t>{}, .length = 7},
       "UNKNOWN FINS error: bad reply length 7"},
      {"length 4097",
       false,
       {.raw = std::vector<uint8_t>(4089), .length = 4097},
       "UNKNOWN FINS error: bad reply length 4097"},
      {"short reply",
       false,
       {.raw = std::vector<uint8_t>(13)},
       "UNKNOWN FINS error: short FINS reply"},
      {"byte count",
       false,
       {.data = std::vector<uint8_t>(4)},
       "UNKNOWN FINS error: the PLC returned 4 bytes for 1 words"},
      {"tcp error",
       false,
       {.tcpError = 0x21},
       "CONNECTION_REFUSED The PLC refused the FINS/TCP connection (FINS/TCP error 0x21). Check "
       "its node address settings and the number of connections."},
      {"close mid-frame", false, {.closeMidFrame = true}, "UNKNOWN The PLC closed the connection."},
      {"silence",
       false,
       {.silent = true},
       "TIMEOUT No reply from the PLC. Check the IP address and that FINS/TCP is enabled."},
      {"handshake length 15",
       true,
       {.raw = std::vector<uint8_t>(7), .length = 15},
       "UNKNOWN FINS error: bad FINS/TCP node address reply"},
      {"handshake length 65",
       true,
       {.raw = std::vector<uint8_t>(57), .length = 65},
       "UNKNOWN FINS error: bad FINS/TCP node address reply"},
      {"handshake error code",
       true,
       {.tcpError = 1},
       "CONNECTION_REFUSED The PLC refused the FINS/TCP connection (FINS/TCP error 0x1). Check its "
       "node address settings and the number of connections."},
      {"handshake wrong magic",
       true,
       {.wrongMagic = true},
       "UNKNOWN FINS error: the device did not answer in FINS/TCP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The short timeout keeps the silent case quick; the other cases fail on the reply or the
    // close itself.
    Rig rig({.Timeout = 300ms});
    std::atomic<bool> once = true;
    rig.dev.SetScript([&](const Request& q) -> std::optional<Response> {
      // Command 0 is the handshake, so the fault waits for the kind of request the case names. It
      // fires once, leaving the second read a working device.
      if ((q.command == 0) != c.handshake || !once) return std::nullopt;
      once = false;
      return c.res;
    });
    auto r = rig.read({item("D0", "INT16")});
    // After such a fault the stream can't be relied on for a next reply, so the whole call fails
    // instead of its single item, and the connection is dropped.
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.err()), c.want);
    Health h = rig.d->Health();
    EXPECT_FALSE(h.Connected);
    EXPECT_EQ(h.ErrorCount, 1);
    EXPECT_EQ(h.LastError, derr(r.err())->Message);
    // The next call dials again and is served.
    auto again = rig.read({item("D0", "INT16")});
    ASSERT_TRUE(again) << again.err().Text();
    EXPECT_FALSE((*again)[0].Err);
    // Handshake faults count here too: the device had accepted that connection before the exchange
    // failed.
    EXPECT_EQ(rig.dev.Connections(), 2);
  }
}

// A write the PLC goes silent on may have been applied; one that never left was not.
TEST(FinsDriver, FailedWritesSayWhetherTheRequestLeft) {
  Rig rig({.Timeout = 300ms});
  // Reads and the handshake are answered normally, so the write is certain to leave before the
  // silence begins.
  rig.dev.SetScript([](const Request& q) -> std::optional<Response> {
    if (!q.IsWrite()) return std::nullopt;
    return Response{.silent = true};
  });
  kel::Err e = rig.d->WriteItem(bg, item("D10", "INT16"), std::vector<uint16_t>{1});
  ASSERT_TRUE(e);
  EXPECT_EQ(derr(e)->Code, "TIMEOUT");
  EXPECT_TRUE(RequestSent(e));

  // A dial that times out: nothing left for the PLC.
  Rig unreachable({.Timeout = 300ms});
  // The code is TIMEOUT again, so only RequestSent tells a caller that this write can be repeated
  // without being applied twice.
  unreachable.dials.FailWith(platform::netx::NetFault::Timeout,
                             "dial tcp 192.168.1.20:9600: i/o timeout");
  e = unreachable.d->WriteItem(bg, item("D10", "INT16"), std::vector<uint16_t>{1});
  ASSERT_TRUE(e);
  EXPECT_EQ(derr(e)->Code, "TIMEOUT");
  EXPECT_FALSE(RequestSent(e));
}

TEST(FinsDriver, Writes) {
  Rig rig;
  const Item i32 = item("D10", "INT32");
  // Codec words run high word first, here 0x12345678. The PLC keeps the low word at the lower
  // address, so D10 gets 0x5678 and D11 gets 0x1234, each sent high byte first.
  ASSERT_FALSE(rig.d->WriteItem(bg, i32, std::vector<uint16_t>{0x1234, 0x5678}));
  EXPECT_EQ(rig.dev.Get(0x82, 10, 2), (std::vector<uint16_t>{0x5678, 0x1234}));
  auto frames = rig.dev.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Area(), 0x82);
  EXPECT_EQ(frames[0].Count(), 2);
  EXPECT_EQ(frames[0].Data(), (std::vector<uint8_t>{0x56, 0x78, 0x12, 0x34}));

  const Item bit = item("W10.03", "BOOL");
  ASSERT_FALSE(rig.d->WriteItem(bg, bit, *ToWords(bit, decode::Value(true))));
  ASSERT_FALSE(rig.d->WriteItem(bg, item("W10.4", "BOOL"), std::vector<uint16_t>{}));
  frames = rig.dev.Frames();
  ASSERT_EQ(frames.size(), 3u);
  // The second command on this connection, hence SID 2. Bit access uses area code 0x31 with word
  // 0x000A, bit 3 and count 1, and the value is a single byte, not a word.
  EXPECT_EQ(frames[1].body, (std::vector<uint8_t>{0x80, 0, 2, 0, 1, 0, 0, 0x21, 0, 2, 0x01, 0x02,
                                                  0x31, 0x00, 0x0A, 0x03, 0x00, 0x01, 0x01}));
  EXPECT_EQ(frames[2].Data(), (std::vector<uint8_t>{0x00})) << "no word writes off";
  // Read back under the word code 0xB1: bit 3 alone is set, giving 0x0008, and writing bit 4 off
  // left it alone.
  EXPECT_EQ(rig.dev.Get(0xB1, 10, 1), (std::vector<uint16_t>{0x0008}));

  // Five characters round up to three words, so a shorter text is padded with zeros to six bytes
  // and clears what was stored behind it.
  const Item text = item("D20", "STRING", 5);
  ASSERT_FALSE(rig.d->WriteItem(bg, text, *ToWords(text, decode::Value("AB"))));
  EXPECT_EQ(rig.dev.Frames().back().Data(), (std::vector<uint8_t>{'A', 'B', 0, 0, 0, 0}));

  // Refusals before the lock open nothing and count nothing.
  Rig fresh;
  struct Bad {
    Item it;
    std::vector<uint16_t> words;
    const char* want;
  };
  // One case each for a wrong word count, a BOOL on a word address and an unknown area. All three
  // can be judged from the item and its words, without the PLC.
  const Bad bad[] = {
      {i32, {1}, "ILLEGAL_DATA_VALUE expected 2 words, got 1"},
      {item("D10", "BOOL"), {1}, "ILLEGAL_DATA_VALUE a BOOL needs a bit address such as W10.03"},
      {item("X10", "INT16"),
       {1},
       "ILLEGAL_DATA_ADDRESS \"X10\" is not a FINS address: use e.g. D100, W10, H5, CIO20 or "
       "W10.03"},
  };
  for (const Bad& b : bad) EXPECT_EQ(message(fresh.d->WriteItem(bg, b.it, b.words)), b.want);
  EXPECT_EQ(fresh.dev.Connections(), 0);
  EXPECT_EQ(fresh.d->Health(), Health{});
}

TEST(FinsDriver, EndedContextAndUnreachableHost) {
  Rig rig;
  // Connecting first makes the later Connected check meaningful: the ended context has to drop a
  // connection that was open.
  ASSERT_FALSE(rig.d->Connect(bg));
  core::Context ctx;
  auto [c, cancel] = core::WithCancel(ctx);
  cancel();
  auto r = rig.d->ReadItems(c, std::vector<Item>{item("D0", "INT16")});
  ASSERT_FALSE(r);
  // A cancelled context is reported with the same code as an expired one.
  EXPECT_EQ(derr(r.err())->Code, kCodeTimeout);
  EXPECT_FALSE(rig.d->Health().Connected);
  EXPECT_TRUE(rig.dev.Frames().empty()) << "nothing sent for an ended context";

  rig.dials.FailWith(platform::netx::NetFault::Unreachable,
                     "dial tcp 192.168.1.20:9600: No route to host");
  // The previous call closed the connection, so this read must dial. The bad address alone would
  // only have refused its item, but the failed dial takes precedence.
  r = rig.read({item("nonsense", "INT16")});
  ASSERT_FALSE(r) << "an unopenable connection fails the call even when no address is good";
  EXPECT_EQ(message(r.err()), "HOST_UNREACHABLE The PLC cannot be reached on the network.");
}

}  // namespace
}  // namespace kel::driver::fins
