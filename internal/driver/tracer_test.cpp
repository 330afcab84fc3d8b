/*
 * Checks the tracer and its driver wrappers against a fake device under a manual clock, so that
 * timestamps, durations and JSON texts can be compared exactly. Each call on the fake advances the
 * clock by a set step, the wrapper measures that advance, and the tests read the outcome back
 * through Stats and Traffic. A table covers the log entry and counters of single calls; the other
 * tests cover sums over several calls, the capture window, wrapper kind and lifetime, and the
 * masking of secrets. Scripted results have to be set on the fake before the call they are meant
 * for.
 */
#include "internal/driver/tracer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/driver/fake/fake.hpp"
#include "internal/driver/json.hpp"

namespace kel::driver {
namespace {

using namespace std::chrono_literals;
using fake::Call;

// A traced fake whose every call takes `step` of manual time.
class TracerTest : public ::testing::Test {
 protected:
  // The callback reads step when a call happens, so a test can change it between calls. It belongs
  // to the current dev and has to be installed again when dev is replaced.
  void SetUp() override {
    dev->OnCall([this](const fake::CallRecord&) { clock.Advance(step); });
  }

  std::unique_ptr<Driver> traced(bool items) {
    if (items) return Trace(fake::NewItemDriver(dev), tracer);
    return Trace(fake::NewDriver(dev), tracer);
  }

  // Declared first because dev and tracer are built on it. Members are destroyed in reverse order,
  // so the clock goes after both of them.
  core::ManualClock clock;
  std::shared_ptr<fake::Device> dev = std::make_shared<fake::Device>(clock);
  std::shared_ptr<Tracer> tracer = NewTracer(clock);
  core::Duration step = 7ms + 900us;  // recorded as 7 ms
  core::Context ctx;
};

std::vector<uint16_t> iota(uint16_t n) {
  std::vector<uint16_t> out(n);
  for (uint16_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// listOf(3) gives [0 1 2], the form in which the tracer prints iota(3).
std::string listOf(uint16_t n) {
  std::string s = "[";
  for (uint16_t i = 0; i < n; ++i) s += (i ? " " : "") + std::to_string(i);
  return s + "]";
}

TEST_F(TracerTest, NewTracer) {
  const Stats s = tracer->Stats();
  EXPECT_EQ(s.Since, clock.Now());
  EXPECT_EQ(ToJSON(s), R"({"since":"2026-01-01T00:00:00Z","requests":0,"writes":0,"errors":0,)"
                       R"("errorCodes":{},"lastMs":0,"avgMs":0,"maxMs":0,"itemsPerRead":0,)"
                       R"("capturing":false})");
  EXPECT_EQ(ToJSON(std::span<const Exchange>(tracer->Traffic(0))), "[]");
}

TEST_F(TracerTest, TracedOperations) {
  const Err refused =
      NewError("CONNECTION_REFUSED", "The device refused the connection on port 502.");
  // Carries no code, so the tracer is expected to count it as UNKNOWN.
  const Err closed = Err::New("socket closed");
  const Err noMask = NewError("ILLEGAL_FUNCTION", "The device has no mask write.");
  const Err noAnswer = NewError("TIMEOUT", "No answer from the PLC.");
  const Err busy = NewError("DEVICE_BUSY", "The PLC is busy.");

  struct Case {
    const char* name;
    bool items;  // traced over an item driver
    std::function<void(fake::Device&)> script;
    std::function<Err(Driver&)> call;  // the error the traced call returned
    Err scripted;                      // what the call must hand back unchanged
    // No value means that the call must leave the log empty and Requests at 0.
    std::optional<Exchange> want;      // Seq, Ts and Ms are filled in
    int64_t writes, errors;
    double itemsPerRead;
  };
  // The cast to a reference throws if the wrapper is not an ItemDriver, so a lost driver kind
  // cannot pass unnoticed.
  auto items = [](Driver& d) -> ItemDriver& { return dynamic_cast<ItemDriver&>(d); };
  auto ex = [](std::string op, std::string request, std::string reply = "", std::string error = "",
               std::string code = "") {
    Exchange x;
    x.Op = std::move(op);
    x.Request = std::move(request);
    x.Reply = std::move(reply);
    x.Error = std::move(error);
    x.Code = std::move(code);
    return std::optional<Exchange>(x);
  };
  // Five more than kMaxShown: the request must name I0 to I39 and then the total of 45, the reply
  // just those 40 values. The items are not set on the fake and are expected to read 0.
  std::vector<Item> many;
  std::string manyNames, manyValues;
  for (int i = 0; i < 45; ++i) {
    many.push_back({"I" + std::to_string(i), "UINT16", 0});
    if (i < 40) {
      manyNames += (i ? ", I" : "I") + std::to_string(i);
      manyValues += (i ? "; I" : "I") + std::to_string(i) + " = 0";
    }
  }

  const std::vector<Case> cases = {
      {"connect that works leaves no trace",
       false,
       nullptr,
       [&](Driver& d) { return d.Connect(ctx); },
       {},
       std::nullopt,
       0,
       0,
       0},
      {"failed connect", false, [&](fake::Device& f) { f.PushError(Call::Connect, refused); },
       [&](Driver& d) { return d.Connect(ctx); }, refused,
       ex("connect", "connect", "",
          "CONNECTION_REFUSED: The device refused the connection on port 502.",
          "CONNECTION_REFUSED"),
       0, 1, 0},
      {"range read of registers",
       false,
       [](fake::Device& f) {
         f.SetWords("holding_register", 10, {12, 0, 65535});
       },
       [&](Driver& d) {
         // Start and end are both included, so this asks for three registers and itemsPerRead is
         // 3.
         Result<RawRange> r = d.ReadRange(ctx, {"holding_register", 10, 12});
         if (r) {
           EXPECT_EQ(r->Words, (std::vector<uint16_t>{12, 0, 65535}));
         }
         return r.err();
       },
       {},
       ex("read", "holding_register 10\u201312", "[12 0 65535]"),
       0,
       0,
       3},
      {"range read of coils",
       false,
       [](fake::Device& f) {
         f.SetBits("coil", 0, {true, false, true});
       },
       [&](Driver& d) {
         return d.ReadRange(ctx, {"coil", 0, 2}).err();
       },
       {},
       ex("read", "coil 0\u20132", "[true false true]"),
       0,
       0,
       3},
      {"long range read shows 40 words, unmarked",
       false,
       [](fake::Device& f) { f.SetWords("input_register", 0, iota(50)); },
       [&](Driver& d) {
         // All 50 registers count for itemsPerRead although the reply text stops at 40.
         return d.ReadRange(ctx, {"input_register", 0, 49}).err();
       },
       {},
       ex("read", "input_register 0\u201349", listOf(40)),
       0,
       0,
       50},
      {"failed range read with a plain error", false,
       [&](fake::Device& f) { f.PushError(Call::ReadRange, closed); },
       [&](Driver& d) {
         // A failed read still counts the one register it asked for.
         return d.ReadRange(ctx, {"holding_register", 5, 5}).err();
       },
       closed, ex("read", "holding_register 5\u20135", "", "socket closed", "UNKNOWN"), 0, 1, 1},
      {"range write shows every word",
       false,
       nullptr,
       [&](Driver& d) {
         // The request text of a write is not cut at kMaxShown, so all 50 words are expected.
         return d.WriteRange(ctx, {"holding_register", 100, iota(50), {}});
       },
       {},
       ex("write", "holding_register 100 = " + listOf(50)),
       1,
       0,
       0},
      {"coil write shows its bits",
       false,
       nullptr,
       [&](Driver& d) {
         return d.WriteRange(ctx, {"coil", 5, {}, {true, false}});
       },
       {},
       ex("write", "coil 5 = [true false]"),
       1,
       0,
       0},
      {"masked write",
       false,
       nullptr,
       [&](Driver& d) { return d.WriteMasked(ctx, 7, 0xFF00, 0x0012); },
       {},
       ex("write", "mask write 7 and=0xff00 or=0x12"),
       1,
       0,
       0},
      {"refused masked write of zero masks", false,
       [&](fake::Device& f) { f.PushError(Call::WriteMasked, noMask); },
       [&](Driver& d) { return d.WriteMasked(ctx, 0, 0, 0); }, noMask,
       ex("write", "mask write 0 and=0x0 or=0x0", "",
          "ILLEGAL_FUNCTION: The device has no mask write.", "ILLEGAL_FUNCTION"),
       1, 1, 0},
      {"item read with a failed item is no error",
       true,
       [](fake::Device& f) {
         f.SetItem("A", {42});
         // The error belongs to one item and the read as a whole succeeds, so it shows in the
         // reply and leaves Errors at 0.
         f.SetItemError("B", ItemError("ILLEGAL_DATA_ADDRESS", "No symbol B on the PLC."));
       },
       [&](Driver& d) {
         const std::vector<Item> list = {{"A", "INT16", 0}, {"B", "FLOAT32", 0}};
         return items(d).ReadItems(ctx, list).err();
       },
       {},
       ex("read", "A, B", "A = 42; B: No symbol B on the PLC."),
       0,
       0,
       2},
      {"item read: undecodable words, a plain item error, a short answer",
       true,
       [](fake::Device& f) {
         // Two answers for the three items asked below. A gets one word where INT32 needs two and
         // shows as ?, B has an error without a code and shows its full text, and C is left out of
         // the reply.
         f.Push(Call::ReadItems, std::vector<ItemValue>{{{1}, {}}, {{}, Err::New("odd")}});
       },
       [&](Driver& d) {
         const std::vector<Item> list = {{"A", "INT32", 0}, {"B", "BOOL", 0}, {"C", "INT16", 0}};
         return items(d).ReadItems(ctx, list).err();
       },
       {},
       ex("read", "A, B, C", "A: ?; B: odd"),
       0,
       0,
       3},
      {"item read of 45 items names 40",
       true,
       nullptr,
       [&](Driver& d) { return items(d).ReadItems(ctx, many).err(); },
       {},
       ex("read", manyNames + " \u2026 45 items", manyValues),
       0,
       0,
       45},
      {"failed item read", true, [&](fake::Device& f) { f.PushError(Call::ReadItems, noAnswer); },
       [&](Driver& d) {
         const std::vector<Item> list = {{"A", "INT16", 0}};
         return items(d).ReadItems(ctx, list).err();
       },
       noAnswer, ex("read", "A", "", "TIMEOUT: No answer from the PLC.", "TIMEOUT"), 0, 1, 1},
      {"item write shows the value",
       true,
       nullptr,
       [&](Driver& d) {
         // 0x3FC0 0x0000, high word first, is the 32-bit IEEE 754 pattern of 1.5.
         return items(d).WriteItem(ctx, {"T", "FLOAT32", 0}, std::vector<uint16_t>{0x3FC0, 0});
       },
       {},
       ex("write", "T = 1.5"),
       1,
       0,
       0},
      {"item write of a text",
       true,
       nullptr,
       [&](Driver& d) {
         // 0x4142 holds A and B, high byte first; the zero word after it adds nothing to the text.
         return items(d).WriteItem(ctx, {"S", "STRING", 4}, std::vector<uint16_t>{0x4142, 0});
       },
       {},
       ex("write", "S = AB"),
       1,
       0,
       0},
      {"refused item write of undecodable words", true,
       [&](fake::Device& f) { f.PushError(Call::WriteItem, busy); },
       [&](Driver& d) {
         // One word cannot be decoded as INT32, so the request shows ? while the call still
         // reaches the driver and brings back its error.
         return items(d).WriteItem(ctx, {"T", "INT32", 0}, std::vector<uint16_t>{1});
       },
       busy, ex("write", "T = ?", "", "DEVICE_BUSY: The PLC is busy.", "DEVICE_BUSY"), 1, 1, 0},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device and tracer for each case, so that counters start at 0 and the entry gets Seq
    // 1. SetUp must follow the new device, or its calls would take no time and Ms would be 0.
    dev = std::make_shared<fake::Device>(clock);
    SetUp();
    tracer = NewTracer(clock);
    if (c.script) c.script(*dev);
    std::unique_ptr<Driver> d = traced(c.items);
    tracer->Capture(true);
    // The tracer works out Ts as the end minus the elapsed time, which under the manual clock is
    // exactly this instant.
    const core::WallTime start = clock.Now();

    const Err got = c.call(*d);
    if (c.scripted) {
      EXPECT_TRUE(got.SameAs(c.scripted)) << got.Text();
    } else {
      EXPECT_FALSE(got) << got.Text();
    }

    const std::vector<Exchange> log = tracer->Traffic(0);
    const Stats s = tracer->Stats();
    if (!c.want) {
      EXPECT_TRUE(log.empty());
      EXPECT_EQ(s.Requests, 0);
      continue;
    }
    Exchange want = *c.want;
    want.Seq = 1;
    want.Ts = start;
    want.Ms = 7;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], want) << ToJSON(log[0]);
    EXPECT_EQ(s.Requests, 1);
    EXPECT_EQ(s.Writes, c.writes);
    EXPECT_EQ(s.Errors, c.errors);
    EXPECT_EQ(s.LastMs, 7);
    EXPECT_DOUBLE_EQ(s.ItemsPerRead, c.itemsPerRead);
    // A successful call must leave the map empty rather than holding an entry for an empty code.
    const std::map<std::string, int64_t, std::less<>> codes =
        want.Code.empty() ? std::map<std::string, int64_t, std::less<>>{}
                          : std::map<std::string, int64_t, std::less<>>{{want.Code, 1}};
    EXPECT_EQ(s.ErrorCodes, codes);
  }
}

TEST_F(TracerTest, StatsAcrossCalls) {
  std::unique_ptr<Driver> d = traced(true);
  ItemDriver& items = dynamic_cast<ItemDriver&>(*d);
  const std::vector<Item> two = {{"A", "INT16", 0}, {"B", "INT16", 0}};

  step = 3ms;
  ASSERT_TRUE(d->ReadRange(ctx, {"holding_register", 0, 99}));
  step = 10ms + 999us;
  ASSERT_TRUE(items.ReadItems(ctx, two));
  step = 5ms;
  dev->PushError(Call::WriteRange, NewError("TIMEOUT", "t"));
  EXPECT_TRUE(d->WriteRange(ctx, {"holding_register", 0, {1}, {}}));
  step = 2ms;
  dev->PushError(Call::Connect, Err::New("dial: no route"));
  EXPECT_TRUE(d->Connect(ctx));
  step = 1ms;
  // Wrapping keeps the code, so this counts as the second TIMEOUT.
  dev->PushError(Call::WriteItem, Err::Wrap(NewError("TIMEOUT", "t"), "write {}", "A"));
  EXPECT_TRUE(items.WriteItem(ctx, two[0], std::vector<uint16_t>{1}));
  // Large enough to show up in lastMs and maxMs if a successful connect were recorded.
  step = 50ms;
  ASSERT_FALSE(d->Connect(ctx));  // not recorded at all
  EXPECT_FALSE(d->Close());       // passes through untraced

  const Stats s = tracer->Stats();
  // The five recorded calls take 3, 10, 5, 2 and 1 ms, cut to whole milliseconds, so avgMs is 21 /
  // 5 = 4.2. The reads asked for 100 registers and 2 items, so itemsPerRead is 102 / 2 = 51. The
  // two failed writes count as writes as well as errors.
  EXPECT_EQ(ToJSON(s),
            R"({"since":"2026-01-01T00:00:00Z","requests":5,"writes":2,"errors":3,)"
            R"("errorCodes":{"TIMEOUT":2,"UNKNOWN":1},"lastMs":1,"avgMs":4.2,"maxMs":10,)"
            R"("itemsPerRead":51,"capturing":false})");
  EXPECT_TRUE(tracer->Traffic(0).empty()) << "nothing is logged without a window";

  // Stats hands out copies: changing one does not reach the tracer.
  Stats copy = tracer->Stats();
  copy.ErrorCodes["X"] = 9;
  EXPECT_FALSE(tracer->Stats().ErrorCodes.contains("X"));
}

TEST_F(TracerTest, CaptureWindowAndLog) {
  // Calls take no time here, so the clock moves only through clock.Advance.
  step = 0ms;
  std::unique_ptr<Driver> d = traced(false);
  auto read = [&] { ASSERT_TRUE(d->ReadRange(ctx, {"holding_register", 1, 1})); };
  auto seqs = [&](uint64_t after) {
    std::vector<uint64_t> out;
    for (const Exchange& x : tracer->Traffic(after)) out.push_back(x.Seq);
    return out;
  };

  const core::WallTime t0 = clock.Now();
  tracer->Capture(true);
  Stats s = tracer->Stats();
  EXPECT_TRUE(s.Capturing);
  EXPECT_EQ(s.CaptureUntil, t0 + 300s);
  EXPECT_NE(ToJSON(s).find(R"("capturing":true,"captureUntil":"2026-01-01T00:05:00Z"})"),
            std::string::npos)
      << ToJSON(s);

  for (int i = 0; i < 600; ++i) read();
  std::vector<Exchange> log = tracer->Traffic(0);
  // 600 reads overfill the log of 500, so entries 1 to 100 have been dropped from the front.
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log.front().Seq, 101u);
  EXPECT_EQ(log.back().Seq, 600u);
  EXPECT_EQ(seqs(599), std::vector<uint64_t>{600});
  EXPECT_EQ(seqs(350).size(), 250u);
  EXPECT_TRUE(seqs(600).empty());
  EXPECT_TRUE(seqs(1u << 30).empty());

  // Opening again while open empties the log and restarts the window; seq goes on.
  clock.Advance(299s);
  tracer->Capture(true);
  EXPECT_TRUE(seqs(0).empty());
  read();
  EXPECT_EQ(seqs(0), std::vector<uint64_t>{601});
  // Reopened 299 s after t0, plus the 300 s of the window.
  EXPECT_EQ(tracer->Stats().CaptureUntil, t0 + 599s);

  // The window is open strictly before its end.
  clock.Advance(300s - 1ns);
  EXPECT_TRUE(tracer->Stats().Capturing);
  // One nanosecond before the end, so this read is logged as 602.
  read();
  clock.Advance(1ns);
  s = tracer->Stats();
  EXPECT_FALSE(s.Capturing);
  EXPECT_FALSE(s.CaptureUntil);
  EXPECT_EQ(ToJSON(s).find("captureUntil"), std::string::npos);
  // The time is now exactly the end of the window: the read is counted in Requests but not logged.
  read();
  EXPECT_EQ(seqs(0), (std::vector<uint64_t>{601, 602})) << "the log stays readable";

  tracer->Capture(false);
  EXPECT_TRUE(seqs(0).empty());
  read();
  EXPECT_TRUE(seqs(0).empty());
  EXPECT_FALSE(tracer->Stats().Capturing);
  // 600 reads in the first window, then four more: 601, 602, one at the end of the window and one
  // after closing it.
  EXPECT_EQ(tracer->Stats().Requests, 604);

  tracer->Capture(true);
  read();
  // The two unlogged reads took no number, so 603 follows 602.
  EXPECT_EQ(seqs(0), std::vector<uint64_t>{603}) << "seq is never reset";
}

TEST_F(TracerTest, WrapperKeepsTheDriverKind) {
  EXPECT_EQ(dynamic_cast<ItemDriver*>(traced(false).get()), nullptr);
  std::unique_ptr<Driver> d = traced(true);
  ASSERT_NE(dynamic_cast<ItemDriver*>(d.get()), nullptr);

  // Health and Close are the wrapped driver's, and Close is not traced.
  tracer->Capture(true);
  dev->PushError(Call::ReadRange, NewError("HOST_UNREACHABLE", "No route to 10.0.0.9."));
  EXPECT_TRUE(d->ReadRange(ctx, {"holding_register", 0, 0}).err());
  const Health h = d->Health();
  EXPECT_EQ(h.ErrorCode, "HOST_UNREACHABLE");
  EXPECT_EQ(h.LastError, "No route to 10.0.0.9.");
  EXPECT_EQ(h.ErrorCount, 1);
  EXPECT_FALSE(d->Close());
  EXPECT_FALSE(d->Close());
  EXPECT_EQ(dev->CallCount(Call::Close), 2u);
  // The failed read is the one recorded call; the two closes added nothing.
  EXPECT_EQ(tracer->Stats().Requests, 1);
  EXPECT_EQ(tracer->Traffic(0).size(), 1u);

  // Nothing to wrap, or nothing to wrap with.
  EXPECT_EQ(Trace(nullptr, tracer), nullptr);
  std::unique_ptr<Driver> plain = fake::NewDriver(dev);
  Driver* raw = plain.get();
  // Without a tracer the same driver object comes back, unwrapped.
  EXPECT_EQ(Trace(std::move(plain), nullptr).get(), raw);
}

TEST_F(TracerTest, TracerOutlivesItsDrivers) {
  tracer->Capture(true);
  for (int i = 0; i < 3; ++i) {
    // Goes plain, item, plain, so wrappers of both kinds are destroyed while the tracer lives on.
    std::unique_ptr<Driver> d = traced(i % 2 == 1);
    EXPECT_FALSE(d->WriteMasked(ctx, 1, 0, 1));
  }
  const std::weak_ptr<Tracer> weak = tracer;
  std::unique_ptr<Driver> last = traced(false);
  // Drops the fixture's reference and leaves last as the one owner.
  tracer.reset();
  ASSERT_FALSE(weak.expired()) << "the driver keeps its tracer";
  EXPECT_FALSE(last->WriteMasked(ctx, 1, 0, 1));
  // Three writes from the loop and one through last.
  EXPECT_EQ(weak.lock()->Stats().Writes, 4);
  last.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kel::driver

namespace kel::driver {
namespace {

TEST_F(TracerTest, SecretsNeverReachTheLog) {
  auto d = traced(true);
  // pw is part of s3cret-pw and comes first in this list. Masked in this order the error below
  // would read s3cret-(hidden); the tracer sorts by length and hides the longer one whole.
  tracer->SetSecrets({"pw", "", "s3cret-pw"});
  tracer->Capture(true);
  dev->PushError(Call::Connect, Err::New("login as admin with s3cret-pw refused; pw again"));
  EXPECT_TRUE(d->Connect(ctx));
  auto& items = dynamic_cast<ItemDriver&>(*d);
  dev->SetItem("pw.value", {1});
  const std::vector<Item> ask = {{"pw.value", "UINT16", 0}};
  (void)items.ReadItems(ctx, ask);
  auto log = tracer->Traffic(0);
  // The failed connect and the item read. The secret pw is part of the item's address, which goes
  // into both the request and the reply text.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Error, "login as admin with (hidden) refused; (hidden) again");
  EXPECT_EQ(log[1].Request.find("pw"), std::string::npos) << log[1].Request;
  EXPECT_NE(log[1].Request.find("(hidden).value"), std::string::npos) << log[1].Request;
  EXPECT_EQ(log[1].Reply.find("pw"), std::string::npos) << log[1].Reply;

  // A new list replaces the old one.
  tracer->SetSecrets({});
  dev->PushError(Call::Connect, Err::New("pw"));
  EXPECT_TRUE(d->Connect(ctx));
  // Texts are masked when they are logged, so the new list applies from this entry on.
  EXPECT_EQ(tracer->Traffic(0).back().Error, "pw");
}

}  // namespace
}  // namespace kel::driver
