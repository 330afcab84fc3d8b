// The MySQL and MariaDB back end on libmariadb: options by API (never a DSN text),
// prepared statements with ? parameters, matched rows for UPDATE (CLIENT_FOUND_ROWS),
// LOCAL INFILE off, times in UTC. A call whose context ends shuts the socket down, which
// ends the blocking call and retires the connection.
#include <mysql.h>
#include <sys/socket.h>

#include <date/date.h>
#include <atomic>
#include <cstring>

#include "internal/sqlconn/backends.hpp"

namespace kel::sqlconn {
namespace {

// Runs SQL through blocking libmariadb calls and turns the rows into Value objects. openMySQL
// returns a driver that only stores the settings; Connect logs in and hands the raw handle to a
// session, which owns it from then on. Exec and Query go through run, and transaction control goes
// through plain. Those two and Ping make their blocking calls inside guarded, which ties the call
// to the context and sets broken_ when the link is lost. Once broken_ is set, guarded refuses
// further work. Neither the handle nor broken_ is locked here, so use a session from one thread at
// a time.
constexpr unsigned kBinaryCharset = 63;

struct MyFree {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtFree {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

MYSQL_TIME toMyTime(core::WallTime t) {
  using namespace std::chrono;
  // Microseconds are the finest unit MySQL stores, so smaller digits are cut off.
  const auto us = time_point_cast<microseconds>(t);
  // floor goes to the earlier day, which keeps the time of day from going negative before 1970.
  // One hour before the epoch becomes day -1 at 23:00; plain truncation would give day 0 at minus
  // one hour.
  const auto day = floor<date::days>(us);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<microseconds> tod(us - day);
  MYSQL_TIME m{};
  m.year = static_cast<unsigned>(int(ymd.year()));
  m.month = unsigned(ymd.month());
  m.day = unsigned(ymd.day());
  m.hour = static_cast<unsigned>(tod.hours().count());
  m.minute = static_cast<unsigned>(tod.minutes().count());
  m.second = static_cast<unsigned>(tod.seconds().count());
  m.second_part = static_cast<unsigned long>(tod.subseconds().count());
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

Value fromMyTime(const MYSQL_TIME& m) {
  const date::year_month_day ymd{date::year(static_cast<int>(m.year)), date::month(m.month),
                                 date::day(m.day)};
  // MySQL can return dates that are not on the calendar, such as 0000-00-00. They are kept as
  // text, so one such cell does not fail the whole read.
  if (!ymd.ok() || m.neg)
    return Value::OfText(fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", m.year, m.month,
                                     m.day, m.hour, m.minute, m.second));
  const auto t = date::sys_days(ymd) + std::chrono::hours(m.hour) + std::chrono::minutes(m.minute) +
                 std::chrono::seconds(m.second) + std::chrono::microseconds(m.second_part);
  // The offset is 0 because Connect sets the session time zone to +00:00.
  return Value::OfTime(
      core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(t.time_since_epoch())),
      0);
}

bool isInteger(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
// MYSQL_TYPE_TIME is not included, so fetch reads a TIME column as text.
bool isTime(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP;
}

class MySession final : public Session {
 public:
  explicit MySession(MYSQL* m) : m_(m) {}

  Result<int64_t> Exec(const core::Context& ctx, const std::string& sql,
                       const Params& args) override {
    // run overwrites this only when the statement has no result set; otherwise kNotReported is
    // returned. With maxRows 0, rows that do come back are read and dropped.
    int64_t affected = kNotReported;
    Result<std::vector<RowValues>> r = run(ctx, sql, args, 0, &affected);
    if (!r) return r.err();
    return affected;
  }
  Result<std::vector<RowValues>> Query(const core::Context& ctx, const std::string& sql,
                                       const Params& args, size_t maxRows) override {
    return run(ctx, sql, args, maxRows, nullptr);
  }
  kel::Err Begin(const core::Context& ctx, bool readOnly) override {
    return plain(ctx, readOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
  }
  kel::Err Commit(const core::Context& ctx) override { return plain(ctx, "COMMIT"); }
  kel::Err Rollback(const core::Context& ctx) override { return plain(ctx, "ROLLBACK"); }
  kel::Err Ping(const core::Context& ctx) override {
    return guarded(ctx, [this] { return mysql_ping(m_.get()) == 0; });
  }
  bool Broken() const override { return broken_; }

 private:
  template <class F>
  kel::Err guarded(const core::Context& ctx, F&& call) {
    if (broken_) return kel::Err::New("the connection was lost");
    if (kel::Err e = ctx.Err()) return e;
    std::atomic<bool> fired{false};
    const int fd = static_cast<int>(mysql_get_socket(m_.get()));
    // shutdown wakes the blocked call but leaves the descriptor open. mysql_close still closes it,
    // so its number cannot be reused while the client library holds it.
    core::DoneRegistration reg = ctx.OnDone([fd, &fired] {
      fired = true;
      ::shutdown(fd, SHUT_RDWR);
    });
    const bool ok = call();
    // The registration ends before fired is read and before it goes out of scope, because the
    // callback writes to it by reference.
    reg.Reset();
    // This is tested before ok: even a call that succeeded has lost its socket if the callback
    // ran. An error from Commit therefore does not prove that the server did not commit.
    if (fired) {
      broken_ = true;
      return ctx.Err() ? ctx.Err() : core::Canceled();
    }
    if (ok) return {};
    // Server errors fall outside 2000 to 2999, for example 1062 for a duplicate key, and leave the
    // session usable.
    const unsigned code = mysql_errno(m_.get());
    if (code >= 2000 && code < 3000) broken_ = true;  // client-side: the link is gone
    return kel::Err::New(mysql_error(m_.get()));
  }

  kel::Err plain(const core::Context& ctx, const char* sql) {
    return guarded(ctx, [&] { return mysql_query(m_.get(), sql) == 0; });
  }

  Result<std::vector<RowValues>> run(const core::Context& ctx, const std::string& sql,
                                     const Params& args, size_t maxRows, int64_t* affected) {
    std::unique_ptr<MYSQL_STMT, StmtFree> st(mysql_stmt_init(m_.get()));
    if (!st) return kel::Err::New("out of memory");
    // Statement errors are stored on the statement handle, while guarded reads its message from
    // the connection. fail copies the text here so that run can prefer it afterwards.
    std::string stmtErr;
    auto fail = [&] {
      stmtErr = mysql_stmt_error(st.get());
      const unsigned code = mysql_stmt_errno(st.get());
      if (code >= 2000 && code < 3000) broken_ = true;
      return false;
    };
    // Parameters.
    std::vector<MYSQL_BIND> pb(args.size());
    // These vectors get their full size up front because pb stores addresses of their elements;
    // growing one later would leave those pointers dangling. bools holds signed char because the
    // elements of a vector<bool> have no address of their own.
    std::vector<MYSQL_TIME> times(args.size());
    std::vector<signed char> bools(args.size());
    std::vector<unsigned long> lens(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = pb[i];
      // libmariadb also reads fields that are not set below, such as is_null, so they must start
      // as zero.
      std::memset(&b, 0, sizeof b);
      const Param& p = args[i];
      switch (p.kind) {
        case Param::Kind::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Param::Kind::Text:
          b.buffer_type = MYSQL_TYPE_STRING;
          // The same struct serves results too, hence the non-const pointer; a parameter buffer is
          // only read. The text is not copied here, so args must stay alive until execute returns.
          b.buffer = const_cast<char*>(p.text.data());
          lens[i] = p.text.size();
          b.buffer_length = lens[i];
          b.length = &lens[i];
          break;
        case Param::Kind::Bool:
          b.buffer_type = MYSQL_TYPE_TINY;
          bools[i] = p.b ? 1 : 0;
          b.buffer = &bools[i];
          break;
        case Param::Kind::Time:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          // The instant is written as UTC and the parameter's offset is not used: 16:00+02:00 is
          // stored as 14:00.
          times[i] = toMyTime(p.t);
          b.buffer = &times[i];
          break;
      }
    }
    std::vector<RowValues> out;
    // Prepare, bind, execute and fetch share one guarded call, so the context can interrupt any of
    // these stages.
    kel::Err e = guarded(ctx, [&] {
      if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) return fail();
      if (!pb.empty() && mysql_stmt_bind_param(st.get(), pb.data())) return fail();
      if (mysql_stmt_execute(st.get()) != 0) return fail();
      std::unique_ptr<MYSQL_RES, ResFree> meta(mysql_stmt_result_metadata(st.get()));
      // A statement without a result set, such as an UPDATE, has no metadata, and only then is the
      // affected count taken.
      if (!meta) {
        if (affected) *affected = static_cast<int64_t>(mysql_stmt_affected_rows(st.get()));
        return true;
      }
      return fetch(st.get(), meta.get(), maxRows, out) || fail();
    });
    // Context errors pass through unchanged, so a caller can still tell a cancelled call from a
    // failed statement.
    if (e && !stmtErr.empty() && !kel::Is(e, core::Canceled()) &&
        !kel::Is(e, core::DeadlineExceeded()))
      return kel::Err::New(stmtErr);
    if (e) return e;
    return out;
  }

  // Reads every row, keeping at most maxRows.
  static bool fetch(MYSQL_STMT* st, MYSQL_RES* meta, size_t maxRows, std::vector<RowValues>& out) {
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> rb(n);
    std::vector<long long> ints(n);
    std::vector<double> reals(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<unsigned long> lens(n);
    // my_bool is a char type in libmariadb, so each element has an address that a bind can point
    // to.
    std::vector<my_bool> nulls(n), errs(n);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = rb[i];
      std::memset(&b, 0, sizeof b);
      b.is_null = &nulls[i];
      b.length = &lens[i];
      b.error = &errs[i];
      const enum_field_types t = fields[i].type;
      if (isInteger(t)) {
        // Integers of every width are read into 64 bits; the column's own width matters again when
        // the Value is made.
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
      } else if (t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &reals[i];
      } else if (isTime(t)) {
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
      } else {
        // With no buffer, the fetch reports only the length, in lens. mysql_stmt_fetch then
        // returns MYSQL_DATA_TRUNCATED rather than 1, so the loop below treats it as a normal row.
        b.buffer_type = MYSQL_TYPE_STRING;  // read per row with its length
      }
    }
    if (mysql_stmt_bind_result(st, rb.data())) return false;
    for (;;) {
      const int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) return true;
      if (rc == 1) return false;
      // Surplus rows are still fetched, so no unread part of the result is left on the connection.
      if (out.size() >= maxRows) continue;
      RowValues row;
      row.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        // NULL is tested first because the value buffers may still hold data from an earlier row.
        if (nulls[i]) {
          row.push_back(Value::Null());
          continue;
        }
        const enum_field_types t = fields[i].type;
        if (isInteger(t)) {
          // ints holds the raw bits, so 18446744073709551615 sits there as -1. Cast back, it
          // exceeds INT64_MAX and becomes text. Smaller unsigned values become Int64 whatever the
          // column width, since a SMALLINT UNSIGNED of 65535 would not fit Int16.
          if (rb[i].is_unsigned && static_cast<unsigned long long>(ints[i]) > INT64_MAX)
            row.push_back(Value::OfText(std::to_string(static_cast<unsigned long long>(ints[i]))));
          else
            row.push_back(
                Value::OfInt(t == MYSQL_TYPE_LONGLONG || rb[i].is_unsigned     ? Value::Kind::Int64
                             : (t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT) ? Value::Kind::Int16
                                                                               : Value::Kind::Int32,
                             ints[i]));
        } else if (t == MYSQL_TYPE_FLOAT) {
          row.push_back(Value::OfFloat(Value::Kind::Float32, reals[i]));
        } else if (t == MYSQL_TYPE_DOUBLE) {
          row.push_back(Value::OfFloat(Value::Kind::Float64, reals[i]));
        } else if (isTime(t)) {
          row.push_back(fromMyTime(times[i]));
        } else {
          // The string is sized from this row's length, then the column is fetched again straight
          // into it. An empty value needs no second fetch.
          std::string s(lens[i], '\0');
          if (lens[i] > 0) {
            MYSQL_BIND b;
            std::memset(&b, 0, sizeof b);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = s.data();
            b.buffer_length = lens[i];
            if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return false;
          }
          // BLOB and TEXT columns share type codes, and only the charset tells them apart. DECIMAL
          // also reports charset 63 but is not among these types, so its digits stay text.
          const bool binary =
              fields[i].charsetnr == kBinaryCharset &&
              (t == MYSQL_TYPE_BLOB || t == MYSQL_TYPE_TINY_BLOB || t == MYSQL_TYPE_MEDIUM_BLOB ||
               t == MYSQL_TYPE_LONG_BLOB || t == MYSQL_TYPE_STRING || t == MYSQL_TYPE_VAR_STRING ||
               t == MYSQL_TYPE_BIT);
          row.push_back(binary ? Value::OfBytes(std::move(s)) : Value::OfText(std::move(s)));
        }
      }
      out.push_back(std::move(row));
    }
  }

  std::unique_ptr<MYSQL, MyFree> m_;
  bool broken_ = false;
};

class MyDriver final : public Driver {
 public:
  explicit MyDriver(Connection c) : c_(std::move(c)) {}

  Result<std::unique_ptr<Session>> Connect(const core::Context& ctx) override {
    if (kel::Err e = ctx.Err()) return e;
    std::unique_ptr<MYSQL, MyFree> m(mysql_init(nullptr));
    if (!m) return kel::Err::New("out of memory");
    unsigned int timeout = 5;
    // Without this, the client would use a Unix socket for the host name localhost and ignore the
    // port.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    // The option calls read their argument through a pointer, so each variable must have the type
    // its option expects: my_bool for the TLS switches, unsigned int for the others.
    my_bool off = 0, on = 1;
    unsigned int localInfile = 0;
    mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m.get(), MYSQL_OPT_LOCAL_INFILE, &localInfile);
    // Three cases: "off" does not require TLS, "verify" requires it and checks the certificate
    // against the CA file, and any other value requires TLS without that check.
    if (c_.TLS == "off") {
      mysql_options(m.get(), MYSQL_OPT_SSL_ENFORCE, &off);
      mysql_options(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    } else {
      mysql_options(m.get(), MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_options(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, c_.TLS == "verify" ? &on : &off);
      if (c_.TLS == "verify") {
        // The path is read on each Connect, so a change through SetCAFile applies from the next
        // connection on.
        const std::string ca = CAFile();
        mysql_options(m.get(), MYSQL_OPT_SSL_CA, ca.c_str());
      }
    }
    // CLIENT_FOUND_ROWS makes an UPDATE count the rows it matched. Writing a value that is already
    // there reports 1 instead of 0.
    if (!mysql_real_connect(m.get(), c_.Host.c_str(), c_.Username.c_str(), c_.Password.c_str(),
                            c_.Database.c_str(), static_cast<unsigned>(c_.Port), nullptr,
                            CLIENT_FOUND_ROWS))
      return kel::Err::New(mysql_error(m.get()));
    // The server converts TIMESTAMP columns to the session zone, and fromMyTime takes what it
    // reads as UTC, so the two must agree.
    if (mysql_query(m.get(), "SET time_zone = '+00:00'") != 0)
      return kel::Err::New(mysql_error(m.get()));
    return std::unique_ptr<Session>(new MySession(m.release()));
  }

 private:
  Connection c_;
};

}  // namespace

Result<std::unique_ptr<Driver>> openMySQL(const Connection& c) {
  // The library is initialised once per process, even with concurrent first calls. A failure is
  // remembered too, so later calls get the same error.
  static const bool ready = mysql_library_init(0, nullptr, nullptr) == 0;
  if (!ready) return kel::Err::New("the MySQL client could not start");
  return std::unique_ptr<Driver>(new MyDriver(c));
}

}  // namespace kel::sqlconn
