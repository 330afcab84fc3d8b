// The protocol registry: each protocol package registers a factory under its id at
// program start; the poller makes its drivers through it and the machine API lists
// protocols, checks tag addresses and makes drivers for tests and browsing with it.
// The application builds one Registry at start and passes it where it is needed.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"

namespace kel::driver {

// One protocol as the registry and the catalogue show it.
struct Protocol {
  std::string ID{};        // stored in the machine's protocol
  std::string Name{};      // display name
  std::string Detail{};    // one line on what devices speak it
  bool Available = false;  // a driver is registered
  std::string ItemHint{};  // example of a tag address, for item protocols
  bool Browse = false;     // the driver can browse

  bool operator==(const Protocol&) const = default;
};

// The protocols the product knows, in display order. The first entry carries only the
// id "modbus_tcp"; none is available, has an item hint or browses.
std::span<const Protocol> Catalogue();

// Written by the registration calls at start, read by any number of tasks afterwards.
// Checkers and factories are called after the lock is released.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A register-based driver (no item addresses). Refuses an empty id, a missing
  // factory and an id that is registered already.
  kel::Err Register(Protocol info, Factory factory);
  // An item driver with its address checker; otherwise as Register.
  kel::Err RegisterItems(Protocol info, Factory factory, AddressChecker parse);

  bool Available(std::string_view id) const;
  // What the protocol's checker says of address; "protocol %q has no tags by address"
  // when the id is unknown or has no checker.
  kel::Err ParseItem(std::string_view id, std::string_view address) const;
  // What the protocol's factory returns for cfg; "protocol %q is not available" when
  // nothing is registered under cfg.Protocol.
  Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg) const;
  // Whether the protocol's factory accepts cfg: the very check New makes, so a machine
  // is not saved with settings its driver will refuse. The driver made is dropped
  // unconnected. A refusal of one setting is a SettingError.
  kel::Err CheckSettings(const MachineConfig& cfg) const;
  // The list shown to users: registered catalogue protocols in catalogue order, then
  // registered ids the catalogue does not know (by name), then the unavailable named
  // catalogue entries.
  std::vector<Protocol> Protocols() const;

 private:
  struct registration {
    Protocol info;
    Factory factory;
    AddressChecker parse;  // empty for register-based protocols
  };
  kel::Err add(registration r);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const registration>, std::less<>> regs_;
};

}  // namespace kel::driver
