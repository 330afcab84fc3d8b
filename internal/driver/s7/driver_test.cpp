// The S7 driver against the scripted CPU on 127.0.0.1: packing, STRING lengths,
// conversions on the wire, failures and the health record.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/testing/context.hpp"
#include "internal/driver/itemframe_testing.hpp"
#include "internal/driver/s7/s7.hpp"
#include "internal/driver/testing/items.hpp"
#include "internal/platform/s7/testing/cpu.hpp"

namespace kel::driver::s7 {
namespace {

using namespace std::chrono_literals;
using kel::driver::testing::item;
using Bytes = std::vector<uint8_t>;
namespace ps7 = platform::s7;
using ps7::testing::ScriptedCPU;

using kel::testing::kBg;

// Runs the driver end to end against a scripted CPU and checks both what a call returns and which
// requests reached the wire. A Plc joins CPU, dial recorder, manual clock and driver, and most
// cases build a fresh one, so connections, learned STRING lengths and health counts start from
// zero. Results come back by item index as words or an error; small helpers turn these into
// values, codes and sentences to compare. Several cases connect before they make the CPU
// misbehave, so that the fault hits the request and not the handshake.
decode::Value valueOf(const Item& it, const ItemValue& v) {
  auto r = FromWords(it, v.Words);
  return r ? *r : decode::Value();
}

// No error gives an empty string, so a comparison with an expected code fails with readable
// output.
std::string codeOf(const kel::Err& e) { return e ? CodeOf(e) : ""; }
// Falls back to the full text when the error holds no driver Error, so an unmapped error shows up
// in the mismatch.
std::string messageOf(const kel::Err& e) {
  const Error* d = As<Error>(e);
  return d ? d->Message : e.Text();
}

// One driver wired to its own CPU. Members are destroyed in reverse order, so the driver goes
// first, before the clock, the dial recorder and the CPU it was set up with.
struct Plc {
  ScriptedCPU cpu;
  testing::DialRecorder dial;
  core::ManualClock clock;
  std::unique_ptr<Driver> d;

  explicit Plc(uint16_t pdu = 240, MachineConfig cfg = {"s7", "plc.example", 0, 0, 1s, {}}) {
    cpu.SetPDU(pdu);
    // DB1 ends at byte 63, which makes DBW64 the first word past its end.
    Bytes db1(64);
    // DBW8 is big-endian: 0x05DC is 5 * 256 + 220 = 1500.
    db1[8] = 0x05;
    db1[9] = 0xDC;
    db1[20] = 20;  // STRING[20] holding "hello"
    db1[21] = 5;
    // The text starts at 22, after the maximum and current length bytes; the other 15 characters
    // stay zero.
    for (int i = 0; i < 5; ++i) db1[22 + i] = static_cast<uint8_t>("hello"[i]);
    cpu.Set(ps7::kAreaDB, 1, 0, db1);
    cpu.Set(ps7::kAreaFlags, 0, 0, Bytes(16));
    // The configured host is never contacted: the connection goes to the scripted CPU, while the
    // recorder keeps the address the driver asked for.
    dial.RedirectTo(cpu.Addr());
    d = std::make_unique<Driver>(cfg, clock);
    d->SetDial(dial.Func());
  }
};

TEST(S7Driver, SettingsDefaultsAndTarget) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::string host;
    int rack, slot;
    std::string target;
  };
  // Missing settings give rack 0 and slot 1. Text that is not a plain number, even " 1" with its
  // leading space, falls back to the same defaults, while -2 and 40 pass without a range check. An
  // IPv6 host gets brackets before the port is added.
  const Case cases[] = {
      {{}, "plc.example", 0, 1, "plc.example:102"},
      {{{"rack", "1"}, {"slot", "3"}}, "10.0.0.5", 1, 3, "10.0.0.5:102"},
      {{{"rack", " 1"}, {"slot", "x"}}, "fe80::1", 0, 1, "[fe80::1]:102"},
      {{{"rack", "-2"}, {"slot", "40"}}, "h", -2, 40, "h:102"},
  };
  for (const Case& c : cases) {
    // Port 0 and a time-out of 0s ask for the defaults, seen below as port 102 and a limit of 1s.
    Plc p(240, MachineConfig{"s7", c.host, 0, 0, 0s, c.settings});
    EXPECT_EQ(p.d->Rack(), c.rack);
    EXPECT_EQ(p.d->Slot(), c.slot);
    ASSERT_FALSE(p.d->Connect(kBg));
    ASSERT_EQ(p.dial.Dials().size(), 1u);
    EXPECT_EQ(p.dial.Dials()[0].Addr, c.target);
    EXPECT_EQ(p.dial.Dials()[0].Limit, 1s);  // the client's dial: the time-out itself
  }
  driver::Registry reg;
  ASSERT_FALSE(Register(reg));
  EXPECT_TRUE(reg.Available("s7"));
  // The block number is checked when the address is parsed, without a connection. Lower case and a
  // leading % are accepted.
  EXPECT_EQ(reg.ParseItem("s7", "DB0.DBW0").Text(), "data block numbers start at 1");
  EXPECT_FALSE(reg.ParseItem("s7", "%mw20"));
}

TEST(S7Driver, PacksEntriesIntoJobsThatFitThePDU) {
  // A chunk is entry index, offset and length. With a PDU of 240 one chunk carries at most 210
  // bytes, so 500 bytes split into 210 + 210 + 80.
  const int64_t big[] = {500};
  auto jobs = planReads(big, 240);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0], (std::vector<Chunk>{{0, 0, 210}}));
  EXPECT_EQ(jobs[1], (std::vector<Chunk>{{0, 210, 210}}));
  EXPECT_EQ(jobs[2], (std::vector<Chunk>{{0, 420, 80}}));
  // An entry of length 0 gets no chunk. The others share one job and keep their original indexes 1
  // and 2, by which the replies find their way back.
  const int64_t mixed[] = {0, 4, 1};
  jobs = planReads(mixed, 240);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], (std::vector<Chunk>{{1, 0, 4}, {2, 0, 1}}));

  Plc p;
  std::vector<Item> words;
  // Addresses repeat after 20 items, so items 4 and 24 both name DBW8. Repeats are not merged: 18
  // + 12 entries go out for 30 items.
  for (int i = 0; i < 30; ++i)
    words.push_back(item("DB1.DBW" + std::to_string(2 * (i % 20)), "INT16"));
  auto r = p.d->ReadItems(kBg, words);
  ASSERT_TRUE(r) << r.err().Text();
  const auto reads = p.cpu.Reads();
  ASSERT_EQ(reads.size(), 2u);
  // The frame has 19 fixed bytes and 12 for each entry: 19 + 18 * 12 = 235. A nineteenth entry
  // would make it 247, past 240.
  EXPECT_EQ(reads[0].items.size(), 18u);
  EXPECT_EQ(reads[0].frameSize, 235u);
  EXPECT_EQ(reads[1].items.size(), 12u);
  EXPECT_EQ(valueOf(words[4], (*r)[4]), decode::Value(int64_t{1500}));
  // Item 24 travels in the second job, so this checks that results of later jobs land at the right
  // index.
  EXPECT_EQ(valueOf(words[24], (*r)[24]), decode::Value(int64_t{1500}));
}

TEST(S7Driver, ReadsAndConvertsItemsOneByOne) {
  Plc p;
  // A single byte of 0xFF is widened by the item's type: -1 as INT16, 255 as UINT16.
  p.cpu.Set(ps7::kAreaFlags, 0, 5, Bytes{0xFF});
  // 0x7FC00000 at DBD12 is a NaN, which the driver reports as an error and not as a value;
  // 0x42480000 at DBD16 is 50.0.
  p.cpu.Set(ps7::kAreaDB, 1, 12, Bytes{0x7F, 0xC0, 0x00, 0x00, 0x42, 0x48, 0, 0});
  p.cpu.Set(ps7::kAreaDB, 1, 6, Bytes{0x01});
  // The last five items mix one good bit with four different failures: a type too wide for its
  // address, a bit number above 7, a block that does not exist, and a word just past the end of
  // DB1. None of them may fail the call or disturb its neighbours.
  const std::vector<Item> items = {
      item("MB5", "INT16"),         item("MB5", "UINT16"),      item("DB1.DBD12", "FLOAT32"),
      item("DB1.DBD16", "FLOAT32"), item("DB1.DBX6.0", "BOOL"), item("DB1.DBW0", "FLOAT32"),
      item("DB1.DBX0.8", "BOOL"),   item("DB2.DBW0", "INT16"),  item("DB1.DBW64", "INT16"),
  };
  auto r = p.d->ReadItems(kBg, items);
  ASSERT_TRUE(r) << r.err().Text();
  ASSERT_EQ(r->size(), items.size());
  EXPECT_EQ(valueOf(items[0], (*r)[0]), decode::Value(int64_t{-1}));
  EXPECT_EQ(valueOf(items[1], (*r)[1]), decode::Value(int64_t{255}));
  EXPECT_EQ(codeOf((*r)[2].Err), "ILLEGAL_DATA_VALUE");
  EXPECT_EQ(messageOf((*r)[2].Err), "not a valid number");
  EXPECT_EQ(valueOf(items[3], (*r)[3]), decode::Value(50.0));
  EXPECT_EQ(valueOf(items[4], (*r)[4]), decode::Value(true));
  EXPECT_EQ(messageOf((*r)[5].Err), "FLOAT32 needs a D address (e.g. DB1.DBD0), not W");
  EXPECT_EQ(codeOf((*r)[6].Err), "ILLEGAL_DATA_ADDRESS");
  EXPECT_EQ(messageOf((*r)[7].Err),
            "The PLC has no data at this address (CPU : Item not available). Check the DB number "
            "and offset, and that the DB is not optimized.");
  EXPECT_EQ(messageOf((*r)[8].Err),
            "The PLC has no data at this address (CPU : Address out of range). Check the DB number "
            "and offset, and that the DB is not optimized.");
  // Failures of single items in an answered read do not count as errors, and the read still moves
  // LastSuccess to the clock's time.
  const Health h = p.d->Health();
  EXPECT_TRUE(h.Connected);
  EXPECT_EQ(h.ErrorCount, 0);
  EXPECT_EQ(h.LastSuccess, p.clock.Now());
}

TEST(S7Driver, StringsAreLearnedOncePerConnection) {
  Plc p;
  // The item allows 80 characters but the PLC's STRING only 20, so the limits applied below must
  // come from the header in the PLC.
  const Item s = item("DB1.DBB20", "STRING", 80);
  // The same item appears twice. Its header is looked up once, so the first job holds two headers,
  // for DB1 and DB2, and the second job reads the text twice.
  const std::vector<Item> items = {s, item("DB2.DBB0", "STRING", 10), s};
  auto r = p.d->ReadItems(kBg, items);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(valueOf(s, (*r)[0]), decode::Value("hello"));
  EXPECT_EQ(valueOf(s, (*r)[2]), decode::Value("hello"));
  EXPECT_EQ(codeOf((*r)[1].Err), "ILLEGAL_DATA_ADDRESS");
  EXPECT_EQ(messageOf((*r)[1].Err), "The PLC has no STRING at DB2.DBB0.");
  auto reads = p.cpu.Reads();
  ASSERT_EQ(reads.size(), 2u);
  ASSERT_EQ(reads[0].items.size(), 2u);  // both headers in one job
  EXPECT_EQ(reads[0].items[0].amount, 2);
  ASSERT_EQ(reads[1].items.size(), 2u);
  EXPECT_EQ(reads[1].items[0].amount, 22);  // min(20 + 2, 80 + 2)

  p.cpu.ClearRequests();
  ASSERT_TRUE(p.d->ReadItems(kBg, std::span(&s, 1)));
  EXPECT_EQ(p.cpu.Reads().size(), 1u);  // known by now

  // The item's own limit of 80 lets 21 characters through here, which leaves the refusal to the
  // driver's check against the learned 20.
  auto words = [&](const std::string& text) { return *ToWords(s, decode::Value(text)); };
  const kel::Err tooLong = p.d->WriteItem(kBg, s, words(std::string(21, 'x')));
  EXPECT_EQ(codeOf(tooLong), "ILLEGAL_DATA_VALUE");
  EXPECT_EQ(messageOf(tooLong), "The PLC's STRING holds at most 20 characters.");
  p.cpu.ClearRequests();
  ASSERT_FALSE(p.d->WriteItem(kBg, s, words("abc")));
  // The length is already known, so the write is a single request without a look-up.
  const auto reqs = p.cpu.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].data[0].data, (Bytes{20, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(reqs[0].items[0].amount, 5);
  // Only the two length bytes and the three new characters are written. The "lo" of "hello" stays
  // in memory, and the current length of 3 is what hides it from readers.
  EXPECT_EQ(p.cpu.Get(ps7::kAreaDB, 1, 20, 7), (Bytes{20, 3, 'a', 'b', 'c', 'l', 'o'}));

  // Learned lengths last as long as the connection. The read after Close dials by itself and has
  // to fetch the header again.
  ASSERT_FALSE(p.d->Close());
  p.cpu.ClearRequests();
  r = p.d->ReadItems(kBg, std::span(&s, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(valueOf(s, (*r)[0]), decode::Value("abc"));
  reads = p.cpu.Reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].items[0].amount, 2);  // learned again
}

// A write the CPU goes silent on may have been applied; a text write whose length
// look-up goes unanswered never sent its value.
TEST(S7Driver, FailedWritesSayWhetherTheRequestLeft) {
  struct Case {
    std::string name;
    Item it;
    decode::Value v;
    bool sent;
  } cases[] = {
      {"word", item("DB1.DBW8", "INT16"), decode::Value(int64_t{7}), true},
      {"text, length unknown", item("DB1.DBB20", "STRING", 20), decode::Value("hi"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The short time-out limits how long each silent exchange holds up the test.
    Plc p(240, MachineConfig{"s7", "plc", 0, 0, 200ms, {}});
    // Connecting first makes sure that the silence meets the write and not the connection setup.
    ASSERT_FALSE(p.d->Connect(kBg));
    p.cpu.SetSilent(true);
    auto words = ToWords(c.it, c.v);
    ASSERT_TRUE(words) << words.err().Text();
    kel::Err e = p.d->WriteItem(kBg, c.it, *words);
    ASSERT_TRUE(e);
    EXPECT_EQ(codeOf(e), "TIMEOUT");
    EXPECT_EQ(RequestSent(e), c.sent);
  }
}

TEST(S7Driver, WritesBitsBytesAndWords) {
  Plc p;
  struct Case {
    Item it;
    decode::Value v;
    uint32_t byte;
    Bytes want;  // memory at byte afterwards
  };
  // The rows run in order on one CPU: the second clears the bit that the first one set. An INT16
  // of -2 at a byte address is written as the single byte 0xFE, and 2000 is 0x07D0.
  const Case cases[] = {
      {item("M0.3", "BOOL"), decode::Value(true), 0, {0x08}},
      {item("M0.3", "BOOL"), decode::Value(false), 0, {0x00}},
      {item("MB5", "INT16"), decode::Value(int64_t{-2}), 5, {0xFE}},
      {item("DB1.DBW8", "INT16"), decode::Value(int64_t{2000}), 8, {0x07, 0xD0}},
      {item("DB1.DBD12", "FLOAT32"), decode::Value(1.5), 12, {0x3F, 0xC0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.it.Address);
    auto w = ToWords(c.it, c.v);
    ASSERT_TRUE(w) << w.err().Text();
    ASSERT_FALSE(p.d->WriteItem(kBg, c.it, *w));
    const auto a = *parse(c.it.Address);
    EXPECT_EQ(p.cpu.Get(a.area, a.db, c.byte, c.want.size()), c.want);
  }
  const auto reqs = p.cpu.Requests();  // the setup, then the writes
  // The first write connects on its own, so request 0 is the setup and the five writes follow as 1
  // to 5.
  ASSERT_EQ(reqs.size(), 1 + std::size(cases));
  // Addresses on the wire count bits: M0.3 is 0 * 8 + 3 = 3.
  ASSERT_EQ(reqs[1].items[0], (ps7::ItemSpec{ps7::kTransportBit, 1, 0, ps7::kAreaFlags, 3}));
  // Successful writes leave LastSuccess at its initial value; only reads move it.
  EXPECT_EQ(p.d->Health().LastSuccess, core::WallTime{});

  // Refused before any exchange: no connection change, no health change.
  const kel::Err bad =
      p.d->WriteItem(kBg, item("DB1.DBW0", "FLOAT32"), std::vector<uint16_t>{1, 2});
  EXPECT_EQ(messageOf(bad), "FLOAT32 needs a D address (e.g. DB1.DBD0), not W");
  EXPECT_EQ(p.d->Health().ErrorCount, 0);
  // The CPU refuses an entry: answered, recorded, the connection stays.
  const kel::Err gone = p.d->WriteItem(kBg, item("DB3.DBW0", "INT16"), std::vector<uint16_t>{1});
  EXPECT_EQ(codeOf(gone), "ILLEGAL_DATA_ADDRESS");
  EXPECT_TRUE(p.d->Health().Connected);
  EXPECT_EQ(p.d->Health().ErrorCount, 1);
  EXPECT_EQ(p.cpu.Connections(), 1);
}

TEST(S7Driver, FailuresAndTheHealthRecord) {
  {
    Plc p;
    p.cpu.RefuseConnect(true);
    // The address is invalid too, yet the call fails as a whole with the connection error, so
    // connecting comes before any verdict on single items.
    auto r = p.d->ReadItems(kBg, std::vector<Item>{item("nonsense", "INT16")});
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.err()), "CONNECTION_REFUSED");
    EXPECT_EQ(messageOf(r.err()),
              "The PLC refused the S7 connection. Check rack and slot (S7-1200/1500: 0/1, "
              "S7-300: 0/2).");
    EXPECT_EQ(p.d->Health().ErrorCount, 1);
    EXPECT_FALSE(p.d->Health().Connected);
  }
  {
    // A write too large for the PDU: refused by the client, unanswered, so the
    // connection closes and the next call dials again.
    Plc p;
    // A STRING[250] takes 252 bytes with its two length bytes.
    Bytes longString(252);
    longString[0] = 250;
    p.cpu.Set(ps7::kAreaDB, 5, 0, longString);
    const Item s = item("DB5.DBB0", "STRING", 250);
    // 210 characters fit the STRING but not one write in a PDU of 240. Writes are not split the
    // way long reads are.
    const kel::Err e = p.d->WriteItem(kBg, s, *ToWords(s, decode::Value(std::string(210, 'x'))));
    EXPECT_EQ(codeOf(e), "UNKNOWN");
    EXPECT_EQ(messageOf(e), "S7 error: CPU : total data exceeds the PDU size");
    EXPECT_FALSE(p.d->Health().Connected);
    ASSERT_FALSE(p.d->Connect(kBg));
    EXPECT_EQ(p.cpu.Connections(), 2);
  }
  {
    // A job refused as a whole with an answered code marks its items; reading goes on.
    Plc p;
    p.cpu.RefuseJobs(0x81, 0x04);
    const std::vector<Item> items = {item("DB1.DBW8", "INT16")};
    auto r = p.d->ReadItems(kBg, items);
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(codeOf((*r)[0].Err), "NOT_SUPPORTED");
    EXPECT_TRUE(p.d->Health().Connected);
    EXPECT_EQ(p.d->Health().ErrorCount, 0);
  }
  {
    // Silence: TIMEOUT, closed; the next call connects again.
    Plc p(240, MachineConfig{"s7", "plc", 0, 0, 200ms, {}});
    ASSERT_FALSE(p.d->Connect(kBg));
    p.cpu.SetSilent(true);
    const std::vector<Item> items = {item("DB1.DBW8", "INT16")};
    auto r = p.d->ReadItems(kBg, items);
    ASSERT_FALSE(r);
    EXPECT_EQ(messageOf(r.err()),
              "No reply from the PLC. Check the IP address and that the CPU is reachable.");
    EXPECT_FALSE(p.d->Health().Connected);
    p.cpu.SetSilent(false);
    // The same driver recovers inside the read, without a Close or Connect from the caller.
    EXPECT_TRUE(p.d->ReadItems(kBg, items));
    EXPECT_EQ(p.cpu.Connections(), 2);
  }
  {
    // A PDU of 240 leaves 210 bytes for data, so 30 go to overhead and a PDU of 30 leaves nothing.
    Plc p(30);
    auto r = p.d->ReadItems(kBg, std::vector<Item>{item("DB1.DBW8", "INT16")});
    ASSERT_FALSE(r);
    EXPECT_EQ(messageOf(r.err()), "S7 error: the PLC's PDU of 30 bytes leaves no room for data");
  }
  {
    // The CPU closes: the next read fails as closed, the one after connects again.
    Plc p;
    const std::vector<Item> items = {item("DB1.DBW8", "INT16")};
    ASSERT_TRUE(p.d->ReadItems(kBg, items));
    p.cpu.DropConnections();
    auto r = p.d->ReadItems(kBg, items);
    ASSERT_FALSE(r);
    EXPECT_EQ(messageOf(r.err()), "The PLC closed the connection.");
    EXPECT_TRUE(p.d->ReadItems(kBg, items));
  }
}

TEST(S7Driver, NoIdleCloseAndEndedContexts) {
  Plc p;
  const std::vector<Item> items = {item("DB1.DBW8", "INT16")};
  ASSERT_TRUE(p.d->ReadItems(kBg, items));
  // Two minutes pass on the manual clock alone. The connection count of 1 shows that idle time
  // does not make the driver reconnect.
  p.clock.Advance(120s);
  auto r = p.d->ReadItems(kBg, items);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(p.cpu.Connections(), 1);
  EXPECT_EQ(p.d->Health().ErrorCount, 0);
  EXPECT_EQ(p.d->Health().LastError, "");

  auto [ctx, cancel] = core::WithCancel(kBg);
  cancel();
  r = p.d->ReadItems(ctx, items);
  ASSERT_FALSE(r);
  // An ended context comes back as the core's own Canceled, not wrapped in a driver Error, and is
  // not counted against the PLC.
  EXPECT_TRUE(Is(r.err(), core::Canceled()));
  EXPECT_FALSE(As<Error>(r.err()));
  EXPECT_EQ(p.d->Health().ErrorCount, 0);

  EXPECT_TRUE(Is(p.d->WriteMasked(kBg, 0, 0, 0), ErrNotSupported()));
}

}  // namespace
}  // namespace kel::driver::s7
