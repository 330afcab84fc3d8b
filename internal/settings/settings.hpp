// The site's settings rows as a person changes them: the runtime record with the writes
// switch, the writes switch alone, and the generic rows (the shifts and the dashboard
// pins). Each change is checked and stored with its audit entry in one transaction; a
// refusal is model::Errors of one field, or a core::Error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/settings/runtime.hpp"

namespace boost::json {
class value;
}
namespace kel::store {
class Q;
}

namespace kel::settings {

// Who acts.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// Checks in (checkRuntimeSettings, and that its header and sidebar screens exist
// with those kinds) and stores its rows and the writes switch. before is the record in
// force, which the entry keeps beside the rows written. The caller reloads what it
// publishes.
kel::Err SaveRuntime(const core::Context& ctx, store::Q& db, const Actor& by,
                     const RuntimeSettings& in, bool writesOn, const RuntimeSettings& before,
                     const core::Clock& clock = core::RealClock());

// Stores the writes switch (row writes_enabled).
kel::Err SaveWritesEnabled(const core::Context& ctx, store::Q& db, const Actor& by, bool on,
                           const core::Clock& clock = core::RealClock());

// ---- the generic rows: "shifts" and "dashboard_pins" ----

// Refused NOT_FOUND "Unknown setting" for any other key.
kel::Err CheckRowKey(std::string_view key);
// The stored value (JSON text), or the row's default while none is stored.
Result<std::string> GetRow(const core::Context& ctx, store::Q& db, std::string_view key);
// Checks value for the row and stores it; the stored text.
Result<std::string> SaveRow(const core::Context& ctx, store::Q& db, const Actor& by,
                            std::string_view key, const boost::json::value& value,
                            const core::Clock& clock = core::RealClock());

}  // namespace kel::settings
