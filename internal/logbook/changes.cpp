// The logbook's config change, entries, export entries and retention clean-up with their
// audit entries.
#include "internal/logbook/changes.hpp"

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/store.hpp"

namespace kel::logbook {

namespace {

// Checks and writes the logbook's config and entries, records exports, and deletes entries past
// their retention. Each change to the tables shares one transaction with its audit entry, and an
// error from either step is returned to the caller. Input is checked before that transaction
// starts, so a rejected request writes nothing. SaveConfig sets the limits the others work with:
// AddEntry picks from its types and Prune follows its retention days.
constexpr size_t kMaxTypes = 30;

// Audit details hold JSON text as their values, so strings must be quoted and escaped here, while
// numbers and ToJSON results go in as they are.
std::string jsonString(std::string_view s) {
  std::string out;
  core::JsonWriter(out).String(s);
  return out;
}

// The first character must be a letter or digit: shift-2 passes, while -shift, Shift and an empty
// code fail. The empty test comes first because s[0] is read after it.
bool validCode(std::string_view s) {
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || s.size() > 30 || !ok(s[0])) return false;
  for (char c : s)
    if (!ok(c) && c != '_' && c != '-') return false;
  return true;
}

store::AuditEvent event(const Actor& by, std::string action, std::string entity) {
  store::AuditEvent ev;
  ev.UserID = by.ID;
  ev.Username = by.Username;
  ev.Action = std::move(action);
  ev.Entity = std::move(entity);
  return ev;
}

}  // namespace

Result<Config> SaveConfig(const core::Context& ctx, store::Q& db, const Actor& by, Config c,
                          const core::Clock& clock) {
  if (c.Types.empty() || c.Types.size() > kMaxTypes)
    return model::Invalid("types", "Offer 1 to 30 entry types");
  for (size_t i = 0; i < c.Types.size(); ++i) {
    // A reference, so the trimmed label is what gets checked, stored and returned; a label of
    // blanks alone counts as empty.
    Type& t = c.Types[i];
    t.Label = std::string(core::TrimSpace(t.Label));
    const std::string at = "types[" + std::to_string(i) + "]";
    if (!validCode(t.Value))
      return model::Invalid(
          at + ".value",
          "A type's code is lower-case letters, digits, - or _, up to 30, e.g. quality");
    // Compares only with earlier types, which covers each pair once; the error points at the later
    // of the two. If types 0 and 2 share a code, it names types[2].
    for (size_t k = 0; k < i; ++k)
      if (c.Types[k].Value == t.Value)
        return model::Invalid(at + ".value", "Type " + t.Value + " is listed twice");
    if (t.Label.empty() || t.Label.size() > 40)
      return model::Invalid(at + ".label", "Give each type a name of up to 40 characters");
  }
  // Zero is valid and means no clean-up: Prune returns early on it.
  if (c.RetentionDays < 0 || c.RetentionDays > 36500)
    return model::Invalid("retentionDays", "Keep entries 0 (for ever) to 36500 days");
  for (const std::string& role : c.ExportRoles)
    if (role != "viewer" && role != "user" && role != "supervisor" && role != "admin")
      return model::Invalid("exportRoles", "Unknown role " + role);
  // Read before the write, since the audit entry shows the old config beside the new one.
  auto [before, err] = LoadConfig(ctx, db);
  if (err) return err;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err pe = store::PutSetting(ctx, tx, "logbook_config", ToJSON(c))) return pe;
    store::AuditEvent ev = event(by, "update", "logbook_config");
    ev.Details = store::AuditDetails{{"before", ToJSON(before)}, {"after", ToJSON(c)}};
    return store::AppendAudit(ctx, tx, ev, clock);
  });
  if (e) return e;
  return c;
}

Result<Entry> AddEntry(const core::Context& ctx, store::Q& db, const Actor& by, NewEntry n,
                       const core::Clock& clock) {
  n.Note = std::string(core::TrimSpace(n.Note));
  if (n.Note.empty() || n.Note.size() > 2000)
    return model::Invalid("note", "Write a note of 1 to 2000 characters");
  if (n.Source.size() > 100)
    return model::Invalid("source", "The equipment name can be at most 100 characters");
  auto [c, err] = LoadConfig(ctx, db);
  if (err) return err;
  // An entry without a category takes the first listed type, so the order of the types matters.
  // front() needs a non-empty list, which SaveConfig insists on.
  if (n.Category.empty()) n.Category = c.Types.front().Value;
  bool known = false;
  std::string labels;
  for (const Type& t : c.Types) {
    known = known || t.Value == n.Category;
    // Collected for the error message, which lists the choices by label although the match above
    // is on the code.
    labels += (labels.empty() ? "" : ", ") + t.Label;
  }
  if (!known) return model::Invalid("category", "Choose one of: " + labels);
  Entry e;
  kel::Err txErr = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // RETURNING fills e from the stored row, including the id and time the database supplies, so
    // the audit entry and the caller both get what was really written.
    if (kel::Err ie =
            tx.QueryRow(ctx,
                        "INSERT INTO logbook_entries (username, category, source, note) VALUES "
                        "($1, $2, $3, $4) RETURNING id, ts, username, category, source, note",
                        {by.Username, n.Category, core::TrimSpace(n.Source), n.Note})
                .Scan(e.ID, e.TS, e.Username, e.Category, e.Source, e.Note))
      return ie;
    store::AuditEvent ev = event(by, "create", "logbook");
    ev.EntityID = std::to_string(e.ID);
    ev.Details = store::AuditDetails{{"id", std::to_string(e.ID)},
                                     {"ts", jsonString(core::FormatTime(e.TS))},
                                     {"username", jsonString(e.Username)},
                                     {"category", jsonString(e.Category)},
                                     {"source", jsonString(e.Source)},
                                     {"note", jsonString(e.Note)},
                                     {"record", jsonString("21 CFR Part 11")}};
    return store::AppendAudit(ctx, tx, ev, clock);
  });
  if (txErr) return txErr;
  return e;
}

kel::Err AuditExport(const core::Context& ctx, store::Q& db, const Actor& by,
                     std::string_view format, core::WallTime from, core::WallTime to,
                     size_t entries, bool truncated, const core::Clock& clock) {
  store::AuditEvent ev = event(by, "export", "logbook");
  ev.Details = store::AuditDetails{{"format", jsonString(format)},
                                   {"from", jsonString(core::FormatTime(from))},
                                   {"to", jsonString(core::FormatTime(to))},
                                   {"entries", std::to_string(entries)}};
  // The key is present only for a cut-off export; a complete one has no truncated entry at all.
  if (truncated) (*ev.Details)["truncated"] = "true";
  return store::AppendAudit(ctx, db, ev, clock);
}

Result<int64_t> Prune(const core::Context& ctx, store::Q& q, const core::Clock& clock) {
  auto [c, err] = LoadConfig(ctx, q);
  if (err) return err;
  if (c.RetentionDays <= 0) return int64_t{0};
  int64_t rows = 0;
  kel::Err e = store::InTx(ctx, q, [&](store::Tx& tx) -> kel::Err {
    // The guard lets deletes through only while this transaction-local flag is on.
    if (auto s = tx.Exec(ctx, "SELECT set_config('tolvane.retention', 'on', true)"); !s)
      return s.err();
    // The cutoff comes from the database's time, not from clock, which is only passed on to the
    // audit entry. With 30 days, an entry 31 days old is deleted and one 29 days old stays.
    auto d =
        tx.Exec(ctx, "DELETE FROM logbook_entries WHERE ts < now() - make_interval(days => $1)",
                {c.RetentionDays});
    if (!d) return d.err();
    rows = d->rowsAffected;
    // A run that deletes nothing leaves no audit entry, so regular runs do not fill the log.
    if (rows == 0) return {};
    // No user stands behind a clean-up, so it is recorded under id 0 and the name system.
    store::AuditEvent ev = event(Actor{0, "system"}, "delete", "logbook");
    ev.Details = store::AuditDetails{{"reason", jsonString("retention")},
                                     {"olderThanDays", std::to_string(c.RetentionDays)},
                                     {"rows", std::to_string(rows)}};
    return store::AppendAudit(ctx, tx, ev, clock);
  });
  // The count was set inside the transaction, so it is returned only when that ended without an
  // error.
  if (e) return e;
  return rows;
}

}  // namespace kel::logbook
