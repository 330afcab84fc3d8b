// Validation of alarm definitions and their JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/alarms/defs.hpp"

namespace kel::alarms {
namespace {

// Checks the validation of definitions and their JSON form against literal expected results. The
// helper below builds a definition that passes, and the table test gives every case a fresh copy
// to edit, so a refusal can only come from that edit. The JSON test starts from the same
// definition and goes on changing one copy, so its second comparison also depends on the fields
// set before the first.
Def valid() {
  Def d;
  d.TagID = 7;
  d.Name = "Hot";
  d.Condition = "gt";
  d.Setpoint = 80;
  d.Priority = 2;
  d.Enabled = true;
  return d;
}

// Repeats a text, not a byte: in UTF-8 "ä" takes two bytes and "€" three. The accepted name of 100
// "ä" is therefore 200 bytes long and the accepted message of 200 "€" 600 bytes, which pins the
// limits to characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DefValidate, FirstFailureWithItsFieldAndMessage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // An empty field and message stand for a definition that is accepted.
  struct Case {
    std::string what;
    std::function<void(Def&)> edit;
    std::string field, message;
  } cases[] = {
      {"valid", [](Def&) {}, "", ""},
      {"name of spaces", [](Def& d) { d.Name = "  \t "; }, "name",
       "Give the alarm a name of 1 to 100 characters"},
      {"name of 101", [](Def& d) { d.Name = repeat("ä", 101); }, "name",
       "Give the alarm a name of 1 to 100 characters"},
      {"name of 100 two-byte characters", [](Def& d) { d.Name = repeat("ä", 100); }, "", ""},
      {"comm without machine, with a tag",
       [](Def& d) {
         d.Condition = "comm";
         // TagID is still 7 from valid(), so the case shows that a tag does not stand in for the
         // missing machine.
         d.MachineID = 0;
       },
       "machineId", "Choose the machine the alarm watches"},
      {"comm with a machine and a tag",
       [](Def& d) {
         d.Condition = "comm";
         // The tag left at 7 is no error for "comm"; only the machine is asked for.
         d.MachineID = 3;
       },
       "", ""},
      {"unknown condition without tag: the target first",
       [](Def& d) {
         d.Condition = "between";
         // Two fields are wrong here and one failure is reported, so expecting "tagId" fixes the
         // order: the target is checked before the condition.
         d.TagID = 0;
       },
       "tagId", "Choose the tag the alarm watches"},
      {"upper-case condition", [](Def& d) { d.Condition = "GT"; }, "condition",
       "Choose a condition"},
      {"NaN setpoint", [nan](Def& d) { d.Setpoint = nan; }, "setpoint",
       "The setpoint must be a number"},
      {"infinite setpoint", [inf](Def& d) { d.Setpoint = -inf; }, "setpoint",
       "The setpoint must be a number"},
      {"negative deadband", [](Def& d) { d.Deadband = -0.1; }, "deadband",
       "The deadband must be 0 or more"},
      {"NaN deadband", [nan](Def& d) { d.Deadband = nan; }, "deadband",
       "The deadband must be 0 or more"},
      {"infinite deadband", [inf](Def& d) { d.Deadband = inf; }, "deadband",
       "The deadband must be 0 or more"},
      {"delay -1", [](Def& d) { d.DelayMs = -1; }, "delayMs",
       "The delay must be between 0 and 3,600,000 ms"},
      {"delay 3600001", [](Def& d) { d.DelayMs = 3600001; }, "delayMs",
       "The delay must be between 0 and 3,600,000 ms"},
      {"delay 3600000", [](Def& d) { d.DelayMs = 3600000; }, "", ""},
      {"priority 0", [](Def& d) { d.Priority = 0; }, "priority",
       "The priority must be 1 (critical) to 4 (low)"},
      {"priority 5", [](Def& d) { d.Priority = 5; }, "priority",
       "The priority must be 1 (critical) to 4 (low)"},
      {"message of 201", [](Def& d) { d.Message = repeat("€", 201); }, "message",
       "The message can be at most 200 characters"},
      {"message of 200", [](Def& d) { d.Message = repeat("€", 200); }, "", ""},
      {"capitalised category", [](Def& d) { d.Category = "Fault"; }, "category",
       "Choose alarm or fault"},
      {"fault", [](Def& d) { d.Category = "fault"; }, "", ""},
  };
  for (const Case& c : cases) {
    Def d = valid();
    c.edit(d);
    auto [field, message] = d.Validate();
    EXPECT_EQ(field, c.field) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
  }
}

TEST(DefJSON, LeavesOutEmptyTargetAndReadOnlyFields) {
  Def d = valid();
  d.ID = 4;
  // MachineID is 0 and Tag is empty, so neither key appears, while an empty message and category
  // are still written.
  EXPECT_EQ(ToJSON(d),
            "{\"id\":4,\"tagId\":7,\"name\":\"Hot\",\"condition\":\"gt\",\"setpoint\":80,"
            "\"deadband\":0,\"delayMs\":0,\"priority\":2,\"message\":\"\",\"enabled\":true,"
            "\"category\":\"\"}");
  d.TagID = 0;
  d.MachineID = 3;
  d.Condition = "comm";
  d.Tag = "press1";
  d.Category = "alarm";
  // Unlike machineId, a tagId of 0 stays in the text. The setpoint stays too, although "comm" has
  // no use for it.
  EXPECT_EQ(ToJSON(d),
            "{\"id\":4,\"tagId\":0,\"machineId\":3,\"name\":\"Hot\",\"condition\":\"comm\","
            "\"setpoint\":80,\"deadband\":0,\"delayMs\":0,\"priority\":2,\"message\":\"\","
            "\"enabled\":true,\"category\":\"alarm\",\"tag\":\"press1\"}");
  const Def blank;
  // The default applies on reading through categoryOr; the JSON above shows the stored field
  // itself staying empty.
  EXPECT_EQ(blank.categoryOr(), "alarm");
}

}  // namespace
}  // namespace kel::alarms
