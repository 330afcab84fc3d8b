// Report definition, run, signature and reset changes with their audit entries.
#include "internal/reports/changes.hpp"

#include <set>

#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/model/errors.hpp"
#include "internal/model/text.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"
#include "internal/tablelog/clear.hpp"

namespace kel::reports {

namespace {

// Definition changes and resets open one transaction and write their audit entry through the same
// handle, so an entry that cannot be written takes the change back with it. Signing passes its
// entry as a callback that the runner calls with a handle of its own. A requested run works the
// other way round: the runner stores it first and the entry follows, its own failure ignored. A
// reset moves from what can be rolled back to what cannot: rows in the transaction, then files,
// then the logged data table by table.
constexpr auto kMaxRun = std::chrono::seconds(8'035'200);  // 93 days

// Writes the entry of one report definition. The user's ID travels in the context and the name as
// an argument. before is absent for a creation and after for a removal. The kind is fixed to
// "report", so signatures and resets build their entries themselves.
kel::Err audit(const core::Context& ctx, store::Q& q, const Actor& by, std::string_view action,
               int64_t id, const std::optional<std::string>& before,
               const std::optional<std::string>& after, const core::Clock& clock) {
  return store::Audit(store::WithAuditUser(ctx, by.ID), q, by.Username, action, "report", id,
                      before, after, clock);
}

// 42P01 is PostgreSQL's SQLSTATE for a table that does not exist.
bool undefinedTable(const kel::Err& e) { return store::SQLState(e) == "42P01"; }

// An empty ID list stands for every report, so Data with no IDs passes and Data with the IDs {5}
// is refused under the field "data". The count and the reset both ask this before they touch the
// database.
kel::Err checkScope(const ResetScope& scope) {
  if (scope.Data && !scope.IDs.empty())
    return model::Invalid("data", "Logged data is cleared only together with every report.");
  return {};
}

// The number of data tables and the rows their storage tables hold; a table without
// storage counts no rows.
kel::Err countLogged(const core::Context& ctx, store::Q& q, ResetCounts& out) {
  auto tables = store::ListDataTables(ctx, q);
  if (!tables) return tables.err();
  for (const auto& t : *tables) {
    // A table name cannot be a bound parameter, so it goes into the SQL text quoted; a name that
    // cannot be quoted ends the count.
    auto name = store::QuoteIdent("data", t.Name);
    if (!name) return name.err();
    int64_t n = 0;
    kel::Err e = q.QueryRow(ctx, "SELECT count(*) FROM " + *name).Scan(n);
    // Must come before the general error test, or one table without storage would fail the whole
    // count.
    if (undefinedTable(e)) continue;
    if (e) return e;
    out.Rows += n;
  }
  // Taken from the list, not from the loop: of three tables with one lacking storage, Tables is 3
  // and Rows covers the other two.
  out.Tables = static_cast<int64_t>(tables->size());
  return {};
}

}  // namespace

// ---- definitions ----

kel::Result<Report> SaveReport(const core::Context& ctx, store::Q& db, const Actor& by, Report rep,
                               const core::Clock& clock) {
  // Validate answers with a field and a message, both empty when the report passes. A refused
  // report never opens a transaction.
  if (auto [field, message] = rep.Validate(); !field.empty() || !message.empty())
    return model::Invalid(field, message);
  const int64_t id = rep.ID;
  Report saved;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    std::optional<std::string> before;
    if (id != 0) {
      // Read before Save overwrites it, as the entry needs the old state. An ID that no report has
      // ends here, with nothing written.
      auto old = Get(ctx, tx, id);
      if (!old) return old.err();
      before = ToJSON(*old);
    }
    auto newID = Save(ctx, tx, rep);
    if (!newID) return newID.err();
    // Read back so that the entry and the caller both get the definition as it is stored, not as
    // it was sent.
    auto after = Get(ctx, tx, *newID);
    if (!after) return after.err();
    saved = std::move(*after);
    return audit(ctx, tx, by, id == 0 ? "create" : "update", *newID, before, ToJSON(saved), clock);
  });
  if (e) return e;
  return saved;
}

// The definition is read first because nothing is left for the entry's before once Delete has run.
// A missing report ends with the error of Get.
kel::Err RemoveReport(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                      const core::Clock& clock) {
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto old = Get(ctx, tx, id);
    if (!old) return old.err();
    if (kel::Err err = Delete(ctx, tx, id)) return err;
    return audit(ctx, tx, by, "delete", id, ToJSON(*old), std::nullopt, clock);
  });
}

kel::Result<Report> AddNumbered(const core::Context& ctx, store::Q& db, const Actor& by, Report rep,
                                const core::Clock& clock) {
  // A report copied from a stored one still carries its ID; without this, Save would be handed
  // that ID instead of the 0 of a new report.
  rep.ID = 0;
  Report saved;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto all = List(ctx, tx);
    if (!all) return all.err();
    // Holds the names in lower case, so the lookup below has to lower its candidate too.
    std::set<std::string, std::less<>> taken;
    for (const Report& r : *all) taken.insert(model::ToLower(r.Name));
    const std::string base = rep.Name;
    for (int n = 2; taken.count(model::ToLower(rep.Name)); ++n)
      rep.Name = base + " " + std::to_string(n);
    auto id = Save(ctx, tx, rep);
    if (!id) return id.err();
    auto got = Get(ctx, tx, *id);
    if (!got) return got.err();
    saved = std::move(*got);
    return audit(ctx, tx, by, "create", *id, std::nullopt, ToJSON(saved), clock);
  });
  if (e) return e;
  return saved;
}

// ---- runs ----

std::pair<Run, kel::Err> RunRequested(const core::Context& ctx, store::Q& db, Runner& runner,
                                      const Actor& by, const Report& rep,
                                      std::optional<WallTime> from, std::optional<WallTime> to,
                                      std::optional<std::string> inputs, const core::Clock& clock) {
  // Shifts is an optional callback; without it the list is empty. The same list serves to find the
  // period and to make the run.
  const std::vector<ShiftDef> shifts = runner.Shifts ? runner.Shifts(ctx) : std::vector<ShiftDef>{};
  const WallTime start = from ? *from : Previous(clock.Now(), runner.Loc, shifts, rep).first;
  std::pair<Run, kel::Err> made;
  if (to) {
    // start may be the one derived from the clock, so an end given without a beginning is checked
    // too. Exactly 93 days pass.
    if (*to <= start || *to - start > kMaxRun)
      return {Run{},
              model::Invalid("to", "The end must be after the start, at most 93 days later")};
    made = runner.GenerateRangeWith(ctx, start, *to, std::move(inputs), rep, shifts);
  } else {
    // Without an end only the start is handed on, and the runner settles the period itself.
    made = runner.GenerateWith(ctx, start, std::move(inputs), rep, shifts);
  }
  const auto& [run, err] = made;
  // No entry for a run that has no ID, one marked Kept or a Signed refusal. A run that failed
  // otherwise but has an ID is still audited.
  if (run.ID == 0 || run.Kept || kel::Is(err, Signed())) return made;
  store::AuditEvent ev{
      by.ID, by.Username, "run", "report", std::to_string(rep.ID), store::AuditDetails{}};
  // Details holds JSON text under each key, so times are quoted while the run ID goes in as a bare
  // number.
  ev.Details->emplace("from", core::Quote(core::FormatTime(run.PeriodStart)));
  ev.Details->emplace("to", core::Quote(core::FormatTime(run.PeriodEnd)));
  ev.Details->emplace("runId", std::to_string(run.ID));
  // The run is stored: an entry that fails does not undo it.
  (void)store::AppendAudit(ctx, db, ev, clock);
  return made;
}

// The meaning must match exactly, so "approved" is refused. An empty reason passes.
kel::Err CheckSignature(std::string_view meaning, std::string_view reason) {
  if (meaning != "Prepared" && meaning != "Reviewed" && meaning != "Approved")
    return model::Invalid("meaning",
                          "Say what the signature means: Prepared, Reviewed or Approved");
  if (reason.size() > 500) return model::Invalid("reason", "A reason of up to 500 characters");
  return {};
}

kel::Result<Signature> SignRun(const core::Context& ctx, store::Q& db, Runner& runner,
                               const Actor& by, int64_t runID, std::string_view meaning,
                               std::string_view reason, const core::Clock& clock) {
  if (kel::Err e = CheckSignature(meaning, reason)) return e;
  auto run = GetRun(ctx, db, runID);
  if (!run) return run.err();
  // A run without a file cannot be signed and is reported like a missing one.
  if (run->File.empty()) return core::E("NOT_FOUND", "This run has no file.");
  auto rep = Get(ctx, db, run->ReportID);
  if (!rep) return rep.err();
  const std::vector<ShiftDef> shifts = runner.Shifts ? runner.Shifts(ctx) : std::vector<ShiftDef>{};
  return runner.Sign(ctx, by.Username, meaning, reason, *rep, *run, shifts,
                     [&](store::Q& tx, const Signature& s) -> kel::Err {
                       // The signature itself is the after of the entry. It is filed under the
                       // run's ID as "report_run", and an error returned here goes back to Sign.
                       std::string after;
                       core::JsonWriter j(after);
                       WriteJSON(j, s);
                       return store::Audit(store::WithAuditUser(ctx, by.ID), tx, by.Username,
                                           "sign", "report_run", run->ID, std::nullopt, after,
                                           clock);
                     });
}

// ---- reset ----

kel::Result<ResetCounts> CountReset(const core::Context& ctx, store::Q& db,
                                    const ResetScope& scope) {
  if (kel::Err e = checkScope(scope)) return e;
  const bool all = scope.IDs.empty();
  int64_t runs = 0, copies = 0;
  // $1 is true for every report and then the ID array has no say. For the IDs {4, 9} only the runs
  // of those two count and the saved copies are 0, as the reset leaves copies alone then.
  kel::Err e = db.QueryRow(ctx,
                           "SELECT (SELECT count(*) FROM report_runs WHERE $1 OR report_id "
                           "= ANY($2)), CASE WHEN $1 THEN (SELECT count(*) FROM "
                           "report_documents) ELSE 0 END",
                           {all, scope.IDs})
                   .Scan(runs, copies);
  if (e) return e;
  ResetCounts out;
  out.Deleted = runs + copies;
  if (scope.Data)
    if (kel::Err le = countLogged(ctx, db, out)) return le;
  return out;
}

kel::Result<ResetCounts> ResetRuns(const core::Context& ctx, store::Q& db, const Actor& by,
                                   const std::string& dir, const ResetScope& scope,
                                   const core::Clock& clock) {
  if (kel::Err e = checkScope(scope)) return e;
  const bool all = scope.IDs.empty();
  int64_t deleted = 0, copies = 0;
  std::vector<std::string> files;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto cleared = ClearRuns(ctx, tx, dir, scope.IDs);
    if (!cleared) return cleared.err();
    deleted = cleared->first;
    // The file names leave the transaction with the lambda, as the files may go only after it has
    // committed.
    files = std::move(cleared->second);
    if (all) {
      auto res = tx.Exec(ctx, "DELETE FROM report_documents", {});
      if (!res) return res.err();
      copies = res->rowsAffected;
    }
    std::string idList;
    {
      // The writer has a block of its own, so it has ended before idList is read. A reset of every
      // report records an empty array here and is told apart by its scope.
      core::JsonWriter j(idList);
      j.BeginArray();
      for (int64_t i : scope.IDs) j.Int(i);
      j.EndArray();
    }
    store::AuditEvent ev{by.ID, by.Username, "reset", "report_runs", "", store::AuditDetails{}};
    ev.Details->emplace("scope", all ? "\"all\"" : "\"chosen\"");
    ev.Details->emplace("reportIds", idList);
    ev.Details->emplace("deleted", std::to_string(deleted));
    ev.Details->emplace("savedCopies", std::to_string(copies));
    return store::AppendAudit(ctx, tx, ev, clock);
  });
  if (e) return e;
  // Only now, after the commit: had the files gone earlier and the transaction rolled back, the
  // runs still stored would have lost their files.
  RemoveFiles(files);
  ResetCounts out;
  out.Deleted = deleted + copies;
  // From here on an error no longer undoes anything: the runs are already deleted and audited, and
  // tables cleared before the failing one stay cleared.
  if (!scope.Data) return out;
  auto list = store::ListDataTables(ctx, db);
  if (!list) return list.err();
  out.Tables = static_cast<int64_t>(list->size());
  for (const auto& t : *list) {
    tablelog::Cleared c =
        tablelog::ClearRows(ctx, db, by.Username, t.ID, std::nullopt, std::nullopt);
    // A table without storage still counts in Tables but adds no rows, the same as in countLogged,
    // so both results count alike.
    if (c.Err && undefinedTable(c.Err)) continue;
    if (c.Err) return c.Err;
    out.Rows += c.Rows;
  }
  return out;
}

}  // namespace kel::reports
