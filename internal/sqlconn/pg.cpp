// The PostgreSQL back end on libpq. Settings go as keyword arrays, never as a URL or
// conninfo text; values as $n parameters. A call whose context ends shuts the socket
// down, which ends the blocking libpq call and retires the connection.
#include <libpq-fe.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <date/date.h>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

#include "internal/sqlconn/client.hpp"

namespace kel::sqlconn {
namespace {

// Runs SQL through libpq and turns text-format results into Value objects by column type.
// openPostgres turns a Connection into keyword pairs held by a driver, Connect logs in with them
// without blocking for long, and the resulting session owns the PGconn until it is destroyed. Each
// session method goes through run, which sends one statement with its parameters, ties it to the
// context and sets broken_ when the link is lost. The path of the CA file is process-wide state
// behind a mutex, and the MySQL back end reads it too.
constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700,
                   kFloat8 = 701, kTimestamp = 1114, kTimestamptz = 1184;

std::string trimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// "2026-10-30 14:30:00.123456" with an optional "+HH", "+HH:MM" or "+HH:MM:SS" zone.
bool parseStamp(std::string_view s, bool withZone, Value& out) {
  // The number must fill its whole field; a stray character inside it makes the parse fail.
  auto num = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    auto r = std::from_chars(s.data() + at, s.data() + at + n, v);
    return r.ec == std::errc() && r.ptr == s.data() + at + n;
  };
  int y, mo, d, h, mi, sec;
  // Anything outside this fixed layout stays text in valueOf, such as infinity or a year with five
  // digits.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' ||
      !num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) ||
      !num(17, 2, sec))
    return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    // The first digit counts 100,000,000 ns, so .5 gives 500,000,000 and .123456 gives
    // 123,456,000. From the tenth digit on the scale is 0 and digits add nothing.
    int64_t scale = 100000000;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
  }
  int off = 0;
  if (withZone) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    // The sign covers hours and minutes together: -03:30 gives -210 minutes.
    const int sign = s[i] == '-' ? -1 : 1;
    int zh = 0, zm = 0;
    if (!num(i + 1, 2, zh)) return false;
    size_t j = i + 3;
    if (j < s.size() && s[j] == ':') {
      if (!num(j + 1, 2, zm)) return false;
      j += 3;
    }
    if (j != s.size()) return false;  // seconds in an offset: leave as text
    off = sign * (zh * 60 + zm);
  } else if (i != s.size()) {
    return false;
  }
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return false;
  // The text shows local time, so the offset is subtracted to reach UTC: 14:30+02 becomes 12:30,
  // with 120 kept as the offset.
  const auto t = date::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos) -
                 std::chrono::minutes(off);
  out = Value::OfTime(
      core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(t.time_since_epoch())),
      withZone ? off : 0);
  return true;
}

Value valueOf(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return Value::Null();
  std::string_view s(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
  auto integer = [&](Value::Kind k) {
    int64_t v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    // A value that does not parse is returned as text rather than failing the row.
    if (res.ec != std::errc()) return Value::OfText(std::string(s));
    return Value::OfInt(k, v);
  };
  auto real = [&](Value::Kind k) {
    double v = 0;
    // PostgreSQL spells its special float values with these words.
    if (s == "NaN")
      v = std::nan("");
    else if (s == "Infinity")
      v = HUGE_VAL;
    else if (s == "-Infinity")
      v = -HUGE_VAL;
    else if (auto res = std::from_chars(s.data(), s.data() + s.size(), v); res.ec != std::errc())
      return Value::OfText(std::string(s));
    return Value::OfFloat(k, v);
  };
  switch (PQftype(r, col)) {
    case kBool:
      return Value::OfBool(s == "t");
    case kInt2:
      return integer(Value::Kind::Int16);
    case kInt4:
      return integer(Value::Kind::Int32);
    case kInt8:
      return integer(Value::Kind::Int64);
    case kFloat4:
      return real(Value::Kind::Float32);
    case kFloat8:
      return real(Value::Kind::Float64);
    case kTimestamp:
    case kTimestamptz: {
      Value v;
      if (parseStamp(s, PQftype(r, col) == kTimestamptz, v)) return v;
      return Value::OfText(std::string(s));
    }
    case kBytea: {
      size_t n = 0;
      // libpq allocates this buffer, so it is released with PQfreemem once the bytes have been
      // copied. A null result leaves the cell as its escaped text.
      unsigned char* raw =
          PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col)), &n);
      if (!raw) return Value::OfText(std::string(s));
      Value v = Value::OfBytes(std::string(reinterpret_cast<char*>(raw), n));
      PQfreemem(raw);
      return v;
    }
    // Types not listed keep the server's text, so a numeric column loses no digits.
    default:
      return Value::OfText(std::string(s));
  }
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

class PgSession final : public Session {
 public:
  explicit PgSession(PGconn* pg) : pg_(pg) {}
  ~PgSession() override { PQfinish(pg_); }

  Result<int64_t> Exec(const core::Context& ctx, const std::string& sql,
                       const Params& args) override {
    Result<PgResult> r = run(ctx, sql, args);
    if (!r) return r.err();
    const char* n = PQcmdTuples(r->get());
    // The count is an empty string for commands that do not report one.
    if (!n || !*n) return kNotReported;
    return static_cast<int64_t>(std::strtoll(n, nullptr, 10));
  }

  Result<std::vector<RowValues>> Query(const core::Context& ctx, const std::string& sql,
                                       const Params& args, size_t maxRows) override {
    Result<PgResult> r = run(ctx, sql, args);
    if (!r) return r.err();
    const PGresult* res = r->get();
    const int rows = PQntuples(res);
    const int cols = PQnfields(res);
    std::vector<RowValues> out;
    // PQexecParams has already loaded the full result into memory; maxRows only limits how many
    // rows are converted.
    for (int i = 0; i < rows && out.size() < maxRows; ++i) {
      RowValues row;
      row.reserve(static_cast<size_t>(cols));
      for (int c = 0; c < cols; ++c) row.push_back(valueOf(res, i, c));
      out.push_back(std::move(row));
    }
    return out;
  }

  kel::Err Begin(const core::Context& ctx, bool readOnly) override {
    return run(ctx, readOnly ? "BEGIN READ ONLY" : "BEGIN", {}).err();
  }
  kel::Err Commit(const core::Context& ctx) override {
    // run sees no error in that case because the server still reports a completed command, so only
    // the command tag shows the outcome.
    Result<PgResult> r = run(ctx, "COMMIT", {});
    if (!r) return r.err();
    // A transaction that failed earlier answers COMMIT with ROLLBACK.
    if (std::string_view(PQcmdStatus(r->get())) != "COMMIT")
      return kel::Err::New("the transaction was rolled back");
    return {};
  }
  kel::Err Rollback(const core::Context& ctx) override { return run(ctx, "ROLLBACK", {}).err(); }
  kel::Err Ping(const core::Context& ctx) override { return run(ctx, "SELECT 1", {}).err(); }
  bool Broken() const override { return broken_ || PQstatus(pg_) != CONNECTION_OK; }

 private:
  Result<PgResult> run(const core::Context& ctx, const std::string& sql, const Params& args) {
    if (broken_) return kel::Err::New("the connection was lost");
    if (kel::Err e = ctx.Err()) return e;
    // values points into these strings. The vector has its final size from the start and each
    // string is set before its pointer is taken, so the pointers hold until PQexecParams returns.
    std::vector<std::string> texts(args.size());
    std::vector<const char*> values(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      const Param& p = args[i];
      switch (p.kind) {
        case Param::Kind::Null:
          values[i] = nullptr;
          // This skips the assignment after the switch, since a null pointer is how libpq receives
          // SQL NULL.
          continue;
        case Param::Kind::Text:
          texts[i] = p.text;
          break;
        case Param::Kind::Bool:
          texts[i] = p.b ? "true" : "false";
          break;
        case Param::Kind::Time:
          texts[i] = TimeText(p.t, p.offsetMin);
          break;
      }
      values[i] = texts[i].c_str();
    }
    std::atomic<bool> fired{false};
    const int fd = PQsocket(pg_);
    // The callback only shuts the socket down; closing it is left to PQfinish, so the descriptor
    // number cannot be reused while libpq holds it.
    core::DoneRegistration reg = ctx.OnDone([fd, &fired] {
      fired = true;
      ::shutdown(fd, SHUT_RDWR);
    });
    // No parameter types are given, so the server infers them from the statement, and values such
    // as true travel as text. The final 0 asks for text results, which valueOf relies on.
    PgResult r(PQexecParams(pg_, sql.c_str(), static_cast<int>(args.size()), nullptr, values.data(),
                            nullptr, nullptr, 0));
    // The registration ends before fired is read and before it goes out of scope, because the
    // callback writes to it.
    reg.Reset();
    // This comes before the result check: once the socket is shut the session is finished, even if
    // the statement succeeded. A failed COMMIT may thus have taken effect on the server.
    if (fired) {
      broken_ = true;
      return ctx.Err() ? ctx.Err() : core::Canceled();
    }
    // libpq can return no result at all, for example when memory runs out. That counts as a fatal
    // error, and the message then comes from the connection.
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
    if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
    std::string msg = r ? trimEnd(PQresultErrorMessage(r.get())) : std::string();
    if (msg.empty()) msg = trimEnd(PQerrorMessage(pg_));
    return kel::Err::New(msg);
  }

  PGconn* pg_;
  bool broken_ = false;
};

class PgDriver final : public Driver {
 public:
  explicit PgDriver(std::vector<std::pair<std::string, std::string>> kv) : kv_(std::move(kv)) {}

  Result<std::unique_ptr<Session>> Connect(const core::Context& ctx) override {
    // Both arrays point into kv_ and end with a null pointer, which is how libpq finds their end.
    std::vector<const char*> keys, vals;
    for (const auto& [k, v] : kv_) {
      keys.push_back(k.c_str());
      vals.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    // The 0 stops libpq from expanding dbname, so a database name that looks like a connection
    // string is still just a name.
    PGconn* c = PQconnectStartParams(keys.data(), vals.data(), 0);
    if (!c) return kel::Err::New("out of memory");
    // The message arrives as its own string because PQfinish frees the memory PQerrorMessage
    // points to.
    auto fail = [c](std::string msg) -> kel::Err {
      PQfinish(c);
      return kel::Err::New(std::move(msg));
    };
    if (PQstatus(c) == CONNECTION_BAD) return fail(trimEnd(PQerrorMessage(c)));
    // With the non-blocking connect calls, libpq leaves the time limit to the caller.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // libpq asks callers to begin as if the last poll had returned PGRES_POLLING_WRITING.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return fail(trimEnd(PQerrorMessage(c)));
      // The socket is asked for again each round because libpq may change it while connecting, for
      // example when it tries another address.
      pollfd p{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      for (;;) {
        if (kel::Err e = ctx.Err()) {
          PQfinish(c);
          return e;
        }
        if (std::chrono::steady_clock::now() >= limit) return fail("timeout expired");
        // Waiting in slices of 100 ms lets the loop notice an ended context or the time limit
        // soon. A timeout or an interrupted wait goes round again; other errors leave the loop so
        // that PQconnectPoll can report them.
        const int n = ::poll(&p, 1, 100);
        if (n > 0 || (n < 0 && errno != EINTR)) break;
      }
      st = PQconnectPoll(c);
    }
    return std::unique_ptr<Session>(new PgSession(c));
  }

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
};

}  // namespace

std::unique_ptr<Driver> openPostgres(const Connection& c) {
  std::vector<std::pair<std::string, std::string>> kv = {
      {"host", c.Host},
      {"port", std::to_string(c.Port)},
      {"dbname", c.Database},
      {"user", c.Username},
  };
  if (!c.Password.empty()) kv.emplace_back("password", c.Password);
  // A value other than "off" and "require" gets verify-full, which checks the certificate and the
  // host name.
  const char* mode = c.TLS == "off" ? "disable" : c.TLS == "require" ? "require" : "verify-full";
  kv.emplace_back("sslmode", mode);
  // The path is read once, when the driver is made. A later SetCAFile does not reach this driver,
  // unlike the MySQL one, which reads it on each Connect.
  if (c.TLS == "verify") kv.emplace_back("sslrootcert", CAFile());
  kv.emplace_back("connect_timeout", "5");
  // Times of timestamptz columns come back in UTC.
  kv.emplace_back("options", "-c TimeZone=UTC");
  kv.emplace_back("application_name", "kelvanor");
  return std::make_unique<PgDriver>(std::move(kv));
}

namespace {
std::mutex caMu;
// Starts as OpenSSL's default path. It returns a reference to shared state, so callers must hold
// caMu while they use it.
std::string& caFile() {
  static std::string f = X509_get_default_cert_file();
  return f;
}
}  // namespace

std::string CAFile() {
  // The lock is held until the returned copy is made, so a concurrent SetCAFile cannot change the
  // string halfway.
  std::lock_guard lk(caMu);
  return caFile();
}

void SetCAFile(std::string path) {
  std::lock_guard lk(caMu);
  caFile() = std::move(path);
}

}  // namespace kel::sqlconn
