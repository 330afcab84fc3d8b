// The diagnostics page's service actions and the entries of its other steps.
#include "internal/diagnostics/diagnostics.hpp"

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/services/services.hpp"
#include "internal/store/audit.hpp"

namespace kel::diagnostics {
namespace {

// Shared by the actions below: every entry takes its user from `by` and its time from the given
// clock, and the error of the append is returned, so each caller decides whether a failed entry
// matters.
kel::Err audit(const core::Context& ctx, store::Q& db, const Actor& by, std::string action,
               std::string entity, std::string entityID, std::optional<store::AuditDetails> details,
               const core::Clock& clock) {
  return store::AppendAudit(ctx, db,
                            {.UserID = by.ID,
                             .Username = by.Username,
                             .Action = std::move(action),
                             .Entity = std::move(entity),
                             .EntityID = std::move(entityID),
                             .Details = std::move(details)},
                            clock);
}

// Returns s as a quoted, escaped JSON string. Detail values are raw JSON, so plain text such as
// warn has to become "warn" before it goes in.
std::string jsonString(std::string_view s) {
  std::string out;
  core::AppendJSONString(out, s);
  return out;
}

}  // namespace

kel::Err ServiceAction(const core::Context& ctx, store::Q& db, services::Manager& m,
                       const Actor& by, std::string_view id, std::string_view action,
                       const core::Clock& clock, const core::Logger& log) {
  // The id "all" is reserved: it selects the manager's bulk calls, so a single service of that
  // name could not be addressed here.
  const bool all = id == "all";
  kel::Err e;
  if (action == "stop")
    e = all ? m.StopAll(by.Username) : m.Stop(id, by.Username);
  else if (action == "start")
    e = all ? m.StartAll(by.Username) : m.Start(id, by.Username);
  else if (action == "restart")
    e = all ? m.RestartAll(by.Username) : m.Restart(id, by.Username);
  else
    return kel::Err::Newf("unknown service action {}", core::Quote(action));
  // A refusal leaves before the entry is written, as does an unknown action above, so the log
  // holds only what was carried out.
  if (e) return e;
  // The service has already changed state by now, so a failed entry is logged and the call still
  // succeeds; an error here would report a completed action as failed.
  if (kel::Err ae =
          audit(ctx, db, by, std::string(action), "service", std::string(id), std::nullopt, clock))
    log.WarnCtx(ctx, "audit service action", {{"err", ae}});
  return {};
}

kel::Err AuditRestart(const core::Context& ctx, store::Q& db, const Actor& by,
                      const core::Clock& clock) {
  return audit(ctx, db, by, "restart", "server", "", std::nullopt, clock);
}

kel::Err AuditReportExport(const core::Context& ctx, store::Q& db, const Actor& by,
                           std::string_view format, core::WallTime from, core::WallTime to,
                           std::string_view level, const core::Clock& clock) {
  // Any format other than "pdf", the empty one included, is recorded as "json".
  return audit(ctx, db, by, "export", "diagnostics", format == "pdf" ? "pdf" : "json",
               store::AuditDetails{{"from", jsonString(core::FormatTime(from))},
                                   {"to", jsonString(core::FormatTime(to))},
                                   {"level", jsonString(level)}},
               clock);
}

kel::Err AuditBundleExport(const core::Context& ctx, store::Q& db, const Actor& by,
                           const core::Clock& clock) {
  return audit(ctx, db, by, "export", "diagnostics", "", std::nullopt, clock);
}

}  // namespace kel::diagnostics
