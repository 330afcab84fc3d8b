// The host without a database: launching and adopting simulators, run control, stop,
// configuring internal machines and the lookup of calc tags.
#include "internal/simhost/host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/simhost/testutil_test.hpp"
#include "internal/store/errors.hpp"

namespace kel::simhost {
namespace {

using namespace kel::simhost::testing;

// Drives the host from two sides at once: through its own calls and through Modbus clients that
// connect to the simulators' real ports on this machine. The fixture holds the fakes a host is
// built from: a log capture, a machine source with nothing in it, a manual clock and a database
// that refuses each query. A typical test makes a host, launches a simulator, files it under a
// machine id with Adopt and then compares the host's answers with what the port shows. Launching,
// adopting and configuring are separate steps, in that order.
struct NoMachines final : Machines {
  Result<std::vector<SimulatedMachine>> Simulated(const core::Context&, store::Q&) override {
    return std::vector<SimulatedMachine>{};
  }
  Result<model::Machine> Get(const core::Context&, store::Q&, int64_t) override {
    return store::NotFound();
  }
};

// A database that must not be asked anything.
struct NoDB final : store::Q {
  // Atomic because in the test with several tasks the saver adds to it while another thread reads
  // it in its loop condition.
  std::atomic<int> calls{0};
  Result<store::CommandTag> Exec(const core::Context&, std::string_view,
                                 const store::Args&) override {
    ++calls;
    return Err::New("no database");
  }
  Result<store::Rows> Query(const core::Context&, std::string_view, const store::Args&) override {
    ++calls;
    return Err::New("no database");
  }
  // There is no Result around a single row, so the error travels inside the RowResult itself.
  store::RowResult QueryRow(const core::Context&, std::string_view, const store::Args&) override {
    ++calls;
    return store::RowResult(Err::New("no database"));
  }
};

class HostTest : public ::testing::Test {
 protected:
  // Tests keep the host in a local variable, so it is destroyed before the fixture members it was
  // built from.
  std::unique_ptr<Host> host(bool enabled) { return New(logs.logger(), enabled, machines, clock); }

  // A simulator launched and filed under id.
  int64_t adopted(Host& h, int64_t id, bool internal = false) {
    auto l = internal ? h.LaunchInternal() : h.Launch();
    EXPECT_TRUE(l) << l.err().Text();
    // EXPECT_TRUE carries on after a failure, and ASSERT_TRUE does not compile in a function that
    // returns a value, so this return keeps a failed launch from being used.
    if (!l) return 0;
    l->Adopt(id);
    return l->Port;
  }

  LogLines logs;
  NoMachines machines;
  core::ManualClock clock;
  NoDB db;
};

// The switch only governs Launch: with enabled false, Launch is refused while LaunchInternal still
// gives a listening simulator.
TEST_F(HostTest, LaunchFollowsTheSwitchButInternalMachinesAlwaysLaunch) {
  struct Case {
    bool enabled, internal, ok;
  } cases[] = {
      {true, false, true},
      {true, true, true},
      {false, false, false},
      {false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "enabled " << c.enabled << " internal " << c.internal);
    auto h = host(c.enabled);
    EXPECT_EQ(h->Enabled(), c.enabled);
    auto l = c.internal ? h->LaunchInternal() : h->Launch();
    if (!c.ok) {
      ASSERT_FALSE(l);
      // The refusal is checked both as the sentinel that code can match and as the exact sentence,
      // so rewording the message breaks this test.
      EXPECT_TRUE(Is(l.err(), ErrTurnedOff()));
      EXPECT_EQ(l.err().Text(),
                "the built-in simulator is turned off (simulator.enabled in config.yaml)");
      continue;
    }
    ASSERT_TRUE(l) << l.err().Text();
    EXPECT_GT(l->Port, 0);
    auto cl = connect(l->Port);
    ASSERT_TRUE(cl) << "a launched simulator listens before it is adopted";
    // A demo device moves its registers; a blank one is all zero.
    auto words = cl->ReadRegisters(kBg, 0, 4, platform::modbus::RegType::HoldingRegister);
    ASSERT_TRUE(words);
    // Only the blank device has predictable contents; for a demo device it is enough that the read
    // succeeds.
    if (c.internal) {
      EXPECT_EQ(*words, (std::vector<uint16_t>{0, 0, 0, 0}));
    }
    l->Discard();
  }
}

// Whichever of Adopt and Discard comes first settles a launch, and the other then has no effect.
// Going out of scope unsettled counts as a discard.
TEST_F(HostTest, AdoptAndDiscardShareOneGuard) {
  auto h = host(true);
  auto first = h->Launch();
  ASSERT_TRUE(first);
  first->Adopt(7);
  EXPECT_TRUE(h->Running(7));
  EXPECT_EQ(logs.countOf("simulated machine started"), 1u);
  first->Discard();
  EXPECT_FALSE(refuses(first->Port)) << "discard after adopt does nothing";

  auto second = h->Launch();
  ASSERT_TRUE(second);
  // Same id as the first simulator, so this replaces it instead of adding a second machine.
  second->Adopt(7);
  EXPECT_TRUE(refuses(first->Port)) << "adopting a second simulator closes the first";
  EXPECT_FALSE(refuses(second->Port));

  auto third = h->Launch();
  ASSERT_TRUE(third);
  third->Discard();
  EXPECT_TRUE(refuses(third->Port));
  third->Adopt(8);
  EXPECT_FALSE(h->Running(8)) << "adopt after discard does nothing";

  int64_t dropped = 0;
  {
    auto l = h->Launch();
    ASSERT_TRUE(l);
    // The port is copied out because the launch is destroyed at the end of this block, and that
    // destruction is what is being tested.
    dropped = l->Port;
  }
  EXPECT_TRUE(refuses(dropped)) << "a launch never adopted nor discarded does not leak";
}

// The rows run in order against one simulator, so each starts from the state the previous row
// left, and changes is a running total. Speed is limited to the range 0.1 to 10: 50 comes back as
// 10 and 0.01 as 0.1. Only a switch between online and offline logs a line, so the total goes 0,
// 1, 1, 2, 2.
TEST_F(HostTest, SetControlRunsSpeedsAndTakesOffline) {
  auto h = host(true);
  const int64_t port = adopted(*h, 3);
  auto st = h->State(3);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (model::SimControl{true, 1, false}));

  struct Case {
    model::SimControl in, want;
    bool refused;
    size_t changes;  // "simulated connection changed" lines so far
  } cases[] = {
      {{true, 50, false}, {true, 10, false}, false, 0},
      {{true, 0.01, false}, {true, 0.1, false}, false, 0},
      {{false, 2, false}, {false, 2, false}, false, 0},
      {{false, 2, true}, {false, 2, true}, true, 1},
      {{true, 1, true}, {true, 1, true}, true, 1},  // already offline: no second pause
      {{true, 1, false}, {true, 1, false}, false, 2},
      {{true, 1, false}, {true, 1, false}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "speed " << c.in.Speed << " offline " << c.in.Offline);
    auto got = h->SetControl(3, c.in);
    ASSERT_TRUE(got) << got.err().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(*h->State(3), c.want);
    // Offline shows to a client as a refused connection. The third row, with its first flag false
    // but not offline, still accepts one.
    EXPECT_EQ(refuses(port), c.refused);
    EXPECT_EQ(logs.countOf("simulated connection changed"), c.changes);
  }
}

TEST_F(HostTest, StopForgetsTheMachine) {
  auto h = host(true);
  const int64_t port = adopted(*h, 4);
  // Taken offline first, so that the restart at the end has an old offline state it must not
  // inherit.
  ASSERT_TRUE(h->SetControl(4, {true, 1, true}));
  h->Stop(4);
  EXPECT_EQ(logs.countOf("simulated machine stopped"), 1u);
  EXPECT_FALSE(h->Running(4));
  EXPECT_TRUE(refuses(port));
  auto st = h->State(4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.err().Text(), "this machine has no running simulator");
  EXPECT_TRUE(Is(h->SetControl(4, {true, 1, false}).err(), ErrNotRunning()));
  h->Stop(4);
  EXPECT_EQ(logs.countOf("simulated machine stopped"), 1u) << "stopping nothing logs nothing";

  // A new simulator for the same id starts online, whatever the old one was.
  adopted(*h, 4);
  EXPECT_FALSE(h->State(4)->Offline);
}

TEST_F(HostTest, ConfigureInstallsGeneratorsOfRunningInternalMachinesOnly) {
  // The host is switched off, which does not hinder internal machines.
  auto h = host(false);
  const int64_t port = adopted(*h, 5, true);
  auto cl = connect(port);
  ASSERT_TRUE(cl);
  // A FLOAT32 fills two registers, 0 and 1, so the next tag starts at address 2.
  const model::Tag level = tag(51, "level", 0, "FLOAT32", memory("12.5"));
  const model::Tag plain = tag(52, "plain", 2, "INT16", std::nullopt);

  // It has the id of the running simulator, so the cleared Internal flag is the only reason left
  // for Configure to ignore it.
  model::Machine notInternal = internalMachine(5, {level});
  notInternal.Internal = false;
  h->Configure(notInternal);
  EXPECT_EQ(read(*cl, level), decode::Value(0.0)) << "a machine that is not internal is ignored";

  h->Configure(internalMachine(6, {level}));
  EXPECT_FALSE(h->Running(6)) << "a machine without a simulator stays without one";

  auto m = internalMachine(5, {level, plain});
  h->Configure(m);
  EXPECT_EQ(read(*cl, level), decode::Value(12.5));
  // A tag without simulation settings gets no generator, so its register stays at zero until a
  // client writes it.
  EXPECT_EQ(read(*cl, plain), decode::Value(int64_t{0}));

  // Unchanged settings keep what a client wrote; changed ones start again.
  write(*cl, level, 3.25);
  write(*cl, plain, int64_t{9});
  h->Configure(m);
  EXPECT_EQ(read(*cl, level), decode::Value(3.25));
  // Only the settings of level change. It restarts from 1 while plain keeps the 9 written above,
  // so the reset is per tag and not per machine.
  m.Groups[0].Tags[0].Simulation->Initial = "1";
  h->Configure(m);
  EXPECT_EQ(read(*cl, level), decode::Value(1.0));
  EXPECT_EQ(read(*cl, plain), decode::Value(int64_t{9}));
}

TEST_F(HostTest, CalcTagsAskTheCurrentLookup) {
  auto h = host(false);
  const int64_t port = adopted(*h, 9, true);
  auto cl = connect(port);
  ASSERT_TRUE(cl);
  model::Simulation calc;
  calc.Pattern = "calc";
  calc.Expr = "{line.in} * 2";
  const model::Tag twice = tag(91, "twice", 0, "FLOAT64", calc);
  h->Configure(internalMachine(9, {twice}));
  // Read as raw words because the read helper reports a failed decode as a test failure, and here
  // that failure is the expected result. A FLOAT64 takes four registers.
  auto words = cl->ReadRegisters(kBg, 0, 4, platform::modbus::RegType::HoldingRegister);
  ASSERT_TRUE(words);
  EXPECT_TRUE(Is(decode::Words(*words, twice.Spec(), nullptr).err(), decode::ErrNotFinite()))
      << "no lookup yet: the input is missing (NaN)";

  // Two rounds with different inputs, 21 giving 42 and 5 giving 10, show that a later lookup
  // replaces the earlier one without another Configure.
  for (double in : {21.0, 5.0}) {
    // The input is captured by value, so the lookup does not depend on the loop variable after
    // this round.
    h->SetLookup([in](std::string_view name) -> std::optional<calc::Value> {
      if (name == "line.in") return calc::Value(in);
      return std::nullopt;
    });
    // Time may only move once the simulator's task is asleep on the clock, or the step could pass
    // before it starts waiting. The second wait lets the woken task finish its work and sleep
    // again before the register is read.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(500ms);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(read(*cl, twice), decode::Value(in * 2));
  }
}

// The machine API, the saver and start-up call the host from different tasks; run them
// against one machine at once (meant for the thread sanitizer as much as for deadlocks).
TEST_F(HostTest, CallsFromSeveralTasksAtOnce) {
  auto h = host(false);
  const model::Machine m = internalMachine(1, {tag(11, "kept", 0, "INT16", memory("1", true))});
  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] {
    // 20 rounds, and on a busy machine more until the saver has had its turn (bounded).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto round = [&](bool thenStop) {
      auto l = h->LaunchInternal();
      ASSERT_TRUE(l);
      l->Adopt(1);
      h->Configure(m);
      if (thenStop) h->Stop(1);
    };
    // Rounds 0, 3, 6 and so on stop the simulator; after the others the next Adopt replaces one
    // that is still running. Both ways of ending a simulator thus meet the other tasks.
    for (int i = 0; i < 20 || (db.calls == 0 && std::chrono::steady_clock::now() < until); ++i)
      round(i % 3 == 0);
    // This round must come before stop is set and must not stop the machine, because the check
    // after the joins expects it to be running.
    round(false);  // running at the end
    stop = true;
  });
  tasks.emplace_back([&] {
    while (!stop) (void)h->SaveRetentive(kBg, db);
  });
  tasks.emplace_back([&] {
    // Flips on each pass, so the connection is closed and reopened while other tasks replace the
    // simulator.
    bool off = false;
    while (!stop) {
      (void)h->SetControl(1, {true, 2, off = !off});
      (void)h->State(1);
    }
  });
  tasks.emplace_back([&] {
    while (!stop) h->SetLookup([](std::string_view) { return std::optional<calc::Value>(); });
  });
  // The tasks use the locals of this test by reference, so they have to end before the checks and
  // before the function returns.
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(h->Running(1));
  EXPECT_GT(db.calls, 0) << "the retentive tag was saved (the fake refuses it)";
  (void)h->Close(kBg, db);
  EXPECT_FALSE(h->Running(1));
}

TEST_F(HostTest, CloseStopsEverySimulatorAndLaterLaunches) {
  auto h = host(true);
  const int64_t a = adopted(*h, 1);
  const int64_t b = adopted(*h, 2);
  // Still neither adopted nor discarded when Close runs, so the host has no machine id for it yet.
  auto pending = h->Launch();
  ASSERT_TRUE(pending);
  // An Err is true when it holds an error, the reverse of a Result, so EXPECT_FALSE here means
  // that Close succeeded.
  EXPECT_FALSE(h->Close(kBg, db)) << "nothing retentive: nothing to save";
  EXPECT_EQ(db.calls, 0);
  EXPECT_TRUE(refuses(a));
  EXPECT_TRUE(refuses(b));
  EXPECT_FALSE(h->Running(1));
  pending->Adopt(3);
  EXPECT_FALSE(h->Running(3));
  EXPECT_TRUE(refuses(pending->Port)) << "a launch adopted after the stop is closed";
  EXPECT_FALSE(h->SaveRetentive(kBg, db));
  EXPECT_EQ(db.calls, 0);
}

}  // namespace
}  // namespace kel::simhost
