// The SQL Server back end on FreeTDS db-lib. Every statement goes to sp_executesql as an
// RPC: the text with its @pN markers, a declaration list and one RPC parameter per value,
// so values never enter the text. A call whose context ends shuts the socket down, which
// ends the blocking db-lib call and retires the connection.
#include <sybdb.h>
#include <sys/socket.h>

#include <date/date.h>
#include <atomic>
#include <cstring>
#include <mutex>

#include "internal/core/core.hpp"
#include "internal/sqlconn/backends.hpp"

namespace kel::sqlconn {
namespace {

// Database values travel out and back through this code. openTDS prepares db-lib once and returns
// a driver, whose Connect logs in and hands the open DBPROCESS to a session. Parameterised
// statements pass through run, which binds the values, sends the call and lets drain turn result
// columns into Value objects; transaction commands and pings take the shorter path through plain.
// Both paths run inside guarded, which watches the context and turns collected db-lib texts into
// an error. Results must be read to the end before the session can carry another statement.
constexpr int kLoginSeconds = 5;

// db-lib reports through two process-wide handlers that run on the calling thread, so
// each call collects its texts in a thread-local record.
struct Diag {
  std::string text;
  void add(const char* s) {
    if (!s || !*s) return;
    if (!text.empty()) text += "; ";
    text += s;
  }
};
thread_local Diag* tlsDiag = nullptr;

// Scopes nest: the destructor puts back the record that was active before, so an inner call does
// not lose the outer one's texts. Copying is deleted because tlsDiag points at this object's own
// d_.
class DiagScope {
 public:
  DiagScope() : prev_(tlsDiag) { tlsDiag = &d_; }
  ~DiagScope() { tlsDiag = prev_; }
  DiagScope(const DiagScope&) = delete;
  DiagScope& operator=(const DiagScope&) = delete;
  const std::string& text() const { return d_.text; }

 private:
  Diag d_;
  Diag* prev_;
};

// INT_CANCEL makes the failing db-lib call return FAIL to its caller, where INT_EXIT would end the
// process. The text stays behind in the thread's record, and without an active DiagScope it is
// dropped.
int onError(DBPROCESS*, int, int, int, char* dberrstr, char* oserrstr) {
  if (tlsDiag) {
    tlsDiag->add(dberrstr);
    // An operating system text of "Success" means errno was zero, so it would only add noise to
    // the message.
    if (oserrstr && std::strcmp(oserrstr, "Success") != 0) tlsDiag->add(oserrstr);
  }
  return INT_CANCEL;
}

int onMessage(DBPROCESS*, DBINT, int, int severity, char* msgtext, char*, char*, int) {
  // Severity 10 and below is information ("Changed database context to ...").
  if (severity > 10 && tlsDiag) tlsDiag->add(msgtext);
  return 0;
}

// The static initialiser runs once, even with several threads arriving together. Its outcome is
// remembered, so a failed dbinit is not tried again in this process. The handlers and the login
// limit are process-wide and must be in place before the first dbopen.
bool libraryReady() {
  static const bool ready = [] {
    if (dbinit() == FAIL) return false;
    dberrhandle(onError);
    dbmsghandle(onMessage);
    dbsetlogintime(kLoginSeconds);
    return true;
  }();
  return ready;
}

bool isText(int t) {
  return t == SYBCHAR || t == SYBVARCHAR || t == SYBTEXT || t == SYBNTEXT || t == SYBNVARCHAR;
}
bool isBinary(int t) { return t == SYBBINARY || t == SYBVARBINARY || t == SYBIMAGE; }
// Types missing from this list, such as SQL Server's plain time, fall through to the text
// conversion at the end of valueOf.
bool isTime(int t) {
  return t == SYBDATETIME || t == SYBDATETIME4 || t == SYBDATETIMN || t == SYBMSDATE ||
         t == SYBMSDATETIME2 || t == SYBMSDATETIMEOFFSET;
}

Value timeValue(DBPROCESS* p, int type, const BYTE* data) {
  DBDATEREC2 r{};
  if (dbanydatecrack(p, &r, type, data) == FAIL) return Value::OfText("");
  // datemonth counts from zero, so December arrives as 11 and becomes 12 here.
  const date::year_month_day ymd{date::year(r.dateyear),
                                 date::month(static_cast<unsigned>(r.datemonth + 1)),
                                 date::day(static_cast<unsigned>(r.datedmonth))};
  // The cracked fields hold the local time of a datetimeoffset, so its offset is subtracted to
  // reach UTC: 06:05 at +01:00 gives off = 60 and 05:05. Types without an offset are taken as UTC.
  // The offset is kept beside the instant in the Value.
  const int off = type == SYBMSDATETIMEOFFSET ? r.datetzone : 0;
  const auto t = date::sys_days(ymd) + std::chrono::hours(r.datehour) +
                 std::chrono::minutes(r.dateminute) + std::chrono::seconds(r.datesecond) +
                 std::chrono::nanoseconds(r.datensecond) - std::chrono::minutes(off);
  return Value::OfTime(
      core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(t.time_since_epoch())),
      off);
}

// Numbers of fixed and nullable integer and float types by their data length.
Value numberValue(int type, const BYTE* data, DBINT len) {
  // The argument supplies just the type to read. memcpy is used because the column data need not
  // be aligned for that type.
  auto rd = [&](auto v) {
    std::memcpy(&v, data, sizeof v);
    return v;
  };
  switch (type) {
    case SYBINT1:
      // tinyint is unsigned in SQL Server: reading it as uint8_t keeps 200 as 200, where int8_t
      // would give -56. It is widened to Int16, the smallest integer kind used here.
      return Value::OfInt(Value::Kind::Int16, rd(uint8_t{}));
    case SYBINT2:
      return Value::OfInt(Value::Kind::Int16, rd(int16_t{}));
    case SYBINT4:
      return Value::OfInt(Value::Kind::Int32, rd(int32_t{}));
    case SYBINT8:
      return Value::OfInt(Value::Kind::Int64, rd(int64_t{}));
    case SYBREAL:
      return Value::OfFloat(Value::Kind::Float32, rd(float{}));
    case SYBFLT8:
      return Value::OfFloat(Value::Kind::Float64, rd(double{}));
    // Nullable columns share one type code for all widths, so the data length picks the width; a
    // length other than 1, 2 or 4 is read as eight bytes.
    case SYBINTN:
      if (len == 1) return Value::OfInt(Value::Kind::Int16, rd(uint8_t{}));
      if (len == 2) return Value::OfInt(Value::Kind::Int16, rd(int16_t{}));
      if (len == 4) return Value::OfInt(Value::Kind::Int32, rd(int32_t{}));
      return Value::OfInt(Value::Kind::Int64, rd(int64_t{}));
    case SYBFLTN:
      if (len == 4) return Value::OfFloat(Value::Kind::Float32, rd(float{}));
      return Value::OfFloat(Value::Kind::Float64, rd(double{}));
    default:
      return Value::Null();
  }
}

bool isNumber(int t) {
  return t == SYBINT1 || t == SYBINT2 || t == SYBINT4 || t == SYBINT8 || t == SYBREAL ||
         t == SYBFLT8 || t == SYBINTN || t == SYBFLTN;
}

// Owns the DBPROCESS from construction and closes it in the destructor. Once broken_ is set it
// stays set, and guarded then refuses every further statement.
class TdsSession final : public Session {
 public:
  explicit TdsSession(DBPROCESS* p) : p_(p) {}
  ~TdsSession() override { dbclose(p_); }

  Result<int64_t> Exec(const core::Context& ctx, const std::string& sql,
                       const Params& args) override {
    int64_t affected = kNotReported;
    // The row limit of 0 means that rows a statement returns are read and dropped. The count stays
    // kNotReported when no statement reports one.
    Result<std::vector<RowValues>> r = run(ctx, sql, args, 0, &affected);
    if (!r) return r.err();
    return affected;
  }
  Result<std::vector<RowValues>> Query(const core::Context& ctx, const std::string& sql,
                                       const Params& args, size_t maxRows) override {
    return run(ctx, sql, args, maxRows, nullptr);
  }
  kel::Err Begin(const core::Context& ctx, bool) override {
    return plain(ctx, "BEGIN TRANSACTION");
  }
  kel::Err Commit(const core::Context& ctx) override { return plain(ctx, "COMMIT TRANSACTION"); }
  kel::Err Rollback(const core::Context& ctx) override {
    return plain(ctx, "ROLLBACK TRANSACTION");
  }
  kel::Err Ping(const core::Context& ctx) override { return plain(ctx, "SELECT 1"); }
  bool Broken() const override { return broken_ || dbdead(p_); }

 private:
  // Runs call with the socket watched by the context; db-lib's texts become the error.
  template <class F>
  kel::Err guarded(const core::Context& ctx, F&& call) {
    // Neither early return touches the connection, so a context that has already ended leaves the
    // session usable.
    if (Broken()) return kel::Err::New("the connection was lost");
    if (kel::Err e = ctx.Err()) return e;
    DiagScope diag;
    // Atomic because the callback can run while call() blocks this thread.
    std::atomic<bool> fired{false};
    const int fd = dbiordesc(p_);
    core::DoneRegistration reg = ctx.OnDone([fd, &fired] {
      fired = true;
      // shutdown wakes the blocked read but leaves the descriptor open. Closing it here would free
      // its number for reuse while db-lib still holds it.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    });
    const bool ok = call();
    // The callback refers to the local variable fired, so it is unregistered before the outcome is
    // judged and before this frame ends.
    reg.Reset();
    // This test comes before ok: even if the call finished in time, its socket has been shut down
    // and the session cannot be used again.
    if (fired) {
      broken_ = true;
      return ctx.Err() ? ctx.Err() : core::Canceled();
    }
    if (dbdead(p_)) broken_ = true;
    // A call can return success although the server sent an error text, so any collected text
    // counts as failure.
    if (ok && diag.text().empty()) return {};
    // Discards results still pending from a call that stopped halfway, for example when drain
    // returned early; otherwise db-lib would refuse the next command.
    if (!ok) dbcancel(p_);
    return kel::Err::New(diag.text().empty() ? "the statement failed" : diag.text());
  }

  // A statement without parameters, its results drained.
  kel::Err plain(const core::Context& ctx, const char* sql) {
    return guarded(ctx, [&] {
      if (dbcmd(p_, sql) == FAIL || dbsqlexec(p_) == FAIL) return false;
      RETCODE rc;
      // A command may yield several result sets, and each has to be consumed before the connection
      // accepts another one. The loop ends with NO_MORE_RESULTS on success or FAIL on error.
      while ((rc = dbresults(p_)) == SUCCEED)
        while (dbnextrow(p_) != NO_MORE_ROWS) {
        }
      return rc != FAIL;
    });
  }

  Result<std::vector<RowValues>> run(const core::Context& ctx, const std::string& sql,
                                     const Params& args, size_t maxRows, int64_t* affected) {
    const std::string decl = tdsDeclaration(args);
    // db-lib keeps pointers to parameter values until dbrpcsend, so the buffers live outside the
    // lambda and are sized up front. Growing them inside the loop could move elements that are
    // already bound.
    std::vector<std::string> names(args.size());
    std::vector<std::string> texts(args.size());
    std::vector<BYTE> bits(args.size());
    std::vector<RowValues> out;
    kel::Err e = guarded(ctx, [&] {
      if (dbrpcinit(p_, "sp_executesql", 0) == FAIL) return false;
      // The statement and the declaration as Unicode text, as sp_executesql requires.
      if (dbrpcparam(p_, "@stmt", 0, SYBNTEXT, -1, static_cast<DBINT>(sql.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(sql.data()))) == FAIL)
        return false;
      // Without values both the declaration and the parameters are left out, and sp_executesql
      // receives the statement alone.
      if (!args.empty() &&
          dbrpcparam(p_, "@params", 0, SYBNTEXT, -1, static_cast<DBINT>(decl.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(decl.data()))) == FAIL)
        return false;
      for (size_t i = 0; i < args.size(); ++i) {
        const Param& a = args[i];
        // Numbering starts at 1 and must match tdsDeclaration, which builds the same names from
        // the same order.
        names[i] = "@p" + std::to_string(i + 1);
        RETCODE rc = FAIL;
        switch (a.kind) {
          case Param::Kind::Null:
            // A null has no type of its own, so it goes as text without data, in line with the
            // nvarchar(max) that tdsDeclaration gives it.
            rc = dbrpcparam(p_, names[i].c_str(), 0, SYBNTEXT, -1, 0, nullptr);
            break;
          case Param::Kind::Text:
            texts[i] = a.text;
            rc = dbrpcparam(p_, names[i].c_str(), 0, SYBNTEXT, -1,
                            static_cast<DBINT>(texts[i].size()),
                            reinterpret_cast<BYTE*>(texts[i].data()));
            break;
          case Param::Kind::Bool:
            bits[i] = a.b ? 1 : 0;
            // The length of -1 tells db-lib that the type has a fixed size.
            rc = dbrpcparam(p_, names[i].c_str(), 0, SYBBIT, -1, -1, &bits[i]);
            break;
          case Param::Kind::Time:
            texts[i] = tdsTime(a.t, a.offsetMin);
            rc = dbrpcparam(p_, names[i].c_str(), 0, SYBVARCHAR, -1,
                            static_cast<DBINT>(texts[i].size()),
                            reinterpret_cast<BYTE*>(texts[i].data()));
            break;
        }
        if (rc == FAIL) return false;
      }
      // dbrpcsend transmits the call and dbsqlok waits for the server's first answer; dbresults
      // may be used only after both.
      if (dbrpcsend(p_) == FAIL || dbsqlok(p_) == FAIL) return false;
      return drain(maxRows, out, affected);
    });
    // Rows gathered before a failure are discarded, so a caller never takes a partial result for a
    // full one.
    if (e) return e;
    return out;
  }

  // Reads every result set: rows of the first one that has columns are kept (at most
  // maxRows); the count of the last statement is the affected rows.
  bool drain(size_t maxRows, std::vector<RowValues>& out, int64_t* affected) {
    bool kept = false;
    RETCODE rc;
    while ((rc = dbresults(p_)) == SUCCEED) {
      const int n = dbnumcols(p_);
      // An earlier statement without columns, such as an INSERT, does not use up the choice. With
      // an INSERT followed by two SELECTs, the rows of the first SELECT are kept, even if there
      // are none.
      const bool keep = n > 0 && !kept;
      STATUS st;
      while ((st = dbnextrow(p_)) != NO_MORE_ROWS) {
        if (st == FAIL) return false;
        // Surplus rows are still fetched, since the stream must be emptied for the next statement.
        // They cost transfer time but no memory in out.
        if (!keep || out.size() >= maxRows) continue;
        RowValues row;
        row.reserve(static_cast<size_t>(n));
        for (int c = 1; c <= n; ++c) row.push_back(valueOf(c));
        out.push_back(std::move(row));
      }
      if (n > 0) kept = true;
      // dbcount is -1 when a statement reports no count, and such a statement leaves the earlier
      // number standing: counts of 3, 5 and -1 give 5.
      if (affected && dbcount(p_) >= 0) *affected = dbcount(p_);
    }
    return rc != FAIL;
  }

  // Column numbers start at 1, as db-lib expects. The null test must precede the typed branches,
  // because they read through data.
  Value valueOf(int c) {
    const BYTE* data = dbdata(p_, c);
    const DBINT len = dbdatlen(p_, c);
    const int type = dbcoltype(p_, c);
    if (!data && len == 0 && !isText(type) && !isBinary(type)) return Value::Null();
    if (!data) return Value::Null();
    if (type == SYBBIT || type == SYBBITN) return Value::OfBool(*data != 0);
    if (isNumber(type)) return numberValue(type, data, len);
    if (isTime(type)) return timeValue(p_, type, data);
    if (isText(type))
      return Value::OfText(std::string(reinterpret_cast<const char*>(data), size_t(len)));
    if (isBinary(type))
      return Value::OfBytes(std::string(reinterpret_cast<const char*>(data), size_t(len)));
    // Decimals, money, unique identifiers and the rest: the library's own text.
    std::string s(size_t(len) * 4 + 64, '\0');
    // The buffer is generous because text is longer than the binary form: a 16-byte unique
    // identifier gets 16 * 4 + 64 = 128 bytes for its 36 characters. db-lib pads character output
    // with blanks, which are trimmed below.
    const DBINT n = dbconvert(p_, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(s.data()),
                              static_cast<DBINT>(s.size()));
    if (n < 0) return Value::OfText("");
    s.resize(size_t(n));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return Value::OfText(std::move(s));
  }

  DBPROCESS* p_;
  bool broken_ = false;
};

// Lets unique_ptr free the login record on every return from Connect; dbopen does not take it
// over.
struct LoginFree {
  void operator()(LOGINREC* l) const { dbloginfree(l); }
};

// Keeps its own copy of the connection settings and builds a new login record for each session.
class TdsDriver final : public Driver {
 public:
  explicit TdsDriver(Connection c) : c_(std::move(c)) {}

  Result<std::unique_ptr<Session>> Connect(const core::Context& ctx) override {
    // The context is checked before the login starts; the wait inside dbopen is bounded by
    // kLoginSeconds instead.
    if (kel::Err e = ctx.Err()) return e;
    std::unique_ptr<LOGINREC, LoginFree> login(dblogin());
    if (!login) return kel::Err::New("out of memory");
    DBSETLUSER(login.get(), c_.Username.c_str());
    // Always sent, possibly empty.
    DBSETLPWD(login.get(), c_.Password.c_str());
    DBSETLAPP(login.get(), "Kelvanor");
    // Makes db-lib convert between the server's character sets and UTF-8, so valueOf can copy text
    // columns as they are.
    DBSETLCHARSET(login.get(), "UTF-8");
    if (!c_.Database.empty()) DBSETLDBNAME(login.get(), c_.Database.c_str());
    // Protocol 7.4 carries date, datetime2 and datetimeoffset in their own types, which isTime and
    // timeValue rely on; older protocols deliver them as strings.
    dbsetlversion(login.get(), DBVERSION_74);
    DBSETLENCRYPT(login.get(), c_.TLS != "off");
    const std::string server = address(c_);
    // Must be active before dbopen, so that the server's reason for refusing a login reaches the
    // returned error.
    DiagScope diag;
    DBPROCESS* p = dbopen(login.get(), server.c_str());
    if (!p) return kel::Err::New(diag.text().empty() ? "the login failed" : diag.text());
    return std::unique_ptr<Session>(new TdsSession(p));
  }

 private:
  Connection c_;
};

}  // namespace

// Text, Bool and Time values give "@p1 nvarchar(max), @p2 bit, @p3 datetimeoffset"; no values give
// an empty string. Nulls take the default branch and are declared as text. A new parameter kind
// needs a matching case in run.
std::string tdsDeclaration(const Params& args) {
  std::string d;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) d += ", ";
    d += "@p" + std::to_string(i + 1);
    switch (args[i].kind) {
      case Param::Kind::Bool:
        d += " bit";
        break;
      case Param::Kind::Time:
        d += " datetimeoffset";
        break;
      default:
        d += " nvarchar(max)";
    }
  }
  return d;
}

// "2026-12-14 06:05:09.1234567 +01:00": the server converts the text to the declared
// datetimeoffset.
std::string tdsTime(core::WallTime t, int offsetMin) {
  using namespace std::chrono;
  const auto local = time_point_cast<nanoseconds>(t) + minutes(offsetMin);
  // floor rounds towards the past, so the time of day stays non-negative for dates before 1970
  // too.
  const auto day = floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<nanoseconds> tod(local - day);
  // The sign is printed separately, so hours and minutes come from the absolute value: -330
  // becomes 330 and prints as "-05:30". Dividing the negative number would put a sign on both
  // parts.
  const int off = offsetMin < 0 ? -offsetMin : offsetMin;
  // Dividing the nanoseconds by 100 gives the seven digits datetimeoffset can hold: 123456700
  // becomes 1234567. Finer digits are cut off, not rounded.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:07d} {}{:02d}:{:02d}",
                     int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count() / 100, offsetMin < 0 ? '-' : '+', off / 60, off % 60);
}

Result<std::unique_ptr<Driver>> openTDS(const Connection& c) {
  // db-lib takes its trusted certificates only from its own configuration file, so a
  // checked certificate cannot be promised here; refuse rather than skip the check.
  if (c.TLS == "verify")
    return kel::Err::Of(core::Error(
        "EXTERNAL_DB_ERROR",
        "SQL Server connections that check the server's certificate are not available in "
        "this build. Choose TLS without the certificate check, or no TLS."));
  if (!libraryReady()) return kel::Err::New("the SQL Server client could not start");
  return std::unique_ptr<Driver>(new TdsDriver(c));
}

}  // namespace kel::sqlconn
