// A person's changes through package sqlconn: the stored connections, each saved or
// deleted with its audit entry in one transaction, and a row written through one with
// its entry. A refusal is an error value (a core::Error, or model::Errors of one field).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/sqlconn/client.hpp"
#include "internal/sqlconn/connection.hpp"

namespace kel::store {
class Q;
}

namespace kel::sqlconn {

// Who acts.
struct Actor {
  int64_t ID = 0;
  std::string Username;
  std::string Role;
};

// Where the server's own database lives, from its connection settings. No connection
// may point at it.
struct OwnDatabase {
  std::string host;  // as configured; empty: the local socket
  int port = 5432;
  std::string database;
};
// Host, port and database name of a postgres:// URL or key=value text.
OwnDatabase OwnDatabaseOf(std::string_view url);

inline constexpr std::string_view kOwnMessage =
    "This is Kelvanor's own database, which cannot be connected here.";

// Whether c names own: postgres, the same host (every local name alike, any case), port
// and database.
bool IsOwnDatabase(const Connection& c, const OwnDatabase& own);

// Fills the engine's default port when c gives none, then checks c for a save or a try:
// its own rules, not the own database and, when it keeps the stored password (an id and
// no password), the same server as the stored one. An unknown id is store::NotFound.
kel::Err CheckConnection(const core::Context& ctx, store::Q& db, Connection& c,
                         const OwnDatabase& own);

// Checks and stores c (ID 0: a new one); the stored connection, without its password.
Result<Connection> SaveConnection(const core::Context& ctx, store::Q& db, const Sealer& sealer,
                                  const Actor& by, Connection c, const OwnDatabase& own,
                                  const core::Clock& clock = core::RealClock());
kel::Err DeleteConnection(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                          const core::Clock& clock = core::RealClock());

// Whether by may write through c: writing on and by's role at least the connection's
// write role. Refused FORBIDDEN.
kel::Err CheckWriter(const Connection& c, std::string_view role);

// Writes one row through client (connected to c) after CheckWriter. The entry sql_write
// is written before the outside database commits, so a write is never left unrecorded;
// when that database then refuses the commit, an entry sql_write_failed follows (its own
// failure is logged on log).
Result<Change> WriteRow(const core::Context& ctx, store::Q& db, Client& client, const Actor& by,
                        const Connection& c, const WriteRequest& req, const core::Clock& clock,
                        const core::Logger& log);

}  // namespace kel::sqlconn
