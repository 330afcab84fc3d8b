// The record store: one data-access function per statement over store::Q, so each runs
// on the pool or inside the caller's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/records/table.hpp"
#include "internal/records/values.hpp"
#include "internal/store/db.hpp"

namespace kel::records {

struct Row {
  int64_t ID = 0;
  RowMap Data;
  std::string Status;
  int Revision = 0, Version = 0;
  core::WallTime CreatedAt{};
  std::string CreatedBy;
  core::WallTime UpdatedAt{};
  std::string UpdatedBy;
  std::optional<core::WallTime> ApprovedAt;
  std::string ApprovedBy, ApprovedRole, ApproveComment;
  std::optional<core::WallTime> DeletedAt;
  std::string DeletedBy, DeleteReason;
};

struct Change {
  core::WallTime TS{};
  std::string Username, Action, Field;
  Value Old, New;
  std::string Reason;
  int Revision = 0;
};

// The row states an action may move a row through; each maps to one fixed SET fragment.
enum class Action { Approve, Revise, Delete, Restore };
struct StateArgs {
  std::string user, role, text;  // role: approve only; text: the comment or the reason
};

inline constexpr int kMaxRows = 50001;
inline constexpr int kMaxHistory = 1000;

Result<Table> GetTable(const core::Context& ctx, store::Q& q, int64_t id, bool forUpdate);
Result<std::pair<std::vector<Table>, std::map<int64_t, int64_t>>> ListTables(
    const core::Context& ctx, store::Q& q);
Result<int64_t> SaveTable(const core::Context& ctx, store::Q& q, const Table& t);
kel::Err DeleteTable(const core::Context& ctx, store::Q& q, int64_t id);

Result<std::vector<Row>> Rows(const core::Context& ctx, store::Q& q, int64_t table,
                              bool includeDeleted);
// Of each live row its id, status and the named cells, in id order: what a file import
// matches against. The server picks the cells out of the data, so the rest of it never
// travels; a cell the row lacks is missing from Data.
struct RowData {
  int64_t ID = 0;
  std::string Status;
  RowMap Data;
};
// afterRow, when given, is handed each row as it is read, while the server sends the
// next: the caller's own work fills the wait.
Result<std::vector<RowData>> LiveRowData(const core::Context& ctx, store::Tx& tx, int64_t table,
                                         const std::vector<std::string>& cells,
                                         const std::function<void(const RowData&)>& afterRow = {});
// The whole stored data (its JSON text) of the table's rows among ids, by id.
Result<std::unordered_map<int64_t, std::string>> RowTexts(const core::Context& ctx, store::Q& q,
                                                          int64_t table,
                                                          const std::vector<int64_t>& ids);
Result<std::map<int64_t, Row>> GetRows(const core::Context& ctx, store::Q& q, int64_t table,
                                       const std::vector<int64_t>& ids, bool forUpdate);
Result<Row> InsertRow(const core::Context& ctx, store::Q& q, int64_t table, const RowMap& data,
                      std::string_view user);
Result<Row> UpdateRow(const core::Context& ctx, store::Q& q, int64_t row, const RowMap& data,
                      std::string_view user);
Result<Row> SetState(const core::Context& ctx, store::Q& q, int64_t row, Action a,
                     const StateArgs& args);

using Changes = std::map<std::string, std::pair<Value, Value>>;
kel::Err AddHistory(const core::Context& ctx, store::Q& q, int64_t table, int64_t row, int revision,
                    std::string_view user, std::string_view action, std::string_view reason,
                    const Changes& changes);
Result<std::vector<Change>> History(const core::Context& ctx, store::Q& q, int64_t table,
                                    int64_t row);

// Stored row data: numbers kept as their text, then normalised (int64, else float, else
// the number text). A missing object gives an empty map.
Result<RowMap> DecodeRow(std::string_view json);
// Adds the cells of a row's JSON text that out does not hold yet.
kel::Err FillRow(std::string_view json, RowMap& out);

void WriteJSON(core::JsonWriter& w, const Row& r);
void WriteJSON(core::JsonWriter& w, const Change& c);

}  // namespace kel::records
