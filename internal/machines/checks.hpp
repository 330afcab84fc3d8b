// The protocol checks of a machine about to be saved: whether this build has a driver
// for its protocol, each tag address of its item groups as the protocol's own parser
// reads it, and the settings as its driver's factory takes them.
#pragma once

#include <string>

#include "internal/core/err.hpp"
#include "internal/model/errors.hpp"
#include "internal/model/model.hpp"

namespace kel::driver {
class Registry;
}

namespace kel::machines {

// No driver for the protocol (or no registry): the one error on "protocol". Otherwise
// one error at "groups[i].tags[j].item" for every non-empty item of an "items" group
// that the protocol's parser refuses, with the parser's text.
model::Errors ProtocolErrors(const driver::Registry* drivers, const model::Machine& m);
// For a machine that passed every other check: the refusal of its driver's factory (the
// check the poller meets when it makes the driver), at "settings.<key>" when it names
// its setting, else on "protocol". Nothing when no driver is registered.
model::Errors DriverSettingsErrors(const driver::Registry* drivers, const model::Machine& m);
// Where a driver factory's refusal belongs on the machine form: "settings.<key>" for the
// setting it names, else "protocol".
std::string FactoryErrorField(const kel::Err& err);

}  // namespace kel::machines
