// The write queue through a running Poller: execution and read-back, refusals, the
// bounded queue and callers that give up.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/core.hpp"
#include "internal/poller/testutil_test.hpp"

namespace kel::poller {
namespace {

using namespace testutil;
using detail::PollerTestPeer;
using fake::Call;

// BitIndex stays at its default, which leads execute to a plain range write instead of a bit
// write.
WriteJob words(int64_t address, std::vector<uint16_t> w) {
  WriteJob j;
  j.RegisterType = model::RegisterType("holding_register");
  j.Address = address;
  j.Words = std::move(w);
  return j;
}

// The mask flag chooses between one masked write and the read, change, write sequence. The index
// is passed on unchecked, so that a case can use 16.
WriteJob bit(int64_t address, int64_t index, bool on, bool mask) {
  WriteJob j;
  j.RegisterType = model::RegisterType("holding_register");
  j.Address = address;
  j.Bits = {on};
  j.BitIndex = index;
  j.Mask = mask;
  return j;
}

std::string text(const kel::Err& e) { return e ? e.Text() : ""; }

// Waits (real time, bounded) until the machine's queue holds n writes.
bool queued(const Rig& rig, int64_t id, size_t n) {
  // Sleeps in real time because the submitting threads run in real time while the manual clock
  // stands still. The match is exact, so the runner must be kept from draining the queue
  // meanwhile.
  for (int i = 0; i < 5000; ++i) {
    if (PollerTestPeer::QueuedWrites(*rig.poller, id) == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::vector<fake::CallRecord> writesAndReads(const fake::Device& d) {
  std::vector<fake::CallRecord> out;
  // Drops the Close calls, so that tests compare only the reads and writes the device saw.
  for (auto& c : d.Calls())
    if (c.Kind != Call::Close) out.push_back(c);
  return out;
}

// Runs the cases one after another against a single poller and device. Register contents and log
// records carry over, so a case that depends on old contents sets them itself, and the log checks
// at the end depend on the order of the table.
TEST(Writes, RegisterWritesAndReadBack) {
  struct Case {
    std::string name;
    std::function<void(fake::Device&)> setup;
    WriteJob job;
    std::string err;  // empty: success
    // Lists only the calls made for the write itself; the read of the polling cycle that follows
    // is checked apart from them.
    std::vector<Call> calls;
    std::function<void(const fake::Device&, const WriteResult&)> check;
  };
  auto holding = [](const fake::Device& d, uint16_t a) {
    return d.Words("holding_register", a, 1)[0];
  };
  WriteJob coils;
  coils.RegisterType = model::RegisterType("coil");
  coils.Address = 2;
  coils.Bits = {true, false, true};
  WriteJob refusedJob = words(4, {1});
  refusedJob.Allowed = [] { return false; };
  // The item decides the path before the address is looked at, so this job ends in executeItem,
  // where a driver without item support refuses it with no call to the device.
  WriteJob itemOnRegisters = words(0, {1});
  itemOnRegisters.Item = driver::Item{"x", decode::DataType("INT16"), 0};

  const std::vector<Case> cases = {
      {"holding registers",
       {},
       words(3, {10, 11}),
       "",
       {Call::WriteRange, Call::ReadRange},
       [](const fake::Device& d, const WriteResult& r) {
         EXPECT_EQ(r.ReadBack.Words, (std::vector<uint16_t>{10, 11}));
         auto c = d.Calls();
         EXPECT_EQ(c[0].Write, (driver::WriteRange{"holding_register", 3, {10, 11}, {}}));
         // The read-back covers what was written: two words from 3 give the range 3 to 4, both
         // ends included.
         EXPECT_EQ(c[1].Read, (driver::Range{"holding_register", 3, 4}));
       }},
      {"coils",
       {},
       coils,
       "",
       {Call::WriteRange, Call::ReadRange},
       [](const fake::Device& d, const WriteResult& r) {
         // For coils the length comes from Bits, so three values at 2 are read back as 2 to 4.
         EXPECT_EQ(r.ReadBack.Bits, (std::vector<bool>{true, false, true}));
         EXPECT_EQ(d.Bits("coil", 2, 3), (std::vector<bool>{true, false, true}));
       }},
      {"bit 3 set by mask",
       [](fake::Device& d) { d.SetWords("holding_register", 10, {0x0100}); },
       bit(10, 3, true, true),
       "",
       {Call::WriteMasked, Call::ReadRange},
       [&](const fake::Device& d, const WriteResult& r) {
         auto c = d.Calls();
         EXPECT_EQ(c[0].Address, 10);
         // The AND mask is the complement of 0x0008. Applied to 0x0100 it changes nothing, and the
         // OR mask then adds bit 3, which gives 0x0108.
         EXPECT_EQ(c[0].AndMask, 0xFFF7);
         EXPECT_EQ(c[0].OrMask, 0x0008);
         EXPECT_EQ(holding(d, 10), 0x0108);
         EXPECT_EQ(r.ReadBack.Words, (std::vector<uint16_t>{0x0108}));
       }},
      {"bit 3 cleared by mask",
       [](fake::Device& d) { d.SetWords("holding_register", 10, {0x0108}); },
       bit(10, 3, false, true),
       "",
       {Call::WriteMasked, Call::ReadRange},
       [&](const fake::Device& d, const WriteResult&) {
         auto c = d.Calls();
         // Clearing uses the same AND mask with an empty OR mask: 0x0108 & 0xFFF7 = 0x0100.
         EXPECT_EQ(c[0].AndMask, 0xFFF7);
         EXPECT_EQ(c[0].OrMask, 0x0000);
         EXPECT_EQ(holding(d, 10), 0x0100);
       }},
      {"bit 3 set by read, change, write",
       [](fake::Device& d) { d.SetWords("holding_register", 10, {0x0101}); },
       bit(10, 3, true, false),
       "",
       {Call::ReadRange, Call::WriteRange, Call::ReadRange},
       [&](const fake::Device& d, const WriteResult& r) {
         auto c = d.Calls();
         EXPECT_EQ(c[0].Read, (driver::Range{"holding_register", 10, 10}));
         // 0x0101 | 0x0008 = 0x0109: bits 0 and 8 were read first and go back unchanged, which a
         // plain write of 0x0008 would not do.
         EXPECT_EQ(c[1].Write, (driver::WriteRange{"holding_register", 10, {0x0109}, {}}));
         EXPECT_EQ(r.ReadBack.Words, (std::vector<uint16_t>{0x0109}));
       }},
      {"bit 0 cleared by read, change, write",
       [](fake::Device& d) { d.SetWords("holding_register", 10, {0x0109}); },
       bit(10, 0, false, false),
       "",
       {Call::ReadRange, Call::WriteRange, Call::ReadRange},
       [&](const fake::Device& d, const WriteResult&) { EXPECT_EQ(holding(d, 10), 0x0108); }},
      {"bit index 16",
       {},
       bit(10, 16, true, true),
       "bit write needs one value and a bit index 0-15",
       {},
       {}},
      {"two values for one bit",
       {},
       [] {
         // The index is valid here, so the refusal can come only from the second value. As with
         // index 16, it happens before the device is called.
         WriteJob j = bit(10, 2, true, true);
         j.Bits.push_back(false);
         return j;
       }(),
       "bit write needs one value and a bit index 0-15",
       {},
       {}},
      {"address past the last register",
       {},
       words(65536, {1}),
       "write address 65536 is outside 0-65535",
       {},
       {}},
      {"Allowed answers false",
       {},
       refusedJob,
       "WRITES_DISABLED: This server is not the Active server, so the write was not sent.",
       {},
       {}},
      {"item job on a register driver",
       {},
       itemOnRegisters,
       "NOT_SUPPORTED: The driver does not support this operation.",
       {},
       {}},
      {"device refuses the write",
       [](fake::Device& d) {
         // Not a time-out, so afterWrite passes the error on unchanged, and the failed write is
         // not followed by a read-back.
         d.PushError(Call::WriteRange, driver::NewError("ILLEGAL_DATA_VALUE", "Value refused."));
       },
       words(3, {1}),
       "ILLEGAL_DATA_VALUE: Value refused.",
       {Call::WriteRange},
       {}},
      {"time-out after the request left",
       [](fake::Device& d) {
         // MarkSent makes the difference: with it a time-out leaves open whether the device
         // applied the write. The caller sees the new code with the driver's error wrapped behind
         // it.
         d.PushError(Call::WriteRange,
                     driver::MarkSent(driver::NewError("TIMEOUT", "No reply from the device.")));
       },
       words(3, {1}),
       "WRITE_OUTCOME_UNKNOWN: The machine did not answer in time. The write may have been "
       "applied: check the machine.: TIMEOUT: No reply from the device.",
       {Call::WriteRange},
       {}},
      {"mask write times out after the request left",
       [](fake::Device& d) {
         d.PushError(Call::WriteMasked,
                     driver::MarkSent(driver::NewError("TIMEOUT", "No reply from the device.")));
       },
       bit(10, 3, true, true),
       "WRITE_OUTCOME_UNKNOWN: The machine did not answer in time. The write may have been "
       "applied: check the machine.: TIMEOUT: No reply from the device.",
       {Call::WriteMasked},
       {}},
      {"time-out before anything was sent",
       [](fake::Device& d) {
         // The same time-out without MarkSent: the request did not leave, so the outcome is known
         // and the code stays TIMEOUT.
         d.PushError(Call::WriteRange, driver::NewError("TIMEOUT", "No reply from the device."));
       },
       words(3, {1}),
       "TIMEOUT: No reply from the device.",
       {Call::WriteRange},
       {}},
      {"sent, then refused by the device",
       [](fake::Device& d) {
         // Sent, but answered: only a time-out makes the outcome unknown, so the device's refusal
         // keeps its code.
         d.PushError(Call::WriteRange,
                     driver::MarkSent(driver::NewError("ILLEGAL_DATA_VALUE", "Value refused.")));
       },
       words(3, {1}),
       "ILLEGAL_DATA_VALUE: Value refused.",
       {Call::WriteRange},
       {}},
      {"read-back fails",
       [](fake::Device& d) { d.PushError(Call::ReadRange, driver::NewError("TIMEOUT", "Late.")); },
       words(3, {1}),
       "",
       {Call::WriteRange, Call::ReadRange},
       [](const fake::Device& d, const WriteResult& r) {
         // The result has no error and an empty read-back, while the device does hold the new
         // value.
         EXPECT_EQ(r.ReadBack, driver::RawRange{});
         EXPECT_EQ(d.Words("holding_register", 3, 1)[0], 1);
       }},
  };

  Rig rig;
  rig.source.Put(Machine(1, "m1"));
  rig.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Device& dev = rig.Dev(1);
    if (c.setup) c.setup(dev);
    // Comes after setup and before Submit, so the recorded calls start with this write and hold
    // nothing from the case before.
    dev.ClearCalls();
    WriteResult r = rig.poller->Submit(core::Context(), 1, c.job);
    // Without this wait the list of calls could be read before the cycle's own read is in it, and
    // the comparison below would drop a call of the write instead.
    ASSERT_TRUE(rig.clock.WaitForSleepers(1));  // the cycle that follows a write is done
    EXPECT_EQ(text(r.Err), c.err);
    // The device saw the write's calls, then the cycle's read that follows it.
    auto calls = writesAndReads(dev);
    std::vector<Call> kinds;
    // Leaves out the last call, the cycle's read. Written as i + 1 < size so that an empty list
    // does not wrap around to a huge bound.
    for (size_t i = 0; i + 1 < calls.size(); ++i) kinds.push_back(calls[i].Kind);
    EXPECT_EQ(kinds, c.calls);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().Read, (driver::Range{"holding_register", 0, 9}));
    if (c.check) c.check(dev, r);
  }
  // The two bad bit jobs and the five writes the device failed.
  auto failed = rig.logs.With("write failed");
  // Jobs refused before the driver is asked to write (bad address, Allowed, item on a register
  // driver) log nothing. The two bad bit jobs come first in the table, so index 2 is the device's
  // first refusal.
  ASSERT_EQ(failed.size(), 7u);
  EXPECT_EQ(failed[2].at("code").as_string(), "ILLEGAL_DATA_VALUE");
  EXPECT_EQ(failed[2].at("type").as_string(), "holding_register");
  auto rb = rig.logs.With("read-back after write failed");
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0].at("address").as_int64(), 3);
  // Failed writes and a failed read-back do not take the machine offline; the polling reads kept
  // succeeding.
  EXPECT_EQ(rig.cache.MachineStatus(1)->Status, "online");
}

TEST(Writes, ItemWritesAndReadBack) {
  Rig rig(fake::Kind::Items);
  model::Machine m = Machine(1, "m1");
  m.Protocol = "opcua";
  m.Groups = {Group(10, "items", 0, 0, {Tag(11, "t1", 0, "INT16")})};
  m.Groups[0].Tags[0].Item = "ns=1;s=a";
  rig.source.Put(m);
  rig.Dev(1).SetItem("ns=1;s=a", {1});
  rig.Dev(1).SetItem("ns=1;s=b", {1});
  rig.Start();

  WriteJob j;
  j.RegisterType = model::RegisterType("items");
  j.Item = driver::Item{"ns=1;s=a", decode::DataType("INT16"), 0};
  j.Words = {42};
  WriteResult r = rig.poller->Submit(core::Context(), 1, j);
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.ReadBack.Words, (std::vector<uint16_t>{42}));
  // The manual clock has not moved since the write, so the time stamp can be compared exactly.
  EXPECT_EQ(r.ReadBack.ReadAt, rig.clock.Now());
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));

  // A read-back that fails leaves the write a success without read-back.
  rig.Dev(1).SetItemError("ns=1;s=b", driver::ItemError("DEVICE_BUSY", "Busy."));
  // This item belongs to no tag of the machine, so the polling cycles do not ask for it and its
  // error shows up only in the read-back.
  j.Item->Address = "ns=1;s=b";
  r = rig.poller->Submit(core::Context(), 1, j);
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_TRUE(r.ReadBack.Words.empty());
  // Proves that the write reached the device although reading the item fails.
  EXPECT_EQ(rig.Dev(1).ItemWords("ns=1;s=b"), (std::vector<uint16_t>{42}));
  auto rb = rig.logs.With("read-back after write failed");
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0].at("item").as_string(), "ns=1;s=b");
  EXPECT_EQ(rb[0].at("err").as_string(), "DEVICE_BUSY: Busy.");
}

TEST(Writes, RefusedWithoutARunnerOrWhileOffline) {
  Rig rig;
  model::Machine m = Machine(1, "m1");
  rig.source.Put(m);
  rig.Dev(1).SetError(Call::ReadRange, driver::NewError("TIMEOUT", "Late."));
  rig.Start();
  // No machine has the id 99, so findQueue returns null and Submit refuses without waiting.
  WriteResult r = rig.poller->Submit(core::Context(), 99, words(0, {1}));
  EXPECT_EQ(text(r.Err),
            "MACHINE_OFFLINE: The machine is not being polled (disabled or not configured).");
  EXPECT_EQ(core::CodeOf(r.Err), "MACHINE_OFFLINE");

  rig.Step(1s);
  rig.Step(1s);  // offline now
  r = rig.poller->Submit(core::Context(), 1, words(0, {1}));
  EXPECT_EQ(text(r.Err), "MACHINE_OFFLINE: The machine is offline.");
  // The refusal came from Submit's own offline check, and nothing was written.
  EXPECT_EQ(rig.Dev(1).CallCount(Call::WriteRange), 0u);
}

// Keeps the runner inside a read that ends only when the test lets time pass.
void busyRunner(Rig& rig) {
  model::Machine m = Machine(1, "m1");
  // Must be longer than the 30 s latency set below, or the read could time out and free the runner
  // too early.
  m.TimeoutMs = 60000;
  rig.source.Put(m);
  rig.Dev(1).SetLatency(Call::ReadRange, 30s);
  rig.Start();
}

TEST(Writes, QueueHolds32AndThe33rdIsRefusedAfter2Seconds) {
  Rig rig;
  busyRunner(rig);
  std::vector<std::future<WriteResult>> waiting;
  for (uint16_t i = 0; i < 32; ++i) {
    waiting.push_back(rig.SubmitAsync(1, words(i, {i})));
    // Each write must be in the queue before the next is submitted. The submissions run on their
    // own threads, and the order checked at the end would otherwise be left to chance.
    ASSERT_TRUE(queued(rig, 1, i + 1u));
  }

  auto late = rig.SubmitAsync(1, words(40, {40}));
  ASSERT_TRUE(rig.clock.WaitForSleepers(2));  // the read and the wait for a place
  // Stops 1 ms short of the deadline, to show that the write is not refused early.
  rig.Step(1999ms, 2);
  // These 20 ms are real time: they give a wrongly early answer a chance to appear while the
  // manual clock stands still.
  EXPECT_EQ(late.wait_for(20ms), std::future_status::timeout);
  // Brings the clock to exactly 2000 ms after the submission; the deadline test in Submit includes
  // equality, so this is enough.
  rig.clock.Advance(1ms);
  WriteResult r = late.get();
  EXPECT_EQ(text(r.Err), "QUEUE_FULL: Too many writes are waiting for this machine.");

  // The runner comes back and serves the 32 in order.
  rig.Dev(1).SetLatency(Call::ReadRange, 0s);
  // Two of the 30 seconds of the blocking read have passed, so 28 more end it. The latency was set
  // to zero first, so that the next reads do not block again.
  rig.Step(28s);
  for (auto& f : waiting) {
    WriteResult w = f.get();
    EXPECT_FALSE(w.Err) << w.Err.Text();
  }
  std::vector<uint16_t> order;
  // The refused write started at 40; it would show up here as a 33rd entry if it had reached the
  // device.
  for (const auto& c : rig.Dev(1).Calls())
    if (c.Kind == Call::WriteRange) order.push_back(c.Write.Start);
  ASSERT_EQ(order.size(), 32u);
  for (uint16_t i = 0; i < 32; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(rig.Dev(1).CallCount(Call::WriteRange), 32u);
}

TEST(Writes, CallerGivingUpWhileQueuedLeavesTheDeviceUntouched) {
  Rig rig;
  busyRunner(rig);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto f = rig.SubmitAsync(1, words(5, {5}), ctx);
  // Cancelling before the request is queued would take the other refusal path, the one in the
  // search for a place.
  ASSERT_TRUE(queued(rig, 1, 1));
  cancel();
  WriteResult r = f.get();
  EXPECT_EQ(text(r.Err),
            "WRITE_NOT_SENT: The write was cancelled before it reached the machine.: context "
            "canceled");
  EXPECT_EQ(core::CodeOf(r.Err), "WRITE_NOT_SENT");
  // The context's error stays reachable through the wrapping, so callers can tell a cancellation
  // from other reasons.
  EXPECT_TRUE(kel::Is(r.Err, core::Canceled()));

  rig.Dev(1).SetLatency(Call::ReadRange, 0s);
  rig.Step(30s);
  // Giving up changes only the state; the request keeps its place in the queue until the runner
  // pops and drops it, which needs the blocking read to end first.
  EXPECT_EQ(PollerTestPeer::QueuedWrites(*rig.poller, 1), 0u);
  EXPECT_EQ(rig.Dev(1).CallCount(Call::WriteRange), 0u);
}

TEST(Writes, CallerGivingUpDuringTheWriteGetsUnknownOutcomeAndTheWriteCompletes) {
  Rig rig;
  model::Machine m = Machine(1, "m1");
  m.TimeoutMs = 60000;
  rig.source.Put(m);
  // Keeps the runner inside the driver's write, with the request already taken, until the test
  // moves the clock.
  rig.Dev(1).SetLatency(Call::WriteRange, 5s);
  rig.Start();
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto f = rig.SubmitAsync(1, words(5, {77}), ctx);
  // The write must have reached the device before the cancellation, or the caller would get
  // WRITE_NOT_SENT instead.
  ASSERT_TRUE(rig.Dev(1).WaitForCalls(Call::WriteRange, 1));
  cancel();
  WriteResult r = f.get();
  EXPECT_EQ(text(r.Err),
            "WRITE_OUTCOME_UNKNOWN: The machine did not answer in time. The write may have been "
            "applied: check the machine.");
  // The device may not have begun its 5 s wait yet: time moves only once it has.
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  rig.Step(5s);
  // The caller's context never reaches the runner, so the cancellation ended only the caller's
  // wait and the value was still written.
  EXPECT_EQ(rig.Dev(1).Words("holding_register", 5, 1)[0], 77);
  EXPECT_EQ(rig.Dev(1).CallCount(Call::ReadRange), 3u);  // first cycle, read-back, next cycle
}

TEST(Writes, StoppingTheMachineAnswersQueuedWrites) {
  Rig rig;
  busyRunner(rig);
  auto f = rig.SubmitAsync(1, words(5, {5}));
  ASSERT_TRUE(queued(rig, 1, 1));
  model::Machine m = Machine(1, "m1");
  m.TimeoutMs = 60000;
  m.Enabled = false;
  rig.source.Put(m);
  // The clock is not advanced from here on, so the answer comes from stopping the runner and not
  // from the 30 s read running its course.
  rig.poller->MachineChanged(1);
  WriteResult r = f.get();
  EXPECT_EQ(text(r.Err), "MACHINE_OFFLINE: The machine stopped polling.");
  EXPECT_EQ(rig.Dev(1).CallCount(Call::WriteRange), 0u);
}

TEST(Writes, FaultInsideTheDriverIsContained) {
  Rig rig;
  rig.source.Put(Machine(1, "m1"));
  rig.Start();
  // Throws only for the write, so the polling reads before and after it work as usual.
  rig.Dev(1).OnCall([](const fake::CallRecord& c) {
    if (c.Kind == Call::WriteRange) throw std::runtime_error("driver bug");
  });
  WriteResult r = rig.poller->Submit(core::Context(), 1, words(7, {1}));
  EXPECT_EQ(text(r.Err), "DRIVER_ERROR: The write failed inside the driver. Check the machine.");
  // The result is built by failed after the exception and does not pass through finish, so no
  // latency is filled in.
  EXPECT_EQ(r.Latency, core::Duration(0));
  auto logged = rig.logs.With("write panicked");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("address").as_int64(), 7);
  EXPECT_EQ(logged[0].at("panic").as_string(), "driver bug");
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  rig.Step(1s);  // the runner carries on
  // First cycle, the cycle after the write and the one a second later. There is no read-back,
  // because the write threw before it.
  EXPECT_EQ(rig.Dev(1).CallCount(Call::ReadRange), 3u);
  // The exception was caught around the single write and did not travel further up the runner.
  EXPECT_EQ(rig.logs.Count("panic recovered"), 0u);
}

TEST(Writes, AWriteDuringTheWaitStartsACycleAtOnce) {
  Rig rig;
  rig.source.Put(Machine(1, "m1"));
  rig.Start();
  // Puts the write in the middle of the one-second wait between two cycles.
  rig.Step(400ms);
  WriteResult r = rig.poller->Submit(core::Context(), 1, words(3, {1}));
  ASSERT_FALSE(r.Err) << r.Err.Text();
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  auto calls = writesAndReads(rig.Dev(1));
  ASSERT_EQ(calls.size(), 4u);  // cycle, write, read-back, cycle
  // The cycle ran at 400 ms, the moment of the write, and not at the 1000 ms that the old schedule
  // called for.
  EXPECT_EQ(calls[3].At, rig.clock.Now());
  EXPECT_EQ(calls[3].Read, (driver::Range{"holding_register", 0, 9}));
  // The schedule restarts from that cycle.
  rig.Step(999ms);
  // Now at 1399 ms: the old schedule would have read at 1000 ms, so an unchanged count shows that
  // it was replaced.
  EXPECT_EQ(writesAndReads(rig.Dev(1)).size(), 4u);
  rig.Step(1ms);
  // At 1400 ms, one full second after the cycle that the write started, the next one is due.
  EXPECT_EQ(writesAndReads(rig.Dev(1)).size(), 5u);
}

}  // namespace
}  // namespace kel::poller
