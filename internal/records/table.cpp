/*
 * Decides who may see or edit a column, checks table definitions, and moves them between JSON and
 * their structs. The JSON readers look at the kind of a value and stop at the first error, so a
 * column of type "foo" reads without complaint; CheckDefinition then judges the content and
 * gathers its problems into a list. A field that is missing or null keeps its struct default, and
 * the writers leave out many unset fields, which then read back as unset. Roles are compared by
 * rank, not by name.
 */
#include "internal/records/table.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include <set>

#include "internal/core/csv.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::records {

namespace json = boost::json;

// Higher ranks include the rights of lower ones. "none" ranks above admin, so a column that
// demands it is closed to user, supervisor and admin alike. "viewer", the empty role and unknown
// names share rank 0; unknownRole tells them apart.
int RoleRank(std::string_view role) {
  if (role == "user") return 1;
  if (role == "supervisor") return 2;
  if (role == "admin") return 3;
  if (role == "none") return 99;
  return 0;
}

// An empty ViewRole has rank 0, so the column is then open to any role.
bool Column::CanView(std::string_view role) const { return RoleRank(role) >= RoleRank(ViewRole); }

std::string Table::EditRole() const { return Opts.EditRole.empty() ? "user" : Opts.EditRole; }
std::string Table::ApproveRole() const {
  return Opts.ApproveRole.empty() ? "supervisor" : Opts.ApproveRole;
}

// Gives the first column with this exact key, or null. The pointer reaches into Columns, so it
// must not be kept across a change to that vector.
const Column* Table::Col(std::string_view key) const {
  for (const Column& c : Columns)
    if (c.Key == key) return &c;
  return nullptr;
}

// A role must pass both the column's gate and the table's. With a column EditRole of "user" in a
// table whose EditRole is "supervisor", a user passes the first test (1 against 1) but fails the
// last (1 against 2): a column can tighten the table's rule, not loosen it.
bool Table::CanEdit(const Column& c, std::string_view role) const {
  // Formula columns are closed to editing whatever the role.
  if (!c.Formula.empty()) return false;
  if (!c.CanView(role)) return false;
  // An empty column role falls back to the table's, which itself falls back to "user".
  const std::string need = c.EditRole.empty() ? EditRole() : c.EditRole;
  if (RoleRank(role) < RoleRank(need)) return false;
  return RoleRank(role) >= RoleRank(EditRole());
}

// The list Checker accepts types from; a type added here passes the definition check at once. The
// static vector is built on the first call and lives on, so the reference stays valid.
const std::vector<std::string_view>& ColumnTypes() {
  static const std::vector<std::string_view> k{"text", "number",   "integer", "bool",
                                               "date", "datetime", "choice"};
  return k;
}

std::string_view OpWord(std::string_view op) {
  static constexpr std::pair<std::string_view, std::string_view> kOps[] = {
      {"<", "less than"}, {"<=", "at most"}, {">", "more than"},
      {">=", "at least"}, {"=", "equal to"}, {"!=", "different from"}};
  for (const auto& [o, w] : kOps)
    if (o == op) return w;
  // An empty word means an unknown operator. Checker::rule relies on this, so an operator added to
  // the table needs a word that isn't empty.
  return {};
}

namespace {

// ^[a-z][a-z0-9_]{0,62}$
bool validKey(std::string_view k) {
  // The empty test comes first so that k[0] is not read from an empty key.
  if (k.empty() || k.size() > 63 || k[0] < 'a' || k[0] > 'z') return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Not empty, not "none", and of rank 0 without being "viewer".
bool unknownRole(std::string_view r, bool noneAllowed) {
  if (r.empty() || r == "viewer") return false;
  if (r == "none") return !noneAllowed;
  return RoleRank(r) == 0;
}

// The definition checks, in the order they run; each adds its problems.
struct Checker {
  // Held by reference, so the table must outlive the Checker.
  const Table& t;
  std::vector<Problem> out;
  // Filled by column() and read by the unique key and rule checks.
  std::set<std::string> keys;

  void add(std::string field, std::string msg) {
    // The zeros stand for no row and no line; WriteJSON leaves both out of the output.
    out.push_back(Problem{0, 0, std::move(field), "definition", std::move(msg), "error"});
  }
  void run() {
    // Trimming serves the empty test, so a name of blanks fails. The length is taken from the name
    // as given, outer blanks included.
    std::string_view name = core::TrimSpace(t.Name);
    if (name.empty() || t.Name.size() > 80)
      add("name", "Give the table a name (at most 80 characters).");
    if (t.Columns.empty()) add("columns", "Add at least one column.");
    if (t.Columns.size() > 200) add("columns", "A record table can have at most 200 columns.");
    // The columns must be checked before the unique key and the rules: this loop fills keys, and
    // without it each name those refer to would be reported as missing.
    for (size_t i = 0; i < t.Columns.size(); ++i) column(i, t.Columns[i]);
    for (size_t i = 0; i < t.Opts.UniqueKey.size(); ++i)
      if (!keys.contains(t.Opts.UniqueKey[i]))
        add(fmt::format("options.uniqueKey[{}]", i),
            "The unique key names a column the table does not have: " + t.Opts.UniqueKey[i] + ".");
    for (size_t i = 0; i < t.Opts.Rules.size(); ++i) rule(i, t.Opts.Rules[i]);
    // These are the raw options, so an empty role passes here and gets its default later from
    // EditRole() or ApproveRole().
    for (const std::string& r : {t.Opts.EditRole, t.Opts.ApproveRole})
      if (unknownRole(r, false)) add("options", "Unknown role " + r + ".");
  }
  void column(size_t i, const Column& c) {
    // Paths count from 0 and messages from 1: the first column is "columns[0].key" in the field
    // and "Column 1" in the text.
    const std::string at = fmt::format("columns[{}].", i);
    if (!validKey(c.Key))
      add(at + "key", fmt::format("Column {}: the key must start with a letter and use only "
                                  "a–z, 0–9 and _ (e.g. test_no).",
                                  i + 1));
    // A key that failed validKey is inserted too, so a rule or unique key naming it doesn't add a
    // second problem. For a repeated key insert reports false, and the later column gets the
    // blame.
    if (!keys.insert(c.Key).second) add(at + "key", "Two columns are called " + c.Key + ".");
    bool typeOK = false;
    for (std::string_view ty : ColumnTypes()) typeOK = typeOK || ty == c.Type;
    if (!typeOK) add(at + "type", "Column " + c.Key + ": choose a type.");
    if (c.Type == "choice" && c.Choices.empty())
      add(at + "choices", "Column " + c.Key + ": a choice list needs its choices.");
    // Checked when both limits are set. Equal limits pass: a minimum and maximum of 5 allow one
    // value.
    if (c.Min && c.Max && *c.Min > *c.Max)
      add(at + "min", "Column " + c.Key + ": the minimum is above the maximum.");
    for (const std::string& r : {c.EditRole, c.ViewRole})
      if (unknownRole(r, true))
        add(at + "editRole", "Column " + c.Key + ": unknown role " + r + ".");
  }
  void rule(size_t i, const Rule& r) {
    const std::string at = fmt::format("options.rules[{}].", i);
    if (!keys.contains(r.Left))
      add(at + "left", fmt::format("Check {}: choose the column to check.", i + 1));
    if (OpWord(r.Op).empty())
      add(at + "op", fmt::format("Check {}: choose the comparison.", i + 1));
    // The right side may be a number, with blanks around it ignored, or the exact key of a column;
    // the key is not trimmed.
    if (!core::csvNumber(core::TrimSpace(r.Right)) && !keys.contains(r.Right))
      add(at + "right", fmt::format("Check {}: compare with a column or a number.", i + 1));
  }
};

// ---- JSON reading ----

kel::Err wrongKind(std::string_view key, std::string_view want) {
  return kel::Err::Newf("{} must be {}", key, want);
}

// The shared pattern of these readers: a missing or null field is no error and leaves out as it
// was, so the caller's default stands. A value of another kind is an error that names the key.
kel::Err readText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return wrongKind(key, "text");
  out = std::string(v->get_string());
  return {};
}

kel::Err readBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return wrongKind(key, "true or false");
  out = v->get_bool();
  return {};
}

kel::Err readNum(const json::object& o, std::string_view key, std::optional<double>& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  // Boost.JSON keeps whole numbers apart from doubles: 5 arrives as int64, 5.0 as double, and a
  // whole number above the int64 range as uint64. All three must be taken, or a plain 5 would be
  // refused.
  if (v->is_double())
    out = v->get_double();
  else if (v->is_int64())
    out = static_cast<double>(v->get_int64());
  else if (v->is_uint64())
    out = static_cast<double>(v->get_uint64());
  else
    return wrongKind(key, "a number");
  return {};
}

// Goes through readNum, so 3.0 counts as whole and gives 3, while 2.5 turns into 2 when cast, no
// longer matches and is refused.
kel::Err readInt(const json::object& o, std::string_view key, std::optional<int>& out) {
  std::optional<double> d;
  if (kel::Err e = readNum(o, key, d)) return e;
  if (!d) return {};
  if (*d != static_cast<double>(static_cast<int64_t>(*d)) || *d < -1e6 || *d > 1e6)
    return wrongKind(key, "a whole number");
  // At most a million either way is left here, which fits an int.
  out = static_cast<int>(*d);
  return {};
}

kel::Err readTexts(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return wrongKind(key, "a list of texts");
  for (const json::value& e : v->get_array()) {
    // A null inside the list is an error, unlike a null in place of the list. Entries read before
    // the error stay in out, so callers must drop it on failure, as the ones here do.
    if (!e.is_string()) return wrongKind(key, "a list of texts");
    out.emplace_back(e.get_string());
  }
  return {};
}

// The pointer borrows from v and is null for any other kind, null included.
const json::object* objectOf(const json::value& v) {
  return v.is_object() ? &v.get_object() : nullptr;
}

}  // namespace

std::vector<Problem> CheckDefinition(const Table& t) {
  Checker c{t, {}, {}};
  c.run();
  // The move is spelled out because a member of a local is not moved on return by itself.
  return std::move(c.out);
}

std::vector<Problem> Errors(const std::vector<Problem>& problems) {
  std::vector<Problem> out;
  // Anything not marked "warning" counts as an error, an empty or unknown severity included.
  for (const Problem& p : problems)
    if (p.Severity != "warning") out.push_back(p);
  return out;
}

Result<Column> ColumnFromJSON(const json::value& v) {
  const json::object* o = objectOf(v);
  if (!o) return kel::Err::New("a column must be an object");
  Column c;
  // Read as optionals because readInt needs one; the struct holds plain numbers, where 0 stands
  // for unset.
  std::optional<int> maxLen, width;
  kel::Err e;
  // The first entry spells out std::pair so that the element type of the list can be deduced; the
  // rest convert to it. The pointers aim into c, so the loop fills it directly.
  for (auto [key, out] : {std::pair{"key", &c.Key},
                          {"label", &c.Label},
                          {"type", &c.Type},
                          {"unit", &c.Unit},
                          {"default", &c.Default},
                          {"formula", &c.Formula},
                          {"group", &c.Group},
                          {"editRole", &c.EditRole},
                          {"viewRole", &c.ViewRole}})
    if (!e) e = readText(*o, key, *out);
  if (!e) e = readInt(*o, "decimals", c.Decimals);
  if (!e) e = readBool(*o, "required", c.Required);
  if (!e) e = readNum(*o, "min", c.Min);
  if (!e) e = readNum(*o, "max", c.Max);
  if (!e) e = readInt(*o, "maxLength", maxLen);
  if (!e) e = readTexts(*o, "choices", c.Choices);
  if (!e) e = readBool(*o, "unique", c.Unique);
  if (!e) e = readInt(*o, "width", width);
  if (e) return e;
  c.MaxLength = maxLen.value_or(0);
  c.Width = width.value_or(0);
  return c;
}

Result<std::vector<Column>> ColumnsFromJSON(const json::value& v) {
  std::vector<Column> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return kel::Err::New("columns must be a list");
  for (size_t i = 0; i < v.get_array().size(); ++i) {
    auto c = ColumnFromJSON(v.get_array()[i]);
    // The index counts from 0, as in the paths of the definition check: a fault in the third
    // column is reported under columns[2].
    if (!c) return kel::Err::Wrap(c.err(), "columns[{}]", i);
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Options> OptionsFromJSON(const json::value& v) {
  Options out;
  if (v.is_null()) return out;
  const json::object* o = objectOf(v);
  if (!o) return kel::Err::New("options must be an object");
  kel::Err e = readText(*o, "editRole", out.EditRole);
  if (!e) e = readBool(*o, "approval", out.Approval);
  if (!e) e = readText(*o, "approveRole", out.ApproveRole);
  if (!e) e = readTexts(*o, "uniqueKey", out.UniqueKey);
  if (e) return kel::Err::Wrap(e, "options");
  if (const json::value* rules = o->if_contains("rules"); rules && !rules->is_null()) {
    if (!rules->is_array()) return kel::Err::New("options: rules must be a list");
    for (const json::value& rv : rules->get_array()) {
      const json::object* ro = objectOf(rv);
      if (!ro) return kel::Err::New("options: a rule must be an object");
      Rule r;
      for (auto [key, dst] : {std::pair{"left", &r.Left},
                              {"op", &r.Op},
                              {"right", &r.Right},
                              {"message", &r.Message},
                              {"severity", &r.Severity}})
        if (!e) e = readText(*ro, key, *dst);
      if (e) return kel::Err::Wrap(e, "options.rules");
      out.Rules.push_back(std::move(r));
    }
  }
  return out;
}

Result<Table> TableFromJSON(const json::value& v) {
  const json::object* o = objectOf(v);
  if (!o) return kel::Err::New("a record table must be an object");
  Table t;
  // An id that is missing or of another kind is passed over without an error, and ID keeps its
  // default. The timestamps that WriteJSON puts out are not read back at all.
  if (const json::value* id = o->if_contains("id"); id && id->is_int64()) t.ID = id->get_int64();
  kel::Err e = readText(*o, "name", t.Name);
  if (!e) e = readText(*o, "description", t.Description);
  if (e) return e;
  // A missing list and a null one both give a table without columns; CheckDefinition is what
  // objects to that.
  if (const json::value* c = o->if_contains("columns")) {
    auto cols = ColumnsFromJSON(*c);
    if (!cols) return cols.err();
    t.Columns = std::move(*cols);
  }
  if (const json::value* op = o->if_contains("options")) {
    auto opts = OptionsFromJSON(*op);
    if (!opts) return opts.err();
    t.Opts = std::move(*opts);
  }
  return t;
}

// ---- JSON writing ----

namespace {
void texts(core::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
}
}  // namespace

void WriteJSON(core::JsonWriter& w, const Column& c) {
  w.BeginObject();
  w.Field("key", c.Key).Field("label", c.Label).Field("type", c.Type);
  if (!c.Unit.empty()) w.Field("unit", c.Unit);
  // Decimals, Min and Max are optionals, so these test whether a value is set, not whether it is
  // zero: 0 decimals is written. MaxLength and Width are plain numbers, and their 0 is left out.
  if (c.Decimals) w.Field("decimals", *c.Decimals);
  if (c.Required) w.Field("required", true);
  if (c.Min) w.Field("min", *c.Min);
  if (c.Max) w.Field("max", *c.Max);
  if (c.MaxLength) w.Field("maxLength", c.MaxLength);
  if (!c.Choices.empty()) {
    w.Key("choices");
    texts(w, c.Choices);
  }
  if (c.Unique) w.Field("unique", true);
  if (!c.Default.empty()) w.Field("default", c.Default);
  if (!c.Formula.empty()) w.Field("formula", c.Formula);
  if (!c.Group.empty()) w.Field("group", c.Group);
  if (!c.EditRole.empty()) w.Field("editRole", c.EditRole);
  if (!c.ViewRole.empty()) w.Field("viewRole", c.ViewRole);
  if (c.Width) w.Field("width", c.Width);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const std::vector<Column>& cols) {
  w.BeginArray();
  for (const Column& c : cols) WriteJSON(w, c);
  w.EndArray();
}

void WriteJSON(core::JsonWriter& w, const Rule& r) {
  w.BeginObject();
  // These three are written even when empty, while an empty message or severity is dropped.
  w.Field("left", r.Left).Field("op", r.Op).Field("right", r.Right);
  if (!r.Message.empty()) w.Field("message", r.Message);
  if (!r.Severity.empty()) w.Field("severity", r.Severity);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Options& o) {
  w.BeginObject();
  if (!o.EditRole.empty()) w.Field("editRole", o.EditRole);
  if (o.Approval) w.Field("approval", true);
  if (!o.ApproveRole.empty()) w.Field("approveRole", o.ApproveRole);
  if (!o.UniqueKey.empty()) {
    w.Key("uniqueKey");
    texts(w, o.UniqueKey);
  }
  if (!o.Rules.empty()) {
    w.Key("rules").BeginArray();
    for (const Rule& r : o.Rules) WriteJSON(w, r);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Table& t) {
  w.BeginObject();
  w.Field("id", t.ID).Field("name", t.Name).Field("description", t.Description);
  // Columns and options are written even when there is nothing in them, as [] and {}, so a reader
  // can count on both keys.
  w.Key("columns");
  WriteJSON(w, t.Columns);
  w.Key("options");
  WriteJSON(w, t.Opts);
  w.Field("createdAt", core::FormatTime(t.CreatedAt))
      .Field("updatedAt", core::FormatTime(t.UpdatedAt));
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Problem& p) {
  w.BeginObject();
  // A definition problem has neither row nor line, so its output starts at "field".
  if (p.RowID) w.Field("rowId", p.RowID);
  if (p.Line) w.Field("line", p.Line);
  w.Field("field", p.Field)
      .Field("code", p.Code)
      .Field("message", p.Message)
      .Field("severity", p.Severity);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const std::vector<Problem>& ps) {
  w.BeginArray();
  for (const Problem& p : ps) WriteJSON(w, p);
  w.EndArray();
}

}  // namespace kel::records
