// The protocol checks before a machine is saved.
#include "internal/api/machines/connection.hpp"

#include <gtest/gtest.h>

#include "internal/driver/registry.hpp"

namespace kel::api {
namespace {

// A registry with a register protocol and an item protocol whose addresses start "DB".
std::unique_ptr<driver::Registry> registry() {
  // The register protocol has the name a default model::Machine carries (the "no registry" case
  // below expects "modbus_tcp" in its message), so a plain machine finds its protocol here.
  auto r = std::make_unique<driver::Registry>();
  // Registration takes a factory, but this one only returns an error: the cases look at protocol
  // names and item addresses, never at a connection.
  auto none = [](const driver::MachineConfig&) -> Result<std::unique_ptr<driver::Driver>> {
    return Err::New("not in this test");
  };
  EXPECT_FALSE(r->Register({.ID = "modbus_tcp"}, none));
  EXPECT_FALSE(r->RegisterItems({.ID = "s7"}, none, [](std::string_view a) -> Err {
    // substr(0, 2) on a shorter text gives what there is and does not throw, so "" would be
    // refused here. The empty-item case expects no error, so an empty item must be passed over.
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
  // This item would fail the "DB" check. It sits in a register group to show that such groups are
  // skipped, and it pushes the item group to index 1 in the expected paths.
  regs.Tags.push_back(itemTag("not checked"));
  model::Group g;
  g.RegisterType = model::kItems;
  for (std::string& it : items) g.Tags.push_back(itemTag(std::move(it)));
  m.Groups = {regs, g};
  return m;
}

TEST(ProtocolErrors, Cases) {
  auto reg = registry();
  model::Machine mqtt;
  mqtt.Protocol = "mqtt";
  // The bad item is there on purpose: with the protocol missing, only the protocol error may come
  // back.
  mqtt.Groups = itemMachine({"bad"}).Groups;
  struct Case {
    std::string name;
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
  // Whole lists are compared, so an extra error or another order fails too.
  for (const Case& c : cases) EXPECT_EQ(protocolErrors(c.r, c.m).List(), c.want) << c.name;
}

}  // namespace
}  // namespace kel::api
