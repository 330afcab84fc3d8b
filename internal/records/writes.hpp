// The changes of record tables, each one function: its checks, one transaction that
// locks the table's definition row first, the writes and the audit entry. A refusal is
// an error value (a core::Error or model::Errors) that rolls the transaction back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/records/grid.hpp"
#include "internal/records/store.hpp"
#include "internal/records/table.hpp"
#include "internal/records/values.hpp"

namespace date {
class time_zone;
}

namespace kel::records {

// Who acts.
struct Actor {
  int64_t ID = 0;
  std::string Username, Role;
};

// What a role may do with one table.
struct Perms {
  bool CanAdd = false, CanEdit = false, CanDelete = false, CanApprove = false, CanImport = false;
  std::vector<std::string> Editable;
  std::string Role;
};

// What a save or an import computes with: the server's local zone and the row formula
// language (empty: a table with a computed column is refused as not available).
struct Env {
  const date::time_zone* zone = nullptr;
  RowFormula formula;
};

// The cell forms and views the routes share.
std::string CellText(const Value& v);
RowMap VisibleData(const RowMap& data, const Table& visible);
Perms PermsOf(const Table& visible, std::string_view role);
// The table cut to the columns role may view, and what role may do with it.
std::pair<Table, Perms> ViewOf(Table t, std::string_view role);

// ---- definitions ----

// Checks and stores a definition (t.ID 0: a new one) with its audit entry; the stored
// definition back.
Result<Table> SaveDefinition(const core::Context& ctx, store::Q& db, const Actor& a, Table t);
// The names of the screens whose draft or published version shows the table.
Result<std::vector<std::string>> PagesShowing(const core::Context& ctx, store::Q& q, int64_t id);
// Deletes a table no screen shows, with all its rows, when confirm is its name.
kel::Err DeleteDefinition(const core::Context& ctx, store::Q& db, const Actor& a, int64_t id,
                          std::string_view confirm);

// ---- row actions: "delete", "restore", "approve", "revise" ----

struct ActionRequest {
  std::string Word;
  std::vector<int64_t> IDs;
  std::string Reason, Comment;  // trimmed
};
struct ActionResult {
  Table Visible;                                         // as the actor saw it
  std::vector<Row> Rows;                                 // the rows changed
  std::vector<std::pair<int64_t, std::string>> Skipped;  // id, why
};
// The request's own checks (row count, reason), before any table is read.
kel::Err CheckAction(const ActionRequest& q);
Result<ActionResult> ApplyAction(const core::Context& ctx, store::Q& db, const Actor& a,
                                 int64_t tableID, const ActionRequest& q);

// ---- saves ----

struct RowChange {
  int64_t ID = 0, Version = 0;
  RowMap Data;
  std::string Yours;  // the sent data as JSON text, shown back in a conflict
};
struct SaveRequest {
  std::vector<RowChange> Changes;
  std::vector<RowMap> Creates;
  bool AcceptWarnings = false;
  std::string Reason;  // trimmed
};
struct SaveResult {
  Table Visible;
  std::vector<Row> Rows;  // each changed row, then each added one
};
// The request's own checks (row count, each row changed once), before any table is read.
kel::Err CheckSave(const SaveRequest& q);
// Refusals: FORBIDDEN, NOT_IMPLEMENTED, VERSION_CONFLICT (details: the rows changed
// meanwhile), VALIDATION_FAILED (details: the problems), and CONFIRMATION_REQUIRED
// (details: the problems) for warnings saved without acceptWarnings and a reason.
Result<SaveResult> SaveRows(const core::Context& ctx, store::Q& db, const Actor& a, int64_t tableID,
                            const SaveRequest& q, const Env& env);

// ---- file import ----

inline constexpr size_t kMaxImportProblems = 500;

struct ImportRequest {
  std::string FileName, Mode, Reason;  // Reason trimmed
  bool DryRun = false;
};
struct ImportResult {
  std::vector<std::pair<std::string, std::string>> Matched;  // heading, column key
  std::vector<std::string> Unmatched;
  int64_t Created = 0, Updated = 0, Skipped = 0;
  std::vector<Problem> Problems;  // at most kMaxImportProblems
  bool DryRun = false, Saved = false;
};
// Matches the grid's headings (line 1) and lines to the table and stores them unless
// it is a dry run or a problem stands; refusals FORBIDDEN and NOT_IMPLEMENTED.
Result<ImportResult> ImportRows(const core::Context& ctx, store::Q& db, const Actor& a,
                                int64_t tableID, const Grid& grid, const ImportRequest& q,
                                const Env& env);

}  // namespace kel::records
