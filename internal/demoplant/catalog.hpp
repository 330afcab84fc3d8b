// The demo plant's fixed content: three internal machines with their tags, the panel and
// readout data of the screen, four alarms, the logged data table and the daily report,
// and the builders that turn these entries into a machine model and a report definition.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/alarms/defs.hpp"
#include "internal/model/model.hpp"
#include "internal/reports/reports.hpp"
#include "internal/tablelog/ddl.hpp"

namespace kel::demoplant {

struct demoSimSpec {
  std::string_view pattern;
  double min = 0, max = 0, periodS = 0, noise = 0;
  // calc and counter: the expression, {0} standing for the machine's name.
  std::string_view expr = {};
  // follow: the tag followed and the lag in seconds.
  std::string_view source = {};
  double lagS = 0;
  // The first value as JSON text; empty: none (the simulator starts at min).
  std::string_view initial = {};
  // list: the values stepped through, one a period, each as JSON text.
  std::span<const std::string_view> values = {};
};

struct demoTagSpec {
  std::string_view name;
  std::string_view unit;
  std::string_view description;
  std::string_view dataType;
  demoSimSpec sim;
  bool logged = false;
};

struct demoReadoutSpec {
  std::string_view tag;
  std::string_view label;
  std::string_view unit;
  int decimals = 0;
  std::string_view alarmExpr;  // empty: none
};

struct demoMachineSpec {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::span<const demoTagSpec> tags;
  std::string_view gaugeTag, gaugeLabel, gaugeUnit;
  double gaugeMin = 0, gaugeMax = 0;
  double bandFrom = 0, bandTo = 0;
  int gaugeDecimals = 0;
  std::span<const demoReadoutSpec> readouts;
};

struct demoAlarmSpec {
  std::string_view machine, tag;
  std::string_view name;
  std::string_view condition;
  std::string_view message;
  double setpoint = 0, deadband = 0;
  int priority = 0;
};

// In catalogue order; every loop over them keeps it.
std::span<const demoMachineSpec> demoMachineSpecs();
std::span<const demoAlarmSpec> demoAlarmSpecs();

// Tag key ("demo_press.temperature") to the id the store gave the tag.
using demoTagIndex = std::map<std::string, int64_t, std::less<>>;
std::string demoTagKey(std::string_view machine, std::string_view tag);

// The internal machine to create on the demo line (port 502 until the launcher sets it).
model::Machine demoMachineModel(int64_t lineID, const demoMachineSpec& spec);
// The data table: one column per logged tag in catalogue order, by tag id only.
tablelog::Request demoTableRequest(const demoTagIndex& tags);
// One alarm definition with its tag from the index.
alarms::Def demoAlarmDef(const demoAlarmSpec& spec, const demoTagIndex& tags);
reports::Report demoReportDef(const demoTagIndex& tags);

inline constexpr std::string_view kDemoLineName = "Demo line";
inline constexpr std::string_view kDemoLineDescription =
    "Demo plant: simulated machines for demonstrations";
inline constexpr std::string_view kDemoTableName = "demo_plant_log";
inline constexpr std::string_view kDemoReportName = "Demo daily report";
inline constexpr std::string_view kDemoPageName = "Demo plant";
inline constexpr std::string_view kDemoPageSlug = "demo-plant";

}  // namespace kel::demoplant
