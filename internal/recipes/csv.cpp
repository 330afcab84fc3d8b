/*
 * Writes a template's recipes as CSV and reads such a file back as a checked import. Import has
 * readImport turn the text into rows, checks them against the template, the stored recipes and
 * each other, and starts saving only when no row has failed. Checking and saving both take masters
 * before sub-recipes, because a sub-recipe needs first its master's values and later its ID. An
 * index by normalised identity links the two stages: it is filled from the store and updated after
 * each save.
 */
#include "internal/recipes/csv.hpp"

#include <map>
#include <set>

#include "internal/core/csv.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/recipes/names.hpp"
#include "internal/recipes/rules.hpp"
#include "internal/recipes/safecell.hpp"
#include "internal/store/errors.hpp"

namespace kel::recipes {

// The apostrophe goes only when a formula start follows: "'=SUM(A1)" becomes "=SUM(A1)", while
// "'abc" and a lone apostrophe stay whole. The result is a new string, so a caller that takes a
// view of it must keep it alive.
std::string unsafeCell(std::string_view s) {
  if (s.size() >= 2 && s[0] == '\'' && FormulaStart(s[1])) return std::string(s.substr(1));
  return std::string(s);
}

std::string cell(const Field& f, const Value& v) {
  if (v.IsNone()) return {};
  if (v.IsString()) return SafeCell(v.String());
  if (v.IsFloat() || v.IsBool()) {
    // A bool looks for an option label under any field kind, a float only under a choice. With an
    // option Low of 1.0, the float 1.0 is written as Low, which parse turns back into 1.0. A value
    // without a matching option falls through to its plain form.
    if (f.Kind == "choice" || v.IsBool())
      for (const Option& o : f.Options)
        if ((o.Value.IsBool() || o.Value.IsFloat()) && SameValue(o.Value, v))
          return SafeCell(o.Label);
    if (v.IsBool()) return v.Bool() ? "true" : "false";
    return core::FormatFloatF(v.Float());
  }
  return SafeCell(ValuesJSON({{"v", v}}));
}

kel::Err WriteCSV(const Template& t, const std::vector<Recipe>& list,
                  const std::function<kel::Err(std::string_view)>& sink) {
  core::CSVWriter w(sink, 4096);
  std::vector<std::string> head;
  for (const Field& f : t.Fields) head.push_back(f.Key);
  head.push_back("_master");
  if (kel::Err e = w.Write(head)) return e;
  for (const Recipe& r : list) {
    std::vector<std::string> line;
    for (const Field& f : t.Fields) {
      auto it = r.Values.find(f.Key);
      // A field the recipe does not hold itself gives an empty cell. On import an empty cell is
      // left out of the row's values, so what a sub-recipe inherits does not become its own by a
      // round trip.
      line.push_back(it == r.Values.end() ? std::string() : cell(f, it->second));
    }
    line.push_back(r.ParentID ? SafeCell(r.Parent) : std::string());
    if (kel::Err e = w.Write(line)) return e;
  }
  // Lines may still sit in the writer's buffer, so without this the end of the file could be
  // missing from sink.
  return w.Flush();
}

// --- Import ---------------------------------------------------------------------------

namespace {

constexpr size_t kImportRows = 5000;
constexpr int kExistingLimit = 100000;

// Walks both maps in step, which relies on equal key sets iterating in the same order. The size
// check comes first so that ib cannot run past its end.
bool sameValues(const ValueMap& a, const ValueMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first || !SameValue(ia->second, ib->second)) return false;
  return true;
}

}  // namespace

const kel::Err& ErrImportRefused() {
  static const kel::Err e = kel::Err::New("import refused");
  return e;
}

// Failure is stored in Action itself, so code that sets Action on a row that has failed would hide
// the failure from failed(). Messages add up, and one row can report several.
void importRow::fail(std::string message) {
  pub.Action = "error";
  pub.Errors.push_back(std::move(message));
}

void WriteJSON(core::JsonWriter& w, const ImportResult& r) {
  w.BeginObject();
  w.Field("ok", r.OK);
  if (!r.Error.empty()) w.Field("error", r.Error);
  w.Key("rows").BeginArray();
  for (const ImportRow& row : r.Rows) {
    w.BeginObject();
    w.Field("row", row.Row).Field("name", row.Name).Field("action", row.Action);
    if (!row.Errors.empty()) {
      w.Key("errors").BeginArray();
      for (const std::string& e : row.Errors) w.String(e);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.Field("create", r.Create).Field("overwrite", r.Change).Field("unchanged", r.Same);
  w.EndObject();
}

Result<Value> parse(const Field& f, std::string_view text) {
  // This copy must outlive s, which is a view into it. The guard is looked for before trimming, so
  // an apostrophe that follows a leading blank is kept as text.
  const std::string unguarded = unsafeCell(text);
  const std::string_view s = core::TrimSpace(unguarded);
  if (s.empty()) return Value();
  if (f.Kind == "choice") {
    // Labels match whatever their case, and the option's value is returned, not the label. The
    // stored number itself is no match: with High as 2.0, "high" is read and "2" is refused.
    const std::string want = Lower(s);
    for (const Option& o : f.Options)
      if (Lower(o.Label) == want) return o.Value;
    return kel::Err::Newf("{} must be one of its choices", f.Label);
  }
  if (f.Kind == "number") {
    if (auto d = core::csvNumber(s)) return Value(*d);
    return kel::Err::Newf("{} must be a number", f.Label);
  }
  return Value(std::string(s));
}

// Faults are kept at two levels. One that concerns the whole file fills refused and returns no
// rows; one in a single record is noted on its row, and reading goes on so that all rows can be
// reported together.
std::vector<importRow> readImport(const Template& t, std::string_view csv, std::string& refused) {
  std::vector<std::vector<std::string>> records;
  // Counts the header too. The kept records stop at 5,001, the header and 5,000 rows, however long
  // the file is.
  size_t count = 0;
  core::CSVReader reader(csv);
  while (auto rec = reader.Next()) {
    if (rec->err) {
      refused = "This is not a readable CSV file: " + rec->err.Text();
      return {};
    }
    ++count;
    // Past the limit the records are only counted, for the refusal's figure.
    if (records.size() <= kImportRows) records.push_back(std::move(rec->fields));
  }
  if (count < 2) {
    refused =
        "The file has no rows. The first line names the fields; each line after it is one "
        "recipe.";
    return {};
  }
  if (count - 1 > kImportRows) {
    refused = fmt::format("The file has {} rows; at most {} can be imported at once.", count - 1,
                          kImportRows);
    return {};
  }
  // Column i: a field index, or -1 for the master column.
  std::map<std::string, int, std::less<>> known;
  for (size_t i = 0; i < t.Fields.size(); ++i) known.emplace(Lower(t.Fields[i].Key), int(i));
  std::vector<int> cols;
  std::set<int> seen;
  for (const std::string& raw : records[0]) {
    const std::string_view h = core::TrimSpace(raw);
    const std::string lower = Lower(h);
    // -2 marks a heading that matched nothing, as -1 is already the master column.
    int col = -2;
    if (lower == "_master") {
      col = -1;
    } else if (auto it = known.find(lower); it != known.end()) {
      col = it->second;
    }
    if (col == -2) {
      refused = fmt::format("Column {} is not a field of this template.", core::Quote(h));
      return {};
    }
    // The column is compared, not the heading's text, so "Speed" and " SPEED " count as the same
    // column twice.
    if (!seen.insert(col).second) {
      refused = fmt::format("Column {} appears twice.", core::Quote(h));
      return {};
    }
    cols.push_back(col);
  }
  std::vector<importRow> out;
  out.reserve(records.size() - 1);
  for (size_t k = 1; k < records.size(); ++k) {
    const std::vector<std::string>& cells = records[k];
    importRow row;
    // records[1] is the first record after the header and becomes row 2. Records are numbered
    // here, not lines of text.
    row.pub.Row = static_cast<int64_t>(k) + 1;
    row.pub.Action = "create";
    if (cells.size() > cols.size())
      row.fail("This row has more cells than the first line has columns");
    // A short row is accepted, and its missing cells count as empty. Surplus cells have failed the
    // row above and are not read.
    for (size_t i = 0; i < cells.size() && i < cols.size(); ++i) {
      if (cols[i] == -1) {
        const std::string text = unsafeCell(cells[i]);
        const std::string_view m = core::TrimSpace(text);
        if (!m.empty()) {
          row.sub = true;
          row.master = masterKey(m);
        }
        continue;
      }
      const Field& f = t.Fields[static_cast<size_t>(cols[i])];
      auto v = parse(f, cells[i]);
      if (!v) {
        row.fail(v.err().Text());
        // The remaining cells are still parsed, so the row lists all its bad cells at once.
        continue;
      }
      if (!v->IsNone()) row.values[f.Key] = std::move(*v);
    }
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

using Index = std::map<std::string, Recipe, std::less<>>;

kel::Err finishRead(const core::Context& ctx, store::Q& q, int64_t id, const Template& t,
                    Recipe& out) {
  auto r = getRecipe(ctx, q, id, true);
  if (!r) return r.err();
  out = std::move(*r);
  out.Finish(t);
  return {};
}

// Expects a row that passed Import's checks, with own, resolved and key filled. An Action other
// than "unchanged" or "overwrite" is taken as a create.
kel::Err applyRow(const core::Context& ctx, store::Q& q, const importRow& row, Index& index,
                  const ImportSave& save, const Template& t, const VersionEntry& v) {
  if (row.pub.Action == "unchanged") return {};
  if (row.pub.Action == "overwrite") {
    auto it = index.find(row.key);
    if (it == index.end()) return kel::Err::New("import: the recipe to overwrite is gone");
    // A copy is needed, because the index entry is replaced below before save is handed the recipe
    // as it was.
    const Recipe before = it->second;
    if (kel::Err e = OverwriteRecipe(ctx, q, before.ID, row.own, row.resolved, t, before.UpdatedAt,
                                     v.action, v.reason, v.user))
      return e;
    Recipe after;
    if (kel::Err e = finishRead(ctx, q, before.ID, t, after)) return e;
    it->second = after;
    return save ? save(after.ID, "update", &before, after) : kel::Err{};
  }
  std::optional<int64_t> masterID;
  if (row.sub) {
    // A master created earlier in the same import is found here too, since its own create put it
    // into the index with its new ID.
    auto m = index.find(row.master);
    if (m == index.end())
      return store::NewConflict("REFERENCES_EXIST", "", "Its master could not be saved");
    masterID = m->second.ID;
  }
  auto id = CreateRecipe(ctx, q, row.own, row.resolved, masterID, t, v.action, v.reason, v.user);
  if (!id) return id.err();
  Recipe after;
  if (kel::Err e = finishRead(ctx, q, *id, t, after)) return e;
  index[row.key] = after;
  return save ? save(after.ID, "create", nullptr, after) : kel::Err{};
}

}  // namespace

kel::Err Import(const core::Context& ctx, store::Q& q, std::string_view csv, const ImportSave& save,
                const Template& t, const VersionEntry& v, ImportResult& out) {
  out = ImportResult{};
  // A UTF-8 byte order mark left in place would be read as part of the first heading.
  if (csv.size() >= 3 && csv.substr(0, 3) == "\xEF\xBB\xBF") csv.remove_prefix(3);
  std::string refused;
  std::vector<importRow> rows = readImport(t, csv, refused);
  if (!refused.empty()) {
    out.Error = std::move(refused);
    return ErrImportRefused();
  }
  auto existing = ListRecipes(ctx, q, "", false, kExistingLimit, t);
  if (!existing) return existing.err();
  Index index;
  for (Recipe& r : *existing) {
    // The key is taken in a statement of its own, before r is moved into the index.
    std::string key = t.KeyNorm(r.Resolved);
    index.emplace(std::move(key), std::move(r));
  }

  // Identity of each master row that passed validation, with its position in rows. It is consulted
  // before the index, so a sub-recipe is checked against the values its master will have after the
  // import.
  std::map<std::string, size_t, std::less<>> fileMasters;
  std::set<std::string, std::less<>> taken;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < rows.size(); ++i) {
      importRow& row = rows[i];
      // Pass 0 takes the masters and pass 1 the sub-recipes, so a sub-recipe may stand above its
      // master in the file. Rows that failed while being read are left alone.
      if (row.sub != (pass == 1) || row.failed()) continue;
      std::optional<ValueMap> masterValues;
      if (row.sub) {
        if (auto fm = fileMasters.find(row.master); fm != fileMasters.end()) {
          // A master is entered in fileMasters before it is compared with the stored recipe, and
          // that comparison can still fail it.
          if (rows[fm->second].failed()) {
            row.fail("Its master has errors in this file");
            continue;
          }
          masterValues = rows[fm->second].resolved;
        } else {
          auto ex = index.find(row.master);
          if (ex == index.end()) {
            row.fail("No master recipe has this name");
            continue;
          }
          if (ex->second.ParentID) {
            row.fail("A sub-recipe cannot be the master of another");
            continue;
          }
          masterValues = ex->second.Resolved;
        }
      }
      CheckedValues c = ValidateRecipe(t, masterValues, row.values);
      if (!c.Errors.empty()) {
        for (const model::FieldError& fe : c.Errors) row.fail(fe.Message);
        continue;
      }
      row.own = std::move(c.Store);
      row.resolved = std::move(c.Resolved);
      row.pub.Name = t.DisplayName(row.resolved);
      // The identity comes from the resolved values, so key fields that a sub-recipe takes from
      // its master count as well.
      row.key = t.KeyNorm(row.resolved);
      if (!taken.insert(row.key).second) {
        row.fail("Another row of this file has the same identity");
        continue;
      }
      if (!row.sub) fileMasters.emplace(row.key, i);
      auto ex = index.find(row.key);
      if (ex == index.end()) continue;  // create
      const Recipe& old = ex->second;
      row.pub.Action = "overwrite";
      // An import may change a recipe's values but not turn a master into a sub-recipe or the
      // reverse.
      if (old.ParentID.has_value() != row.sub) {
        row.fail("This recipe exists, and this row would change whether it is a sub-recipe");
      } else if (row.sub) {
        // The master's identity is worked out from its values when they are present, and otherwise
        // from its display name.
        const std::string oldMaster =
            old.parentValues ? t.KeyNorm(*old.parentValues) : masterKey(old.Parent);
        if (oldMaster != row.master)
          row.fail("This sub-recipe exists under another master");
        else if (sameValues(old.Values, row.own))
          row.pub.Action = "unchanged";
      } else if (sameValues(old.Values, row.own)) {
        // Own values are compared, not resolved ones, so a row whose master alone changes stays
        // "unchanged" and is not saved.
        row.pub.Action = "unchanged";
      }
    }
  }

  bool anyFailed = false;
  out.Rows.reserve(rows.size());
  // Runs before the refusal below, so a refused import still reports each row and the counts of
  // the sound ones.
  for (const importRow& row : rows) {
    out.Rows.push_back(row.pub);
    if (row.pub.Action == "create") ++out.Create;
    if (row.pub.Action == "overwrite") ++out.Change;
    if (row.pub.Action == "unchanged") ++out.Same;
    anyFailed = anyFailed || row.failed();
  }
  if (anyFailed) return ErrImportRefused();

  out.OK = true;
  for (int pass = 0; pass < 2; ++pass) {
    for (const importRow& row : rows) {
      if (row.sub != (pass == 1)) continue;
      kel::Err e = applyRow(ctx, q, row, index, save, t, v);
      if (!e) continue;
      out.OK = false;
      // A conflict is reported against its row and returned as a refusal; other errors go back as
      // they are. Rows saved before this one are already written in the caller's transaction, so
      // the caller has to roll back on an error to keep nothing.
      if (const auto* c = kel::As<store::Conflict>(e)) {
        out.Error = fmt::format("Row {} ({}): {}", row.pub.Row, row.pub.Name, c->Message);
        return ErrImportRefused();
      }
      return e;
    }
  }
  return {};
}

}  // namespace kel::recipes
