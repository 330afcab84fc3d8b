// Oracle: no client library exists on this platform, so connections of this engine can
// be stored but not opened.
#include "internal/core/core.hpp"
#include "internal/sqlconn/backends.hpp"

namespace kel::sqlconn {

Result<std::unique_ptr<Driver>> openOracle(const Connection&) {
  return kel::Err::Of(
      core::Error("EXTERNAL_DB_ERROR", "Oracle databases are not available in this build."));
}

}  // namespace kel::sqlconn
