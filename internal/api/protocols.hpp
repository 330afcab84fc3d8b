// GET /admin/protocols: the protocols of the driver registry, each with its row of the
// protocol table (transport, addressing, default port, settings).
#pragma once

#include "internal/api/http.hpp"

namespace kel::driver {
class Registry;
}

namespace kel::api {

// The handler of "protocols"; the registry outlives it.
Handler ProtocolsHandler(const driver::Registry& registry);

}  // namespace kel::api
