// The client against the scripted CPU on 127.0.0.1: connection set-up, packing of the
// jobs on the wire, and the failure texts that callers match.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/s7/client.hpp"
#include "internal/platform/s7/errors.hpp"
#include "internal/platform/s7/testing/cpu.hpp"

namespace kel::platform::s7 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing::ScriptedCPU;

// Runs a Client against a ScriptedCPU and checks both ends: the entries and errors the client
// hands back, and the requests and memory the CPU recorded. Each scenario builds its own Fixture,
// scripts the CPU, calls Connect and then issues MultiRead or MultiWrite, whose results land in
// the entries passed in. A job can fail as a whole through the returned error, or for a single
// item through that entry's error and fault, and the tests keep the two apart.
const core::Context kBg;

Entry bytesAt(uint16_t db, uint32_t start, uint16_t amount) {
  Entry e;
  e.db = db;
  e.start = start;
  e.amount = amount;
  return e;
}

// cpu must stay declared before client: members are built in this order, and the client takes its
// address from cpu.Addr().
struct Fixture {
  ScriptedCPU cpu;
  Client client;
  Fixture() : client(cpu.Addr(), 0, 1) {
    client.SetTimeout(2s);
    // DB 1 holds 40 zero bytes, then byte 6 becomes 1 and bytes 8 and 9 become 0x05DC. The order
    // matters, as the zeros would otherwise cover the values. DB 2 is not set up, so an item there
    // is missing.
    cpu.Set(kAreaDB, 1, 0, Bytes(40));
    cpu.Set(kAreaDB, 1, 6, Bytes{0x01, 0, 0x05, 0xDC});
  }
};

TEST(S7Client, ConnectsNegotiatesAndReadsAndWrites) {
  Fixture f;
  f.cpu.SetPDU(240);
  // The client proposes 960 and the CPU grants 240; the granted value is the one that counts
  // afterwards.
  f.client.SetRequestedPDU(960);
  ASSERT_FALSE(f.client.Connect(kBg));
  EXPECT_EQ(f.client.PDULength(), 240);
  ASSERT_EQ(f.cpu.Requests().size(), 1u);
  EXPECT_EQ(f.cpu.Requests()[0].proposedPDU, 960);

  Entry bit = bytesAt(1, 6, 1);
  bit.transport = kTransportBit;
  bit.bit = 0;
  // Two good items sit beside two bad ones: 2 bytes from 39 would need byte 40 of a 40-byte block,
  // and DB 2 does not exist. The call itself still succeeds.
  std::vector<Entry> es = {bytesAt(1, 8, 2), bit, bytesAt(1, 39, 2), bytesAt(2, 0, 1)};
  ASSERT_FALSE(f.client.MultiRead(kBg, es));
  EXPECT_EQ(es[0].data, (Bytes{0x05, 0xDC}));
  EXPECT_EQ(es[0].error, "");
  EXPECT_EQ(es[1].data, Bytes{1});
  EXPECT_EQ(es[2].error, "CPU : Address out of range");
  EXPECT_EQ(es[3].error, "CPU : Item not available");
  // A successful entry also carries Other, so success shows in the empty error and not in the
  // fault.
  EXPECT_EQ(es[0].fault, Fault::Other);
  EXPECT_EQ(es[2].fault, Fault::NoData);
  EXPECT_EQ(es[3].fault, Fault::NoData);
  const auto reads = f.cpu.Reads();
  ASSERT_EQ(reads.size(), 1u);
  // Addresses on the wire count bits: byte 6, bit 0 gives 48 and byte 8 gives 64.
  EXPECT_EQ(reads[0].items[1], (ItemSpec{kTransportBit, 1, 1, kAreaDB, 6 * 8}));
  EXPECT_EQ(reads[0].items[0], (ItemSpec{kTransportByte, 2, 1, kAreaDB, 8 * 8}));

  std::vector<Entry> w = {bytesAt(1, 8, 2)};
  w[0].data = {0x07, 0xD0};
  ASSERT_FALSE(f.client.MultiWrite(kBg, w));
  EXPECT_EQ(w[0].error, "");
  EXPECT_EQ(f.cpu.Get(kAreaDB, 1, 8, 2), (Bytes{0x07, 0xD0}));
  Entry setBit = bytesAt(1, 6, 1);
  setBit.transport = kTransportBit;
  setBit.bit = 3;
  setBit.data = {1};
  std::vector<Entry> wb = {setBit};
  ASSERT_FALSE(f.client.MultiWrite(kBg, wb));
  // Byte 6 held 0x01 and bit 3 adds 0x08, so 0x09 shows that the bit write left bit 0 alone.
  EXPECT_EQ(f.cpu.Get(kAreaDB, 1, 6, 1), Bytes{0x09});
  EXPECT_EQ(f.cpu.Connections(), 1);
}

TEST(S7Client, FailureTexts) {
  struct Case {
    std::string name;
    std::function<void(ScriptedCPU&)> script;
    bool failConnect;
    std::string text;  // the start of the failure's text
    Fault fault;       // its kind; the transport's own faults have none
  };
  const Case cases[] = {
      {"refused ISO connection", [](ScriptedCPU& c) { c.RefuseConnect(true); }, true,
       "errIsoConnect", Fault::IsoConnect},
      {"refused setup", [](ScriptedCPU& c) { c.RefuseSetup(true); }, true,
       "CLI : Error in PDU negotiation", Fault::Negotiate},
      {"protection", [](ScriptedCPU& c) { c.RefuseJobs(0x81, 0x04); }, false,
       "CPU : Function not authorized for current protection level", Fault::NotAuthorized},
      {"other refusal", [](ScriptedCPU& c) { c.RefuseJobs(0x84, 0x01); }, false,
       "CPU : Error on service processing", Fault::Other},
      {"cut reply", [](ScriptedCPU& c) { c.CutNextReply(); }, false,
       "ISO : connection closed by the PLC: unexpected EOF", Fault::Closed},
      {"silence", [](ScriptedCPU& c) { c.SetSilent(true); }, false, "i/o timeout", Fault::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new CPU and client for each case keep one script from leaking into the next.
    Fixture f;
    // Only the silent CPU needs the time-out to pass; the others answer at once, so a
    // loaded machine must not turn their answer into a time-out.
    f.client.SetTimeout(10s);
    c.script(f.cpu);
    Err e = f.client.Connect(kBg);
    if (!c.failConnect) {
      ASSERT_FALSE(e) << e.Text();
      // Shortened after Connect, which runs under the long time-out; the read alone is left to run
      // out of time.
      if (c.text == "i/o timeout") f.client.SetTimeout(300ms);
      std::vector<Entry> es = {bytesAt(1, 0, 2)};
      e = f.client.MultiRead(kBg, es);
    }
    ASSERT_TRUE(e);
    // Compares the start alone, because a wrapped cause may follow the fixed text.
    EXPECT_EQ(e.Text().substr(0, c.text.size()), c.text) << e.Text();
    EXPECT_EQ(FaultOf(e), c.fault) << e.Text();
  }
}

TEST(S7Client, RequestsThatDoNotFitAndClosedConnections) {
  Fixture f;
  f.cpu.SetPDU(240);
  ASSERT_FALSE(f.client.Connect(kBg));
  std::vector<Entry> nineteen(19, bytesAt(1, 0, 1));
  Err e = f.client.MultiRead(kBg, nineteen);  // 19 + 12 * 19 = 247 > 240
  EXPECT_EQ(e.Text(), "CPU : total data exceeds the PDU size");
  std::vector<Entry> big = {bytesAt(1, 0, 206)};
  big[0].data = Bytes(206);  // 35 + 206 = 241
  EXPECT_EQ(f.client.MultiWrite(kBg, big).Text(), "CPU : total data exceeds the PDU size");
  // 35 + 205 = 240 fills the PDU exactly and must pass, on the same connection as the two refused
  // jobs. The block is grown so that the whole write lies inside it.
  big[0].data = Bytes(205);
  f.cpu.Set(kAreaDB, 1, 0, Bytes(205));
  EXPECT_FALSE(f.client.MultiWrite(kBg, big));
  // The CPU saw no read job, so the 19-item request was refused before it was sent.
  EXPECT_TRUE(f.cpu.Reads().empty());

  ASSERT_FALSE(f.client.Close());
  std::vector<Entry> one = {bytesAt(1, 0, 1)};
  e = f.client.MultiRead(kBg, one);
  EXPECT_EQ(e.Text(), "Connection to address " + f.cpu.Addr() + " is null");
  EXPECT_EQ(FaultOf(e), Fault::Closed);

  // A connection the CPU closes fails its next request as closed, and the one after
  // finds no connection until Connect runs again.
  ASSERT_FALSE(f.client.Connect(kBg));
  f.cpu.DropConnections();
  e = f.client.MultiRead(kBg, one);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("closed"), std::string::npos) << e.Text();
  EXPECT_FALSE(f.client.Connected());
  ASSERT_FALSE(f.client.Connect(kBg));
  EXPECT_FALSE(f.client.MultiRead(kBg, one));
}

TEST(S7Client, CancelledContextEndsTheWait) {
  Fixture f;
  ASSERT_FALSE(f.client.Connect(kBg));
  f.cpu.SetSilent(true);
  f.client.SetTimeout(10s);
  // The context's 100 ms lie far below the client's 10 s, so an end within 5 s shows that the
  // context stopped the wait.
  auto [ctx, cancel] = core::WithTimeout(kBg, 100ms);
  std::vector<Entry> one = {bytesAt(1, 0, 1)};
  const auto start = std::chrono::steady_clock::now();
  Err e = f.client.MultiRead(ctx, one);
  cancel();
  EXPECT_TRUE(Is(e, core::DeadlineExceeded())) << e.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kel::platform::s7
