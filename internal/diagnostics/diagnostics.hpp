// What a person does on the diagnostics page, with its audit entry: the stop, start or
// restart of managed services, the server restart, and the exports of the health report
// and the support bundle. Each step goes on when its entry cannot be written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::services {
class Manager;
}
namespace kel::store {
class Q;
}

namespace kel::diagnostics {

// Who acts.
struct Actor {
  int64_t ID = 0;
  std::string Username;
};

// Runs action ("stop", "start" or "restart") on the service id, or on every service for
// "all", on behalf of by; then records it (a failed entry is logged on log). The
// manager's refusals come back unchanged and are not recorded.
kel::Err ServiceAction(const core::Context& ctx, store::Q& db, services::Manager& m,
                       const Actor& by, std::string_view id, std::string_view action,
                       const core::Clock& clock, const core::Logger& log);

// The entry of a server restart, written before the restart begins.
kel::Err AuditRestart(const core::Context& ctx, store::Q& db, const Actor& by,
                      const core::Clock& clock = core::RealClock());

// The entry of a health report export: its format ("pdf", else "json"), period and level.
kel::Err AuditReportExport(const core::Context& ctx, store::Q& db, const Actor& by,
                           std::string_view format, core::WallTime from, core::WallTime to,
                           std::string_view level, const core::Clock& clock = core::RealClock());

// The entry of a support bundle export.
kel::Err AuditBundleExport(const core::Context& ctx, store::Q& db, const Actor& by,
                           const core::Clock& clock = core::RealClock());

}  // namespace kel::diagnostics
