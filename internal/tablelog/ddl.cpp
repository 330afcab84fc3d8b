// Request decoding, Resolve, the storage-type rules and Plan.
#include "internal/tablelog/ddl.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <set>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/jsonread.hpp"
#include "internal/model/text.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::tablelog {
namespace {

namespace json = boost::json;

// --- Decoding ---------------------------------------------------------------------

class Decoder {
 public:
  // Shared by all reads of one body, so a single reply can name every bad field instead of the
  // first one only.
  model::Errors errs;

  // On an absent key, a null or an error, out is left as it was. That is how the defaults of
  // Request survive, so callers must pass a member that already holds its default.
  void text(const json::object& o, std::string_view key, const std::string& path,
            std::string& out) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return errs.add(path, "Must be text");
    if (!core::ValidUTF8(v->get_string())) return errs.add(path, "Must be valid UTF-8 text");
    out.assign(v->get_string());
  }
  // Takes a number in whichever of the three kinds the parser chose for it: 5 and 5.0 both give 5,
  // while 5.5 and "5" are errors.
  void integer(const json::object& o, std::string_view key, const std::string& path, int64_t& out) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return;
    switch (v->kind()) {
      case json::kind::int64:
        out = v->get_int64();
        return;
      case json::kind::uint64:
        if (v->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return errs.add(path, "The number is too large");
        out = static_cast<int64_t>(v->get_uint64());
        return;
      case json::kind::double_: {
        const double d = v->get_double();
        // Infinity and NaN skip this test and fall to the range check below.
        if (std::isfinite(d) && std::trunc(d) != d) return errs.add(path, "Must be a whole number");
        // The upper bound is strict because 2^63 is exact as a double but one more than int64_t
        // holds, and casting it would be undefined. The negated form also rejects NaN, for which
        // both comparisons are false.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
          return errs.add(path, "The number is too large");
        out = static_cast<int64_t>(d);
        return;
      }
      default:
        return errs.add(path, "Must be a whole number");
    }
  }
  void boolean(const json::object& o, std::string_view key, const std::string& path, bool& out) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return;
    if (!v->is_bool()) return errs.add(path, "Must be true or false");
    out = v->get_bool();
  }
};

// --- The safe-widening table --------------------------------------------------------

struct Widening {
  std::string_view from;
  // Seven slots are what the longest list, that of boolean, needs. Shorter lists are padded with
  // empty views, which SafeTarget skips.
  std::array<std::string_view, 7> to;  // in order; empty entries end the list
};

// For each storage type, the types that hold every value of it without loss.
constexpr std::array<Widening, 8> kWidenings = {{
    {"boolean",
     {"smallint", "integer", "bigint", "numeric(20,0)", "real", "double precision", "text"}},
    {"smallint", {"integer", "bigint", "numeric(20,0)", "real", "double precision", "text"}},
    {"integer", {"bigint", "numeric(20,0)", "double precision", "text"}},
    {"bigint", {"numeric(20,0)", "double precision", "text"}},
    {"numeric(20,0)", {"double precision", "text"}},
    {"real", {"double precision", "text"}},
    {"double precision", {"text"}},
    {"text", {}},
}};

// The match is exact, including case: "integer" passes, "INTEGER" and "int" do not.
bool knownType(std::string_view t) {
  for (const auto& w : kWidenings)
    if (w.from == t) return true;
  return false;
}

// Storage types are written into DDL bare, so only the eight of the table pass.
kel::Err checkType(std::string_view column, std::string_view type) {
  if (knownType(type)) return {};
  return Err::Newf("column {}: unknown storage type {}", column, core::Quote(type));
}

// Builds the machine-readable half of the conflict that AlterTypeSQL returns; the sentence for
// people is composed there.
std::string detailsJSON(std::string_view table, std::string_view column, std::string_view from,
                        std::string_view to) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject()
      .Field("table", table)
      .Field("column", column)
      .Field("from", from)
      .Field("to", to)
      .EndObject();
  return out;
}

// The index is zero-based, as in the JSON array: the third entry is "columns[2]".
std::string columnPath(size_t i) { return fmt::format("columns[{}]", i); }

}  // namespace

// --- Request ----------------------------------------------------------------------

Result<Request> DecodeRequest(const json::value& v) {
  Request req;
  Decoder d;
  // A null body counts as an empty one and gives the defaults.
  if (v.is_null()) return req;
  if (!v.is_object()) {
    d.errs.add("", "Must be an object");
    // Without an object there are no keys to read, so this error is returned alone. Its empty path
    // stands for the whole body.
    return model::AsError(std::move(d.errs));
  }
  const json::object& o = v.get_object();
  d.text(o, "name", "name", req.Name);
  d.text(o, "description", "description", req.Description);
  d.text(o, "logMode", "logMode", req.LogMode);
  d.integer(o, "intervalMs", "intervalMs", req.IntervalMs);
  d.integer(o, "retentionDays", "retentionDays", req.RetentionDays);
  d.integer(o, "rollupRetentionDays", "rollupRetentionDays", req.RollupRetentionDays);
  d.boolean(o, "enabled", "enabled", req.Enabled);
  if (const json::value* opts = o.if_contains("options"); opts && !opts->is_null()) {
    auto lo = model::FromJSON<model::LogOptions>(*opts, "options");
    if (lo) {
      // Replaces the default options as a whole, and only when they decoded without error.
      req.Options = std::move(*lo);
    } else if (const auto* list = As<model::Errors>(lo.err())) {
      // Field errors of the options join those of the other fields, so decoding goes on to the
      // columns.
      d.errs.append(*list);
    } else {
      // An error that is not a list of field errors cannot be merged, so it ends decoding at once
      // and the errors collected so far are dropped.
      return lo.err();
    }
  }
  if (const json::value* cols = o.if_contains("columns"); cols && !cols->is_null()) {
    if (!cols->is_array()) {
      d.errs.add("columns", "Must be a list");
    } else {
      const json::array& a = cols->get_array();
      for (size_t i = 0; i < a.size(); ++i) {
        // The path uses the position in the JSON array, not the size of req.Columns, which falls
        // behind once an entry is skipped.
        const std::string p = columnPath(i);
        ColumnRequest c;
        if (!a[i].is_object()) {
          d.errs.add(p, "Must be an object");
          continue;
        }
        const json::object& co = a[i].get_object();
        d.integer(co, "id", p + ".id", c.ID);
        d.integer(co, "tagId", p + ".tagId", c.TagID);
        d.text(co, "columnName", p + ".columnName", c.ColumnName);
        d.integer(co, "intervalMs", p + ".intervalMs", c.IntervalMs);
        // An entry with bad fields is still added; the error check at the end keeps such a request
        // from reaching the caller.
        req.Columns.push_back(std::move(c));
      }
    }
  }
  if (!d.errs.empty()) return model::AsError(std::move(d.errs));
  return req;
}

Result<Request> ParseRequest(std::string_view text) {
  auto v = core::ParseJSON(text);
  if (!v) return v.err();
  return DecodeRequest(*v);
}

// --- Resolve ----------------------------------------------------------------------

Resolved Resolve(const model::DataTable* stored, const TagMap& tags, const Request& req) {
  Resolved out;
  model::DataTable& t = out.Table;
  model::Errors& errs = out.Errors;
  // Only the identity comes from the stored table; the other table fields are taken from the
  // request, so a changed name shows up as a difference for Plan.
  if (stored) {
    t.ID = stored->ID;
    t.CreatedAt = stored->CreatedAt;
  }
  t.Name = req.Name;
  t.Description = req.Description;
  t.LogMode = req.LogMode;
  t.IntervalMs = req.IntervalMs;
  t.RetentionDays = req.RetentionDays;
  t.RollupRetentionDays = req.RollupRetentionDays;
  t.Options = req.Options;
  t.Enabled = req.Enabled;

  // Runs before any column is added, so t.Columns is still empty here.
  errs.append(model::ValidateDataTableFields(t));

  for (int64_t id : t.Options.TagIDs()) {
    if (!tags.contains(id)) {
      errs.add("options", "A tag chosen in the logging options no longer exists");
      // One message is enough, however many of the chosen tags are missing.
      break;
    }
  }
  if (req.Columns.empty()) errs.add("columns", "Select at least one tag");

  // The returned pointer refers into *stored, so it stays valid for the whole call.
  auto storedColumn = [&](int64_t id) -> const model::Column* {
    if (!stored) return nullptr;
    for (const auto& c : stored->Columns)
      if (c.ID == id) return &c;
    return nullptr;
  };
  // Takes an optional because a stored column may have lost its tag; such a column yields no tag
  // here and gets its own message in the main loop.
  auto findTag = [&](std::optional<int64_t> id) -> const store::TagRef* {
    if (!id) return nullptr;
    auto it = tags.find(*id);
    return it == tags.end() ? nullptr : &it->second;
  };

  // Each entry's tag, and how many entries carry each tag name without case.
  std::vector<const store::TagRef*> entryTag(req.Columns.size(), nullptr);
  // Counted in a pass of its own because the default name of an entry depends on later entries
  // too. With "Temp" on one machine and "temp" on another, the count is 2 and both names are
  // derived with the duplicate flag set.
  std::map<std::string, int> nameCount;
  for (size_t i = 0; i < req.Columns.size(); ++i) {
    const ColumnRequest& e = req.Columns[i];
    if (e.ID != 0) {
      if (const model::Column* sc = storedColumn(e.ID)) entryTag[i] = findTag(sc->TagID);
    } else {
      entryTag[i] = findTag(e.TagID);
    }
    if (entryTag[i]) ++nameCount[model::detail::FoldKey(entryTag[i]->Name)];
  }

  std::set<int64_t> claimed;             // stored column ids used by an entry
  std::map<int64_t, size_t> tagTakenBy;  // tag id to the request position that took it
  const bool intervalMode = t.LogMode == "interval" || t.LogMode == "hybrid";
  for (size_t i = 0; i < req.Columns.size(); ++i) {
    const ColumnRequest& e = req.Columns[i];
    const std::string p = columnPath(i);
    model::Column col;
    const model::Column* from = nullptr;  // the stored column this entry keeps or reuses
    if (e.ID != 0) {
      from = storedColumn(e.ID);
      if (!from) {
        errs.add(p + ".id", "Column does not belong to this table");
        // Entries that fail here are left out of t.Columns. The loop goes on only to collect
        // further errors, since the table may not be used once there is one.
        continue;
      }
      if (!from->TagID) {
        errs.add(p + ".id",
                 fmt::format("Column {} has no tag any more (its machine was deleted) and cannot "
                             "be reactivated",
                             from->ColumnName));
        continue;
      }
      if (e.TagID != 0 && e.TagID != *from->TagID) {
        errs.add(p + ".tagId", "A column's tag cannot be changed; add the tag as a new column");
        continue;
      }
      // Starts from the stored column, so its id and name carry over unless overwritten below.
      col = *from;
    }
    const store::TagRef* tag = entryTag[i];
    if (!tag) {
      errs.add(p + ".tagId", "Tag not found");
      continue;
    }
    // Two columns for one tag are refused even if one entry names a stored column and the other
    // the tag. The message counts from 1, unlike the path: position 0 reads as "column 1".
    if (auto it = tagTakenBy.find(tag->ID); it != tagTakenBy.end()) {
      errs.add(p + ".tagId", fmt::format("{}.{} is already column {} of this table",
                                         tag->MachineName, tag->Name, it->second + 1));
      continue;
    }
    tagTakenBy[tag->ID] = i;
    const std::string wanted = model::TagColumnType(*tag);
    if (e.ID == 0 && stored) {
      // A tag sent as a new entry may already have a column here, perhaps an inactive one, and
      // taking it up again keeps its data. The first match wins. A column without a tag does not
      // match, because an empty optional differs from any id.
      for (const auto& sc : stored->Columns) {
        if (sc.TagID != tag->ID || claimed.contains(sc.ID)) continue;
        // An active column is taken whatever its type. An inactive one must have the wanted type
        // or a wider one other than text: for a tag that wants integer, bigint is reused, while
        // smallint or text stays inactive and a new column is made.
        const bool fits = sc.Active || sc.ColumnType == wanted ||
                          (sc.ColumnType != "text" && SafeTarget(wanted, sc.ColumnType));
        if (fits) {
          from = &sc;
          col = sc;
          break;
        }
      }
    }
    col.ColumnType = StorageType(from ? std::string_view(from->ColumnType) : "", wanted);
    // Claimed columns are skipped by the search above and by the pass that adds the inactive ones,
    // so a stored column appears only once in the result.
    if (from) claimed.insert(from->ID);
    col.TagID = tag->ID;
    col.Active = true;
    col.SortOrder = static_cast<int64_t>(i);
    col.IntervalMs = e.IntervalMs;
    // Zero means the table's interval and is valid in every mode. With a table interval of 1000, a
    // column interval of 1000 is refused and 1001 accepted; the upper limit of 86,400,000 ms is
    // included.
    if (e.IntervalMs != 0) {
      if (!intervalMode)
        errs.add(p + ".intervalMs", "A column's own interval needs a table that logs at intervals");
      else if (e.IntervalMs <= t.IntervalMs || e.IntervalMs > 86'400'000)
        errs.add(p + ".intervalMs",
                 "A column's own interval must be longer than the table's, at most 24 hours");
    }
    // A requested name wins, then the stored name already in col, and only a column without either
    // gets a derived one.
    if (!e.ColumnName.empty())
      col.ColumnName = e.ColumnName;
    else if (!from)
      col.ColumnName = model::DefaultColumnName(tag->MachineName, tag->Name,
                                                nameCount[model::detail::FoldKey(tag->Name)] > 1);
    // Refreshes what describes the tag, since the copy of a stored column may hold older values.
    col.TagName = tag->Name;
    col.MachineID = tag->MachineID;
    col.MachineName = tag->MachineName;
    col.DataType = tag->DataType;
    col.Unit = tag->Unit;
    errs.append(model::ValidateColumnName(col.ColumnName, p + ".columnName"));
    t.Columns.push_back(std::move(col));
  }

  if (stored) {
    // Inactive columns are numbered after the requested ones: with three entries in the request
    // they get 3, 4 and so on.
    int64_t sort = static_cast<int64_t>(req.Columns.size());
    for (const auto& sc : stored->Columns) {
      if (claimed.contains(sc.ID)) continue;
      // Stored columns that no entry claimed are kept as inactive instead of being dropped, so
      // their data stays and their names remain taken.
      model::Column c = sc;
      c.Active = false;
      c.SortOrder = sort++;
      t.Columns.push_back(std::move(c));
    }
  }

  // Active columns come first in t.Columns, so when an active and an inactive column share a name,
  // the active one is recorded here and the inactive one meets it. Names are compared with case.
  std::map<std::string, int64_t, std::less<>> firstSort;  // name to the sort order of its first
  for (size_t k = 0; k < t.Columns.size(); ++k) {
    const model::Column& c = t.Columns[k];
    auto it = firstSort.find(c.ColumnName);
    if (it == firstSort.end()) {
      firstSort.emplace(c.ColumnName, c.SortOrder);
      continue;
    }
    if (c.Active)
      errs.add(fmt::format("columns[{}].columnName", k),
               fmt::format("Column name {} is used twice", c.ColumnName));
    else
      errs.add(fmt::format("columns[{}].columnName", it->second),
               fmt::format("Column name {} is used by an inactive column; choose another name or "
                           "drop that column first",
                           c.ColumnName));
  }
  return out;
}

// --- Storage types ----------------------------------------------------------------

bool SafeTarget(std::string_view from, std::string_view to) {
  for (const auto& w : kWidenings) {
    if (w.from != from) continue;
    for (std::string_view t : w.to)
      if (!t.empty() && t == to) return true;
    return false;
  }
  return false;
}

std::string StorageType(std::string_view current, std::string_view wanted) {
  if (current.empty() || current == wanted) return std::string(current.empty() ? wanted : current);
  // Keeps a column that is already wide enough: bigint stays when the tag now wants integer. Text
  // is excluded although it can hold any of the types, so a text column does not silently take in
  // numbers.
  if (current != "text" && SafeTarget(wanted, current)) return std::string(current);
  if (SafeTarget(current, wanted)) return std::string(wanted);
  // Integer does not widen to real but both widen to double precision, so an integer column whose
  // tag turns real becomes double precision.
  if (wanted == "real" && SafeTarget(current, "double precision")) return "double precision";
  // No common type exists, for example text to integer. The wanted type is returned all the same,
  // and AlterTypeSQL then refuses the change if there are values.
  return std::string(wanted);
}

Result<std::string> PhysicalName(std::string_view table) {
  return store::QuoteIdent("data", table);
}

Result<std::string> AlterTypeSQL(std::string_view table, std::string_view column,
                                 std::string_view from, std::string_view to, bool empty) {
  // The type goes into the statement unquoted, so it must pass before any SQL is built.
  if (kel::Err e = checkType(column, to)) return e;
  auto qt = PhysicalName(table);
  if (!qt) return qt.err();
  auto qc = store::QuoteIdent(column);
  if (!qc) return qc.err();
  std::string using_;
  if (empty) {
    // Every row gets NULL and the old values are not read, which allows any pair of types. The
    // caller must be sure that there are no values, as they would be discarded.
    using_ = "NULL::" + std::string(to);
  } else if (!SafeTarget(from, to)) {
    return store::NewConflict(
        "TYPE_CHANGE_UNSAFE", "",
        fmt::format("Column {} of data table {} is {} and cannot safely become {}. Its existing "
                    "values do not fit the new type. Remove the tag from the table first (the "
                    "column and its data are kept as inactive), then add it again as a new column.",
                    column, table, from, to),
        detailsJSON(table, column, from, to));
  } else if (from == "boolean" && to != "text" && to != "integer") {
    // PostgreSQL casts boolean directly to integer and text but not to the other numeric types, so
    // the value takes a step through integer: true becomes 1 and then 1 as double precision.
    using_ = fmt::format("({}::integer)::{}", *qc, to);
  } else {
    using_ = fmt::format("{}::{}", *qc, to);
  }
  return fmt::format("ALTER TABLE {} ALTER COLUMN {} TYPE {} USING {}", *qt, *qc, to, using_);
}

Result<std::string> DropColumnSQL(std::string_view table, std::string_view column) {
  auto qt = PhysicalName(table);
  if (!qt) return qt.err();
  auto qc = store::QuoteIdent(column);
  if (!qc) return qc.err();
  return fmt::format("ALTER TABLE {} DROP COLUMN {}", *qt, *qc);
}

// --- Plan -------------------------------------------------------------------------

Result<std::vector<std::string>> createSQL(const model::DataTable& t) {
  auto qt = PhysicalName(t.Name);
  if (!qt) return qt.err();
  // An index is created in the schema of its table and CREATE INDEX takes no schema for its name,
  // so this name is quoted alone.
  auto qi = store::QuoteIdent(t.Name + "_ts_idx");
  if (!qi) return qi.err();
  std::vector<std::string> cols{"ts timestamptz NOT NULL"};
  // Inactive columns are created as well if the definition has them.
  for (const auto& c : t.Columns) {
    if (kel::Err e = checkType(c.ColumnName, c.ColumnType)) return e;
    auto qc = store::QuoteIdent(c.ColumnName);
    if (!qc) return qc.err();
    cols.push_back(*qc + " " + c.ColumnType);
  }
  cols.push_back("_quality jsonb");
  return std::vector<std::string>{
      fmt::format("CREATE TABLE {} (\n  {}\n)", *qt, fmt::join(cols, ",\n  ")),
      fmt::format("CREATE INDEX {} ON {} (ts DESC)", *qi, *qt)};
}

Result<std::vector<std::string>> Plan(const model::DataTable* stored,
                                      const model::DataTable& next) {
  if (!stored) return createSQL(next);
  std::vector<std::string> out;
  // Uses the new name, which is right only because the table rename comes first in the list. The
  // statements must be run in order.
  auto qt = PhysicalName(next.Name);
  if (!qt) return qt.err();
  if (stored->Name != next.Name) {
    auto qo = PhysicalName(stored->Name);
    auto qoi = store::QuoteIdent("data", stored->Name + "_ts_idx");
    // RENAME TO takes a bare name, so the new names are quoted without the schema and the old ones
    // with it.
    auto qn = store::QuoteIdent(next.Name);
    auto qni = store::QuoteIdent(next.Name + "_ts_idx");
    for (const auto* r : {&qo, &qoi, &qn, &qni})
      if (!*r) return r->err();
    out.push_back(fmt::format("ALTER TABLE {} RENAME TO {}", *qo, *qn));
    // With IF EXISTS a table whose index is missing can still be renamed.
    out.push_back(fmt::format("ALTER INDEX IF EXISTS {} RENAME TO {}", *qoi, *qni));
  }

  struct Rename {
    int64_t id;
    std::string from, to;
  };
  std::vector<Rename> renames;
  // Collected apart from the renames so that each kind can be placed in the order the later
  // statements rely on.
  std::vector<std::string> types, adds;
  for (const auto& c : next.Columns) {
    const model::Column* old = nullptr;
    if (c.ID != 0)
      for (const auto& sc : stored->Columns)
        if (sc.ID == c.ID) old = &sc;
    // A column with id 0 or an id the stored table does not have is added. Stored columns absent
    // from next produce no statement; dropping is left to DropColumnSQL.
    if (!old) {
      if (kel::Err e = checkType(c.ColumnName, c.ColumnType)) return e;
      auto qc = store::QuoteIdent(c.ColumnName);
      if (!qc) return qc.err();
      adds.push_back(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", *qt, *qc, c.ColumnType));
      continue;
    }
    if (old->ColumnName != c.ColumnName) renames.push_back({c.ID, old->ColumnName, c.ColumnName});
    if (old->ColumnType != c.ColumnType) {
      // Names the column by its new name, since renames run before type changes. Passing false for
      // empty makes a change that could lose values fail the whole plan.
      auto sql = AlterTypeSQL(next.Name, c.ColumnName, old->ColumnType, c.ColumnType, false);
      if (!sql) return sql.err();
      types.push_back(std::move(*sql));
    }
  }

  // A target name that a stored column still bears would make a direct rename fail. To swap a and
  // b, a cannot become b while b exists, so all renames then go through temporary names.
  bool twoPass = false;
  for (const auto& r : renames)
    for (const auto& sc : stored->Columns)
      if (sc.ColumnName == r.to) twoPass = true;
  // Appends straight to out, so the order of the calls is the order of the statements.
  auto rename = [&](std::string_view from, std::string_view to) -> kel::Err {
    auto qf = store::QuoteIdent(from);
    if (!qf) return qf.err();
    auto qto = store::QuoteIdent(to);
    if (!qto) return qto.err();
    out.push_back(fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", *qt, *qf, *qto));
    return {};
  };
  if (twoPass) {
    // All old names are vacated before the second loop assigns any new one. The column id keeps
    // the temporary names apart.
    for (const auto& r : renames)
      if (kel::Err e = rename(r.from, fmt::format("tmp_rename_{}", r.id))) return e;
    for (const auto& r : renames)
      if (kel::Err e = rename(fmt::format("tmp_rename_{}", r.id), r.to)) return e;
  } else {
    for (const auto& r : renames)
      if (kel::Err e = rename(r.from, r.to)) return e;
  }
  // Type changes and additions follow the renames, so a new column can take a name that a rename
  // has just freed.
  out.insert(out.end(), types.begin(), types.end());
  out.insert(out.end(), adds.begin(), adds.end());
  return out;
}

}  // namespace kel::tablelog
