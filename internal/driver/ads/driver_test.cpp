// The driver against the scriptable fake device: frames and addresses, stray frames,
// batches and sum reads, stale handles, writes, browsing, time-outs, framing faults and
// the mapping of every kind of failure.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/driver/ads/ads.hpp"
#include "internal/driver/ads/testing/fakedevice.hpp"
#include "internal/driver/itemframe_testing.hpp"
#include "internal/platform/ads/wire.hpp"

namespace kel::driver::ads {

namespace wire = platform::ads;
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::Request;
using testing::Response;

// Runs the driver against a fake PLC that keeps symbols in memory and records each request it
// gets. A test may set a script that sees a request first: it returns its own response, or nullopt
// to let the fake answer as usual. The tests then check both sides: the values, errors and health
// the driver reports, and the requests that went over the wire. Many of them count requests or
// connections, because caching, batching and retrying show up nowhere else.
const core::Context bg;

std::vector<uint8_t> le32(uint32_t v) {
  std::vector<uint8_t> b;
  wire::PutU32(b, v);
  return b;
}

// Member order matters: members are destroyed in reverse, so the driver goes first, while the fake
// device it talks to is still there.
struct Rig {
  FakeDevice dev;
  driver::testing::DialRecorder dials;
  std::unique_ptr<Driver> d;

  explicit Rig(MachineConfig cfg = {}) {
    if (cfg.Host.empty()) cfg.Host = "192.168.1.20";
    // Only a zero timeout is replaced; a negative one goes through to New, as the dial test needs.
    if (cfg.Timeout == 0s) cfg.Timeout = 500ms;
    cfg.Protocol = "ads";
    auto r = New(cfg);
    if (!r) ADD_FAILURE() << r.err().Text();
    d = std::move(*r);
    // The recorder notes the address the driver wanted but connects to the fake, so tests can use
    // a realistic host. It must be in place before the first call connects.
    dials.RedirectTo(dev.Addr());
    d->SetDial(dials.Func());
    // Values are in PLC order, lowest byte first: this DINT is 0x01020304.
    dev.AddSymbol("MAIN.x", "DINT", {0x04, 0x03, 0x02, 0x01});
    dev.AddSymbol("MAIN.y", "LREAL", {1, 2, 3, 4, 5, 6, 7, 8});
    // 7 instead of 1 shows that any non-zero byte reads as true.
    dev.AddSymbol("MAIN.flag", "BOOL", {7});
    dev.AddSymbol("MAIN.text", "STRING(80)", std::vector<uint8_t>(81, 0));
  }
};

Item item(std::string addr, const char* type, int64_t len = 0) {
  return Item{std::move(addr), decode::DataType(type), len};
}

std::string message(const kel::Err& e) {
  const auto* de = As<Error>(e);
  // The fallback text makes an unmapped failure show its own words in the failed comparison.
  return de ? de->Message : "<no driver error: " + e.Text() + ">";
}

TEST(AdsDriver, FramesAddressesAndValues) {
  Rig rig;
  // Four items but three names: MAIN.x is there twice, and " main.Y " differs from its symbol in
  // case and blanks.
  const std::vector<Item> items = {item("MAIN.x", "INT32"), item(" main.Y ", "FLOAT64"),
                                   item("MAIN.flag", "BOOL"), item("MAIN.x", "INT32")};
  auto r = rig.d->ReadItems(bg, items);
  ASSERT_TRUE(r) << r.err().Text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].Words, (std::vector<uint16_t>{0x0102, 0x0304}));
  // Eight bytes make four words, the last pair first: bytes 7 and 8 give 0x0807.
  EXPECT_EQ((*r)[1].Words, (std::vector<uint16_t>{0x0807, 0x0605, 0x0403, 0x0201}));
  EXPECT_EQ((*r)[2].Words, (std::vector<uint16_t>{1}));
  EXPECT_EQ((*r)[3].Words, (*r)[0].Words);

  const auto reqs = rig.dev.Requests();
  ASSERT_FALSE(reqs.empty());
  const wire::AmsHeader& first = reqs[0].header;
  // Connecting sends a Read State before any handle is asked for.
  EXPECT_EQ(first.command, wire::kCmdReadState);
  EXPECT_EQ(NetIDText(first.target), "192.168.1.20.1.1");
  EXPECT_EQ(first.targetPort, 851);
  // No source is configured, so it comes from the local end of the connection, here the loopback
  // address.
  EXPECT_EQ(NetIDText(first.source), "127.0.0.1.1.1");
  EXPECT_EQ(first.sourcePort, rig.d->SourcePort());
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].header.state, wire::kStateRequest);
    EXPECT_EQ(reqs[i].header.invoke, reqs[0].header.invoke + i) << "invoke id + 1 per request";
  }
  // Handles by name as written plus a zero byte, one per name whatever its case.
  const auto handles = rig.dev.Requests(wire::kCmdReadWrite, wire::kGroupHandleByName);
  ASSERT_EQ(handles.size(), 3u);
  // The data skips 16 bytes of group, offset and two lengths. The explicit 7 keeps the closing
  // zero in the string.
  EXPECT_EQ(std::string(handles[1].data.begin() + 16, handles[1].data.end()),
            std::string("main.Y\0", 7));
  ASSERT_EQ(rig.dev.Requests(wire::kCmdReadWrite, wire::kGroupSumRead).size(), 1u);

  // A text is written as its bytes and one zero byte; a number in PLC byte order.
  ASSERT_FALSE(rig.d->WriteItem(bg, item("MAIN.text", "STRING", 80),
                                *ToWords(item("MAIN.text", "STRING", 80), decode::Value("AB"))));
  auto writes = rig.dev.Requests(wire::kCmdWrite, wire::kGroupValueByHandle);
  ASSERT_EQ(writes.size(), 1u);
  // A plain write has only 12 bytes ahead of its data. Three bytes go out although the symbol
  // holds 81.
  EXPECT_EQ(std::vector<uint8_t>(writes[0].data.begin() + 12, writes[0].data.end()),
            (std::vector<uint8_t>{0x41, 0x42, 0x00}));
  ASSERT_FALSE(
      rig.d->WriteItem(bg, item("MAIN.x", "INT32"), std::vector<uint16_t>{0xAABB, 0xCCDD}));
  // The first word is the high one, so its bytes end up last in the PLC.
  EXPECT_EQ(rig.dev.Value("MAIN.x"), (std::vector<uint8_t>{0xDD, 0xCC, 0xBB, 0xAA}));
  // Length 1 asks for two bytes and gets "AB" with no zero, so only the cut to the length can give
  // "A".
  r = rig.d->ReadItems(bg, std::vector<Item>{item("MAIN.text", "STRING", 1)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*FromWords(item("MAIN.text", "STRING", 1), (*r)[0].Words), decode::Value("A"))
      << "a text is cut to the tag's string length";

  // Close releases every cached handle.
  rig.dev.ClearRequests();
  EXPECT_FALSE(rig.d->Close());
  // One each for MAIN.x, main.Y, MAIN.flag and MAIN.text; the repeated MAIN.x shares its handle.
  EXPECT_EQ(rig.dev.Requests(wire::kCmdWrite, wire::kGroupReleaseHandle).size(), 4u);
  EXPECT_FALSE(rig.d->Health().Connected);
}

TEST(AdsDriver, StrayFramesAreSkipped) {
  Rig rig;
  rig.dev.SetScript([](const Request& req) -> std::optional<Response> {
    if (req.header.command != wire::kCmdRead) return std::nullopt;
    Response r;
    // A read reply starts with the length of its data, here 4, before the value.
    r.data = le32(4);
    for (uint8_t b : {0x04, 0x03, 0x02, 0x01}) r.data.push_back(b);
    std::vector<uint8_t> bogus = le32(0x705);
    // Both strays carry the error 0x705, so taking either for the answer would show in the item.
    // This one has the right invoke id but the state of a request.
    r.before.push_back(testing::FrameFor(req, wire::kStateRequest, req.header.invoke, bogus));
    // The other way round: the state differs from a request, but the invoke id belongs to no open
    // request.
    r.before.push_back(testing::FrameFor(req, 0x0005, req.header.invoke + 7, bogus));
    return r;
  });
  // A single item goes by a plain read, the one command the script handles.
  auto r = rig.d->ReadItems(bg, std::vector<Item>{item("MAIN.x", "INT32")});
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_FALSE((*r)[0].Err) << (*r)[0].Err.Text();
  EXPECT_EQ((*r)[0].Words, (std::vector<uint16_t>{0x0102, 0x0304}));
}

TEST(AdsDriver, BatchesAndSumReads) {
  Rig rig;
  std::vector<Item> items;
  for (int i = 0; i < 501; ++i) {
    const std::string name = "MAIN.v" + std::to_string(i);
    // Each symbol holds its own index, so a value that lands in the wrong slot is noticed.
    rig.dev.AddSymbol(name, "INT", {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    items.push_back(item(name, "INT16"));
  }
  auto r = rig.d->ReadItems(bg, items);
  ASSERT_TRUE(r) << r.err().Text();
  // Picks both sides of the batch edge, 499 and 500, and 255 as the last value that fits one byte.
  for (int i : {0, 255, 499, 500}) EXPECT_EQ((*r)[i].Words, (std::vector<uint16_t>{uint16_t(i)}));
  const auto sums = rig.dev.Requests(wire::kCmdReadWrite, wire::kGroupSumRead);
  ASSERT_EQ(sums.size(), 1u);
  // A sum read carries its number of items in the offset field.
  EXPECT_EQ(sums[0].Offset(), 500u);
  // Byte 8 holds the read length: 500 results of 4 bytes and 500 values of 2 bytes, 3000 in all.
  EXPECT_EQ(wire::U32(sums[0].data, 8), 500u * 4 + 500u * 2) << "read length";
  EXPECT_EQ(rig.dev.Requests(wire::kCmdRead, wire::kGroupValueByHandle).size(), 1u)
      << "the 501st alone";
}

TEST(AdsDriver, RefusedSumReadIsNotTriedAgain) {
  Rig rig;
  rig.dev.SetScript([](const Request& req) -> std::optional<Response> {
    if (req.header.command == wire::kCmdReadWrite && req.Group() == wire::kGroupSumRead) {
      Response r;
      // The one code that makes the driver fall back to single reads.
      r.result = wire::kErrServiceNotSupported;
      return r;
    }
    return std::nullopt;
  });
  const std::vector<Item> two = {item("MAIN.x", "INT32"), item("MAIN.flag", "BOOL")};
  for (int call = 0; call < 2; ++call) {
    auto r = rig.d->ReadItems(bg, two);
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ((*r)[1].Words, (std::vector<uint16_t>{1}));
  }
  // The next read has to connect anew, which shows that the refusal is remembered beyond the
  // connection.
  rig.d->Close();
  ASSERT_TRUE(rig.d->ReadItems(bg, two));
  EXPECT_EQ(rig.dev.Connections(), 2);
  EXPECT_EQ(rig.dev.Requests(wire::kCmdReadWrite, wire::kGroupSumRead).size(), 1u);
  // Three calls of two items each, all read singly.
  EXPECT_EQ(rig.dev.Requests(wire::kCmdRead, wire::kGroupValueByHandle).size(), 6u);
}

TEST(AdsDriver, StaleHandlesAreLookedUpAgain) {
  Rig rig;
  std::atomic<int> sums{0};
  std::atomic<bool> staleRead{false};
  rig.dev.SetScript([&](const Request& req) -> std::optional<Response> {
    // The counter comes last in the condition, so it counts sum reads alone, and only the first
    // gets the scripted answer.
    if (req.header.command == wire::kCmdReadWrite && req.Group() == wire::kGroupSumRead &&
        sums++ == 0) {
      // Three results, the second 0x710, then three 4-byte areas.
      Response r;
      std::vector<uint8_t> d;
      for (uint32_t c : {0u, wire::kErrSymbolNotFound, 0u}) wire::PutU32(d, c);
      // The refused item still has an area, so the 33 is found only if the driver steps over the
      // 0.
      for (uint32_t v : {11u, 0u, 33u}) wire::PutU32(d, v);
      r.data = le32(static_cast<uint32_t>(d.size()));
      r.data.insert(r.data.end(), d.begin(), d.end());
      return r;
    }
    if (req.header.command == wire::kCmdRead && req.Group() == wire::kGroupValueByHandle &&
        staleRead.exchange(false)) {
      Response r;
      r.result = wire::kErrSymbolVersionInvalid;
      return r;
    }
    return std::nullopt;
  });
  rig.dev.AddSymbol("MAIN.a", "UDINT", le32(1));
  rig.dev.AddSymbol("MAIN.b", "UDINT", le32(22));
  rig.dev.AddSymbol("MAIN.c", "UDINT", le32(3));
  const std::vector<Item> three = {item("MAIN.a", "UINT32"), item("MAIN.b", "UINT32"),
                                   item("MAIN.c", "UINT32")};
  auto r = rig.d->ReadItems(bg, three);
  ASSERT_TRUE(r) << r.err().Text();
  // 11 and 33 come from the script while the symbols hold 1 and 3, so good values of the sum read
  // are kept. The 22 can only come from the second read of MAIN.b.
  EXPECT_EQ((*r)[0].Words, (std::vector<uint16_t>{0, 11}));
  EXPECT_EQ((*r)[1].Words, (std::vector<uint16_t>{0, 22})) << (*r)[1].Err.Text();
  EXPECT_EQ((*r)[2].Words, (std::vector<uint16_t>{0, 33}));
  auto handles = rig.dev.Requests(wire::kCmdReadWrite, wire::kGroupHandleByName);
  // Three first look-ups and one more for the stale handle.
  ASSERT_EQ(handles.size(), 4u);
  EXPECT_EQ(std::string(handles[3].data.begin() + 16, handles[3].data.end() - 1), "MAIN.b");
  EXPECT_EQ(rig.dev.Requests(wire::kCmdRead, wire::kGroupValueByHandle).size(), 1u);

  // A single read refused as stale: a new handle, and the value on the second try.
  staleRead = true;
  r = rig.d->ReadItems(bg, std::vector<Item>{item("MAIN.a", "UINT32")});
  ASSERT_TRUE(r) << r.err().Text();
  // The value is now 1, the one the fake holds, not 11 from the scripted sum read.
  EXPECT_EQ((*r)[0].Words, (std::vector<uint16_t>{0, 1})) << (*r)[0].Err.Text();
  EXPECT_EQ(rig.dev.Requests(wire::kCmdReadWrite, wire::kGroupHandleByName).size(), 5u);
  // A stale handle that is put right does not count as a failure.
  EXPECT_EQ(rig.d->Health().ErrorCount, 0);
}

TEST(AdsDriver, ItemErrors) {
  Rig rig;
  rig.dev.SetScript([](const Request& req) -> std::optional<Response> {
    if (req.header.command == wire::kCmdRead && req.Group() == wire::kGroupValueByHandle) {
      Response r;
      // The prefix is true to the two bytes that follow, so the reply is well formed and only the
      // check against the 4-byte type can refuse it.
      r.data = le32(2);
      r.data.push_back(1);
      r.data.push_back(2);
      return r;
    }
    return std::nullopt;
  });
  // Each item fails at a different stage: name, type, handle look-up, value. Only the last gets a
  // handle, so it goes by the plain read that the script answers.
  const std::vector<Item> items = {item("1bad", "INT32"), item("MAIN.x", "WSTRING"),
                                   item("MAIN.nope", "INT32"), item("MAIN.x", "INT32")};
  auto r = rig.d->ReadItems(bg, items);
  ASSERT_TRUE(r) << r.err().Text();
  struct Want {
    std::string_view code;
    std::string msg;
  };
  const Want want[] = {
      {kCodeIllegalDataAddress,
       "\"1bad\" is not a PLC symbol: use the name in TwinCAT, e.g. MAIN.speed or GVL.values[3]"},
      {kCodeIllegalDataValue, "data type WSTRING is not supported for ADS"},
      {kCodeIllegalDataAddress,
       "MAIN.nope: The PLC has no such symbol. Check the name in TwinCAT."},
      {kCodeIllegalDataValue,
       "MAIN.x: the PLC sent less than the tag's type holds. Check the data type."},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(CodeOf((*r)[i].Err), want[i].code) << i;
    EXPECT_EQ(message((*r)[i].Err), want[i].msg) << i;
  }
  // Errors of single items leave the link up and uncounted, even when no item succeeds.
  EXPECT_EQ(rig.d->Health().ErrorCount, 0);
  EXPECT_TRUE(rig.d->Health().Connected);
}

TEST(AdsDriver, RefusedWriteKeepsTheLink) {
  Rig rig;
  rig.dev.SetScript([](const Request& req) -> std::optional<Response> {
    if (req.header.command == wire::kCmdWrite && req.Group() == wire::kGroupValueByHandle) {
      Response r;
      r.result = 0x704;
      return r;
    }
    return std::nullopt;
  });
  ASSERT_TRUE(rig.d->ReadItems(bg, std::vector<Item>{item("MAIN.x", "INT32")}));
  // The whole health record is compared below, so a refused write may not change any field of it.
  const Health before = rig.d->Health();
  // The trailing blank must be gone from the message.
  kel::Err e = rig.d->WriteItem(bg, item("MAIN.x ", "INT32"), std::vector<uint16_t>{0, 1});
  EXPECT_EQ(CodeOf(e), kCodeNotSupported);
  EXPECT_EQ(message(e), "MAIN.x: The PLC refused access: the symbol is read-only or protected.");
  EXPECT_EQ(rig.d->Health(), before);
  ASSERT_TRUE(rig.d->ReadItems(bg, std::vector<Item>{item("MAIN.x", "INT32")}));
  EXPECT_EQ(rig.dev.Connections(), 1);
  // Refusals before the exchange open nothing.
  EXPECT_EQ(CodeOf(rig.d->WriteItem(bg, item("MAIN.x", "BOOL"), {})), kCodeIllegalDataValue);
  // The value is missing here too, but the address is checked first and decides the code.
  EXPECT_EQ(CodeOf(rig.d->WriteItem(bg, item("MAIN x", "BOOL"), {})), kCodeIllegalDataAddress);
}

// A write the PLC goes silent on may have been applied; one whose handle look-up goes
// unanswered never sent its value.
TEST(AdsDriver, FailedWritesSayWhetherTheRequestLeft) {
  // silentOn names the command left without a reply. The Read State on connecting is still
  // answered, so the write gets past the connect in both rows.
  struct Case {
    std::string name;
    uint16_t silentOn;
    bool sent;
  } cases[] = {
      {"the value", wire::kCmdWrite, true},
      {"the handle", wire::kCmdReadWrite, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.Timeout = 300ms});
    rig.dev.SetScript([&](const Request& req) -> std::optional<Response> {
      if (req.header.command != c.silentOn) return std::nullopt;
      Response r;
      r.silent = true;
      return r;
    });
    const Item x = item("MAIN.x", "INT32");
    kel::Err e = rig.d->WriteItem(bg, x, *ToWords(x, decode::Value(int64_t{5})));
    ASSERT_TRUE(e);
    EXPECT_EQ(CodeOf(e), "TIMEOUT");
    // The code is a time-out in both cases; only this mark tells the caller whether the value may
    // have been applied.
    EXPECT_EQ(RequestSent(e), c.sent);
  }
}

TEST(AdsDriver, SilentDeviceAndBrokenFrames) {
  struct Case {
    const char* name;
    std::function<void(Response&)> answer;
    std::string_view code;
    std::string msg;
  };
  // Each row spoils one reply in its own way. The lengths sit just outside the limits: 33554433 is
  // 32 MiB plus 1, and 31 is one below the least allowed.
  const Case cases[] = {
      {"silent", [](Response& r) { r.silent = true; }, kCodeTimeout,
       "No reply from the PLC. Check the address, the AMS Net ID and that this computer has an "
       "AMS route to the PLC."},
      {"length past 32 MiB", [](Response& r) { r.amsLength = 33554433; }, kCodeUnknown,
       "ADS: the device did not answer in AMS/TCP"},
      {"length below 32", [](Response& r) { r.amsLength = 31; }, kCodeUnknown,
       "ADS: the device did not answer in AMS/TCP"},
      {"short reply",
       [](Response& r) {
         r.raw = std::vector<uint8_t>{0, 0};
       },
       kCodeUnknown, "ADS: short ADS reply"},
      {"longer than the read asked",
       [](Response& r) {
         // The 4 bytes asked for, then 64 KiB more: a reply no read of 4 bytes has.
         r.data = {4, 0, 0, 0, 1, 2, 3, 4};
         // The prefix still says 4, so the frame's size alone gives the fault away.
         r.data.resize(8 + 65536);
       },
       kCodeUnknown, "ADS: ADS reply longer than its request can be answered"},
      {"closed mid-frame", [](Response& r) { r.closeMidFrame = true; }, kCodeConnectionRefused,
       "The PLC closed the connection. Add an AMS route for this computer in TwinCAT, and check "
       "the source AMS Net ID."},
      {"AMS error", [](Response& r) { r.amsError = 0x7; }, kCodeHostUnreachable,
       "The AMS Net ID is not known. Check it, and that this computer has an AMS route to the "
       "PLC."},
      {"link code", [](Response& r) { r.result = 0x745; }, kCodeTimeout, "The PLC timed out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.Timeout = 200ms});
    std::atomic<bool> once{false};
    rig.dev.SetScript([&](const Request& req) -> std::optional<Response> {
      // Connecting and the handle look-up go through, since the script waits for a read. The
      // exchange is reached only for reads, and after the first one the device behaves again.
      if (req.header.command != wire::kCmdRead || once.exchange(true)) return std::nullopt;
      Response r;
      c.answer(r);
      return r;
    });
    const std::vector<Item> one = {item("MAIN.x", "INT32")};
    auto r = rig.d->ReadItems(bg, one);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.err()), c.code);
    EXPECT_EQ(message(r.err()), c.msg);
    const Health h = rig.d->Health();
    EXPECT_FALSE(h.Connected);
    EXPECT_EQ(h.ErrorCount, 1);
    // Health keeps the same code that the call returned.
    EXPECT_EQ(h.ErrorCode, c.code);
    // The link was closed: the next call dials again and succeeds.
    ASSERT_TRUE(rig.d->ReadItems(bg, one));
    EXPECT_EQ(rig.dev.Connections(), 2);
  }
}

TEST(AdsDriver, DialFailuresAndFrameRules) {
  struct Case {
    platform::netx::NetFault fault;
    std::string text;
    std::string_view code;
    std::string msg;
  };
  const Case cases[] = {
      {platform::netx::NetFault::Unreachable, "dial tcp 192.168.1.20:48898: No route to host",
       kCodeHostUnreachable, "The PLC cannot be reached on the network."},
      {platform::netx::NetFault::Refused, "dial tcp 192.168.1.20:48898: Connection refused",
       kCodeConnectionRefused,
       "The connection was refused. Check the port (48898) and that TwinCAT is running."},
      {platform::netx::NetFault::Closed, "read tcp 192.168.1.20:48898: Connection reset by peer",
       kCodeConnectionRefused,
       "The PLC closed the connection. Add an AMS route for this computer in TwinCAT, and check "
       "the source AMS Net ID."},
      {platform::netx::NetFault::Timeout, "i/o timeout", kCodeTimeout,
       "No reply from the PLC. Check the address, the AMS Net ID and that this computer has an "
       "AMS route to the PLC."},
      {platform::netx::NetFault::NoSuchHost, "lookup plc: no such host", kCodeHostUnreachable,
       "The PLC cannot be reached on the network."},
      {platform::netx::NetFault::Other, "something odd", kCodeUnknown, "ADS: something odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Port 0 and a negative timeout stand for unset values, so the defaults are what the dial must
    // show further down.
    Rig rig({.Port = 0, .Timeout = -1s});
    rig.dials.FailWith(c.fault, c.text);
    // All three addresses are bad, yet the result is the dial failure: the driver connects before
    // it looks at any item.
    const std::vector<Item> bad = {item("1", "INT32"), item("", "INT32"), item("a..b", "INT32")};
    // The second round shows that each failed dial is counted and that the driver tries again.
    for (int64_t n = 1; n <= 2; ++n) {
      auto r = rig.d->ReadItems(bg, bad);
      ASSERT_FALSE(r);
      EXPECT_EQ(CodeOf(r.err()), c.code);
      EXPECT_EQ(message(r.err()), c.msg);
      EXPECT_EQ(rig.d->Health().ErrorCount, n);
    }
    ASSERT_FALSE(rig.dials.Dials().empty());
    EXPECT_EQ(rig.dials.Dials()[0].Addr, "192.168.1.20:48898");
    EXPECT_EQ(rig.dials.Dials()[0].Limit, 6s);
  }

  // An IPv6 host gives no Net ID to derive, so the setting is required here.
  Rig v6({.Host = "fe80::1", .Settings = {{"amsNetId", "10.0.0.1.1.1"}}});
  const Health fresh = v6.d->Health();
  EXPECT_EQ(message(v6.d->ReadRange(bg, {}).err()), "The driver does not support this operation.");
  EXPECT_EQ(CodeOf(v6.d->WriteRange(bg, {})), kCodeNotSupported);
  EXPECT_EQ(CodeOf(v6.d->WriteMasked(bg, 0, 0, 0)), kCodeNotSupported);
  // Range operations are refused without a connection, so health is still that of a new driver.
  EXPECT_EQ(v6.d->Health(), fresh);
  // An empty list still connects and counts as a success, which makes it usable as a test of the
  // link.
  auto r = v6.d->ReadItems(bg, {});
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_TRUE(r->empty());
  EXPECT_NE(v6.d->Health().LastSuccess, core::WallTime{});
  // The IPv6 address needs brackets, or its colons would run into the port.
  EXPECT_EQ(v6.dials.Dials()[0].Addr, "[fe80::1]:48898");
  EXPECT_EQ(NetIDText(v6.dev.Requests()[0].header.target), "10.0.0.1.1.1");
}

TEST(AdsDriver, Browse) {
  Rig rig;
  // An array is left out of the result, while the lower-case "uint" below is understood as UINT16.
  rig.dev.AddSymbol("GVL.arr", "ARRAY [0..9] OF INT", std::vector<uint8_t>(20));
  rig.dev.AddSymbol("GVL.Zed", "uint", {0, 0});
  auto r = rig.d->Browse(bg, "ignored");
  ASSERT_TRUE(r) << r.err().Text();
  std::vector<std::string> names;
  for (const auto& n : *r) names.push_back(n.Address);
  // Sorted by name, not in the order the symbols were added.
  EXPECT_EQ(names,
            (std::vector<std::string>{"GVL.Zed", "MAIN.flag", "MAIN.text", "MAIN.x", "MAIN.y"}));
  EXPECT_EQ((*r)[0].DataType, "UINT16");
  EXPECT_EQ((*r)[2].DataType, "STRING");
  EXPECT_EQ((*r)[2].StringLength, 80);
  EXPECT_TRUE((*r)[2].Writable);
  // Byte 8 of a read request is its length: the upload info is asked for as 8 bytes.
  EXPECT_EQ(wire::U32(rig.dev.Requests(wire::kCmdRead, wire::kGroupUploadInfo)[0].data, 8), 8u);

  rig.dev.SetScript([](const Request& req) -> std::optional<Response> {
    // Only the table itself is refused; the info request before it is answered as usual.
    if (req.header.command == wire::kCmdRead && req.Group() == wire::kGroupUpload) {
      Response res;
      res.result = 0x702;
      return res;
    }
    return std::nullopt;
  });
  r = rig.d->Browse(bg, "");
  EXPECT_EQ(message(r.err()), "The PLC refused the address.");
  // A refused browse is an answer from the PLC, so it is not counted as a link failure.
  EXPECT_EQ(rig.d->Health().ErrorCount, 0);
}

}  // namespace
}  // namespace kel::driver::ads
