// MySQL and MariaDB: not in this build yet.
#include "internal/core/core.hpp"
#include "internal/sqlconn/backends.hpp"

namespace kel::sqlconn {

Result<std::unique_ptr<Driver>> openMySQL(const Connection&) {
  return kel::Err::Of(
      core::Error("EXTERNAL_DB_ERROR", "MySQL databases are not available in this build."));
}

}  // namespace kel::sqlconn
