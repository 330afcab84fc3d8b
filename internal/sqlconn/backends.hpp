// The back ends' constructors, one file each. Private to package sqlconn.
#pragma once

#include <memory>

#include "internal/sqlconn/client.hpp"

namespace kel::sqlconn {

std::unique_ptr<Driver> openPostgres(const Connection& c);
Result<std::unique_ptr<Driver>> openMySQL(const Connection& c);
Result<std::unique_ptr<Driver>> openTDS(const Connection& c);
Result<std::unique_ptr<Driver>> openOracle(const Connection& c);

// SQL Server: the declaration list sp_executesql gets for the parameters, and a time as
// the text the server reads into a datetimeoffset.
std::string tdsDeclaration(const Params& args);
std::string tdsTime(core::WallTime t, int offsetMin);

}  // namespace kel::sqlconn
