// A file's rows into a record table: headings matched to columns, lines matched to stored
// rows by the table's key, checked as a whole, and stored in one transaction unless it
// is a dry run or a problem stands.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/model/errors.hpp"
#include "internal/records/internal.hpp"
#include "internal/records/writes.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::records {

using namespace detail;

namespace {

// Lower case, trimmed, cut at a "(" or "[" after the first character, "_" as a blank,
// runs of white space as one blank.
std::string headingForm(std::string_view h) {
  std::string s = Lower(core::TrimSpace(h));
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
  const RowData* row = nullptr;  // the matched row of an update
  RowMap data;
};

}  // namespace

Result<ImportResult> ImportRows(const core::Context& ctx, store::Q& db, const Actor& a,
                                int64_t tableID, const Grid& grid, const ImportRequest& q,
                                const Env& env) {
  ImportResult out;
  auto& matched = out.Matched;
  auto& unmatched = out.Unmatched;
  auto& problems = out.Problems;
  int64_t &created = out.Created, &updated = out.Updated, &skipped = out.Skipped;
  const std::string &fileName = q.FileName, &mode = q.Mode, &reason = q.Reason;
  const bool dryRun = q.DryRun;
  if (grid.size() < 2)
    return model::Invalid("file", "The file needs a heading row and at least one row of values.");
  bool saved = false;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto full = GetTable(ctx, tx, tableID, true);
    if (!full) return full.err();
    const Perms perms = ViewOf(*full, a.Role).second;
    if (!perms.CanImport) return refusal("FORBIDDEN", "Your role cannot import into this table.");
    if (kel::Err fe = noFormulas(*full, env)) return fe;
    const std::set<std::string> editable(perms.Editable.begin(), perms.Editable.end());

    // Headings: the leftmost heading of a column fills it.
    std::vector<std::pair<size_t, const Column*>> positions;
    std::set<std::string> filled;
    const std::vector<std::string>& head = grid[0];
    for (size_t i = 0; i < head.size(); ++i) {
      if (core::TrimSpace(head[i]).empty()) continue;
      const std::string form = headingForm(head[i]);
      const Column* col = nullptr;
      for (const Column& c : full->Columns)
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
      return {};
    }

    std::vector<std::string> keyCols = full->Opts.UniqueKey;
    if (keyCols.empty())
      for (const Column& c : full->Columns)
        if (c.Unique) {
          keyCols.push_back(c.Key);
          break;
        }
    auto matchKey = [&](const RowMap& data) -> std::string {
      if (keyCols.empty()) return {};
      std::string k;
      std::string printed;
      for (size_t i = 0; i < keyCols.size(); ++i) {
        auto it = data.find(keyCols[i]);
        if (it == data.end()) return {};
        // A text is its own cell text: read where it lies.
        std::string_view t = it->second.text;
        if (it->second.kind != Value::Kind::Text) t = printed = CellText(it->second);
        if (core::TrimSpace(t).empty()) return {};
        if (i) k.push_back('\0');
        k += Lower(t);
      }
      return k;
    };
    // The largest numbers matter only to columns numbered on by their default.
    std::set<std::string> numbered;
    for (const Column& c : full->Columns)
      if (c.Formula.empty() && Lower(c.Default) == "next") numbered.insert(c.Key);
    auto feedNumbered = [&](std::map<std::string, double>& next, const RowMap& data) {
      for (const std::string& k : numbered)
        if (auto it = data.find(k); it != data.end())
          if (auto n = num(it->second)) {
            double& cur = next[k];
            if (*n > cur) cur = *n;
          }
    };
    // Of the stored data only the cells that the plan reads are fetched: those matched,
    // numbered, unique or checked on. The whole data of the matched rows comes later, and
    // only when it counts: a formula may read any cell, and a save stores the merge.
    std::set<std::string> uniqueKeys(full->Opts.UniqueKey.begin(), full->Opts.UniqueKey.end());
    for (const Column& c : full->Columns)
      if (c.Unique) uniqueKeys.insert(c.Key);
    bool formulas = false;
    for (const Column& c : full->Columns) formulas = formulas || !c.Formula.empty();
    std::set<std::string> wanted = uniqueKeys;
    wanted.insert(keyCols.begin(), keyCols.end());
    wanted.insert(numbered.begin(), numbered.end());
    if (!formulas) wanted.merge(CheckedKeys(*full));
    // The line's coerced cells by heading position, and those positions in key order.
    std::vector<std::optional<Value>> got(positions.size());
    // A dry run without formulas reads only the cells it matches, numbers, checks or
    // compares for duplicates; the others count only as refused or not, and a text
    // without a length limit is never refused.
    std::vector<char> use(positions.size(), 1), read(positions.size(), 1);
    if (dryRun && !formulas)
      for (size_t i = 0; i < positions.size(); ++i) {
        const Column& c = *positions[i].second;
        use[i] = wanted.contains(c.Key);
        read[i] = use[i] || CoerceMayRefuse(c);
      }
    std::vector<size_t> byKey(positions.size());
    for (size_t i = 0; i < byKey.size(); ++i) byKey[i] = i;
    std::sort(byKey.begin(), byKey.end(), [&](size_t a, size_t b) {
      return positions[a].second->Key < positions[b].second->Key;
    });
    // Each line's cells are read and coerced apart from the stored rows: a line at a time
    // while those rows arrive, so that the wait for the server does the reading. A line
    // that is empty or has a refused cell has no row here.
    std::vector<std::optional<RowMap>> lines(grid.size());
    std::vector<Problem> unread;
    RowMap scratch;
    auto readLine = [&](size_t li) {
      const int line = static_cast<int>(li + 1);
      const std::vector<std::string>& cells = grid[li];
      bool any = false, bad = false;
      for (size_t i = 0; i < positions.size(); ++i) {
        const auto& [pos, col] = positions[i];
        got[i].reset();
        if (pos >= cells.size() || core::TrimSpace(cells[pos]).empty()) continue;
        any = true;
        if (!read[i]) continue;
        Coerced c = Coerce(Value::Of(cells[pos]), env.zone, *col);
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
    index.reserve(grid.size());
    std::vector<const std::string*> keyOf;
    std::map<std::string, double> next;
    auto indexRow = [&](const RowData& row) {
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
    auto live =
        LiveRowData(ctx, tx, tableID, std::vector<std::string>(wanted.begin(), wanted.end()),
                    [&](const RowData& row) {
                      indexRow(row);
                      if (readTo < grid.size()) readLine(readTo++);
                    });
    if (!live) return live.err();
    while (readTo < grid.size()) readLine(readTo++);
    // A file often lists rows in their stored order: the row after the last match is
    // tried first, which spares a lookup at a random place of a large table.
    size_t after = 0;
    auto lookup = [&](const std::string& k) -> const RowData* {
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
      auto t = RowTexts(ctx, tx, tableID, ids);
      if (!t) return t.err();
      texts = std::move(*t);
      fetched = true;
      return {};
    };
    // The line's values, and the stored cells it leaves empty: no copy of a whole row.
    auto fill = [&](const RowData& row, RowMap& data) -> kel::Err {
      if (!fetched) {
        for (const auto& [k, v] : row.Data) data.try_emplace(k, v);
        return {};
      }
      auto it = texts.find(row.ID);
      if (it == texts.end()) return kel::Err::Newf("record row {} is gone", row.ID);
      if (kel::Err fe = FillRow(it->second, data))
        return kel::Err::Wrap(fe, "record row {} data", row.ID);
      return {};
    };
    std::vector<Problem> refused, checked;
    const core::WallTime now = core::RealClock().Now();
    auto complete = [&](int line, const RowData* match, RowMap& data) -> kel::Err {
      if (match) {
        if (kel::Err e = fill(*match, data)) return e;
      } else {
        Defaults(data, a.Username, now, env.zone, next, *full);
        feedNumbered(next, data);
      }
      Compute(data, *full, env.formula);
      for (Problem& pr : CheckRow(data, *full)) {
        pr.Line = line;
        checked.push_back(std::move(pr));
      }
      return {};
    };
    // What the plan keeps of a checked line: a dry run needs its unique cells alone.
    auto kept = [&](RowMap& data) -> RowMap {
      if (!dryRun || std::all_of(data.begin(), data.end(),
                                 [&](const auto& kv) { return uniqueKeys.contains(kv.first); }))
        return std::move(data);
      RowMap out;
      for (const std::string& k : uniqueKeys)
        if (auto it = data.find(k); it != data.end()) out.try_emplace(k, std::move(it->second));
      return out;
    };

    // Each read line is matched; its problems here keep it out of the plan. Without
    // formulas it is completed and checked at once; a formula needs the whole stored
    // data, fetched once every line is matched.
    std::vector<planned> plan;
    plan.reserve(grid.size() - 1);
    for (size_t li = 1; li < grid.size(); ++li) {
      if (!lines[li]) continue;
      const int line = static_cast<int>(li + 1);
      RowMap& values = *lines[li];
      const RowData* match = nullptr;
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
        RowMap k = kept(p.data);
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
    std::map<int64_t, RowMap> batch;
    for (const auto& [id, i] : lastOf) batch.emplace_hint(batch.end(), id, std::move(plan[i].data));
    {
      // Stored rows in the batch are passed over, and only unique cells are compared. The
      // live rows come in id order, so the batch's stored rows are walked alongside.
      std::map<int64_t, RowMap> stored;
      if (!uniqueKeys.empty()) {
        auto inBatch = batch.lower_bound(1);
        for (const RowData& row : *live) {
          while (inBatch != batch.end() && inBatch->first < row.ID) ++inBatch;
          if (inBatch != batch.end() && inBatch->first == row.ID) continue;
          RowMap& cells = stored.emplace_hint(stored.end(), row.ID, RowMap())->second;
          for (const std::string& k : uniqueKeys)
            if (auto it = row.Data.find(k); it != row.Data.end()) cells.emplace(k, it->second);
        }
      }
      for (Problem& pr : Duplicates(batch, stored, *full)) {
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
    if (dryRun || hasError || (!problems.empty() && reason.empty())) return {};

    if (!formulas)
      if (kel::Err e = fetchTexts(plan)) return e;
    for (planned& p : plan) {
      if (p.row) {
        if (kel::Err e = fill(*p.row, p.data)) return e;
        auto before = DecodeRow(texts.at(p.row->ID));
        if (!before) return kel::Err::Wrap(before.err(), "record row {} data", p.row->ID);
        const Changes diff = diffOf(*before, p.data);
        auto up = UpdateRow(ctx, tx, p.row->ID, p.data, a.Username);
        if (!up) return up.err();
        if (kel::Err he = AddHistory(ctx, tx, tableID, p.row->ID, up->Revision, a.Username,
                                     "import", reason, diff))
          return he;
      } else {
        auto ins = InsertRow(ctx, tx, tableID, p.data, a.Username);
        if (!ins) return ins.err();
        if (kel::Err he =
                AddHistory(ctx, tx, tableID, ins->ID, 0, a.Username, "import", reason, {}))
          return he;
      }
    }
    saved = true;
    return audit(ctx, tx, a, "import", "record_table", tableID,
                 {{"file", jsonText([&](core::JsonWriter& j) { j.String(fileName); })},
                  {"created", std::to_string(created)},
                  {"updated", std::to_string(updated)},
                  {"skipped", std::to_string(skipped)}});
  });
  if (e) return e;
  out.Saved = saved;
  out.DryRun = dryRun;
  if (!saved && !dryRun) {
    created = updated = 0;
    bool hasError = false;
    for (const Problem& pr : problems) hasError = hasError || pr.Severity != "warning";
    if (!problems.empty() && !hasError) out.DryRun = true;
  }
  if (problems.size() > kMaxImportProblems) problems.resize(kMaxImportProblems);
  return out;
}

}  // namespace kel::records
