// The demo catalogue against the model's, the alarms' and the reports' own checks, and
// the screen document's layout and schema.
#include "internal/demoplant/catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>

#include "internal/core/jsonvalue.hpp"
#include "internal/demoplant/page.hpp"
#include "internal/demoplant/plant.hpp"
#include "internal/model/validate.hpp"
#include "internal/pages/schema.hpp"
#include "internal/sim/device.hpp"
#include "internal/sim/generator.hpp"

namespace kel::demoplant {
namespace {

namespace json = boost::json;

// Every catalogue tag under a made-up id, 1 up in catalogue order.
demoTagIndex fullIndex() {
  demoTagIndex idx;
  int64_t id = 0;
  for (const demoMachineSpec& m : demoMachineSpecs())
    for (const demoTagSpec& t : m.tags) idx[demoTagKey(m.name, t.name)] = ++id;
  return idx;
}

TEST(DemoCatalog, MachineModelsAreValidInternalMachines) {
  for (const demoMachineSpec& spec : demoMachineSpecs()) {
    SCOPED_TRACE(std::string(spec.name));
    model::Machine m = demoMachineModel(7, spec);
    EXPECT_TRUE(model::ValidateMachine(m).empty());
    EXPECT_TRUE(m.Internal && m.Simulated);
    EXPECT_EQ(m.LineID, 7);
    ASSERT_EQ(m.Groups.size(), 1u);
    EXPECT_EQ(m.Groups[0].Name, "Internal tags");
    EXPECT_EQ(m.Groups[0].RegisterType.Name(), "holding_register");
    ASSERT_EQ(m.Groups[0].Tags.size(), spec.tags.size());
    int64_t next = 0;
    for (size_t i = 0; i < spec.tags.size(); ++i) {
      const model::Tag& t = m.Groups[0].Tags[i];
      EXPECT_EQ(t.Name, spec.tags[i].name);
      EXPECT_EQ(t.DataType.Name(), spec.tags[i].dataType);  // no IEC names
      EXPECT_EQ(t.Address, next);
      EXPECT_EQ(t.Scale, 1);
      EXPECT_FALSE(t.Writable);
      next += t.Registers(m.Groups[0].RegisterType);
    }
  }
  model::Machine press = demoMachineModel(1, demoMachineSpecs()[0]);
  EXPECT_EQ(press.Groups[0].Tags.size(), 8u);
  EXPECT_EQ(press.Groups[0].Tags[3].Simulation->Source, "temperature_ref");
  EXPECT_EQ(press.Groups[0].Tags[6].Simulation->Expr, "{demo_press.running} ? 88 : 52");
  model::Machine oven = demoMachineModel(1, demoMachineSpecs()[1]);
  EXPECT_EQ(oven.Groups[0].Tags[2].Simulation->Expr,
            "{demo_oven.running} ? {demo_oven.speed_ref} : 0");
  EXPECT_EQ(oven.Groups[0].Tags[0].BitIndex, 0);
}

// One catalogue machine's simulator as the host sets it up, stepped on the simulation
// clock at ten times the speed of time.
struct simulated {
  model::Machine m;
  std::map<std::string, model::Tag> tag;
  std::shared_ptr<sim::Device> d;

  // peer: another machine's simulator that this one's expressions read, as the host's
  // live values would give them.
  explicit simulated(const demoMachineSpec& spec, const simulated* peer = nullptr)
      : m(demoMachineModel(1, spec)) {
    for (const model::Tag& t : m.Groups[0].Tags) tag[t.Name] = t;
    auto gens = sim::GeneratorsFor(m.Groups);
    for (auto& g : gens) {
      g.Self = m.Name;
      if (peer) g.Lookup = [peer](std::string_view name) { return peer->read(name); };
    }
    d = sim::NewBlankDevice(1, 0, 1);
    d->SetGenerators(gens);
    d->SetSimState(true, 10);
  }
  // The simulated seconds since the start, at ten times speed.
  void at(double seconds) {
    d->Update(
        std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(seconds / 10)));
  }
  // A tag of this machine by its full name (demo_press.parts); none for another's.
  std::optional<calc::Value> read(std::string_view name) const {
    const std::string own = m.Name + ".";
    if (!name.starts_with(own)) return std::nullopt;
    auto t = tag.find(std::string(name.substr(own.size())));
    if (t == tag.end()) return std::nullopt;
    auto v = d->Value(t->second.Address, t->second.Spec());
    if (!v) return std::nullopt;
    return *v;
  }
  double operator[](const std::string& name) const {
    auto v = d->Value(tag.at(name).Address, tag.at(name).Spec());
    EXPECT_TRUE(v) << v.err().Text();
    if (!v) return NAN;
    if (v->IsBool()) return v->Bool() ? 1.0 : 0.0;
    if (v->IsFloat()) return v->Float();
    if (v->IsUint()) return static_cast<double>(v->Uint());
    return v->IsInt() ? static_cast<double>(v->Int()) : NAN;
  }
};

// Each machine's simulator through a whole on/off period: the speed is its reference
// whenever the running lamp is on and 0 whenever it is off, and parts are counted only
// while it is on (the oven's only while pressed parts wait for it), at every step the
// server could read.
TEST(DemoCatalog, SpeedAndPartsFollowTheRunningLampAtEveryStep) {
  for (const demoMachineSpec& spec : demoMachineSpecs()) {
    SCOPED_TRACE(std::string(spec.name));
    simulated press(demoMachineSpecs()[0]);
    simulated s(spec, &press);
    const bool oven = spec.name == "demo_oven";
    double period = 0;
    for (const demoTagSpec& t : spec.tags)
      if (t.name == "running") period = t.sim.periodS;
    const bool counts = s.tag.contains("parts");
    double before = counts ? s["parts"] : 0;
    int on = 0, off = 0;
    for (int i = 1; i <= static_cast<int>(2 * period / 5) + 4; ++i) {
      press.at(5.0 * i);
      s.at(5.0 * i);  // 5 simulated seconds a step
      const bool running = s["running"] != 0;
      ASSERT_EQ(s["speed"], running ? s["speed_ref"] : 0) << "step " << i;
      if (counts) {
        const double now = s["parts"];
        if (running && (!oven || before < press["parts"])) {
          ASSERT_EQ(now, before + 5) << "step " << i;
        } else {
          ASSERT_EQ(now, before) << "step " << i;
        }
        before = now;
      }
      ++(running ? on : off);
    }
    EXPECT_GT(on, 0);
    EXPECT_GT(off, 0);
  }
}

// Two simulated hours of the press and the oven side by side, read every second: the oven
// never has cured more parts than the press has pressed, and it goes on curing the
// parts that wait for it while the press stands.
TEST(DemoCatalog, OvenCuresOnlyPartsThePressPressed) {
  simulated press(demoMachineSpecs()[0]);
  simulated oven(demoMachineSpecs()[1], &press);
  double before = 0;
  int curedWhilePressStands = 0;
  for (int t = 1; t <= 2 * 3600; ++t) {
    press.at(t);
    oven.at(t);
    const double pressed = press["parts"], cured = oven["parts"];
    ASSERT_LE(cured, pressed) << "at " << t << " s";
    if (cured > before && press["running"] == 0) ++curedWhilePressStands;
    before = cured;
  }
  EXPECT_GT(before, 1000);
  EXPECT_GT(curedWhilePressStands, 0);
}

// Two simulated hours of each machine, read every second as the server polls it, with
// each catalogue alarm judged as the alarm engine does (its setpoint held for its delay,
// cleared past its deadband): every machine runs from the load on, and every alarm trips
// now and then, never in the first minutes, at most once an on/off cycle, and only in the
// state of its machine that causes it, once that state has lasted a while.
TEST(DemoCatalog, AlarmsComeFromWhatTheMachinesDo) {
  struct cause {
    std::string_view alarm;
    bool running;  // the machine's state when the alarm trips
  } causes[] = {
      {"Demo press pressure high", true},         // pressure builds up during a long run
      {"Demo press oil temperature high", true},  // the oil warms while the press runs
      {"Demo oven temperature high", false},      // an empty oven runs hot
      {"Demo compressor pressure low", false},    // the receiver empties while unloaded
  };
  constexpr double kHours = 2, kQuiet = 120, kSettled = 60;
  for (const demoAlarmSpec& a : demoAlarmSpecs()) {
    SCOPED_TRACE(std::string(a.name));
    const cause* c = nullptr;
    for (const cause& x : causes)
      if (x.alarm == a.name) c = &x;
    ASSERT_NE(c, nullptr);
    const demoMachineSpec* spec = nullptr;
    for (const demoMachineSpec& m : demoMachineSpecs())
      if (m.name == a.machine) spec = &m;
    ASSERT_NE(spec, nullptr);
    double cycle = 0;
    for (const demoTagSpec& t : spec->tags)
      if (t.name == "running") cycle = 2 * t.sim.periodS;
    simulated s(*spec);
    EXPECT_EQ(s["running"], 1) << "runs from the load on";
    const std::string tag(a.tag);
    const bool above = a.condition == "gt";
    bool active = false;
    double heldSince = -1, stateSince = 0;
    bool state = true;
    std::vector<double> trips;
    for (int t = 1; t <= kHours * 3600; ++t) {
      s.at(t);
      const double v = s[tag];
      const bool running = s["running"] != 0;
      if (running != state) {
        state = running;
        stateSince = t;
      }
      const bool beyond = above ? v > a.setpoint : v < a.setpoint;
      const bool back = above ? v < a.setpoint - a.deadband : v > a.setpoint + a.deadband;
      if (active) {
        if (back) active = false;
        continue;
      }
      heldSince = beyond ? (heldSince < 0 ? t : heldSince) : -1;
      if (heldSince < 0 || t - heldSince < 2) continue;
      active = true;
      trips.push_back(t);
      EXPECT_GE(t, kQuiet) << "tripped " << t << " s after the load";
      EXPECT_EQ(running, c->running)
          << "tripped at " << t << " s with the machine " << (running ? "running" : "stopped");
      EXPECT_GE(t - stateSince, kSettled)
          << "tripped at " << t << " s, " << t - stateSince << " s into the machine's state";
    }
    EXPECT_FALSE(trips.empty()) << "never tripped";
    EXPECT_LE(trips.size(), kHours * 3600 / cycle + 1) << "tripped more than once a cycle";
  }
}

TEST(DemoCatalog, TableAlarmsAndReportPassTheirChecks) {
  const demoTagIndex idx = fullIndex();
  tablelog::Request t = demoTableRequest(idx);
  std::vector<int64_t> cols;
  for (const auto& c : t.Columns) {
    EXPECT_TRUE(c.ColumnName.empty());
    cols.push_back(c.TagID);
  }
  // Press 1..8, oven 9..15, compressor 16..21; the _ref tags (2, 7, 8, 10, 15, 17, 21) not
  // logged.
  EXPECT_EQ(cols, (std::vector<int64_t>{1, 3, 4, 5, 6, 9, 11, 12, 13, 14, 16, 18, 19, 20}));
  EXPECT_EQ(t.IntervalMs, 5000);
  EXPECT_EQ(t.RetentionDays, 14);

  ASSERT_EQ(demoAlarmSpecs().size(), 4u);
  for (const demoAlarmSpec& a : demoAlarmSpecs()) {
    alarms::Def d = demoAlarmDef(a, idx);
    EXPECT_EQ(d.Validate(), (std::pair<std::string, std::string>{})) << a.name;
    EXPECT_NE(d.TagID, 0);
    EXPECT_EQ(d.DelayMs, 2000);
    EXPECT_EQ(d.MachineID, 0);
  }
  EXPECT_EQ(demoAlarmDef(demoAlarmSpecs()[1], idx).TagID, 4);  // demo_press.temperature

  reports::Report r = demoReportDef(idx);
  EXPECT_EQ(r.Validate(), (std::pair<std::string, std::string>{}));
  ASSERT_EQ(r.Columns.size(), 10u);
  EXPECT_EQ(r.Columns[3].TagID, 1);  // demo_press.running
  EXPECT_EQ(r.Columns[3].Fn, "runtime");
  auto v = core::ParseJSON(reports::ToJSON(r));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("email"), json::array());
  EXPECT_EQ(v->at("brand").at("title"), "Demo plant \u2013 daily report");
  EXPECT_EQ(v->at("alarms").at("source"), "demo_");
  EXPECT_EQ(v->at("alarms").at("summary"), true);
}

TEST(DemoPage, LaysOutTheCatalogueAndPassesTheSchema) {
  auto doc = demoPageDocument("pg_demo12345");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(pages::ValidateSchema(*doc, false).empty());
  auto v = core::ParseJSON(*doc);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("id"), "pg_demo12345");
  const json::array& comps = v->at("components").as_array();
  ASSERT_EQ(comps.size(), 33u);
  std::map<std::string, const json::object*> byID;
  for (const json::value& c : comps) byID[std::string(c.at("id").as_string())] = &c.as_object();
  auto x = [&](const std::string& id) { return byID.at(id)->at("x").as_int64(); };
  auto y = [&](const std::string& id) { return byID.at(id)->at("y").as_int64(); };
  EXPECT_EQ(x("m2_panel"), 440);
  EXPECT_EQ(x("m2_status"), 456);
  EXPECT_EQ(x("m2_gauge"), 452);
  EXPECT_EQ(x("m2_running"), 652);
  EXPECT_EQ(x("m3_panel"), 856);
  EXPECT_EQ(x("m3_l_temperature"), 1068);
  EXPECT_EQ(y("m1_l_temperature"), 234);
  EXPECT_EQ(y("m1_l_parts"), 322);
  EXPECT_EQ(y("m1_v_speed"), 296);
  EXPECT_EQ(y("m1_v_parts"), 340);
  // Only the press's oil temperature changes colour.
  int dynamics = 0;
  for (const json::value& c : comps) dynamics += c.as_object().contains("dynamics");
  EXPECT_EQ(dynamics, 1);
  EXPECT_EQ(
      byID.at("m1_v_temperature")->at("dynamics").at(0).at("cases").at(0).at("when").at("expr"),
      "{demo_press.temperature} > 82");
  const json::array& pens = byID.at("trend")->at("props").at("pens").as_array();
  ASSERT_EQ(pens.size(), 3u);
  // All three in °C: on one axis, none set on a side of its own.
  for (const json::value& pen : pens) EXPECT_FALSE(pen.as_object().contains("axis"));
  EXPECT_EQ(pens[1].at("color"), "#D99A1E");
  EXPECT_EQ(pens[0].at("label"), "Hydraulic press temperature");
  EXPECT_EQ(pens[0].at("binding").at("tag"), "demo_press.temperature");
}

TEST(DemoRecord, WritesAndReadsItsKeys) {
  demoPlant p;
  EXPECT_EQ(ToJSON(p),
            R"({"createdAt":"1970-01-01T00:00:00Z","createdBy":"","machineIds":[],"alarmIds":[]})");
  EXPECT_FALSE(p.namesPart());
  p.createdBy = "root";
  p.lineId = 3;
  p.machineIds = {4, 5};
  p.pageSlug = "demo-plant";
  p.reportId = 9;
  EXPECT_TRUE(p.namesPart());
  auto back = parseDemoPlant(ToJSON(p));
  ASSERT_TRUE(back) << back.err().Text();
  EXPECT_EQ(*back, p);
  for (std::string_view bad : {"[]", "{\"machineIds\":\"x\"}", "{\"lineId\":\"3\"}", "not json"})
    EXPECT_FALSE(parseDemoPlant(bad)) << bad;
}

}  // namespace
}  // namespace kel::demoplant
