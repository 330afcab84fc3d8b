/*
 * Builds the record-table routes and the shift logbook, both over the pool and the server's local
 * zone, and registers them. An unknown local zone ends the step before anything is built. Table
 * permissions come from the page step's access view, so that step must run first.
 */
#include "internal/app/records.hpp"

#include "internal/aggregate/aggregate.hpp"
#include "internal/api/writes/writes.hpp"
#include "internal/app/pages.hpp"
#include "internal/reports/recordformula.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

namespace {

class viewRecords final : public api::RecordAccess {
 public:
  explicit viewRecords(const access::Service& v) : v_(v) {}
  bool RecordTableAllowed(const api::WritePrincipal& u, int64_t tableID) const override {
    return v_.RecordTableAllowed(api::WriteUser(u), tableID);
  }

 private:
  const access::Service& v_;
};

}  // namespace

Err StartRecords(const StepEnv&, runState& s) {
  Result<const date::time_zone*> zone = aggregate::LocalZone();
  if (!zone) return Err::Wrap(zone.err(), "local time zone");
  s.records = std::make_unique<recordState>();
  recordState& r = *s.records;
  api::RecordDeps d;
  d.db = &s.st->Pool();
  d.zone = *zone;
  d.formula = reports::RecordRowFormula;
  r.routes = std::make_unique<api::Records>(*s.server, std::move(d));
  // Without a view no access check is installed. The routes get a plain pointer; recordState owns
  // the adapter and declares it before them, so it is destroyed after them.
  if (s.pages && s.pages->view) {
    r.access = std::make_unique<viewRecords>(*s.pages->view);
    r.routes->SetAccess(r.access.get());
  }
  r.routes->Register(s.routes);
  api::LogbookDeps ld;
  ld.db = &s.st->Pool();
  ld.zone = *zone;
  ld.siteName = [&srv = *s.server] { return srv.runtimeSiteName(); };
  r.logbook = std::make_unique<api::Logbook>(*s.server, std::move(ld));
  r.logbook->Register(s.routes);
  return {};
}

}  // namespace kel::app
