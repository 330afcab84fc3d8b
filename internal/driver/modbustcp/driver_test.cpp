// The driver against scripted devices on 127.0.0.1: request chunking, health, what a
// failure does to the link, cancellation, shared gateway lines and the idle watcher.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "internal/core/testing/context.hpp"
#include "internal/driver/modbustcp/fakedevice_test.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"
#include "internal/driver/testing/items.hpp"

namespace kel::driver::modbustcp {
namespace {

using namespace std::chrono_literals;
using kel::driver::testing::derr;
using testing::Action;
using testing::Request;
using testing::TCPDevice;

using kel::testing::kBg;

// Runs real Driver objects against a scripted TCP device and compares the requests it recorded,
// the values in its tables, the driver's health and the number of connections. A hook set on the
// device chooses per request between a normal answer, an exception, silence and a hang-up. The
// tests create a device and a Lines object, build drivers through mustNew and then call operations
// on them. An expected Request lists connection number, unit, function code, first address and
// count. Tests that depend on time pass a ManualClock to Lines, which New hands on to the line and
// the driver.
MachineConfig tcpTo(const TCPDevice& dev, int64_t unit = 1, core::Duration timeout = 2s) {
  return {std::string(kProtocolTCP), "127.0.0.1", dev.Port(), unit, timeout, {}};
}

MachineConfig gatewayTo(const TCPDevice& dev, int64_t unit, core::Duration timeout = 2s) {
  return {std::string(kProtocolRTUOverTCP), "127.0.0.1", dev.Port(), unit, timeout, {}};
}

// A failed creation is recorded as a test failure and yields null.
std::unique_ptr<Driver> mustNew(const MachineConfig& cfg, Lines& lines) {
  auto d = New(cfg, lines);
  EXPECT_TRUE(d) << d.err().Text();
  return d ? std::move(*d) : nullptr;
}

// Register values differ at each address, and the bit patterns repeat every 3 or 5 addresses, so a
// chunk read from the wrong place or joined in the wrong order shows. With coils, a chunk of 2000
// is no multiple of 3, so repeating the first chunk in place of the second would not match.
void fill(testing::Tables& t) {
  std::lock_guard lk(t.mu);
  for (size_t i = 0; i < 65536; ++i) {
    t.holding[i] = static_cast<uint16_t>(i ^ 0x5a5a);
    t.input[i] = static_cast<uint16_t>(~i);
    t.coils[i] = i % 3 == 0;
    t.discretes[i] = i % 5 == 0;
  }
}

// The failing step's driver error.
TEST(ModbusDriver, ReadRangeChunks) {
  TCPDevice dev;
  fill(dev.Data());
  Lines lines;
  auto d = mustNew(tcpTo(dev, 7), lines);
  // The rows sit on the limits of a chunk: 10..134 is exactly 125 registers and takes one request,
  // while 10..135 has one more and needs a second request for that single register. Coils 0..4000
  // are 4001 values, since both ends count, hence the last request for one coil.
  struct Case {
    std::string type;
    uint16_t start, end;
    std::vector<Request> want;
  } cases[] = {
      {"holding_register", 0, 299, {{1, 7, 3, 0, 125}, {1, 7, 3, 125, 125}, {1, 7, 3, 250, 50}}},
      {"coil", 0, 4000, {{1, 7, 1, 0, 2000}, {1, 7, 1, 2000, 2000}, {1, 7, 1, 4000, 1}}},
      {"input_register", 65500, 65535, {{1, 7, 4, 65500, 36}}},
      {"input_register", 65535, 65535, {{1, 7, 4, 65535, 1}}},
      {"discrete_input", 1990, 2010, {{1, 7, 2, 1990, 21}}},
      {"holding_register", 10, 134, {{1, 7, 3, 10, 125}}},
      {"holding_register", 10, 135, {{1, 7, 3, 10, 125}, {1, 7, 3, 135, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}..{}", c.type, c.start, c.end));
    dev.ClearRequests();
    auto got = d->ReadRange(kBg, {c.type, c.start, c.end});
    ASSERT_TRUE(got) << got.err().Text();
    EXPECT_EQ(dev.Requests(), c.want);
    const size_t n = size_t(c.end) - c.start + 1;
    // Both register types end in "register", while "coil" and "discrete_input" do not, so this
    // picks which of the two result vectors must be filled; the other must stay empty.
    const bool words = c.type.ends_with("register");
    ASSERT_EQ(got->Words.size(), words ? n : 0);
    ASSERT_EQ(got->Bits.size(), words ? 0 : n);
    std::lock_guard lk(dev.Data().mu);
    const auto& t = dev.Data();
    const auto from = static_cast<ptrdiff_t>(c.start), to = from + static_cast<ptrdiff_t>(n);
    if (c.type == "holding_register") {
      EXPECT_EQ(got->Words,
                std::vector<uint16_t>(t.holding.begin() + from, t.holding.begin() + to));
    } else if (c.type == "input_register") {
      EXPECT_EQ(got->Words, std::vector<uint16_t>(t.input.begin() + from, t.input.begin() + to));
    } else if (c.type == "coil") {
      EXPECT_EQ(got->Bits, std::vector<bool>(t.coils.begin() + from, t.coils.begin() + to));
    } else {
      EXPECT_EQ(got->Bits, std::vector<bool>(t.discretes.begin() + from, t.discretes.begin() + to));
    }
  }

  // The whole table: 524 full requests and one of 36, none wrapping to address 0.
  dev.ClearRequests();
  auto all = d->ReadRange(kBg, {"holding_register", 0, 65535});
  ASSERT_TRUE(all) << all.err().Text();
  auto reqs = dev.Requests();
  ASSERT_EQ(reqs.size(), 525u);
  // 524 requests of 125 cover 65500 registers, so the last one starts at address 65500 and takes
  // the remaining 36.
  EXPECT_EQ(reqs.back(), (Request{1, 7, 3, 65500, 36}));
  ASSERT_EQ(all->Words.size(), 65536u);
  EXPECT_EQ(all->Words[65535], static_cast<uint16_t>(65535 ^ 0x5a5a));
  EXPECT_EQ(dev.Accepted(), 1) << "one connection serves every request";
}

// One value uses the single-write functions, 6 for a register and 5 for a coil; two or more use 16
// and 15. 250 registers from address 100 split into 123, 123 and 4, starting at 100, 223 and 346.
// 4000 coils split into 1968, 1968 and 64.
TEST(ModbusDriver, WriteRangeChunks) {
  TCPDevice dev;
  Lines lines;
  auto d = mustNew(tcpTo(dev, 1), lines);
  auto words = [](size_t n) {
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>(1000 + i);
    return v;
  };
  auto bits = [](size_t n) {
    std::vector<bool> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i % 2 == 0;
    return v;
  };
  struct Case {
    driver::WriteRange w;
    std::vector<Request> want;
  } cases[] = {
      {{"holding_register", 7, words(1), {}}, {{1, 1, 6, 7, 1}}},
      {{"holding_register", 7, words(2), {}}, {{1, 1, 16, 7, 2}}},
      {{"holding_register", 100, words(250), {}},
       {{1, 1, 16, 100, 123}, {1, 1, 16, 223, 123}, {1, 1, 16, 346, 4}}},
      {{"holding_register", 65533, words(3), {}}, {{1, 1, 16, 65533, 3}}},
      {{"coil", 5, {}, bits(1)}, {{1, 1, 5, 5, 1}}},
      {{"coil", 0, {}, bits(4000)},
       {{1, 1, 15, 0, 1968}, {1, 1, 15, 1968, 1968}, {1, 1, 15, 3936, 64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.w.RegisterType, c.w.Start));
    dev.ClearRequests();
    ASSERT_FALSE(d->WriteRange(kBg, c.w));
    EXPECT_EQ(dev.Requests(), c.want);
    std::lock_guard lk(dev.Data().mu);
    // One of the two loops has nothing to do in each row, because a case fills either Words or
    // Bits.
    for (size_t i = 0; i < c.w.Words.size(); ++i)
      ASSERT_EQ(dev.Data().holding[c.w.Start + i], c.w.Words[i]) << i;
    for (size_t i = 0; i < c.w.Bits.size(); ++i)
      ASSERT_EQ(dev.Data().coils[c.w.Start + i], c.w.Bits[i]) << i;
  }
  EXPECT_EQ(d->Health().ErrorCount, 0);
}

// A write that fails says whether its request had left: only then may the device have
// applied it.
TEST(ModbusDriver, FailedWritesSayWhetherTheRequestLeft) {
  // Cancelled before the table is built, so the case that uses it starts with a context that has
  // already ended.
  auto [cancelled, cancel] = core::WithCancel(kBg);
  cancel();
  struct Case {
    std::string name;
    std::function<Action(const Request&)> hook;  // on a stalling device: Silent
    std::function<Err(Driver&)> op;
    std::string code;
    bool sent;
  } cases[] = {
      {"single register, device stalls",
       [](const Request& r) { return r.fc == 6 ? Action{Action::Silent} : Action{}; },
       [](Driver& d) {
         return d.WriteRange(kBg, {"holding_register", 7, {1}, {}});
       },
       "TIMEOUT", true},
      {"second chunk of a long write, device stalls",
       [](const Request& r) { return r.addr == 223 ? Action{Action::Silent} : Action{}; },
       [](Driver& d) {
         // The 250 registers go out from 100, 223 and 346. The hook silences only the request at
         // 223, so the first chunk has been applied when the time-out comes, and the error must
         // count as sent.
         return d.WriteRange(kBg, {"holding_register", 100, std::vector<uint16_t>(250, 9), {}});
       },
       "TIMEOUT", true},
      {"mask write, device stalls", [](const Request&) { return Action{Action::Silent}; },
       [](Driver& d) { return d.WriteMasked(kBg, 1, 0xfff7, 0x0008); }, "TIMEOUT", true},
      {"device refuses the value",
       [](const Request&) {
         return Action{Action::Exception, 3};
       },
       [](Driver& d) {
         return d.WriteRange(kBg, {"coil", 5, {}, {true}});
       },
       "ILLEGAL_DATA_VALUE", true},
      {"cancelled before the first chunk",
       {},
       [&](Driver& d) {
         // Two values, because a single one would go out despite the cancelled context. The line
         // is already open, so run() gets as far as the chunk loop, which returns before it notes
         // anything as sent.
         return d.WriteRange(cancelled, {"holding_register", 1, {5, 6}, {}});
       },
       "TIMEOUT",
       false},
      {"a read that times out is no write", [](const Request&) { return Action{Action::Silent}; },
       [](Driver& d) {
         // ReadRange does not mark its errors, so RequestSent stays false even though the read
         // request reached the device.
         return d.ReadRange(kBg, {"holding_register", 0, 0}).err();
       },
       "TIMEOUT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCPDevice dev;
    Lines lines;
    auto d = mustNew(tcpTo(dev, 1, 300ms), lines);
    // Connecting before the hook is set makes the failure come from the operation and not from the
    // opening. The cancelled case needs this too, since a closed line would refuse its context
    // earlier.
    ASSERT_FALSE(d->Connect(kBg));
    if (c.hook) dev.SetHook(c.hook);
    Err e = c.op(*d);
    ASSERT_TRUE(e);
    EXPECT_EQ(derr(e).Code, c.code);
    EXPECT_EQ(driver::RequestSent(e), c.sent);
  }

  // Nothing leaves when the device cannot be reached.
  Lines lines;
  auto d =
      mustNew({std::string(kProtocolTCP), "127.0.0.1", testing::ClosedPort(), 1, 1s, {}}, lines);
  // The opening fails, so run() returns without calling the lambda that would note the request as
  // sent.
  Err e = d->WriteRange(kBg, {"holding_register", 7, {1}, {}});
  EXPECT_EQ(derr(e).Code, "CONNECTION_REFUSED");
  EXPECT_FALSE(driver::RequestSent(e));
}

TEST(ModbusDriver, ArgumentFaultsSendNothingAndLeaveHealthAlone) {
  TCPDevice dev;
  Lines lines;
  auto d = mustNew(tcpTo(dev), lines);
  // The calls are made while the table is being built; the loop below only looks at their results.
  // Both range rows exceed the last address: two values from 65535 end at 65536, and 3936 coils
  // from 64000 end at 67935.
  struct Case {
    std::string name;
    Err err;
    std::string want;
    std::string code;  // a driver error's code; empty for a plain error
  } cases[] = {
      {"end before start", d->ReadRange(kBg, {"coil", 10, 9}).err(), "range end 9 before start 10",
       ""},
      {"unknown type", d->ReadRange(kBg, {"Holding", 0, 1}).err(),
       "unknown register type \"Holding\"", ""},
      {"coils without bits", d->WriteRange(kBg, {"coil", 0, {1}, {}}), "coil write without values",
       ""},
      {"registers without words", d->WriteRange(kBg, {"holding_register", 0, {}, {true}}),
       "register write without values", ""},
      {"input registers", d->WriteRange(kBg, {"input_register", 0, {1}, {}}),
       "ILLEGAL_FUNCTION: Only coils and holding registers can be written.", "ILLEGAL_FUNCTION"},
      {"discrete inputs", d->WriteRange(kBg, {"discrete_input", 0, {}, {true}}),
       "ILLEGAL_FUNCTION: Only coils and holding registers can be written.", "ILLEGAL_FUNCTION"},
      {"registers past 65535", d->WriteRange(kBg, {"holding_register", 65535, {1, 2}, {}}),
       "write of 2 values from address 65535 runs past address 65535", ""},
      {"coils past 65535", d->WriteRange(kBg, {"coil", 64000, {}, std::vector<bool>(1968 * 2)}),
       "write of 3936 values from address 64000 runs past address 65535", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Text(), c.want);
    // Only the writes to read-only types give a driver error, with a code a caller can act on. The
    // other faults are plain errors, so As finds nothing and the code compares as empty.
    const auto* de = As<driver::Error>(c.err);
    EXPECT_EQ(de ? de->Code : "", c.code);
  }
  EXPECT_TRUE(dev.Requests().empty());
  // No connection either: the arguments are checked before run() would open the line.
  EXPECT_EQ(dev.Accepted(), 0);
  EXPECT_EQ(d->Health(), driver::Health{});
}

TEST(ModbusDriver, WriteMaskedIsFunction22) {
  TCPDevice dev;
  dev.Data().holding[40] = 0x1234;
  Lines lines;
  auto d = mustNew(tcpTo(dev, 9), lines);
  ASSERT_FALSE(d->WriteMasked(kBg, 40, 0x00f0, 0x0f05));
  // A single request with function 22 and no read ahead of it, since the device does the merging.
  EXPECT_EQ(dev.Requests(), (std::vector<Request>{{1, 9, 22, 40, 1}}));
  // (0x1234 AND 0x00f0) OR (0x0f05 AND NOT 0x00f0)
  EXPECT_EQ(dev.Data().HoldingAt(40), 0x0f35);
  // run() sets Connected once the line is open and the unit is selected, so even an operation that
  // records no figures of its own shows the machine as connected.
  EXPECT_TRUE(d->Health().Connected);
}

// Each row lets one request fail in a given way and checks the code, the message and whether the
// connection survives. An exception normally counts as an answer and keeps it. Exceptions 5 and
// 0x30 map to UNKNOWN, which does not, so the line is dropped as it is after silence or a hang-up.
TEST(ModbusDriver, AnsweredCodesKeepTheConnectionOthersDropIt) {
  const std::string addressMsg =
      "The device has no data at these addresses. Check the start and end address and the "
      "address base.";
  struct Case {
    std::string name;
    Action first;
    std::string code;
    std::string message;  // a prefix
    bool keep;
  } cases[] = {
      {"illegal function",
       {Action::Exception, 1},
       "ILLEGAL_FUNCTION",
       "The device does not support this register type (illegal function).",
       true},
      {"illegal data address", {Action::Exception, 2}, "ILLEGAL_DATA_ADDRESS", addressMsg, true},
      {"illegal data value",
       {Action::Exception, 3},
       "ILLEGAL_DATA_VALUE",
       "The device rejected the request (illegal data value). Try a smaller register group.",
       true},
      {"device failure",
       {Action::Exception, 4},
       "DEVICE_FAILURE",
       "The device reported an internal failure.",
       true},
      {"busy", {Action::Exception, 6}, "DEVICE_BUSY", "The device is busy. Try again.", true},
      {"gateway target",
       {Action::Exception, 11},
       "DEVICE_FAILURE",
       "The gateway answered but the device behind it did not. Check the unit ID.",
       true},
      {"gateway path",
       {Action::Exception, 10},
       "DEVICE_FAILURE",
       "The gateway answered but the device behind it did not. Check the unit ID.",
       true},
      {"acknowledge",
       {Action::Exception, 5},
       "UNKNOWN",
       "Unexpected error: request acknowledged",
       false},
      {"unknown exception", {Action::Exception, 0x30}, "UNKNOWN", "Unexpected error: ", false},
      {"no reply",
       {Action::Silent},
       "TIMEOUT",
       "No reply from the device. Check the IP address, cable and that the device is powered "
       "on.",
       false},
      {"hang-up",
       {Action::HangUp},
       "UNKNOWN",
       "The device closed the connection. It may allow only a limited number of connections.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device and a new Lines object per row, so that connection and error counts start from
    // zero.
    TCPDevice dev;
    std::atomic<int> n{0};
    // Only the second request gets the fault: the first shows that the line works, and the third,
    // after the checks, shows that it recovers.
    dev.SetHook([&](const Request&) { return ++n == 2 ? c.first : Action{}; });
    Lines lines;
    auto d = mustNew(tcpTo(dev, 1, 300ms), lines);
    ASSERT_TRUE(d->ReadRange(kBg, {"holding_register", 0, 9}));

    Err e = d->ReadRange(kBg, {"holding_register", 0, 9}).err();
    ASSERT_TRUE(e);
    const auto& de = derr(e);
    EXPECT_EQ(de.Code, c.code);
    EXPECT_TRUE(de.Message.starts_with(c.message)) << de.Message;
    EXPECT_TRUE(de.Err) << "the driver error keeps its cause";
    const driver::Health h = d->Health();
    EXPECT_EQ(h.Connected, c.keep);
    EXPECT_EQ(h.ErrorCount, 1);
    EXPECT_EQ(h.ErrorCode, c.code);
    EXPECT_EQ(h.LastError, de.Message);
    // Waits for the count instead of reading it once, because the device may notice a closed
    // connection a little later than the driver closes it.
    EXPECT_TRUE(dev.WaitOpen(c.keep ? 1 : 0));

    // The next read works, on the same connection only when the device had answered.
    ASSERT_TRUE(d->ReadRange(kBg, {"holding_register", 0, 9}));
    EXPECT_EQ(dev.Accepted(), c.keep ? 1 : 2);
    EXPECT_TRUE(d->Health().Connected);
    // A success restores Connected but does not reset the error count.
    EXPECT_EQ(d->Health().ErrorCount, 1);
  }
}

TEST(ModbusDriver, CancelledContext) {
  const std::string cancelled = "The request was cancelled before the device answered.";
  auto [ctx, cancel] = core::WithCancel(kBg);
  cancel();

  // Modbus TCP: a cancelled read is a TIMEOUT and drops the connection.
  TCPDevice dev;
  Lines lines;
  auto d = mustNew(tcpTo(dev), lines);
  ASSERT_FALSE(d->Connect(kBg));
  EXPECT_TRUE(d->Health().Connected);
  // Arguments are the connections accepted and those still open. Waiting for 1 and 1 here makes
  // sure the device has seen the connection before its closing is checked with 1 and 0.
  ASSERT_TRUE(dev.WaitConnections(1, 1));
  Err e = d->ReadRange(ctx, {"holding_register", 0, 9}).err();
  EXPECT_EQ(derr(e).Code, "TIMEOUT");
  EXPECT_EQ(derr(e).Message, cancelled);
  EXPECT_TRUE(dev.Requests().empty()) << "the check comes before the first chunk";
  EXPECT_FALSE(d->Health().Connected);
  EXPECT_TRUE(dev.WaitConnections(1, 0));

  // A closed line is not reopened for a cancelled context.
  e = d->WriteRange(ctx, {"holding_register", 1, {5}, {}});
  // The cancelled read closed the line, so OpenLocked returns the context's error. The exemption
  // for a single value applies inside the lambda, which is not reached.
  EXPECT_EQ(derr(e).Message, cancelled);
  EXPECT_EQ(dev.Accepted(), 1);

  // Once open, a single value and a mask write still go out; a multiple write does not.
  ASSERT_FALSE(d->Connect(kBg));
  // The first operation with a cancelled context that succeeds: the line is open, and the request
  // is sent with a context that does not carry the cancellation.
  ASSERT_FALSE(d->WriteRange(ctx, {"holding_register", 1, {5}, {}}));
  ASSERT_FALSE(d->WriteMasked(ctx, 1, 0xff00, 0x0003));
  e = d->WriteRange(ctx, {"holding_register", 1, {5, 6}, {}});
  EXPECT_EQ(derr(e).Message, cancelled);
  // Both requests carry connection number 2, as the first connection was dropped by the cancelled
  // read. The write of two values left no request at all.
  EXPECT_EQ(dev.Requests(), (std::vector<Request>{{2, 1, 6, 1, 1}, {2, 1, 22, 1, 1}}));
  // The register held 5 from the single write. 5 AND 0xff00 is 0, and 0x0003 lies wholly outside
  // the AND mask, so 3 remains.
  EXPECT_EQ(dev.Data().HoldingAt(1), 3);

  // A shared gateway line stays open after a cancelled read.
  TCPDevice gw(TCPDevice::Framing::RTU);
  auto g = mustNew(gatewayTo(gw, 1), lines);
  ASSERT_TRUE(g->ReadRange(kBg, {"coil", 0, 0}));
  e = g->ReadRange(ctx, {"coil", 0, 0}).err();
  EXPECT_EQ(derr(e).Message, cancelled);
  ASSERT_TRUE(g->ReadRange(kBg, {"coil", 0, 0}));
  // A cancellation maps to TIMEOUT, and run() keeps a shared line open after that code, so the
  // last read uses the first connection again.
  EXPECT_EQ(gw.Accepted(), 1);
}

TEST(ModbusDriver, ConnectionRefused) {
  Lines lines;
  auto d =
      mustNew({std::string(kProtocolTCP), "127.0.0.1", testing::ClosedPort(), 1, 1s, {}}, lines);
  // Two rounds, because a failed opening leaves no client behind: the second Connect must dial
  // again, fail in the same way and raise the count to 2.
  for (int i = 1; i <= 2; ++i) {
    Err e = d->Connect(kBg);
    EXPECT_EQ(derr(e).Code, "CONNECTION_REFUSED");
    EXPECT_EQ(derr(e).Message,
              "The device refused the connection. Check the port number and that Modbus TCP is "
              "enabled on the device.");
    const driver::Health h = d->Health();
    EXPECT_FALSE(h.Connected);
    EXPECT_EQ(h.ErrorCount, i);
    EXPECT_EQ(h.ErrorCode, "CONNECTION_REFUSED");
  }
}

TEST(ModbusDriver, ReadAtAndLatency) {
  core::ManualClock clock;
  TCPDevice dev;
  // Each request takes 37 ms of the test's clock.
  dev.SetHook([&](const Request&) {
    clock.Advance(37ms);
    return Action{};
  });
  // New takes the clock from Lines, so the latency and ReadAt follow the test's clock and not real
  // time.
  Lines lines(clock);
  auto d = mustNew(tcpTo(dev), lines);
  const core::WallTime t0 = clock.Now();

  auto r = d->ReadRange(kBg, {"holding_register", 0, 299});
  ASSERT_TRUE(r) << r.err().Text();
  // 300 registers take three requests, 3 x 37 = 111 ms, and ReadAt is read from the clock after
  // the last of them.
  EXPECT_EQ(r->ReadAt, t0 + 111ms);
  driver::Health h = d->Health();
  EXPECT_EQ(h.LatencyMs, 111);
  EXPECT_EQ(h.LastSuccess, r->ReadAt);

  // A write sets only the latency.
  ASSERT_FALSE(d->WriteRange(kBg, {"holding_register", 0, std::vector<uint16_t>(250), {}}));
  h = d->Health();
  EXPECT_EQ(h.LatencyMs, 111);
  // The write took three requests as well, so the clock now stands at t0 + 222 ms; had the write
  // changed LastSuccess, it would show here.
  EXPECT_EQ(h.LastSuccess, t0 + 111ms);
  ASSERT_FALSE(d->WriteRange(kBg, {"coil", 0, {}, {true}}));
  EXPECT_EQ(d->Health().LatencyMs, 37);
  ASSERT_FALSE(d->WriteMasked(kBg, 0, 0, 1));
  // The mask write also takes 37 ms, the same as the coil write before it, so it is the next line
  // that tells whether health was touched.
  EXPECT_EQ(d->Health().LatencyMs, 37) << "a mask write leaves the health alone";
  EXPECT_EQ(d->Health().LastSuccess, t0 + 111ms);
}

// One gateway connection serves two machines, of which unit 2 does not answer. Its time-outs must
// cost neither machine the connection, and closing one driver must not close the line under the
// other.
TEST(ModbusDriver, GatewayLineIsSharedAndSurvivesOneUnitsTimeout) {
  TCPDevice gw(TCPDevice::Framing::RTU);
  fill(gw.Data());
  // Unit 2 is switched off behind the gateway.
  gw.SetHook([](const Request& r) { return r.unit == 2 ? Action{Action::Silent} : Action{}; });
  Lines lines;
  // The line waits as long as the most patient of its machines.
  auto m1 = mustNew(gatewayTo(gw, 1, 300ms), lines);
  // The line was created with 300 ms; joining with 200 ms does not lower it.
  auto m2 = mustNew(gatewayTo(gw, 2, 200ms), lines);
  ASSERT_EQ(m1->LineKey(), m2->LineKey());

  ASSERT_TRUE(m1->ReadRange(kBg, {"holding_register", 0, 3}));
  const auto t0 = std::chrono::steady_clock::now();
  Err e = m2->ReadRange(kBg, {"holding_register", 0, 3}).err();
  // A wait of about 200 ms would mean that m2 used its own time-out. The bound is 290 and not 300
  // to leave some slack for the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms) << "m2 waits with the line's time-out";
  EXPECT_EQ(derr(e).Code, "TIMEOUT");
  EXPECT_EQ(derr(e).Message,
            "No reply from the device. Check the IP address, cable and that the device is "
            "powered on.");
  // Health belongs to the driver and not to the line: m2 shows as disconnected while m1, on the
  // same open connection, does not.
  EXPECT_FALSE(m2->Health().Connected);
  EXPECT_TRUE(m1->Health().Connected);
  auto r = m1->ReadRange(kBg, {"input_register", 10, 11});
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->Words,
            (std::vector<uint16_t>{static_cast<uint16_t>(~10), static_cast<uint16_t>(~11)}));

  // Closing one machine leaves the line to the other.
  EXPECT_FALSE(m1->Close());
  EXPECT_FALSE(m1->Health().Connected);
  // m2 still reaches the line after m1's Close, since the answer is a time-out from the silent
  // unit and not a failure to connect.
  EXPECT_EQ(derr(m2->WriteRange(kBg, {"coil", 3, {}, {true}})).Code, "TIMEOUT");
  gw.SetHook({});
  ASSERT_TRUE(m2->ReadRange(kBg, {"coil", 3, 3}));
  EXPECT_TRUE(m2->Health().Connected);
  EXPECT_EQ(gw.Accepted(), 1);
  EXPECT_EQ(gw.Open(), 1);

  std::vector<uint8_t> units;
  for (const auto& q : gw.Requests()) units.push_back(q.unit);
  // In order: m1's read, m2's timed-out read, m1's second read, m2's timed-out write and m2's last
  // read. Silenced requests are recorded too, and each carries the unit of its own machine
  // although the client is shared.
  EXPECT_EQ(units, (std::vector<uint8_t>{1, 2, 1, 2, 2}));
}

// The watcher looks every 10 s and closes a line unused for 30 s. A line last used just after a
// look therefore stays open for up to nearly 40 s, which gives the range in the test's name.
TEST(ModbusDriver, IdleSharedLineClosesAfter30To40Seconds) {
  core::ManualClock clock;
  TCPDevice gw(TCPDevice::Framing::RTU);
  Lines lines(clock);
  auto m1 = mustNew(gatewayTo(gw, 1), lines);
  auto m2 = mustNew(gatewayTo(gw, 2), lines);
  auto tick = [&](core::Duration d) {
    // The watcher must be asleep on the manual clock before time moves, or its sleep would be
    // counted from the later time and its looks would shift.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForSleepers(1));  // the watcher has looked and sleeps again
  };

  ASSERT_TRUE(m1->ReadRange(kBg, {"holding_register", 0, 0}));  // t=0: opened, watcher starts
  tick(5s);
  // m2's read renews the stamp that both machines share. If only m1's use at t=0 counted, the look
  // at t=30 would find 30 s of idling and close the line too early.
  ASSERT_TRUE(m2->ReadRange(kBg, {"holding_register", 0, 0}));  // t=5: last use
  EXPECT_FALSE(m2->Close());  // a shared line stays open after Close
  for (int i = 0; i < 3; ++i) {
    // The first step is 5 s because the clock stands at 5; it brings the clock to the watcher's
    // first look at t=10, and whole ticks follow.
    tick(i == 0 ? 5s : 10s);  // t=10, 20, 30: idle 5, 15, 25 s
    EXPECT_FALSE(gw.WaitOpen(0, 100ms)) << "closed too early, tick " << i;
  }
  tick(10s);  // t=40: idle 35 s
  EXPECT_TRUE(gw.WaitOpen(0));

  // The next operation reopens it.
  ASSERT_TRUE(m1->ReadRange(kBg, {"holding_register", 0, 0}));
  EXPECT_EQ(gw.Accepted(), 2);
  // Closing an idle client keeps its Bus in the registry, so reopening adds no second key.
  EXPECT_EQ(lines.Keys().size(), 1u);
}

}  // namespace
}  // namespace kel::driver::modbustcp
