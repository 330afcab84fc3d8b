// The simulated device: construction, the demo register map's update, and the four
// request handlers with their common check.
#include "internal/sim/device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <span>

#include "internal/model/formula.hpp"
#include "internal/platform/modbus/errors.hpp"
#include "internal/sim/values.hpp"

namespace kel::sim {

using namespace std::chrono_literals;

namespace {

// Moves a simulated machine's Modbus tables forward in time and answers reads and writes on them.
// Clients steer it through the tables: a request sets coils or the set-point, and the next Update
// reads them to move the spindle, the tank and the alarm, then writes the results back as
// registers. Every handler calls check before locking mu_, because check takes the same lock
// briefly and may then sleep. A blank device skips the demo step and the demo's write rules.
constexpr double kSetpointMax = 3000;
// From rest, a set-point of 1500 is reached in 2.5 seconds.
constexpr double kSpindleRate = 600;  // rpm per second
constexpr double kJogSpeed = 200;
constexpr double kPartSeconds = 5;
constexpr double kTankRate = 2;  // per cent per second
constexpr core::Duration kValveTravel = 2s;

decode::Spec specOf(std::string_view type, std::string_view order = "ABCD",
                    int64_t stringLength = 0) {
  decode::Spec s;
  s.DataType = decode::DataType(type);
  s.ByteOrder = decode::ByteOrder(order);
  s.StringLength = stringLength;
  return s;
}

// The fixed specs of the demo map, resolved once.
struct DemoSpecs {
  decode::Spec u16 = specOf("UINT16");
  decode::Spec i16 = specOf("INT16");
  decode::Spec u32 = specOf("UINT32");
  decode::Spec f32 = specOf("FLOAT32");
  // The word-swapped order is used for the spindle speed at registers 4 and 5, so a client must
  // read that value with CDAB, unlike the other floats.
  decode::Spec f32cdab = specOf("FLOAT32", "CDAB");
  decode::Spec f64 = specOf("FLOAT64");
  decode::Spec program = specOf("STRING", "ABCD", 16);
};

const DemoSpecs& demo() {
  // Built on the first call, which C++ makes thread-safe, so several devices can share it.
  static const DemoSpecs s;
  return s;
}

double seconds(core::Duration d) {
  // Whole seconds and the nanosecond rest are converted apart, which keeps the fraction precise
  // for long runs; 1.5 s becomes 1 + 500000000 / 1e9.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// Encodes a raw value into a table; words past the last entry are dropped. The values
// of the demo map always encode, so a failure is a programming error.
void put(std::span<uint16_t> table, int64_t address, const decode::Value& v,
         const decode::Spec& spec) {
  auto w = decode::Encode(v, spec);
  if (!w) {
    std::fputs(fmt::format("sim: encode {} at {}: {}\n", decode::TextOf(v), address, w.err().Text())
                   .c_str(),
               stderr);
    std::abort();
  }
  for (size_t i = 0; i < w->size(); ++i) {
    const int64_t at = address + static_cast<int64_t>(i);
    if (at < 0 || at >= static_cast<int64_t>(table.size())) break;
    table[static_cast<size_t>(at)] = (*w)[i];
  }
}

double decodeFloat(std::span<const uint16_t> words, const decode::Spec& spec) {
  auto v = decode::Words(words, spec, model::ApplyFormula);
  // A set-point that cannot be decoded counts as 0, so the spindle runs down.
  if (!v) return 0;
  if (v->IsFloat()) return v->Float();
  if (v->IsInt()) return static_cast<double>(v->Int());
  if (v->IsUint()) return static_cast<double>(v->Uint());
  return 0;
}

}  // namespace

Device::Device(uint8_t unit, int index, PCG rnd) : unit_(unit), index_(index), rnd_(rnd) {
  // wakeWaits and stopWaits call cancelWaits_ without testing it, so it must be set from the
  // start.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  waitCtx_ = ctx;
  cancelWaits_ = cancel;
}

std::shared_ptr<Device> NewDevice(uint8_t unit, int index, uint64_t seed) {
  // The constructor is private, which rules out std::make_shared. The index goes into the
  // generator beside the seed, so devices sharing a seed still draw different values.
  std::shared_ptr<Device> d(
      new Device(unit, index, PCG(seed, static_cast<uint64_t>(static_cast<int64_t>(index)))));
  d->parts_ = static_cast<uint32_t>(static_cast<int64_t>(index) * 1000);
  d->tank_ = 50.0;
  // Set one full travel time before zero, so at elapsed 0 both valves count as arrived: 0 - (-2 s)
  // >= 2 s.
  d->valveSince_ = {-kValveTravel, -kValveTravel};
  put(d->holding_, 12, decode::Value(fmt::format("PRG-{:04d}", index + 1)), demo().program);
  put(d->holding_, 30, decode::Value(1500.0), demo().f32);
  d->holding_[32] = 1;
  // Fills the computed registers before the device is handed out, so the first request does not
  // read zeros.
  d->Update(core::Duration::zero());
  return d;
}

std::shared_ptr<Device> NewBlankDevice(uint8_t unit, int index, uint64_t seed) {
  // Only the unit matters to a blank device; its index plays no part.
  std::shared_ptr<Device> d(new Device(unit, 0, PCG(seed + static_cast<uint64_t>(index), 1)));
  d->blank_ = true;
  return d;
}

void Device::SetRejectWrites(bool on) {
  std::unique_lock lk(mu_);
  rejectWrites_ = on;
}

void Device::SetSlowWrites(core::Duration d) {
  std::unique_lock lk(mu_);
  slowWrites_ = d;
}

void Device::SetNoise(int n) {
  std::unique_lock lk(mu_);
  // At the limit the last register is 1000 + 8999 = 9999, the end of the table; updateDemoLocked
  // relies on this when it indexes.
  noise_ = std::clamp(n, 0, kMaxNoise);
}

void Device::SetClock(const core::Clock& clock) {
  std::unique_lock lk(mu_);
  clock_ = &clock;
}

void Device::wakeWaits() {
  std::unique_lock lk(mu_);
  cancelWaits_();
  // Sleeping writes hold a copy of the cancelled context, so a fresh one does not revive them.
  // After stopWaits the cancelled context stays, and later slow writes end at once.
  if (closed_) return;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  waitCtx_ = ctx;
  cancelWaits_ = cancel;
}

void Device::stopWaits() {
  std::unique_lock lk(mu_);
  closed_ = true;
  cancelWaits_();
}

void Device::Update(core::Duration elapsed) {
  std::unique_lock lk(mu_);
  double dt = seconds(elapsed - last_);
  // A smaller elapsed than last time counts as no time passed, and last_ still takes the new
  // value, so the next step is measured from there.
  if (dt < 0) dt = 0;
  last_ = elapsed;
  if (blank_) {
    updateGeneratorsLocked(elapsed);
    return;
  }
  updateDemoLocked(elapsed, dt);
}

void Device::updateDemoLocked(core::Duration elapsed, double dt) {
  const DemoSpecs& s = demo();
  const double t = seconds(elapsed);
  const double phase = 0.7 * index_;
  const bool run = coils_[0];
  const bool jog = coils_[1];

  // Counts half seconds, so 1.7 s gives 3; the 16-bit value wraps to 0 after 32768 s, about nine
  // hours.
  holding_[0] = static_cast<uint16_t>(elapsed / 500ms);

  if (noise_ > 0) {
    // Registers take the low 16 bits of the wall time in milliseconds, each one higher than its
    // neighbour, modulo 65536.
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
            .count();
    for (int i = 0; i < noise_; ++i)
      holding_[static_cast<size_t>(1000 + i)] =
          static_cast<uint16_t>(static_cast<uint64_t>(ms + i) & 0xffff);
  }

  // Swings between 20 and 80 once a minute, which carries it past the alarm limit of 75 in each
  // cycle; phase keeps devices of different index out of step.
  const double temp = 50 + 30 * std::sin(2 * std::numbers::pi * t / 60 + phase);
  put(holding_, 2, decode::Value(temp), s.f32);

  double target = 0;
  // Jog overrides the set-point while both coils are on, but parts below are counted by the run
  // coil alone.
  if (jog) {
    target = kJogSpeed;
  } else if (run) {
    target = decodeFloat(std::span<const uint16_t>(holding_).subspan(30, 2), s.f32);
  }
  if (target > spindle_) {
    // The bound stops an overshoot: at 1480 with target 1500 and dt 0.1 the step would give 1540,
    // and min makes it 1500.
    spindle_ = std::min(target, spindle_ + kSpindleRate * dt);
  } else if (target < spindle_) {
    spindle_ = std::max(target, spindle_ - kSpindleRate * dt);
  }
  put(holding_, 4, decode::Value(spindle_), s.f32cdab);

  if (run) {
    partTime_ += dt;
    // A loop, since one long step can finish several parts: 12 s from zero adds two and carries 2
    // s over.
    while (partTime_ >= kPartSeconds) {
      partTime_ -= kPartSeconds;
      ++parts_;
    }
  }
  put(holding_, 6, decode::Value(parts_), s.u32);

  // The draw is 0 to 10, so each step moves the walk by -5 to 5.
  walk_ = std::clamp(walk_ + static_cast<int>(rnd_.IntN(11)) - 5, -100, 100);
  put(holding_, 8, decode::Value(walk_), s.i16);

  // The reset coil is looked at only once the temperature is back at 75 or below, so the alarm
  // cannot be cleared while its cause lasts.
  if (temp > 75) {
    alarmLatched_ = true;
  } else if (coils_[4]) {
    alarmLatched_ = false;
  }
  // Each state has its own bit: running with a latched alarm and no jog gives 1 + 2 = 3.
  put(holding_, 10, decode::Value((run ? 1 : 0) + (alarmLatched_ ? 2 : 0) + (jog ? 4 : 0)), s.u16);

  put(holding_, 20, decode::Value(std::fmod(t, 1000)), s.f64);

  bool moving = false;
  for (int v = 0; v < 2; ++v) {
    if (elapsed - valveSince_[static_cast<size_t>(v)] >= kValveTravel) {
      // Coil 2 fills and coil 3 drains, so both on cancel out. A valve still travelling moves
      // nothing, whichever way it was switched.
      if (coils_[static_cast<size_t>(2 + v)]) tank_ += (v == 0 ? 1 : -1) * kTankRate * dt;
    } else {
      moving = true;
    }
  }
  // Clamping the stored level, not just the register, lets the tank start falling at once after it
  // has been full.
  tank_ = std::clamp(tank_, 0.0, 100.0);
  put(holding_, 40, decode::Value(static_cast<int64_t>(std::round(tank_))), s.u16);
  put(holding_, 41, decode::Value(moving ? 1 : 0), s.u16);

  // The draws come in a fixed order (walk, voltage, discrete inputs), so reordering them changes
  // what a given seed produces.
  const double u = rnd_.Float64();
  const double volt = 230 + 1.5 * std::sin(2 * std::numbers::pi * t / 10 + phase) + 0.4 * u - 0.2;
  put(input_, 0, decode::Value(volt), s.f32);

  for (size_t i = 0; i < 4; ++i) discrete_[i] = rnd_.IntN(2) == 1;
}

// Runs before the lock is taken, so a refused request changes nothing. The slow-write
// wait holds no lock.
Err Device::check(uint8_t unit, int64_t address, int64_t quantity, bool write) const {
  if (unit != unit_) return platform::modbus::ErrGWTargetFailedToRespond();
  // The sum is 64-bit and cannot wrap: address 9990 with 10 entries ends at 10000 and passes, with
  // 11 it is refused.
  if (address + quantity > kTableSize) return platform::modbus::ErrIllegalDataAddress();
  if (!write) return {};
  core::Duration slow;
  bool reject;
  const core::Clock* clock;
  core::Context wait;
  {
    std::shared_lock lk(mu_);
    slow = slowWrites_;
    reject = rejectWrites_;
    clock = clock_;
    wait = waitCtx_;
  }
  // Cut short by a drop, a pause or the close: the connection is going away, so the
  // write is not applied.
  if (slow > core::Duration::zero() && !clock->Sleep(wait, slow))
    return platform::modbus::ErrGWTargetFailedToRespond();
  // Tested after the wait, so a device that is both slow and rejecting sends its refusal late.
  if (reject) return platform::modbus::ErrIllegalDataAddress();
  return {};
}

Result<std::vector<bool>> Device::HandleCoils(const platform::modbus::CoilsRequest& req) {
  if (Err e = check(req.UnitId, req.Addr, req.Quantity, req.IsWrite)) return e;
  std::unique_lock lk(mu_);
  if (req.IsWrite) {
    if (req.Args.size() < req.Quantity) return platform::modbus::ErrIllegalDataValue();
    for (size_t j = 0; j < req.Quantity; ++j) {
      const size_t at = req.Addr + j;
      const bool v = req.Args[j];
      // Only a change of state sets a valve travelling.
      if (!blank_ && (at == 2 || at == 3) && v != coils_[at]) valveSince_[at - 2] = last_;
      // Stored only after the comparison above, which needs the old state. Travel is timed from
      // last_, the latest Update, as a request brings no elapsed time of its own.
      coils_[at] = v;
    }
    return std::vector<bool>{};
  }
  return std::vector<bool>(coils_.begin() + req.Addr, coils_.begin() + req.Addr + req.Quantity);
}

Result<std::vector<bool>> Device::HandleDiscreteInputs(
    const platform::modbus::DiscreteInputsRequest& req) {
  if (Err e = check(req.UnitId, req.Addr, req.Quantity, false)) return e;
  std::shared_lock lk(mu_);
  return std::vector<bool>(discrete_.begin() + req.Addr,
                           discrete_.begin() + req.Addr + req.Quantity);
}

Result<std::vector<uint16_t>> Device::HandleHoldingRegisters(
    const platform::modbus::HoldingRegistersRequest& req) {
  if (Err e = check(req.UnitId, req.Addr, req.Quantity, req.IsWrite)) return e;
  std::unique_lock lk(mu_);
  if (req.IsWrite) {
    if (req.Args.size() < req.Quantity) return platform::modbus::ErrIllegalDataValue();
    // The words go in before the set-point check because a write may cover only one of registers
    // 30 and 31, and the pair has to be decoded together.
    std::copy_n(req.Args.begin(), req.Quantity, holding_.begin() + req.Addr);
    // True when the written range touches 30 or 31: address 28 with two registers does not,
    // address 31 with one does.
    if (!blank_ && req.Addr < 32 && req.Addr + req.Quantity > 30) {
      // The set-point stays within 0..3000; what does not decode to a number becomes 0.
      const DemoSpecs& s = demo();
      auto v = decode::Words(std::span<const uint16_t>(holding_).subspan(30, 2), s.f32,
                             model::ApplyFormula);
      // A failed decode becomes NaN, so it takes the same path as a NaN or infinity sent by the
      // client.
      const double sp = v && v->IsFloat() ? v->Float() : std::nan("");
      if (!std::isfinite(sp)) {
        put(holding_, 30, decode::Value(0.0), s.f32);
      } else if (sp < 0 || sp > kSetpointMax) {
        put(holding_, 30, decode::Value(std::clamp(sp, 0.0, kSetpointMax)), s.f32);
      }
    }
    return std::vector<uint16_t>{};
  }
  return std::vector<uint16_t>(holding_.begin() + req.Addr,
                               holding_.begin() + req.Addr + req.Quantity);
}

Result<std::vector<uint16_t>> Device::HandleInputRegisters(
    const platform::modbus::InputRegistersRequest& req) {
  if (Err e = check(req.UnitId, req.Addr, req.Quantity, false)) return e;
  std::shared_lock lk(mu_);
  // check has already bounded the range by the table size, so both iterators are valid; a quantity
  // of 0 gives an empty list.
  return std::vector<uint16_t>(input_.begin() + req.Addr, input_.begin() + req.Addr + req.Quantity);
}

}  // namespace kel::sim
