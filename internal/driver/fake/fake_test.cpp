/*
 * Checks the fake through its public surface: a test scripts or fills a Device, calls a driver
 * made over it, then compares the results with the device's memory, log or the driver's Health.
 * Time comes from a ManualClock, so latency tests put the blocking call on another thread and
 * advance the clock from the test. The order of steps matters in most tests, because queued
 * answers are used up and error counts add up from one call to the next. The last test goes
 * through a Registry and a Network to reach the drivers by protocol and host.
 */
#include "internal/driver/fake/fake.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/driver/registry.hpp"

namespace kel::driver::fake {
namespace {

using namespace std::chrono_literals;

// The clock is declared before dev because the device keeps a reference to it; members are
// destroyed in reverse order, so the clock goes last.
class FakeTest : public ::testing::Test {
 protected:
  core::ManualClock clock;
  std::shared_ptr<Device> dev = std::make_shared<Device>(clock);
  core::Context ctx;
};

TEST_F(FakeTest, RegistersBehaveLikeADevice) {
  std::unique_ptr<Driver> d = NewDriver(dev);
  dev->SetWords("input_register", 65534, {7, 8, 9});  // the part past 65535 is dropped
  dev->SetBits("discrete_input", 3, {true});

  ASSERT_FALSE(d->WriteRange(ctx, {"holding_register", 10, {1, 2, 3}, {}}));
  ASSERT_FALSE(d->WriteRange(ctx, {"coil", 4, {}, {true, false, true}}));
  // The range starts one address before the written words, so the leading 0 shows that an unset
  // register reads as zero.
  Result<RawRange> hr = d->ReadRange(ctx, {"holding_register", 9, 12});
  ASSERT_TRUE(hr);
  EXPECT_EQ(hr->Words, (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_TRUE(hr->Bits.empty());
  EXPECT_EQ(hr->ReadAt, clock.Now());
  // Coils 4 to 6 were written and 7 was not, hence the false at the end.
  Result<RawRange> co = d->ReadRange(ctx, {"coil", 4, 7});
  ASSERT_TRUE(co);
  EXPECT_EQ(co->Bits, (std::vector<bool>{true, false, true, false}));
  EXPECT_TRUE(co->Words.empty());
  EXPECT_EQ(d->ReadRange(ctx, {"input_register", 65534, 65535})->Words,
            (std::vector<uint16_t>{7, 8}));
  EXPECT_EQ(d->ReadRange(ctx, {"discrete_input", 3, 3})->Bits, std::vector<bool>{true});
  EXPECT_EQ(dev->Words("holding_register", 10, 3), (std::vector<uint16_t>{1, 2, 3}));

  struct Refusal {
    const char* name;
    // Wraps reads and writes alike as a call that yields just the error, so one loop can check
    // them all.
    std::function<Err()> call;
    std::string code;
  };
  const std::vector<Refusal> refusals = {
      {"read of an unknown type",
       [&] {
         return d->ReadRange(ctx, {"items", 0, 0}).err();
       },
       "ILLEGAL_FUNCTION"},
      {"read ending before its start",
       [&] {
         return d->ReadRange(ctx, {"holding_register", 5, 4}).err();
       },
       "ILLEGAL_DATA_VALUE"},
      {"write to input registers",
       [&] {
         // Input registers can be filled by the test through SetWords but not by a driver, as on a
         // real device.
         return d->WriteRange(ctx, {"input_register", 0, {1}, {}});
       },
       "ILLEGAL_FUNCTION"},
      {"write without values",
       [&] {
         return d->WriteRange(ctx, {"holding_register", 0, {}, {}});
       },
       "ILLEGAL_DATA_VALUE"},
      {"coil write carrying words",
       [&] {
         // The value sits in the word list, which a coil write ignores, so the write counts as
         // empty.
         return d->WriteRange(ctx, {"coil", 0, {1}, {}});
       },
       "ILLEGAL_DATA_VALUE"},
      {"write past the last address",
       [&] {
         return d->WriteRange(ctx, {"holding_register", 65535, {1, 2}, {}});
       },
       "ILLEGAL_DATA_ADDRESS"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(CodeOf(r.call()), r.code) << r.name;
  // The refused write at 65535 must not leave its first word behind, although that one would have
  // fitted.
  EXPECT_EQ(dev->Words("holding_register", 65535, 1), std::vector<uint16_t>{0});
}

TEST_F(FakeTest, MaskedWrite) {
  struct Case {
    // want follows (current & andMask) | (orMask & ~andMask). For the third case that is 0x1200 |
    // 0x00AB = 0x12AB.
    uint16_t current, andMask, orMask, want;
  };
  const std::vector<Case> cases = {
      {0x1234, 0xFFFF, 0x0000, 0x1234},  // keep everything
      {0x1234, 0x0000, 0xABCD, 0xABCD},  // replace everything
      {0x1234, 0xFF00, 0x00AB, 0x12AB},  // low byte replaced
      {0x00F0, 0xFFF7, 0x0008, 0x00F8},  // set bit 3
      {0x00FF, 0xFFFE, 0x0000, 0x00FE},  // clear bit 0
      {0x0000, 0xFF00, 0xFFFF, 0x00FF},  // or bits under the and mask are ignored
  };
  std::unique_ptr<Driver> d = NewDriver(dev);
  for (const Case& c : cases) {
    // Sets the register anew for each case, so no result depends on the one before.
    dev->SetWords("holding_register", 3, {c.current});
    ASSERT_FALSE(d->WriteMasked(ctx, 3, c.andMask, c.orMask));
    EXPECT_EQ(dev->Words("holding_register", 3, 1)[0], c.want)
        << std::hex << c.current << " " << c.andMask << " " << c.orMask;
  }
}

TEST_F(FakeTest, ItemsAndBrowse) {
  std::unique_ptr<ItemDriver> d = NewItemDriver(dev);
  ASSERT_NE(dynamic_cast<Browser*>(d.get()), nullptr);
  dev->SetItem("A", {5});
  dev->SetItemError("B", ItemError("ILLEGAL_DATA_ADDRESS", "No symbol B."));
  // One item per outcome: stored words, an item error, then three never set, whose zeros show the
  // size derived from a type, from a string length and from an unknown type.
  const std::vector<Item> items = {{"A", "INT16", 0},
                                   {"B", "INT16", 0},
                                   {"C", "FLOAT64", 0},
                                   {"D", "STRING", 5},
                                   {"E", "BOGUS", 0}};
  Result<std::vector<ItemValue>> r = d->ReadItems(ctx, items);
  // The call succeeds although item B fails; its error is found in its own value.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), items.size());
  EXPECT_EQ((*r)[0].Words, std::vector<uint16_t>{5});
  EXPECT_EQ(CodeOf((*r)[1].Err), "ILLEGAL_DATA_ADDRESS");
  EXPECT_EQ((*r)[2].Words, std::vector<uint16_t>(4, 0)) << "unset items read zeros of their size";
  // A string of length 5 takes three words.
  EXPECT_EQ((*r)[3].Words, std::vector<uint16_t>(3, 0));
  EXPECT_EQ((*r)[4].Words, std::vector<uint16_t>(1, 0));

  ASSERT_FALSE(d->WriteItem(ctx, items[2], std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(dev->ItemWords("C"), (std::vector<uint16_t>{1, 2, 3, 4}));
  // Reads C alone through a subspan; the result is indexed from 0 again, whatever the item's place
  // in the full list.
  EXPECT_EQ((*d->ReadItems(ctx, std::span(items).subspan(2, 1)))[0].Words,
            (std::vector<uint16_t>{1, 2, 3, 4}));
  // Storing words lifts the error set for B above, so the read that follows must carry none.
  dev->SetItem("B", {9});
  EXPECT_FALSE((*d->ReadItems(ctx, std::span(items).subspan(1, 1)))[0].Err);
  EXPECT_FALSE(dev->ItemWords("Z"));

  Browser& b = dynamic_cast<Browser&>(*d);
  const std::vector<BrowseNode> root = {{"MAIN", "MAIN", "", true, false, 0}};
  dev->SetBrowse("", root);
  EXPECT_EQ(*b.Browse(ctx, ""), root);
  // An unknown path is a success with no nodes, so the arrow on the result is valid here.
  EXPECT_TRUE(b.Browse(ctx, "nowhere")->empty());
}

TEST_F(FakeTest, ScriptPerCallKind) {
  std::unique_ptr<ItemDriver> d = NewItemDriver(dev);
  const Err first = ItemError("DEVICE_BUSY", "busy");
  const Err down = ItemError("HOST_UNREACHABLE", "down");
  // The last field, the time of reading, is left empty on purpose; the driver has to fill it in.
  RawRange given{{1, 2}, {}, {}};

  // The four entries for ReadRange are used up in this order by the reads below, one for each
  // call.
  dev->PushError(Call::ReadRange, first);
  dev->Push(Call::ReadRange, given);
  dev->Push(Call::ReadRange, Err());  // succeed from memory
  // Item values cannot answer a ReadRange, so this entry has to produce the misfit error.
  dev->Push(Call::ReadRange, std::vector<ItemValue>{});
  dev->PushError(Call::WriteMasked, ErrNotSupported());
  const Range r{"holding_register", 0, 0};

  // Another kind is untouched by the queue of ReadRange.
  EXPECT_FALSE(d->WriteRange(ctx, {"holding_register", 0, {7}, {}}));
  EXPECT_TRUE(d->ReadRange(ctx, r).err().SameAs(first));
  Result<RawRange> a = d->ReadRange(ctx, r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Words, given.Words);
  EXPECT_EQ(a->ReadAt, clock.Now()) << "a queued answer without a time gets the time of reading";
  // The queued empty Err takes its turn here: the read succeeds and finds the 7 written above.
  EXPECT_EQ(d->ReadRange(ctx, r)->Words, std::vector<uint16_t>{7});
  EXPECT_EQ(d->ReadRange(ctx, r).err().Text(),
            "UNKNOWN: fake: the queued answer does not fit ReadRange.");
  EXPECT_EQ(d->ReadRange(ctx, r)->Words, std::vector<uint16_t>{7}) << "queue used up";
  EXPECT_TRUE(Is(d->WriteMasked(ctx, 0, 0, 0), ErrNotSupported()));

  // A standing error comes before the queue and stays until lifted.
  dev->PushError(Call::Connect, first);
  // Queue and standing error are both set, so the two failing calls below also show that they do
  // not use up the queued one.
  dev->SetError(Call::Connect, down);
  EXPECT_TRUE(d->Connect(ctx).SameAs(down));
  EXPECT_TRUE(d->Connect(ctx).SameAs(down));
  dev->SetError(Call::Connect, {});
  // The answer queued before the standing error is still first in line; the call after it finds
  // the queue empty and succeeds.
  EXPECT_TRUE(d->Connect(ctx).SameAs(first));
  EXPECT_FALSE(d->Connect(ctx));
}

TEST_F(FakeTest, HealthFollowsTheOutcome) {
  std::unique_ptr<Driver> d = NewDriver(dev);
  EXPECT_EQ(d->Health(), Health{});
  const Range r{"holding_register", 0, 0};
  // The steps run in sequence on one driver, so each expectation includes what the earlier steps
  // left behind; reordering them changes the wanted values.
  struct Step {
    const char* name;
    Err script;  // empty: the read works
    bool connected;
    std::string code, message;
    // The running total, not the errors of this step.
    int64_t errors;
  };
  const std::vector<Step> steps = {
      {"success", {}, true, "", "", 0},
      {"answered failure keeps the link", ItemError("ILLEGAL_DATA_ADDRESS", "No register 0."), true,
       "ILLEGAL_DATA_ADDRESS", "No register 0.", 1},
      {"link failure drops it", ItemError("TIMEOUT", "No answer."), false, "TIMEOUT", "No answer.",
       2},
      {"answered failure while down leaves it down", ItemError("DEVICE_BUSY", "Busy."), false,
       "DEVICE_BUSY", "Busy.", 3},
      {"plain failure", Err::New("broken pipe"), false, "UNKNOWN", "broken pipe", 4},
      {"success again keeps the last failure", {}, true, "UNKNOWN", "broken pipe", 4},
  };
  for (const Step& s : steps) {
    // A step without an error queues nothing, so its read is served from memory.
    if (s.script) dev->PushError(Call::ReadRange, s.script);
    // Moves the time on before the read, so LastSuccess can only match if this very read updated
    // it.
    clock.Advance(1s);
    (void)d->ReadRange(ctx, r);
    const Health h = d->Health();
    EXPECT_EQ(h.Connected, s.connected) << s.name;
    EXPECT_EQ(h.ErrorCode, s.code) << s.name;
    EXPECT_EQ(h.LastError, s.message) << s.name;
    EXPECT_EQ(h.ErrorCount, s.errors) << s.name;
    if (!s.script) {
      EXPECT_EQ(h.LastSuccess, clock.Now()) << s.name;
    }
  }
  ASSERT_FALSE(d->Close());
  EXPECT_FALSE(d->Health().Connected);
  // Closing a link that is already closed succeeds as well.
  ASSERT_FALSE(d->Close());
  // The next read opens the link again by itself.
  ASSERT_TRUE(d->ReadRange(ctx, r));
  EXPECT_TRUE(d->Health().Connected);
  // A new driver starts with a fresh view.
  EXPECT_EQ(NewDriver(dev)->Health().ErrorCount, 0);
}

TEST_F(FakeTest, LatencyOnTheClock) {
  dev->SetLatency(250ms);
  // Has to follow the general call, which would overwrite this exception.
  dev->SetLatency(Call::WriteMasked, 0ms);
  std::unique_ptr<Driver> d = NewDriver(dev, MachineConfig{.Timeout = 1s});

  EXPECT_FALSE(d->WriteMasked(ctx, 0, 0, 0)) << "no latency for this kind";
  // The read blocks until the clock moves, so it needs a thread of its own; called directly, it
  // would never return.
  auto read = std::async(std::launch::async, [&] {
    return d->ReadRange(ctx, {"holding_register", 0, 0}).err();
  });
  // Makes sure the read is asleep before the clock moves. Advancing earlier could leave it waiting
  // for time that has already gone by.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Real time passes while the manual clock stands still, and the read must not finish.
  EXPECT_EQ(read.wait_for(20ms), std::future_status::timeout);
  clock.Advance(250ms);
  EXPECT_FALSE(read.get());
  EXPECT_EQ(d->Health().LatencyMs, 250);

  // Slower than the machine's time-out: waits the time-out, then TIMEOUT.
  dev->SetLatency(Call::ReadRange, 5s);
  auto slow = std::async(std::launch::async, [&] {
    return d->ReadRange(ctx, {"holding_register", 0, 0}).err();
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // One second is enough although the latency is 5 s, since the driver sleeps no longer than its
  // time-out.
  clock.Advance(1s);
  const Err e = slow.get();
  EXPECT_EQ(e.Text(), "TIMEOUT: The device did not answer within 1000 ms.");
  EXPECT_FALSE(d->Health().Connected);
}

TEST_F(FakeTest, HonoursCancellation) {
  std::unique_ptr<Driver> d = NewDriver(dev);
  // The single queued answer is the probe: it has to survive both cancelled calls and reach the
  // last read.
  dev->Push(Call::ReadRange, RawRange{{42}, {}, {}});

  auto [done, cancelDone] = core::WithCancel(ctx);
  cancelDone();
  // The context is cancelled before the call, so the driver gives up without sleeping, but only
  // after logging the call.
  const Err before = d->ReadRange(done, {"holding_register", 0, 0}).err();
  EXPECT_EQ(CodeOf(before), "TIMEOUT");
  // The code says TIMEOUT, while the wrapped cause still identifies the cancellation.
  EXPECT_TRUE(Is(before, core::Canceled()));
  EXPECT_EQ(dev->CallCount(Call::ReadRange), 1u) << "the call is logged";

  // Cancelled while waiting for the device: returns without time passing.
  dev->SetLatency(1h);
  auto [live, cancel] = core::WithCancel(ctx);
  // The task holds its own copy of the context; cancelling from the test thread must still reach
  // it.
  auto read = std::async(std::launch::async, [&, c = live] {
    return d->ReadRange(c, {"holding_register", 0, 0}).err();
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The clock is not advanced, so only the cancellation can end the hour-long wait.
  cancel();
  const Err during = read.get();
  EXPECT_TRUE(Is(during, core::Canceled())) << during.Text();
  EXPECT_EQ(CodeOf(during), "TIMEOUT");

  // The queued answer was not used up by the cancelled calls.
  dev->SetLatency(0ms);
  EXPECT_EQ(d->ReadRange(ctx, {"holding_register", 0, 0})->Words, std::vector<uint16_t>{42});
}

TEST_F(FakeTest, CallLog) {
  const MachineConfig cfg{"fins", "10.1.1.1", 9600, 2, 500ms, {{"network", "1"}}};
  std::unique_ptr<ItemDriver> d1 = NewItemDriver(dev, cfg);
  std::unique_ptr<Driver> d2 = NewDriver(dev);
  EXPECT_EQ(dev->DriversMade(), 2u);
  // d2 was made last and without a configuration, so the one given to d1 has been replaced by the
  // default.
  EXPECT_EQ(dev->LastConfig(), MachineConfig{});

  const core::WallTime t0 = clock.Now();
  ASSERT_FALSE(d1->Connect(ctx));
  // Separates the first record from the later ones, so At can be checked against two different
  // times.
  clock.Advance(1s);
  const Item item{"D100", "INT16", 0};
  ASSERT_FALSE(d1->WriteItem(ctx, item, std::vector<uint16_t>{3}));
  ASSERT_FALSE(d2->WriteMasked(ctx, 4, 0xFF, 0x100));
  // Close takes no context and no latency, yet it is logged like the other calls.
  ASSERT_FALSE(d2->Close());

  const std::vector<CallRecord> calls = dev->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Kind, Call::Connect);
  // Drivers are numbered from 1 in the order they were made, so d1 is 1 and d2 is 2.
  EXPECT_EQ(calls[0].Driver, 1u);
  EXPECT_EQ(calls[0].At, t0);
  EXPECT_EQ(calls[1].Kind, Call::WriteItem);
  EXPECT_EQ(calls[1].Items, std::vector<Item>{item});
  EXPECT_EQ(calls[1].Words, std::vector<uint16_t>{3});
  EXPECT_EQ(calls[1].At, t0 + 1s);
  EXPECT_EQ(calls[2].Kind, Call::WriteMasked);
  EXPECT_EQ(calls[2].Driver, 2u);
  EXPECT_EQ(calls[2].Address, 4);
  EXPECT_EQ(calls[2].AndMask, 0xFF);
  EXPECT_EQ(calls[2].OrMask, 0x100);
  EXPECT_EQ(calls[3].Kind, Call::Close);
  EXPECT_EQ(dev->CallCount(Call::WriteMasked), 1u);

  // A test can wait for a task's calls.
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) (void)d2->ReadRange(ctx, {"coil", 0, 0});
  });
  // Waits in real time, up to the default limit, so the thread may be anywhere in its loop when
  // this starts.
  EXPECT_TRUE(dev->WaitForCalls(Call::ReadRange, 3));
  t.join();
  // The thread has ended with three reads, so a fourth cannot come and the short limit has to run
  // out.
  EXPECT_FALSE(dev->WaitForCalls(Call::ReadRange, 4, 10ms));
  dev->ClearCalls();
  EXPECT_TRUE(dev->Calls().empty());
}

TEST_F(FakeTest, FactoriesAndNetwork) {
  Registry reg;
  ASSERT_FALSE(reg.Register({"modbus_tcp", "Modbus TCP", "", false, "", false},
                            FactoryOf(dev, Kind::Registers)));
  // Items makes the network hand out item drivers, which the checks below look for after
  // RegisterItems.
  auto net = std::make_shared<Network>(clock, Kind::Items);
  ASSERT_FALSE(reg.RegisterItems({"s7", "S7", "", false, "", false}, Network::Factory(net),
                                 [](std::string_view) { return Err(); }));

  Result<std::unique_ptr<Driver>> m = reg.New({.Protocol = "modbus_tcp", .Host = "a"});
  ASSERT_TRUE(m);
  // A factory of the register kind must yield a driver that cannot be taken for an item driver.
  EXPECT_EQ(dynamic_cast<ItemDriver*>(m->get()), nullptr);
  EXPECT_EQ(dev->LastConfig()->Host, "a");

  const Err noRoute = ItemError("HOST_UNREACHABLE", "No route.");
  net->FailNew("10.0.0.2", noRoute);
  Result<std::unique_ptr<Driver>> primary = reg.New({.Protocol = "s7", .Host = "10.0.0.1"});
  ASSERT_TRUE(primary);
  ASSERT_NE(dynamic_cast<ItemDriver*>(primary->get()), nullptr);
  // The refusal comes back as the same error object, not wrapped in another one.
  EXPECT_TRUE(reg.New({.Protocol = "s7", .Host = "10.0.0.2"}).err().SameAs(noRoute));
  net->FailNew("10.0.0.2", {});
  Result<std::unique_ptr<Driver>> backup = reg.New({.Protocol = "s7", .Host = "10.0.0.2"});
  ASSERT_TRUE(backup);

  // Each host is its own device.
  net->At("10.0.0.1")->SetWords("holding_register", 0, {11});
  // The driver was made before the register was set, which shows that it works on the live memory
  // of its host's device.
  EXPECT_EQ((*primary)->ReadRange(ctx, {"holding_register", 0, 0})->Words,
            std::vector<uint16_t>{11});
  EXPECT_EQ((*backup)->ReadRange(ctx, {"holding_register", 0, 0})->Words, std::vector<uint16_t>{0});
  EXPECT_EQ(net->At("10.0.0.1")->DriversMade(), 1u);
  // The refused attempt is not counted; only the driver made after lifting the refusal is.
  EXPECT_EQ(net->At("10.0.0.2")->DriversMade(), 1u);
}

}  // namespace
}  // namespace kel::driver::fake
