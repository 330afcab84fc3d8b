// The pool, the error cleaning and the operations of a Client.
#include "internal/sqlconn/client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <set>

#include "internal/core/core.hpp"
#include "internal/sqlconn/backends.hpp"

namespace kel::sqlconn {
namespace {

// Runs reads, previews and guarded writes on an external SQL database over a bounded pool of
// sessions. Client's table, read and write calls set a time limit, do the work in a private method
// and pass failures through clean. Reads and writes consult the catalogue first, so a requested
// name enters the SQL only after matching a real table or column, while values travel as
// parameters. A write takes two steps: Preview returns a version of the row, and Apply refuses if
// the row no longer has it. A Tx borrows a session from the Pool and returns it when it ends.
constexpr core::Duration kPingTimeout = std::chrono::seconds(10);
constexpr core::Duration kOpTimeout = std::chrono::seconds(15);
constexpr size_t kMaxFilters = 20;
constexpr int64_t kMaxPageSize = 500;
constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxRowsIn = 10000000;
// Counted in bytes. The shortened text may be slightly smaller, since clean does not split a
// character.
constexpr size_t kMaxErrText = 300;

kel::Err invalid(std::string field, std::string message) {
  return kel::Err::Of(core::Error("VALIDATION_FAILED", std::move(message), std::move(field)));
}

kel::Err versionConflict() {
  return kel::Err::Of(
      core::Error("VERSION_CONFLICT", "This row changed after you opened it. Review it again."));
}

// Names must match exactly, case included. The pointer leads into cols, so it is valid only while
// that vector stays unchanged.
const Column* findColumn(const std::vector<Column>& cols, std::string_view name) {
  for (const Column& c : cols)
    if (c.Name == name) return &c;
  return nullptr;
}

// The displayed form of a parameter about to be written.
std::string shownParam(const Param& p, const Column& c) {
  std::string out;
  core::JsonWriter j(out);
  switch (p.kind) {
    case Param::Kind::Null:
      j.Null();
      break;
    case Param::Kind::Bool:
      j.Bool(p.b);
      break;
    case Param::Kind::Time:
      j.String(TimeText(p.t, p.offsetMin));
      break;
    case Param::Kind::Text: {
      // Number text is written bare only if it parses as a JSON number: 12.50 keeps its digits as
      // 12.50, while 007 is not valid JSON and is shown as a string.
      if (c.Class == "number") {
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(p.text, ec);
        if (!ec && v.is_number()) {
          j.Raw(p.text);
          break;
        }
      }
      j.String(cutText(p.text));
      break;
    }
  }
  return out;
}

// Pairs names and values by position, so cols must be in the order of the SELECT list that
// produced the row.
ShownRow showRow(const std::vector<Column>& cols, const RowValues& row) {
  ShownRow out;
  out.reserve(cols.size());
  for (size_t i = 0; i < cols.size() && i < row.size(); ++i)
    out.emplace_back(cols[i].Name, displayJSON(row[i], cols[i]));
  return out;
}

// Accepts the count as an integer, a floating value or text that starts with a number. A result
// that is not one row of one column is an error.
Result<int64_t> countOf(const std::vector<RowValues>& rows) {
  if (rows.size() != 1 || rows[0].size() != 1) return kel::Err::New("the count came back empty");
  const Value& v = rows[0][0];
  switch (v.kind) {
    case Value::Kind::Int16:
    case Value::Kind::Int32:
    case Value::Kind::Int64:
      return v.i;
    case Value::Kind::Float32:
    case Value::Kind::Float64:
      return static_cast<int64_t>(v.f);
    case Value::Kind::Text:
    case Value::Kind::Bytes:
      // stoll throws when the text has no leading number or the number is too large. Both cases go
      // on to the error at the end.
      try {
        return static_cast<int64_t>(std::stoll(v.s));
      } catch (const std::exception&) {
      }
      break;
    default:
      break;
  }
  return kel::Err::New("the count is not a number");
}

// Null becomes an empty string, so a caller cannot tell it from empty text.
std::string textOf(const Value& v) {
  if (v.kind == Value::Kind::Text || v.kind == Value::Kind::Bytes) return v.s;
  if (v.kind == Value::Kind::Null) return {};
  return displayJSON(v, Column{});
}

}  // namespace

// --- Pool ---------------------------------------------------------------------------

Tx::~Tx() {
  // This covers early returns: a Tx that was neither committed nor rolled back is undone here and
  // its session goes back to the pool.
  if (!done_) (void)Rollback(core::Context::Background());
}

Result<int64_t> Tx::Exec(const core::Context& ctx, const std::string& sql, const Params& args) {
  // Once the transaction has ended, s_ has been moved into the pool, so this check also prevents a
  // call through a null pointer.
  if (done_) return kel::Err::New("the transaction has ended");
  return s_->Exec(ctx, sql, args);
}

Result<std::vector<RowValues>> Tx::Query(const core::Context& ctx, const std::string& sql,
                                         const Params& args, size_t maxRows) {
  if (done_) return kel::Err::New("the transaction has ended");
  return s_->Query(ctx, sql, args, maxRows);
}

kel::Err Tx::Commit(const core::Context& ctx) {
  if (done_) return kel::Err::New("the transaction has ended");
  // Set before the commit runs, so the destructor does not try a rollback after a failed commit.
  // The session goes back to the pool whatever the result.
  done_ = true;
  kel::Err e = s_->Commit(ctx);
  pool_.release(std::move(s_));
  return e;
}

kel::Err Tx::Rollback(const core::Context& ctx) {
  // A second rollback, or one after Commit, does nothing and reports success.
  if (done_) return {};
  done_ = true;
  // A rollback runs even when the caller's context has ended, for a bounded time.
  auto [rctx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(5));
  kel::Err e = s_->Rollback(rctx);
  cancel();
  pool_.release(std::move(s_));
  return e;
}

// Hands out an idle session, opens a new one if there is room, or waits. A session handed out is
// counted in open_ and listed in opened_ until the caller passes it to release; a failed call
// leaves neither behind.
Result<std::unique_ptr<Session>> Pool::acquire(const core::Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return kel::Err::New("the connection pool is closed");
    if (kel::Err e = ctx.Err()) return e;
    // Read again on each pass, so that a long wait does not judge age by an old time. It also
    // becomes the recorded opening time of a new session, so time spent in Connect counts towards
    // its lifetime.
    const core::SteadyTime now = std::chrono::steady_clock::now();
    // The session returned last is tried first. One that is broken or past kLifetime is destroyed
    // and gives up its place in open_, which makes room to open another below.
    while (!idle_.empty()) {
      Held h = std::move(idle_.back());
      idle_.pop_back();
      if (now - h.opened >= kLifetime || h.s->Broken()) {
        --open_;
        continue;
      }
      opened_.emplace_back(h.s.get(), h.opened);
      return std::move(h.s);
    }
    if (open_ < kMaxConns) {
      // The place is reserved before unlocking. Connect can be slow, and without this count other
      // threads could open more than kMaxConns sessions meanwhile.
      ++open_;
      lk.unlock();
      Result<std::unique_ptr<Session>> s = driver_->Connect(ctx);
      lk.lock();
      // Gives the reserved place back and wakes a waiter that may use it.
      if (!s) {
        --open_;
        cv_.notify_one();
        // If the context has ended, that error is returned in place of the driver's, because clean
        // has separate answers for a deadline and a cancellation.
        if (kel::Err e = ctx.Err()) return e;
        return s.err();
      }
      opened_.emplace_back(s->get(), now);
      return std::move(*s);
    }
    // The wait is short because the end of a context does not signal cv_. Waking every 100 ms lets
    // the loop check ctx again.
    cv_.wait_for(lk, std::chrono::milliseconds(100));
  }
}

void Pool::release(std::unique_ptr<Session> s) {
  if (!s) return;
  // Declared outside the locked block, so a dropped session is destroyed after mu_ is free and
  // closing it does not hold up other threads.
  std::unique_ptr<Session> drop;
  {
    std::lock_guard lk(mu_);
    core::SteadyTime opened{};
    // Finds the original opening time by the session's address. Age therefore adds up over all its
    // loans and does not restart at each return.
    for (auto it = opened_.begin(); it != opened_.end(); ++it)
      if (it->first == s.get()) {
        opened = it->second;
        opened_.erase(it);
        break;
      }
    // Close empties just the idle list, so a session that was on loan at that moment is dropped
    // here when it comes back.
    if (closed_ || s->Broken() || std::chrono::steady_clock::now() - opened >= kLifetime) {
      --open_;
      drop = std::move(s);
    } else {
      idle_.push_back({std::move(s), opened});
    }
    cv_.notify_one();
  }
}

// Each call takes its own session, so two calls in a row may run on different ones. Statements
// that belong together need Begin.
Result<int64_t> Pool::Exec(const core::Context& ctx, const std::string& sql, const Params& args) {
  Result<std::unique_ptr<Session>> s = acquire(ctx);
  if (!s) return s.err();
  Result<int64_t> r = (*s)->Exec(ctx, sql, args);
  release(std::move(*s));
  return r;
}

Result<std::vector<RowValues>> Pool::Query(const core::Context& ctx, const std::string& sql,
                                           const Params& args, size_t maxRows) {
  Result<std::unique_ptr<Session>> s = acquire(ctx);
  if (!s) return s.err();
  Result<std::vector<RowValues>> r = (*s)->Query(ctx, sql, args, maxRows);
  release(std::move(*s));
  return r;
}

// On success the Tx owns the session and returns it to this pool when it ends, so the pool must
// outlive the Tx.
Result<std::unique_ptr<Tx>> Pool::Begin(const core::Context& ctx, bool readOnly) {
  Result<std::unique_ptr<Session>> s = acquire(ctx);
  if (!s) return s.err();
  if (kel::Err e = (*s)->Begin(ctx, readOnly)) {
    release(std::move(*s));
    return e;
  }
  return std::make_unique<Tx>(*this, std::move(*s));
}

kel::Err Pool::Ping(const core::Context& ctx) {
  Result<std::unique_ptr<Session>> s = acquire(ctx);
  if (!s) return s.err();
  kel::Err e = (*s)->Ping(ctx);
  release(std::move(*s));
  return e;
}

void Pool::Close() {
  // Declared before the lock and so destroyed after it: the idle sessions close once mu_ is free.
  std::vector<Held> drop;
  std::lock_guard lk(mu_);
  closed_ = true;
  // Sessions on loan stay counted until release takes them back.
  open_ -= static_cast<int>(idle_.size());
  drop.swap(idle_);
  // Wakes all waiters, so that acquire sees closed_ and fails at once.
  cv_.notify_all();
}

// --- JSON ---------------------------------------------------------------------------

void WriteJSON(core::JsonWriter& j, const Table& t) {
  j.BeginObject().Field("schema", t.Schema).Field("name", t.Name).Field("view", t.View).EndObject();
}

void WriteJSON(core::JsonWriter& j, const ReadResult& r) {
  j.BeginObject().Key("columns").BeginArray();
  for (const Column& c : r.Columns) WriteJSON(j, c);
  j.EndArray().Key("rows").BeginArray();
  for (const auto& row : r.Rows) {
    j.BeginArray();
    // The cells are already JSON text from displayJSON. Writing them as strings would quote them a
    // second time.
    for (const std::string& v : row) j.Raw(v);
    j.EndArray();
  }
  j.EndArray()
      .Field("total", r.Total)
      .Field("page", r.Page)
      .Field("pageSize", r.PageSize)
      .EndObject();
}

// A missing row is written as null, not as an empty object, which is how a reader of Change sees
// that an insert has nothing before it.
void WriteRow(core::JsonWriter& j, const std::optional<ShownRow>& row) {
  if (!row) {
    j.Null();
    return;
  }
  j.BeginObject();
  for (const auto& [k, v] : *row) j.Key(k).Raw(v);
  j.EndObject();
}

void WriteJSON(core::JsonWriter& j, const Change& c) {
  j.BeginObject().Field("mode", c.Mode).Key("before");
  WriteRow(j, c.Before);
  j.Key("after");
  WriteRow(j, c.After);
  j.Field("version", c.Version).EndObject();
}

// --- Statement text -----------------------------------------------------------------

std::string selectList(const dialect& d, const std::vector<Column>& cols) {
  std::string out;
  // This order is what later lets showRow, rowVersion and read match values to columns by index.
  for (const Column& c : cols) {
    if (!out.empty()) out += ", ";
    out += d.quote(c.Name);
  }
  return out;
}

Result<std::string> where(const dialect& d, const std::vector<Column>& cols,
                          const std::vector<Filter>& filters, Params& args) {
  if (filters.size() > kMaxFilters)
    return invalid("filters", fmt::format("Use at most {} filters.", kMaxFilters));
  struct OpRule {
    std::string_view op;
    std::string_view infix;  // between column and value; empty for contains/null tests
    int values;
  };
  static constexpr OpRule kOps[] = {
      {"eq", " = ", 1},        {"ne", " <> ", 1},
      {"gt", " > ", 1},        {"gte", " >= ", 1},
      {"lt", " < ", 1},        {"lte", " <= ", 1},
      {"contains", "", 1},     {"between", " BETWEEN ", 2},
      {"null", " IS NULL", 0}, {"notnull", " IS NOT NULL", 0},
  };
  // Each filter adds one condition here and its values to args. For qty gte 5 and name eq x the
  // result is WHERE qty >= p1 AND name = p2, with the names quoted and p1, p2 standing for
  // d.param(1) and d.param(2).
  std::vector<std::string> conds;
  for (size_t i = 0; i < filters.size(); ++i) {
    const Filter& f = filters[i];
    const std::string path = fmt::format("filters[{}]", i);
    const Column* c = findColumn(cols, f.Column);
    if (!c) return invalid(path + ".column", "This table has no such column.");
    const OpRule* rule = nullptr;
    for (const OpRule& r : kOps)
      if (r.op == f.Op) rule = &r;
    if (!rule) return invalid(path + ".op", "Choose a filter from the list.");
    const std::string col = d.quote(c->Name);
    // Pushes the value first and then asks for the placeholder at args.size(), so numbering starts
    // at 1 and follows the position in args. A null is refused here, since the null tests have
    // operators of their own.
    auto add = [&](const boost::json::value& v, const std::string& field) -> Result<std::string> {
      if (v.is_null()) return invalid(field, c->Name + ": enter a value");
      Result<Param> p = coerce(*c, v, field);
      if (!p) return p.err();
      args.push_back(std::move(*p));
      return d.param(static_cast<int>(args.size()));
    };
    if (f.Op == "contains") {
      if (c->Class != "text")
        return invalid(path + ".op", c->Name + ": contains is for text columns");
      if (!f.Value.is_string() || f.Value.as_string().empty())
        return invalid(path + ".value", c->Name + ": enter some text");
      // The % at both ends lets the text match anywhere in the column.
      args.push_back(
          Param::Text("%" + likeEscape(d.engine, std::string_view(f.Value.as_string())) + "%"));
      // LOWER on both sides makes the match ignore case. The escape character named here must be
      // the one likeEscape puts in front of special characters.
      conds.push_back("LOWER(" + col + ") LIKE LOWER(" + d.param(static_cast<int>(args.size())) +
                      ") ESCAPE '!'");
      continue;
    }
    // For the null tests the infix is the whole condition, and a value sent with the filter is
    // ignored.
    if (rule->values == 0) {
      conds.push_back(col + std::string(rule->infix));
      continue;
    }
    Result<std::string> p1 = add(f.Value, path + ".value");
    if (!p1) return p1.err();
    // BETWEEN includes both bounds, and they are used in the order given.
    if (rule->values == 2) {
      Result<std::string> p2 = add(f.Value2, path + ".value2");
      if (!p2) return p2.err();
      conds.push_back(col + " BETWEEN " + *p1 + " AND " + *p2);
      continue;
    }
    conds.push_back(col + std::string(rule->infix) + *p1);
  }
  if (conds.empty()) return std::string();
  std::string out = " WHERE ";
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i) out += " AND ";
    out += conds[i];
  }
  return out;
}

// Makes a fingerprint of the row: SHA-256 over a JSON object of its columns, as 64 hex digits. It
// covers all columns read, so a change to one the user did not edit also counts. No row gives an
// empty string.
std::string rowVersion(const std::vector<Column>& cols, const std::optional<RowValues>& row) {
  if (!row) return {};
  std::vector<size_t> order(std::min(cols.size(), row->size()));
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting by name keeps the version the same when the catalogue lists the columns in another
  // order.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return cols[a].Name < cols[b].Name; });
  std::string text;
  core::JsonWriter j(text);
  j.BeginObject();
  for (size_t i : order) j.Key(cols[i].Name).Raw(versionJSON((*row)[i]));
  j.EndObject();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hexd = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high four bits come first: byte 0xAF gives a, then f.
    out.push_back(hexd[md[i] >> 4]);
    out.push_back(hexd[md[i] & 15]);
  }
  return out;
}

// --- Client -------------------------------------------------------------------------

Client::~Client() { (void)Close(); }

kel::Err Client::Close() {
  if (db_) db_->Close();
  return {};
}

// Turns a failure into one that can be shown to a user. A core::Error passes unchanged, so
// validation and conflict errors keep their codes and cleaning twice does no harm. Cancellation
// also passes; the rest becomes EXTERNAL_DB_ERROR.
kel::Err Client::clean(const kel::Err& err) const {
  if (!err) return err;
  if (kel::As<core::Error>(err)) return err;
  if (kel::Is(err, core::DeadlineExceeded()))
    return kel::Err::Of(
        core::Error("EXTERNAL_DB_ERROR",
                    "The database did not answer in time. Narrow the filters or try again."));
  if (kel::Is(err, core::Canceled())) return err;
  std::string text = err.Text();
  // An empty password must skip this, because find would match at the same position forever. With
  // the password pw1, the text login pw1 failed becomes login *** failed.
  if (!secret_.empty()) {
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = text.find(secret_, at)) != std::string::npos; at = hit + secret_.size())
      out += text.substr(at, hit - at) + "***";
    text = out + text.substr(at);
  }
  // Shortening comes after the masking. The other way round, a password lying across the limit
  // would be cut in two and its first part no longer recognised.
  if (text.size() > kMaxErrText) {
    // A byte of the form 10xxxxxx continues a UTF-8 character. If the byte at 300 is one, cut
    // moves back to where that character starts, so it is left out whole.
    size_t cut = kMaxErrText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "…";
  }
  return kel::Err::Of(core::Error("EXTERNAL_DB_ERROR", "The database answered: " + text));
}

kel::Err Client::Ping(const core::Context& ctx) {
  auto [c, cancel] = core::WithTimeout(ctx, kPingTimeout);
  kel::Err e = db_->Ping(c);
  cancel();
  return clean(e);
}

// Failure is not reported: another engine, a refused query or an odd result all give nullopt. The
// system identifier belongs to the whole PostgreSQL cluster, so the database name is needed to
// tell its databases apart.
std::optional<std::pair<std::string, std::string>> Client::Identity(const core::Context& ctx) {
  if (d_.engine != "postgres") return std::nullopt;
  auto [c, cancel] = core::WithTimeout(ctx, kPingTimeout);
  Result<std::vector<RowValues>> rows = db_->Query(
      c, "SELECT system_identifier::text, current_database()::text FROM pg_control_system()", {},
      1);
  cancel();
  if (!rows || rows->size() != 1 || (*rows)[0].size() != 2) return std::nullopt;
  return std::make_pair(textOf((*rows)[0][0]), textOf((*rows)[0][1]));
}

Result<std::vector<Table>> Client::tables(const core::Context& ctx) {
  Result<std::vector<RowValues>> rows = db_->Query(ctx, d_.tables, {});
  if (!rows) return rows.err();
  std::vector<Table> out;
  out.reserve(rows->size());
  for (const RowValues& r : *rows) {
    if (r.size() < 3) return kel::Err::New("the table list has too few columns");
    std::string type = textOf(r[2]);
    // Changes ASCII letters to capitals, so a type reported as view or View still sets the flag.
    for (char& ch : type)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    out.push_back({textOf(r[0]), textOf(r[1]), type == "VIEW"});
  }
  return out;
}

// Fills t and cols from three catalogue queries: tables, columns and keys. Both read and plan call
// it before they build a statement, and schema and table must match an entry exactly. After an
// error t and cols may be partly filled.
kel::Err Client::lookup(const core::Context& ctx, const std::string& schema,
                        const std::string& table, Table& t, std::vector<Column>& cols) {
  Result<std::vector<Table>> all = tables(ctx);
  if (!all) return all.err();
  auto it = std::find_if(all->begin(), all->end(),
                         [&](const Table& x) { return x.Schema == schema && x.Name == table; });
  if (it == all->end()) return invalid("table", "This database has no such table.");
  t = *it;
  Result<std::vector<RowValues>> rows =
      db_->Query(ctx, d_.columns, {Param::Text(schema), Param::Text(table)});
  if (!rows) return rows.err();
  cols.clear();
  for (const RowValues& r : *rows) {
    if (r.size() < 3) return kel::Err::New("the column list has too few columns");
    Column c;
    c.Name = textOf(r[0]);
    c.Type = textOf(r[1]);
    c.Class = classOf(d_.engine, c.Type);
    std::string n = textOf(r[2]);
    // d_.yes is the dialect's word for a nullable column. The sizes are compared first because
    // std::equal reads as many characters from d_.yes as n has.
    c.Nullable = n.size() == d_.yes.size() &&
                 std::equal(n.begin(), n.end(), d_.yes.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
                 });
    cols.push_back(std::move(c));
  }
  Result<std::vector<RowValues>> keys =
      db_->Query(ctx, d_.keys, {Param::Text(schema), Param::Text(table)});
  if (!keys) return keys.err();
  // A key name that is not among the columns is ignored.
  for (const RowValues& r : *keys) {
    if (r.empty()) continue;
    const std::string name = textOf(r[0]);
    for (Column& c : cols)
      if (c.Name == name) c.Key = true;
  }
  return {};
}

Result<std::vector<Table>> Client::Tables(const core::Context& ctx) {
  auto [c, cancel] = core::WithTimeout(ctx, kOpTimeout);
  Result<std::vector<Table>> r = tables(c);
  cancel();
  if (!r) return clean(r.err());
  return r;
}

Result<std::vector<Column>> Client::Columns(const core::Context& ctx, const std::string& schema,
                                            const std::string& table) {
  auto [c, cancel] = core::WithTimeout(ctx, kOpTimeout);
  Table t;
  std::vector<Column> cols;
  kel::Err e = lookup(c, schema, table, t, cols);
  cancel();
  if (e) return clean(e);
  return cols;
}

Result<ReadResult> Client::Read(const core::Context& ctx, const Query& q) {
  auto [c, cancel] = core::WithTimeout(ctx, kOpTimeout);
  Result<ReadResult> r = read(c, q);
  cancel();
  if (!r) return clean(r.err());
  return r;
}

Result<ReadResult> Client::read(const core::Context& ctx, const Query& q) {
  // Refusals that need no catalogue come first, so they run no statement.
  if (q.Filters.size() > kMaxFilters)
    return invalid("filters", fmt::format("Use at most {} filters.", kMaxFilters));
  // Zero or a negative number means the default, 50 rows and page 1. A size above the maximum is
  // refused, not lowered.
  int64_t size = q.PageSize <= 0 ? kDefaultPageSize : q.PageSize;
  if (size > kMaxPageSize)
    return invalid("pageSize", fmt::format("Show at most {} rows on a page.", kMaxPageSize));
  int64_t page = q.Page <= 0 ? 1 : q.Page;
  // Dividing avoids the overflow that page * size could cause, and keeps the later offset in
  // range. With size 500 the quotient is 20000, so page 20000 passes and 20001 is refused.
  if (kMaxRowsIn / size < page)
    return invalid("page", "That page is too far in. Narrow the filters.");
  Table t;
  std::vector<Column> cols;
  if (kel::Err e = lookup(ctx, q.Schema, q.Table, t, cols)) return e;
  std::vector<Column> readCols;
  if (q.Columns.empty()) {
    readCols = cols;
  } else {
    std::set<std::string, std::less<>> seen;
    // Columns keep the order asked for and repeats are dropped: b, a, b reads b, a.
    for (const std::string& name : q.Columns) {
      const Column* c = findColumn(cols, name);
      if (!c) return invalid("columns", "This table has no such column.");
      if (seen.insert(name).second) readCols.push_back(*c);
    }
  }
  if (readCols.empty()) return invalid("table", "This table has no columns you can see.");
  Params args;
  // Filters are checked against cols, not readCols, so a filter may use a column that is not
  // shown. The sort below works the same way.
  Result<std::string> cond = where(d_, cols, q.Filters, args);
  if (!cond) return cond.err();
  std::string order;
  if (!q.Sort.empty()) {
    const Column* c = findColumn(cols, q.Sort);
    if (!c) return invalid("sort", "This table has no such column.");
    if (c->Class == "binary" || c->Class == "other")
      return invalid("sort", c->Name + ": this column cannot be sorted");
    order = " ORDER BY " + d_.quote(c->Name) + (q.Desc ? " DESC" : " ASC");
  } else {
    std::string keys;
    for (const Column& c : cols)
      if (c.Key) keys += (keys.empty() ? "" : ", ") + d_.quote(c.Name);
    // Without a chosen sort, the key columns give the pages a steady order. SQL Server accepts
    // OFFSET paging only after an ORDER BY, so a table without keys gets one that sets no real
    // order.
    if (!keys.empty())
      order = " ORDER BY " + keys;
    else if (d_.engine == "sqlserver")
      order = " ORDER BY (SELECT NULL)";
  }
  const std::string tableText = d_.table(q.Schema, q.Table);
  std::unique_ptr<Tx> tx;
  // Where the dialect allows it, the count and the page run in one read-only transaction on one
  // session. Otherwise run is the pool, and the two queries may use different sessions.
  if (d_.readOnlyTx) {
    Result<std::unique_ptr<Tx>> b = db_->Begin(ctx, true);
    if (!b) return b.err();
    tx = std::move(*b);
  }
  Runner& run = tx ? static_cast<Runner&>(*tx) : static_cast<Runner&>(*db_);
  ReadResult out;
  Result<std::vector<RowValues>> count =
      run.Query(ctx, "SELECT COUNT(*) FROM " + tableText + *cond, args);
  if (!count) return count.err();
  Result<int64_t> total = countOf(*count);
  if (!total) return total.err();
  // Uses the same condition and args as the count, so Total describes the same filtered set. Page
  // 3 at 50 rows has offset (3 - 1) * 50 = 100.
  Result<std::vector<RowValues>> rows =
      run.Query(ctx,
                "SELECT " + selectList(d_, readCols) + " FROM " + tableText + *cond + order +
                    d_.page(size, (page - 1) * size),
                args, static_cast<size_t>(size));
  // Ends the transaction before rows is checked, so the session is free on both paths. Nothing was
  // written, so the result does not matter. The earlier error returns leave this to the destructor
  // of Tx.
  if (tx) (void)tx->Rollback(ctx);
  if (!rows) return rows.err();
  out.Columns = readCols;
  out.Total = *total;
  out.Page = page;
  out.PageSize = size;
  out.Rows.reserve(rows->size());
  for (const RowValues& r : *rows) {
    std::vector<std::string> shown;
    shown.reserve(readCols.size());
    for (size_t i = 0; i < readCols.size() && i < r.size(); ++i)
      shown.push_back(displayJSON(r[i], readCols[i]));
    out.Rows.push_back(std::move(shown));
  }
  return out;
}

// --- Guarded writes -----------------------------------------------------------------

struct Client::Plan {
  std::string tableText;
  Table table;
  std::vector<Column> cols;
  // keyNames, keyParams and keyShown run in parallel, with one column at each index, and so do the
  // three value lists. The params go to the database; the shown texts are JSON for the Change.
  std::vector<std::string> keyNames;
  std::vector<std::string> valueNames;
  Params keyParams;
  Params valueParams;
  std::vector<std::string> keyShown;
  std::vector<std::string> valueShown;
};

// Checks a request and turns it into a Plan without writing. Preview and apply both begin here, so
// a request that fails these checks is refused in both.
kel::Err Client::plan(const core::Context& ctx, const WriteRequest& req, Plan& p) {
  if (kel::Err e = lookup(ctx, req.Schema, req.Table, p.table, p.cols)) return e;
  if (p.table.View) return invalid("table", "Rows can only be written to a table, not a view.");
  if (req.Key.empty()) return invalid("key", "Choose the key columns that find the row.");
  if (req.Values.empty()) return invalid("values", "Enter at least one value to write.");
  p.tableText = d_.table(req.Schema, req.Table);
  // Sorts pointers to the fields by name, so the statement text does not depend on the order in
  // which they were sent.
  auto sorted = [](const Fields& f) {
    std::vector<const std::pair<std::string, boost::json::value>*> out;
    for (const auto& kv : f) out.push_back(&kv);
    std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return out;
  };
  for (const auto* kv : sorted(req.Key)) {
    const Column* c = findColumn(p.cols, kv->first);
    if (!c) return invalid("key", "This table has no such column.");
    if (kv->second.is_null()) return invalid("key", c->Name + ": a key column needs a value");
    Result<Param> v = coerce(*c, kv->second, "key." + kv->first);
    if (!v) return v.err();
    // A text key of nothing but white space is refused like a null. The trimming serves this test
    // alone; the parameter keeps its spaces.
    if (v->kind == Param::Kind::Text) {
      std::string_view s = v->text;
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      if (s.empty()) return invalid("key." + kv->first, c->Name + ": a key column needs a value");
    }
    p.keyNames.push_back(kv->first);
    p.keyShown.push_back(shownParam(*v, *c));
    p.keyParams.push_back(std::move(*v));
  }
  for (const auto* kv : sorted(req.Values)) {
    const Column* c = findColumn(p.cols, kv->first);
    if (!c) return invalid("values", "This table has no such column.");
    // The key has to stay fixed through a write, because apply finds the row again by the same key
    // afterwards.
    if (std::find(p.keyNames.begin(), p.keyNames.end(), kv->first) != p.keyNames.end())
      return invalid("values." + kv->first,
                     c->Name + ": this is a key column, so it finds the row and is not changed");
    // Null stays in place only for a nullable column; another column is refused before it reaches
    // the database.
    Param v = Param::Null();
    if (!kv->second.is_null()) {
      Result<Param> r = coerce(*c, kv->second, "values." + kv->first);
      if (!r) return r.err();
      v = std::move(*r);
    } else if (!c->Nullable) {
      return invalid("values." + kv->first, c->Name + ": this column needs a value");
    }
    p.valueNames.push_back(kv->first);
    p.valueShown.push_back(shownParam(v, *c));
    p.valueParams.push_back(std::move(v));
  }
  return {};
}

// Reads the row that the key finds, with its values in the order of p.cols. An empty optional
// means there is none, which change turns into an insert.
Result<std::optional<RowValues>> Client::current(const core::Context& ctx, Runner& run, bool lock,
                                                 const Plan& p) {
  Params args;
  std::string conds;
  for (size_t i = 0; i < p.keyNames.size(); ++i) {
    args.push_back(p.keyParams[i]);
    if (i) conds += " AND ";
    conds += d_.quote(p.keyNames[i]) + " = " + d_.param(static_cast<int>(args.size()));
  }
  std::string sql = "SELECT " + selectList(d_, p.cols) + " FROM " + p.tableText;
  // A dialect can put its row lock after the table name, through lockHint, or at the end of the
  // statement, through lockSuffix.
  if (lock) sql += d_.lockHint;
  sql += " WHERE " + conds;
  if (lock) sql += d_.lockSuffix;
  // Asks for at most two rows, because a second one is enough to prove that the key is not unique.
  Result<std::vector<RowValues>> rows = run.Query(ctx, sql, args, 2);
  if (!rows) return rows.err();
  if (rows->empty()) return std::optional<RowValues>();
  if (rows->size() > 1)
    return invalid(
        "key", "These key columns match more than one row. Choose columns that find exactly one.");
  return std::optional<RowValues>(std::move((*rows)[0]));
}

Change Client::change(const std::optional<RowValues>& row, const Plan& p) const {
  Change c;
  if (row) {
    c.Mode = "update";
    c.Before = showRow(p.cols, *row);
    // After begins as a copy of Before, so columns left out of the request show their present
    // values.
    c.After = *c.Before;
    for (size_t i = 0; i < p.valueNames.size(); ++i)
      for (auto& [k, v] : c.After)
        if (k == p.valueNames[i]) v = p.valueShown[i];
    c.Version = rowVersion(p.cols, row);
    return c;
  }
  // Version stays empty for an insert, and After lists just the columns named in the request, keys
  // first.
  c.Mode = "insert";
  for (size_t i = 0; i < p.keyNames.size(); ++i) c.After.emplace_back(p.keyNames[i], p.keyShown[i]);
  for (size_t i = 0; i < p.valueNames.size(); ++i)
    c.After.emplace_back(p.valueNames[i], p.valueShown[i]);
  return c;
}

// Reads without a lock or a transaction and writes nothing. The caller sends the returned Version
// back in the request to Apply, which finds out whether the row changed in between.
Result<Change> Client::Preview(const core::Context& ctx, const WriteRequest& req) {
  auto [c, cancel] = core::WithTimeout(ctx, kOpTimeout);
  Plan p;
  kel::Err e = plan(c, req, p);
  Result<std::optional<RowValues>> row = std::optional<RowValues>();
  if (!e) {
    row = current(c, *db_, false, p);
    if (!row) e = row.err();
  }
  cancel();
  if (e) return clean(e);
  return change(*row, p);
}

Result<Change> Client::Apply(const core::Context& ctx, const Hook& hook, const WriteRequest& req) {
  auto [c, cancel] = core::WithTimeout(ctx, kOpTimeout);
  Result<Change> r = apply(c, hook, req);
  cancel();
  if (!r) return clean(r.err());
  return r;
}

// The order matters: lock the row, compare versions, write, read back, run the hook, commit. A
// return before Commit destroys the Tx, which rolls the write back.
Result<Change> Client::apply(const core::Context& ctx, const Hook& hook, const WriteRequest& req) {
  Plan p;
  if (kel::Err e = plan(ctx, req, p)) return e;
  Result<std::unique_ptr<Tx>> tx = db_->Begin(ctx, false);
  if (!tx) return tx.err();
  Result<std::optional<RowValues>> row = current(ctx, **tx, true, p);
  if (!row) return row.err();
  Change ch = change(*row, p);
  // Compared after the locking read, so the check and the write concern the same state of the row.
  // An empty version means no row is expected: it matches while the row is absent and conflicts
  // once someone has added it. A version whose row is gone conflicts too.
  if (req.Version != ch.Version) return versionConflict();
  Params args;
  std::string sql;
  if (ch.Mode == "update") {
    std::string set;
    for (size_t i = 0; i < p.valueNames.size(); ++i) {
      // Values are bound before keys because SET stands before WHERE. With two values and one key,
      // the key takes placeholder 3.
      args.push_back(p.valueParams[i]);
      set += (i ? ", " : "") + d_.quote(p.valueNames[i]) + " = " +
             d_.param(static_cast<int>(args.size()));
    }
    std::string conds;
    for (size_t i = 0; i < p.keyNames.size(); ++i) {
      args.push_back(p.keyParams[i]);
      conds += (i ? " AND " : "") + d_.quote(p.keyNames[i]) + " = " +
               d_.param(static_cast<int>(args.size()));
    }
    sql = "UPDATE " + p.tableText + " SET " + set + " WHERE " + conds;
  } else {
    std::string names;
    std::string marks;
    auto add = [&](const std::string& name, const Param& v) {
      args.push_back(v);
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += d_.quote(name);
      marks += d_.param(static_cast<int>(args.size()));
    };
    for (size_t i = 0; i < p.keyNames.size(); ++i) add(p.keyNames[i], p.keyParams[i]);
    for (size_t i = 0; i < p.valueNames.size(); ++i) add(p.valueNames[i], p.valueParams[i]);
    sql = "INSERT INTO " + p.tableText + " (" + names + ") VALUES (" + marks + ")";
  }
  Result<int64_t> n = (*tx)->Exec(ctx, sql, args);
  if (!n) return n.err();
  // The write must touch exactly one row. kNotReported is let through because then there is no
  // count to judge by.
  if (*n != kNotReported && *n != 1) return versionConflict();
  // Reads the row again inside the transaction, so After shows what the database stored, including
  // defaults and trigger changes. If the key finds no row, the planned values remain.
  Result<std::optional<RowValues>> after = current(ctx, **tx, false, p);
  if (!after) return after.err();
  if (*after) ch.After = showRow(p.cols, **after);
  // The hook runs before the commit, so its error undoes the write. A commit that fails afterwards
  // does not undo what the hook did elsewhere.
  if (hook) {
    if (kel::Err e = hook(ch)) return e;
  }
  if (kel::Err e = (*tx)->Commit(ctx))
    return kel::Err::Wrap(e, "the database refused to commit the write");
  return ch;
}

// --- Opening ------------------------------------------------------------------------

std::string address(const Connection& c) {
  // A colon in the host marks an IPv6 address, which needs brackets to set it apart from the port:
  // ::1 with port 5432 gives [::1]:5432.
  if (c.Host.find(':') != std::string::npos) return "[" + c.Host + "]:" + std::to_string(c.Port);
  return c.Host + ":" + std::to_string(c.Port);
}

// Uses the driver it is given, while the dialect still comes from c.Engine. That must be a name
// dialectFor knows, because the result is dereferenced.
std::unique_ptr<Client> OpenWith(const Connection& c, std::unique_ptr<Driver> d) {
  const dialect* dl = dialectFor(c.Engine);
  return std::make_unique<Client>(*dl, std::make_unique<Pool>(std::move(d)), c.Password);
}

Result<std::unique_ptr<Client>> Open(const Connection& c) {
  const dialect* d = dialectFor(c.Engine);
  if (!d) return invalid("engine", "Choose PostgreSQL, SQL Server, MySQL or Oracle");
  Result<std::unique_ptr<Driver>> drv = openDriver(c);
  if (!drv) {
    if (kel::As<core::Error>(drv.err())) return drv.err();
    // The driver's own text is dropped here, because there is no Client yet whose clean could hide
    // the password in it.
    return kel::Err::Of(core::Error("EXTERNAL_DB_ERROR", "The connection settings are not valid."));
  }
  return std::make_unique<Client>(*d, std::make_unique<Pool>(std::move(*drv)), c.Password);
}

}  // namespace kel::sqlconn

namespace kel::sqlconn {

// The names here must agree with those dialectFor knows. Open has already refused an engine
// without a dialect, so from there the last line is reached only if the two lists differ.
Result<std::unique_ptr<Driver>> openDriver(const Connection& c) {
  if (c.Engine == "postgres") return openPostgres(c);
  if (c.Engine == "mysql") return openMySQL(c);
  if (c.Engine == "sqlserver") return openTDS(c);
  if (c.Engine == "oracle") return openOracle(c);
  return kel::Err::New("unknown database type");
}

}  // namespace kel::sqlconn
