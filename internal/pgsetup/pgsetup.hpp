// The set-up of the bundled local PostgreSQL server for `tolvane install-db`: the
// cluster with a generated superuser password (pgsuper.pwd), its start (directly with
// pg_ctl or as a service), and the role and database of database.url. Repeatable: only
// what is missing is made. The server's own service is re-pointed by UpdateService.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/pgha/pgha.hpp"

namespace kel::pgsetup {

struct Options {
  std::string Bin;                                   // PostgreSQL programs; empty: the usual search
  std::string Data;                                  // data folder
  std::string ConfigPath;                            // config.yaml; pgsuper.pwd lies beside it
  std::string Service;                               // empty: start with pg_ctl
  std::function<void(const std::string&)> Progress;  // may be empty

  // Stand-ins of the platform; null or empty: the real ones.
  pgha::ServiceControl* Services = nullptr;
  pgha::Protect* Protection = nullptr;
  const core::Clock* Clock = nullptr;
  pgha::ToolFunc Tools;
};

Err Run(const core::Context& ctx, const Options& o);

// The parts of database.url the set-up uses.
struct Target {
  std::string user, password, database;
  int port = 5432;
};
// Refuses a URL without user, password or database and any host but this computer.
Result<Target> ParseURL(std::string_view url);

// Re-points an existing service at program and args.
Err UpdateService(pgha::ServiceControl& sc, std::string_view name, const pgha::ServiceConfig& c);

}  // namespace kel::pgsetup
