// Signal generators on a blank device: building them from the tags, installing them,
// the generator step on the simulation clock, and the value writer.
#include "internal/sim/generator.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <span>
#include <unordered_map>

#include "internal/model/formula.hpp"
#include "internal/model/text.hpp"
#include "internal/sim/device.hpp"
#include "internal/sim/values.hpp"

namespace kel::sim {

namespace {

// Radians of phase between neighbouring generators, so waves with equal settings do not move in
// step: the third generator starts 1.4 rad ahead of the first.
constexpr double kPhaseStep = 0.7;

// Guards each access to holding_ in this code. The last register used may be the last of the
// table, so a two-register value fits at 9998 but not at 9999.
bool fits(int64_t address, const decode::Spec& spec) {
  return address >= 0 && address + spec.Registers() <= kTableSize;
}

// The settings that decide a generator's output; a list installed again keeps the
// state of generators whose settings did not change.
bool sameSettings(const Generator& a, const Generator& b) {
  const model::Simulation& x = a.Sim;
  const model::Simulation& y = b.Sim;
  // Matching by address is left to the caller. Name, phase, Lookup and Self are not compared, so a
  // renamed tag keeps its count. The parsed initial and values are compared, so they must be
  // filled in on both sides first.
  return a.Spec == b.Spec && x.Pattern == y.Pattern && x.Min == y.Min && x.Max == y.Max &&
         x.PeriodS == y.PeriodS && a.initial == b.initial && x.Noise == y.Noise &&
         a.values == b.values && x.Source == y.Source && x.LagS == y.LagS &&
         x.Retentive == y.Retentive && x.Expr == y.Expr && a.srcAddr == b.srcAddr;
}

// A number is true above the middle of Min and Max: with 0 to 10, 7 is true and 5 is not. With
// equal bounds a number that is not above them is true unless it is 0, so -1 with bounds 0 and 0
// is true. Texts must match exactly, capitals included.
bool truthOf(const decode::Value& v, const model::Simulation& sim) {
  if (v.IsBool()) return v.Bool();
  if (v.IsNumber()) {
    const double n = detail::ToFloat(v);
    if (n > (sim.Min + sim.Max) / 2) return true;
    if (sim.Min == sim.Max) return n != 0;
    return false;
  }
  if (v.IsString()) return v.String() == "true" || v.String() == "1" || v.String() == "on";
  return false;
}

double numberOf(const decode::Value& v) {
  if (v.IsString()) return calc::ReadDecimal(v.String()).value_or(0);
  return detail::ToFloat(v);
}

}  // namespace

// Works in two passes, because a follower may name a source that comes later or sits in another
// group. The map points into groups and lives only for this call, so the address and spec of the
// source are copied into the generator. Of two tags with the same name ignoring case, the later
// one wins.
std::vector<Generator> GeneratorsFor(const std::vector<model::Group>& groups) {
  std::unordered_map<std::string, const model::Tag*> byName;
  for (const model::Group& g : groups)
    for (const model::Tag& t : g.Tags) byName[model::detail::ToLower(t.Name)] = &t;

  std::vector<Generator> out;
  for (const model::Group& g : groups) {
    if (g.RegisterType.Name() != model::kHoldingRegister) continue;
    for (const model::Tag& t : g.Tags) {
      Generator gen;
      gen.Name = t.Name;
      gen.Addr = t.Address;
      gen.Spec = t.Spec();
      if (t.Simulation) {
        gen.Sim = *t.Simulation;
      } else {
        gen.Sim.Pattern = "memory";
      }
      // Counts the generators made so far, so tags in skipped groups do not shift the phase, while
      // a tag inserted earlier in the list shifts all that follow.
      gen.phase = kPhaseStep * static_cast<double>(out.size());
      if (gen.Sim.Pattern == "follow") {
        auto it = byName.find(model::detail::ToLower(gen.Sim.Source));
        if (it != byName.end()) {
          gen.srcAddr = it->second->Address;
          gen.srcSpec = it->second->Spec();
          gen.hasSrc = true;
        }
      }
      if (gen.Sim.UsesExpr()) {
        auto e = calc::Parse(gen.Sim.Expr);
        // After a failed parse Calc stays empty: a calc tag then keeps its starting value, and a
        // counter with that expression never counts.
        if (e) gen.Calc = *e;
      }
      out.push_back(std::move(gen));
    }
  }
  return out;
}

// Converts to raw units, rounds, limits and converts back. INT16 with scale 0.1: 5000 becomes raw
// 50000, is limited to 32767 and returns as 3276.7. Halves round away from zero. A type not named
// below gets the wide limits of ±1e15.
double clampRaw(double number, const decode::Spec& spec) {
  const double scale = spec.Scale == 0 ? 1 : spec.Scale;
  double raw = std::round((number - spec.Offset) / scale);
  const std::string& t = spec.DataType.Name();
  double lo = -1e15, hi = 1e15;
  if (t == "INT16") {
    lo = -32768, hi = 32767;
  } else if (t == "INT32") {
    lo = -2147483648.0, hi = 2147483647.0;
  } else if (t == "UINT16") {
    lo = 0, hi = 65535;
  } else if (t == "UINT32") {
    lo = 0, hi = 4294967295.0;
  } else if (t == "BCD16") {
    lo = 0, hi = 9999;
  } else if (t == "BCD32") {
    lo = 0, hi = 99999999;
  }
  // The argument order matters for NaN: max(lo, raw) returns lo when the comparison fails, so NaN
  // ends at the lower limit.
  raw = std::min(hi, std::max(lo, raw));
  return raw * scale + spec.Offset;
}

void Device::SetGenerators(std::vector<Generator> gens) {
  std::unique_lock lk(mu_);
  for (Generator& g : gens) {
    g.initial.reset();
    if (decode::Value v = detail::FromJSON(g.Sim.Initial); !v.IsNone()) g.initial = std::move(v);
    g.values.clear();
    g.values.reserve(g.Sim.Values.size());
    for (const std::string& s : g.Sim.Values) g.values.push_back(detail::FromJSON(s));
  }
  // Points into gens_, so all matching has to be done before the list is replaced below. If two
  // old generators share an address, the first is kept.
  std::unordered_map<int64_t, const Generator*> byAddr;
  for (const Generator& g : gens_) byAddr.emplace(g.Addr, &g);
  for (Generator& g : gens) {
    auto it = byAddr.find(g.Addr);
    if (it != byAddr.end() && sameSettings(*it->second, g)) {
      g.count = it->second->count;
      g.cur = it->second->cur;
      g.started = it->second->started;
      // Skipping the rest also leaves the registers alone, so a value that a client wrote to a
      // memory tag survives an unchanged reinstall.
      continue;
    }
    if (!fits(g.Addr, g.Spec)) continue;
    putValueLocked(g, g.initial ? *g.initial : decode::Value(g.Sim.Min));
  }
  gens_ = std::move(gens);
  // The map holds indexes into gens_, so it must be rebuilt with each new list under the same
  // lock.
  genByName_.clear();
  for (size_t i = 0; i < gens_.size(); ++i)
    genByName_.emplace(model::detail::ToLower(gens_[i].Name), i);
  // Repeats the last elapsed time, so that patterns and calc tags show a value at once instead of
  // after the next update.
  updateGeneratorsLocked(last_);
}

void Device::SetSimState(bool running, double speed) {
  std::unique_lock lk(mu_);
  paused_ = !running;
  // The new speed applies to the whole time since the last update. A speed of 0 becomes 0.1, so it
  // cannot stop the clock; that is what running is for.
  speed_ = std::clamp(speed, 0.1, 10.0);
}

SimClock Device::SimState() const {
  std::shared_lock lk(mu_);
  return SimClock{!paused_, speed_ == 0 ? 1 : speed_};
}

Result<decode::Value> Device::Value(int64_t address, const decode::Spec& spec) const {
  if (!fits(address, spec)) return Err::Newf("address {} out of range", address);
  // Held until decoding is done, because the span refers to holding_ itself and not to a copy.
  std::shared_lock lk(mu_);
  return decode::Words(std::span<const uint16_t>(holding_).subspan(
                           static_cast<size_t>(address), static_cast<size_t>(spec.Registers())),
                       spec, model::ApplyFormula);
}

// The caller holds mu_ exclusively. elapsed is the time since start; the step is its difference
// from the last call, and time going back counts as 0.
void Device::updateGeneratorsLocked(core::Duration elapsed) {
  const double m = std::chrono::duration<double>(elapsed).count();
  double dt = m - genLast_;
  if (dt < 0) dt = 0;
  // Updated while paused too, so the stopped time is never made up: stopped from 6 s to 9 s, an
  // update at 12 s advances by 3 s.
  genLast_ = m;

  if (!paused_) {
    const double step = (speed_ == 0 ? 1 : speed_) * dt;
    simT_ += step;
    for (Generator& g : gens_) {
      if (g.Sim.Pattern == "calc") continue;
      decode::Value v;
      if (!stepPatternLocked(g, step, &v)) continue;
      if (v.IsNumber() && g.Sim.Noise > 0 && g.Spec.DataType.Name() != "BOOL") {
        const double lo = std::min(g.Sim.Min, g.Sim.Max), hi = std::max(g.Sim.Min, g.Sim.Max);
        const double u = rnd_.Float64();
        // Noise is a percentage of the span to either side: 10 on bounds 10 to 20 adds up to ±1,
        // which may leave the bounds. It is added to the output alone, so the state of a follower
        // or counter does not drift with it.
        v = decode::Value(detail::ToFloat(v) + (2 * u - 1) * (hi - lo) * g.Sim.Noise / 100);
      }
      putValueLocked(g, v);
    }
  }
  // After the patterns, so a calc tag reads its inputs of this step: before, a speed
  // made from a running flag showed 0 for a step after the flag came on.
  for (Generator& g : gens_)
    if (g.Sim.Pattern == "calc") updateCalcLocked(g);
}

// The value of one pattern generator at the current clock; false when it gives none.
bool Device::stepPatternLocked(Generator& g, double step, decode::Value* out) {
  const model::Simulation& s = g.Sim;
  const double lo = std::min(s.Min, s.Max), hi = std::max(s.Min, s.Max);
  const double span = hi - lo;
  // The lower limit of 1 s also keeps the divisions below away from zero.
  const double period = std::max(s.PeriodS, 1.0);
  // The place within the period, from 0 up to but not including 1, with the phase counted as a
  // part of a turn: 0.7 rad puts the second generator about 0.11 of a period ahead.
  const double frac = [&] {
    double f = std::fmod(g.phase / (2 * std::numbers::pi) + simT_ / period, 1.0);
    return f < 0 ? f + 1 : f;
  }();
  const std::string& p = s.Pattern;
  if (p == "sine") {
    *out = lo + (0.5 + 0.5 * std::sin(2 * std::numbers::pi * simT_ / period + g.phase)) * span;
  } else if (p == "ramp") {
    *out = lo + frac * span;
  } else if (p == "triangle") {
    *out = lo + (1 - std::abs(2 * frac - 1)) * span;
  } else if (p == "square") {
    *out = frac < 0.5 ? lo : hi;
  } else if (p == "random") {
    *out = lo + rnd_.Float64() * span;
  } else if (p == "counter") {
    // With an expression it counts only while that holds (parts only while the machine
    // runs); an input it cannot read stops it too.
    if (s.Expr.empty() || gateOpenLocked(g)) g.count += step;
    // The number of whole steps in the range, both ends included: bounds 0 and 3 give 4, so the
    // output runs 0, 1, 2, 3, 0. Equal bounds give 1, and the output stays at lo.
    const double m = std::max(std::floor(span) + 1, 1.0);
    *out = lo + std::fmod(std::floor(g.count), m);
  } else if (p == "list") {
    if (g.values.empty()) return false;
    const double n = static_cast<double>(g.values.size());
    const double at = std::fmod(std::floor(simT_ / period), n);
    // Written as a negation so that NaN is turned away too, before the cast to an index.
    if (!(at >= 0 && at < n)) return false;
    *out = g.values[static_cast<size_t>(at)];
  } else if (p == "follow") {
    if (!g.hasSrc || !fits(g.srcAddr, g.srcSpec)) return false;
    auto src = decode::Words(
        std::span<const uint16_t>(holding_).subspan(static_cast<size_t>(g.srcAddr),
                                                    static_cast<size_t>(g.srcSpec.Registers())),
        g.srcSpec, model::ApplyFormula);
    if (!src) return false;
    const double target = detail::ToFloat(*src);
    // The first step starts from what the tag's own registers hold, so a lagging follower moves
    // away from its starting value and not from 0.
    if (!g.started) {
      g.cur = 0;
      if (fits(g.Addr, g.Spec)) {
        auto own =
            decode::Words(std::span<const uint16_t>(holding_).subspan(
                              static_cast<size_t>(g.Addr), static_cast<size_t>(g.Spec.Registers())),
                          g.Spec, model::ApplyFormula);
        if (own) g.cur = detail::ToFloat(*own);
      }
      g.started = true;
    }
    if (s.LagS <= 0) {
      g.cur = target;
    } else {
      // The exact decay over the step, so with a steady target the result does not depend on how
      // the time is divided: a lag of 5 s covers 63 % in 5 s, in one step or ten.
      g.cur += (1 - std::exp(-step / s.LagS)) * (target - g.cur);
    }
    *out = g.cur;
  } else {
    return false;  // memory, and anything unknown
  }
  return true;
}

// A reference to a tag of the device's own machine, read from its registers; nothing
// when the name is another machine's or no generator of this device holds it.
std::optional<calc::Value> Device::ownValueLocked(const Generator& g, std::string_view name) const {
  // The length test comes first because it makes name[g.Self.size()] a valid index; it also
  // demands at least one character after the dot.
  if (g.Self.empty() || name.size() <= g.Self.size() + 1 || name[g.Self.size()] != '.' ||
      !model::detail::EqualFold(name.substr(0, g.Self.size()), g.Self))
    return std::nullopt;
  auto it = genByName_.find(model::detail::ToLower(name.substr(g.Self.size() + 1)));
  if (it == genByName_.end()) return std::nullopt;
  const Generator& src = gens_[it->second];
  if (!fits(src.Addr, src.Spec)) return std::nullopt;
  auto v =
      decode::Words(std::span<const uint16_t>(holding_).subspan(
                        static_cast<size_t>(src.Addr), static_cast<size_t>(src.Spec.Registers())),
                    src.Spec, model::ApplyFormula);
  if (!v) return std::nullopt;
  return *v;
}

Result<calc::Value> Device::evalLocked(const Generator& g) const {
  // The machine's own tags come from its registers, the others from the host; a name of
  // the own machine that no generator holds is asked of the host too.
  const calc::Lookup lookup = [this, &g](std::string_view name) -> std::optional<calc::Value> {
    if (auto own = ownValueLocked(g, name)) return own;
    if (!g.Lookup) return std::nullopt;
    return g.Lookup(name);
  };
  // Calc must be present here; both callers check it before the call.
  return g.Calc->Eval(lookup, *clock_);
}

bool Device::gateOpenLocked(const Generator& g) const {
  // Without Lookup and Self nothing is evaluated, not even an expression that names no tag. An
  // evaluation that fails also leaves the gate closed.
  if (!g.Calc || (!g.Lookup && g.Self.empty())) return false;
  auto r = evalLocked(g);
  return r && calc::Truthy(*r);
}

// Calc tags are updated in list order, so one that reads a calc tag further down gets that tag's
// value from before this step.
void Device::updateCalcLocked(Generator& g) {
  if (!g.Calc || (!g.Lookup && g.Self.empty())) return;
  auto r = evalLocked(g);
  if (r) {
    putValueLocked(g, *r);
    return;
  }
  // A missing input shows as NaN on floating-point tags; other tags keep their value.
  const std::string& t = g.Spec.DataType.Name();
  if ((t == "FLOAT32" || t == "FLOAT64") && fits(g.Addr, g.Spec)) {
    auto w = decode::Encode(decode::Value(std::nan("")), g.Spec);
    if (w) std::copy(w->begin(), w->end(), holding_.begin() + g.Addr);
  }
}

// Converts the value to the tag's type and stores it; when it cannot be encoded, the registers
// stay as they are. The caller holds mu_ exclusively.
void Device::putValueLocked(const Generator& g, const decode::Value& v) {
  if (!fits(g.Addr, g.Spec)) return;
  const std::string& t = g.Spec.DataType.Name();
  const size_t at = static_cast<size_t>(g.Addr);
  if (t == "BOOL") {
    if (g.Spec.BitIndex < 0 || g.Spec.BitIndex > 15) return;
    // One bit is changed within the register, so tags on the other bits keep their state: bit 3
    // set in 0x0F00 gives 0x0F08.
    const uint16_t mask = static_cast<uint16_t>(1u << g.Spec.BitIndex);
    if (truthOf(v, g.Sim)) {
      holding_[at] |= mask;
    } else {
      holding_[at] &= static_cast<uint16_t>(~mask);
    }
    return;
  }
  auto encode = [&]() -> Result<std::vector<uint16_t>> {
    if (t == "STRING" || t == "WSTRING") {
      // STRING is cut to its length in bytes; the codec cuts WSTRING to its length in
      // UTF-16 units.
      std::string text = v.IsString() ? v.String() : decode::TextOf(v);
      if (t == "STRING" && g.Spec.StringLength >= 0 &&
          text.size() > static_cast<size_t>(g.Spec.StringLength))
        text.resize(static_cast<size_t>(g.Spec.StringLength));
      return decode::Encode(decode::Value(std::move(text)), g.Spec);
    }
    const double n = numberOf(v);
    auto w = decode::EncodeEngineering(decode::Value(n), g.Spec, model::ApplyFormula);
    // Limiting is a second try, for values out of range alone. Done at once, it would round each
    // floating-point value to whole raw units.
    if (!w && Is(w.err(), decode::ErrOutOfRange()))
      return decode::EncodeEngineering(decode::Value(clampRaw(n, g.Spec)), g.Spec,
                                       model::ApplyFormula);
    return w;
  };
  auto w = encode();
  // The copy is as long as the encoded words, so their number is checked as well as the spec's.
  if (!w || static_cast<int64_t>(w->size()) > kTableSize - g.Addr) return;
  std::copy(w->begin(), w->end(), holding_.begin() + g.Addr);
}

}  // namespace kel::sim
