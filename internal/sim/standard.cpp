// The standard tag template: the demo device's register map as register groups and
// tags, handed out as the tag list of a new simulated machine.
#include <optional>
#include <string>
#include <string_view>

#include "internal/sim/server.hpp"

namespace kel::sim {

namespace {

// One tag as plain literal data. The string views point at string literals, which live as long as
// the program, so a row owns no text. The defaults from unit onward let a table entry name just
// what differs from them. Designated initializers must follow the declaration order here, so
// moving a field means reordering the table entries that set it.
struct TagRow {
  std::string_view name;
  int64_t address;
  std::string_view type;
  std::string_view description;
  std::string_view unit = {};
  // Applies to tags that name no order; in the table, speed alone overrides it, with CDAB.
  std::string_view order = "ABCD";
  // Empty means the tag has no bit position, which differs from bit 0: running sets 0 explicitly,
  // while coils and discrete inputs leave it empty.
  std::optional<int64_t> bit = {};
  std::optional<int64_t> stringLength = {};
  bool writable = false;
  // An empty limit means none was given, while 0 is a real bound. speed_sp carries 0, 3000 and
  // step 10; mode carries 0 and 2 and leaves the step empty.
  std::optional<double> writeMin = {};
  std::optional<double> writeMax = {};
  std::optional<double> writeStep = {};
  std::string_view confirm = "none";
};

// One block of registers with the tags inside it. Addresses count within the register type's own
// space, so all four groups can start at 0 without colliding.
struct GroupRow {
  std::string_view name;
  std::string_view type;
  // Both ends are inclusive: Machine data ends at 41 because valve_travel sits in register 41.
  // Adding a tag past the end means raising end too, or the Shape test fails.
  int64_t start, end;
  std::vector<TagRow> tags;
};

// The table is built on the first call and kept for the rest of the run; C++ makes that first
// initialization thread-safe. Tags may share a register when their bits differ, as running, alarm
// and jog_active do at address 10. Wider types need room: temperature, a FLOAT32 at 2, fills
// registers 2 and 3, so speed starts at 4.
const std::vector<GroupRow>& table() {
  static const std::vector<GroupRow> t = {
      {"Machine data",
       "holding_register",
       0,
       41,
       {
           {.name = "counter",
            .address = 0,
            .type = "UINT16",
            .description = "Counts up twice a second"},
           {.name = "temperature",
            .address = 2,
            .type = "FLOAT32",
            .description = "Sine wave 20–80 °C",
            .unit = "°C"},
           {.name = "speed",
            .address = 4,
            .type = "FLOAT32",
            .description = "Spindle speed; follows the setpoint while running",
            .unit = "rpm",
            .order = "CDAB"},
           {.name = "parts",
            .address = 6,
            .type = "UINT32",
            .description = "Parts made; +1 every 5 s while running"},
           {.name = "walk", .address = 8, .type = "INT16", .description = "Random walk −100…100"},
           {.name = "running",
            .address = 10,
            .type = "BOOL",
            .description = "Motor running",
            .bit = 0},
           {.name = "alarm",
            .address = 10,
            .type = "BOOL",
            .description = "Over-temperature alarm (latched)",
            .bit = 1},
           {.name = "jog_active",
            .address = 10,
            .type = "BOOL",
            .description = "Jogging",
            .bit = 2},
           {.name = "program",
            .address = 12,
            .type = "STRING",
            .description = "Program name",
            .stringLength = 16,
            .writable = true},
           {.name = "ramp", .address = 20, .type = "FLOAT64", .description = "Slow ramp 0…1000"},
           {.name = "speed_sp",
            .address = 30,
            .type = "FLOAT32",
            .description = "Speed setpoint",
            .unit = "rpm",
            .writable = true,
            .writeMin = 0,
            .writeMax = 3000,
            .writeStep = 10,
            .confirm = "confirm"},
           {.name = "mode",
            .address = 32,
            .type = "UINT16",
            .description = "0 off, 1 manual, 2 auto",
            .writable = true,
            .writeMin = 0,
            .writeMax = 2},
           {.name = "tank_level",
            .address = 40,
            .type = "UINT16",
            .description = "Tank level",
            .unit = "%"},
           {.name = "valve_travel",
            .address = 41,
            .type = "BOOL",
            .description = "A valve is travelling",
            .bit = 0},
       }},
      {"Voltage",
       "input_register",
       0,
       1,
       {{.name = "voltage",
         .address = 0,
         .type = "FLOAT32",
         .description = "Supply voltage",
         .unit = "V"}}},
      {"Commands",
       "coil",
       0,
       4,
       {
           {.name = "start_cmd",
            .address = 0,
            .type = "BOOL",
            .description = "Spindle motor",
            .writable = true,
            .confirm = "confirm"},
           {.name = "jog_cmd",
            .address = 1,
            .type = "BOOL",
            .description = "Jog (hold)",
            .writable = true},
           {.name = "inlet_valve",
            .address = 2,
            .type = "BOOL",
            .description = "Inlet valve",
            .writable = true},
           {.name = "outlet_valve",
            .address = 3,
            .type = "BOOL",
            .description = "Outlet valve",
            .writable = true},
           {.name = "alarm_reset",
            .address = 4,
            .type = "BOOL",
            .description = "Alarm reset",
            .writable = true},
       }},
      {"Inputs",
       "discrete_input",
       0,
       3,
       {
           {.name = "di_0", .address = 0, .type = "BOOL", .description = ""},
           {.name = "di_1", .address = 1, .type = "BOOL", .description = ""},
           {.name = "di_2", .address = 2, .type = "BOOL", .description = ""},
           {.name = "di_3", .address = 3, .type = "BOOL", .description = ""},
       }},
  };
  return t;
}

// Turns a row into a model tag. Row fields carry over as they are, apart from type and order,
// which are wrapped in the codec's own types; the fields without a column get the same constants
// for every tag.
model::Tag tagOf(const TagRow& r) {
  model::Tag t;
  t.Name = r.name;
  t.Address = r.address;
  t.DataType = decode::DataType(r.type);
  t.ByteOrder = decode::ByteOrder(r.order);
  // The optional is passed on whole, so a missing bit stays missing instead of turning into bit 0.
  t.BitIndex = r.bit;
  t.StringLength = r.stringLength;
  // Scale 1 with offset 0 leaves values unchanged: a decoded 1500 stays 1500 rpm.
  t.Scale = 1;
  t.Offset = 0;
  t.Unit = r.unit;
  t.Description = r.description;
  t.Writable = r.writable;
  t.WriteMin = r.writeMin;
  t.WriteMax = r.writeMax;
  t.WriteStep = r.writeStep;
  t.ConfirmRequired = r.confirm;
  // Set on all tags, read-only ones included. No row in the table is both writable and tied to a
  // bit.
  t.BitWriteMode = "read_modify_write";
  return t;
}

}  // namespace

// Builds a new list on each call, in table order, so a caller can rename or remove entries without
// touching the static table or another caller's list.
std::vector<model::Group> StandardGroups() {
  std::vector<model::Group> out;
  for (const GroupRow& g : table()) {
    model::Group grp;
    grp.Name = g.name;
    grp.RegisterType = model::RegisterType(g.type);
    grp.Start = g.start;
    grp.End = g.end;
    for (const TagRow& r : g.tags) grp.Tags.push_back(tagOf(r));
    // Moving hands the finished tag list over without copying it; grp is a new object on the next
    // turn, so its moved-from state is not read.
    out.push_back(std::move(grp));
  }
  return out;
}

}  // namespace kel::sim
