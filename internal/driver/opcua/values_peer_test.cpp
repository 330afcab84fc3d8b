// Reads, writes and browsing against the independent node-opcua server of
// test/peers/opcua/values_server.js on 127.0.0.1, tried as a new user would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "internal/core/testing/child.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/driver/opcua/opcua.hpp"

namespace kel::driver::opcua {
namespace {

using namespace std::chrono_literals;

// Counts the Read requests written on a connection (policy None: the body is plain).
class CountingConn final : public platform::netx::Conn {
 public:
  // Takes ownership of the connection but only borrows the counter, which must outlive it. The
  // tests declare the counter before the driver, so it is destroyed after it.
  CountingConn(std::unique_ptr<platform::netx::Conn> c, std::atomic<int>* reads)
      : c_(std::move(c)), reads_(reads) {}
  Err Close() override { return c_->Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  Err SetDeadline(core::SteadyTime d) override { return c_->SetDeadline(d); }
  // The header fields add up to 24 bytes, so the type id sits at offsets 24 to 27; its last two
  // bytes are little-endian, 0x0277 or 631. The size check comes first, so those bytes exist when
  // they are compared. Counting relies on each message chunk starting at the beginning of a Write
  // call.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    // MSG chunk: header 8, channel 4, token 4, sequence 8, then the type id 01 00 77 02.
    if (data.size() > 28 && std::memcmp(data.data(), "MSG", 3) == 0 && data[24] == 0x01 &&
        data[26] == 0x77 && data[27] == 0x02)
      ++*reads_;
    return c_->Write(data);
  }
  void Interrupt() override { c_->Interrupt(); }
  void ClearInterrupt() override { c_->ClearInterrupt(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<platform::netx::Conn> c_;
  std::atomic<int>* reads_;
};

struct ValuesPeer {
  std::unique_ptr<::kel::testing::Child> child;
  std::string endpoint;
  // Constructing the struct starts the server and waits until it is ready, so an endpoint is set
  // by the time a test uses it.
  ValuesPeer() {
    const std::string dir = KEL_OPCUA_PEER_DIR;
    const std::string pki = ::testing::TempDir() + "kel-opcua-values-" + std::to_string(::getpid());
    const int port = ::kel::testing::FreePort();
    child = std::make_unique<::kel::testing::Child>(
        std::vector<std::string>{"node", dir + "/values_server.js", std::to_string(port), pki});
    EXPECT_TRUE(child->Started());
    std::string line;
    // Lines other than "ready" are skipped, up to 40 of them. An empty line or an error ends the
    // wait, and the check after the loop reports it.
    for (int i = 0; i < 40 && line != "ready"; ++i) {
      line = child->ReadLine(60s);
      if (line.empty() || line.starts_with("error")) break;
    }
    EXPECT_EQ(line, "ready");
    endpoint = "opc.tcp://127.0.0.1:" + std::to_string(port);
  }
};

// One server for all tests in this file, started on first use. Its state is shared too:
// PerItemResults expects 60000 in the UInt16 node to which Writes later sends 300, so the order of
// the tests matters.
ValuesPeer& peer() {
  static ValuesPeer p;
  return p;
}

// The peer's next record of a write: node-opcua's own notices on the same output (a
// warning about RSA padding, say) are passed over.
std::string nextRecord() {
  // Gives back an empty string when no line arrives or when 20 lines pass without a record. Each
  // write the server records should be taken from the output, or the next caller gets the older
  // record.
  for (int i = 0; i < 20; ++i) {
    std::string line = peer().child->ReadLine(10s);
    if (line.empty() || line.starts_with("{")) return line;
  }
  return {};
}

// Without a counter the driver keeps its own dial. The certificate store is null, which works here
// because no security policy or mode is set.
std::unique_ptr<Driver> driver(std::atomic<int>* reads = nullptr, bool subscribe = false) {
  MachineConfig cfg{.Protocol = "opcua", .Timeout = 5s};
  cfg.Settings["endpoint"] = peer().endpoint;
  if (subscribe) cfg.Settings["subscribe"] = "true";
  auto d = std::make_unique<Driver>(cfg, nullptr);
  if (reads)
    d->SetDial([reads](const core::Context& ctx, const std::string& addr,
                       core::Duration limit) -> Result<std::unique_ptr<platform::netx::Conn>> {
      auto c = platform::netx::DialTCP(ctx, addr, limit);
      // A failed dial passes its error on unchanged; only an open connection is wrapped.
      if (!c) return c.err();
      return std::unique_ptr<platform::netx::Conn>(
          std::make_unique<CountingConn>(std::move(*c), reads));
    });
  return d;
}

// The deadline is 120 s after the first call and is shared by all later calls, not renewed for
// each. The static pair also keeps the cancel function alive.
core::Context ctx20() {
  static auto p = core::WithTimeout(core::Context(), 120s);
  return p.first;
}

TEST(OPCUAValues, ManyItemsInSlicesOf500) {
  std::atomic<int> reads{0};
  auto d = driver(&reads);
  std::vector<Item> items;
  // 1200 items in slices of 500 make requests of 500, 500 and 200 nodes, hence the three reads
  // expected below.
  for (int i = 0; i < 1200; ++i)
    items.push_back({.Address = "ns=1;s=Many.V" + std::to_string(i), .DataType = "INT32"});
  auto v = d->ReadItems(ctx20(), items);
  ASSERT_TRUE(v) << v.err().Text();
  ASSERT_EQ(v->size(), 1200u);
  // A step of 173 samples seven items, 0 to 1038, with at least one in each of the three slices. A
  // slice stored at the wrong offset would therefore show.
  for (int i = 0; i < 1200; i += 173) {
    ASSERT_FALSE((*v)[i].Err) << (*v)[i].Err.Text();
    // Each node holds its own index, high word first: item 1038 reads as {0, 1038}.
    EXPECT_EQ((*v)[i].Words, (std::vector<uint16_t>{uint16_t(i >> 16), uint16_t(i & 0xFFFF)}));
  }
  EXPECT_EQ(reads.load(), 3);

  // Only bad addresses: no request, a success, and the link is up.
  reads = 0;
  auto bad = driver(&reads);
  // The first address has no type letter. The second fits the pattern in parseNode but is still
  // refused, because the nsu= form is not supported.
  std::vector<Item> wrong = {{.Address = "Line1.Speed", .DataType = "INT16"},
                             {.Address = "nsu=urn:a;s=x", .DataType = "INT16"}};
  v = bad->ReadItems(ctx20(), wrong);
  ASSERT_TRUE(v);
  for (const ItemValue& iv : *v) EXPECT_EQ(CodeOf(iv.Err), "ILLEGAL_DATA_ADDRESS");
  EXPECT_EQ(reads.load(), 0);
  EXPECT_TRUE(bad->Health().Connected);
}

TEST(OPCUAValues, PerItemResults) {
  auto d = driver();
  // Results are checked by position, so a new item belongs at the end, or the indexes below must
  // move with it.
  const std::vector<Item> items = {
      {.Address = "ns=1;s=Nowhere", .DataType = "INT16"},
      {.Address = "ns=1;s=Values.Uncertain", .DataType = "FLOAT64"},
      {.Address = "ns=1;s=Values.NaN", .DataType = "FLOAT32"},
      {.Address = "ns=1;s=Values.Bool", .DataType = "INT16"},
      {.Address = "ns=1;s=Values.Int32", .DataType = "BOOL"},
      {.Address = "ns=1;s=Values.String", .DataType = "STRING", .StringLength = 20},
      {.Address = "ns=1;s=Values.UInt16", .DataType = "UINT16"},
  };
  auto v = d->ReadItems(ctx20(), items);
  ASSERT_TRUE(v) << v.err().Text();
  const std::string unknown = (*v)[0].Err.Text();
  EXPECT_EQ(CodeOf((*v)[0].Err), "ILLEGAL_DATA_ADDRESS");
  EXPECT_NE(unknown.find("BadNodeIdUnknown (0x80340000)). Check the node ID and namespace."),
            std::string::npos)
      << unknown;
  // An uncertain status is not Good, so the item gets an error instead of words, through the last
  // case of statusError.
  EXPECT_EQ(CodeOf((*v)[1].Err), "DEVICE_FAILURE");
  EXPECT_NE((*v)[1].Err.Text().find("The server answered: "), std::string::npos);
  EXPECT_EQ((*v)[2].Err.Text(), "ILLEGAL_DATA_VALUE: not a valid number");
  // Types need not match exactly: a true Boolean reads as the number 1, and a nonzero Int32 reads
  // as a true BOOL.
  EXPECT_EQ((*v)[3].Words, std::vector<uint16_t>{1});
  EXPECT_EQ((*v)[4].Words, std::vector<uint16_t>{1});
  // A length of 20 characters at two per word gives ten words; 0x7878 is "xx".
  EXPECT_EQ((*v)[5].Words, std::vector<uint16_t>(10, 0x7878));
  EXPECT_EQ((*v)[6].Words, std::vector<uint16_t>{60000});
  EXPECT_TRUE(d->Health().Connected);
  // Errors of single items leave the call a success, so the error count stays at zero.
  EXPECT_EQ(d->Health().ErrorCount, 0);
}

TEST(OPCUAValues, Writes) {
  auto d = driver();
  const Item u16{.Address = "ns=1;s=Values.UInt16", .DataType = "UINT16"};
  ASSERT_FALSE(d->WriteItem(ctx20(), u16, std::vector<uint16_t>{300}));
  // The record shows the type that reached the server, so this also checks that the value was sent
  // as UInt16 and not as another integer type.
  EXPECT_EQ(nextRecord(), R"({"write":"ns=1;s=Values.UInt16","type":"UInt16","value":300})");
  const Item b{.Address = "ns=1;s=Values.Bool", .DataType = "BOOL"};
  ASSERT_FALSE(d->WriteItem(ctx20(), b, std::vector<uint16_t>{1}));
  EXPECT_EQ(nextRecord(), R"({"write":"ns=1;s=Values.Bool","type":"Boolean","value":true})");
  // Refusals before any exchange, not recorded.
  const Item bcd{.Address = "ns=1;s=Values.Int16", .DataType = "BCD16"};
  kel::Err e = d->WriteItem(ctx20(), bcd, std::vector<uint16_t>{1});
  EXPECT_EQ(e.Text(), "ILLEGAL_DATA_VALUE: data type BCD16 cannot be written over OPC UA");
  EXPECT_EQ(d->Health().ErrorCount, 0);
  // A refused write keeps the session.
  const Item ro{.Address = "ns=1;s=Values.ReadOnly", .DataType = "FLOAT64"};
  // These words are the FLOAT64 2.0, high word first.
  e = d->WriteItem(ctx20(), ro, std::vector<uint16_t>{0x4000, 0, 0, 0});
  EXPECT_EQ(CodeOf(e), "NOT_SUPPORTED");
  EXPECT_NE(e.Text().find("The server does not allow this ("), std::string::npos) << e.Text();
  // A refusal by the server counts as an error, unlike the BCD16 refusal above, which was made
  // before any exchange.
  EXPECT_EQ(d->Health().ErrorCount, 1);
  EXPECT_TRUE(d->Health().Connected);
  EXPECT_NE(d->SessionForTest(), nullptr);
}

TEST(OPCUAValues, Browse) {
  auto d = driver();
  auto root = d->Browse(ctx20(), "");
  ASSERT_TRUE(root) << root.err().Text();
  // The flags make the check independent of the order of the nodes and of other nodes in the
  // folder.
  bool values = false, server = false;
  for (const BrowseNode& n : *root) {
    values = values || (n.Name == "Values" && n.Folder && n.Address == "ns=1;s=Values");
    server = server || n.Address == "i=2253";
  }
  EXPECT_TRUE(values);
  EXPECT_TRUE(server);
  // The spaces around the path are deliberate: Browse must trim them.
  auto vals = d->Browse(ctx20(), " ns=1;s=Values ");
  ASSERT_TRUE(vals) << vals.err().Text();
  bool dbl = false, ro = false;
  for (const BrowseNode& n : *vals) {
    if (n.Address == "ns=1;s=Values.Double") {
      dbl = true;
      EXPECT_EQ(n.DataType, "FLOAT64");
      EXPECT_TRUE(n.Writable);
    }
    if (n.Address == "ns=1;s=Values.ReadOnly") {
      ro = true;
      EXPECT_FALSE(n.Writable);
    }
  }
  EXPECT_TRUE(dbl);
  EXPECT_TRUE(ro);
  auto big = d->Browse(ctx20(), "ns=1;s=Big");
  ASSERT_TRUE(big) << big.err().Text();
  // The exact count catches a listing that is cut short or repeats entries.
  EXPECT_EQ(big->size(), 1000u);
  auto bad = d->Browse(ctx20(), "Line1.Speed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.err().Text(), "ILLEGAL_DATA_ADDRESS: \"Line1.Speed\" is not a node ID");
}

TEST(OPCUAValues, SubscriptionMode) {
  std::atomic<int> reads{0};
  auto d = driver(&reads, true);
  // Three items but two distinct nodes, as Int32 is asked for in two data types. The waits below
  // therefore expect values of 2 nodes, not 3.
  const std::vector<Item> items = {{.Address = "ns=1;s=Values.Int32", .DataType = "INT32"},
                                   {.Address = "ns=1;s=Values.Double", .DataType = "FLOAT64"},
                                   {.Address = "ns=1;s=Values.Int32", .DataType = "INT16"}};
  // The first read after connect reads every node.
  auto v = d->ReadItems(ctx20(), items);
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_EQ(reads.load(), 1);
  EXPECT_TRUE(d->SubscribedForTest());
  // Values arrive on the notification thread, so the test waits for both nodes before it expects
  // reads to be served from them.
  ASSERT_TRUE(d->AwaitLatestForTest(2, 10s));
  // Served from the subscription: one exchange, the server-state read.
  reads = 0;
  v = d->ReadItems(ctx20(), items);
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_EQ(reads.load(), 1);
  // The one delivered Int32 value is converted for each item on its own, so here it fills a single
  // INT16 word.
  EXPECT_EQ((*v)[2].Words, std::vector<uint16_t>{5});
  EXPECT_FALSE((*v)[1].Err);
  // A write drops the node until the server reports it again.
  ASSERT_FALSE(d->WriteItem(ctx20(), items[1], std::vector<uint16_t>{0x4004, 0, 0, 0}));
  (void)nextRecord();
  // Two nodes were known and the written one was dropped, which leaves one.
  EXPECT_EQ(d->LatestForTest(), 1u);
  ASSERT_TRUE(d->AwaitLatestForTest(2, 10s));
  v = d->ReadItems(ctx20(), items);
  ASSERT_TRUE(v);
  // The words are the written 2.5, so the read does not return the value held before the write.
  EXPECT_EQ((*v)[1].Words, (std::vector<uint16_t>{0x4004, 0, 0, 0}));
  EXPECT_FALSE(d->Close());
  EXPECT_FALSE(d->SubscribedForTest());
}

}  // namespace
}  // namespace kel::driver::opcua
