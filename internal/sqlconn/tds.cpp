// SQL Server over TDS: not in this build yet.
#include "internal/core/core.hpp"
#include "internal/sqlconn/backends.hpp"

namespace kel::sqlconn {

Result<std::unique_ptr<Driver>> openTDS(const Connection&) {
  return kel::Err::Of(
      core::Error("EXTERNAL_DB_ERROR", "SQL Server databases are not available in this build."));
}

}  // namespace kel::sqlconn
