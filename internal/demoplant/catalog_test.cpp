// The demo catalogue against the model's, the alarms' and the reports' own checks, and
// the screen document's layout and schema.
#include "internal/demoplant/catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <map>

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
  EXPECT_EQ(press.Groups[0].Tags.size(), 6u);
  model::Machine oven = demoMachineModel(1, demoMachineSpecs()[1]);
  EXPECT_EQ(oven.Groups[0].Tags[2].Simulation->Expr,
            "{demo_oven.running} ? {demo_oven.speed_ref} : 0");
  EXPECT_EQ(oven.Groups[0].Tags[0].BitIndex, 0);
}

// Each machine's simulator, as the host sets it up, through a whole on/off period: the
// speed is its reference whenever the running lamp is on and 0 whenever it is off, and
// parts are counted only while it is on, at every step the server could read.
TEST(DemoCatalog, SpeedAndPartsFollowTheRunningLampAtEveryStep) {
  for (const demoMachineSpec& spec : demoMachineSpecs()) {
    SCOPED_TRACE(std::string(spec.name));
    const model::Machine m = demoMachineModel(1, spec);
    std::map<std::string, model::Tag> tag;
    for (const model::Tag& t : m.Groups[0].Tags) tag[t.Name] = t;
    auto gens = sim::GeneratorsFor(m.Groups);
    for (auto& g : gens) g.Self = m.Name;
    auto d = sim::NewBlankDevice(1, 0, 1);
    d->SetGenerators(gens);
    d->SetSimState(true, 10);
    auto at = [&](const char* name) -> double {
      auto v = d->Value(tag.at(name).Address, tag.at(name).Spec());
      EXPECT_TRUE(v) << v.err().Text();
      if (!v) return NAN;
      return v->IsBool() ? (v->Bool() ? 1.0 : 0.0) : v->IsFloat() ? v->Float() : NAN;
    };
    double period = 0;
    for (const demoTagSpec& t : spec.tags)
      if (t.name == "running") period = t.sim.periodS;
    const bool counts = tag.contains("parts");
    auto parts = [&]() -> double {
      const model::Tag& t = tag.at("parts");
      auto v = d->Value(t.Address, t.Spec());
      if (!v || !v->IsNumber()) return NAN;
      return v->IsUint() ? static_cast<double>(v->Uint()) : static_cast<double>(v->Int());
    };
    double before = counts ? parts() : 0;
    int on = 0, off = 0;
    for (int i = 1; i <= static_cast<int>(period / 5) + 4; ++i) {
      d->Update(std::chrono::milliseconds(500 * i));  // 5 simulated seconds a step
      const bool running = at("running") != 0;
      ASSERT_EQ(at("speed"), running ? at("speed_ref") : 0) << "step " << i;
      if (counts) {
        const double now = parts();
        if (running) {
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

TEST(DemoCatalog, TableAlarmsAndReportPassTheirChecks) {
  const demoTagIndex idx = fullIndex();
  tablelog::Request t = demoTableRequest(idx);
  std::vector<int64_t> cols;
  for (const auto& c : t.Columns) {
    EXPECT_TRUE(c.ColumnName.empty());
    cols.push_back(c.TagID);
  }
  // Press 1..6, oven 7..12, compressor 13..17; the speed_ref tags (2, 8, 14) not logged.
  EXPECT_EQ(cols, (std::vector<int64_t>{1, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 15, 16, 17}));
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
  EXPECT_EQ(pens[1].at("axis"), "right");
  EXPECT_EQ(pens[1].at("color"), "#D99A1E");
  EXPECT_EQ(pens[0].at("axis"), "left");
  EXPECT_EQ(pens[2].at("axis"), "left");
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
