// Changes to data tables: save a definition, delete one, drop an inactive column with
// its data, and follow tags whose data type changed. Each runs in a transaction its
// caller opened, so the definition rows, the DDL on data.<name> and the audit entries
// commit or roll back together; the caller tells the logging manager after the commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/model/datatable.hpp"
#include "internal/store/db.hpp"
#include "internal/tablelog/ddl.hpp"

namespace kel::tablelog {

// How long a DDL statement waits for its table's lock.
inline constexpr int64_t kDDLLockTimeoutMs = 5000;

// "The table is busy ...": the refusal of a DDL statement (or a full clear) that did
// not get its lock in time.
extern const std::string_view kBusyMessage;

struct Prepared {
  std::optional<model::DataTable> Stored;  // none for a new table
  model::DataTable Next;                   // the resolved definition
  std::vector<std::string> DDL;            // the planned statements
};

// Loads what a save needs and checks it: the stored definition (row-locked with lock),
// the tags, Resolve (its field errors as model::Errors), a physical table already
// holding a new or changed name, and Plan. id 0 is a new table.
Result<Prepared> prepare(const core::Context& ctx, store::Q& q, int64_t id, const Request& req,
                         bool lock);

struct Saved {
  model::DataTable Table;        // as read back
  std::vector<std::string> DDL;  // the statements that ran
};

// Stores the definition (id 0: a new one), runs its DDL and audits "create" or "update".
Result<Saved> Save(const core::Context& ctx, store::Tx& tx, std::string_view user, int64_t id,
                   const Request& req);
// Deletes the definition; with drop also its physical table (otherwise the table stays
// in schema data, detached). Gives the statements that ran.
Result<std::vector<std::string>> Delete(const core::Context& ctx, store::Tx& tx,
                                        std::string_view user, int64_t id, bool drop);
// Drops an inactive column and its data; COLUMN_ACTIVE for a column still logged.
Result<std::vector<std::string>> DropColumn(const core::Context& ctx, store::Tx& tx,
                                            std::string_view user, int64_t id, int64_t columnID);
// Widens the active columns of every table that logs one of the tags to what the tag
// now wants (an empty column takes the wanted type itself); TYPE_CHANGE_UNSAFE when
// stored values do not fit.
kel::Err SyncTagTypes(const core::Context& ctx, store::Tx& tx, std::string_view user,
                      const std::vector<int64_t>& tagIDs);
// Runs the statements under a lock time-out of kDDLLockTimeoutMs, restores the
// transaction's previous time-out, and audits "ddl". A refused statement is DDL_FAILED
// with details {"sql": the statement}.
kel::Err runDDL(const core::Context& ctx, store::Tx& tx, std::string_view user, int64_t id,
                const std::vector<std::string>& statements);

// Sets lock_timeout for the rest of tx; gives the previous setting.
Result<std::string> setLockTimeout(const core::Context& ctx, store::Q& tx);
// The DDL_FAILED refusal of err raised by sql: the busy message for a lock not obtained
// (55P03), "PostgreSQL refused the table change: ..." for another server error; err
// unchanged when it does not come from the server.
kel::Err ddlFailure(const kel::Err& err, std::string_view sql);

}  // namespace kel::tablelog
