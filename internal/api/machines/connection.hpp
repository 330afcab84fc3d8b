// The protocol checks of a machine about to be saved: whether this build has a driver
// for its protocol, and each tag address of its item groups as the protocol's own
// parser reads it.
#pragma once

#include "internal/model/errors.hpp"
#include "internal/model/model.hpp"

namespace kel::driver {
class Registry;
}

namespace kel::api {

// No driver for the protocol (or no registry): the one error on "protocol". Otherwise
// one error at "groups[i].tags[j].item" for every non-empty item of an "items" group
// that the protocol's parser refuses, with the parser's text.
model::Errors protocolErrors(const driver::Registry* drivers, const model::Machine& m);

}  // namespace kel::api
