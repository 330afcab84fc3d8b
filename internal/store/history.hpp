// SQL pieces shared by the readers of historian tables (data.<name>).
#pragma once

#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace kel::store {

// The condition " AND (<column> IS NOT NULL OR jsonb_exists(_quality, $k))" that keeps
// the rows in which the column has a value or whose _quality object names it. The
// column's name is appended to args as parameter k, so it never enters the SQL text
// other than as a quoted identifier.
Result<std::string> NotSkippedSQL(std::string_view column, Args& args);

}  // namespace kel::store
