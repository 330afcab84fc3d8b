// Settings, addresses, data sizes, the symbol table and the ADS code table: pure
// functions, one table each.
#include <gtest/gtest.h>

#include "internal/driver/ads/ads.hpp"
#include "internal/platform/ads/wire.hpp"

namespace kel::driver::ads {

namespace wire = platform::ads;
namespace {

// Pins down the parts of the ADS driver that need no connection: how New turns settings into
// addresses, which symbol names and data types pass, how an uploaded symbol table becomes browse
// nodes, and which code and sentence an ADS error gets. Most of the tests walk a table of inputs
// and expected results. The symbol table test builds its own bytes with a small helper, then
// breaks single bytes of an entry to reach the edge cases. The wording of the refusals is compared
// too, so a changed sentence shows up here.
TEST(AdsConfig, Settings) {
  // The defaults cut the rows short: a row with an empty err and no port expects 851, and target
  // is left out where New is to refuse.
  struct Case {
    std::string host;
    std::map<std::string, std::string> settings;
    std::string err;  // empty: accepted
    std::string target = {};
    uint16_t port = 851;
  };
  const std::string netIDHelp = " is not an AMS Net ID: use six numbers, e.g. 192.168.1.20.1.1";
  const Case cases[] = {
      {"192.168.1.20", {}, "", "192.168.1.20.1.1"},
      {"::ffff:10.1.2.3", {}, "", "10.1.2.3.1.1"},
      {"plc.local", {}, "enter the PLC's AMS Net ID, e.g. 192.168.1.20.1.1"},
      {"fe80::1", {}, "enter the PLC's AMS Net ID, e.g. 192.168.1.20.1.1"},
      {"plc.local", {{"amsNetId", " 5.6.7.8.1.1 "}, {"amsPort", " 801 "}}, "", "5.6.7.8.1.1", 801},
      {"plc.local", {{"amsNetId", "  "}}, "enter the PLC's AMS Net ID, e.g. 192.168.1.20.1.1"},
      {"192.168.1.20", {{"amsPort", "0"}}, "the AMS port must be 1 to 65535"},
      {"192.168.1.20", {{"amsPort", "65536"}}, "the AMS port must be 1 to 65535"},
      {"192.168.1.20", {{"amsPort", "85x"}}, "the AMS port must be 1 to 65535"},
      {"192.168.1.20", {{"amsPort", "65535"}}, "", "192.168.1.20.1.1", 65535},
      {"192.168.1.20", {{"amsNetId", "192.168.1.20.1.256"}}, "\"192.168.1.20.1.256\"" + netIDHelp},
      {"192.168.1.20", {{"amsNetId", "192.168.1.20.1"}}, "\"192.168.1.20.1\"" + netIDHelp},
      {"192.168.1.20", {{"amsNetId", "1.2.3.4.5.6.7"}}, "\"1.2.3.4.5.6.7\"" + netIDHelp},
      {"192.168.1.20", {{"amsNetId", "1.2..4.5.6"}}, "\"1.2..4.5.6\"" + netIDHelp},
      {"192.168.1.20", {{"sourceNetId", "x"}}, "\"x\"" + netIDHelp},
      // The port is read first, then the target, then the source.
      {"plc.local", {{"amsPort", "0"}, {"sourceNetId", "x"}}, "the AMS port must be 1 to 65535"},
      {"plc.local", {{"sourceNetId", "x"}}, "enter the PLC's AMS Net ID, e.g. 192.168.1.20.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + (c.settings.empty() ? "" : c.settings.begin()->second));
    auto d = New({.Protocol = "ads", .Host = c.host, .Settings = c.settings});
    if (!c.err.empty()) {
      // ASSERT here because err() is read next, and a driver that was accepted has none to show.
      ASSERT_FALSE(d);
      EXPECT_EQ(d.err().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(d) << d.err().Text();
    EXPECT_EQ(NetIDText((*d)->Target()), c.target);
    EXPECT_EQ((*d)->TargetPort(), c.port);
    // No row sets a TCP port, so this is the default that New fills in, a separate number from the
    // AMS port above.
    EXPECT_EQ((*d)->Config().Port, 48898);
  }

  // Each refusal names its setting, for the machine form.
  const std::pair<std::map<std::string, std::string>, std::string> named[] = {
      {{{"amsPort", "0"}}, "amsPort"},
      {{{"amsNetId", "1.2"}}, "amsNetId"},
      {{{"sourceNetId", "x"}}, "sourceNetId"},
  };
  // The host alone would yield a valid target here, so the one bad setting is the sole cause of
  // each refusal.
  for (const auto& [settings, setting] : named) {
    auto d = New({.Protocol = "ads", .Host = "192.168.1.20", .Settings = settings});
    ASSERT_FALSE(d) << setting;
    const auto* se = As<driver::SettingError>(d.err());
    ASSERT_TRUE(se) << d.err().Text();
    EXPECT_EQ(se->Setting, setting);
  }

  // Source ports run on from one process-wide counter within 0x8000..0xBFFF.
  auto a = New({.Host = "10.0.0.1"}), b = New({.Host = "10.0.0.1"});
  ASSERT_TRUE(a && b);
  // The two drivers are created in order by one declaration with no other New between them, which
  // is what makes the difference exactly 1.
  EXPECT_EQ((*b)->SourcePort(), (*a)->SourcePort() + 1);
  EXPECT_GE((*a)->SourcePort(), 0x8000);
  EXPECT_LT((*a)->SourcePort(), 0xC000);
}

TEST(AdsConfig, SymbolsAndSizes) {
  // Parse returns an empty Err for a good name, hence EXPECT_FALSE. A leading dot, several indexes
  // and blanks around the name all pass, but a blank inside the name does not.
  for (const char* ok :
       {"MAIN.speed", "GVL.values[3]", ".GVL.x", "a.b[1,2][0].c_d", "_x9", "  MAIN.speed  "})
    EXPECT_FALSE(Parse(ok)) << ok;
  for (const char* bad : {"", "1abc", "MAIN.", "MAIN..x", "x[]", "x[a]", "x[1,]", "MAIN speed",
                          "MAIN.speed\n.x", "x$"}) {
    kel::Err e = Parse(bad);
    ASSERT_TRUE(e) << bad;
    // Only the tail is searched for, since the message begins with the refused text, which differs
    // in each row.
    EXPECT_NE(e.Text().find(" is not a PLC symbol: use the name in TwinCAT, e.g. MAIN.speed or "
                            "GVL.values[3]"),
              std::string::npos);
  }

  struct Size {
    const char* type;
    int64_t len;
    int64_t bytes;  // -1: refused
  };
  // A STRING needs one byte more than its length for the closing zero, so length 80 gives 81. The
  // other accepted types have a fixed size and are listed with length 0.
  for (const Size& s :
       {Size{"BOOL", 0, 1}, Size{"INT16", 0, 2}, Size{"UINT16", 0, 2}, Size{"FLOAT32", 0, 4},
        Size{"UINT32", 0, 4}, Size{"INT64", 0, 8}, Size{"FLOAT64", 0, 8}, Size{"STRING", 80, 81},
        Size{"WSTRING", 10, -1}, Size{"DATETIME", 0, -1}, Size{"INT8", 0, -1}}) {
    auto n = DataSize({"MAIN.x", decode::DataType(s.type), s.len});
    if (s.bytes < 0) {
      ASSERT_FALSE(n) << s.type;
      EXPECT_EQ(n.err().Text(), std::string("data type ") + s.type + " is not supported for ADS");
    } else {
      ASSERT_TRUE(n) << s.type;
      EXPECT_EQ(*n, s.bytes) << s.type;
    }
  }
}

// Builds one entry of the upload table: a fixed part of 30 bytes (six 32-bit and three 16-bit
// fields), then name, type and an empty comment, each closed by a zero. "MAIN.x" with "INT" gives
// 30 + 6 + 1 + 3 + 2 = 42 bytes. A positive lengthDelta raises the stated length and adds as many
// filler bytes, so the entry stays consistent.
std::vector<uint8_t> entry(const std::string& name, const std::string& type, uint32_t size,
                           int lengthDelta = 0) {
  std::vector<uint8_t> e;
  wire::PutU32(e, static_cast<uint32_t>(30 + name.size() + 1 + type.size() + 2 + lengthDelta));
  wire::PutU32(e, 0x4040);
  wire::PutU32(e, 0);
  wire::PutU32(e, size);
  wire::PutU32(e, 0);
  wire::PutU32(e, 0);
  wire::PutU16(e, static_cast<uint16_t>(name.size()));
  wire::PutU16(e, static_cast<uint16_t>(type.size()));
  // The comment length is zero, yet its closing zero byte is still written below, which is why the
  // length counts 2 after the type.
  wire::PutU16(e, 0);
  e.insert(e.end(), name.begin(), name.end());
  e.push_back(0);
  e.insert(e.end(), type.begin(), type.end());
  e.push_back(0);
  e.push_back(0);
  for (int i = 0; i < lengthDelta; ++i) e.push_back(0xEE);
  return e;
}

TEST(AdsConfig, SymbolTable) {
  std::vector<uint8_t> t;
  auto add = [&](std::vector<uint8_t> e) { t.insert(t.end(), e.begin(), e.end()); };
  add(entry("MAIN.text", "STRING(80)", 81));
  add(entry("MAIN.arr", "ARRAY [0..9] OF INT", 20));
  add(entry("MAIN.big", "STRING(300)", 301, 5));  // a longer entry: moved on by its length
  add(entry("MAIN.tiny", "string", 1));
  add(entry("MAIN.b", "lreal", 8));
  add(entry("Main.A", "BOOL", 1));
  // This entry, the array and "3bad" must be missing from the result: two have types that are not
  // offered, one has a name that is no symbol.
  add(entry("MAIN.w", "WSTRING(4)", 10));
  add(entry("3bad", "INT", 2));
  auto nodes = ParseSymbols(t);
  struct Want {
    const char* addr;
    const char* type;
    int64_t len;
  };
  // Nodes come back sorted by byte value, not in table order, so "MAIN.w" would sort before
  // "Main.A". The string lengths fit the size less one, with 250 as the ceiling: 81 gives 80, 301
  // gives 250 and 1 gives 0.
  const Want want[] = {{"MAIN.b", "FLOAT64", 0},
                       {"MAIN.big", "STRING", 250},
                       {"MAIN.text", "STRING", 80},
                       {"MAIN.tiny", "STRING", 0},
                       {"Main.A", "BOOL", 0}};
  // Must be an ASSERT, because the loop indexes want by the number of nodes.
  ASSERT_EQ(nodes.size(), std::size(want));
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].Address, want[i].addr);
    EXPECT_EQ(nodes[i].Name, want[i].addr);
    EXPECT_EQ(nodes[i].DataType, want[i].type) << want[i].addr;
    EXPECT_EQ(nodes[i].StringLength, want[i].len) << want[i].addr;
    EXPECT_TRUE(nodes[i].Writable);
    EXPECT_FALSE(nodes[i].Folder);
  }

  // An entry length below 30 or past the end stops the walk; a too short entry is skipped.
  auto cut = entry("MAIN.x", "INT", 2);
  // The length is little-endian, so byte 0 is its low byte: 42 becomes 29, one short of the fixed
  // part.
  cut[0] = 29;
  EXPECT_TRUE(ParseSymbols(cut).empty());
  auto past = entry("MAIN.x", "INT", 2);
  // Now the entry claims 43 bytes while the table holds 42.
  past[0] += 1;
  EXPECT_TRUE(ParseSymbols(past).empty());
  auto shortEntry = entry("MAIN.x", "INT", 2);
  // Byte 24 is the low byte of the name length. A name of 40 cannot fit after the 30 fixed bytes
  // of a 42-byte entry, but the entry length itself is still right, so the walk can step to
  // MAIN.y.
  shortEntry[24] = 40;  // name length beyond the entry
  auto rest = entry("MAIN.y", "INT", 2);
  shortEntry.insert(shortEntry.end(), rest.begin(), rest.end());
  ASSERT_EQ(ParseSymbols(shortEntry).size(), 1u);
  EXPECT_EQ(ParseSymbols(shortEntry)[0].Address, "MAIN.y");
}

TEST(AdsConfig, CodeTable) {
  struct Case {
    uint32_t code;
    std::string_view driverCode;
    std::string sentence;
  };
  const Case cases[] = {
      {0x6, kCodeHostUnreachable,
       "Nothing listens on that AMS port. Check the port: 851 is the first PLC of TwinCAT 3, 801 "
       "of TwinCAT 2."},
      {0x12, kCodeDeviceFailure, "The AMS port is closed: the PLC program may not be running."},
      {0x701, kCodeNotSupported, "The PLC does not offer this ADS service."},
      {0x703, kCodeIllegalDataAddress, "The PLC refused the address."},
      {0x705, kCodeIllegalDataValue,
       "The size does not match the PLC: check the tag's data type or length."},
      {0x706, kCodeIllegalDataValue, "The PLC refused the value."},
      {0x712, kCodeDeviceBusy, "The PLC is not ready: it may be stopped or in config mode."},
      {0x711, kCodeDeviceBusy, "The PLC program has changed: the symbol must be looked up again."},
      {0xBEEF, kCodeDeviceFailure, "The PLC answered with ADS error 0xBEEF."},
  };
  // Each code is wrapped with and without a symbol name: the name only adds a "GVL.x: " prefix. An
  // unlisted code such as 0xBEEF falls back to a sentence that shows the number.
  for (const Case& c : cases) {
    kel::Err e = Wrapped(c.code, "GVL.x");
    const auto* de = As<Error>(e);
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(de->Code, c.driverCode);
    EXPECT_EQ(de->Message, "GVL.x: " + c.sentence);
    EXPECT_EQ(As<Error>(Wrapped(c.code))->Message, c.sentence);
    uint32_t code = 0;
    // The raw code must stay readable through the wrapped error, not just its sentence.
    ASSERT_TRUE(wire::AdsCodeOf(e, &code));
    EXPECT_EQ(code, c.code);
  }
  EXPECT_EQ(wire::NewAdsError(0x70a).Text(), "ADS error 0x70A");
  // Link codes make the driver give up the connection, while others such as 0x710 are answers to a
  // single request and leave it open.
  for (uint32_t c : {0x6u, 0x7u, 0x12u, 0x745u}) EXPECT_TRUE(wire::IsLinkCode(c));
  EXPECT_FALSE(wire::IsLinkCode(0x710));
}

}  // namespace
}  // namespace kel::driver::ads
