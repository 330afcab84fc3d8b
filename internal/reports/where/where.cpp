/*
 * Turns filter conditions from JSON into SQL text with bound arguments. ReadConds builds the tree
 * of conditions and checks only its shape, CleanConds applies the limits and drops what says
 * nothing, and CondSQL writes the text. Groups are followed by recursion, with groupSQL and
 * memberSQL calling each other, while oneCond picks a numeric, boolean or text comparison from the
 * column's type. Values reach the SQL only through placeholder, so the text fits only the argument
 * list it was built with. An empty text means "no condition" at each level, and the joining loops
 * skip it.
 */
#include "internal/reports/where/where.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <optional>
#include <set>

#include "internal/core/gofmt.hpp"

namespace kel::reports {

namespace {

// Appends first and numbers afterwards, since placeholders count from 1: with two arguments
// already present the new one becomes $3.
std::string placeholder(store::Args& args, store::Arg a) {
  args.push_back(std::move(a));
  return fmt::format("${}", args.size());
}

// The type name must match exactly. Other names, such as numeric(10,2), count as not numeric and
// are compared as text.
bool isNumericType(std::string_view t) {
  static constexpr std::string_view kNumeric[] = {"smallint",      "integer", "bigint",
                                                  "numeric(20,0)", "real",    "double precision"};
  for (auto n : kNumeric)
    if (t == n) return true;
  return false;
}

constexpr int kMaxGroupDepth = 3;
constexpr int kMaxLeaves = 20;
constexpr size_t kMaxValueBytes = 200;
constexpr size_t kMaxLeafValues = 200;

// Keep this in step with numericCond and textCond: an operator accepted here but unknown there
// gives an empty text, and its condition vanishes from the filter without an error.
const std::set<std::string, std::less<>>& operators() {
  static const std::set<std::string, std::less<>> ops = {
      "=", "!=", ">", "<", ">=", "<=", "in", "notin", "contains", "notcontains"};
  return ops;
}

// One list at depth, counting the leaves kept in kept.
std::vector<WhereCond> clean(const std::vector<WhereCond>& in, int depth, int& kept,
                             std::string& refusal) {
  std::vector<WhereCond> out;
  // The top list has depth 0 and the members of a third nested group depth 3, so the first refusal
  // comes at the members of a fourth.
  if (depth > kMaxGroupDepth) {
    refusal = "Conditions can be grouped at most 3 levels deep";
    return {};
  }
  for (const WhereCond& c : in) {
    if (c.IsGroup()) {
      if (!c.Any.empty() && !c.All.empty()) {
        refusal = "A group is either any of (OR) or all of (AND)";
        return {};
      }
      const bool any = !c.Any.empty();
      // kept is passed by reference through the recursion, so the limit covers the whole tree and
      // not each list.
      auto members = clean(any ? c.Any : c.All, depth + 1, kept, refusal);
      // Must come before the test for empty members, because a refused list is empty too and would
      // pass for a group to drop.
      if (!refusal.empty()) return {};
      if (members.empty()) continue;
      WhereCond g;
      (any ? g.Any : g.All) = std::move(members);
      out.push_back(std::move(g));
      continue;
    }
    // Checked before the leaf can be dropped, so an unknown operator is refused even on ts or
    // without values.
    if (!operators().contains(c.Op)) {
      refusal = "Unknown condition " + c.Op;
      return {};
    }
    std::vector<std::string> values;
    for (const std::string& v : c.Values) {
      // t is a view into the caller's string and is copied when kept. The size limit applies to
      // the trimmed text.
      std::string_view t = core::TrimSpace(v);
      if (t.empty() || t.size() > kMaxValueBytes) continue;
      values.emplace_back(t);
      if (values.size() == kMaxLeafValues) break;
    }
    if (c.Column.empty() || c.Column == "ts" || values.empty()) continue;
    // Counted after the drops above, so only leaves that stay use up the limit: 20 good ones and
    // 10 on ts pass.
    if (++kept > kMaxLeaves) {
      refusal = "where must be a JSON list of at most 20 conditions";
      return {};
    }
    WhereCond leaf;
    leaf.Column = c.Column;
    leaf.Op = c.Op;
    leaf.Values = std::move(values);
    out.push_back(std::move(leaf));
  }
  return out;
}

}  // namespace

// The clearing is needed, since clean takes any text in refusal as a failure of the nested list
// and would stop at the first group.
std::vector<WhereCond> CleanConds(const std::vector<WhereCond>& in, std::string& refusal) {
  refusal.clear();
  int kept = 0;
  return clean(in, 0, kept, refusal);
}

// Commas go wherever they stand, so "1,5" reads as 15. The rest must be used up entirely: "12kg"
// and a value with spaces give none. from_chars accepts "inf" and "nan", hence the test for
// finite.
std::optional<double> ParseNumber(std::string_view s) {
  std::string clean;
  clean.reserve(s.size());
  for (char c : s)
    if (c != ',') clean += c;
  if (clean.empty()) return std::nullopt;
  const char* b = clean.data();
  const char* e = b + clean.size();
  if (*b == '+') ++b;  // from_chars takes no plus sign
  double v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string LikeLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

namespace {

// Folds only ASCII letters. Other words give none, and oneCond then compares as text.
std::optional<bool> parseBool(std::string_view s) {
  std::string l(s);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (l == "1" || l == "yes" || l == "on" || l == "true") return true;
  if (l == "0" || l == "no" || l == "off" || l == "false") return false;
  return std::nullopt;
}

// The operator put into the SQL comes from these literals and not from the input. "!=" is left out
// because its callers write it with a NULL branch.
std::string_view comparison(std::string_view op) {
  if (op == "=") return "=";
  if (op == ">") return ">";
  if (op == "<") return "<";
  if (op == ">=") return ">=";
  if (op == "<=") return "<=";
  return {};
}

// A double precision[] literal; each element in the form the store binds doubles.
std::string doubleArray(const std::vector<double>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += store::Arg(v[i]).Text();
  }
  out += '}';
  return out;
}

// Needs at least one number, which oneCond ensures. In SQL a comparison with NULL is not true, so
// "!=" and "notin" name NULL explicitly to keep the rows without a value.
std::string numericCond(std::string_view c, std::string_view op, const std::vector<double>& nums,
                        store::Args& args) {
  if (op == "in")
    return fmt::format("{} = ANY({}::double precision[])", c, placeholder(args, doubleArray(nums)));
  if (op == "notin")
    return fmt::format("({} IS NULL OR NOT ({} = ANY({}::double precision[])))", c, c,
                       placeholder(args, doubleArray(nums)));
  if (op == "!=")
    return fmt::format("({} IS NULL OR {} <> {}::double precision)", c, c,
                       placeholder(args, nums[0]));
  // Tested before placeholder runs, so an unknown operator leaves no argument behind that the text
  // does not use.
  auto cmp = comparison(op);
  if (cmp.empty()) return {};
  return fmt::format("{} {} {}::double precision", c, cmp, placeholder(args, nums[0]));
}

// One placeholder per value. The brackets hold the ORs together under the NOT of "notcontains" and
// beside other conditions joined by AND.
std::string containsText(std::string_view t, const std::vector<std::string>& values,
                         store::Args& args) {
  std::string out = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += " OR ";
    out += fmt::format("{} ILIKE {}", t, placeholder(args, "%" + LikeLiteral(values[i]) + "%"));
  }
  out += ')';
  return out;
}

// Compares the column's text form, so ordering follows text: 10 sorts before 9. The NULL tests use
// the column itself.
std::string textCond(std::string_view c, std::string_view op,
                     const std::vector<std::string>& values, store::Args& args) {
  const std::string t = fmt::format("{}::text", c);
  if (op == "!=")
    return fmt::format("({} IS NULL OR {} <> {})", c, t, placeholder(args, values[0]));
  if (op == "in") return fmt::format("{} = ANY({}::text[])", t, placeholder(args, values));
  if (op == "notin")
    return fmt::format("({} IS NULL OR NOT ({} = ANY({}::text[])))", c, t,
                       placeholder(args, values));
  if (op == "contains") return containsText(t, values, args);
  if (op == "notcontains")
    return fmt::format("({} IS NULL OR NOT {})", c, containsText(t, values, args));
  auto cmp = comparison(op);
  if (cmp.empty()) return {};
  return fmt::format("{} {} {}", t, cmp, placeholder(args, values[0]));
}

// A member of a list or group: a nested group or a simple condition on a known column.
std::string memberSQL(const ColumnTypes& cols, store::Args& args, const WhereCond& c) {
  if (c.IsGroup()) return groupSQL(cols, args, c);
  auto it = cols.find(c.Column);
  // Only names found in cols get into the SQL, and those are quoted. Otherwise the condition is
  // left out.
  if (it == cols.end()) return {};
  auto q = store::QuoteIdent(c.Column);
  if (!q) return {};
  return oneCond(*q, it->second, c.Op, c.Values, args);
}

// List entries start at depth 0 and each group adds one, so with maxDepth 2 a condition inside
// three groups fails. Operators are not checked here.
Result<WhereCond> readCond(const boost::json::value& v, int depth, int maxDepth) {
  if (depth > maxDepth) return Err::New("conditions are nested too deeply");
  const auto* o = v.if_object();
  if (!o) return Err::New("a condition must be a JSON object");
  WhereCond c;
  // A missing or null key leaves the field empty and is no error; an empty Err means success.
  auto text = [&](std::string_view key, std::string& out) -> Err {
    auto it = o->find(key);
    if (it == o->end() || it->value().is_null()) return {};
    const auto* s = it->value().if_string();
    if (!s) return Err::Newf("{} must be a text", key);
    out.assign(s->data(), s->size());
    return {};
  };
  if (Err e = text("column", c.Column)) return e;
  if (Err e = text("op", c.Op)) return e;
  if (auto it = o->find("values"); it != o->end() && !it->value().is_null()) {
    const auto* a = it->value().if_array();
    if (!a) return Err::New("values must be a list of texts");
    for (const auto& x : *a) {
      const auto* s = x.if_string();
      if (!s) return Err::New("values must be a list of texts");
      c.Values.emplace_back(s->data(), s->size());
    }
  }
  for (auto [key, out] : {std::pair<std::string_view, std::vector<WhereCond>*>{"any", &c.Any},
                          std::pair<std::string_view, std::vector<WhereCond>*>{"all", &c.All}}) {
    auto it = o->find(key);
    if (it == o->end() || it->value().is_null()) continue;
    const auto* a = it->value().if_array();
    if (!a) return Err::Newf("{} must be a list of conditions", key);
    for (const auto& x : *a) {
      auto m = readCond(x, depth + 1, maxDepth);
      if (!m) return m.err();
      out->push_back(std::move(*m));
    }
  }
  return c;
}

}  // namespace

// The keys must stay those that readCond looks up, or a written condition would not read back.
void WriteJSON(core::JsonWriter& w, const WhereCond& c) {
  w.BeginObject();
  if (!c.Column.empty()) w.Field("column", c.Column);
  if (!c.Op.empty()) w.Field("op", c.Op);
  if (!c.Values.empty()) {
    w.Key("values").BeginArray();
    for (const auto& v : c.Values) w.String(v);
    w.EndArray();
  }
  for (auto [key, list] :
       {std::pair<std::string_view, const std::vector<WhereCond>*>{"any", &c.Any},
        std::pair<std::string_view, const std::vector<WhereCond>*>{"all", &c.All}}) {
    if (list->empty()) continue;
    w.Key(key).BeginArray();
    for (const auto& m : *list) WriteJSON(w, m);
    w.EndArray();
  }
  w.EndObject();
}

Result<std::vector<WhereCond>> ReadConds(const boost::json::value& v, int maxDepth) {
  const auto* a = v.if_array();
  if (!a) return Err::New("conditions must be a JSON list");
  std::vector<WhereCond> out;
  for (const auto& x : *a) {
    auto c = readCond(x, 0, maxDepth);
    if (!c) return c.err();
    out.push_back(std::move(*c));
  }
  return out;
}

std::string oneCond(std::string_view quoted, std::string_view type, std::string_view op,
                    const std::vector<std::string>& values, store::Args& args) {
  // Guards the reads of values[0] and nums[0] further down.
  if (values.empty()) return {};
  if (isNumericType(type) && op != "contains" && op != "notcontains") {
    std::vector<double> nums;
    nums.reserve(values.size());
    for (const auto& v : values) {
      auto n = ParseNumber(v);
      // One value that is no number leaves nums short, and the whole list is then compared as
      // text: "1" and "x" on an integer column become a text[].
      if (!n) break;
      nums.push_back(*n);
    }
    if (nums.size() == values.size()) return numericCond(quoted, op, nums, args);
  }
  if (type == "boolean" && (op == "=" || op == "!=")) {
    // Only the first value counts. "in" on a boolean column does not come here and compares the
    // text form.
    if (auto b = parseBool(values[0])) {
      if (op == "=") return fmt::format("{} = {}", quoted, placeholder(args, *b));
      return fmt::format("({} IS NULL OR {} <> {})", quoted, quoted, placeholder(args, *b));
    }
  }
  return textCond(quoted, op, values, args);
}

// The brackets matter because AND binds tighter than OR. A member without a text is skipped, so
// any of (a, unknown) shrinks to (a).
std::string groupSQL(const ColumnTypes& cols, store::Args& args, const WhereCond& group) {
  const bool any = !group.Any.empty();
  const auto& members = any ? group.Any : group.All;
  std::string out;
  for (const auto& m : members) {
    std::string s = memberSQL(cols, args, m);
    if (s.empty()) continue;
    if (!out.empty()) out += any ? " OR " : " AND ";
    out += s;
  }
  if (out.empty()) return {};
  return "(" + out + ")";
}

// The joined list gets no brackets of its own, so a caller that puts a NOT before it must add
// them.
std::string CondSQL(const ColumnTypes& cols, const std::vector<WhereCond>& conds,
                    store::Args& args) {
  std::string out;
  for (const auto& c : conds) {
    std::string s = memberSQL(cols, args, c);
    if (s.empty()) continue;
    if (!out.empty()) out += " AND ";
    out += s;
  }
  return out;
}

}  // namespace kel::reports
