// The demo catalogue as constant tables, and the machine model, data table, alarm and
// report definitions built from it.
#include "internal/demoplant/catalog.hpp"

#include <fmt/format.h>

#include "internal/model/layout.hpp"

namespace kel::demoplant {

namespace {

// Each machine runs from the moment it is loaded, then stops, and so on: on for the first
// period, off for the next.
constexpr std::string_view kOnOff[] = {"true", "false"};
// The period is the length of one state and not of the whole cycle: 300 gives five minutes on and
// five off.
constexpr demoSimSpec onOff(double periodS) {
  return {.pattern = "list", .min = 0, .max = 1, .periodS = periodS, .values = kOnOff};
}

// What runs and what is made follow the running tag; a temperature or pressure moves with a
// lag towards the level its machine's state sets (its _ref tag), so each alarm comes from
// what the machine has been doing for a while, never from the first values.
constexpr std::string_view kSpeedExpr = "{{{0}.running}} ? {{{0}.speed_ref}} : 0";
// These expressions are fmt templates. A doubled brace gives one brace and {0} the machine's name,
// so for the press this becomes {demo_press.running}.
constexpr std::string_view kRunningExpr = "{{{0}.running}}";
constexpr demoSimSpec speed{.pattern = "calc", .expr = kSpeedExpr};
// The counter is tied to the running tag, so the count stands still while the machine is stopped.
constexpr demoSimSpec parts{
    .pattern = "counter", .max = 999999, .periodS = 1, .expr = kRunningExpr};
// The oven cures what the press pressed: it counts while it runs and parts wait for it,
// so it never cures more than were pressed and goes on with the ones waiting while the
// press stands.
constexpr std::string_view kCuredExpr = "{{{0}.running}} && {{{0}.parts}} < {{demo_press.parts}}";
// Only the oven's own name is filled in; demo_press is written out, so renaming the press means
// changing this expression too. With 120 parts pressed and 118 cured the condition holds until the
// oven reaches 120, then waits for the press.
constexpr demoSimSpec cured{.pattern = "counter", .max = 999999, .periodS = 1, .expr = kCuredExpr};
// For the _ref tags: the expression gives one of two constants, chosen by the running tag, and a
// follow tag then moves towards it.
constexpr demoSimSpec level(std::string_view expr) { return {.pattern = "calc", .expr = expr}; }

// The last field says whether the tag is logged; the _ref tags are helpers and stay out of the
// data table. Each source names a tag of the same machine without its prefix. The running levels,
// 88 °C and 212 bar, lie above the alarm limits of 82 and 205, and the stopped levels below them,
// so the alarms can come and go with the cycle.
constexpr demoTagSpec kPressTags[] = {
    {"running", "", "Press running (5 minutes on, 5 off)", "BOOL", onOff(300), true},
    {"speed_ref",
     "rpm",
     "Pump speed while running",
     "FLOAT32",
     {"sine", 1380, 1520, 90, 0.5},
     false},
    {"speed", "rpm", "Pump speed (0 while stopped)", "FLOAT32", speed, true},
    {"temperature",
     "°C",
     "Hydraulic oil temperature (warms while the press runs)",
     "FLOAT32",
     {.pattern = "follow",
      .min = 52,
      .max = 88,
      .noise = 1,
      .source = "temperature_ref",
      .lagS = 110},
     true},
    {"pressure",
     "bar",
     "Main cylinder pressure (builds up while the press runs)",
     "FLOAT32",
     {.pattern = "follow",
      .min = 140,
      .max = 215,
      .noise = 2,
      .source = "pressure_ref",
      .lagS = 120,
      .initial = "150"},
     true},
    {"parts", "pcs", "Parts pressed", "UINT32", parts, true},
    {"temperature_ref", "°C", "Oil temperature the press settles at: 88 °C running, 52 °C stopped",
     "FLOAT32", level("{{{0}.running}} ? 88 : 52"), false},
    {"pressure_ref", "bar",
     "Cylinder pressure the press settles at: 212 bar running, 150 bar stopped", "FLOAT32",
     level("{{{0}.running}} ? 212 : 150"), false},
};
// The temperature works the other way round from the press: it settles at 196 °C running and at
// 213 °C stopped, so the 210 °C alarm belongs to the idle phase. It starts at 196, the running
// level, because the cycle begins with the oven on.
constexpr demoTagSpec kOvenTags[] = {
    {"running", "", "Oven conveyor running (15 minutes on, 15 off)", "BOOL", onOff(900), true},
    {"speed_ref",
     "rpm",
     "Circulation fan speed while running",
     "FLOAT32",
     {"sine", 900, 960, 75, 0.5},
     false},
    {"speed", "rpm", "Circulation fan speed (0 while stopped)", "FLOAT32", speed, true},
    {"temperature",
     "°C",
     "Oven zone temperature (runs hot while no parts pass)",
     "FLOAT32",
     {.pattern = "follow",
      .min = 176,
      .max = 214,
      .noise = 0.5,
      .source = "temperature_ref",
      .lagS = 150,
      .initial = "196"},
     true},
    {"pressure", "mbar", "Chamber pressure difference", "FLOAT32", {"sine", 2, 6, 240, 3}, true},
    {"parts", "pcs", "Parts cured", "UINT32", cured, true},
    {"temperature_ref", "°C",
     "Zone temperature the oven settles at: 196 °C with parts, 213 °C empty", "FLOAT32",
     level("{{{0}.running}} ? 196 : 213"), false},
};
// Here the alarm is a low one: unloaded, the pressure settles at 5.7 bar, under the 6.2 limit, and
// loaded at 8.6. The start at 7.2 lies between limit and loaded level. The temperature is a plain
// sine and does not depend on the running tag.
constexpr demoTagSpec kCompressorTags[] = {
    {"running", "", "Compressor loaded (2 minutes on, 2 off)", "BOOL", onOff(120), true},
    {"speed_ref",
     "rpm",
     "Motor speed while loaded",
     "FLOAT32",
     {"sine", 2900, 2990, 60, 0.3},
     false},
    {"speed", "rpm", "Motor speed (0 while unloaded)", "FLOAT32", speed, true},
    {"temperature", "°C", "Discharge temperature", "FLOAT32", {"sine", 70, 92, 300, 1}, true},
    {"pressure",
     "bar",
     "Air receiver pressure (rises while loaded, falls while unloaded)",
     "FLOAT32",
     {.pattern = "follow",
      .min = 5.6,
      .max = 8.6,
      .noise = 0.5,
      .source = "pressure_ref",
      .lagS = 60,
      .initial = "7.2"},
     true},
    {"pressure_ref", "bar",
     "Receiver pressure the compressor settles at: 8.6 bar loaded, 5.7 bar unloaded", "FLOAT32",
     level("{{{0}.running}} ? 8.6 : 5.7"), false},
};

// The condition on the oil temperature repeats the 82 °C setpoint from kAlarms, so change both
// together. It has single braces and the full tag name because it is not an fmt template.
constexpr demoReadoutSpec kPressReadouts[] = {
    {"temperature", "Oil temperature", "°C", 1, "{demo_press.temperature} > 82"},
    {"speed", "Pump speed", "rpm", 0, ""},
    {"parts", "Parts pressed", "pcs", 0, ""},
};
// The zone temperature is missing here because kMachines already names it as the oven's main
// value.
constexpr demoReadoutSpec kOvenReadouts[] = {
    {"pressure", "Chamber pressure", "mbar", 1, ""},
    {"speed", "Fan speed", "rpm", 0, ""},
    {"parts", "Parts cured", "pcs", 0, ""},
};
constexpr demoReadoutSpec kCompressorReadouts[] = {
    {"temperature", "Discharge temp.", "°C", 1, ""},
    {"speed", "Motor speed", "rpm", 0, ""},
};

// After the unit come the range of the main value and then the part of it on the alarm side: 205
// to 250 for the press, 210 to 230 for the oven, 0 to 6.2 for the compressor. The inner edge
// equals the setpoint in kAlarms and has to move with it.
constexpr demoMachineSpec kMachines[] = {
    {"demo_press", "Hydraulic press", "Demo plant: hydraulic press (internal tags, no PLC)",
     kPressTags, "pressure", "Pressure", "bar", 0, 250, 205, 250, 0, kPressReadouts},
    {"demo_oven", "Curing oven", "Demo plant: curing oven (internal tags, no PLC)", kOvenTags,
     "temperature", "Zone temperature", "°C", 150, 230, 210, 230, 1, kOvenReadouts},
    {"demo_compressor", "Air compressor", "Demo plant: air compressor (internal tags, no PLC)",
     kCompressorTags, "pressure", "Receiver pressure", "bar", 0, 10, 0, 6.2, 1,
     kCompressorReadouts},
};

// Each setpoint must lie between the two levels its tag moves between, such as 205 between 150 and
// 212 bar. Beyond both levels the alarm would stay in one state, whatever the machine does.
constexpr demoAlarmSpec kAlarms[] = {
    {"demo_press", "pressure", "Demo press pressure high", "gt",
     "Press pressure above 205 bar: check the relief valve", 205, 3, 1},
    {"demo_press", "temperature", "Demo press oil temperature high", "gt",
     "Hydraulic oil above 82 °C: check the oil cooler", 82, 1, 2},
    {"demo_oven", "temperature", "Demo oven temperature high", "gt", "Oven zone above 210 °C", 210,
     1, 2},
    {"demo_compressor", "pressure", "Demo compressor pressure low", "lt",
     "Air receiver below 6.2 bar", 6.2, 0.2, 3},
};

// The machine and tag together form the key that is looked up in the tag index.
struct reportColumnSpec {
  std::string_view machine, tag, fn, label;
  int decimals;
};
// The functions suit the kind of tag: parts is a running count, so its delta is what was made in
// the span of a row, and runtime is taken from the BOOL running tag. Every tag named here is also
// marked as logged in its machine's table.
constexpr reportColumnSpec kReportColumns[] = {
    {"demo_press", "temperature", "avg", "Press oil temp. avg (°C)", 1},
    {"demo_press", "pressure", "max", "Press pressure max (bar)", 1},
    {"demo_press", "parts", "delta", "Parts pressed", 0},
    {"demo_press", "running", "runtime", "Press running (h)", 2},
    {"demo_oven", "temperature", "avg", "Oven temp. avg (°C)", 1},
    {"demo_oven", "temperature", "max", "Oven temp. max (°C)", 1},
    {"demo_oven", "parts", "delta", "Parts cured", 0},
    {"demo_compressor", "pressure", "min", "Air pressure min (bar)", 2},
    {"demo_compressor", "temperature", "max", "Compressor temp. max (°C)", 1},
    {"demo_compressor", "running", "runtime", "Compressor loaded (h)", 2},
};

// An unknown key gives 0 and no error, so the index must already hold the demo machines' tags when
// the table, alarm and report definitions are built.
int64_t tagID(const demoTagIndex& tags, std::string_view machine, std::string_view tag) {
  auto it = tags.find(demoTagKey(machine, tag));
  return it == tags.end() ? 0 : it->second;
}

}  // namespace

// The spans point into constant tables with static storage, so they stay valid for the life of the
// program.
std::span<const demoMachineSpec> demoMachineSpecs() { return kMachines; }
std::span<const demoAlarmSpec> demoAlarmSpecs() { return kAlarms; }

// Gives keys such as demo_press.parts. The index passed to the builders must be filled with keys
// of exactly this form, or tagID finds nothing.
std::string demoTagKey(std::string_view machine, std::string_view tag) {
  return fmt::format("{}.{}", machine, tag);
}

// The connection fields get fixed values although the machine is internal and simulated; only the
// name, the description, the line and the tags differ between machines.
model::Machine demoMachineModel(int64_t lineID, const demoMachineSpec& spec) {
  model::Machine m;
  m.Protocol = "modbus_tcp";
  m.IP = "127.0.0.1";
  m.UnitID = 1;
  m.ScanMs = 1000;
  m.TimeoutMs = 1000;
  m.AddressBase = 0;
  m.SupportsMaskWrite = false;
  m.Enabled = true;
  m.Simulated = true;
  m.Internal = true;
  m.Name = std::string(spec.name);
  m.Description = std::string(spec.description);
  // Zero means no line, and LineID is then left as it was constructed.
  if (lineID != 0) m.LineID = lineID;
  m.Port = 502;
  // All tags are first gathered in this one group, in table order; the final groups are made from
  // it at the end.
  model::Group all;
  for (const demoTagSpec& t : spec.tags) {
    model::Tag tag;
    tag.Name = std::string(t.name);
    tag.DataType = decode::DataType(t.dataType);
    tag.Unit = std::string(t.unit);
    tag.Description = std::string(t.description);
    tag.Writable = false;
    tag.ConfirmRequired = "none";
    tag.BitWriteMode = "read_modify_write";
    // Zero scale and offset leave the simulated value as it is.
    tag.Scale = 0;
    tag.Offset = 0;
    model::Simulation sim;
    sim.Pattern = std::string(t.sim.pattern);
    sim.Min = t.sim.min;
    sim.Max = t.sim.max;
    sim.PeriodS = t.sim.periodS;
    sim.Noise = t.sim.noise;
    // fmt::runtime moves the check of the template from compile time to this call, so a stray
    // single brace in an expression throws here. Empty expressions are skipped and leave Expr
    // empty.
    if (!t.sim.expr.empty()) sim.Expr = fmt::format(fmt::runtime(t.sim.expr), spec.name);
    sim.Source = std::string(t.sim.source);
    sim.LagS = t.sim.lagS;
    sim.Initial = std::string(t.sim.initial);
    for (std::string_view v : t.sim.values) sim.Values.emplace_back(v);
    tag.Simulation = std::move(sim);
    all.Tags.push_back(std::move(tag));
  }
  m.Groups = model::LayoutInternal({all});
  // Works on the machine itself, so the groups and their tags must be in place first.
  m.ToIECTypes();
  return m;
}

// Takes the logged tags of all machines in table order, which gives 14 columns: five each for the
// press and the oven, four for the compressor. At one row every 5 seconds, 14 days come to 241920
// rows.
tablelog::Request demoTableRequest(const demoTagIndex& tags) {
  tablelog::Request r;
  r.Name = std::string(kDemoTableName);
  r.Description = "Demo plant: the demo machines' values every 5 seconds";
  r.LogMode = "interval";
  r.IntervalMs = 5000;
  r.RetentionDays = 14;
  r.RollupRetentionDays = 0;
  r.Options = {};
  r.Enabled = true;
  for (const demoMachineSpec& m : kMachines)
    for (const demoTagSpec& t : m.tags)
      if (t.logged) {
        tablelog::ColumnRequest c;
        c.TagID = tagID(tags, m.name, t.name);
        r.Columns.push_back(std::move(c));
      }
  return r;
}

// Turns one row of kAlarms into a definition. The delay of two seconds, the category and the
// enabled state are the same for all demo alarms; the rest comes from the row.
alarms::Def demoAlarmDef(const demoAlarmSpec& a, const demoTagIndex& tags) {
  alarms::Def d;
  d.TagID = tagID(tags, a.machine, a.tag);
  d.Name = std::string(a.name);
  d.Condition = std::string(a.condition);
  d.Setpoint = a.setpoint;
  d.Deadband = a.deadband;
  d.DelayMs = 2000;
  d.Priority = a.priority;
  d.Message = std::string(a.message);
  d.Enabled = true;
  d.Category = "alarm";
  return d;
}

// A daily report with one row an hour, its columns in the order of kReportColumns.
reports::Report demoReportDef(const demoTagIndex& tags) {
  reports::Report r;
  r.Name = std::string(kDemoReportName);
  r.Period = "day";
  r.RowsPer = "hour";
  r.Schedule = true;
  r.Enabled = true;
  r.Email = {};
  r.Brand.Title = "Demo plant \u2013 daily report";
  r.Brand.Subtitle = "Simulated data from the demo line";
  for (const reportColumnSpec& c : kReportColumns)
    r.Columns.push_back({.TagID = tagID(tags, c.machine, c.tag),
                         .Fn = std::string(c.fn),
                         .Label = std::string(c.label),
                         .Decimals = c.decimals});
  // The source is the prefix that the three machine names share, so a new demo machine should keep
  // it. The section carries the summary without the single events.
  r.Alarms = reports::AlarmSection{.Source = "demo_", .Events = false, .Summary = true};
  return r;
}

}  // namespace kel::demoplant
