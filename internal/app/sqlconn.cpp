// Outside SQL databases: the one sealer of their passwords, made from the server secret
// for the API server, and the outside-database routes.
#include "internal/api/sqlconn/sqlconn.hpp"
#include "internal/app/steps.hpp"
#include "internal/sqlconn/connection.hpp"
#include "internal/store/store.hpp"

namespace kel::app {

void SQLServerDeps(const StepEnv& env, api::ServerDeps& deps) {
  deps.sqlSealer =
      std::make_shared<const sqlconn::Sealer>(sqlconn::NewSealer(env.cfg.Auth.JWTSecret));
}

void WireSQL(const StepEnv& env, runState& s) {
  api::SQLDeps d;
  d.db = &s.st->Pool();
  d.own = api::OwnDatabaseOf(env.cfg.Database.URL);
  s.sqlRoutes = std::make_unique<api::SQLRoutes>(*s.server, std::move(d));
  s.sqlRoutes->Register(s.routes);
}

}  // namespace kel::app
