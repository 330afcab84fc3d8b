// Signal generators: how each tag of an internal machine moves on a blank device
// (memory, waves, ramps, counters, lists, follow-with-lag, expressions), built from the
// tags' simulation settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/calc/expr.hpp"
#include "internal/decode/decode.hpp"
#include "internal/model/model.hpp"

namespace kel::sim {

// One tag's generator. The exported fields describe the tag; the lower-case ones are
// the state the device keeps between steps (carried over when a list is installed
// again with the same settings).
struct Generator {
  std::string Name;
  int64_t Addr = 0;  // holding-register address
  decode::Spec Spec;
  model::Simulation Sim;
  // "calc", and a "counter" with an expression (the condition it counts under); absent
  // when the expression did not parse.
  std::optional<calc::Expr> Calc;
  // How Calc reads other tags; filled in by the host. Called with the device's lock held,
  // so it must not call back into the same device.
  calc::Lookup Lookup;
  // The machine's own name, set by the host: Calc reads that machine's tags from this
  // device's registers, so it has their values from the first step on and lags no scan.
  // Empty: every reference goes through Lookup.
  std::string Self;

  double phase = 0;  // 0.7 rad per generator before this one
  double count = 0;  // simulated seconds counted by "counter"
  int64_t srcAddr = 0;
  decode::Spec srcSpec;
  bool hasSrc = false;
  double cur = 0;  // output of "follow"
  bool started = false;

  // Sim.Initial and Sim.Values read from their JSON when the list is installed; an absent
  // or null Initial is none.
  std::optional<decode::Value> initial;
  std::vector<decode::Value> values;
};

// One generator per tag of the machine's holding-register groups, in order. A tag
// without a simulation is a memory tag.
std::vector<Generator> GeneratorsFor(const std::vector<model::Group>& groups);

// number limited to what the tag's raw type can hold, after undoing scale and offset
// (the formula plays no part).
double clampRaw(double number, const decode::Spec& spec);

}  // namespace kel::sim
