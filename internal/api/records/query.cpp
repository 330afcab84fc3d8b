// The operators' table route and the paged query: rows kept by deletion state, status,
// filter tree and search over the visible columns, then a stable multi-key sort.
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "internal/api/records/records.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/csv.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/records/store.hpp"

namespace kel::api {

namespace json = boost::json;
using records::Value;

namespace {

constexpr int kMaxLimit = 5000;
constexpr int kMaxLeaves = 1000;
constexpr int kMaxLevel = 3;

void writePerms(core::JsonWriter& j, const records::Perms& p) {
  j.BeginObject()
      .Field("canAdd", p.CanAdd)
      .Field("canEdit", p.CanEdit)
      .Field("canDelete", p.CanDelete)
      .Field("canApprove", p.CanApprove)
      .Field("canImport", p.CanImport);
  j.Key("editable").BeginArray();
  for (const std::string& k : p.Editable) j.String(k);
  j.EndArray();
  j.Field("role", p.Role).EndObject();
}

std::string textOf(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : core::ToJSON(v);
}

const json::array* arrayAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_array() && !v->get_array().empty() ? &v->get_array() : nullptr;
}

// One filter, compiled once per query: a leaf's "="/"in" values become a text set and a
// number set, its operator a kind.
struct filter {
  enum Op { Equals, Differs, Less, LessEq, Greater, GreaterEq, Contains, Lacks, Other };
  bool usable = false, group = false, any = false;
  std::vector<filter> members;
  size_t col = 0;  // index into the visible columns
  Op op = Equals;
  bool noValues = true;
  std::set<std::string> texts;
  std::set<double> nums;
  std::optional<double> firstNum;
  std::string firstLower;
};

filter::Op opOf(std::string_view op) {
  if (op.empty() || op == "=" || op == "in") return filter::Equals;
  if (op == "!=" || op == "notin") return filter::Differs;
  if (op == "<") return filter::Less;
  if (op == "<=") return filter::LessEq;
  if (op == ">") return filter::Greater;
  if (op == ">=") return filter::GreaterEq;
  if (op == "contains") return filter::Contains;
  if (op == "notcontains") return filter::Lacks;
  return filter::Other;
}

filter compile(const json::value& v, int level, const records::Table& visible, int& leaves) {
  filter f;
  if (level > kMaxLevel || !v.is_object()) return f;
  const json::object& o = v.get_object();
  const json::array* any = arrayAt(o, "any");
  const json::array* all = arrayAt(o, "all");
  if (any || all) {
    f.group = true;
    f.any = any != nullptr;
    for (const json::value& m : any ? *any : *all) {
      filter c = compile(m, level + 1, visible, leaves);
      if (c.usable) f.members.push_back(std::move(c));
    }
    f.usable = !f.members.empty();
    return f;
  }
  if (++leaves > kMaxLeaves) return f;
  const json::value* column = o.if_contains("column");
  if (!column || !column->is_string()) return f;
  for (size_t i = 0; i < visible.Columns.size(); ++i)
    if (visible.Columns[i].Key == column->get_string()) {
      f.usable = true;
      f.col = i;
      break;
    }
  if (!f.usable) return f;
  if (const json::value* op = o.if_contains("op"); op && op->is_string())
    f.op = opOf(op->get_string());
  if (const json::value* vals = o.if_contains("values"); vals && vals->is_array()) {
    const json::array& a = vals->get_array();
    f.noValues = a.empty();
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string s = textOf(a[i]);
      const std::string_view t = core::TrimSpace(s);
      if (auto n = core::csvNumber(t); n && !std::isnan(*n)) f.nums.insert(*n);
      f.texts.insert(records::Lower(t));
      if (i == 0) {
        f.firstNum = core::csvNumber(t);
        f.firstLower = records::Lower(s);
      }
    }
  }
  return f;
}

// A row's cells as the filters and the search read them, worked out when first asked
// for. One view serves row after row, so its texts keep their room.
struct rowView {
  std::vector<const Value*> cells;  // per visible column; null when missing
  std::vector<std::optional<double>> num;
  std::vector<std::string> lowerText;
  std::vector<char> lowered;

  void reset(size_t ncol) {
    cells.assign(ncol, nullptr);
    num.assign(ncol, std::nullopt);
    lowered.assign(ncol, 0);
    lowerText.resize(ncol);
  }
  // The lower-cased cell text; empty for a missing cell.
  const std::string& lower(size_t c) {
    if (!lowered[c]) {
      lowered[c] = 1;
      if (cells[c])
        lowerText[c] = records::Lower(records::CellText(*cells[c]));
      else
        lowerText[c].clear();
    }
    return lowerText[c];
  }
};

// Whether the cell's lower-cased text holds needle (itself lower case), as
// lower(c).find(needle) tells, without making the text where that is plain: an ASCII
// text is compared as it is, and a whole or finite number prints only digits, "-" and
// ".", so a needle with any other character is not in it.
bool cellHolds(rowView& rv, size_t c, std::string_view needle, bool numericNeedle) {
  const Value* v = rv.cells[c];
  if (!v) return false;
  if (!rv.lowered[c]) {
    if (!numericNeedle &&
        (v->kind == Value::Kind::Int || (v->kind == Value::Kind::Float && std::isfinite(v->f))))
      return false;
    if (v->kind == Value::Kind::Text && std::all_of(v->text.begin(), v->text.end(), [](char ch) {
          return static_cast<unsigned char>(ch) < 0x80;
        })) {
      auto low = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
      return std::search(v->text.begin(), v->text.end(), needle.begin(), needle.end(),
                         [&](char a, char b) { return low(a) == b; }) != v->text.end() ||
             needle.empty();
    }
  }
  return rv.lower(c).find(needle) != std::string::npos;
}

// A sort key's cell of one kept row: missing, a number, or compared by its text.
struct sortCell {
  const Value* v = nullptr;  // null when missing
  std::optional<double> num;
  std::string text;  // CellText with ASCII letters lower-cased, made when some text compares
};

// cmpCells over the forms made once per row: missing cells last, numbers by value,
// anything else by its text with ASCII letters lower-cased.
int cmpSortCells(const sortCell& a, const sortCell& b) {
  if (!a.v) return b.v ? 1 : 0;
  if (!b.v) return -1;
  if (a.num && b.num) return *a.num < *b.num ? -1 : *a.num > *b.num ? 1 : 0;
  const int c = a.text.compare(b.text);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool matchFilter(const filter& f, rowView& rv) {
  if (f.noValues) return true;
  const std::optional<double>& n = rv.num[f.col];
  auto equalsAny = [&] { return (n && f.nums.contains(*n)) || f.texts.contains(rv.lower(f.col)); };
  switch (f.op) {
    case filter::Equals:
      return equalsAny();
    case filter::Differs:
      return !equalsAny();
    case filter::Less:
    case filter::LessEq:
    case filter::Greater:
    case filter::GreaterEq: {
      if (!n || !f.firstNum) return false;
      const double x = *n, y = *f.firstNum;
      if (f.op == filter::Less) return x < y;
      if (f.op == filter::LessEq) return x <= y;
      if (f.op == filter::Greater) return x > y;
      return x >= y;
    }
    case filter::Contains:
      return rv.lower(f.col).find(f.firstLower) != std::string::npos;
    case filter::Lacks:
      return rv.lower(f.col).find(f.firstLower) == std::string::npos;
    case filter::Other:
      break;
  }
  return true;
}

// Marks the columns a filter tree reads.
void markColumns(const filter& f, std::vector<char>& used) {
  if (!f.group) {
    if (f.col < used.size()) used[f.col] = 1;
    return;
  }
  for (const filter& m : f.members) markColumns(m, used);
}

// Only usable filters are compiled into a tree, so every node here counts.
bool matchCond(const filter& f, rowView& rv) {
  if (!f.group) return matchFilter(f, rv);
  for (const filter& m : f.members) {
    const bool ok = matchCond(m, rv);
    if (f.any && ok) return true;
    if (!f.any && !ok) return false;
  }
  return !f.any;
}

struct sortKey {
  enum Kind { ID, Status, Updated, Cell, None } kind = None;
  size_t col = 0;
  bool desc = false;
};

// A stable bottom-up merge sort that needs nothing of cmp beyond an answer per pair, so
// comparators that are no total order (mixed numbers and texts, NaN) stay safe.
template <class T, class Cmp>
void mergeSort(std::vector<T>& v, Cmp cmp) {
  std::vector<T> buf(v.size());
  for (size_t width = 1; width < v.size(); width *= 2) {
    for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, v.size()), hi = std::min(lo + 2 * width, v.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buf[k++] = cmp(v[j], v[i]) < 0 ? v[j++] : v[i++];
      while (i < mid) buf[k++] = v[i++];
      while (j < hi) buf[k++] = v[j++];
    }
    v.swap(buf);
  }
}

}  // namespace

void Records::appRecordTable(Response& w, Request& r) {
  auto g = recordTableFor(w, r);
  if (!g) return;
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("table");
    records::WriteJSON(j, g->first);
    j.Key("perms");
    writePerms(j, g->second);
    j.EndObject();
  });
}

void Records::queryRecords(Response& w, Request& r) {
  auto g = recordTableFor(w, r);
  if (!g) return;
  const records::Table& vis = g->first;
  std::string search, status;
  bool deleted = false;
  int64_t offset = 0, limit = 0;
  std::vector<filter> filters;
  std::vector<sortKey> keys;
  int leaves = 0;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("search", search).Str("status", status).Bool("deleted", deleted);
            in.Int("offset", offset).Int("limit", limit);
            const json::value* v = in.Value();
            if (!v || !v->is_object()) return;
            const json::object& o = v->get_object();
            if (const json::value* fs = o.if_contains("filters"); fs && fs->is_array())
              for (const json::value& f : fs->get_array()) {
                filter c = compile(f, 0, vis, leaves);
                if (c.usable) filters.push_back(std::move(c));
              }
            if (const json::value* ss = o.if_contains("sort"); ss && ss->is_array())
              for (const json::value& s : ss->get_array()) {
                if (!s.is_object()) continue;
                sortKey k;
                std::string column, dir;
                if (auto* c = s.get_object().if_contains("column"); c && c->is_string())
                  column = std::string(c->get_string());
                if (auto* d = s.get_object().if_contains("dir"); d && d->is_string())
                  dir = std::string(d->get_string());
                k.desc = dir == "desc";
                if (column == "id") {
                  k.kind = sortKey::ID;
                } else if (column == "status") {
                  k.kind = sortKey::Status;
                } else if (column == "updatedAt") {
                  k.kind = sortKey::Updated;
                } else {
                  for (size_t i = 0; i < vis.Columns.size(); ++i)
                    if (vis.Columns[i].Key == column) {
                      k.kind = sortKey::Cell;
                      k.col = i;
                      break;
                    }
                }
                keys.push_back(k);
              }
          },
          kMaxJSONBody))
    return;
  search = records::Lower(core::TrimSpace(search));

  auto rows = records::Rows(r.ctx, *d_.db, vis.ID, deleted);
  if (!rows) return srv_.fail(w, r, rows.err());
  const size_t ncol = vis.Columns.size();
  // The visible columns by key: a row's cells, in key order too, are walked alongside.
  std::vector<std::pair<std::string_view, size_t>> byKey;
  for (size_t c = 0; c < ncol; ++c) byKey.emplace_back(vis.Columns[c].Key, c);
  std::stable_sort(byKey.begin(), byKey.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  // The filters' and the sort's columns need their numbers for every row; texts are made
  // only when a filter or the search reads them.
  std::vector<char> numbered(ncol, 0);
  std::vector<char> filtered(ncol, 0);
  for (const filter& f : filters) markColumns(f, filtered);
  for (size_t c = 0; c < ncol; ++c) numbered[c] = filtered[c];
  for (const sortKey& k : keys)
    if (k.kind == sortKey::Cell && k.col < ncol) numbered[k.col] = 1;
  const bool numericSearch = std::all_of(search.begin(), search.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
  });
  // Per kept row, its sort keys' cells, row after row.
  std::vector<size_t> kept;
  std::vector<sortCell> sortCells;
  rowView rv;
  for (size_t i = 0; i < rows->size(); ++i) {
    const records::Row& row = (*rows)[i];
    if (row.DeletedAt.has_value() != deleted) continue;
    if (!status.empty() && row.Status != status) continue;
    rv.reset(ncol);
    auto it = row.Data.begin();
    for (const auto& [key, c] : byKey) {
      while (it != row.Data.end() && it->first < key) ++it;
      if (it == row.Data.end()) break;
      if (it->first == key) {
        rv.cells[c] = &it->second;
        if (numbered[c]) rv.num[c] = records::num(it->second);
      }
    }
    bool ok = true;
    for (const filter& f : filters)
      if (!matchCond(f, rv)) {
        ok = false;
        break;
      }
    if (!ok) continue;
    if (!search.empty()) {
      bool found = false;
      for (size_t c = 0; c < ncol && !found; ++c) found = cellHolds(rv, c, search, numericSearch);
      if (!found) continue;
    }
    kept.push_back(i);
    for (const sortKey& k : keys) {
      sortCell& sc = sortCells.emplace_back();
      if (k.kind != sortKey::Cell) continue;
      const Value* v = rv.cells[k.col];
      if (!v || v->IsNull()) continue;
      sc.v = v;
      sc.num = rv.num[k.col];
    }
  }
  // The order of the kept rows, by position in kept.
  std::vector<size_t> order(kept.size());
  for (size_t p = 0; p < order.size(); ++p) order[p] = p;
  if (!keys.empty()) {
    const size_t nk = keys.size();
    // A key's texts count only when one of its cells is no number.
    for (size_t k = 0; k < nk; ++k) {
      bool texts = false;
      for (size_t p = 0; p < kept.size() && !texts; ++p) {
        const sortCell& sc = sortCells[p * nk + k];
        texts = sc.v && !sc.num;
      }
      if (!texts) continue;
      for (size_t p = 0; p < kept.size(); ++p) {
        sortCell& sc = sortCells[p * nk + k];
        if (!sc.v) continue;
        sc.text = records::CellText(*sc.v);
        for (char& ch : sc.text)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      }
    }
    mergeSort(order, [&](size_t a, size_t b) {
      const records::Row &ra = (*rows)[kept[a]], &rb = (*rows)[kept[b]];
      for (size_t ki = 0; ki < nk; ++ki) {
        const sortKey& k = keys[ki];
        int c = 0;
        switch (k.kind) {
          case sortKey::ID:
            c = ra.ID < rb.ID ? -1 : ra.ID > rb.ID;
            break;
          case sortKey::Status:
            c = ra.Status.compare(rb.Status);
            break;
          case sortKey::Updated:
            c = ra.UpdatedAt < rb.UpdatedAt ? -1 : ra.UpdatedAt > rb.UpdatedAt;
            break;
          case sortKey::Cell:
            c = cmpSortCells(sortCells[a * nk + ki], sortCells[b * nk + ki]);
            break;
          case sortKey::None:
            break;
        }
        c = c < 0 ? -1 : c > 0;
        if (k.desc) c = -c;
        if (c != 0) return c;
      }
      return 0;
    });
  }
  const int64_t total = static_cast<int64_t>(kept.size());
  offset = std::clamp<int64_t>(offset, 0, total);
  if (limit < 1 || limit > kMaxLimit) limit = kMaxLimit;
  const int64_t end = std::min(total, offset + limit);
  // Hidden cells are dropped from the rows answered alone.
  std::set<std::string_view> shown;
  for (const records::Column& c : vis.Columns) shown.insert(c.Key);
  for (int64_t i = offset; i < end; ++i)
    erase_if((*rows)[kept[order[i]]].Data,
             [&](const auto& kv) { return !shown.contains(kv.first); });
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("rows").BeginArray();
    for (int64_t i = offset; i < end; ++i) records::WriteJSON(j, (*rows)[kept[order[i]]]);
    j.EndArray().Field("total", total).Field("offset", offset).EndObject();
  });
}

}  // namespace kel::api
