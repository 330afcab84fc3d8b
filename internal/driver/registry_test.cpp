/*
 * Checks the registry through its public calls: what it lists and in which order, what it refuses,
 * and how errors from checkers and factories come back. Most cases register a CountingFactory,
 * whose shared counter shows whether a call really reached the factory. The tests build their own
 * Registry objects, so no registration leaks from one test to another. An Err is true when it
 * holds an error, so ASSERT_FALSE around a registration means that it succeeded.
 */
#include "internal/driver/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/driver/fake/fake.hpp"
#include "internal/model/protocol.hpp"

namespace kel::driver {
namespace {

// A factory that counts its calls and keeps the last configuration.
struct CountingFactory {
  // Shared pointers, because get() copies the whole struct into the returned function: every copy
  // still counts into the same place the test reads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<MachineConfig> last = std::make_shared<MachineConfig>();
  std::shared_ptr<fake::Device> dev = std::make_shared<fake::Device>();

  // The returned function owns its copy of the struct, so it stays usable after the
  // CountingFactory itself is gone.
  Factory get() const {
    return [*this](const MachineConfig& cfg) -> Result<std::unique_ptr<Driver>> {
      ++*calls;
      *last = cfg;
      return fake::NewDriver(dev, cfg);
    };
  }
};

// Available is passed as false, so a true value seen later can only come from the registry. The
// marked detail text tells a registered record from a catalogue one.
Protocol info(std::string id, std::string name, std::string hint = "", bool browse = false) {
  // Built before name is moved into the record below.
  std::string detail = "own detail of " + name;
  return Protocol{std::move(id), std::move(name), std::move(detail),
                  false,         std::move(hint), browse};
}

std::vector<std::string> ids(const std::vector<Protocol>& list) {
  std::vector<std::string> out;
  for (const Protocol& p : list) out.push_back(p.ID);
  return out;
}

// The catalogue's order without "modbus_tcp", which has no name there. The two other Modbus ids
// must stay at the front: the order test treats everything from index 2 on as the rest.
const std::vector<std::string> kNamedCatalogue = {
    "modbus_rtu", "modbus_rtu_tcp", "s7",        "opcua",  "logix", "melsec", "mqtt",
    "fins",       "snmp",           "mtconnect", "iec104", "ads",   "rest"};

TEST(Catalogue, MatchesTheModelsProtocolTable) {
  std::span<const Protocol> cat = Catalogue();
  ASSERT_EQ(cat.size(), 14u);
  // Compares the whole record, so giving this entry a name or detail would fail here.
  EXPECT_EQ(cat[0], (Protocol{"modbus_tcp", "", "", false, "", false}));
  std::set<std::string> fromCatalogue, fromModel;
  for (const Protocol& p : cat) {
    fromCatalogue.insert(p.ID);
    EXPECT_FALSE(p.Available || p.Browse || !p.ItemHint.empty()) << p.ID;
    if (p.ID != "modbus_tcp") {
      EXPECT_FALSE(p.Name.empty() || p.Detail.empty()) << p.ID;
    }
  }
  for (const model::ProtocolInfo& p : model::Protocols()) fromModel.insert(p.ID);
  // Sets are compared, so this ties the ids to the model's table but not their order; the order is
  // covered by ProtocolsOrder.
  EXPECT_EQ(fromCatalogue, fromModel);
}

TEST(Registry, ProtocolsOrder) {
  struct Case {
    const char* name;
    std::vector<Protocol> items;  // registered as item drivers
    std::vector<Protocol> regs;   // registered as register drivers
    std::vector<std::string> want;
  };
  std::vector<std::string> allCatalogue = {"modbus_tcp"};
  allCatalogue.insert(allCatalogue.end(), kNamedCatalogue.begin(), kNamedCatalogue.end());
  std::vector<Protocol> allItems;
  // Starts at 2 because the first two ids are registered from the modbus list; registering them
  // here as well would be refused as duplicates.
  for (size_t i = 2; i < kNamedCatalogue.size(); ++i)
    allItems.push_back(info(kNamedCatalogue[i], "N" + kNamedCatalogue[i]));
  // Deliberately not in catalogue order, so the expected lists can only come out right if
  // Protocols() follows the catalogue rather than the order of registration.
  const std::vector<Protocol> modbus = {info("modbus_rtu_tcp", "RTU/TCP"),
                                        info("modbus_tcp", "Modbus TCP"),
                                        info("modbus_rtu", "RTU")};

  // The three registered ids lead, then the named entries without a driver follow from index 2.
  std::vector<std::string> modbusFirst = {"modbus_tcp", "modbus_rtu", "modbus_rtu_tcp"};
  modbusFirst.insert(modbusFirst.end(), kNamedCatalogue.begin() + 2, kNamedCatalogue.end());

  const std::vector<Case> cases = {
      {"nothing registered: named catalogue entries only", {}, {}, kNamedCatalogue},
      {"modbus first, in catalogue order", {}, modbus, modbusFirst},
      {"everything registered: catalogue order", allItems, modbus, allCatalogue},
      {"unknown ids after registered catalogue ones, by name in byte order",
       {info("zz", "alpha"), info("aa", "Zeta"), info("mm", "beta")},
       {info("s7", "S7 own")},
       [] {
         // "s7" leads as the only registered catalogue id. The unknown ones follow by name, not
         // id: "Zeta" (aa), "alpha" (zz), "beta" (mm), since capital letters sort before small
         // ones. The remaining catalogue entries close the list, without a second "s7".
         std::vector<std::string> w = {"s7", "aa", "zz", "mm"};
         for (const std::string& id : kNamedCatalogue)
           if (id != "s7") w.push_back(id);
         return w;
       }()},
  };
  for (const Case& c : cases) {
    Registry r;
    CountingFactory f;
    for (const Protocol& p : c.regs) ASSERT_FALSE(r.Register(p, f.get())) << c.name;
    for (const Protocol& p : c.items)
      ASSERT_FALSE(r.RegisterItems(p, f.get(), [](std::string_view) { return Err(); })) << c.name;
    const std::vector<Protocol> got = r.Protocols();
    EXPECT_EQ(ids(got), c.want) << c.name;
    for (const Protocol& p : got) {
      // Registered ones carry their own record; the rest the catalogue's.
      const bool registered = r.Available(p.ID);
      EXPECT_EQ(p.Available, registered) << c.name << " " << p.ID;
      if (registered) {
        EXPECT_TRUE(p.Detail.starts_with("own detail of ")) << c.name << " " << p.ID;
      } else {
        // Fails if the nameless "modbus_tcp" entry is ever listed without a driver.
        EXPECT_FALSE(p.Name.empty()) << c.name << " " << p.ID;
      }
    }
    EXPECT_EQ(f.calls->load(), 0) << "listing makes no driver";
  }
}

TEST(Registry, RegisteredRecordIsKeptAsGiven) {
  Registry r;
  CountingFactory f;
  ASSERT_FALSE(r.RegisterItems(info("ads", "Beckhoff ADS", "MAIN.counter", true), f.get(),
                               [](std::string_view) { return Err(); }));
  const std::vector<Protocol> list = r.Protocols();
  ASSERT_FALSE(list.empty());
  // The record is first because it is the only registered one, although "ads" stands near the end
  // of the catalogue. Only Available differs from what was passed in.
  EXPECT_EQ(list[0], (Protocol{"ads", "Beckhoff ADS", "own detail of Beckhoff ADS", true,
                               "MAIN.counter", true}));
}

TEST(Registry, RefusesBadRegistrations) {
  Registry r;
  // The valid registrations use first and the refused ones that have a factory use second, so the
  // two counters show which factory was kept.
  CountingFactory first, second;
  auto ok = [](std::string_view) { return Err(); };
  ASSERT_FALSE(r.Register(info("modbus_tcp", "Modbus TCP"), first.get()));
  ASSERT_FALSE(r.RegisterItems(info("s7", "S7"), first.get(), ok));

  struct Case {
    const char* name;
    Err err;
    std::string want;
  };
  // The registrations run while this list is being built, in the order written; the loop below
  // only compares the error texts.
  const std::vector<Case> cases = {
      {"same id twice", r.Register(info("modbus_tcp", "Other"), second.get()),
       "register driver: protocol \"modbus_tcp\" is already registered"},
      {"item driver under a register id",
       r.RegisterItems(info("modbus_tcp", "x"), second.get(), ok),
       "register driver: protocol \"modbus_tcp\" is already registered"},
      {"register driver under an item id", r.Register(info("s7", "x"), second.get()),
       "register driver: protocol \"s7\" is already registered"},
      {"empty id", r.Register(info("", "x"), second.get()),
       "register driver: protocol id is empty"},
      {"no factory", r.Register(info("fins", "x"), nullptr),
       "register driver: protocol \"fins\" has no factory"},
      {"no checker", r.RegisterItems(info("fins", "x"), second.get(), nullptr),
       "register driver: protocol \"fins\" has no address checker"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Text(), c.want) << c.name;

  // The refused registrations changed nothing.
  EXPECT_FALSE(r.Available("fins"));
  EXPECT_FALSE(r.Available(""));
  // Making a driver calls first once and second never, which proves that the refused duplicate did
  // not replace the original factory.
  ASSERT_TRUE(r.New(MachineConfig{.Protocol = "modbus_tcp"}));
  EXPECT_EQ(first.calls->load(), 1);
  EXPECT_EQ(second.calls->load(), 0);
  // The display name also stays that of the first registration, not "Other".
  EXPECT_EQ(r.Protocols()[0].Name, "Modbus TCP");
}

TEST(Registry, ParseItem) {
  Registry r;
  CountingFactory f;
  const Err bad = Err::New("bad symbol");
  // Shared with the checker, which the registry stores as its own function object, so the test can
  // still read the address it was given.
  auto seen = std::make_shared<std::string>();
  ASSERT_FALSE(r.Register(info("modbus_tcp", "Modbus TCP"), f.get()));
  ASSERT_FALSE(r.RegisterItems(info("ads", "ADS"), f.get(), [bad, seen](std::string_view a) {
    *seen = a;
    return a.starts_with("MAIN.") ? Err() : bad;
  }));

  EXPECT_FALSE(r.ParseItem("ads", "MAIN.x"));
  EXPECT_EQ(*seen, "MAIN.x");
  const Err e = r.ParseItem("ads", "D100");
  // Compares the error itself and not just its text, so wrapping it in ParseItem would fail here.
  EXPECT_TRUE(e.SameAs(bad)) << "the checker's error comes back unchanged";

  struct Case {
    std::string id;
    std::string want;
  };
  // The cases are an id registered without a checker, an id never registered, and an id holding a
  // quote, which must appear escaped in the message.
  for (const Case& c : std::vector<Case>{
           {"modbus_tcp", "protocol \"modbus_tcp\" has no tags by address"},
           {"s7", "protocol \"s7\" has no tags by address"},
           {"we\"ird", "protocol \"we\\\"ird\" has no tags by address"},
       })
    EXPECT_EQ(r.ParseItem(c.id, "D100").Text(), c.want) << c.id;
}

TEST(Registry, New) {
  Registry r;
  CountingFactory f;
  const Err refused = Err::New("bad settings");
  ASSERT_FALSE(r.Register(info("modbus_tcp", "Modbus TCP"), f.get()));
  ASSERT_FALSE(r.Register(
      info("refuses", "R"),
      [refused](const MachineConfig&) -> Result<std::unique_ptr<Driver>> { return refused; }));
  ASSERT_FALSE(
      r.Register(info("null", "N"), [](const MachineConfig&) -> Result<std::unique_ptr<Driver>> {
        // Reports success but carries a null driver, the case New must turn into an error.
        return std::unique_ptr<Driver>();
      }));

  const MachineConfig cfg{"modbus_tcp", "10.0.0.7", 1502, 3, std::chrono::milliseconds(750),
                          {{"a", "b"}}};
  Result<std::unique_ptr<Driver>> d = r.New(cfg);
  ASSERT_TRUE(d) << d.err().Text();
  EXPECT_NE(d->get(), nullptr);
  // The configuration must reach the factory whole; the next line checks that the fake device
  // received the same one.
  EXPECT_EQ(*f.last, cfg);
  EXPECT_EQ(f.dev->LastConfig(), cfg);

  Result<std::unique_ptr<Driver>> none = r.New(MachineConfig{.Protocol = "opcua"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.err().Text(), "protocol \"opcua\" is not available");
  // Still 1 from the successful call above: an unknown protocol must not reach another protocol's
  // factory.
  EXPECT_EQ(f.calls->load(), 1);

  Result<std::unique_ptr<Driver>> no = r.New(MachineConfig{.Protocol = "refuses"});
  ASSERT_FALSE(no);
  EXPECT_TRUE(no.err().SameAs(refused));

  Result<std::unique_ptr<Driver>> null = r.New(MachineConfig{.Protocol = "null"});
  ASSERT_FALSE(null);
  EXPECT_EQ(null.err().Text(), "protocol \"null\": the driver factory made no driver");
}

}  // namespace
}  // namespace kel::driver
