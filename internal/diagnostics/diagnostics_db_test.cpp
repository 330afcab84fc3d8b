// The diagnostics page's steps against the run's PostgreSQL: a service action is
// recorded only when the manager carries it out; the other steps leave their entries
// (details as the database keeps them: jsonb orders keys by length).
#include "internal/diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

#include "internal/core/timefmt.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/services/services.hpp"
#include "internal/store/audit.hpp"

namespace kel::diagnostics {
namespace {

// Every step in these tests acts as sue, user 7.
class DiagnosticsDB : public pgtest::DBTest {
 protected:
  const Actor sue{7, "sue"};
  // Flattens each audit row to "action entity id details", with "-" for a missing id, and checks
  // on the way that the row belongs to sue.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const store::AuditEntry& e : auditLog()) {
      EXPECT_EQ(e.UserID, std::optional<int64_t>(7));
      EXPECT_EQ(e.Username, "sue");
      out.push_back(e.Action + " " + e.Entity + " " + e.EntityID.value_or("-") + " " + e.Details);
    }
    return out;
  }
};

TEST_F(DiagnosticsDB, ServiceActionsAreRecordedWhenCarriedOut) {
  // The manager's own callback does nothing, so the rows read back come from ServiceAction alone.
  services::Manager m(core::Logger(), [](std::string_view, std::string_view, std::string_view) {});
  // The worker blocks until its context is cancelled, so the service keeps running until it is
  // stopped.
  ASSERT_FALSE(m.Add("polling", [](const core::Context& c) { c.Wait(); }));
  // The third argument is a guard that always refuses. The cases show it blocking a stop of this
  // service and a stop or restart of all, but not a start of all.
  ASSERT_FALSE(m.Add(
      "logging", [](const core::Context& c) { c.Wait(); },
      [] { return services::Refused("A held control is active."); }));
  // The cases share one manager and run in order: polling is stopped before it is started again.
  struct Case {
    std::string id, action, err;  // err: empty when carried out
  } cases[] = {
      {"logging", "stop", "A held control is active."},
      {"all", "stop", "A held control is active."},
      {"nothing", "start", "no such service"},
      {"polling", "pause", "unknown service action \"pause\""},
      {"polling", "stop", ""},
      {"polling", "start", ""},
      {"all", "restart", "A held control is active."},
      {"all", "start", ""},
  };
  for (const Case& c : cases) {
    kel::Err e = ServiceAction(ctx, pool(), m, sue, c.id, c.action, core::RealClock(), {});
    EXPECT_EQ(e.Text(), c.err) << c.id << " " << c.action;
  }
  m.Close();
  // Eight cases leave three rows, newest first; the five that return an error leave none.
  EXPECT_EQ(entries(), (std::vector<std::string>{"start service all {}", "start service polling {}",
                                                 "stop service polling {}"}));
}

TEST_F(DiagnosticsDB, RestartAndExportsAreRecorded) {
  const core::WallTime from = *core::ParseTime("2026-03-01T10:00:00Z");
  const core::WallTime to = *core::ParseTime("2026-03-01T11:00:00Z");
  ASSERT_FALSE(AuditRestart(ctx, pool(), sue));
  ASSERT_FALSE(AuditReportExport(ctx, pool(), sue, "pdf", from, to, "warn"));
  // An empty format must come out as json in the expected rows.
  ASSERT_FALSE(AuditReportExport(ctx, pool(), sue, "", from, to, "error"));
  ASSERT_FALSE(AuditBundleExport(ctx, pool(), sue));
  // The rows are in the reverse order of the four calls. The restart and the bundle export pass an
  // empty entity id, which reads back as missing and so prints as "-".
  EXPECT_EQ(
      entries(),
      (std::vector<std::string>{
          "export diagnostics - {}",
          R"(export diagnostics json {"to":"2026-03-01T11:00:00Z","from":"2026-03-01T10:00:00Z","level":"error"})",
          R"(export diagnostics pdf {"to":"2026-03-01T11:00:00Z","from":"2026-03-01T10:00:00Z","level":"warn"})",
          "restart server - {}",
      }));
}

}  // namespace
}  // namespace kel::diagnostics
