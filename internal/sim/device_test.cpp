/*
 * Drives the simulated Modbus device the way a client does and checks what its registers then
 * hold. Requests go through the four table handlers, while Update moves the machine's own
 * behaviour. Update takes the time since start and not a step, so each call acts on the difference
 * from the call before it, and a test must keep its calls in order. Demo devices have a fixed
 * register map with moving values; blank devices show that those rules belong to the demo map. The
 * tests on noise and slow writes put in a manual clock, so that wall-clock time moves on command.
 */
#include "internal/sim/device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "internal/platform/modbus/errors.hpp"
#include "internal/sim/testutil_test.hpp"

namespace kel::sim {
namespace {

using namespace std::chrono_literals;
using namespace kel::sim::testing;

enum class Table { Coils, Discrete, Holding, Input };

struct Outcome {
  bool ok;
  uint8_t code;  // exception code when not ok
  size_t count;  // values returned
};

// Calls the handler of the chosen table directly and folds its result into an Outcome. A write
// fills Args with exactly qty values, so payload and quantity agree and a refusal must come from
// the unit, the address range or the write switch. The write flag has no effect on Discrete and
// Input.
Outcome request(Device& d, Table t, uint8_t unit, uint16_t addr, uint16_t qty, bool write) {
  // Generic, so one body serves the results of all four handlers; it needs nothing but size() from
  // the values.
  auto done = [](auto r) {
    if (!r) return Outcome{false, platform::modbus::MapErrorToExceptionCode(r.err()), 0};
    return Outcome{true, 0, r->size()};
  };
  switch (t) {
    case Table::Coils: {
      platform::modbus::CoilsRequest r;
      r.UnitId = unit, r.Addr = addr, r.Quantity = qty, r.IsWrite = write;
      if (write) r.Args.assign(qty, true);
      return done(d.HandleCoils(r));
    }
    case Table::Discrete: {
      platform::modbus::DiscreteInputsRequest r;
      r.UnitId = unit, r.Addr = addr, r.Quantity = qty;
      return done(d.HandleDiscreteInputs(r));
    }
    case Table::Holding: {
      platform::modbus::HoldingRegistersRequest r;
      r.UnitId = unit, r.Addr = addr, r.Quantity = qty, r.IsWrite = write;
      if (write) r.Args.assign(qty, 0x1234);
      return done(d.HandleHoldingRegisters(r));
    }
    case Table::Input: {
      platform::modbus::InputRegistersRequest r;
      r.UnitId = unit, r.Addr = addr, r.Quantity = qty;
      return done(d.HandleInputRegisters(r));
    }
  }
  // Reached only with a value outside the enum, since each case returns. The result is a failure
  // with code 0, which no row of the tests expects.
  return {};
}

// Addresses run from 0 to 9999, so addr + qty may reach 10000: 9998 + 2 passes, 9999 + 2 is
// refused with code 2. The unit is checked before the range: unit 7 with 9999 + 5 breaks both
// rules and must answer 11, not 2.
TEST(DeviceTest, RequestChecks) {
  struct Case {
    const char* name;
    Table table;
    uint8_t unit;
    uint16_t addr, qty;
    bool write;
    bool ok;
    uint8_t code;
  };
  const Case cases[] = {
      {"last two holding", Table::Holding, 1, 9998, 2, false, true, 0},
      {"holding past the end", Table::Holding, 1, 9999, 2, false, false, 2},
      {"holding far out", Table::Holding, 1, 20000, 1, false, false, 2},
      {"write past the end", Table::Holding, 1, 9999, 2, true, false, 2},
      {"write last register", Table::Holding, 1, 9999, 1, true, true, 0},
      {"last coil", Table::Coils, 1, 9999, 1, false, true, 0},
      {"coils past the end", Table::Coils, 1, 9990, 11, true, false, 2},
      {"discrete past the end", Table::Discrete, 1, 9999, 2, false, false, 2},
      {"input past the end", Table::Input, 1, 9999, 2, false, false, 2},
      {"input last two", Table::Input, 1, 9998, 2, false, true, 0},
      {"other unit", Table::Holding, 2, 0, 1, false, false, 11},
      {"unit 0 is not special", Table::Coils, 0, 0, 1, false, false, 11},
      {"unit 255 is not special", Table::Input, 255, 0, 1, false, false, 11},
      {"wrong unit before range", Table::Discrete, 7, 9999, 5, false, false, 11},
  };
  for (bool blank : {false, true}) {
    auto d = blank ? NewBlankDevice(1, 0, 7) : NewDevice(1, 0, 7);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (blank ? " (blank)" : ""));
      // The rows share one device and accepted writes stay in it, so the snapshot is taken anew
      // for each row. The window ends at register 9999, where a write of two registers that stored
      // its first word before the range check would show.
      const auto before = readHolding(*d, 9990, 10);
      Outcome o = request(*d, c.table, c.unit, c.addr, c.qty, c.write);
      EXPECT_EQ(o.ok, c.ok);
      EXPECT_EQ(o.code, c.code);
      if (o.ok) {
        // An accepted write carries no values back; an accepted read returns as many as were asked
        // for.
        EXPECT_EQ(o.count, c.write ? 0u : c.qty);
      } else {
        EXPECT_EQ(readHolding(*d, 9990, 10), before) << "a refused request changed data";
      }
    }
  }
}

// These values must be there before any Update. Those that depend on the index are computed for
// index 2: part count 2 × 1000 and a phase of 2 × 0.7 rad, which puts register 2 at about 79.56.
TEST(DeviceTest, StartValues) {
  auto d = NewDevice(1, 2, 99);
  EXPECT_EQ(holdingValue(*d, 12, spec("STRING", "ABCD", 16)), decode::Value("PRG-0003"));
  EXPECT_EQ(holdingNumber(*d, 30, spec("FLOAT32")), 1500);
  EXPECT_EQ(readHolding(*d, 32, 1)[0], 1);
  EXPECT_EQ(readHolding(*d, 40, 2), (std::vector<uint16_t>{50, 0}));
  EXPECT_EQ(holdingNumber(*d, 6, spec("UINT32")), 2000);  // index × 1000
  // The phase of machine 2 is 1.4 rad.
  EXPECT_NEAR(holdingNumber(*d, 2, spec("FLOAT32")), 50 + 30 * std::sin(1.4), 1e-4);

  auto b = NewBlankDevice(1, 2, 99);
  EXPECT_EQ(readHolding(*b, 0, 50), std::vector<uint16_t>(50));
  b->Update(10s);
  EXPECT_EQ(readHolding(*b, 0, 50), std::vector<uint16_t>(50)) << "no generators, no change";
}

// The set-point is a FLOAT32 in registers 30 and 31, held to 0 to 3000. NaN and infinity both
// become 0, so the test for a finite number has to come before the upper limit, or infinity would
// end as 3000. The block row replaces the high word alone: with the low word 0x8000 left from the
// starting 1500, the pair reads 6992 and is cut to 3000.
TEST(DeviceTest, SetpointIsKeptInRange) {
  const decode::Spec f32 = spec("FLOAT32");
  struct Case {
    const char* name;
    uint16_t addr;
    std::vector<uint16_t> words;
    double want;
  };
  const Case cases[] = {
      {"above the top", 30, wordsOf(decode::Value(5000.0), f32), 3000},
      {"below zero", 30, wordsOf(decode::Value(-10.0), f32), 0},
      {"not a number", 30, wordsOf(decode::Value(std::nan("")), f32), 0},
      {"infinite", 30, wordsOf(decode::Value(double(INFINITY)), f32), 0},
      {"in range stays", 30, wordsOf(decode::Value(2500.0), f32), 2500},
      {"top stays", 30, wordsOf(decode::Value(3000.0), f32), 3000},
      {"a block that ends in register 30",
       28,
       {0, 0, wordsOf(decode::Value(7000.0), f32)[0]},
       3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewDevice(1, 0, 1);
    // The write helpers return an error, so false means the write was accepted. An out-of-range
    // set-point is corrected, not refused.
    ASSERT_FALSE(writeHolding(*d, c.addr, c.words));
    EXPECT_EQ(holdingNumber(*d, 30, f32), c.want);
  }
  // A write of register 31 alone is checked too: 0x453B FFFF is just above 3000.
  auto d = NewDevice(1, 0, 1);
  ASSERT_FALSE(writeHolding(*d, 30, wordsOf(decode::Value(3000.0), f32)));
  ASSERT_FALSE(writeHolding(*d, 31, {0xffff}));
  EXPECT_EQ(readHolding(*d, 30, 2), wordsOf(decode::Value(3000.0), f32));
  ASSERT_FALSE(writeHolding(*d, 32, {2}));
  EXPECT_EQ(readHolding(*d, 30, 3)[2], 2) << "register 32 is no part of the set-point";

  // The rule is the demo map's: a blank device keeps what is written.
  auto b = NewBlankDevice(1, 0, 1);
  ASSERT_FALSE(writeHolding(*b, 30, wordsOf(decode::Value(5000.0), f32)));
  EXPECT_EQ(holdingNumber(*b, 30, f32), 5000);
}

// The speed moves toward its target by at most 600 rpm per second of the step. From 200 at 0.5 s
// it gains 300 by 1 s, would pass 1500 by 4 s and stops there, then loses 600 by 5 s. Register 10
// reads 4 while jogging and 1 while running.
TEST(DeviceTest, SpindleFollowsTargetAndStatusBits) {
  auto d = NewDevice(1, 0, 1);
  // The speed is stored with its two words swapped, unlike the other FLOAT32 values read here, so
  // the default spec would decode it wrongly.
  const decode::Spec speed = spec("FLOAT32", "CDAB");
  // Jog beats run and the set-point: 600 rpm/s over 0.5 s passes 200, so 200 at once.
  ASSERT_FALSE(writeCoil(*d, 1, true));
  d->Update(500ms);
  EXPECT_EQ(holdingNumber(*d, 4, speed), 200);
  EXPECT_EQ(readHolding(*d, 10, 1)[0], 4);

  ASSERT_FALSE(writeCoil(*d, 1, false));
  ASSERT_FALSE(writeCoil(*d, 0, true));
  d->Update(1000ms);  // toward 1500 at 600 rpm/s
  EXPECT_EQ(holdingNumber(*d, 4, speed), 500);
  EXPECT_EQ(readHolding(*d, 10, 1)[0], 1);
  d->Update(4000ms);
  EXPECT_EQ(holdingNumber(*d, 4, speed), 1500) << "stops at the target";

  ASSERT_FALSE(writeCoil(*d, 0, false));
  d->Update(5000ms);
  EXPECT_EQ(holdingNumber(*d, 4, speed), 900) << "slows down at the same rate";
  d->Update(4000ms);  // time going back counts as no time
  EXPECT_EQ(holdingNumber(*d, 4, speed), 900);
}

// The rows share one device and must run in order, because the latch depends on what came before.
// The temperature is 65 at 5 s, 80 at 15 s, about 79.96 at 15.5 s and 46.9 at 31 s; the alarm
// comes above 75, and clearing it takes coil 4 together with a temperature of 75 or less.
TEST(DeviceTest, AlarmLatchesUntilResetWhileCool) {
  // Machine 0: the temperature peaks at 80 at 15 s and is 50 at 30 s.
  auto d = NewDevice(1, 0, 1);
  struct Case {
    core::Duration at;
    bool reset;
    bool alarm;
  };
  const Case seq[] = {
      {5s, false, false},    {15s, false, true},
      {15500ms, true, true},  // reset while still above 75 does not clear it
      {30s, false, true},     // cooled down, no reset: still latched
      {31s, true, false},     // reset while at or below 75 clears it
      {32s, false, false},
  };
  for (const Case& c : seq) {
    ASSERT_FALSE(writeCoil(*d, 4, c.reset));
    d->Update(c.at);
    EXPECT_EQ((readHolding(*d, 10, 1)[0] & 2) != 0, c.alarm)
        << "at " << std::chrono::duration<double>(c.at).count() << " s";
  }
  EXPECT_NEAR(holdingNumber(*d, 2, spec("FLOAT32")), 50 + 30 * std::sin(2 * M_PI * 32 / 60), 1e-4);
}

// One part takes 5 s of running time, counted from 1000 for index 1. The 2 s left over at 12 s
// survive the stop, and the 3 s from 20 s to 23 s complete the third part.
TEST(DeviceTest, PartsCountRunningTime) {
  auto d = NewDevice(1, 1, 1);
  const decode::Spec u32 = spec("UINT32");
  ASSERT_FALSE(writeCoil(*d, 0, true));
  d->Update(12s);
  EXPECT_EQ(holdingNumber(*d, 6, u32), 1002) << "12 s make 2 parts, 2 s carried";
  ASSERT_FALSE(writeCoil(*d, 0, false));
  d->Update(20s);
  EXPECT_EQ(holdingNumber(*d, 6, u32), 1002) << "no parts while stopped";
  ASSERT_FALSE(writeCoil(*d, 0, true));
  d->Update(23s);
  EXPECT_EQ(holdingNumber(*d, 6, u32), 1003) << "the carried 2 s count";
}

// Coil 2 is the inlet and coil 3 the outlet; each travels for 2 s after a change and then moves
// the tank by 2 % per second. The valve state at the end of a step counts for the whole step: from
// 2.5 s to 3.5 s the tank gains 2, although the inlet settles only at 3.5 s.
TEST(DeviceTest, ValvesTravelThenMoveTheTank) {
  auto d = NewDevice(1, 0, 1);
  auto level = [&] { return readHolding(*d, 40, 2); };  // {tank, travelling}
  d->Update(1s);
  ASSERT_FALSE(writeCoil(*d, 2, false));  // its present state: no travel
  d->Update(1500ms);
  EXPECT_EQ(level(), (std::vector<uint16_t>{50, 0}));

  ASSERT_FALSE(writeCoil(*d, 2, true));  // starts travelling at 1.5 s
  d->Update(2500ms);
  EXPECT_EQ(level(), (std::vector<uint16_t>{50, 1})) << "travelling valves do not act";
  d->Update(3500ms);
  EXPECT_EQ(level(), (std::vector<uint16_t>{52, 0})) << "settled at 3.5 s, fills 2 %/s";
  d->Update(5500ms);
  EXPECT_EQ(level(), (std::vector<uint16_t>{56, 0}));

  ASSERT_FALSE(writeCoil(*d, 3, true));  // the outlet travels from 5.5 s to 7.5 s
  d->Update(7s);
  EXPECT_EQ(level(), (std::vector<uint16_t>{59, 1}));
  d->Update(20s);
  EXPECT_EQ(level(), (std::vector<uint16_t>{59, 0})) << "both open and settled";

  ASSERT_FALSE(writeCoil(*d, 2, false));  // the inlet travels shut; the outlet drains on
  d->Update(22s);
  EXPECT_EQ(level(), (std::vector<uint16_t>{55, 0}));
  d->Update(200s);
  EXPECT_EQ(level(), (std::vector<uint16_t>{0, 0})) << "never below 0";

  ASSERT_FALSE(writeCoil(*d, 3, false));
  ASSERT_FALSE(writeCoil(*d, 2, true));
  // Lets both valves finish their travel, from 200 s to 202 s, before the long step that would
  // overfill the tank without the limit.
  d->Update(203s);
  d->Update(400s);
  EXPECT_EQ(level(), (std::vector<uint16_t>{100, 0})) << "never above 100";

  // A blank device has no valves.
  auto b = NewBlankDevice(1, 0, 1);
  ASSERT_FALSE(writeCoil(*b, 2, true));
  b->Update(1s);
  EXPECT_EQ(readHolding(*b, 40, 2), (std::vector<uint16_t>{0, 0}));
}

// Register 0 counts half-seconds in 16 bits, so 1.75 s gives 3, and the FLOAT64 at 20 holds the
// seconds modulo 1000. The walk in register 8 may move at most 5 per half-second and stays within
// ±100.
TEST(DeviceTest, CounterRampAndWalk) {
  auto d = NewDevice(1, 0, 3);
  d->Update(1750ms);
  EXPECT_EQ(readHolding(*d, 0, 1)[0], 3);
  EXPECT_EQ(holdingNumber(*d, 20, spec("FLOAT64")), 1.75);
  d->Update(1234500ms);
  EXPECT_NEAR(holdingNumber(*d, 20, spec("FLOAT64")), 234.5, 1e-9) << "t modulo 1000";
  d->Update(65536 * 500ms);
  EXPECT_EQ(readHolding(*d, 0, 1)[0], 0) << "wraps after 65,536 half-seconds";
  d->Update(65537 * 500ms);
  EXPECT_EQ(readHolding(*d, 0, 1)[0], 1);

  int prev = static_cast<int>(holdingNumber(*d, 8, spec("INT16")));
  for (int i = 0; i < 2000; ++i) {
    d->Update(65537 * 500ms + i * 500ms);
    const int w = static_cast<int>(holdingNumber(*d, 8, spec("INT16")));
    ASSERT_LE(std::abs(w - prev), 5);
    ASSERT_GE(w, -100);
    ASSERT_LE(w, 100);
    const double v = [&] {
      platform::modbus::InputRegistersRequest r;
      r.UnitId = 1, r.Addr = 0, r.Quantity = 2;
      auto words = d->HandleInputRegisters(r);
      return decode::Words(*words, spec("FLOAT32"), nullptr)->Float();
    }();
    // The extra 1e-3 leaves room for the rounding of FLOAT32.
    ASSERT_GE(v, 230 - 1.5 - 0.2 - 1e-3);
    ASSERT_LE(v, 230 + 1.5 + 0.2 + 1e-3);
    prev = w;
  }
}

TEST(DeviceTest, NoiseRegistersFollowTheWallClock) {
  // The device keeps referring to this clock, as the later Advance shows, so it is declared first
  // and outlives the device.
  core::ManualClock clock;
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  auto d = NewDevice(1, 0, 1);
  d->SetClock(clock);
  d->SetNoise(3);
  d->Update(500ms);
  // Three noise registers start at 1000, each holding the wall-clock milliseconds plus its offset,
  // modulo 65536. The fourth reads 0 because it lies past the count.
  EXPECT_EQ(readHolding(*d, 1000, 4),
            (std::vector<uint16_t>{uint16_t(ms % 65536), uint16_t((ms + 1) % 65536),
                                   uint16_t((ms + 2) % 65536), 0}));
  d->SetNoise(20000);  // limited to 9000: up to register 9999
  clock.Advance(7ms);
  d->Update(1s);
  EXPECT_EQ(readHolding(*d, 9999, 1)[0], uint16_t((ms + 7 + 8999) % 65536));
}

TEST(DeviceTest, RejectedSlowWritesWaitWithoutBlockingReads) {
  core::ManualClock clock;
  auto d = NewDevice(1, 0, 1);
  d->SetClock(clock);
  d->SetRejectWrites(true);
  d->SetSlowWrites(2s);
  const auto before = readHolding(*d, 30, 3);
  auto write =
      std::async(std::launch::async, [&] { return request(*d, Table::Holding, 1, 30, 3, true); });
  // Waits until the write is asleep on the manual clock. Advancing earlier could let it fall
  // asleep afterwards, with nobody left to wake it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Reads and updates go on while the write waits.
  EXPECT_EQ(readHolding(*d, 30, 3), before);
  d->Update(500ms);
  EXPECT_EQ(write.wait_for(0ms), std::future_status::timeout);
  clock.Advance(2s);
  Outcome o = write.get();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(readHolding(*d, 30, 3), before);
  Outcome coil = [&] {
    auto f =
        std::async(std::launch::async, [&] { return request(*d, Table::Coils, 1, 0, 1, true); });
    EXPECT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(2s);
    return f.get();
  }();
  EXPECT_EQ(coil.code, 2);

  d->SetRejectWrites(false);
  d->SetSlowWrites(0s);
  // Runs on the test's own thread: if a zero delay still slept on the manual clock, this call
  // would never return.
  EXPECT_TRUE(request(*d, Table::Holding, 1, 32, 1, true).ok) << "no wait without a delay";
}

}  // namespace
}  // namespace kel::sim
