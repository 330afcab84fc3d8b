// The item driver frame through a small driver on it: the protocol table, defaults and
// target text, the dial seam, and the health bookkeeping of failures and successes.
#include "internal/driver/itemframe.hpp"

#include <gtest/gtest.h>

#include "internal/driver/fault.hpp"
#include "internal/driver/itemframe_testing.hpp"

namespace kel::driver {
namespace {

using namespace std::chrono_literals;

// Reads fail with `next` when it is set, else succeed after opening.
class Probe final : public ItemFrame {
 public:
  // The "ads" row supplies what the config leaves open, so a Probe with port 0 and timeout 0s
  // targets port 48898 with a 2s timeout.
  Probe(MachineConfig cfg, const core::Clock& clock)
      : ItemFrame(ItemProtocolOf("ads"), cfg, clock) {}

  kel::Err next;
  int opens = 0;
  int closes = 0;

  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override {
    // Taken before the lock, so the time handed to recordSuccessLocked includes any wait for mu_
    // and the dial.
    const auto start = clock().Steady();
    std::lock_guard lk(mu_);
    // The error goes back without failLocked: a failed dial must raise ErrorCount by exactly one
    // and already carry a mapped code, which the test below checks.
    if (kel::Err e = connectLocked(ctx)) return e;
    // next is not cleared here, so every call fails the same way until the test resets it.
    if (next) return failLocked(next);
    recordSuccessLocked(start);
    return std::vector<ItemValue>(items.size());
  }
  kel::Err WriteItem(const core::Context&, const Item&, std::span<const uint16_t>) override {
    return {};
  }
  // Looks at the link itself under mu_, so a test can compare it with what Health() reports.
  bool Open() {
    std::lock_guard lk(mu_);
    return conn_ != nullptr;
  }

 protected:
  // The order matters. An error that already holds a driver error keeps its code, so DEVICE_BUSY
  // does not end up as UNKNOWN; only then are timeouts and unreachable hosts sorted out, and the
  // rest falls through to UNKNOWN with the original text.
  kel::Err mapError(const kel::Err& err) const override {
    if (kel::Err d = FindDriverError(err)) return d;
    if (IsTimeout(err)) return NewError(std::string(kCodeTimeout), "No reply.", err);
    if (TransportFaultOf(err) == TransportFault::Unreachable)
      return NewError(std::string(kCodeHostUnreachable), "Unreachable.", err);
    return NewError(std::string(kCodeUnknown), "X: " + err.Text(), err);
  }
  // Counts openings that got past the dial: after two failed dials and one good one, opens is 1.
  kel::Err openLocked(const core::Context&) override {
    ++opens;
    return {};
  }
  void onClosedLocked() override { ++closes; }
};

// The size assertion makes the rows a full copy of the table, so adding a protocol means adding a
// row here too.
TEST(ItemFrame, ProtocolTableAndDefaults) {
  struct Row {
    const char* id;
    const char* name;
    const char* detail;
    int64_t port;
    core::Duration timeout;
    bool browse;
  };
  // The bytes \xC2\xB7 are the middle dot in UTF-8; the space after them ends the hex escape. OPC
  // UA has port 0 in its row, so its default target text ends in ":0".
  const Row rows[] = {
      {"ads", "Beckhoff ADS",
       "TwinCAT PLCs by symbol name \xC2\xB7 port 48898 \xC2\xB7 an AMS route is needed", 48898, 2s,
       true},
      {"fins", "Omron FINS", "CJ, CS, CP, NJ, NX \xC2\xB7 FINS/TCP \xC2\xB7 port 9600", 9600, 1s,
       false},
      {"iec104", "IEC 60870-5-104", "Substations and utility RTUs \xC2\xB7 port 2404", 2404, 2s,
       false},
      {"logix", "Allen-Bradley Logix",
       "ControlLogix, CompactLogix, Micro800 \xC2\xB7 EtherNet/IP \xC2\xB7 port 44818", 44818, 2s,
       true},
      {"melsec", "Mitsubishi MELSEC",
       "Q, L, iQ-R, iQ-F \xC2\xB7 MC protocol 3E binary \xC2\xB7 port 5007", 5007, 1s, false},
      {"opcua", "OPC UA", "PLCs with OPC UA, SCADA and OPC servers", 0, 2s, true},
      {"s7", "Siemens S7", "S7-300, S7-400, S7-1200, S7-1500 \xC2\xB7 port 102 \xC2\xB7 PUT/GET",
       102, 1s, false},
  };
  ASSERT_EQ(ItemProtocols().size(), std::size(rows));
  for (const Row& r : rows) {
    const ItemProtocol& p = ItemProtocolOf(r.id);
    EXPECT_EQ(p.Record.Name, r.name);
    EXPECT_EQ(p.Record.Detail, r.detail);
    EXPECT_FALSE(p.Record.ItemHint.empty()) << r.id;
    EXPECT_EQ(p.Record.Browse, r.browse) << r.id;
    // Available is false in the table itself; registration is what turns it on, in the Registry
    // that was given the driver.
    EXPECT_FALSE(p.Record.Available) << r.id;

    // Port 0 and a timeout left out both count as unset. An IPv6 host gets brackets, so that its
    // own colons stay apart from the port: ads gives "[fe80::1]:48898".
    MachineConfig cfg = WithItemDefaults({.Host = "fe80::1", .Port = 0}, p);
    EXPECT_EQ(cfg.Port, r.port);
    EXPECT_EQ(cfg.Timeout, r.timeout);
    EXPECT_EQ(TargetText(cfg), "[fe80::1]:" + std::to_string(r.port));
    // A port that is set survives, while a negative timeout is replaced like a missing one: -1s
    // becomes 2s for ads and 1s for fins.
    cfg = WithItemDefaults({.Host = "10.0.0.5", .Port = 1234, .Timeout = -1s}, p);
    EXPECT_EQ(TargetText(cfg), "10.0.0.5:1234");
    EXPECT_EQ(cfg.Timeout, r.timeout);
  }

  Registry reg;
  auto factory = [](const MachineConfig&) -> Result<std::unique_ptr<Driver>> {
    return kel::Err::New("none");
  };
  auto check = [](std::string_view) { return kel::Err(); };
  // An Err is true when it holds an error, so ASSERT_FALSE means the registration worked.
  ASSERT_FALSE(RegisterItemDriver(reg, "fins", factory, check));
  EXPECT_TRUE(RegisterItemDriver(reg, "fins", factory, check)) << "a duplicate is refused";
  EXPECT_TRUE(reg.Available("fins"));
}

// One driver goes through all the steps, and each step builds on the health left by the one
// before; moving a step changes the expected counts.
TEST(ItemFrame, ConnectionLifeAndHealth) {
  core::ManualClock clock;
  testing::DialRecorder dials;
  // Port 0 lets the system pick a free port. Nobody accepts here: the system completes the
  // connection from the listen backlog, which is enough for a dial to succeed.
  auto l = platform::netx::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  Probe d({.Protocol = "ads", .Host = "192.168.1.20", .Port = 0, .Timeout = 0s}, clock);
  d.SetDial(dials.Func());
  const core::Context bg;

  // Refused register operations: nothing dialled, nothing recorded.
  EXPECT_TRUE(Is(d.ReadRange(bg, {}).err(), ErrNotSupported()));
  EXPECT_TRUE(Is(d.WriteRange(bg, {}), ErrNotSupported()));
  EXPECT_TRUE(Is(d.WriteMasked(bg, 0, 0, 0), ErrNotSupported()));
  EXPECT_EQ(d.Health(), driver::Health{});
  EXPECT_TRUE(dials.Dials().empty());

  // An unreachable host fails every call as a whole and counts each.
  dials.FailWith(platform::netx::NetFault::Unreachable,
                 "dial tcp 192.168.1.20:48898: No route to host");
  // Three items per call, yet the count goes 1, 2: a failed call counts once, not once per item.
  for (int64_t n = 1; n <= 2; ++n) {
    auto r = d.ReadItems(bg, std::vector<Item>(3));
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.err()), kCodeHostUnreachable);
    EXPECT_EQ(d.Health().ErrorCount, n);
    EXPECT_FALSE(d.Health().Connected);
  }
  ASSERT_EQ(dials.Dials().size(), 2u);
  EXPECT_EQ(dials.Dials()[0].Addr, "192.168.1.20:48898");
  // The 2s default timeout of ads turns into a dial limit of 6s.
  EXPECT_EQ(dials.Dials()[0].Limit, 6s);

  // An empty list opens, succeeds and sets LastSuccess; the last error stays.
  dials.RedirectTo((*l)->Addr());
  // The manual clock moves only when told to, so LastSuccess can be compared for equality.
  clock.Advance(5s);
  auto r = d.ReadItems(bg, {});
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_TRUE(r->empty());
  driver::Health h = d.Health();
  EXPECT_TRUE(h.Connected);
  EXPECT_EQ(h.LastSuccess, clock.Now());
  EXPECT_EQ(h.ErrorCode, kCodeHostUnreachable);
  EXPECT_EQ(d.opens, 1);

  // An answered error keeps the link and Connected; an unanswered one closes it.
  d.next = ItemError(std::string(kCodeDeviceBusy), "Busy.");
  // This is already a driver error, so mapError passes it on unchanged. It is the third failure
  // counted.
  EXPECT_EQ(CodeOf(d.ReadItems(bg, {}).err()), kCodeDeviceBusy);
  EXPECT_TRUE(d.Open());
  EXPECT_TRUE(d.Health().Connected);
  EXPECT_EQ(d.Health().LastError, "Busy.");
  d.next = platform::netx::ErrIOTimeout();
  EXPECT_EQ(CodeOf(d.ReadItems(bg, {}).err()), kCodeTimeout);
  EXPECT_FALSE(d.Open());
  EXPECT_FALSE(d.Health().Connected);
  // Two failed dials, one busy answer and one timeout.
  EXPECT_EQ(d.Health().ErrorCount, 4);

  // The next call dials again; Close empties the caches and always closes.
  d.next = {};
  ASSERT_TRUE(d.ReadItems(bg, {}));
  EXPECT_EQ(d.opens, 2);
  EXPECT_FALSE(d.Close());
  EXPECT_FALSE(d.Open());
  EXPECT_FALSE(d.Health().Connected);
  EXPECT_FALSE(d.Close()) << "closing twice is fine";
}

TEST(ItemFrame, MapErrorHelpers) {
  const kel::Err inner = ErrNotSupported();
  EXPECT_TRUE(FindDriverError(kel::Err::Wrap(inner, "read")).SameAs(inner));
  EXPECT_FALSE(FindDriverError(kel::Err::New("plain")));
  EXPECT_TRUE(IsTimeout(kel::Err::Wrap(core::DeadlineExceeded(), "x")));
  // Cancelling counts as a timeout too, so a cancelled call is reported with the timeout code by a
  // mapError like the one above.
  EXPECT_TRUE(IsTimeout(core::Canceled()));
  EXPECT_TRUE(IsTimeout(platform::netx::ErrIOTimeout()));
  EXPECT_FALSE(IsTimeout(platform::netx::ErrEndOfStream()));
  EXPECT_TRUE(IsEndOfStream(kel::Err::Wrap(platform::netx::ErrUnexpectedEndOfStream(), "read")));
}

}  // namespace
}  // namespace kel::driver

namespace kel::driver {
namespace {

TEST(WordMemory, SpansJoinWithinTheGapAndTheLimit) {
  struct Case {
    int64_t first, size;
    bool joins;
    int64_t count;  // the span's count after
  };
  // The span holds [10, 14); gap 2, limit 10.
  const Case cases[] = {
      {14, 2, true, 6},   // right after
      {16, 2, true, 8},   // at the end of the gap
      {17, 1, false, 4},  // past the gap
      {12, 1, true, 4},   // inside: no growth
      {18, 3, false, 4},  // past the gap
      {15, 6, false, 4},  // would cover 11 units
      {15, 5, true, 10},  // covers exactly the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // A fresh span for each case, because a successful Join changes it. The item index is 3, the
    // first unit 10 and the size 4, so the end is 14 and a join may start at 16 at the latest.
    WordSpan s = WordSpan::Of(3, 10, 4);
    EXPECT_EQ(s.Join(7, c.first, c.size, 2, 10), c.joins);
    EXPECT_EQ(s.start, 10);
    EXPECT_EQ(s.count, c.count);
    // items and starts run in parallel, one entry for each joined item, and a refused join leaves
    // both as they were. For {15, 5} the new end is 20, so the count is 20 - 10 = 10; {15, 6}
    // would give 11.
    EXPECT_EQ(s.items, c.joins ? std::vector<size_t>({3, 7}) : std::vector<size_t>({3}));
    EXPECT_EQ(s.starts, c.joins ? std::vector<int64_t>({10, c.first}) : std::vector<int64_t>({10}));
  }
}

TEST(WordMemory, ReplyWordsInEitherByteOrder) {
  const std::vector<uint8_t> reply = {0x12, 0x34, 0xAB, 0xCD};
  EXPECT_EQ(*ReplyWords(reply, 2, ByteOrder::HighByteFirst),
            (std::vector<uint16_t>{0x1234, 0xABCD}));
  EXPECT_EQ(*ReplyWords(reply, 2, ByteOrder::LowByteFirst),
            (std::vector<uint16_t>{0x3412, 0xCDAB}));
  // The reply must hold exactly two bytes for each word: 3 words need 6 bytes, and 2 words need 4,
  // so neither a short nor an odd reply is read in part.
  EXPECT_EQ(ReplyWords(reply, 3, ByteOrder::HighByteFirst).err().Text(),
            "the PLC returned 4 bytes for 3 words");
  EXPECT_EQ(ReplyWords(std::span(reply).first(3), 2, ByteOrder::LowByteFirst).err().Text(),
            "the PLC returned 3 bytes for 2 words");
}

}  // namespace
}  // namespace kel::driver
