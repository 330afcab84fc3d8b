// The sink's insert step: one transaction with its own lock and statement time-outs, the
// definition row held FOR SHARE, the columns looked up by id, and one COPY of the
// converted rows into data.<name>. Gap filling uses the same step.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "internal/core/json.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"
#include "internal/tablelog/convert.hpp"
#include "internal/tablelog/sink.hpp"

namespace kel::tablelog {
namespace {

// The days since 1970-01-01 as a civil date (the proleptic Gregorian calendar).
void civil(int64_t days, int64_t* y, unsigned* m, unsigned* d) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

void digits(char* p, int64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// A timestamptz in UTC for microseconds since 1970, appended to out; false (nothing
// appended) outside the years 1 to 9999, which only a damaged buffer can hold. Written
// in place: a string per time stamp would cost an allocation a row.
bool appendTimestamp(std::string& out, int64_t us) {
  constexpr int64_t kMin = -62135596800LL * 1000000, kMax = 253402300799LL * 1000000 + 999999;
  if (us < kMin || us > kMax) return false;
  int64_t days = us >= 0 ? us / 86400000000LL : -((-us + 86400000000LL - 1) / 86400000000LL);
  int64_t rem = us - days * 86400000000LL;
  int64_t y;
  unsigned m, d;
  civil(days, &y, &m, &d);
  char b[32];  // YYYY-MM-DD HH:MM:SS.ffffff+00
  digits(b, y, 4);
  b[4] = '-';
  digits(b + 5, m, 2);
  b[7] = '-';
  digits(b + 8, d, 2);
  b[10] = ' ';
  const int64_t secs = rem / 1000000;
  digits(b + 11, secs / 3600, 2);
  b[13] = ':';
  digits(b + 14, secs / 60 % 60, 2);
  b[16] = ':';
  digits(b + 17, secs % 60, 2);
  b[19] = '.';
  digits(b + 20, rem % 1000000, 6);
  b[26] = '+';
  b[27] = '0';
  b[28] = '0';
  out.append(b, 29);
  return true;
}

// Which of the rows data.<name> holds already, by time stamp. A batch is replayed when
// its insert failed, and a failure that cut the answer to COMMIT (a lost connection, a
// stop while waiting) says nothing of whether it committed: the time stamp, unique per
// row of one table as this server logs it, tells the rows that did.
Result<std::vector<bool>> alreadyStored(const core::Context& ctx, store::Tx& t,
                                        const std::string& name, const std::vector<row>& rows) {
  std::vector<bool> stored(rows.size(), false);
  std::vector<std::string> stamps;
  std::vector<size_t> at;
  stamps.reserve(rows.size());
  at.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string ts;
    if (!appendTimestamp(ts, rows[i].TS)) continue;
    stamps.push_back(std::move(ts));
    at.push_back(i);
  }
  if (stamps.empty()) return stored;
  auto table = store::QuoteIdent("data", name);
  if (!table) return table.err();
  auto q = t.Query(ctx,
                   "SELECT u.i FROM unnest($1::timestamptz[]) WITH ORDINALITY AS u(ts, i) WHERE "
                   "EXISTS (SELECT 1 FROM " +
                       *table + " d WHERE d.ts = u.ts)",
                   {stamps});
  if (!q) return q.err();
  while (q->Next()) {
    int64_t i = 0;
    if (kel::Err e = q->Scan(i)) return e;
    if (i >= 1 && static_cast<size_t>(i) <= at.size()) stored[at[i - 1]] = true;
  }
  if (kel::Err e = q->Error()) return e;
  return stored;
}

// A converted value appended as COPY text, written straight into the COPY's buffer:
// a string per value would cost an allocation for most time stamps and floats.
struct cellText {
  std::string& buf;
  template <class T>
  kel::Err num(T v) const {
    char b[48];
    auto r = std::to_chars(b, b + sizeof b, v);
    buf.append(b, r.ptr);
    return {};
  }
  kel::Err operator()(std::monostate) const {
    buf += "\\N";
    return {};
  }
  kel::Err operator()(bool v) const {
    buf += v ? "true" : "false";
    return {};
  }
  kel::Err operator()(int16_t v) const { return num(v); }
  kel::Err operator()(int32_t v) const { return num(v); }
  kel::Err operator()(int64_t v) const { return num(v); }
  kel::Err operator()(float v) const {
    if (!std::isnan(v)) return num(v);
    buf += "NaN";
    return {};
  }
  kel::Err operator()(double v) const {
    if (std::isnan(v))
      buf += "NaN";
    else if (std::isinf(v))
      buf += v > 0 ? "Infinity" : "-Infinity";
    else
      return num(v);
    return {};
  }
  kel::Err operator()(Big v) const {
    buf += BigText(v);
    return {};
  }
  kel::Err operator()(std::string& v) const { return store::AppendCopyText(buf, v); }
};

kel::Err appendCell(std::string& buf, Cell&& c) { return std::visit(cellText{buf}, c); }

// A kept column: where its values sit in the rows, and how to convert them.
struct kept {
  size_t pos;
  ColumnType type;
  std::string name;
};

// The row's _quality object into out (emptied first); left empty when every kept value
// was good and no trigger wrote the row.
void quality(std::string& out, const row& r, const std::vector<kept>& cols) {
  out.clear();
  for (const kept& c : cols) {
    if (c.pos >= r.Q.size() || r.Q[c.pos].empty()) continue;
    out += out.empty() ? '{' : ',';
    core::AppendJSONString(out, c.name);
    out += ':';
    core::AppendJSONString(out, r.Q[c.pos]);
  }
  if (!r.Trigger.empty()) {
    out += out.empty() ? "{" : ",";
    out += "\"_trigger_type\":";
    core::AppendJSONString(out, r.Trigger);
    out += ",\"_trigger_source\":";
    core::AppendJSONString(out, r.Source);
  }
  if (!out.empty()) out += '}';
}

}  // namespace

kel::Err sink::insert(const core::Context& ctx, int64_t tableID,
                      const std::vector<int64_t>& columnIDs, const std::vector<row>& rows,
                      bool late) {
  auto [ictx, cancel] = core::WithTimeout(ctx, kInsertLimit);
  struct onExit {
    core::CancelFunc f;
    ~onExit() { f(); }
  } done{cancel};

  // The transaction rolls back on every way out but a commit (its destructor uses a
  // fresh context of its own).
  auto tx = db_.Begin(ictx);
  if (!tx) return tx.err();
  store::Tx& t = **tx;

  auto set =
      t.Exec(ictx,
             "SELECT set_config('lock_timeout', $1, true), set_config('statement_timeout', "
             "$2, true)",
             {fmt::format("{}ms", kLockTimeoutMs), fmt::format("{}ms", kStatementTimeoutMs)});
  if (!set) return set.err();

  // Late rows: the mark moves back first, before this transaction holds a share lock
  // on the row, so that it waits for a running roll-up chunk (which advances the mark
  // in its own transaction) instead of deadlocking with it.
  if (late && !rows.empty()) {
    int64_t oldest = rows.front().TS;
    for (const row& r : rows) oldest = std::min(oldest, r.TS);
    const core::WallTime ts{std::chrono::microseconds(oldest)};
    auto moved = t.Exec(ictx,
                        "UPDATE data_tables SET rolled_until = $2 WHERE id = $1 AND "
                        "rolled_until > $2",
                        {tableID, store::HourStart(ts)});
    if (!moved) return moved.err();
  }

  // The definition row held FOR SHARE and the batch's columns, in one round trip: no
  // row means the table was deleted, and a single row without a column that none of the
  // batch's columns is left.
  std::string name;
  std::map<int64_t, col> defs;
  {
    auto q = t.Query(ictx,
                     "SELECT t.name, c.id, c.column_name, c.column_type FROM data_tables t\n\t\t"
                     "LEFT JOIN data_table_columns c ON c.data_table_id = t.id AND c.id = ANY($2)"
                     "\n\t\tWHERE t.id = $1 FOR SHARE OF t",
                     {tableID, columnIDs});
    if (!q) return q.err();
    bool found = false;
    while (q->Next()) {
      std::optional<int64_t> id;
      std::optional<std::string> cname, ctype;
      if (kel::Err e = q->Scan(name, id, cname, ctype)) return e;
      found = true;
      if (id && cname && ctype) defs[*id] = col{std::move(*cname), std::move(*ctype)};
    }
    if (kel::Err e = q->Error()) return e;
    if (!found) return DataTableDeleted();
  }

  // Late rows may have been stored by an insert whose outcome was lost: those stay out.
  std::vector<bool> stored;
  size_t left = rows.size();
  if (late) {
    auto s = alreadyStored(ictx, t, name, rows);
    if (!s) return s.err();
    stored = std::move(*s);
    left -= static_cast<size_t>(std::count(stored.begin(), stored.end(), true));
    if (left < rows.size())
      log_.Info("replayed rows already stored were left out",
                {{"table", tableID}, {"rows", static_cast<int64_t>(rows.size() - left)}});
    if (left == 0) return t.Commit(ictx);
  }

  // Columns dropped meanwhile (or of another table) are left out with their values.
  store::CopyTarget target{"data", name, {"ts"}};
  std::vector<kept> cols;
  for (size_t i = 0; i < columnIDs.size(); ++i) {
    auto it = defs.find(columnIDs[i]);
    if (it == defs.end()) continue;
    target.columns.push_back(it->second.name);
    cols.push_back(kept{i, ColumnTypeOf(it->second.typ), it->second.name});
  }
  target.columns.push_back("_quality");

  // A time stamp out of range goes as NULL: the COPY then refuses the batch on its NOT
  // NULL column.
  size_t next = 0;
  int64_t sent = 0;
  std::string q;
  auto copied = t.CopyLinesFrom(ictx, target, [&](std::string& buf) -> Result<bool> {
    while (next < stored.size() && stored[next]) ++next;
    if (next == rows.size()) return false;
    const row& r = rows[next++];
    ++sent;
    if (!appendTimestamp(buf, r.TS)) buf += "\\N";
    for (size_t i = 0; i < cols.size(); ++i) {
      const kept& c = cols[i];
      buf += '\t';
      if (c.pos >= r.Values.size())
        buf += "\\N";
      else if (c.type == ColumnType::Text && r.Values[c.pos].V.IsString()) {
        // A text into a text column as it is, without the copy convert makes.
        if (kel::Err e = store::AppendCopyText(buf, r.Values[c.pos].V.String()))
          return Err::Wrap(e, "copy: row {}, column {}", sent, i + 2);
      } else if (kel::Err e = appendCell(buf, convert(r.Values[c.pos], c.type)))
        return Err::Wrap(e, "copy: row {}, column {}", sent, i + 2);
    }
    buf += '\t';
    quality(q, r, cols);
    if (q.empty())
      buf += "\\N";
    else if (kel::Err e = store::AppendCopyText(buf, q))
      return Err::Wrap(e, "copy: row {}, column {}", sent, cols.size() + 2);
    buf += '\n';
    return true;
  });
  if (!copied) return copied.err();
  return t.Commit(ictx);
}

}  // namespace kel::tablelog
