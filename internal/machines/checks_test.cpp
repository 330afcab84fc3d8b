// The protocol checks before a machine is saved.
#include "internal/machines/checks.hpp"

#include <gtest/gtest.h>

#include "internal/driver/fake/fake.hpp"
#include "internal/driver/registry.hpp"

namespace kel::machines {
namespace {

// A registry with a register protocol and an item protocol whose addresses start "DB".
// Its factory refuses the setting rack "x" by name and a setting "broken" as a whole.
std::unique_ptr<driver::Registry> registry() {
  auto r = std::make_unique<driver::Registry>();
  // Both protocols share this factory, so a settings refusal can be provoked on either one.
  // "broken" is looked at before "rack", so it wins when both are set.
  auto factory = [](const driver::MachineConfig& cfg) -> Result<std::unique_ptr<driver::Driver>> {
    if (cfg.Settings.contains("broken")) return Err::New("the driver cannot be made");
    if (auto it = cfg.Settings.find("rack"); it != cfg.Settings.end() && it->second == "x")
      return driver::NewSettingError("rack", "rack \"x\": use a number from 0 to 7");
    // Reached for settings that are accepted; the tests look only at the errors, so a fake item
    // driver will do for the register protocol as well.
    return driver::fake::NewItemDriver(std::make_shared<driver::fake::Device>());
  };
  // An Err that converts to false means success, so a failed registration shows up here and not as
  // a puzzling "not available" later.
  EXPECT_FALSE(r->Register({.ID = "modbus_tcp"}, factory));
  EXPECT_FALSE(r->RegisterItems({.ID = "s7"}, factory, [](std::string_view a) -> Err {
    // On an address shorter than two characters substr returns what there is, so "D" or an empty
    // text is refused without throwing.
    if (a.substr(0, 2) == "DB") return {};
    return Err::Newf("{} is not an S7 address", a);
  }));
  return r;
}

model::Tag itemTag(std::string item) {
  model::Tag t;
  t.Name = "t";
  t.Item = std::move(item);
  return t;
}

model::Machine itemMachine(std::vector<std::string> items) {
  model::Machine m;
  m.Protocol = "s7";
  model::Group regs;
  regs.RegisterType = model::kHoldingRegister;
  // The parser would refuse this address, so the cases also prove that groups of other register
  // types are skipped. Standing first, this group moves the item group to index 1, which is why
  // the expected paths begin with groups[1].
  regs.Tags.push_back(itemTag("not checked"));
  model::Group g;
  g.RegisterType = model::kItems;
  for (std::string& it : items) g.Tags.push_back(itemTag(std::move(it)));
  m.Groups = {regs, g};
  return m;
}

model::Machine withSettings(model::Machine m, std::map<std::string, std::string> settings) {
  m.Settings = std::move(settings);
  return m;
}

TEST(ProtocolErrors, Cases) {
  auto reg = registry();
  model::Machine mqtt;
  mqtt.Protocol = "mqtt";
  // Carries an address that would be refused, so the single expected error shows that the check
  // ends at the unavailable protocol.
  mqtt.Groups = itemMachine({"bad"}).Groups;
  struct Case {
    std::string name;
    // Borrowed from reg, which has to outlive the loop below; nullptr plays the missing registry.
    const driver::Registry* r;
    model::Machine m;
    std::vector<model::FieldError> want;
  } cases[] = {
      {"a register machine", reg.get(), model::Machine{}, {}},
      {"good items and an empty one", reg.get(), itemMachine({"DB1.DBW0", "", "DB2.DBX0.1"}), {}},
      {"every bad item, in order",
       reg.get(),
       itemMachine({"M0", "DB1.DBW0", "Q3"}),
       {{"groups[1].tags[0].item", "M0 is not an S7 address"},
        {"groups[1].tags[2].item", "Q3 is not an S7 address"}}},
      {"not registered: one error only",
       reg.get(),
       mqtt,
       {{"protocol", "Protocol \"mqtt\" is not available in this version"}}},
      {"no registry",
       nullptr,
       model::Machine{},
       {{"protocol", "Protocol \"modbus_tcp\" is not available in this version"}}},
  };
  // Whole lists are compared, so an extra error or a different order fails as well as a missing
  // one. The default machine's protocol is modbus_tcp, as the message expected without a registry
  // shows.
  for (const Case& c : cases) EXPECT_EQ(ProtocolErrors(c.r, c.m).List(), c.want) << c.name;
}

// The driver factory's own check of the settings, at the field of the setting it names.
TEST(DriverSettingsErrors, Cases) {
  auto reg = registry();
  model::Machine mqtt;
  mqtt.Protocol = "mqtt";
  struct Case {
    std::string name;
    const driver::Registry* r;
    model::Machine m;
    std::vector<model::FieldError> want;
  } cases[] = {
      {"settings the driver takes", reg.get(), withSettings(itemMachine({}), {{"rack", "1"}}), {}},
      {"a setting the driver refuses",
       reg.get(),
       withSettings(itemMachine({}), {{"rack", "x"}}),
       {{"settings.rack", "rack \"x\": use a number from 0 to 7"}}},
      {"a refusal that names no setting",
       reg.get(),
       withSettings(model::Machine{}, {{"broken", "1"}}),
       {{"protocol", "the driver cannot be made"}}},
      {"not registered: left to the protocol check", reg.get(), mqtt, {}},
      {"no registry", nullptr, model::Machine{}, {}},
  };
  // The two cases without a usable driver expect an empty list, where ProtocolErrors gives its
  // "protocol" error for the same machines.
  for (const Case& c : cases) EXPECT_EQ(DriverSettingsErrors(c.r, c.m).List(), c.want) << c.name;
}

}  // namespace
}  // namespace kel::machines
