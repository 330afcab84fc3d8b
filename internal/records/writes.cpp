// Definition changes, row actions and saves: each checks, locks the definition row,
// writes and audits in one transaction.
#include "internal/records/writes.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>

#include "internal/core/core.hpp"
#include "internal/core/csv.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/model/errors.hpp"
#include "internal/records/internal.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::records {

// ---- cell forms and views ----

std::string CellText(const Value& v) {
  // Floats go through fmtNum because Printed would turn 1000000 into "1e+06". diffOf and
  // mergeValues compare cells by this text, so a new form here also changes what counts as an
  // edit.
  switch (v.kind) {
    case Value::Kind::Null:
      return "";
    case Value::Kind::Bool:
      return v.b ? "yes" : "no";
    case Value::Kind::Float:
      return fmtNum(v.f);
    default:
      return Printed(v);
  }
}

// Picks cells by the columns of the filtered table, so a key whose column is hidden or no longer
// defined does not get out. A column without a stored cell adds no key.
RowMap VisibleData(const RowMap& data, const Table& visible) {
  RowMap out;
  out.reserve(visible.Columns.size());
  for (const Column& c : visible.Columns)
    if (auto it = data.find(c.Key); it != data.end()) out.emplace(c.Key, it->second);
  return out;
}

// Expects a table already cut down to what the role may view, as ViewOf does; Editable can then
// never name a hidden column.
Perms PermsOf(const Table& visible, std::string_view role) {
  Perms p;
  const int rank = RoleRank(role);
  const bool edit = rank >= RoleRank(visible.EditRole());
  p.CanAdd = p.CanEdit = p.CanDelete = p.CanImport = edit;
  // Approval needs the table's option as well as the rank: with the option off, no role can
  // approve.
  p.CanApprove = visible.Opts.Approval && rank >= RoleRank(visible.ApproveRole());
  for (const Column& c : visible.Columns)
    if (visible.CanEdit(c, role)) p.Editable.push_back(c.Key);
  p.Role = std::string(role);
  return p;
}

// Columns are removed first and permissions worked out from what is left. The table is taken by
// value, so a caller that still needs the full one passes a copy, as SaveRows does, and
// ApplyAction moves its own in.
std::pair<Table, Perms> ViewOf(Table t, std::string_view role) {
  std::erase_if(t.Columns, [&](const Column& c) { return !c.CanView(role); });
  Perms p = PermsOf(t, role);
  return {std::move(t), std::move(p)};
}

namespace detail {

std::string jsonText(const std::function<void(core::JsonWriter&)>& fn) {
  std::string out;
  core::JsonWriter j(out);
  fn(j);
  return out;
}

// Counts characters by stepping over each decoded rune, so "äöü" is 3 and not 6. The limits on
// descriptions and reasons are meant in characters.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(core::DecodeRune(s, i).len);
  return n;
}

// The details argument is ready JSON text, such as the list of problems or conflicts that goes
// with the message.
kel::Err refusal(std::string code, std::string message, std::string field, std::string details) {
  return kel::Err::Of(
      core::Error(std::move(code), std::move(message), std::move(field), std::move(details)));
}

// The entity id is the table's even when rows were acted on; ApplyAction puts the row ids in the
// details. Detail values are JSON texts, which is why callers pass strings through jsonText to get
// them quoted and escaped.
kel::Err audit(const core::Context& ctx, store::Q& q, const Actor& a, std::string_view action,
               std::string_view entity, int64_t tableID, store::AuditDetails details) {
  return store::AppendAudit(ctx, q,
                            {.UserID = a.ID,
                             .Username = a.Username,
                             .Action = std::string(action),
                             .Entity = std::string(entity),
                             .EntityID = std::to_string(tableID),
                             .Details = std::move(details)});
}

// SaveRows calls this before any merging, so Compute meets an empty formula function only when the
// table has no computed column.
kel::Err noFormulas(const Table& full, const Env& env) {
  if (env.formula) return {};
  for (const Column& c : full.Columns)
    if (!c.Formula.empty())
      return refusal("NOT_IMPLEMENTED", "Computed columns are not available in this build.");
  return {};
}

// Takes the row by value because it swaps in the filtered data before writing; the caller's row
// keeps its hidden cells.
void writeRow(core::JsonWriter& j, Row row, const Table& vis) {
  row.Data = VisibleData(row.Data, vis);
  WriteJSON(j, row);
}

Changes diffOf(const RowMap& before, const RowMap& after) {
  Changes diff;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    // A cell missing before counts as null, and both print as empty text, so filling a missing
    // cell with null is no change.
    const Value old = it == before.end() ? Value::Null() : it->second;
    if (CellText(old) != CellText(v)) diff[k] = {old, v};
  }
  return diff;
}

}  // namespace detail

using namespace detail;

namespace {

std::string tableJSON(const Table& t) {
  return jsonText([&](core::JsonWriter& j) { WriteJSON(j, t); });
}

std::string problemsJSON(const std::vector<Problem>& ps) {
  return jsonText([&](core::JsonWriter& j) { WriteJSON(j, ps); });
}

// Shared by row actions and saves. Both refusal messages spell the number out, so they must change
// along with it.
constexpr size_t kMaxBatch = 5000;

}  // namespace

// ---- definitions ----

Result<Table> SaveDefinition(const core::Context& ctx, store::Q& db, const Actor& a, Table t) {
  // Trimmed before the check and the save, so the stored name has no outer spaces.
  // DeleteDefinition later compares the typed name with it exactly.
  t.Name = std::string(core::TrimSpace(t.Name));
  std::vector<Problem> problems = CheckDefinition(t);
  if (runes(t.Description) > 1000)
    problems.push_back(Problem{0, 0, "description", "definition",
                               "The description can be at most 1,000 characters.", "error"});
  // The first problem supplies the message and field, and the details carry the full list.
  if (!problems.empty())
    return refusal("VALIDATION_FAILED", problems[0].Message, problems[0].Field,
                   problemsJSON(problems));
  // Decided before the transaction because the lambda sets t.ID; testing the id afterwards would
  // audit a create as an update.
  const bool create = t.ID == 0;
  const core::Context actx = store::WithAuditUser(ctx, a.ID);
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    std::optional<std::string> before;
    // Reading the old definition with the lock keeps the audited "before" true to what this save
    // replaces. An id that no longer loads ends the save here.
    if (!create) {
      auto old = GetTable(ctx, tx, t.ID, true);
      if (!old) return old.err();
      before = tableJSON(*old);
    }
    auto id = SaveTable(ctx, tx, t);
    if (!id) return id.err();
    t.ID = *id;
    return store::Audit(actx, tx, a.Username, create ? "create" : "update", "record_table", t.ID,
                        before, tableJSON(t));
  });
  if (e) return e;
  // Read again after the transaction, so the caller gets the definition as stored and not as sent.
  return GetTable(ctx, db, t.ID, false);
}

Result<std::vector<std::string>> PagesShowing(const core::Context& ctx, store::Q& q, int64_t id) {
  // Searches at any depth for a record table component bound to this id. The id goes in as a
  // jsonpath variable through a query parameter and is not pasted into the text.
  constexpr std::string_view kPath =
      "'$.** ? (@.type == \"data.recordTable\" && @.props.tableId == $id)'";
  // Looks at the draft and at the published version, since either may show the table while the
  // other does not. The left join keeps pages that were never published, whose document is then
  // null.
  const std::string sql =
      "SELECT DISTINCT p.name FROM pages p LEFT JOIN page_versions v ON v.page_id = p.id AND "
      "v.version = p.published_version WHERE jsonb_path_exists(p.draft, " +
      std::string(kPath) +
      ", jsonb_build_object('id', $1::bigint)) OR (v.document IS NOT NULL AND "
      "jsonb_path_exists(v.document, " +
      std::string(kPath) + ", jsonb_build_object('id', $1::bigint))) ORDER BY p.name";
  auto rows = q.Query(ctx, sql, {id});
  if (!rows) return rows.err();
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string name;
    if (kel::Err e = rows->Scan(name)) return e;
    out.push_back(std::move(name));
  }
  // Asked after the loop so that a read that broke off is not taken for a complete list;
  // DeleteDefinition relies on an empty list meaning that no page shows the table.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

kel::Err DeleteDefinition(const core::Context& ctx, store::Q& db, const Actor& a, int64_t id,
                          std::string_view confirm) {
  auto t = GetTable(ctx, db, id, false);
  if (!t) return t.err();
  auto pages = PagesShowing(ctx, db, id);
  if (!pages) return pages.err();
  // Refused before the name is even compared. The message joins the page names for reading, and
  // the details hold the same names as a JSON array.
  if (!pages->empty()) {
    std::string names;
    for (const std::string& n : *pages) names += (names.empty() ? "" : ", ") + n;
    return refusal("REFERENCES_EXIST",
                   "Screens show this table: " + names + ". Remove it from them first.", "",
                   jsonText([&](core::JsonWriter& j) {
                     j.BeginArray();
                     for (const std::string& n : *pages) j.String(n);
                     j.EndArray();
                   }));
  }
  if (confirm != t->Name)
    return refusal("CONFIRMATION_REQUIRED", "Type the table's name to delete it with all its rows.",
                   "confirm");
  const core::Context actx = store::WithAuditUser(ctx, a.ID);
  // The delete and its audit entry share one transaction, so neither is kept without the other.
  // The entry holds the definition as it was read above, with nothing as its "after".
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err de = DeleteTable(ctx, tx, id)) return de;
    return store::Audit(actx, tx, a.Username, "delete", "record_table", id, tableJSON(*t),
                        std::nullopt);
  });
}

// ---- row actions ----

kel::Err CheckAction(const ActionRequest& q) {
  if (q.IDs.empty() || q.IDs.size() > kMaxBatch)
    return model::Invalid("ids", "Choose between 1 and 5,000 rows.");
  // Only these two words need a reason; approve carries an optional comment instead, and restore
  // needs neither.
  if ((q.Word == "delete" || q.Word == "revise") && runes(q.Reason) < 3)
    return model::Invalid("reason", "Say why (at least 3 characters); it is kept in the history.");
  return {};
}

Result<ActionResult> ApplyAction(const core::Context& ctx, store::Q& db, const Actor& a,
                                 int64_t tableID, const ActionRequest& q) {
  if (kel::Err e = CheckAction(q)) return e;
  const std::string_view word = q.Word;
  ActionResult out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Loaded with the lock, so the permissions worked out next belong to a definition that cannot
    // change before the action is done.
    auto t = GetTable(ctx, tx, tableID, true);
    if (!t) return t.err();
    auto [vis, p] = ViewOf(std::move(*t), a.Role);
    out.Visible = std::move(vis);
    // Approving has a right of its own, so a role may be able to approve without being able to
    // edit, or the other way round.
    if (word == "approve" ? !p.CanApprove : !p.CanEdit)
      return refusal("FORBIDDEN", word == "approve" ? "Your role cannot approve rows of this table."
                                                    : "Your role cannot change this table.");
    auto rows = GetRows(ctx, tx, tableID, q.IDs, true);
    if (!rows) return rows.err();
    std::set<int64_t> seen;
    for (int64_t id : q.IDs) {
      // The first mention of an id is acted on and a repeat is only reported: ids 4, 4 give one
      // changed row and one skip.
      if (!seen.insert(id).second) {
        out.Skipped.emplace_back(id, "listed twice");
        continue;
      }
      auto it = rows->find(id);
      if (it == rows->end()) {
        out.Skipped.emplace_back(id, "not found");
        continue;
      }
      const Row& row = it->second;
      const bool del = row.DeletedAt.has_value(), approved = row.Status == "approved";
      std::string skip;
      Action act{};
      StateArgs args{a.Username, "", ""};
      if (word == "delete") {
        // Deletion is tested first, so a row both deleted and approved is reported as already
        // deleted.
        skip = del ? "already deleted" : approved ? "approved rows are kept; revise instead" : "";
        act = Action::Delete;
        args.text = q.Reason;
      } else if (word == "restore") {
        skip = del ? "" : "not deleted";
        act = Action::Restore;
      } else if (word == "approve") {
        skip = del || approved ? "already approved or deleted" : "";
        act = Action::Approve;
        args.role = a.Role;
        args.text = q.Comment;
      } else {
        skip = approved ? "" : "not approved";
        act = Action::Revise;
      }
      // A row in the wrong state is skipped with its cause and the others go on. A failing write
      // below returns an error instead and ends the whole action.
      if (!skip.empty()) {
        out.Skipped.emplace_back(id, skip);
        continue;
      }
      auto done = SetState(ctx, tx, id, act, args);
      if (!done) return done.err();
      // History takes the revision that SetState returned, so the entry matches the row as it
      // stands after the action.
      if (kel::Err he = AddHistory(ctx, tx, tableID, id, done->Revision, a.Username, word,
                                   word == "approve" ? q.Comment : q.Reason, {}))
        return he;
      out.Rows.push_back(std::move(*done));
    }
    // With each row skipped nothing was written, so there is nothing to audit; the caller still
    // gets the list of skips.
    if (out.Rows.empty()) return {};
    return audit(ctx, tx, a, word, "record_row", tableID,
                 {{"rows", jsonText([&](core::JsonWriter& j) {
                     j.BeginArray();
                     for (const Row& c : out.Rows) j.Int(c.ID);
                     j.EndArray();
                   })},
                  {"reason", jsonText([&](core::JsonWriter& j) { j.String(q.Reason); })},
                  {"comment", jsonText([&](core::JsonWriter& j) { j.String(q.Comment); })}});
  });
  if (e) return e;
  return out;
}

// ---- saves ----

namespace {

// The problems of one request, at most one per row id and field from the row checks.
struct problemList {
  std::vector<Problem> list;
  bool has(int64_t row, const std::string& field) const {
    for (const Problem& p : list)
      if (p.RowID == row && p.Field == field) return true;
    return false;
  }
  // Keeps the first problem per row and field. A cell that failed coercion is not reported again
  // by the row checks, and a value of 95 that breaks both a maximum and a rule shows only the
  // maximum.
  void addChecked(Problem p, int64_t row, int line) {
    if (has(row, p.Field)) return;
    p.RowID = row;
    p.Line = line;
    list.push_back(std::move(p));
  }
  void add(int64_t row, int line, std::string field, std::string code, std::string msg) {
    list.push_back(Problem{row, line, std::move(field), std::move(code), std::move(msg), "error"});
  }
  // Whatever is not marked "warning" counts as an error, so an unknown severity blocks the save.
  const Problem* firstError() const {
    for (const Problem& p : list)
      if (p.Severity != "warning") return &p;
    return nullptr;
  }
};

// Largest number per column key over the cells that read as numbers.
void feedLargest(std::map<std::string, double>& next, const RowMap& row) {
  for (const auto& [k, v] : row)
    if (auto n = num(v)) {
      // A new entry starts at 0, so a column holding only negative numbers stays at 0 and its next
      // number is 1.
      double& cur = next[k];
      if (*n > cur) cur = *n;
    }
}

// The sent values merged over the stored ones: editable columns coerced, others only
// when unchanged; computed columns are worked out last.
RowMap mergeValues(const Table& full, const std::set<std::string>& editable, const RowMap& sent,
                   const RowMap* stored, const Env& env, int line, int64_t rowID,
                   std::vector<Problem>& problems) {
  // An edit starts from the full stored row, so cells that were not sent, hidden ones included,
  // survive the save.
  RowMap out = stored ? *stored : RowMap{};
  for (const auto& [key, v] : sent) {
    const Column* c = full.Col(key);
    // Unknown keys and values sent for computed columns are dropped without a problem, since a
    // client may send back a whole row as it received it.
    if (!c || !c->Formula.empty()) continue;
    if (editable.contains(key)) {
      // A value that cannot be coerced leaves the old cell in place and records a problem, so the
      // remaining cells are still checked and reported in one go.
      Coerced got = Coerce(v, env.zone, *c);
      if (!got.code.empty()) {
        problems.push_back(Problem{rowID, line, key, got.code, got.message, "error"});
        continue;
      }
      out[key] = std::move(got.value);
      continue;
    }
    // Sending a locked column back as it was is allowed, compared by its text. A new row has
    // nothing to compare with, so any value sent for such a column is forbidden.
    if (stored) {
      auto it = stored->find(key);
      const std::string old = it == stored->end() ? "" : CellText(it->second);
      if (old == CellText(v)) continue;
    }
    problems.push_back(Problem{rowID, line, key, "forbidden",
                               "You do not have permission to edit " + c->Name() + ".", "error"});
  }
  // Runs after the merge so that formulas read the new inputs; the row checks that follow then see
  // fresh results.
  Compute(out, full, env.formula);
  return out;
}

}  // namespace

kel::Err CheckSave(const SaveRequest& q) {
  const size_t n = q.Changes.size() + q.Creates.size();
  if (n == 0) return model::Invalid("changes", "Nothing to save.");
  if (n > kMaxBatch) return model::Invalid("changes", "Save at most 5,000 rows at a time.");
  // Each change is checked against the row as read before the save, so a second change
  // of one row would pass its version check and overwrite the first.
  std::map<int64_t, size_t> firstChange;
  // try_emplace keeps the first index. If changes 0 and 2 both name row 7, the problem sits on
  // changes[2].id and points back to changes[0].
  for (size_t i = 0; i < q.Changes.size(); ++i)
    if (auto [first, fresh] = firstChange.try_emplace(q.Changes[i].ID, i); !fresh)
      return model::Invalid(fmt::format("changes[{}].id", i),
                            fmt::format("Row {} is already changed at changes[{}] in this save.",
                                        q.Changes[i].ID, first->second));
  return {};
}

Result<SaveResult> SaveRows(const core::Context& ctx, store::Q& db, const Actor& a, int64_t tableID,
                            const SaveRequest& q, const Env& env) {
  if (kel::Err e = CheckSave(q)) return e;
  SaveResult out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // The lock makes saves to one table take turns. The row limit, the next numbers and the
    // duplicate check all rest on the rows read below, which another save could otherwise change
    // meanwhile.
    auto full = GetTable(ctx, tx, tableID, true);
    if (!full) return full.err();
    // The full table is kept beside the view: checks, defaults and formulas need hidden columns
    // too, while permissions and output go by what the role may see.
    auto [vis, perms] = ViewOf(*full, a.Role);
    out.Visible = std::move(vis);
    if (!perms.CanEdit) return refusal("FORBIDDEN", "Your role cannot change this table.");
    if (kel::Err fe = noFormulas(*full, env)) return fe;
    problemList problems;
    auto live = Rows(ctx, tx, tableID, false);
    if (!live) return live.err();
    // Counts the rows sent as creates on top of the live ones, so a batch that would pass the
    // limit is refused whole and not filled up to it.
    if (static_cast<int64_t>(live->size() + q.Creates.size()) > kMaxTableRows) {
      problems.add(0, 0, "", "limit", "A record table holds at most 50000 rows.");
      return refusal("VALIDATION_FAILED", problems.list[0].Message, problems.list[0].Field,
                     problemsJSON(problems.list));
    }
    std::map<std::string, double> next;
    std::map<int64_t, RowMap> stored;
    for (const Row& row : *live) {
      feedLargest(next, row.Data);
      stored.emplace(row.ID, row.Data);
    }
    std::vector<int64_t> ids;
    for (const RowChange& c : q.Changes) ids.push_back(c.ID);
    // The edits below keep pointers into this map, so it must stay alive and unchanged until they
    // are written.
    auto current = GetRows(ctx, tx, tableID, ids, true);
    if (!current) return current.err();
    const std::set<std::string> editable(perms.Editable.begin(), perms.Editable.end());

    std::string conflicts;  // JSON list entries
    std::map<int64_t, RowMap> batch;
    std::vector<std::pair<const Row*, RowMap>> edits;
    for (const RowChange& c : q.Changes) {
      auto it = current->find(c.ID);
      if (it == current->end() || it->second.DeletedAt) {
        problems.add(c.ID, 0, "", "missing", fmt::format("Row {} was deleted.", c.ID));
        continue;
      }
      const Row& row = it->second;
      // The client's version must equal the stored one. On a mismatch the entry pairs the current
      // row, cut to visible columns, with the client's own values, which are inserted as raw JSON
      // and so must already be valid.
      if (c.Version != row.Version) {
        conflicts += (conflicts.empty() ? "" : ",") + jsonText([&](core::JsonWriter& j) {
                       j.BeginObject().Field("id", c.ID).Key("current");
                       writeRow(j, row, out.Visible);
                       j.Key("yours").Raw(c.Yours).EndObject();
                     });
        continue;
      }
      if (row.Status == "approved") {
        problems.add(
            c.ID, 0, "", "locked",
            fmt::format("Row {} is approved and locked: revise it first, with a reason.", c.ID));
        continue;
      }
      std::vector<Problem> merged;
      RowMap data = mergeValues(*full, editable, c.Data, &row.Data, env, 0, c.ID, merged);
      for (Problem& p : merged) problems.list.push_back(std::move(p));
      // Comes after the coercion problems were added, because addChecked drops a finding for a
      // field that already has one.
      for (Problem& p : CheckRow(data, *full)) problems.addChecked(std::move(p), c.ID, 0);
      batch[c.ID] = data;
      edits.emplace_back(&row, std::move(data));
    }
    std::vector<RowMap> adds;
    // Read once, so all rows created in one save share the same "now" and "today".
    const core::WallTime now = core::RealClock().Now();
    for (size_t i = 0; i < q.Creates.size(); ++i) {
      const int line = static_cast<int>(i + 1);
      // New rows have no id yet, so they get the negative of their line: the third create is -3.
      // That keeps them apart from stored rows in the problems and in the batch.
      const int64_t rowID = -static_cast<int64_t>(line);
      std::vector<Problem> merged;
      RowMap data = mergeValues(*full, editable, q.Creates[i], nullptr, env, line, rowID, merged);
      for (Problem& p : merged) problems.list.push_back(std::move(p));
      // Defaults come after the merge, so they fill only what was not sent.
      Defaults(data, a.Username, now, env.zone, next, *full);
      // Feeds the new numbers back before the next create. With 41 as the largest so far, two new
      // rows get 42 and 43 and not 42 twice.
      feedLargest(next, data);
      // mergeValues computed before the defaults were in, so formulas that use a defaulted cell
      // have to be worked out again.
      Compute(data, *full, env.formula);
      for (Problem& p : CheckRow(data, *full)) problems.addChecked(std::move(p), rowID, line);
      batch[rowID] = data;
      adds.push_back(std::move(data));
    }
    // Needs the complete batch, because two rows of one save can clash with each other as well as
    // with stored rows.
    for (Problem& p : Duplicates(batch, stored, *full)) problems.list.push_back(p);
    // Conflicts are answered before problems: the user must first choose which values to keep, and
    // conflicting rows were left out of the checks above.
    if (!conflicts.empty())
      return refusal("VERSION_CONFLICT",
                     "Someone else changed these rows after you opened them. Choose which values "
                     "to keep.",
                     "", "[" + conflicts + "]");
    if (const Problem* first = problems.firstError())
      return refusal("VALIDATION_FAILED", first->Message, first->Field,
                     problemsJSON(problems.list));
    // Only warnings are left here. They pass when the request accepts them and also gives a
    // reason; one without the other is refused.
    if (!problems.list.empty() && (!q.AcceptWarnings || q.Reason.empty()))
      return refusal("CONFIRMATION_REQUIRED",
                     "Some values are outside the usual limits. Give a reason to save them anyway.",
                     "", problemsJSON(problems.list));

    for (auto& [row, data] : edits) {
      const Changes diff = diffOf(row->Data, data);
      // A row whose cells all print as before is returned as it stands, without a new revision or
      // history entry.
      if (diff.empty()) {
        out.Rows.push_back(*row);
        continue;
      }
      // Writing starts only here, after each row of the request has passed, so a refusal above has
      // changed nothing.
      auto up = UpdateRow(ctx, tx, row->ID, data, a.Username);
      if (!up) return up.err();
      if (kel::Err he = AddHistory(ctx, tx, tableID, row->ID, up->Revision, a.Username, "update",
                                   q.Reason, diff))
        return he;
      out.Rows.push_back(std::move(*up));
    }
    for (const RowMap& data : adds) {
      auto ins = InsertRow(ctx, tx, tableID, data, a.Username);
      if (!ins) return ins.err();
      if (kel::Err he =
              AddHistory(ctx, tx, tableID, ins->ID, 0, a.Username, "create", q.Reason, {}))
        return he;
      out.Rows.push_back(std::move(*ins));
    }
    return audit(ctx, tx, a, "update", "record_table", tableID,
                 {{"changed", std::to_string(edits.size())},
                  {"added", std::to_string(adds.size())},
                  {"reason", jsonText([&](core::JsonWriter& j) { j.String(q.Reason); })}});
  });
  if (e) return e;
  return out;
}

}  // namespace kel::records
