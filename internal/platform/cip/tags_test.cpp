// The tag services through loopback sockets against the scripted controller's tag
// table: reads (fragmented too), multi-tag reads, writes, attributes and listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "internal/platform/cip/client.hpp"
#include "internal/platform/cip/testing/clientpeer.hpp"
#include "internal/platform/cip/testing/controller.hpp"

namespace kel::platform::cip {
namespace {

using testing::Action;
using testing::ReadU32;
using testing::Request;
using testing::ScriptedController;
using B = std::vector<uint8_t>;

// Runs a real client against a scripted controller over loopback and checks both ends: the values,
// error texts and error kinds that the client returns, and the request bytes that the controller
// recorded. The Tags fixture gives a test a filled tag table and a connected client; the
// CIPMultiRead and CIPKeepAlive tests build their own. A handler answers a request itself by
// returning bytes and leaves it to the tag table with nullopt, while a script changes statuses in
// the usual answer. Handlers, scripts and the request log persist through a test until replaced or
// cleared.
const core::Context& bg() {
  static const core::Context c;
  return c;
}

// Lowest byte first, as values travel on the wire: 1497, which is 0x5D9, becomes D9 05 00 00.
B le32(int32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

class Tags : public ::testing::Test {
 protected:
  void SetUp() override {
    plc.SetTag("Counter", 0xC4, le32(7));
    // 8 sets bit 3 alone, so Flags.3 reads true and its neighbour Flags.2 false.
    plc.SetTag("Flags", 0xC4, le32(8));
    plc.SetString("Program", "PRG-0001");
    plc.SetString("Empty", "");
    plc.SetStruct("Motor", 0x1234, B{1, 2, 3, 4, 5, 6});
    // Big holds 500 DINTs, 2000 bytes, with 3 * i at index i, so a lost or shifted element shows
    // in the values.
    B arr;
    for (int i = 0; i < 500; ++i) {
      auto v = le32(i * 3);
      arr.insert(arr.end(), v.begin(), v.end());
    }
    plc.SetTag("Big", 0xC4, arr);
    ClientOptions o;
    // Bounds the wait for a reply, so that a missing one fails the test instead of hanging it.
    o.SocketTimeout = 2s;
    c = NewClient(plc.Addr(), std::move(o));
    // An Err is true when it holds an error, so ASSERT_FALSE on a call that returns one means that
    // the call succeeded.
    ASSERT_FALSE(c->Connect());
  }
  // Declared before the client, so it is destroyed after it: the controller outlives the
  // connection to it.
  ScriptedController plc;
  std::unique_ptr<Client> c;
};

// A bit past the width of the tag's value: a single read's reply cannot serve it, while a
// list's request is refused, so its caller may read the tags one by one.
TEST_F(Tags, BitPastTheValueIsMalformedAloneAndRefusedInAList) {
  // One byte wide, so only bits 0 to 7 exist and bit 12 lies past the value.
  plc.SetTag("Small", 0xC2, B{0x01});
  auto one = c->ReadSingleWithContext(bg(), "Small.12", CIPType{0xC1}, 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.err().Text(), "bit 12 is out of range for 0xC2 - SINT");
  EXPECT_EQ(KindOf(one.err()), Kind::Malformed);
  // Counter is a good tag, yet the list yields no values at all: one bad bit refuses the whole
  // request. The samples, int32_t{0} and false, tell the client which type to expect of each tag.
  auto list = c->ReadListWithContext(bg(), {"Counter", "Small.12"}, {int32_t{0}, false}, {1, 1});
  ASSERT_FALSE(list);
  EXPECT_EQ(ClassText(list.err()), "problem reading tag : bit 12 is out of range for 0xC2 - SINT");
  EXPECT_EQ(KindOf(list.err()), Kind::Local);
  // Neither failure costs the connection.
  EXPECT_TRUE(c->Connected());
}

TEST_F(Tags, SingleReadsDecodeByReplyType) {
  EXPECT_EQ(*c->ReadSingleWithContext(bg(), "Counter", CIPType{0xC4}, 1), Value(int32_t{7}));
  EXPECT_EQ(*c->ReadSingleWithContext(bg(), "Flags.3", CIPType{0xC1}, 1), Value(true));
  EXPECT_EQ(*c->ReadSingleWithContext(bg(), "Flags.2", CIPType{0xC1}, 1), Value(false));
  // The index gives the start and the count the length: elements 2 and 3 hold 2 * 3 and 3 * 3.
  EXPECT_EQ(*c->ReadSingleWithContext(bg(), "Big[2]", CIPType{0xC4}, 2),
            Value(ValueList{int32_t{6}, int32_t{9}}));
  // A STRING asked as a number reads as its text; a structure as its bytes.
  EXPECT_EQ(*c->ReadSingleWithContext(bg(), "Program", CIPType{0xC4}, 1), Value("PRG-0001"));
  // The empty type knowledge of a structure shows here: with no description of its members at
  // hand, the six bytes come back as they are.
  EXPECT_EQ(*c->ReadSingleWithContext(bg(), "Motor", CIPType{0xC4}, 1),
            Value(ByteString{1, 2, 3, 4, 5, 6}));
  std::string s;
  ASSERT_FALSE(c->ReadWithContext(bg(), "Program", s));
  EXPECT_EQ(s, "PRG-0001");
  int32_t n = 0;
  ASSERT_FALSE(c->ReadWithContext(bg(), "Counter", n));
  EXPECT_EQ(n, 7);
  // Counter is a DINT, and its value is not narrowed to 16 bits, although 7 would fit.
  int16_t wrong = 0;
  EXPECT_EQ(c->ReadWithContext(bg(), "Counter", wrong).Text(), "couldn't convert to correct type");
  EXPECT_EQ(KindOf(c->ReadWithContext(bg(), "Counter", wrong)), Kind::Malformed);
  // The size of the vector is the element count of the request, so three elements of Big arrive.
  std::vector<int32_t> three(3);
  ASSERT_FALSE(c->ReadWithContext(bg(), "Big", three));
  EXPECT_EQ(three, (std::vector<int32_t>{0, 3, 6}));
  // A vector of one still works as a list, though a count of 1 could also come back as a single
  // value.
  std::vector<int32_t> one(1);
  ASSERT_FALSE(c->ReadWithContext(bg(), "Counter", one));
  EXPECT_EQ(one[0], 7);
  // Flags travel 32 to a word, so a vector of 33 is refused.
  std::vector<bool> bits(33);
  EXPECT_EQ(c->ReadWithContext(bg(), "Flags", bits).Text(),
            "slice length must be a multiple of 32 for []bool, got 33");
  std::vector<bool> word(32);
  // Bits fill the vector from the lowest up: 0x80000001 sets element 0 and element 31 and leaves
  // the rest false.
  plc.SetTag("Word", 0xC8, le32(0x80000001));
  ASSERT_FALSE(c->ReadWithContext(bg(), "Word", word));
  EXPECT_TRUE(word[0]);
  EXPECT_TRUE(word[31]);
  EXPECT_FALSE(word[1]);
  // An empty vector would ask for 0 elements, which is refused rather than taken as a read of
  // nothing.
  std::vector<int32_t> none;
  EXPECT_EQ(c->ReadWithContext(bg(), "Big", none).Text(),
            "list of 0 elements: a read takes 1 to 65535");

  auto missing = c->ReadSingleWithContext(bg(), "Valve_Closed", CIPType{0xC4}, 1);
  EXPECT_EQ(missing.err().Text(), "read of Valve_Closed returned status " + CIPStatus{5}.String());
  // ClassText drops the tag name, hence the two spaces, so failures of different tags share one
  // text.
  EXPECT_EQ(ClassText(missing.err()), "read of  returned status " + CIPStatus{5}.String());
  EXPECT_EQ(KindOf(missing.err()), Kind::Refused);
  EXPECT_TRUE(c->Connected());
}

// 2000 bytes in fragments of 200: the plain read brings the first 200, and nine requests with
// service 0x52 fetch the rest.
TEST_F(Tags, FragmentedReads) {
  plc.SetFragmentSize(200);
  auto v = c->ReadSingleWithContext(bg(), "Big", CIPType{0xC4}, 500);
  ASSERT_TRUE(v) << v.err().Text();
  const auto* l = v->Get<ValueList>();
  ASSERT_EQ(l->size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ((*l)[i], Value(int32_t{i * 3}));
  auto frags = plc.Requests(0x52);
  ASSERT_EQ(frags.size(), 9u);
  // The byte offset follows the 2-byte element count in the request data. It runs 200, 400 and so
  // on up to 1800, the sum of what has arrived.
  for (size_t i = 0; i < frags.size(); ++i) EXPECT_EQ(ReadU32(frags[i].data, 2), 200 * (i + 1));

  // 400 bytes do not fit in one fragment of 200, so this read becomes fragmented, which structures
  // do not support.
  plc.SetStruct("Recipes", 0x2222, B(400, 1));
  EXPECT_EQ(c->ReadSingleWithContext(bg(), "Recipes", CIPType{0xA0}, 2).err().Text(),
            "partial transfer read of Recipes: structured tag types are not yet supported in "
            "fragmented reads");

  // Only the 0x52 requests are refused. The first read succeeds with 200 bytes, and the failure is
  // reported at that offset.
  plc.Script([](const Request& r) {
    Action a;
    if (r.service == 0x52) a.generalStatus = 0x05;
    return a;
  });
  EXPECT_EQ(c->ReadSingleWithContext(bg(), "Big", CIPType{0xC4}, 500).err().Text(),
            "partial transfer read of Big: FragRead at offset 200 returned status " +
                CIPStatus{5}.String());

  // A controller that keeps saying "more" without adding bytes ends the read.
  plc.Script({});
  // Status 0x06 announces more data, but the reply holds just the type and no value bytes. Without
  // a check for progress the client would ask for offset 200 forever.
  plc.SetHandler([](const Request& r) -> std::optional<B> {
    if (r.service == 0x52) return ScriptedController::Status(0x52, 0x06, {0xC4, 0});
    return std::nullopt;
  });
  EXPECT_EQ(c->ReadSingleWithContext(bg(), "Big", CIPType{0xC4}, 500).err().Text(),
            "partial transfer read of Big: FragRead at offset 200 made no progress");
}

TEST_F(Tags, MultiTagReads) {
  std::vector<std::string> names;
  // Program appears twice, with a string sample and with a number sample, to show that the
  // position decides where a result goes and the reply decides its type.
  for (const char* n : {"Counter", "Flags.3", "Program", "Empty", "Motor", "Program"})
    names.push_back(n);
  const std::vector<Value> samples = {int32_t{0},    false,   std::string(),
                                      std::string(), Value(), int32_t{0}};
  auto v = c->ReadListWithContext(bg(), names, samples, std::vector<int>(6, 1));
  ASSERT_TRUE(v) << v.err().Text();
  ASSERT_EQ(v->size(), 6u);
  EXPECT_EQ((*v)[0], Value(int32_t{7}));
  EXPECT_EQ((*v)[1], Value(true));
  EXPECT_EQ((*v)[2], Value("PRG-0001"));
  EXPECT_EQ((*v)[3], Value(""));
  EXPECT_EQ((*v)[4], Value(ByteString{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ((*v)[5], Value("PRG-0001"));
  // Six small tags share a single packet of service 0x0A.
  EXPECT_EQ(plc.Requests(0x0A).size(), 1u);

  plc.ClearRequests();
  // 1000 DINTs would take 4000 bytes of reply, so Big gets a packet apart from Counter. Only the
  // number of packets counts here, as Big holds just 500 elements.
  auto split =
      c->ReadListWithContext(bg(), {"Counter", "Big"}, {int32_t{0}, int32_t{0}}, {1, 1000});
  EXPECT_EQ(plc.Requests(0x0A).size(), 2u);
  plc.ClearRequests();
  (void)c->ReadListWithContext(bg(), {"Big"}, {int32_t{0}}, {1000});
  // A tag too large to share a packet goes out alone, with no empty packet before it.
  EXPECT_EQ(plc.Requests(0x0A).size(), 1u);

  // Nine good tags and an unknown one: the status of the packet as a whole fails the list, so no
  // partial result comes back.
  std::vector<std::string> ten;
  for (int i = 0; i < 9; ++i) ten.push_back("Counter");
  ten.push_back("Nope");
  auto bad = c->ReadListWithContext(bg(), ten, std::vector<Value>(10, int32_t{0}),
                                    std::vector<int>(10, 1));
  EXPECT_EQ(bad.err().Text(), "service returned status EmbeddedServiceError");
  EXPECT_TRUE(c->Connected());

  plc.ClearRequests();
  // An empty list succeeds without sending anything.
  auto empty = c->ReadListWithContext(bg(), {}, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(plc.Requests(0x0A).empty());
  // Names, samples and counts must have equal lengths; here the single sample is the odd one.
  EXPECT_EQ(c->ReadListWithContext(bg(), {"a", "b"}, {int32_t{0}}, {1, 1}).err().Text(),
            "multi read of 2 tags has 1 samples and 2 counts");

  // A reply with fewer embedded replies than tags gives a shorter list.
  plc.SetHandler([](const Request& r) -> std::optional<B> {
    if (r.service != 0x0A) return std::nullopt;
    // The data is a count of 1, an offset of 4 and the embedded reply. Offsets count from the
    // start of the count itself, so 4 is just past the count and the one offset.
    return ScriptedController::Status(0x0A, 0, {1, 0, 4, 0, 0xCC, 0, 0, 0, 0xC4, 0, 9, 0, 0, 0});
  });
  auto shorter =
      c->ReadListWithContext(bg(), {"Counter", "Flags"}, {int32_t{0}, int32_t{0}}, {1, 1});
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->size(), 1u);
  // An embedded reply refused inside a packet that succeeded names its tag, first or
  // last (where the refusal ends the data after its status).
  const struct {
    // Two offsets put the first embedded reply at byte 6. In the first case it is a bare 4-byte
    // refusal, so the second starts at 10; in the other case the first is a full 10-byte DINT
    // reply, and the refusal starts at 16 and ends the data.
    B reply;
    std::string err;
  } refused[] = {
      {{2, 0, 6, 0, 10, 0, 0xCC, 0, 4, 0, 0xCC, 0, 0, 0, 0xC4, 0, 9, 0, 0, 0},
       "problem reading {Counter 0xC4 - DINT 1 0}. Status 4"},
      {{2, 0, 6, 0, 16, 0, 0xCC, 0, 0, 0, 0xC4, 0, 9, 0, 0, 0, 0xCC, 0, 4, 0},
       "problem reading {Flags 0xC4 - DINT 1 0}. Status 4"},
  };
  for (const auto& tc : refused) {
    plc.SetHandler([&](const Request& r) -> std::optional<B> {
      if (r.service != 0x0A) return std::nullopt;
      return ScriptedController::Status(0x0A, 0, tc.reply);
    });
    EXPECT_EQ(c->ReadListWithContext(bg(), {"Counter", "Flags"}, {int32_t{0}, int32_t{0}}, {1, 1})
                  .err()
                  .Text(),
              tc.err);
  }
  plc.SetHandler([](const Request& r) -> std::optional<B> {
    if (r.service != 0x0A) return std::nullopt;
    // The count of 3 is already more than the two tags asked, so there is no tag to give the third
    // reply to.
    return ScriptedController::Status(0x0A, 0, {3, 0, 4, 0, 6, 0, 8, 0});
  });
  EXPECT_EQ(c->ReadListWithContext(bg(), {"Counter", "Flags"}, {int32_t{0}, int32_t{0}}, {1, 1})
                .err()
                .Text(),
            "multi read reply holds 3 replies for 2 tags");
}

// On a standard connection both the request and the reply of every packet fit the
// connection size, and each packet is as full as the tighter of the two allows.
TEST(CIPMultiRead, PacketsFitRequestAndReplyOnAStandardConnection) {
  // Builds the name of tag i; the length of the names decides which limit is reached first.
  struct Case {
    const char* name;
    std::string (*tag)(int);
  };
  const Case cases[] = {
      // Short names: the replies (12 bytes a DINT) bind.
      {"short names", [](int i) { return "D" + std::to_string(i); }},
      // Long names: the requests bind.
      {"long names", [](int i) { return "Line_Conveyor_Speed_Setpoint_" + std::to_string(i); }},
  };
  // With 12 bytes a tag on top of 8, a reply holds 41 tags in 500 bytes; a 42nd would make 512 and
  // exceed this size.
  constexpr size_t kSize = 511;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedController plc;
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
      names.push_back(tc.tag(i));
      plc.SetTag(names.back(), 0xC4, le32(i * 7));
    }
    ClientOptions o;
    o.SocketTimeout = 2s;
    o.ConnectionSize = kSize;
    auto c = NewClient(plc.Addr(), std::move(o));
    ASSERT_FALSE(c->Connect());
    auto v = c->ReadListWithContext(bg(), names, std::vector<Value>(100, int32_t{0}),
                                    std::vector<int>(100, 1));
    ASSERT_TRUE(v) << v.err().Text();
    ASSERT_EQ(v->size(), 100u);
    // The value depends on the index, so a result put in the wrong place after the split into
    // packets would show.
    for (int i = 0; i < 100; ++i) ASSERT_EQ((*v)[i], Value(int32_t{i * 7})) << i;

    // Per packet from the wire: request bytes (sequence count included), the number of
    // services, the first service's length; a DINT reply is 8 + 12 bytes per tag.
    struct Packet {
      size_t request, services, firstService;
    };
    std::vector<Packet> packets;
    for (const Request& r : plc.Requests(0x0A)) {
      ASSERT_GE(r.data.size(), 2u);
      // A packet starts with the 2-byte number of services, followed by one 2-byte offset per
      // service.
      const size_t n = r.data[0] | r.data[1] << 8;
      ASSERT_GE(n, 1u);
      auto off = [&](size_t k) { return size_t{r.data[2 + 2 * k]} | r.data[3 + 2 * k] << 8; };
      // The first service ends where the second begins, or at the end of the data when it is
      // alone.
      const size_t first = (n > 1 ? off(1) : r.data.size()) - off(0);
      // The 2 added bytes are the sequence count, which travels with the request but is not part
      // of r.cip.
      packets.push_back({2 + r.cip.size(), n, first});
    }
    size_t total = 0;
    for (size_t k = 0; k < packets.size(); ++k) {
      const Packet& p = packets[k];
      total += p.services;
      // The 8 bytes are the sequence count, the reply header and the number of replies; the 12 are
      // an offset, an embedded header, a type and a DINT.
      const size_t reply = 8 + 12 * p.services;
      // The request has to stay strictly below the connection size, while the reply may equal it.
      // The fullness check below uses the same two limits.
      EXPECT_LT(p.request, kSize) << "packet " << k;
      EXPECT_LE(reply, kSize) << "packet " << k;
      // The last packet holds whatever is left, so it may have room to spare.
      if (k + 1 == packets.size()) continue;
      // The next packet's first tag would not have fitted into this one.
      const Packet& next = packets[k + 1];
      // One more tag would cost the request a 2-byte offset and the service itself, and the reply
      // 12 bytes; at least one of the two must overflow.
      EXPECT_TRUE(p.request + 2 + next.firstService >= kSize || reply + 12 > kSize)
          << "packet " << k << " had room for one more tag";
    }
    // Together with the values checked above, this shows that no tag was left out or asked twice.
    EXPECT_EQ(total, 100u);
  }
}

// A controller that will not tell its revision is asked once per connection, not once
// per tag path of every scan.
TEST_F(Tags, RefusedRevisionProbeIsAskedOncePerConnection) {
  // The handler captures this by reference, so clearing it after the reconnect lets the same
  // handler pass the probe on.
  std::atomic<bool> refuse{true};
  plc.SetHandler([&](const Request& r) -> std::optional<B> {
    if (r.service == 0x0E && refuse) return ScriptedController::Status(0x0E, 0x08);
    return std::nullopt;
  });
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("T" + std::to_string(i));
    plc.SetTag(names.back(), 0xC4, le32(i));
  }
  const std::vector<Value> samples(names.size(), int32_t{0});
  const std::vector<int> counts(names.size(), 1);
  for (int scan = 0; scan < 3; ++scan) {
    auto v = c->ReadListWithContext(bg(), names, samples, counts);
    ASSERT_TRUE(v) << v.err().Text();
    ASSERT_EQ(v->size(), names.size());
    EXPECT_EQ((*v)[19], Value(int32_t{19}));
    // A single read shares what the list reads learned and does not probe again.
    ASSERT_TRUE(c->ReadSingleWithContext(bg(), "T3", CIPType{0xC4}, 1));
  }
  // Three lists of twenty tags and three single reads caused one probe in total.
  EXPECT_EQ(plc.Requests(0x0E).size(), 1u);
  EXPECT_EQ(plc.Requests(0x0A).size(), 3u);

  // A new connection may reach a controller that answers: it is asked again.
  ASSERT_FALSE(c->Disconnect());
  ASSERT_FALSE(c->Connect());
  refuse = false;
  plc.SetRevision(33);
  ASSERT_TRUE(c->ReadListWithContext(bg(), names, samples, counts));
  ASSERT_TRUE(c->ReadListWithContext(bg(), names, samples, counts));
  // The log was not cleared, so 2 is the earlier refused probe plus one for both reads on the new
  // connection.
  EXPECT_EQ(plc.Requests(0x0E).size(), 2u);
  EXPECT_EQ(ClientTestPeer::Firmware(*c), 33);
}

// A list kept across scans sends, scan by scan, what a fresh read of the same tags sends,
// and builds its paths again when they change: the instance form after a listing on a
// newer controller, a new connection, another client.
TEST(CIPMultiRead, KeptListSendsWhatAFreshReadSends) {
  using Sym = ScriptedController::Symbol;
  ScriptedController plc;
  // At this revision the client may address a listed tag by its instance number, which the path
  // changes below depend on.
  plc.SetRevision(33);
  const std::vector<std::string> names = {"Counter", "Flags", "Arr[2]", "Flags.3"};
  // The last argument is the instance, the same number as in the symbol added below, so both forms
  // of the path reach the same value.
  plc.SetTag("Counter", 0xC4, le32(7), 1);
  plc.SetTag("Flags", 0xC4, le32(8), 2);
  B arr;
  for (int i = 0; i < 4; ++i) {
    auto v = le32(i * 5);
    arr.insert(arr.end(), v.begin(), v.end());
  }
  plc.SetTag("Arr", 0xC4, arr, 3);
  plc.AddSymbol("", Sym{1, "Counter", 0x00C4});
  plc.AddSymbol("", Sym{2, "Flags", 0x00C4});
  plc.AddSymbol("", Sym{3, "Arr", 0x00C4, {4, 0, 0}});
  const std::vector<Value> samples = {int32_t{0}, int32_t{0}, int32_t{0}, false};
  const std::vector<int> counts(names.size(), 1);
  // Arr[2] is 2 * 5, and Flags.3 is the one bit set in 8.
  const std::vector<Value> want = {int32_t{7}, int32_t{8}, int32_t{10}, true};

  ClientOptions o;
  o.SocketTimeout = 2s;
  auto c = NewClient(plc.Addr(), o);
  ASSERT_FALSE(c->Connect());
  // The same object goes through all the scans, across reconnects and two clients, so paths it had
  // kept too long would show as a difference in the requests.
  ListRead kept(names, samples, counts);
  // The requests of the last scan of the kept list and of a fresh read just after it.
  auto scan = [&](Client& cl, const char* when) {
    SCOPED_TRACE(when);
    plc.ClearRequests();
    auto v = cl.ReadListWithContext(bg(), kept);
    auto again = cl.ReadListWithContext(bg(), names, samples, counts);
    auto reqs = plc.Requests(0x0A);
    // Exactly two requests are expected: each read has to fit into a single packet, or the
    // comparison by index would not pair them.
    if (!v || !again || reqs.size() != 2) {
      ADD_FAILURE() << (v ? again ? "not two requests" : again.err().Text() : v.err().Text());
      return B{};
    }
    EXPECT_EQ(*v, want);
    EXPECT_EQ(reqs[0].cip, reqs[1].cip);
    return reqs[0].cip;
  };
  auto instanceForm = [](const B& cip) {
    // An 8-bit class segment naming class 0x6B marks the instance form; symbolic paths carry the
    // tag's name instead.
    const B mark{0x20, 0x6B};
    return std::search(cip.begin(), cip.end(), mark.begin(), mark.end()) != cip.end();
  };
  B first = scan(*c, "first scan");
  EXPECT_EQ(scan(*c, "second scan"), first);
  EXPECT_FALSE(instanceForm(first));

  // The listing teaches the client the instance numbers, so the list's paths must change although
  // the list itself did not.
  ASSERT_FALSE(c->ListAllTagsWithContext(bg(), 0));
  B listed = scan(*c, "after the listing");
  EXPECT_TRUE(instanceForm(listed));

  ASSERT_FALSE(c->Disconnect());
  ASSERT_FALSE(c->Connect());
  // What the listing taught belongs to the client and survives the reconnect, so the requests keep
  // the instance form.
  EXPECT_EQ(scan(*c, "on a new connection"), listed);

  // Another client has not listed the tags: its paths are symbolic again.
  auto other = NewClient(plc.Addr(), o);
  ASSERT_FALSE(other->Connect());
  // The kept list last held instance paths built for the first client. Here it must return to the
  // symbolic ones, byte for byte as in the first scan.
  EXPECT_EQ(scan(*other, "through another client"), first);
}

TEST_F(Tags, Writes) {
  ASSERT_FALSE(c->WriteWithContext(bg(), "Counter", int32_t{5}));
  auto w = plc.Requests(0x4D);
  ASSERT_EQ(w.size(), 1u);
  // The path size of 5 words covers 91 07, the seven letters and the pad byte. The type, a count
  // of 1 and the value follow. The name is sent in lower case.
  EXPECT_EQ(w[0].cip, (B{0x4D, 0x05, 0x91, 0x07, 'c',  'o',  'u',  'n',  't',  'e',
                         'r',  0x00, 0xC4, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00}));
  EXPECT_EQ(plc.TagBytes("Counter"), le32(5));
  plc.SetTag("Shorts", 0xC7, B(6, 0));
  ASSERT_FALSE(
      c->WriteWithContext(bg(), "Shorts", ValueList{uint16_t{1}, uint16_t{2}, uint16_t{3}}));
  // Three 2-byte values go out under one type and a count of 3.
  const B shorts = plc.Requests(0x4D).back().data;
  EXPECT_EQ(B(shorts.begin(), shorts.begin() + 4), (B{0xC7, 0x00, 0x03, 0x00}));
  // An empty DINT list: the type, a count of 0 and no value bytes.
  (void)c->WriteWithContext(bg(), "Big", ValueList::EmptyOf<int32_t>());
  EXPECT_EQ(plc.Requests(0x4D).back().data, (B{0xC4, 0x00, 0x00, 0x00}));
  ASSERT_FALSE(c->WriteWithContext(bg(), "Program", std::string("abc")));
  std::string s;
  ASSERT_FALSE(c->ReadWithContext(bg(), "Program", s));
  EXPECT_EQ(s, "abc");

  plc.ClearRequests();
  // The length is checked before anything is sent, which the empty request log confirms.
  EXPECT_EQ(c->WriteWithContext(bg(), "Program", std::string(83, 'x')).Text(),
            "text of 83 bytes is longer than the 82 characters of a STRING");
  EXPECT_TRUE(plc.Requests(0x4D).empty());

  struct Reply {
    B reply;
    std::string text;
  };
  // A reply is the service with its reply bit, a zero, the status and the number of extended
  // words. Texts show status, word count and extended status in decimal: 07 21 is 0x2107, or 8455.
  // The last reply announces a word it does not hold, so 0 is shown together with the read error.
  const Reply replies[] = {
      {ScriptedController::Status(0x4D, 5), "got status 5:0:0 instead of 0 in write response"},
      {B{0xCD, 0, 0xFF, 1, 0x07, 0x21}, "got status 255:1:8455 instead of 0 in write response"},
      {B{0xCD, 0, 0xFF, 1},
       "got status 255:1:0 instead of 0 in write response.  Problem getting extended status EOF"},
  };
  for (const auto& r : replies) {
    plc.SetHandler([&](const Request& q) -> std::optional<B> {
      if (q.service == 0x4D) return r.reply;
      return std::nullopt;
    });
    Err e = c->WriteWithContext(bg(), "Counter", int32_t{1});
    EXPECT_EQ(e.Text(), r.text);
    // Even the truncated reply counts as a refusal, since its general status arrived.
    EXPECT_EQ(KindOf(e), Kind::Refused);
  }
  // A handler would answer the write before the table does, so it is removed to let the script
  // take effect.
  plc.SetHandler({});
  plc.Script([](const Request& q) {
    Action a;
    // The failure now sits in the encapsulation header, outside the CIP reply, and has a text of
    // its own: 0x69 is 105.
    if (q.service == 0x4D) a.encapStatus = 0x69;
    return a;
  });
  EXPECT_EQ(c->WriteWithContext(bg(), "Counter", int32_t{1}).Text(),
            "got non-success status 105 when writing");
}

TEST_F(Tags, Records) {
  auto type = std::make_shared<const RecordType>(
      RecordType{"Pair",
                 {{"x", MemberType{MemberKind::Int32, nullptr, -1}},
                  {"on", MemberType{MemberKind::Bool, nullptr, -1}}}});
  // The handle is derived from the record type, so the controller's structure and the client's
  // write agree on it.
  const uint16_t handle = TypeEncode(*type)->second;
  // Five bytes: four for the Int32 and one for the Bool.
  plc.SetStruct("P", handle, B(5, 0));
  Record r = Record::Zero(type);
  r.fields[0].value = int32_t{42};
  r.fields[1].value = true;
  ASSERT_FALSE(c->WriteWithContext(bg(), "P", r));
  const B data = plc.Requests(0x4D).back().data;
  // A structure's type takes four bytes, A0 02 and the handle with its low byte first; the count
  // of 1 follows.
  EXPECT_EQ(B(data.begin(), data.begin() + 6), (B{0xA0, 0x02, static_cast<uint8_t>(handle),
                                                  static_cast<uint8_t>(handle >> 8), 0x01, 0x00}));
  EXPECT_EQ(plc.TagBytes("P"), (B{42, 0, 0, 0, 1}));
  // Starts from zeros, so 42 and true can only have come from the reply.
  Record back = Record::Zero(type);
  ASSERT_FALSE(c->ReadWithContext(bg(), "P", back));
  EXPECT_EQ(back.fields[0].value, Value(int32_t{42}));
  EXPECT_EQ(back.fields[1].value, Value(true));
}

TEST_F(Tags, AttributesAndGenericMessages) {
  // Service 0x55 is answered under the wrong service code, and 0x56 with a refusal that still
  // carries a data byte.
  plc.SetHandler([](const Request& q) -> std::optional<B> {
    if (q.service == 0x03) return ScriptedController::Status(0x03, 0, {1, 0, 1, 0, 0, 0, 7, 0});
    if (q.service == 0x55) return ScriptedController::Status(0x4C, 0);
    if (q.service == 0x56) return ScriptedController::Status(0x56, 0x11, {9});
    return std::nullopt;
  });
  auto list = c->GetAttrList(0xAC, 1, {1, 2, 3, 4, 10});
  ASSERT_FALSE(list.err) << list.err.Text();
  // Path of 2 words, then the count of 5 and the attribute numbers at two bytes each.
  EXPECT_EQ(plc.Requests(0x03).back().cip,
            (B{0x03, 0x02, 0x20, 0xAC, 0x24, 0x01, 0x05, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00,
               0x04, 0x00, 0x0A, 0x00}));
  // The reply holds 8 bytes; its 2-byte attribute count has been consumed, which leaves 6.
  EXPECT_EQ(list.item->Rest().size(), 6u);

  const B path{0x20, 0x68, 0x24, 0x00};
  auto wrong = c->GenericCIPMessageWithContext(bg(), 0x55, path, {});
  EXPECT_EQ(wrong.err.Text(), "expected service response 0x55 but got 0x4C");
  auto refused = c->GenericCIPMessageWithContext(bg(), 0x56, path, {});
  // A refused generic request returns the item along with the error, so its caller can still look
  // at the data.
  ASSERT_TRUE(refused.item);
  EXPECT_EQ(refused.err.Text(),
            "CIP status error: expected 0x0 (OK), got 0x11 (ReplyDataTooLarge)");
  EXPECT_NE(As<CIPStatusError>(refused.err), nullptr);

  // Never connected, so the call fails in the client with an error that names the function.
  auto fresh = NewClient(plc.Addr());
  EXPECT_EQ(fresh->GetAttrList(0xAC, 1, {1}).err.Text(), "GetAttrList: client is not connected");
}

TEST_F(Tags, Listing) {
  using Sym = ScriptedController::Symbol;
  // Nine controller symbols at three to a page, so the listing has to continue from page to page.
  plc.SetPageSize(3);
  int inst = 1;
  for (const char* n :
       {"Counter", "Flags", "Program", "__Hidden", "Map:Local", "Motor", "Loop", "Arr"})
    plc.AddSymbol("", Sym{static_cast<uint32_t>(inst++),
                          n,
                          static_cast<uint16_t>(std::string(n) == "Motor"  ? 0x8000 | 5
                                                : std::string(n) == "Loop" ? 0x8000 | 6
                                                                           : 0x00C4),
                          {std::string(n) == "Arr" ? 10u : 0u, 0, 0}});
  plc.AddSymbol("", Sym{20, "Program:Main", 0x1068});
  plc.AddProgram(7, "Main");
  for (uint32_t i = 1; i <= 4; ++i)
    plc.AddSymbol("Main", Sym{i, "Step" + std::to_string(i), 0x00C3});
  // The type's name ends at the semicolon: it is listed as "Motor". Symbol type 0x8000 | 5 ties
  // the tag Motor to template 5.
  plc.AddTemplate(5, {"Motor;nXYZ", 8, 0x1111, {{"Speed", 0x00CA, 0}, {"Run", 0x00C1, 4}}});
  // A template that holds itself.
  plc.AddTemplate(6, {"Loop", 8, 0x2222, {{"Self", 0x8000 | 6, 0}}});

  ASSERT_FALSE(c->ListAllTagsWithContext(bg(), 0));
  for (const char* k : {"counter", "flags", "program", "motor", "loop", "arr", "program:main.step1",
                        "program:main.step4"})
    EXPECT_TRUE(c->KnownTags().count(k)) << k;
  // Names with a leading "__" or a colon are left out of the tags, and so is the program's own
  // symbol, though the program's tags are kept.
  EXPECT_FALSE(c->KnownTags().count("__hidden"));
  EXPECT_FALSE(c->KnownTags().count("map:local"));
  EXPECT_FALSE(c->KnownTags().count("program:main"));
  EXPECT_EQ(c->KnownTags().at("program:main.step2").Parent->Name, "Main");
  // The map's keys are in lower case, while Name keeps the case that the controller gave.
  EXPECT_EQ(c->KnownTags().at("program:main.step2").Name, "program:Main.Step2");
  EXPECT_EQ(c->KnownTags().at("arr").Array_Order, (std::vector<int>{10}));
  ASSERT_TRUE(c->KnownTags().at("motor").UDT);
  EXPECT_EQ(c->KnownTags().at("motor").UDT->Name, "Motor");
  EXPECT_EQ(c->KnownTypes().count("Motor"), 1u);
  ASSERT_TRUE(c->KnownTags().at("loop").UDT);
  // The member that refers back to its own template stays without a description, so the expansion
  // ends.
  EXPECT_FALSE(c->KnownTags().at("loop").UDT->Members[0].UDT);
  EXPECT_TRUE(c->KnownPrograms()->count("main"));

  // The program listing refused: programs come from the "Program:" symbols.
  ClientOptions o;
  o.SocketTimeout = 2s;
  auto d = NewClient(plc.Addr(), std::move(o));
  ASSERT_FALSE(d->Connect());
  plc.SetHandler([](const Request& q) -> std::optional<B> {
    // The path singles out the program listing; the tag listings use the same service 0x55 and
    // must still be answered.
    if (q.service == 0x55 && q.path == B{0x20, 0x68, 0x24, 0x00})
      return ScriptedController::Status(0x55, 0x08);
    return std::nullopt;
  });
  ASSERT_FALSE(d->ListAllTagsWithContext(bg(), 1));
  EXPECT_TRUE(d->KnownPrograms()->count("main"));
  // On this way the program's symbol is itself among the tags, unlike in the listing above.
  EXPECT_TRUE(d->KnownTags().count("program:main"));
  EXPECT_TRUE(d->KnownTags().count("program:main.step3"));
}

TEST_F(Tags, TemplateReadLength) {
  plc.SetHandler([](const Request& q) -> std::optional<B> {
    // The size is tested before the index, as the handler sees other requests with service 0x03
    // too.
    if (q.service == 0x03 && q.path.size() >= 2 && q.path[1] == 0x6C) {
      // Four attributes follow the header and the count, each with its number, a status and a
      // value. Attribute 4 gives a definition size of 20, and attribute 2 a member count of 0.
      B b{0x83, 0, 0, 0, 4, 0, 4, 0, 0, 0, 20, 0, 0, 0, 5, 0,    0,
          0,    8, 0, 0, 0, 2, 0, 0, 0, 0, 0,  1, 0, 0, 0, 0x11, 0x11};
      return b;
    }
    return std::nullopt;
  });
  UDTDescriptor d;
  (void)c->ListMembersWithContext(bg(), 9, d);
  auto reads = plc.Requests(0x4C);
  ASSERT_FALSE(reads.empty());
  // The read starts at offset 0 and asks for 57 bytes: 20 words of 4 bytes, less 23.
  EXPECT_EQ(reads.back().data, (B{0, 0, 0, 0, 57, 0}));
}

TEST(CIPKeepAlive, DrivenByATestClock) {
  ScriptedController plc;
  // The handler puts this into the attribute reply, so the test can make the controller appear
  // changed between two polls.
  std::atomic<int> change{0};
  plc.SetHandler([&](const Request& q) -> std::optional<B> {
    if (q.service != 0x03) return std::nullopt;
    return ScriptedController::Status(0x03, 0,
                                      {1, 0, 1, 0, 0, 0, static_cast<uint8_t>(change.load()), 0});
  });
  core::ManualClock clock;
  std::vector<std::string> lines;
  std::mutex mu;
  // Keeps references to lines and mu, which are declared before the clients and therefore outlive
  // the logging.
  class Rec final : public LoggerInterface {
   public:
    Rec(std::vector<std::string>& l, std::mutex& m) : l_(l), m_(m) {}
    void Debug(std::string_view s, std::vector<core::Attr>) override { add(s); }
    void Info(std::string_view, std::vector<core::Attr>) override {}
    void Warn(std::string_view s, std::vector<core::Attr>) override { add(s); }
    void Error(std::string_view s, std::vector<core::Attr>) override { add(s); }

   private:
    void add(std::string_view s) {
      std::lock_guard lk(m_);
      // Other messages are dropped so that the final comparison can be exact; Info messages are
      // not recorded at all.
      if (s.rfind("controller change", 0) == 0) l_.emplace_back(s);
    }
    std::vector<std::string>& l_;
    std::mutex& m_;
  };
  ClientOptions o;
  o.SocketTimeout = 2s;
  o.Logger = std::make_shared<Rec>(lines, mu);
  // The client gets a plain pointer, so the clock has to outlive it; it is declared earlier for
  // that.
  o.KeepAliveClock = &clock;
  // The options are copied, not moved, because the second client uses them again.
  auto off = NewClient(plc.Addr(), o);
  ASSERT_FALSE(off->Connect());
  EXPECT_TRUE(plc.Requests(0x03).empty()) << "off unless KeepAliveAutoStart";
  ASSERT_FALSE(off->Disconnect());

  o.KeepAliveAutoStart = true;
  auto c = NewClient(plc.Addr(), std::move(o));
  ASSERT_FALSE(c->Connect());
  // The clock may advance only once the keep-alive sleeps on it; an earlier advance could pass
  // before the sleep begins.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30s);  // same reply: nothing logged
  ASSERT_TRUE(clock.WaitForSleepers(1));
  change = 1;
  clock.Advance(30s);
  // The next sleep shows that the poll is over, so its log line is there to be read.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"controller change detected."}));
  }
  // One request before the first sleep, which sets the state to compare with, and one after each
  // of the two advances.
  EXPECT_EQ(plc.Requests(0x03).size(), 3u);
  ASSERT_FALSE(c->Disconnect());
}

}  // namespace
}  // namespace kel::platform::cip
