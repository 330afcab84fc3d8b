// The operators' table route and the paged query: rows kept by deletion state, status,
// filter tree and search over the visible columns, then a stable multi-key sort.
#include <boost/json.hpp>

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

void writePerms(core::JsonWriter& j, const recordPerms& p) {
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
// number set.
struct filter {
  bool usable = false, group = false, any = false;
  std::vector<filter> members;
  size_t col = 0;  // index into the visible columns
  std::string op;
  bool noValues = true;
  std::set<std::string> texts;
  std::set<double> nums;
  std::optional<double> firstNum;
  std::string firstLower;
};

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
    f.op = std::string(op->get_string());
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

// A row's cells as the filters and the search read them, worked out once.
struct rowView {
  std::vector<const Value*> cells;  // per visible column; null when missing
  std::vector<std::string> lower;   // lower-cased cell texts
  std::vector<std::optional<double>> num;
  std::vector<std::string> sortText;  // per sort key: the text cmpCells compares
};

// cmpCells over the forms made once per row: missing cells last, numbers by value,
// anything else by its text with ASCII letters lower-cased.
int cmpSortCells(const rowView& a, const rowView& b, size_t col, size_t key) {
  const bool ma = !a.cells[col] || a.cells[col]->IsNull();
  const bool mb = !b.cells[col] || b.cells[col]->IsNull();
  if (ma) return mb ? 0 : 1;
  if (mb) return -1;
  const std::optional<double>&x = a.num[col], &y = b.num[col];
  if (x && y) return *x < *y ? -1 : *x > *y ? 1 : 0;
  const int c = a.sortText[key].compare(b.sortText[key]);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool matchFilter(const filter& f, const rowView& rv) {
  if (f.noValues) return true;
  const std::string& text = rv.lower[f.col];
  const std::optional<double>& n = rv.num[f.col];
  auto equalsAny = [&] { return (n && f.nums.contains(*n)) || f.texts.contains(text); };
  const std::string& op = f.op;
  if (op.empty() || op == "=" || op == "in") return equalsAny();
  if (op == "!=" || op == "notin") return !equalsAny();
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    if (!n || !f.firstNum) return false;
    const double x = *n, y = *f.firstNum;
    if (op == "<") return x < y;
    if (op == "<=") return x <= y;
    if (op == ">") return x > y;
    return x >= y;
  }
  if (op == "contains") return text.find(f.firstLower) != std::string::npos;
  if (op == "notcontains") return text.find(f.firstLower) == std::string::npos;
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
bool matchCond(const filter& f, const rowView& rv) {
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
  auto g = recordTableFor(w, r, false, nullptr);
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
  auto g = recordTableFor(w, r, false, nullptr);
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
  std::vector<size_t> kept;
  std::vector<rowView> views(rows->size());
  // Hidden cells are dropped in place: copying every row's map costs more than the load.
  std::set<std::string_view> shown;
  for (const records::Column& c : vis.Columns) shown.insert(c.Key);
  // The filters' columns need their texts and numbers for every row; the sort's need
  // numbers; the search needs every text, but only of rows the filters kept.
  std::vector<char> filtered(ncol, 0), sorted(ncol, 0);
  for (const filter& f : filters) markColumns(f, filtered);
  for (const sortKey& k : keys)
    if (k.kind == sortKey::Cell && k.col < ncol) sorted[k.col] = 1;
  for (size_t i = 0; i < rows->size(); ++i) {
    records::Row& row = (*rows)[i];
    if (row.DeletedAt.has_value() != deleted) continue;
    if (!status.empty() && row.Status != status) continue;
    erase_if(row.Data, [&](const auto& kv) { return !shown.contains(kv.first); });
    rowView& rv = views[i];
    rv.cells.resize(ncol, nullptr);
    rv.lower.resize(ncol);
    rv.num.resize(ncol);
    for (size_t c = 0; c < ncol; ++c) {
      auto it = row.Data.find(vis.Columns[c].Key);
      if (it == row.Data.end()) continue;
      rv.cells[c] = &it->second;
      if (filtered[c]) rv.lower[c] = records::Lower(cellText(it->second));
      if (filtered[c] || sorted[c]) rv.num[c] = asNum(it->second);
    }
    bool ok = true;
    for (const filter& f : filters)
      if (!matchCond(f, rv)) {
        ok = false;
        break;
      }
    if (!ok) continue;
    if (!search.empty()) {
      for (size_t c = 0; c < ncol; ++c)
        if (!filtered[c] && rv.cells[c]) rv.lower[c] = records::Lower(cellText(*rv.cells[c]));
      bool found = false;
      for (size_t c = 0; c < ncol && !found; ++c)
        found = rv.lower[c].find(search) != std::string::npos;
      if (!found) continue;
    }
    kept.push_back(i);
  }
  if (!keys.empty()) {
    for (size_t i : kept) {
      rowView& rv = views[i];
      rv.sortText.resize(keys.size());
      for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].kind != sortKey::Cell) continue;
        const Value* v = rv.cells[keys[k].col];
        if (!v || v->IsNull()) continue;
        std::string& t = rv.sortText[k];
        t = cellText(*v);
        for (char& ch : t)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      }
    }
    mergeSort(kept, [&](size_t a, size_t b) {
      const records::Row &ra = (*rows)[a], &rb = (*rows)[b];
      for (const sortKey& k : keys) {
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
            c = cmpSortCells(views[a], views[b], k.col, static_cast<size_t>(&k - keys.data()));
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
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("rows").BeginArray();
    for (int64_t i = offset; i < end; ++i) records::WriteJSON(j, (*rows)[kept[i]]);
    j.EndArray().Field("total", total).Field("offset", offset).EndObject();
  });
}

}  // namespace kel::api
