#include "internal/app/records.hpp"

#include "internal/aggregate/aggregate.hpp"
#include "internal/api/writes/writes.hpp"
#include "internal/app/pages.hpp"
#include "internal/reports/statictable.hpp"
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

// A record row in the static tables' formula language: texts, numbers and on/off go in as
// cells (a number kept as text goes as its text); the result comes back as a row value.
records::Value rowFormula(std::string_view formula, const records::RowMap& row) {
  std::map<std::string, reports::Cell> cells;
  for (const auto& [k, v] : row) {
    switch (v.kind) {
      case records::Value::Kind::Null:
        cells[k] = std::monostate{};
        break;
      case records::Value::Kind::Float:
        cells[k] = v.f;
        break;
      case records::Value::Kind::Int:
        cells[k] = v.i;
        break;
      case records::Value::Kind::Bool:
        cells[k] = v.b;
        break;
      default:
        cells[k] = v.text;
        break;
    }
  }
  const reports::Cell out = reports::rowFormula(formula, cells);
  return std::visit(
      [](const auto& c) -> records::Value {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return records::Value::Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          return records::Value::Of(c);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return records::Value::Of(c);
        } else if constexpr (std::is_same_v<T, core::WallTime>) {
          return records::Value::Of(reports::DefaultText(reports::Cell(c)));
        } else if constexpr (std::is_arithmetic_v<T>) {
          return records::Value::Of(static_cast<double>(c));
        } else {
          return records::Value::Of(reports::DefaultText(reports::Cell(c)));
        }
      },
      out);
}

}  // namespace

Err StartRecords(const StepEnv&, runState& s) {
  Result<const date::time_zone*> zone = aggregate::LocalZone();
  if (!zone) return Err::Wrap(zone.err(), "local time zone");
  s.records = std::make_unique<recordState>();
  recordState& r = *s.records;
  api::RecordDeps d;
  d.db = &s.st->Pool();
  d.zone = *zone;
  d.formula = rowFormula;
  r.routes = std::make_unique<api::Records>(*s.server, std::move(d));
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
