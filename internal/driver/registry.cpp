// The protocol registry and the fixed catalogue of the protocols the product knows.
#include "internal/driver/registry.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/core/gofmt.hpp"

namespace kel::driver {

// The list is built once, on the first call, and lives until the program ends, so the returned
// span and views into its strings stay valid. Protocols() relies on that.
std::span<const Protocol> Catalogue() {
  // Stands in for a protocol while no driver is registered for it.
  static const std::vector<Protocol> list = {
      {"modbus_tcp", "", "", false, "", false},
      {"modbus_rtu", "Modbus RTU", "Meters and drives on RS-485", false, "", false},
      {"modbus_rtu_tcp", "Modbus RTU over TCP", "RS-485 devices behind a serial gateway", false, "",
       false},
      {"s7", "Siemens S7", "S7-300, S7-400, S7-1200, S7-1500", false, "", false},
      {"opcua", "OPC UA", "Modern PLCs, SCADA and OPC servers", false, "", false},
      {"logix", "Allen-Bradley Logix", "ControlLogix, CompactLogix (EtherNet/IP)", false, "",
       false},
      {"melsec", "Mitsubishi MELSEC", "Q, L, iQ-R, iQ-F (MC protocol)", false, "", false},
      {"mqtt", "MQTT", "IoT gateways, Sparkplug B, LoRaWAN network servers", false, "", false},
      {"fins", "Omron FINS", "CJ, CP, NJ, NX", false, "", false},
      {"snmp", "SNMP", "Switches, UPS, network devices", false, "", false},
      {"mtconnect", "MTConnect", "Mazak, Haas, Okuma, DMG MORI", false, "", false},
      {"iec104", "IEC 60870-5-104", "Substations and utility RTUs", false, "", false},
      {"ads", "Beckhoff ADS", "TwinCAT PLCs by symbol name", false, "", false},
      {"rest", "REST API", "JSON APIs over HTTP", false, "", false},
  };
  return list;
}

// Both registration calls end here. The record is taken by value, so the changes below never reach
// the caller's copy, and a refusal leaves the map untouched.
kel::Err Registry::add(registration r) {
  if (r.info.ID.empty()) return kel::Err::New("register driver: protocol id is empty");
  if (!r.factory)
    return kel::Err::Newf("register driver: protocol {} has no factory", core::Quote(r.info.ID));
  // Overrides whatever the caller passed, so each stored record reads as available.
  r.info.Available = true;
  std::unique_lock lk(mu_);
  if (regs_.contains(r.info.ID))
    return kel::Err::Newf("register driver: protocol {} is already registered",
                          core::Quote(r.info.ID));
  // The key needs its own copy: the same emplace call moves r into the shared record, which takes
  // info.ID with it.
  std::string id = r.info.ID;
  regs_.emplace(std::move(id), std::make_shared<const registration>(std::move(r)));
  return {};
}

// Leaves the checker empty, which ParseItem later reads as a protocol without tags by address.
kel::Err Registry::Register(Protocol info, Factory factory) {
  return add({std::move(info), std::move(factory), {}});
}

// The checker is tested before add() looks at the id and factory, so a call lacking several of
// them reports the missing checker.
kel::Err Registry::RegisterItems(Protocol info, Factory factory, AddressChecker parse) {
  if (!parse)
    return kel::Err::Newf("register driver: protocol {} has no address checker",
                          core::Quote(info.ID));
  return add({std::move(info), std::move(factory), std::move(parse)});
}

bool Registry::Available(std::string_view id) const {
  std::shared_lock lk(mu_);
  return regs_.find(id) != regs_.end();
}

kel::Err Registry::ParseItem(std::string_view id, std::string_view address) const {
  std::shared_ptr<const registration> r;
  {
    std::shared_lock lk(mu_);
    // Copying the shared pointer keeps the record alive once the lock is gone, so the checker runs
    // unlocked and cannot block a registration.
    if (auto it = regs_.find(id); it != regs_.end()) r = it->second;
  }
  if (!r || !r->parse) return kel::Err::Newf("protocol {} has no tags by address", core::Quote(id));
  return r->parse(address);
}

Result<std::unique_ptr<Driver>> Registry::New(const MachineConfig& cfg) const {
  std::shared_ptr<const registration> r;
  {
    std::shared_lock lk(mu_);
    if (auto it = regs_.find(cfg.Protocol); it != regs_.end()) r = it->second;
  }
  if (!r) return kel::Err::Newf("protocol {} is not available", core::Quote(cfg.Protocol));
  // A failed result skips the null test below and goes back with the factory's own error
  // unchanged.
  Result<std::unique_ptr<Driver>> d = r->factory(cfg);
  // A factory that reports success must hand over a driver: callers use it at once.
  if (d && !*d)
    return kel::Err::Newf("protocol {}: the driver factory made no driver",
                          core::Quote(cfg.Protocol));
  return d;
}

kel::Err Registry::CheckSettings(const MachineConfig& cfg) const {
  // Runs the whole factory, so a check costs as much as making a driver; the driver is destroyed
  // when d leaves scope.
  auto d = New(cfg);
  return d ? kel::Err() : d.err();
}

std::vector<Protocol> Registry::Protocols() const {
  std::vector<Protocol> first, middle, last;
  // Holds views into the catalogue's static strings, so no id is copied.
  std::set<std::string_view> seen;
  std::shared_lock lk(mu_);
  for (const Protocol& c : Catalogue()) {
    // Marked even when the entry ends up in no list, so the second loop takes only ids foreign to
    // the catalogue.
    seen.insert(c.ID);
    if (auto it = regs_.find(c.ID); it != regs_.end()) {
      first.push_back(it->second->info);
    } else if (!c.Name.empty()) {
      // An entry without a driver is shown only if it has a name, so "modbus_tcp" stays hidden
      // until it is registered.
      last.push_back(c);
    }
  }
  for (const auto& [id, r] : regs_)
    if (!seen.contains(id)) middle.push_back(r->info);
  // The map yields ids in ascending order and the sort is stable, so equal names stay ordered by
  // id. Names compare by byte: "Zeta" comes before "alpha".
  std::stable_sort(middle.begin(), middle.end(),
                   [](const Protocol& a, const Protocol& b) { return a.Name < b.Name; });
  first.reserve(first.size() + middle.size() + last.size());
  first.insert(first.end(), std::make_move_iterator(middle.begin()),
               std::make_move_iterator(middle.end()));
  first.insert(first.end(), std::make_move_iterator(last.begin()),
               std::make_move_iterator(last.end()));
  return first;
}

}  // namespace kel::driver
