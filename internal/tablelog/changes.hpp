// The administrators' data-table changes, each one function with its own transaction:
// the definition rows, the DDL on data.<name> and the audit entry commit or roll back
// together (the work of manage.hpp, which runs inside a caller's transaction). Callers
// tell the logging manager after the function returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/model/datatable.hpp"
#include "internal/store/db.hpp"
#include "internal/tablelog/manage.hpp"

namespace kel::tablelog {

class Tables;

// Stores the definition (id 0: a new one) with its DDL.
Result<Saved> SaveDefinition(const core::Context& ctx, store::Q& db, std::string_view user,
                             int64_t id, const Request& req);
// Deletes the definition; with drop also its physical table. The statements that ran.
Result<std::vector<std::string>> DeleteDefinition(const core::Context& ctx, store::Q& db,
                                                  std::string_view user, int64_t id, bool drop);
// Drops an inactive column and its data; the table after and the statements that ran.
Result<Saved> RemoveColumn(const core::Context& ctx, store::Q& db, std::string_view user,
                           int64_t id, int64_t columnID);
// Switches logging of the table on or off; the definition after.
Result<model::DataTable> SetEnabled(const core::Context& ctx, store::Q& db, std::string_view user,
                                    int64_t id, bool on);
// Has the running logger (none: not running) write one row of the table now and audits
// it. The logger's refusals, a table switched off and no logger are SNAPSHOT_REFUSED.
kel::Err TakeSnapshot(const core::Context& ctx, store::Q& db, Tables* logger, std::string_view user,
                      int64_t id);

}  // namespace kel::tablelog
