// Row actions, saves and row history. Each write is one transaction that locks the
// definition row first; a refusal inside ends it with a sentinel so nothing is stored.
#include <boost/json.hpp>

#include <date/tz.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <unordered_map>

#include "internal/api/records/records.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/records/grid.hpp"
#include "internal/records/store.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace json = boost::json;
using records::Problem;
using records::Value;

namespace {

constexpr size_t kMaxBatch = 5000;
constexpr int64_t kMaxTableRows = 50000;

const kel::Err& answered() {
  static const kel::Err e = kel::Err::New("record request answered");
  return e;
}

size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(core::DecodeRune(s, i).len);
  return n;
}

std::string jsonText(const std::function<void(core::JsonWriter&)>& fn) {
  std::string out;
  core::JsonWriter j(out);
  fn(j);
  return out;
}

void writeRow(core::JsonWriter& j, records::Row row, const records::Table& vis) {
  row.Data = visibleData(row.Data, vis);
  records::WriteJSON(j, row);
}

std::string problemsJSON(const std::vector<Problem>& ps) {
  return jsonText([&](core::JsonWriter& j) { records::WriteJSON(j, ps); });
}

records::RowMap mapOf(const json::object& o) {
  records::RowMap m;
  for (const auto& kv : o) m[std::string(kv.key())] = cellOf(kv.value());
  return m;
}

// Largest number per column key over the cells that read as numbers.
void feedLargest(std::map<std::string, double>& next, const records::RowMap& row) {
  for (const auto& [k, v] : row)
    if (auto n = asNum(v)) {
      double& cur = next[k];
      if (*n > cur) cur = *n;
    }
}

}  // namespace

// ---- row actions ----

void Records::recordAction(Response& w, Request& r, std::string_view word) {
  std::vector<int64_t> ids;
  std::string reason, comment;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.IntList("ids", ids).Str("reason", reason).Str("comment", comment);
      }))
    return;
  if (ids.empty() || ids.size() > kMaxBatch)
    return validationError(w, "ids", "Choose between 1 and 5,000 rows.");
  reason = std::string(core::TrimSpace(reason));
  comment = std::string(core::TrimSpace(comment));
  if ((word == "delete" || word == "revise") && runes(reason) < 3)
    return validationError(w, "reason",
                           "Say why (at least 3 characters); it is kept in the history.");
  const User& u = currentUser(r);
  records::Table vis;
  std::vector<records::Row> changed;
  std::vector<std::pair<int64_t, std::string>> skipped;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    auto g = recordTableFor(w, r, true, &tx);
    if (!g) return answered();
    vis = std::move(g->first);
    const recordPerms& p = g->second;
    if (word == "approve" ? !p.CanApprove : !p.CanEdit) {
      writeError(w, "FORBIDDEN",
                 word == "approve" ? "Your role cannot approve rows of this table."
                                   : "Your role cannot change this table.");
      return answered();
    }
    auto rows = records::GetRows(r.ctx, tx, vis.ID, ids, true);
    if (!rows) return rows.err();
    std::set<int64_t> seen;
    for (int64_t id : ids) {
      if (!seen.insert(id).second) {
        skipped.emplace_back(id, "listed twice");
        continue;
      }
      auto it = rows->find(id);
      if (it == rows->end()) {
        skipped.emplace_back(id, "not found");
        continue;
      }
      const records::Row& row = it->second;
      const bool del = row.DeletedAt.has_value(), approved = row.Status == "approved";
      std::string skip;
      records::Action a{};
      records::StateArgs args{u.Username, "", ""};
      if (word == "delete") {
        skip = del ? "already deleted" : approved ? "approved rows are kept; revise instead" : "";
        a = records::Action::Delete;
        args.text = reason;
      } else if (word == "restore") {
        skip = del ? "" : "not deleted";
        a = records::Action::Restore;
      } else if (word == "approve") {
        skip = del || approved ? "already approved or deleted" : "";
        a = records::Action::Approve;
        args.role = u.Role;
        args.text = comment;
      } else {
        skip = approved ? "" : "not approved";
        a = records::Action::Revise;
      }
      if (!skip.empty()) {
        skipped.emplace_back(id, skip);
        continue;
      }
      auto done = records::SetState(r.ctx, tx, id, a, args);
      if (!done) return done.err();
      if (kel::Err he = records::AddHistory(r.ctx, tx, vis.ID, id, done->Revision, u.Username, word,
                                            word == "approve" ? comment : reason, {}))
        return he;
      changed.push_back(std::move(*done));
    }
    if (changed.empty()) return {};
    store::AuditEvent ev;
    ev.UserID = u.ID;
    ev.Username = u.Username;
    ev.Action = std::string(word);
    ev.Entity = "record_row";
    ev.EntityID = std::to_string(vis.ID);
    ev.Details =
        store::AuditDetails{{"rows", jsonText([&](core::JsonWriter& j) {
                               j.BeginArray();
                               for (const records::Row& c : changed) j.Int(c.ID);
                               j.EndArray();
                             })},
                            {"reason", jsonText([&](core::JsonWriter& j) { j.String(reason); })},
                            {"comment", jsonText([&](core::JsonWriter& j) { j.String(comment); })}};
    return store::AppendAudit(r.ctx, tx, ev);
  });
  if (kel::Is(e, answered())) return;
  if (e) return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("rows").BeginArray();
    for (const records::Row& c : changed) writeRow(j, c, vis);
    j.EndArray().Key("skipped").BeginArray();
    for (const auto& [id, why] : skipped)
      j.BeginObject().Field("id", id).Field("reason", why).EndObject();
    j.EndArray().EndObject();
  });
}

// ---- save ----

namespace {

struct change {
  int64_t id = 0;
  int64_t version = 0;
  records::RowMap data;
  std::string yours;  // the sent data as JSON text
};

// The problems of one request, at most one per row id and field from the row checks.
struct problemList {
  std::vector<Problem> list;
  bool has(int64_t row, const std::string& field) const {
    for (const Problem& p : list)
      if (p.RowID == row && p.Field == field) return true;
    return false;
  }
  void addChecked(Problem p, int64_t row, int line) {
    if (has(row, p.Field)) return;
    p.RowID = row;
    p.Line = line;
    list.push_back(std::move(p));
  }
  void add(int64_t row, int line, std::string field, std::string code, std::string msg) {
    list.push_back(Problem{row, line, std::move(field), std::move(code), std::move(msg), "error"});
  }
  bool hasError() const {
    for (const Problem& p : list)
      if (p.Severity != "warning") return true;
    return false;
  }
};

}  // namespace

namespace {
// The sent values merged over the stored ones: editable columns coerced, others only
// when unchanged; computed columns are worked out last.
records::RowMap mergeValues(const records::Table& full, const std::set<std::string>& editable,
                            const records::RowMap& sent, const records::RowMap* stored,
                            const date::time_zone* zone, const records::RowFormula& formula,
                            int line, int64_t rowID, std::vector<Problem>& problems) {
  records::RowMap out = stored ? *stored : records::RowMap{};
  for (const auto& [key, v] : sent) {
    const records::Column* c = full.Col(key);
    if (!c || !c->Formula.empty()) continue;
    if (editable.contains(key)) {
      records::Coerced got = records::Coerce(v, zone, *c);
      if (!got.code.empty()) {
        problems.push_back(Problem{rowID, line, key, got.code, got.message, "error"});
        continue;
      }
      out[key] = std::move(got.value);
      continue;
    }
    if (stored) {
      auto it = stored->find(key);
      const std::string old = it == stored->end() ? "" : cellText(it->second);
      if (old == cellText(v)) continue;
    }
    problems.push_back(Problem{rowID, line, key, "forbidden",
                               "You do not have permission to edit " + c->Name() + ".", "error"});
  }
  records::Compute(out, full, formula);
  return out;
}
}  // namespace

void Records::saveRecords(Response& w, Request& r) {
  std::vector<change> changes;
  std::vector<records::RowMap> creates;
  bool acceptWarnings = false;
  std::string reason;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Bool("acceptWarnings", acceptWarnings).Str("reason", reason);
        const json::value* v = in.Value();
        if (!v || !v->is_object()) return;
        if (auto* cs = v->get_object().if_contains("changes"); cs && cs->is_array())
          for (const json::value& c : cs->get_array()) {
            if (!c.is_object()) continue;
            change ch;
            const json::object& o = c.get_object();
            if (auto* id = o.if_contains("id"); id && id->is_int64()) ch.id = id->get_int64();
            if (auto* ver = o.if_contains("version"); ver && ver->is_int64())
              ch.version = ver->get_int64();
            if (auto* d = o.if_contains("data"); d && d->is_object()) {
              ch.data = mapOf(d->get_object());
              ch.yours = core::ToJSON(*d);
            } else {
              ch.yours = "{}";
            }
            changes.push_back(std::move(ch));
          }
        if (auto* cr = v->get_object().if_contains("creates"); cr && cr->is_array())
          for (const json::value& c : cr->get_array())
            creates.push_back(c.is_object() ? mapOf(c.get_object()) : records::RowMap{});
      }))
    return;
  const size_t n = changes.size() + creates.size();
  if (n == 0) return validationError(w, "changes", "Nothing to save.");
  if (n > kMaxBatch) return validationError(w, "changes", "Save at most 5,000 rows at a time.");
  reason = std::string(core::TrimSpace(reason));

  const User& u = currentUser(r);
  problemList problems;
  std::string conflicts;  // JSON list entries
  bool forbidden = false, noFormulas = false;
  records::Table vis;
  std::vector<records::Row> written;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    auto g = recordTableFor(w, r, true, &tx);
    if (!g) return answered();
    vis = std::move(g->first);
    auto full = records::GetTable(r.ctx, tx, vis.ID, false);
    if (!full) return full.err();
    if (!g->second.CanEdit) {
      forbidden = true;
      return answered();
    }
    if (!d_.formula)
      for (const records::Column& c : full->Columns) noFormulas = noFormulas || !c.Formula.empty();
    if (noFormulas) return answered();
    auto live = records::Rows(r.ctx, tx, vis.ID, false);
    if (!live) return live.err();
    if (static_cast<int64_t>(live->size() + creates.size()) > kMaxTableRows) {
      problems.add(0, 0, "", "limit", "A record table holds at most 50000 rows.");
      return answered();
    }
    std::map<std::string, double> next;
    std::map<int64_t, records::RowMap> stored;
    for (const records::Row& row : *live) {
      feedLargest(next, row.Data);
      stored.emplace(row.ID, row.Data);
    }
    std::vector<int64_t> ids;
    for (const change& c : changes) ids.push_back(c.id);
    auto current = records::GetRows(r.ctx, tx, vis.ID, ids, true);
    if (!current) return current.err();
    const std::set<std::string> editable(g->second.Editable.begin(), g->second.Editable.end());

    std::map<int64_t, records::RowMap> batch;
    std::vector<std::pair<const records::Row*, records::RowMap>> edits;
    for (const change& c : changes) {
      auto it = current->find(c.id);
      if (it == current->end() || it->second.DeletedAt) {
        problems.add(c.id, 0, "", "missing", fmt::format("Row {} was deleted.", c.id));
        continue;
      }
      const records::Row& row = it->second;
      if (c.version != row.Version) {
        conflicts += (conflicts.empty() ? "" : ",") + jsonText([&](core::JsonWriter& j) {
                       j.BeginObject().Field("id", c.id).Key("current");
                       writeRow(j, row, vis);
                       j.Key("yours").Raw(c.yours).EndObject();
                     });
        continue;
      }
      if (row.Status == "approved") {
        problems.add(
            c.id, 0, "", "locked",
            fmt::format("Row {} is approved and locked: revise it first, with a reason.", c.id));
        continue;
      }
      std::vector<Problem> merged;
      records::RowMap data =
          mergeValues(*full, editable, c.data, &row.Data, d_.zone, d_.formula, 0, c.id, merged);
      for (Problem& p : merged) problems.list.push_back(std::move(p));
      for (Problem& p : records::CheckRow(data, *full)) problems.addChecked(std::move(p), c.id, 0);
      batch[c.id] = data;
      edits.emplace_back(&row, std::move(data));
    }
    std::vector<records::RowMap> adds;
    const core::WallTime now = core::RealClock().Now();
    for (size_t i = 0; i < creates.size(); ++i) {
      const int line = static_cast<int>(i + 1);
      const int64_t rowID = -static_cast<int64_t>(line);
      std::vector<Problem> merged;
      records::RowMap data = mergeValues(*full, editable, creates[i], nullptr, d_.zone, d_.formula,
                                         line, rowID, merged);
      for (Problem& p : merged) problems.list.push_back(std::move(p));
      records::Defaults(data, u.Username, now, d_.zone, next, *full);
      feedLargest(next, data);
      records::Compute(data, *full, d_.formula);
      for (Problem& p : records::CheckRow(data, *full))
        problems.addChecked(std::move(p), rowID, line);
      batch[rowID] = data;
      adds.push_back(std::move(data));
    }
    for (Problem& p : records::Duplicates(batch, stored, *full)) problems.list.push_back(p);
    if (!conflicts.empty()) return answered();
    if (problems.hasError()) return answered();
    if (!problems.list.empty() && (!acceptWarnings || reason.empty())) return answered();

    for (auto& [row, data] : edits) {
      records::Changes diff;
      for (const auto& [k, v] : data) {
        auto it = row->Data.find(k);
        const Value old = it == row->Data.end() ? Value::Null() : it->second;
        if (cellText(old) != cellText(v)) diff[k] = {old, v};
      }
      if (diff.empty()) {
        written.push_back(*row);
        continue;
      }
      auto up = records::UpdateRow(r.ctx, tx, row->ID, data, u.Username);
      if (!up) return up.err();
      if (kel::Err he = records::AddHistory(r.ctx, tx, vis.ID, row->ID, up->Revision, u.Username,
                                            "update", reason, diff))
        return he;
      written.push_back(std::move(*up));
    }
    for (const records::RowMap& data : adds) {
      auto ins = records::InsertRow(r.ctx, tx, vis.ID, data, u.Username);
      if (!ins) return ins.err();
      if (kel::Err he =
              records::AddHistory(r.ctx, tx, vis.ID, ins->ID, 0, u.Username, "create", reason, {}))
        return he;
      written.push_back(std::move(*ins));
    }
    store::AuditEvent ev;
    ev.UserID = u.ID;
    ev.Username = u.Username;
    ev.Action = "update";
    ev.Entity = "record_table";
    ev.EntityID = std::to_string(vis.ID);
    ev.Details =
        store::AuditDetails{{"changed", std::to_string(edits.size())},
                            {"added", std::to_string(adds.size())},
                            {"reason", jsonText([&](core::JsonWriter& j) { j.String(reason); })}};
    return store::AppendAudit(r.ctx, tx, ev);
  });
  if (forbidden) return writeError(w, "FORBIDDEN", "Your role cannot change this table.");
  if (noFormulas)
    return writeError(w, "NOT_IMPLEMENTED", "Computed columns are not available in this build.");
  if (!conflicts.empty())
    return writeErrorDetails(w, "VERSION_CONFLICT",
                             "Someone else changed these rows after you opened them. Choose "
                             "which values to keep.",
                             "", "[" + conflicts + "]");
  if (kel::Is(e, answered()) && !problems.list.empty()) {
    if (problems.hasError()) {
      const Problem* first = &problems.list[0];
      for (const Problem& p : problems.list)
        if (p.Severity != "warning") {
          first = &p;
          break;
        }
      return writeErrorDetails(w, "VALIDATION_FAILED", first->Message, first->Field,
                               problemsJSON(problems.list));
    }
    return writeErrorAs(
        w, 422, "CONFIRMATION_REQUIRED",
        "Some values are outside the usual limits. Give a reason to save them anyway.", "",
        problemsJSON(problems.list));
  }
  if (kel::Is(e, answered())) return;
  if (e) return srv_.fail(w, r, e);
  // The answer cuts the rows to what the user sees now; when the table went out of
  // reach meanwhile, to what the user saw when saving.
  Response probe;
  if (auto again = recordTableFor(probe, r, false, nullptr)) vis = std::move(again->first);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("rows").BeginArray();
    for (const records::Row& row : written) writeRow(j, row, vis);
    j.EndArray().EndObject();
  });
}

// ---- history ----

void Records::recordHistory(Response& w, Request& r) {
  auto g = recordTableFor(w, r, false, nullptr);
  if (!g) return;
  auto rowID = idParam(w, r, "rowId");
  if (!rowID) return;
  auto h = records::History(r.ctx, *d_.db, g->first.ID, *rowID);
  if (!h) return srv_.fail(w, r, h.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const records::Change& c : *h)
      if (c.Field.empty() || g->first.Col(c.Field)) records::WriteJSON(j, c);
    j.EndArray();
  });
}

// ---- import ----

namespace {

constexpr int64_t kMaxImportBody = 30 << 20;
constexpr size_t kMaxGridLines = 50001;
constexpr size_t kMaxProblems = 500;

// Lower case, trimmed, cut at a "(" or "[" after the first character, "_" as a blank,
// runs of white space as one blank.
std::string headingForm(std::string_view h) {
  std::string s = records::Lower(core::TrimSpace(h));
  if (size_t cut = s.find_first_of("(["); cut != std::string::npos && cut > 0)
    s = std::string(core::TrimSpace(s.substr(0, cut)));
  for (char& c : s)
    if (c == '_') c = ' ';
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < s.size();) {
    const core::Rune r = core::DecodeRune(s, i);
    if (core::IsSpaceRune(r.r)) {
      blank = true;
    } else {
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out.append(s, i, static_cast<size_t>(r.len));
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

struct planned {
  int line = 0;
  const records::RowData* row = nullptr;  // the matched row of an update
  records::RowMap data;
};

}  // namespace

void Records::importRecords(Response& w, Request& r) {
  std::string fileName, file, mode, reason;
  bool dryRun = false;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("fileName", fileName).Str("file", file).Str("mode", mode);
            in.Bool("dryRun", dryRun).Str("reason", reason);
          },
          kMaxImportBody))
    return;
  auto bytes = core::Base64Decode(file, core::B64::Std, core::B64Pad::Optional);
  if (!bytes || bytes->empty())
    return validationError(w, "file", "Choose a CSV or Excel (.xlsx) file.");
  auto grid = records::ReadGrid(fileName, *bytes, kMaxGridLines);
  if (!grid)
    return validationError(w, "file", "The file cannot be read: " + grid.err().Text() + ".");
  if (grid->size() < 2)
    return validationError(w, "file",
                           "The file needs a heading row and at least one row of values.");
  reason = std::string(core::TrimSpace(reason));

  const User& u = currentUser(r);
  std::vector<std::pair<std::string, std::string>> matched;
  std::vector<std::string> unmatched;
  std::vector<Problem> problems;
  int64_t created = 0, updated = 0, skipped = 0;
  bool forbidden = false, noFormulas = false, saved = false, gateAnswered = false;
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    auto g = recordTableFor(w, r, true, &tx);
    if (!g) {
      gateAnswered = true;
      return answered();
    }
    if (!g->second.CanImport) {
      forbidden = true;
      return answered();
    }
    auto full = records::GetTable(r.ctx, tx, g->first.ID, false);
    if (!full) return full.err();
    if (!d_.formula)
      for (const records::Column& c : full->Columns) noFormulas = noFormulas || !c.Formula.empty();
    if (noFormulas) return answered();
    const int64_t tableID = full->ID;
    const std::set<std::string> editable(g->second.Editable.begin(), g->second.Editable.end());

    // Headings: the leftmost heading of a column fills it.
    std::vector<std::pair<size_t, const records::Column*>> positions;
    std::set<std::string> filled;
    const std::vector<std::string>& head = (*grid)[0];
    for (size_t i = 0; i < head.size(); ++i) {
      if (core::TrimSpace(head[i]).empty()) continue;
      const std::string form = headingForm(head[i]);
      const records::Column* col = nullptr;
      for (const records::Column& c : full->Columns)
        if (headingForm(c.Key) == form || (!c.Label.empty() && headingForm(c.Label) == form)) {
          col = &c;
          break;
        }
      if (col && editable.contains(col->Key)) {
        matched.emplace_back(head[i], col->Key);
        if (filled.insert(col->Key).second) positions.emplace_back(i, col);
      } else {
        unmatched.push_back(head[i]);
      }
    }
    if (positions.empty()) {
      problems.push_back(Problem{0, 1, "", "header",
                                 "No heading of the file matches a column you may fill in. Use "
                                 "the column names or keys as headings.",
                                 "error"});
      return answered();
    }

    std::vector<std::string> keyCols = full->Opts.UniqueKey;
    if (keyCols.empty())
      for (const records::Column& c : full->Columns)
        if (c.Unique) {
          keyCols.push_back(c.Key);
          break;
        }
    auto matchKey = [&](const records::RowMap& data) -> std::string {
      if (keyCols.empty()) return {};
      std::string k;
      std::string printed;
      for (size_t i = 0; i < keyCols.size(); ++i) {
        auto it = data.find(keyCols[i]);
        if (it == data.end()) return {};
        // A text is its own cell text: read where it lies.
        std::string_view t = it->second.text;
        if (it->second.kind != records::Value::Kind::Text) t = printed = cellText(it->second);
        if (core::TrimSpace(t).empty()) return {};
        if (i) k.push_back('\0');
        k += records::Lower(t);
      }
      return k;
    };
    // The largest numbers matter only to columns numbered on by their default.
    std::set<std::string> numbered;
    for (const records::Column& c : full->Columns)
      if (c.Formula.empty() && records::Lower(c.Default) == "next") numbered.insert(c.Key);
    auto feedNumbered = [&](std::map<std::string, double>& next, const records::RowMap& data) {
      for (const std::string& k : numbered)
        if (auto it = data.find(k); it != data.end())
          if (auto n = asNum(it->second)) {
            double& cur = next[k];
            if (*n > cur) cur = *n;
          }
    };
    // Of the stored data only the cells that the plan reads are fetched: those matched,
    // numbered, unique or checked on. The whole data of the matched rows comes later, and
    // only when it counts: a formula may read any cell, and a save stores the merge.
    std::set<std::string> uniqueKeys(full->Opts.UniqueKey.begin(), full->Opts.UniqueKey.end());
    for (const records::Column& c : full->Columns)
      if (c.Unique) uniqueKeys.insert(c.Key);
    bool formulas = false;
    for (const records::Column& c : full->Columns) formulas = formulas || !c.Formula.empty();
    std::set<std::string> wanted = uniqueKeys;
    wanted.insert(keyCols.begin(), keyCols.end());
    wanted.insert(numbered.begin(), numbered.end());
    if (!formulas) wanted.merge(records::CheckedKeys(*full));
    // The line's coerced cells by heading position, and those positions in key order.
    std::vector<std::optional<records::Value>> got(positions.size());
    // A dry run without formulas reads only the cells it matches, numbers, checks or
    // compares for duplicates; the others count only as refused or not, and a text
    // without a length limit is never refused.
    std::vector<char> use(positions.size(), 1), read(positions.size(), 1);
    if (dryRun && !formulas)
      for (size_t i = 0; i < positions.size(); ++i) {
        const records::Column& c = *positions[i].second;
        use[i] = wanted.contains(c.Key);
        read[i] = use[i] || records::CoerceMayRefuse(c);
      }
    std::vector<size_t> byKey(positions.size());
    for (size_t i = 0; i < byKey.size(); ++i) byKey[i] = i;
    std::sort(byKey.begin(), byKey.end(), [&](size_t a, size_t b) {
      return positions[a].second->Key < positions[b].second->Key;
    });
    // Each line's cells are read and coerced apart from the stored rows: a line at a time
    // while those rows arrive, so that the wait for the server does the reading. A line
    // that is empty or has a refused cell has no row here.
    std::vector<std::optional<records::RowMap>> lines(grid->size());
    std::vector<Problem> unread;
    records::RowMap scratch;
    auto readLine = [&](size_t li) {
      const int line = static_cast<int>(li + 1);
      const std::vector<std::string>& cells = (*grid)[li];
      bool any = false, bad = false;
      for (size_t i = 0; i < positions.size(); ++i) {
        const auto& [pos, col] = positions[i];
        got[i].reset();
        if (pos >= cells.size() || core::TrimSpace(cells[pos]).empty()) continue;
        any = true;
        if (!read[i]) continue;
        records::Coerced c = records::Coerce(records::Value::Of(cells[pos]), d_.zone, *col);
        if (!c.code.empty()) {
          unread.push_back(Problem{0, line, col->Key, c.code, c.message, "error"});
          bad = true;
          continue;
        }
        if (use[i]) got[i] = std::move(c.value);
      }
      if (!any || bad) return;
      // Put in key order, each cell lands at the end of the row.
      scratch.clear();
      scratch.reserve(positions.size());
      for (size_t i : byKey)
        if (got[i]) scratch.try_emplace(positions[i].second->Key, std::move(*got[i]));
      lines[li].emplace().TakeFrom(scratch);
    };
    // Matched by hash: a tree of 50,000 keys costs a string comparison at every level.
    // The last row of a key holds it; keyOf[i] is the key that row i holds, if any. Each
    // stored row is indexed as it arrives.
    std::unordered_map<std::string, size_t> index;
    index.reserve(grid->size());
    std::vector<const std::string*> keyOf;
    std::map<std::string, double> next;
    auto indexRow = [&](const records::RowData& row) {
      const size_t i = keyOf.size();
      keyOf.push_back(nullptr);
      if (std::string k = matchKey(row.Data); !k.empty()) {
        auto [it, fresh] = index.try_emplace(std::move(k), i);
        if (!fresh) {
          keyOf[it->second] = nullptr;
          it->second = i;
        }
        keyOf[i] = &it->first;
      }
      feedNumbered(next, row.Data);
    };
    size_t readTo = 1;
    auto live = records::LiveRowData(r.ctx, tx, tableID,
                                     std::vector<std::string>(wanted.begin(), wanted.end()),
                                     [&](const records::RowData& row) {
                                       indexRow(row);
                                       if (readTo < grid->size()) readLine(readTo++);
                                     });
    if (!live) return live.err();
    while (readTo < grid->size()) readLine(readTo++);
    // A file often lists rows in their stored order: the row after the last match is
    // tried first, which spares a lookup at a random place of a large table.
    size_t after = 0;
    auto lookup = [&](const std::string& k) -> const records::RowData* {
      if (after < keyOf.size() && keyOf[after] && *keyOf[after] == k) return &(*live)[after++];
      auto it = index.find(k);
      if (it == index.end()) return nullptr;
      after = it->second + 1;
      return &(*live)[it->second];
    };

    // The whole data of the matched rows, once fetched.
    std::unordered_map<int64_t, std::string> texts;
    bool fetched = false;
    auto fetchTexts = [&](const std::vector<planned>& plan) -> kel::Err {
      std::vector<int64_t> ids;
      for (const planned& p : plan)
        if (p.row) ids.push_back(p.row->ID);
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      auto t = records::RowTexts(r.ctx, tx, tableID, ids);
      if (!t) return t.err();
      texts = std::move(*t);
      fetched = true;
      return {};
    };
    // The line's values, and the stored cells it leaves empty: no copy of a whole row.
    auto fill = [&](const records::RowData& row, records::RowMap& data) -> kel::Err {
      if (!fetched) {
        for (const auto& [k, v] : row.Data) data.try_emplace(k, v);
        return {};
      }
      auto it = texts.find(row.ID);
      if (it == texts.end()) return kel::Err::Newf("record row {} is gone", row.ID);
      if (kel::Err fe = records::FillRow(it->second, data))
        return kel::Err::Wrap(fe, "record row {} data", row.ID);
      return {};
    };
    std::vector<Problem> refused, checked;
    const core::WallTime now = core::RealClock().Now();
    auto complete = [&](int line, const records::RowData* match,
                        records::RowMap& data) -> kel::Err {
      if (match) {
        if (kel::Err e = fill(*match, data)) return e;
      } else {
        records::Defaults(data, u.Username, now, d_.zone, next, *full);
        feedNumbered(next, data);
      }
      records::Compute(data, *full, d_.formula);
      for (Problem& pr : records::CheckRow(data, *full)) {
        pr.Line = line;
        checked.push_back(std::move(pr));
      }
      return {};
    };
    // What the plan keeps of a checked line: a dry run needs its unique cells alone.
    auto kept = [&](records::RowMap& data) -> records::RowMap {
      if (!dryRun || std::all_of(data.begin(), data.end(),
                                 [&](const auto& kv) { return uniqueKeys.contains(kv.first); }))
        return std::move(data);
      records::RowMap out;
      for (const std::string& k : uniqueKeys)
        if (auto it = data.find(k); it != data.end()) out.try_emplace(k, std::move(it->second));
      return out;
    };

    // Each read line is matched; its problems here keep it out of the plan. Without
    // formulas it is completed and checked at once; a formula needs the whole stored
    // data, fetched once every line is matched.
    std::vector<planned> plan;
    plan.reserve(grid->size() - 1);
    for (size_t li = 1; li < grid->size(); ++li) {
      if (!lines[li]) continue;
      const int line = static_cast<int>(li + 1);
      records::RowMap& values = *lines[li];
      const records::RowData* match = nullptr;
      if (std::string k = matchKey(values); !k.empty()) match = lookup(k);
      if (match) {
        if (mode == "fail") {
          refused.push_back(Problem{
              0, line, "", "duplicate",
              fmt::format("Line {} is already in the table (row {}).", line, match->ID), "error"});
          continue;
        }
        if (mode != "update") {
          ++skipped;
          continue;
        }
        if (match->Status == "approved") {
          refused.push_back(Problem{
              0, line, "", "locked",
              fmt::format("Line {} matches approved row {}, which is locked.", line, match->ID),
              "error"});
          continue;
        }
      }
      if (formulas) {
        plan.push_back(planned{line, match, std::move(values)});
        continue;
      }
      if (kel::Err e = complete(line, match, values)) return e;
      plan.push_back(planned{line, match, kept(values)});
    }
    if (formulas) {
      if (kel::Err e = fetchTexts(plan)) return e;
      for (planned& p : plan) {
        if (kel::Err e = complete(p.line, p.row, p.data)) return e;
        records::RowMap k = kept(p.data);
        p.data = std::move(k);
      }
    }
    // A line has problems of one kind only, so merging by line keeps the order of a
    // single pass.
    auto byLine = [](const Problem& a, const Problem& b) { return a.Line < b.Line; };
    std::vector<Problem> refusedAll;
    std::merge(std::make_move_iterator(unread.begin()), std::make_move_iterator(unread.end()),
               std::make_move_iterator(refused.begin()), std::make_move_iterator(refused.end()),
               std::back_inserter(refusedAll), byLine);
    std::merge(std::make_move_iterator(refusedAll.begin()),
               std::make_move_iterator(refusedAll.end()), std::make_move_iterator(checked.begin()),
               std::make_move_iterator(checked.end()), std::back_inserter(problems), byLine);
    // The batch holds each row's last planned data, lent by the plan and given back after.
    // The ids are put in order, so that each map grows at its end.
    std::vector<std::pair<int64_t, size_t>> lastOf;
    lastOf.reserve(plan.size());
    for (size_t i = 0; i < plan.size(); ++i)
      lastOf.emplace_back(plan[i].row ? plan[i].row->ID : -plan[i].line, i);
    std::sort(lastOf.begin(), lastOf.end());
    {
      auto to = lastOf.begin();
      for (auto it = lastOf.begin(); it != lastOf.end(); ++it)
        if (std::next(it) == lastOf.end() || std::next(it)->first != it->first) *to++ = *it;
      lastOf.erase(to, lastOf.end());
    }
    std::map<int64_t, records::RowMap> batch;
    for (const auto& [id, i] : lastOf) batch.emplace_hint(batch.end(), id, std::move(plan[i].data));
    {
      // Stored rows in the batch are passed over, and only unique cells are compared. The
      // live rows come in id order, so the batch's stored rows are walked alongside.
      std::map<int64_t, records::RowMap> stored;
      if (!uniqueKeys.empty()) {
        auto inBatch = batch.lower_bound(1);
        for (const records::RowData& row : *live) {
          while (inBatch != batch.end() && inBatch->first < row.ID) ++inBatch;
          if (inBatch != batch.end() && inBatch->first == row.ID) continue;
          records::RowMap& cells =
              stored.emplace_hint(stored.end(), row.ID, records::RowMap())->second;
          for (const std::string& k : uniqueKeys)
            if (auto it = row.Data.find(k); it != row.Data.end()) cells.emplace(k, it->second);
        }
      }
      for (Problem& pr : records::Duplicates(batch, stored, *full)) {
        if (pr.RowID < 0) pr.Line = static_cast<int>(-pr.RowID);
        problems.push_back(std::move(pr));
      }
    }
    auto lent = batch.begin();
    for (const auto& [id, i] : lastOf) plan[i].data = std::move((lent++)->second);
    for (const planned& p : plan) (p.row ? updated : created)++;
    // The row cap of a save holds for imports too.
    if (static_cast<int64_t>(live->size()) + created > kMaxTableRows)
      problems.push_back(
          Problem{0, 0, "", "limit", "A record table holds at most 50000 rows.", "error"});

    bool hasError = false;
    for (const Problem& pr : problems) hasError = hasError || pr.Severity != "warning";
    if (dryRun || hasError || (!problems.empty() && reason.empty())) return answered();

    if (!formulas)
      if (kel::Err e = fetchTexts(plan)) return e;
    for (planned& p : plan) {
      if (p.row) {
        if (kel::Err e = fill(*p.row, p.data)) return e;
        auto before = records::DecodeRow(texts.at(p.row->ID));
        if (!before) return kel::Err::Wrap(before.err(), "record row {} data", p.row->ID);
        records::Changes diff;
        for (const auto& [k, v] : p.data) {
          auto it = before->find(k);
          const Value old = it == before->end() ? Value::Null() : it->second;
          if (cellText(old) != cellText(v)) diff[k] = {old, v};
        }
        auto up = records::UpdateRow(r.ctx, tx, p.row->ID, p.data, u.Username);
        if (!up) return up.err();
        if (kel::Err he = records::AddHistory(r.ctx, tx, tableID, p.row->ID, up->Revision,
                                              u.Username, "import", reason, diff))
          return he;
      } else {
        auto ins = records::InsertRow(r.ctx, tx, tableID, p.data, u.Username);
        if (!ins) return ins.err();
        if (kel::Err he = records::AddHistory(r.ctx, tx, tableID, ins->ID, 0, u.Username, "import",
                                              reason, {}))
          return he;
      }
    }
    store::AuditEvent ev;
    ev.UserID = u.ID;
    ev.Username = u.Username;
    ev.Action = "import";
    ev.Entity = "record_table";
    ev.EntityID = std::to_string(tableID);
    ev.Details =
        store::AuditDetails{{"file", jsonText([&](core::JsonWriter& j) { j.String(fileName); })},
                            {"created", std::to_string(created)},
                            {"updated", std::to_string(updated)},
                            {"skipped", std::to_string(skipped)}};
    return store::AppendAudit(r.ctx, tx, ev);
  });
  if (forbidden) return writeError(w, "FORBIDDEN", "Your role cannot import into this table.");
  if (noFormulas)
    return writeError(w, "NOT_IMPLEMENTED", "Computed columns are not available in this build.");
  if (e && !kel::Is(e, answered())) return srv_.fail(w, r, e);
  if (gateAnswered) return;
  saved = !e;
  if (!saved && !dryRun) {
    created = updated = 0;
    bool hasError = false;
    for (const Problem& pr : problems) hasError = hasError || pr.Severity != "warning";
    if (!problems.empty() && !hasError) dryRun = true;
  }
  if (problems.size() > kMaxProblems) problems.resize(kMaxProblems);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("matched").BeginObject();
    for (const auto& [h, k] : matched) j.Field(h, k);
    j.EndObject().Key("unmatched").BeginArray();
    for (const std::string& h : unmatched) j.String(h);
    j.EndArray()
        .Field("rows", static_cast<int64_t>(grid->size() - 1))
        .Field("created", created)
        .Field("updated", updated)
        .Field("skipped", skipped)
        .Key("problems");
    records::WriteJSON(j, problems);
    j.Field("dryRun", dryRun).Field("saved", saved).EndObject();
  });
}

}  // namespace kel::api
