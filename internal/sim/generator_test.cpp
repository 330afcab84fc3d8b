/*
 * Follows tag settings through the generators into the registers of a blank device. Helpers build
 * tags and groups, GeneratorsFor turns them into a list, SetGenerators installs it, and Update
 * moves the simulation to a time since start. Results are read back as decoded values or, where
 * NaN or single bits matter, as raw words. Expressions need Lookup or Self, which the tests set on
 * the list between building and installing it. A position in the list matters as well, since it
 * decides the phase of a wave.
 */
#include "internal/sim/generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "internal/sim/device.hpp"
#include "internal/sim/testutil_test.hpp"

namespace kel::sim {
namespace {

using namespace std::chrono_literals;
using namespace kel::sim::testing;

// With the defaults both bounds are 0, so a starting value that is not given becomes 0 and a BOOL
// tag is true for any number but 0. A period of 0 counts as 1 s when the pattern runs.
model::Simulation simOf(std::string pattern, double min = 0, double max = 0, double period = 0) {
  model::Simulation s;
  s.Pattern = std::move(pattern);
  s.Min = min;
  s.Max = max;
  s.PeriodS = period;
  return s;
}

// Fills in what a type needs beyond its name: bit 0 for BOOL, a length of 8 for texts. Without a
// simulation the tag becomes a memory tag, which holds what is written to it.
model::Tag tagOf(std::string name, int64_t addr, std::string type,
                 std::optional<model::Simulation> sim = std::nullopt) {
  model::Tag t;
  t.Name = std::move(name);
  t.Address = addr;
  t.DataType = decode::DataType(type);
  if (type == "BOOL") t.BitIndex = 0;
  if (type == "STRING" || type == "WSTRING") t.StringLength = 8;
  t.Simulation = std::move(sim);
  return t;
}

// The register type must be this one, because GeneratorsFor skips the tags of groups with another
// type.
std::vector<model::Group> holding(std::vector<model::Tag> tags) {
  model::Group g;
  g.Name = "Internal tags";
  g.RegisterType = model::RegisterType("holding_register");
  g.Tags = std::move(tags);
  return {g};
}

// For lists that need neither Lookup nor Self. Tests with expressions install the list themselves,
// after setting these.
std::shared_ptr<Device> machine(const std::vector<model::Group>& groups) {
  auto d = NewBlankDevice(1, 0, 42);
  d->SetGenerators(GeneratorsFor(groups));
  return d;
}

// A failed read marks the test as failed and returns an empty value, so that the caller does not
// dereference a missing result.
decode::Value valueAt(const Device& d, const model::Tag& t) {
  auto v = d.Value(t.Address, t.Spec());
  EXPECT_TRUE(v) << v.err().Text();
  return v ? *v : decode::Value();
}

// Brings the numeric kinds to one type so that tests can compare them; a BOOL gives 1 or 0. A text
// gives NaN, which equals nothing and so fails the comparison that follows.
double numberAt(const Device& d, const model::Tag& t) {
  decode::Value v = valueAt(d, t);
  if (v.IsFloat()) return v.Float();
  if (v.IsInt()) return static_cast<double>(v.Int());
  if (v.IsUint()) return static_cast<double>(v.Uint());
  if (v.IsBool()) return v.Bool();
  return NAN;
}

// The points of a case run in order on one device, and their times must not go back, because a
// counter adds up its steps. The ramp from 10 to 110 over 10 s shows the arithmetic: at 2.5 s it
// is 10 + 0.25 × 100 = 35, and at 10 s it is back at 10.
TEST(GeneratorTest, Patterns) {
  struct Point {
    double t;  // seconds since start
    decode::Value want;
  };
  struct Case {
    const char* name;
    std::string type;
    model::Simulation sim;
    int position;  // generators before this one (phase 0.7 rad each)
    std::vector<Point> points;
  };
  // Each entry shows for one period of 2 s: 4 s gives index 4 / 2 = 2, the third text, and 6 s
  // gives 3 modulo 3, the first again.
  model::Simulation list = simOf("list", 0, 0, 2);
  list.Values = {"\"a\"", "\"b\"", "\"c\""};
  model::Simulation mixed = simOf("list", 0, 0, 1);
  // The entries are JSON and go into an INT16: the text 7 is read as a number, true becomes 1, and
  // a text that is no number becomes 0.
  mixed.Values = {"5", "\"7\"", "true", "\"x\""};
  const Case cases[] = {
      {"sine",
       "FLOAT64",
       simOf("sine", 0, 100, 60),
       0,
       {{0, 50.0}, {15, 100.0}, {30, 50.0}, {45, 0.0}}},
      {"sine of the second tag runs 0.7 rad ahead",
       "FLOAT64",
       simOf("sine", 0, 100, 60),
       1,
       {{0, 50 + 50 * std::sin(0.7)}, {15, 50 + 50 * std::sin(M_PI / 2 + 0.7)}}},
      {"period below 1 s counts as 1 s",
       "FLOAT64",
       simOf("sine", 0, 100, 0.25),
       0,
       {{0.25, 100.0}, {0.75, 0.0}}},
      {"bounds the wrong way round",
       "FLOAT64",
       simOf("sine", 100, 0, 60),
       0,
       {{15, 100.0}, {45, 0.0}}},
      {"ramp",
       "FLOAT64",
       simOf("ramp", 10, 110, 10),
       0,
       {{0, 10.0}, {2.5, 35.0}, {9.5, 105.0}, {10, 10.0}}},
      {"triangle",
       "FLOAT64",
       simOf("triangle", 0, 100, 10),
       0,
       {{0, 0.0}, {2.5, 50.0}, {5, 100.0}, {7.5, 50.0}}},
      {"square",
       "INT16",
       simOf("square", 0, 10, 10),
       0,
       {{0, int64_t{0}},
        {4.5, int64_t{0}},
        {5, int64_t{10}},
        {9.5, int64_t{10}},
        {10, int64_t{0}}}},
      {"counter",
       "INT16",
       simOf("counter", 0, 3),
       0,
       {{0, int64_t{0}},
        {1, int64_t{1}},
        {2, int64_t{2}},
        {3, int64_t{3}},
        {4, int64_t{0}},
        {5, int64_t{1}}}},
      {"counter without span",
       "INT16",
       simOf("counter", 7, 7),
       0,
       {{0, int64_t{7}}, {1, int64_t{7}}, {2, int64_t{7}}}},
      {"list of texts", "STRING", list, 0, {{0, "a"}, {1.5, "a"}, {2, "b"}, {4, "c"}, {6, "a"}}},
      {"list of mixed values as numbers",
       "INT16",
       mixed,
       0,
       {{0, int64_t{5}}, {1, int64_t{7}}, {2, int64_t{1}}, {3, int64_t{0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<model::Tag> tags;
    // The padding tags only move the tested tag down the list, 0.7 rad for each. They lie from
    // register 100 on, four apart because a FLOAT64 takes four registers, so they never overlap
    // the tag at 0.
    for (int i = 0; i < c.position; ++i)
      tags.push_back(tagOf("pad" + std::to_string(i), 100 + 4 * i, "FLOAT64"));
    tags.push_back(tagOf("x", 0, c.type, c.sim));
    auto d = machine(holding(tags));
    for (const Point& p : c.points) {
      d->Update(std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(p.t)));
      const decode::Value got = valueAt(*d, tags.back());
      // Floating-point results carry rounding from the wave formulas and get a tolerance; the
      // others must match exactly.
      if (p.want.IsFloat()) {
        ASSERT_TRUE(got.IsFloat()) << "at " << p.t;
        EXPECT_NEAR(got.Float(), p.want.Float(), 1e-9) << "at " << p.t;
      } else {
        EXPECT_EQ(got, p.want) << "at " << p.t;
      }
    }
  }
}

// One ramp and one calc tag show the two kinds of time: patterns follow the simulated clock, which
// speed and pause change, while calc tags are worked out on each update, running or not.
TEST(GeneratorTest, ClockSpeedAndPause) {
  const model::Tag ramp = tagOf("ramp", 0, "FLOAT64", simOf("ramp", 0, 60, 60));
  model::Simulation calc = simOf("calc");
  calc.Expr = "{m.in} * 2";
  const model::Tag twice = tagOf("twice", 4, "FLOAT64", calc);
  auto gens = GeneratorsFor(holding({ramp, twice}));
  // The lookup below captures this by reference, so changing it later changes what the calc tag
  // reads at its next update.
  double input = 1;
  gens[1].Lookup = [&](std::string_view name) -> std::optional<calc::Value> {
    if (name == "m.in") return calc::Value(input);
    return std::nullopt;
  };
  auto d = NewBlankDevice(1, 0, 1);
  EXPECT_EQ(d->SimState().running, true);
  EXPECT_EQ(d->SimState().speed, 1) << "a new device runs at speed 1";
  d->SetGenerators(gens);
  EXPECT_EQ(numberAt(*d, twice), 2) << "calc tags show their value at once";

  // Speed 10 turns 3 s into 30 simulated seconds, half of the 60 s ramp. After 6 s the simulated
  // time is 60 s and the ramp has wrapped to 0.
  d->SetSimState(true, 10);
  d->Update(3s);  // 30 simulated seconds
  EXPECT_NEAR(numberAt(*d, ramp), 30, 1e-9);
  d->Update(6s);  // a whole period in 6 s of real time
  EXPECT_NEAR(numberAt(*d, ramp), 0, 1e-9);

  // The pause covers 6 s to 9 s. The update at 9 s still notes the time, so the one at 12 s adds 3
  // s and the ramp reads 3; otherwise it would read 6.
  d->SetSimState(false, 1);
  input = 5;
  d->Update(9s);
  EXPECT_NEAR(numberAt(*d, ramp), 0, 1e-9) << "stopped: patterns freeze";
  EXPECT_EQ(numberAt(*d, twice), 10) << "stopped: calc tags follow their inputs";
  EXPECT_FALSE(d->SimState().running);

  d->SetSimState(true, 1);
  d->Update(12s);
  EXPECT_NEAR(numberAt(*d, ramp), 3, 1e-9) << "no jump for the stopped time";

  struct Case {
    double speed, want;
  };
  // Speeds are limited to 0.1 to 10, so 0 and -3 both give 0.1 and the clock still creeps on.
  // Stopping takes the running flag.
  for (Case c : {Case{0, 0.1}, Case{20, 10}, Case{2.5, 2.5}, Case{-3, 0.1}}) {
    d->SetSimState(true, c.speed);
    EXPECT_EQ(d->SimState().speed, c.want) << c.speed;
  }
}

// A follower moves toward its source by 1 - e^(-step / lag) of the distance in each step. With a
// lag of 5 s and a source at 100 it stands at 39.3 after 2.5 s and 63.2 after 5 s; starting from
// 50 it reaches 81.6. The sources are written in different capitals, because the name is found
// ignoring case.
TEST(GeneratorTest, Follow) {
  auto follower = [](std::string source, double lag) {
    model::Simulation s = simOf("follow", 0, 100);
    s.Source = std::move(source);
    s.LagS = lag;
    return s;
  };
  const model::Tag src = tagOf("Src", 0, "FLOAT64");
  struct Case {
    const char* name;
    model::Simulation sim;
    std::string initial;                            // of the follower
    double step;                                    // source value written before the first update
    std::vector<std::pair<double, double>> points;  // (t, follower value)
  };
  const Case cases[] = {
      {"no lag copies the source", follower("src", 0), "", 42, {{0.5, 42}, {1, 42}}},
      {"lag of 5 s covers 63 % in 5 s",
       follower("SRC", 5),
       "",
       100,
       {{2.5, 100 * (1 - std::exp(-0.5))}, {5, 100 * (1 - std::exp(-1.0))}}},
      {"starts from its own starting value",
       follower("src", 5),
       "50",
       100,
       {{5, 50 + 50 * (1 - std::exp(-1.0))}}},
      {"unknown source is inert", follower("nope", 0), "7", 100, {{1, 7}, {2, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Tag f = tagOf("f", 8, "FLOAT64", c.sim);
    f.Simulation->Initial = c.initial;
    auto d = machine(holding({src, f}));
    // Written after the list is installed, because installing sets the source to its starting
    // value of 0. Installing also takes a first step of no length, which fixes the follower's
    // starting point but does not move a lagging one.
    ASSERT_FALSE(writeHolding(*d, 0, wordsOf(decode::Value(c.step), spec("FLOAT64"))));
    // Steps of 0.5 s, as the simulator runs them.
    double t = 0;
    for (auto [at, want] : c.points) {
      // Ten steps of 0.5 s leave e^-0.1 of the distance each, together e^-1, so the follower ends
      // where a single step of 5 s would put it.
      while (t < at - 1e-9) {
        t += 0.5;
        d->Update(std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(t)));
      }
      EXPECT_NEAR(numberAt(*d, f), want, 1e-9) << "at " << at;
    }
  }
}

// Three tags fail in different ways: a missing input on a floating-point tag, the same on an
// integer tag, and an expression that does not parse. Only the first shows the failure in its
// registers; the other two keep their starting values, 12 from Initial and 3 from the minimum.
TEST(GeneratorTest, CalcFailures) {
  model::Simulation bad = simOf("calc");
  bad.Expr = "{m.missing} + 1";
  const model::Tag f = tagOf("f", 0, "FLOAT32", bad);
  model::Tag i = tagOf("i", 2, "INT16", bad);
  i.Simulation->Initial = "12";
  model::Simulation unparsable = simOf("calc", 3, 3);
  unparsable.Expr = "1 +";
  const model::Tag u = tagOf("u", 3, "INT16", unparsable);
  auto gens = GeneratorsFor(holding({f, i, u}));
  ASSERT_EQ(gens.size(), 3u);
  EXPECT_FALSE(gens[2].Calc.has_value()) << "a parse failure leaves the tag inert";
  // The lookup is there but finds nothing. Without any Lookup the expressions would not be
  // evaluated at all, and the first tag would show 0 instead of NaN.
  for (auto& g : gens) g.Lookup = [](std::string_view) { return std::optional<calc::Value>(); };
  auto d = NewBlankDevice(1, 0, 1);
  d->SetGenerators(gens);
  d->Update(1s);
  // Compares register words, since NaN is not equal to itself as a number.
  EXPECT_EQ(readHolding(*d, 0, 2), wordsOf(decode::Value(std::nan("")), spec("FLOAT32")))
      << "a floating-point tag shows NaN";
  EXPECT_EQ(numberAt(*d, i), 12) << "an integer tag keeps its value";
  EXPECT_EQ(numberAt(*d, u), 3) << "the inert tag holds its starting value";
}

// A calc tag naming its own machine's tags has their values from the first step, before
// the server has read the machine once: no NaN (a bad value) at the start, no lag later.
TEST(GeneratorTest, CalcReadsItsOwnMachineFromItsRegisters) {
  model::Simulation ref = simOf("memory");
  ref.Initial = "1500";
  model::Simulation on = simOf("memory");
  on.Initial = "true";
  model::Simulation speed = simOf("calc");
  // The capitals differ from the tag names and from Self on purpose: both the machine's name and
  // the tag's name are matched ignoring case.
  speed.Expr = "{Press.ON} ? {press.ref} : 0";
  model::Simulation mixed = simOf("calc");
  mixed.Expr = "{line.other} + {press.ref}";
  model::Simulation unknown = simOf("calc");
  unknown.Expr = "{press.nothing} + 1";
  const model::Tag tRef = tagOf("ref", 0, "FLOAT32", ref);
  const model::Tag tOn = tagOf("on", 2, "BOOL", on);
  const model::Tag tSpeed = tagOf("speed", 4, "FLOAT32", speed);
  const model::Tag tMixed = tagOf("mixed", 6, "FLOAT64", mixed);
  const model::Tag tUnknown = tagOf("unknown", 10, "FLOAT32", unknown);
  auto gens = GeneratorsFor(holding({tRef, tOn, tSpeed, tMixed, tUnknown}));
  // Collects the names that reach the host, to show which references the device answered by
  // itself. It is declared before the device because the lookups keep a reference to it.
  std::vector<std::string> asked;
  for (auto& g : gens) {
    g.Self = "press";
    // This tag has no other source than the device's registers, so its 1500 below proves that the
    // lookup by Self works alone.
    if (g.Name == "speed") continue;  // no host lookup at all
    g.Lookup = [&](std::string_view name) -> std::optional<calc::Value> {
      asked.emplace_back(name);
      if (name == "line.other") return calc::Value(2.0);
      return std::nullopt;
    };
  }
  auto d = NewBlankDevice(1, 0, 1);
  d->SetGenerators(gens);
  // No Update has run yet: installing the list writes the starting values and then works out the
  // calc tags. The mixed tag adds 2 from the host to 1500 from the registers.
  EXPECT_EQ(numberAt(*d, tSpeed), 1500) << "own tags need no host";
  EXPECT_EQ(numberAt(*d, tMixed), 1502);

  ASSERT_FALSE(writeHolding(*d, 0, wordsOf(decode::Value(1450.0), spec("FLOAT32"))));
  // Bit 0 of register 2 is the flag, so writing 0 to the register switches it off. Memory tags are
  // not written again by an update, so both writes last.
  ASSERT_FALSE(writeHolding(*d, 2, {0}));
  d->Update(1s);
  EXPECT_EQ(numberAt(*d, tSpeed), 0) << "follows its inputs at the next step";
  EXPECT_EQ(numberAt(*d, tMixed), 1452);
  EXPECT_EQ(readHolding(*d, 10, 2), wordsOf(decode::Value(std::nan("")), spec("FLOAT32")))
      << "an own name no tag holds is still missing";
  // A name under Self that no generator holds goes on to the host, while one found in the
  // registers never gets there.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "press.nothing"), asked.end())
      << "and is asked of the host";
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "press.ref"), asked.end());
}

// A calc tag reads the values its inputs have after the same step, so a speed made from
// a running flag is never 0 while the flag is on, nor the reference while it is off.
TEST(GeneratorTest, CalcFollowsPatternsInTheSameStep) {
  // With bounds 0 and 1 the flag is off for the first 5 s of each 10 s and on for the rest. The
  // reference changes at each step, so a speed worked out from the step before would differ from
  // it.
  model::Simulation on = simOf("square", 0, 1, 10);
  model::Simulation ref = simOf("sine", 1000, 1100, 7);
  model::Simulation speed = simOf("calc");
  speed.Expr = "{m.on} ? {m.ref} : 0";
  const model::Tag tOn = tagOf("on", 0, "BOOL", on);
  const model::Tag tRef = tagOf("ref", 1, "FLOAT32", ref);
  const model::Tag tSpeed = tagOf("speed", 3, "FLOAT32", speed);
  auto gens = GeneratorsFor(holding({tOn, tRef, tSpeed}));
  // Self is enough here: all names in the expression belong to this machine, and no Lookup is set.
  for (auto& g : gens) g.Self = "m";
  auto d = NewBlankDevice(1, 0, 1);
  d->SetGenerators(gens);
  int onSteps = 0, offSteps = 0;
  for (int i = 1; i <= 60; ++i) {
    if (i == 40) d->SetSimState(true, 3);  // faster steps cross the edges too
    d->Update(std::chrono::milliseconds(500 * i));
    SCOPED_TRACE(i);
    const bool running = numberAt(*d, tOn) != 0;
    // Exact equality holds because both tags are FLOAT32: the value read from one is stored in the
    // other without further rounding.
    EXPECT_EQ(numberAt(*d, tSpeed), running ? numberAt(*d, tRef) : 0);
    ++(running ? onSteps : offSteps);
  }
  // Makes sure that the loop saw both states often enough; with the flag stuck in one state, the
  // comparison above would prove little.
  EXPECT_GT(onSteps, 10);
  EXPECT_GT(offSteps, 10);
}

// A counter with an expression counts only the simulated seconds in which it holds; one
// it cannot read holds it still, and one without an expression counts every second.
TEST(GeneratorTest, CounterCountsWhileItsConditionHolds) {
  model::Simulation on = simOf("memory");
  on.Initial = "false";
  model::Simulation gated = simOf("counter", 0, 1000);
  gated.Expr = "{m.on}";
  model::Simulation blind = simOf("counter", 0, 1000);
  // No tag has this name and there is no Lookup to ask, so the expression fails at each step and
  // the gate stays closed.
  blind.Expr = "{m.nothing}";
  const model::Tag tOn = tagOf("on", 0, "BOOL", on);
  const model::Tag tGated = tagOf("gated", 1, "UINT16", gated);
  const model::Tag tBlind = tagOf("blind", 2, "UINT16", blind);
  // Bounds 0 to 1000 allow 1001 values, so the 20 s of this test never wrap the count.
  const model::Tag tAlways = tagOf("always", 3, "UINT16", simOf("counter", 0, 1000));
  auto gens = GeneratorsFor(holding({tOn, tGated, tBlind, tAlways}));
  for (auto& g : gens) g.Self = "m";
  auto d = NewBlankDevice(1, 0, 1);
  d->SetGenerators(gens);
  d->Update(5s);
  EXPECT_EQ(numberAt(*d, tGated), 0) << "off: no count";
  EXPECT_EQ(numberAt(*d, tAlways), 5);
  ASSERT_FALSE(writeHolding(*d, 0, {1}));
  // The gate is tested once per step and decides for the whole step. The flag is on when this step
  // runs, so all 3 s from 5 s to 8 s count.
  d->Update(8s);
  EXPECT_EQ(numberAt(*d, tGated), 3) << "on: one a second";
  ASSERT_FALSE(writeHolding(*d, 0, {0}));
  d->Update(20s);
  EXPECT_EQ(numberAt(*d, tGated), 3) << "off again: holds its count";
  EXPECT_EQ(numberAt(*d, tBlind), 0);
  EXPECT_EQ(numberAt(*d, tAlways), 20);
}

// Sends each value in as the tag's Initial, because installing a list writes it through the same
// code that stores pattern and calc results. The tag is then read back with its own spec, scale
// included.
TEST(GeneratorTest, ValueWriter) {
  struct Case {
    const char* name;
    model::Tag tag;
    std::string initial;  // JSON
    decode::Value want;
    // Rows that expect false start with the bit set, so a writer that left the register alone
    // would fail them.
    uint16_t preset = 0;  // register content before the list is installed
  };
  // Changes a copy of a tag and returns it, so a row can set one more field and still be a single
  // expression.
  auto with = [](model::Tag t, auto f) {
    f(t);
    return t;
  };
  // INT16 with scale 0.1 is limited in raw units: 5000 is raw 50000, cut to 32767, which reads
  // 3276.7. The WSTRING row counts UTF-16 units and not bytes: its three characters are three
  // units, though the é takes two bytes in the UTF-8 result.
  const Case cases[] = {
      {"INT16 out of range is limited", tagOf("a", 0, "INT16", simOf("memory")), "40000",
       int64_t{32767}},
      {"INT16 with scale 0.1 limited in raw units",
       with(tagOf("a", 0, "INT16", simOf("memory")), [](model::Tag& t) { t.Scale = 0.1; }), "5000",
       3276.7},
      {"UINT16 below zero", tagOf("a", 0, "UINT16", simOf("memory")), "-5", int64_t{0}},
      {"text read as a number", tagOf("a", 0, "INT32", simOf("memory")), "\"12\"", int64_t{12}},
      {"text that is no number", tagOf("a", 0, "INT32", simOf("memory")), "\"x\"", int64_t{0}},
      {"true as a number", tagOf("a", 0, "FLOAT64", simOf("memory")), "true", 1.0},
      {"number into STRING", tagOf("a", 0, "STRING", simOf("memory")), "12.5", "12.5"},
      {"STRING cut to its length",
       with(tagOf("a", 0, "STRING", simOf("memory")), [](model::Tag& t) { t.StringLength = 4; }),
       "\"abcdefgh\"", "abcd"},
      {"WSTRING cut to its length",
       with(tagOf("a", 0, "WSTRING", simOf("memory")), [](model::Tag& t) { t.StringLength = 3; }),
       "\"h\\u00e9llo\"", "h\xc3\xa9l"},
      {"BOOL from true keeps the other bits",
       with(tagOf("a", 0, "BOOL", simOf("memory")), [](model::Tag& t) { t.BitIndex = 3; }), "true",
       true, 0x0f00},
      {"BOOL above the middle", tagOf("a", 0, "BOOL", simOf("memory", 0, 10)), "7", true},
      {"BOOL at the middle", tagOf("a", 0, "BOOL", simOf("memory", 0, 10)), "5", false, 1},
      {"BOOL with equal bounds: non-zero", tagOf("a", 0, "BOOL", simOf("memory")), "-1", true},
      {"BOOL with equal bounds: zero", tagOf("a", 0, "BOOL", simOf("memory")), "0", false, 1},
      {"BOOL from on", tagOf("a", 0, "BOOL", simOf("memory")), "\"on\"", true},
      {"BOOL from yes", tagOf("a", 0, "BOOL", simOf("memory")), "\"yes\"", false, 1},
      {"no initial: the minimum", tagOf("a", 0, "INT16", simOf("memory", -4, 9)), "", int64_t{-4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Tag t = c.tag;
    t.Simulation->Initial = c.initial;
    auto d = NewBlankDevice(1, 0, 1);
    // Must come before the list is installed; written later, it would overwrite the value under
    // test.
    ASSERT_FALSE(writeHolding(*d, 0, {c.preset}));
    d->SetGenerators(GeneratorsFor(holding({t})));
    const decode::Value got = valueAt(*d, t);
    if (c.want.IsFloat()) {
      EXPECT_NEAR(got.Float(), c.want.Float(), 1e-9);
    } else {
      EXPECT_EQ(got, c.want);
    }
    if (t.DataType.Name() == "BOOL") {
      // Masks out the tag's own bit on both sides, so that just the neighbouring bits are
      // compared: for bit 3 over 0x0F00 the register may become 0x0F08 and nothing else.
      EXPECT_EQ(readHolding(*d, 0, 1)[0] & ~(1u << *t.BitIndex), c.preset & ~(1u << *t.BitIndex))
          << "other bits untouched";
    }
  }
}

// Checks the limit without a device. The offset is taken off before limiting: 40000 with offset
// 10000 is raw 30000, fits an INT16 and comes back unchanged, while without the offset it is cut
// to 32767. Rounding applies to raw units, so 12.4 becomes 12.
TEST(GeneratorTest, ClampRaw) {
  auto sp = [](std::string type, double scale = 1, double offset = 0) {
    decode::Spec s = spec(type);
    s.Scale = scale;
    s.Offset = offset;
    return s;
  };
  struct Case {
    double in;
    decode::Spec spec;
    double want;
  };
  const Case cases[] = {
      {40000, sp("INT16"), 32767},
      {-40000, sp("INT16"), -32768},
      {12.4, sp("INT16"), 12},
      {-2.5, sp("INT16"), -3},  // half away from zero
      {5000, sp("INT16", 0.1), 32767 * 0.1},
      {1000, sp("INT16", 1, 100), 900 + 100},
      {40000, sp("INT16", 1, 10000), 40000},
      {-1, sp("UINT16"), 0},
      {70000, sp("UINT16"), 65535},
      {3e9, sp("INT32"), 2147483647},
      {5e9, sp("UINT32"), 4294967295.0},
      {12345, sp("BCD16"), 9999},
      {1e9, sp("BCD32"), 99999999},
      {1e20, sp("FLOAT64"), 1e15},
      {40000, sp("INT"), 40000},  // names are compared exactly
      {7, sp("INT16", 0), 7},     // scale 0 counts as 1
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(clampRaw(c.in, c.spec), c.want) << c.in << " " << c.spec.DataType.Name();
}

// GeneratorsFor builds each list from nothing, with counts at 0, so a count that goes on proves
// that SetGenerators took it over from the old list. Old and new are matched by address and
// settings.
TEST(GeneratorTest, ReinstallKeepsUnchangedState) {
  const model::Tag counter = tagOf("c", 0, "INT16", simOf("counter", 0, 100));
  model::Tag mem = tagOf("m", 1, "INT16", simOf("memory"));
  const model::Tag dropped = tagOf("d", 2, "INT16", simOf("counter", 0, 100));
  auto d = NewBlankDevice(1, 0, 1);
  d->SetGenerators(GeneratorsFor(holding({counter, mem, dropped})));
  d->Update(5s);
  ASSERT_EQ(numberAt(*d, counter), 5);
  // Differs from the starting value of 0, so a repeated initialisation of the memory tag would
  // show.
  ASSERT_FALSE(writeHolding(*d, 1, {77}));

  // The same list again: nothing is re-initialised.
  d->SetGenerators(GeneratorsFor(holding({counter, mem, dropped})));
  EXPECT_EQ(numberAt(*d, counter), 5);
  EXPECT_EQ(numberAt(*d, mem), 77);

  // One tag changed, one dropped: only the changed one restarts.
  mem.Simulation->Initial = "9";
  // The changed Initial makes the settings differ, so 9 is written over the 77. The tag at
  // register 2 no longer has a generator, and its last count of 5 stays there because nothing
  // writes to it.
  d->SetGenerators(GeneratorsFor(holding({counter, mem})));
  EXPECT_EQ(numberAt(*d, mem), 9);
  d->Update(6s);
  EXPECT_EQ(numberAt(*d, counter), 6) << "the counter continues from its count";
  EXPECT_EQ(numberAt(*d, dropped), 5) << "a dropped tag keeps its last value";
}

TEST(GeneratorTest, NoiseStaysWithinItsShare) {
  // The period of 1000 s keeps both square waves in their low half for the 50 s of the test: the
  // second starts 0.11 into its period and reaches 0.16. What moves in the first tag is therefore
  // noise alone.
  model::Simulation s = simOf("square", 10, 20, 1000);
  s.Noise = 10;
  model::Simulation b = simOf("square", 0, 1, 1000);
  b.Noise = 50;
  const model::Tag x = tagOf("x", 0, "FLOAT64", s);
  const model::Tag bit = tagOf("b", 4, "BOOL", b);
  auto d = machine(holding({x, bit}));
  bool moved = false;
  for (int i = 1; i <= 100; ++i) {
    d->Update(i * 500ms);
    // Noise of 10 % on a span of 10 is ±1 around the low value 10. It may go below the minimum, so
    // 9 is allowed.
    const double v = numberAt(*d, x);
    ASSERT_GE(v, 9);
    ASSERT_LE(v, 11);
    // Without this, a device that adds no noise would pass the range checks.
    moved = moved || v != 10;
    ASSERT_EQ(numberAt(*d, bit), 0) << "no noise on BOOL tags";
  }
  EXPECT_TRUE(moved);
}

// The second part reads through Device::Value with no generators installed, since it needs just an
// address and a spec.
TEST(GeneratorTest, GeneratorsForAndValueRange) {
  model::Group inputs;
  inputs.RegisterType = model::RegisterType("input_register");
  inputs.Tags = {tagOf("Level", 50, "UINT16")};
  model::Simulation follow = simOf("follow");
  follow.Source = "LEVEL";
  model::Simulation calc = simOf("calc");
  calc.Expr = "{m.a} + 1";
  model::Simulation broken = simOf("calc");
  broken.Expr = "(";
  std::vector<model::Group> groups =
      holding({tagOf("a", 0, "INT16"), tagOf("b", 1, "FLOAT32", follow),
               tagOf("c", 3, "INT16", calc), tagOf("d", 4, "INT16", broken)});
  // The group of input registers goes in front, so the expected order and phases hold only if its
  // tag is skipped without using up a position. Its tag can still be found as the source of a
  // follower.
  groups.insert(groups.begin(), inputs);
  model::Group coils;
  coils.RegisterType = model::RegisterType("coil");
  coils.Tags = {tagOf("k", 0, "BOOL")};
  groups.push_back(coils);

  auto gens = GeneratorsFor(groups);
  ASSERT_EQ(gens.size(), 4u) << "holding-register tags only";
  EXPECT_EQ(gens[0].Sim.Pattern, "memory");
  // The phase follows the place in the resulting list: 0, 0.7, 1.4 and 2.1.
  for (size_t i = 0; i < gens.size(); ++i) EXPECT_DOUBLE_EQ(gens[i].phase, 0.7 * double(i));
  EXPECT_TRUE(gens[1].hasSrc) << "a source in any group, found ignoring case";
  EXPECT_EQ(gens[1].srcAddr, 50);
  EXPECT_EQ(gens[1].srcSpec.DataType.Name(), "UINT16");
  EXPECT_TRUE(gens[2].Calc.has_value());
  EXPECT_FALSE(gens[2].Lookup) << "the host fills in the lookup";
  EXPECT_FALSE(gens[3].Calc.has_value());

  auto d = NewBlankDevice(1, 0, 1);
  struct Case {
    int64_t addr;
    const char* type;
    bool ok;
  };
  // A FLOAT32 takes two registers, so it fits at 9998 and not at 9999, where an INT16 still does.
  for (Case c : {Case{9998, "FLOAT32", true}, Case{9999, "FLOAT32", false},
                 Case{-1, "INT16", false}, Case{9999, "INT16", true}}) {
    auto v = d->Value(c.addr, spec(c.type));
    EXPECT_EQ(v.ok(), c.ok) << c.addr << " " << c.type;
    if (!c.ok) {
      EXPECT_EQ(v.err().Text(), fmt::format("address {} out of range", c.addr));
    }
  }
}

}  // namespace
}  // namespace kel::sim
