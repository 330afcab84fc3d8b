// libpq in non-blocking mode: connecting, sending, reading results, streaming rows and
// COPY, each wait a poll on the socket and on an eventfd that the caller's Context
// rings when it ends.
#include "internal/store/pgconn.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "internal/core/timefmt.hpp"

namespace kel::store::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled statement may take to wind down before its connection is closed.
// The caller waits this long past its own end, so it stays short: a server that answers
// confirms a cancel within milliseconds, and one that hangs costs a new connection,
// never a caller's time.
constexpr core::Duration kCancelGrace = std::chrono::milliseconds(250);
// Cancel requests still waiting for a server at once. A server that hangs leaves each
// one blocked until it answers; past this many the connection is closed instead, which
// ends its statement as well once the server reads again.
constexpr int kMaxCancelsInFlight = 8;
// Counts across all sessions of the process. abandon raises it; the helper thread lowers it when
// its request is through, or abandon itself when no request is started.
std::atomic<int> cancelsInFlight{0};
// COPY data goes out in chunks of about this size.
constexpr size_t kCopyChunk = 64 << 10;

// Settings every session gets, after any the URL gives (later ones win): times read as
// UTC instants, ISO dates, hex bytea and floats that read back exactly.
constexpr const char* kSessionOptions =
    "-c TimeZone=UTC -c DateStyle=ISO,MDY -c IntervalStyle=postgres -c bytea_output=hex "
    "-c extra_float_digits=1";

// libpq's messages end in newlines and indent their second lines.
std::string cleanMessage(const char* m) {
  std::string out;
  bool space = false;
  for (const char* p = m ? m : ""; *p; ++p) {
    char c = *p;
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      // A run of white space is only remembered here and written as one blank before the next
      // visible character. Leading and trailing white space therefore vanish: "a\n\tb\n" becomes
      // "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Returns -1 for a character that is no hex digit, which percentDecode uses to leave such a
// sequence alone.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the percent sign. "%2F" gives 2 << 4 | 15 = 47, a slash; "%zz"
    // and a trailing "%2" are copied as they stand.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

// Notices are dropped, except the one that says why the server is about to close an
// idle connection (a FATAL error outside any statement): it marks the session dead.
void onNotice(void* arg, const PGresult* r) {
  // The non-localized severity is compared, since the ordinary field may be translated by the
  // server's language setting.
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0))
    static_cast<Session*>(arg)->MarkBroken();
}

// Shared with the thread that sends a cancel request, which may outlive the session.
struct CancelDone {
  // done is guarded by mu and signalled through cv. Both sides hold it by shared_ptr, so it lives
  // until the later of them lets go.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The characters COPY text escapes; a NUL it cannot hold.
bool copySpecial(char c) { return c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\0'; }

// Copies the stretches between special characters whole; from marks the start of the stretch not
// yet written. A tab inside a value becomes a backslash and a t, so it cannot be taken for a
// column separator. On a NUL the part before it may already be in buf, so a caller must not send
// buf after an error.
kel::Err appendCopyText(std::string& buf, std::string_view t) {
  size_t from = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (!copySpecial(c)) continue;
    if (c == '\0') return Err::New("a text value holds a NUL byte");
    buf.append(t.data() + from, i - from);
    buf += '\\';
    buf += c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    from = i + 1;
  }
  buf.append(t.data() + from, t.size() - from);
  return {};
}

// NULL is written as an unescaped \N. A text value of those same two characters has its backslash
// doubled by appendCopyText, so the two stay distinct.
kel::Err appendCopyValue(std::string& buf, const Arg& a) {
  if (!a.Refused().empty()) return Err::Wrap(core::ErrTimeOutOfRange(), "a value {}", a.Refused());
  if (a.IsNull()) {
    buf += "\\N";
    return {};
  }
  const std::string& t = a.Text();
  if (a.IsBinary()) {
    static const char* hex = "0123456789abcdef";
    // Two backslashes reach the server: COPY takes one off, and bytea input then reads the \x
    // form. The bytes 01 AF are sent as \\x01af.
    buf += "\\\\x";
    // unsigned char keeps the shift from giving a negative index for bytes from 0x80 on.
    for (unsigned char c : t) {
      buf += hex[c >> 4];
      buf += hex[c & 15];
    }
    return {};
  }
  return appendCopyText(buf, t);
}

}  // namespace

// Sums pairs of number and unit, so "1h30m" is 3600 s + 1800 s = 5400 s. A lone "0" is the one
// number accepted without a unit. Signs are refused, because each pair must begin with a digit or
// a dot.
Result<core::Duration> ParseDuration(std::string_view s) {
  if (s.empty()) return Err::New("empty duration");
  if (s == "0") return core::Duration(0);
  core::Duration total{0};
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (start == i) return Err::Newf("bad duration \"{}\"", s);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, v);
    // The number has to be used up entirely: in "1.2.3s" the conversion stops after 1.2, which is
    // an error.
    if (ec != std::errc() || p != s.data() + i) return Err::Newf("bad duration \"{}\"", s);
    // The unit reaches to the next digit or dot. For "5" it is empty and falls through to the
    // unknown unit error.
    size_t ustart = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string_view unit = s.substr(ustart, i - ustart);
    double ns;
    if (unit == "ns")
      ns = 1;
    else if (unit == "us" || unit == "µs")
      ns = 1e3;
    else if (unit == "ms")
      ns = 1e6;
    else if (unit == "s")
      ns = 1e9;
    else if (unit == "m")
      ns = 60e9;
    else if (unit == "h")
      ns = 3600e9;
    else
      return Err::Newf("bad duration \"{}\": unknown unit \"{}\"", s, unit);
    double add = v * ns;
    // int64 nanoseconds end near 9.22e18, and converting a larger double would be undefined, so a
    // term above 9e18 is refused before the cast. That is roughly 285 years.
    if (add > 9e18) return Err::Newf("bad duration \"{}\": too long", s);
    total += core::Duration(static_cast<int64_t>(add));
  }
  return total;
}

// Takes the pool_ parameters out of a URL's query, because libpq refuses names it does not know,
// and lets libpq parse the rest. pool may be null: the values are then still checked but not
// stored, which is how ScramVerifier calls it. Fields of pool whose parameter is absent keep what
// they had.
Result<ConnConfig> ParseURL(std::string_view url, PoolURLSettings* pool) {
  std::string conninfo(url);
  // libpq gets a C string and would silently stop reading at the NUL.
  if (conninfo.find('\0') != std::string::npos) return Err::New("the URL holds a NUL byte");
  // The key=value form of a connection string skips this step and goes to libpq unchanged.
  bool uri = conninfo.starts_with("postgres://") || conninfo.starts_with("postgresql://");
  if (uri) {
    size_t q = conninfo.find('?');
    if (q != std::string::npos) {
      std::string kept;
      std::string_view query = std::string_view(conninfo).substr(q + 1);
      while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        size_t eq = part.find('=');
        std::string key = percentDecode(part.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1));
        if (!key.starts_with("pool_")) {
          if (!kept.empty()) kept += '&';
          // The raw part is kept, not the decoded one: libpq decodes it itself, and a decoded '&'
          // or '%' would change the meaning of the query.
          kept += part;
          continue;
        }
        if (key == "pool_max_conns") {
          int n = 0;
          auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
          if (ec != std::errc() || p != value.data() + value.size() || n < 1)
            return Err::Newf("invalid pool_max_conns \"{}\"", value);
          if (pool) pool->maxConns = n;
        } else if (key == "pool_max_conn_lifetime" || key == "pool_max_conn_idle_time" ||
                   key == "pool_health_check_period") {
          auto d = ParseDuration(value);
          if (!d) return Err::Wrap(d.err(), "invalid {}", key);
          if (pool) {
            if (key == "pool_max_conn_lifetime") pool->maxLifetime = *d;
            if (key == "pool_max_conn_idle_time") pool->maxIdle = *d;
            if (key == "pool_health_check_period") pool->healthCheck = *d;
          }
        } else if (key != "pool_min_conns" && key != "pool_max_conn_lifetime_jitter") {
          // pool_min_conns and pool_max_conn_lifetime_jitter are accepted without their values
          // being read. Any other pool_ name is an error, so a misspelt one does not go unnoticed.
          return Err::Newf("unknown pool parameter \"{}\"", key);
        }
      }
      // The views into conninfo are finished with, so it can be cut now.
      // "?sslmode=disable&pool_max_conns=5" comes out as "?sslmode=disable", and a query of pool
      // parameters alone loses its question mark too.
      conninfo.resize(q);
      if (!kept.empty()) conninfo += "?" + kept;
    }
  }
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (!opts) {
    std::string m = errmsg ? cleanMessage(errmsg) : "out of memory";
    if (errmsg) PQfreemem(errmsg);
    return Err::New(m);
  }
  ConnConfig cfg;
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // PQconninfoParse lists every option libpq knows; the ones the string did not set have a null
    // value.
    if (!o->val) continue;
    std::string key = o->keyword, val = o->val;
    // Held back to be joined with the session's own options below. Where both set the same
    // parameter, the later one wins, so these come first.
    if (key == "options") {
      options = val;
      continue;
    }
    // Dropped in favour of the UTF8 entry added at the end.
    if (key == "client_encoding") continue;
    if (key == "connect_timeout") {
      int secs = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), secs);
      if (ec != std::errc() || secs < 0) {
        // opts belongs to this function and has to be freed on this early return as well.
        PQconninfoFree(opts);
        return Err::Newf("invalid connect_timeout \"{}\"", val);
      }
      // Kept separately because libpq does not apply connect_timeout when a connection is made
      // through PQconnectPoll; Connect enforces it. 0 means no limit there.
      cfg.connectTimeout = std::chrono::seconds(secs);
    }
    cfg.params.emplace_back(std::move(key), std::move(val));
  }
  PQconninfoFree(opts);
  cfg.params.emplace_back(
      "options", options.empty() ? std::string(kSessionOptions) : options + " " + kSessionOptions);
  cfg.params.emplace_back("client_encoding", "UTF8");
  return cfg;
}

// Sorts a failure into three kinds: with an SQLSTATE it came from the server and becomes a
// PgError; without one it is a ConnError if the connection is gone, or else a plain error. Callers
// that look at the SQLSTATE, such as ExecPrepared, depend on the first kind.
kel::Err ResultError(const PGresult* r, PGconn* conn) {
  auto field = [r](int code) {
    const char* v = PQresultErrorField(r, code);
    return std::string(v ? v : "");
  };
  std::string state = field(PG_DIAG_SQLSTATE);
  if (!state.empty()) {
    PgError e;
    e.Severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
    if (e.Severity.empty()) e.Severity = field(PG_DIAG_SEVERITY);
    e.Code = state;
    e.Message = field(PG_DIAG_MESSAGE_PRIMARY);
    if (e.Message.empty()) e.Message = cleanMessage(PQresultErrorMessage(r));
    e.Detail = field(PG_DIAG_MESSAGE_DETAIL);
    e.Hint = field(PG_DIAG_MESSAGE_HINT);
    e.SchemaName = field(PG_DIAG_SCHEMA_NAME);
    e.TableName = field(PG_DIAG_TABLE_NAME);
    e.ColumnName = field(PG_DIAG_COLUMN_NAME);
    e.DataTypeName = field(PG_DIAG_DATATYPE_NAME);
    e.ConstraintName = field(PG_DIAG_CONSTRAINT_NAME);
    return kel::Err::Of(std::move(e));
  }
  std::string m = cleanMessage(PQresultErrorMessage(r));
  // Errors made by libpq itself may have no text in the result, so the connection's message is the
  // second choice.
  if (m.empty()) m = cleanMessage(PQerrorMessage(conn));
  if (PQstatus(conn) == CONNECTION_BAD)
    return kel::Err::Of(ConnError(m.empty() ? "database connection lost" : m));
  return Err::New(m.empty() ? "database error" : m);
}

// The count comes as text, "3" for a tag such as "INSERT 0 3". Commands without a count give an
// empty text, which leaves 0.
int64_t RowsAffected(const PGresult* r) {
  const char* t = PQcmdTuples(const_cast<PGresult*>(r));
  int64_t n = 0;
  if (t && *t) std::from_chars(t, t + std::strlen(t), n);
  return n;
}

// --- Session ----------------------------------------------------------------------------

Session::Session(PGconn* pg, int wakeFd) : pg_(pg), wakeFd_(wakeFd) {
  created = lastUsed = Clock::now();
}

Session::~Session() {
  PQfinish(pg_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Result<std::unique_ptr<Session>> Session::Connect(const core::Context& ctx, const ConnConfig& cfg) {
  if (ctx.Done()) return ctx.Err();
  // These point into cfg.params, so cfg must stay unchanged until the start call has returned.
  // Both lists end with a null, as libpq expects.
  std::vector<const char*> keys, vals;
  for (const auto& [k, v] : cfg.params) {
    keys.push_back(k.c_str());
    vals.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Err::Newf("connect: eventfd: {}", std::strerror(errno));
  PGconn* pg = PQconnectStartParams(keys.data(), vals.data(), 0);
  // There is no Session yet to own the eventfd, so it is closed by hand. From the next statement
  // on, each early return frees both through the destructor.
  if (!pg) {
    ::close(fd);
    return kel::Err::Of(ConnError("connect: out of memory"));
  }
  std::unique_ptr<Session> s(new Session(pg, fd));
  if (PQstatus(pg) == CONNECTION_BAD) return s->connLost("connect");
  std::optional<core::SteadyTime> limit;
  if (cfg.connectTimeout > core::Duration(0)) limit = Clock::now() + cfg.connectTimeout;
  // libpq asks that the first wait be for writing, as if PQconnectPoll had just returned that.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return s->connLost("connect");
    // waitSocket fetches the socket anew each time, which is needed here: libpq may change sockets
    // while connecting, for instance when it tries the next address.
    Wait w = s->waitSocket(ctx, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, limit);
    if (w == Wait::Done) return ctx.Err();
    if (w == Wait::TimedOut) return kel::Err::Of(ConnError("connect: timed out"));
    if (w == Wait::Failed) return s->connLost("connect");
    st = PQconnectPoll(pg);
  }
  // The receiver keeps a bare pointer to the Session. It stays valid when the unique_ptr is moved
  // to the caller, because the object itself does not move.
  PQsetNoticeReceiver(pg, onNotice, s.get());
  // From here on a PQsend call may leave data queued, so each one has to be followed by flush.
  if (PQsetnonblocking(pg, 1) != 0) return s->connLost("connect");
  // Set again so that age counts from the finished connect and not from its start.
  s->created = s->lastUsed = Clock::now();
  return s;
}

Result<std::string> Session::EncryptPassword(std::string_view password, std::string_view user) {
  const std::string pw(password), u(user);
  // Naming the algorithm spares a query: with a null one libpq would ask the server for its
  // password_encryption setting.
  char* v = PQencryptPasswordConn(pg_, pw.c_str(), u.c_str(), "scram-sha-256");
  if (!v) {
    std::string m = cleanMessage(PQerrorMessage(pg_));
    return Err::New(m.empty() ? "could not make the password verifier" : m);
  }
  std::string out(v);
  PQfreemem(v);
  return out;
}

// Marks the session dead and builds the error. what merely separates "connect" from the rest;
// "send", "read", "copy" and "listen" give the same wording.
kel::Err Session::connLost(std::string_view what) {
  broken_ = true;
  streaming_ = false;
  std::string m = cleanMessage(PQerrorMessage(pg_));
  if (what == "connect") return kel::Err::Of(ConnError(m.empty() ? "connection failed" : m));
  if (m.empty()) return kel::Err::Of(ConnError("database connection lost"));
  return kel::Err::Of(ConnError("database connection lost: " + m));
}

void Session::clearWake() {
  uint64_t n;
  // A read takes the whole counter and resets it; the next one fails because the eventfd is
  // non-blocking, which ends the loop. A ring left in place would make later polls return at once.
  while (::read(wakeFd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
  }
}

// Waits for the socket, the end of ctx or limit, whichever comes first. Done, TimedOut and Failed
// leave it to the caller to decide what becomes of the session; this function does not mark it
// broken.
Session::Wait Session::waitSocket(const core::Context& ctx, short events,
                                  std::optional<core::SteadyTime> limit, short* revents) {
  int sock = PQsocket(pg_);
  if (sock < 0) return Wait::Failed;
  if (ctx.Done()) return Wait::Done;
  int fd = wakeFd_;
  // The callback may run on another thread, so all it does is write to the eventfd, which wakes
  // the poll below. It captures the descriptor by value and touches nothing else of the session.
  core::DoneRegistration reg = ctx.OnDone([fd] {
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  });
  for (;;) {
    std::optional<core::SteadyTime> until = limit;
    // The poll sleeps until the nearer of limit and the Context's deadline, so a deadline is
    // noticed even if nothing rings the eventfd.
    if (auto dl = ctx.Deadline(); dl && (!until || *dl < *until)) until = dl;
    int timeout = -1;
    if (until) {
      // Rounded up: with 0.4 ms left the timeout is 1 and not 0, which would make the loop spin
      // until the time is reached.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    pollfd fds[2] = {{sock, events, 0}, {fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      // The loop computes the remaining time afresh, so interruptions by signals do not lengthen
      // the wait.
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    // The ring may be a late one from an earlier wait, so it is cleared and ctx itself is asked
    // whether it has ended.
    if (fds[1].revents & POLLIN) clearWake();
    if (ctx.Done()) return Wait::Done;
    // Error and hang-up flags count as ready too; the libpq call that follows finds the failure
    // and its message.
    if (fds[0].revents) {
      if (revents) *revents = fds[0].revents;
      return Wait::Ready;
    }
    if (limit && Clock::now() >= *limit) return Wait::TimedOut;
  }
}

// Guards each new statement: a broken session stays unusable for good, a streaming one until its
// rows have been read or closed.
kel::Err Session::checkUsable() const {
  if (broken_) return kel::Err::Of(ConnError("database connection lost"));
  if (streaming_)
    return Err::New("connection busy: the rows of an earlier query are still being read");
  return {};
}

bool Session::Idle() const {
  return !broken_ && !streaming_ && PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

// Sends what libpq has queued. PQflush gives 0 when everything is out, 1 when some is left and -1
// on failure.
kel::Err Session::flush(const core::Context& ctx) {
  for (;;) {
    int r = PQflush(pg_);
    if (r == 0) return {};
    if (r < 0) return connLost("send");
    short rev = 0;
    // Waits for incoming data as well. A server blocked on sending its own output stops reading,
    // and without consuming that output both sides would wait for each other.
    Wait w = waitSocket(ctx, POLLOUT | POLLIN, std::nullopt, &rev);
    if (w == Wait::Done) {
      // Part of a message is out; the session cannot be used again.
      broken_ = true;
      return ctx.Err();
    }
    if (w != Wait::Ready) return connLost("send");
    if ((rev & POLLIN) && !PQconsumeInput(pg_)) return connLost("send");
  }
}

// Checks the arguments and queues the message; the caller has to flush and then read the results.
// The argument checks come before anything is queued, so a refused parameter leaves the session
// usable.
kel::Err Session::send(const core::Context& ctx, std::string_view sql, const Args& args, Send how,
                       const char* name) {
  if (kel::Err e = checkUsable()) return e;
  if (ctx.Done()) return ctx.Err();
  if (sql.find('\0') != std::string_view::npos) return Err::New("SQL text holds a NUL byte");
  // The protocol carries the number of parameters in 16 bits.
  if (args.size() > 65535) return Err::Newf("{} parameters, at most 65535", args.size());
  const int n = static_cast<int>(args.size());
  // The vectors start out as null and zero, which already describes a parameter: a null pointer is
  // SQL NULL, format 0 is text and type 0 lets the server infer the type. The loop fills in what
  // differs.
  std::vector<const char*> values(n);
  std::vector<int> lengths(n), formats(n);
  std::vector<Oid> types(n);
  for (int i = 0; i < n; ++i) {
    const Arg& a = args[i];
    if (!a.Refused().empty())
      return Err::Wrap(core::ErrTimeOutOfRange(), "parameter ${} {}", i + 1, a.Refused());
    if (a.IsNull()) continue;
    if (a.IsBinary()) {
      values[i] = a.Text().data();
      // libpq uses the length for binary values; text ones are read up to their NUL, which is why
      // a NUL inside a text is refused below.
      lengths[i] = static_cast<int>(a.Text().size());
      formats[i] = 1;
      types[i] = 17;  // bytea
      continue;
    }
    if (a.Text().find('\0') != std::string::npos)
      return Err::Newf("parameter ${} holds a NUL byte, which PostgreSQL text cannot store", i + 1);
    values[i] = a.Text().c_str();
  }
  std::string q(sql);
  const Oid* ty = n ? types.data() : nullptr;
  const char* const* va = n ? values.data() : nullptr;
  const int* le = n ? lengths.data() : nullptr;
  const int* fo = n ? formats.data() : nullptr;
  // The final 0 asks for results in text format. A named execution passes no types, as they were
  // fixed when the statement was prepared.
  const int sent = how == Send::Prepare ? PQsendPrepare(pg_, name, q.c_str(), n, ty)
                   : how == Send::Named ? PQsendQueryPrepared(pg_, name, n, va, le, fo, 0)
                                        : PQsendQueryParams(pg_, q.c_str(), n, ty, va, le, fo, 0);
  if (!sent) {
    if (PQstatus(pg_) == CONNECTION_BAD) return connLost("send");
    return Err::New(cleanMessage(PQerrorMessage(pg_)));
  }
  return {};
}

// Gives the next result of the running statement, or an empty PgResult once there are no more.
// Callers must read on to that empty one, or libpq refuses the next statement.
Result<PgResult> Session::nextResult(const core::Context& ctx) {
  // PQgetResult blocks while libpq is busy, so it is called only when a whole result has arrived.
  while (PQisBusy(pg_)) {
    Wait w = waitSocket(ctx, POLLIN, std::nullopt);
    // The statement is still running at this point, so abandon cancels it and tries to leave the
    // session reusable.
    if (w == Wait::Done) return abandon(ctx.Err());
    if (w != Wait::Ready) return connLost("read");
    if (!PQconsumeInput(pg_)) return connLost("read");
  }
  return PgResult(PQgetResult(pg_));
}

// Reads and discards the remaining results, returning the first error among them.
kel::Err Session::drain(const core::Context& ctx) {
  kel::Err first;
  for (;;) {
    auto r = nextResult(ctx);
    if (!r) return first ? first : r.err();
    if (!*r) break;
    ExecStatusType st = PQresultStatus(r->get());
    if (st == PGRES_FATAL_ERROR && !first) first = ResultError(r->get(), pg_);
    if (st == PGRES_COPY_IN) {
      // libpq keeps reporting COPY_IN until the COPY is ended, so without this the loop would not
      // finish.
      PQputCopyEnd(pg_, "unexpected COPY FROM STDIN");
      if (kel::Err e = flush(ctx)) return e;
    } else if (st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // Getting past a COPY to the client would mean reading its data, so the session is given up
      // instead.
      broken_ = true;
      return Err::New("COPY TO STDOUT is not supported");
    }
  }
  if (PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
  return first;
}

// Cancels the running statement and winds it down. The return value is cause on every path; what
// varies is whether the session is left usable or marked broken.
kel::Err Session::abandon(kel::Err cause) {
  streaming_ = false;
  if (broken_) return cause;
  // fetch_add returns the count before the addition: with 8 requests waiting, the ninth caller
  // sees 8, takes its own back and gives up the connection.
  if (cancelsInFlight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancelsInFlight.fetch_sub(1);
    broken_ = true;
    return cause;
  }
  auto status = std::make_shared<CancelDone>();
  // The cancel object carries its own copy of what the request needs, so the helper thread can go
  // on with it after the session is gone.
  PGcancel* c = PQgetCancel(pg_);
  if (!c) {
    cancelsInFlight.fetch_sub(1);
    broken_ = true;
    return cause;
  }
  // PQcancel opens a connection of its own and may block; a helper thread keeps that
  // wait off the caller, which only waits as long as the grace time allows.
  std::thread([c, status] {
    char buf[256];
    PQcancel(c, buf, sizeof buf);
    PQfreeCancel(c);
    cancelsInFlight.fetch_sub(1);
    {
      std::lock_guard lk(status->mu);
      status->done = true;
    }
    status->cv.notify_all();
  }).detach();
  // One limit for the whole wind-down, not one for each wait: reading the results and waiting for
  // the helper share the same 250 ms.
  const core::SteadyTime limit = Clock::now() + kCancelGrace;
  // The caller's Context has often ended already, and waitSocket would then return Done at once.
  // The waits below run on this one and are bounded by limit.
  const core::Context background;
  for (;;) {
    while (PQisBusy(pg_)) {
      if (waitSocket(background, POLLIN, limit) != Wait::Ready || !PQconsumeInput(pg_)) {
        broken_ = true;
        return cause;
      }
    }
    PgResult r(PQgetResult(pg_));
    if (!r) break;
    ExecStatusType st = PQresultStatus(r.get());
    if (st == PGRES_COPY_IN) {
      // A 0, meaning the queue is full, is treated like a failure here; the session is dropped.
      if (PQputCopyEnd(pg_, "canceled") != 1) {
        broken_ = true;
        return cause;
      }
      for (int f = PQflush(pg_); f != 0; f = PQflush(pg_)) {
        if (f < 0 || waitSocket(background, POLLOUT, limit) != Wait::Ready) {
          broken_ = true;
          return cause;
        }
      }
    } else if (st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      broken_ = true;
      return cause;
    }
  }
  // Reuse the session only once the cancel request is through, so that it cannot stop a
  // later statement.
  std::unique_lock lk(status->mu);
  // If the helper has not reported by the limit, its request may still reach the server later and
  // hit whatever statement runs then, so the session is marked broken.
  if (!status->cv.wait_until(lk, limit, [&] { return status->done; })) broken_ = true;
  if (PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
  return cause;
}

Result<PgResult> Session::Exec(const core::Context& ctx, std::string_view sql, const Args& args) {
  if (kel::Err e = send(ctx, sql, args)) return e;
  if (kel::Err e = flush(ctx)) return e;
  return collect(ctx);
}

Result<PgResult> Session::ExecPrepared(const core::Context& ctx, std::string_view sql,
                                       const Args& args) {
  // The parameter types are fixed at the prepare, so they are part of the key.
  std::string key(sql);
  // send refuses SQL with a NUL, so this one cleanly parts the text from the type letters. "SELECT
  // $1" with one text argument has the key "SELECT $1", NUL, "t".
  key += '\0';
  for (const Arg& a : args) key += a.IsBinary() ? 'b' : 't';
  // At most two rounds: the second returns its result, good or bad.
  for (bool again = false;; again = true) {
    auto it = prepared_.find(key);
    if (it == prepared_.end()) {
      // The counter keeps rising, so a statement prepared again gets a new name and does not clash
      // with the old one on the server.
      const std::string name = "kel_p" + std::to_string(++preparedCount_);
      if (kel::Err e = send(ctx, sql, args, Send::Prepare, name.c_str())) return e;
      if (kel::Err e = flush(ctx)) return e;
      // The name is recorded only after the server has accepted the prepare, so a failed one is
      // not looked up later.
      if (auto r = collect(ctx); !r) return r.err();
      it = prepared_.emplace(key, name).first;
    }
    if (kel::Err e = send(ctx, sql, args, Send::Named, it->second.c_str())) return e;
    if (kel::Err e = flush(ctx)) return e;
    Result<PgResult> r = collect(ctx);
    if (r || again) return r;
    // Prepared before a change of what it reads (a column's type, say), or gone from
    // the server: prepared afresh once, where no transaction was spoilt by the failure.
    const std::string state = SQLState(r.err());
    // 0A000 is what PostgreSQL reports when a cached plan's result type has changed, 26000 when
    // the statement name is unknown.
    if (state != "0A000" && state != "26000") return r;
    prepared_.erase(it);
    // Inside a transaction the error has already aborted it and a retry would fail too. The entry
    // is erased before this check, so the next call prepares afresh.
    if (PQtransactionStatus(pg_) != PQTRANS_IDLE) return r;
  }
}

// Reads all results of the statement and returns the last good one, or the first error. Reading
// continues after an error, because the session is free for the next statement only once the empty
// result has come.
Result<PgResult> Session::collect(const core::Context& ctx) {
  PgResult last;
  kel::Err first;
  for (;;) {
    auto r = nextResult(ctx);
    if (!r) return first ? first : r.err();
    PgResult res = std::move(*r);
    if (!res) break;
    switch (PQresultStatus(res.get())) {
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        if (!first) first = ResultError(res.get(), pg_);
        break;
      case PGRES_COPY_IN:
        // This text takes precedence over the error the server sends for the ended COPY, since
        // later errors are recorded only if first is unset.
        first = Err::New("COPY FROM STDIN needs CopyFrom");
        PQputCopyEnd(pg_, "COPY FROM STDIN needs CopyFrom");
        if (kel::Err e = flush(ctx)) return e;
        break;
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        broken_ = true;
        return Err::New("COPY TO STDOUT is not supported");
      default:
        // The result for an empty statement lands here as well, which is what lets Ping succeed.
        last = std::move(res);
    }
  }
  if (PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
  lastUsed = Clock::now();
  if (first) return first;
  if (!last) return Err::New("the statement gave no result");
  return last;
}

kel::Err Session::StartStream(const core::Context& ctx, std::string_view sql, const Args& args) {
  if (kel::Err e = send(ctx, sql, args)) return e;
  // Must come before anything reads from the connection.
  if (!PQsetSingleRowMode(pg_)) {
    (void)drain(ctx);
    return Err::New("cannot stream the rows of this statement");
  }
  // Set before the flush, and cleared again if it fails, so that the session counts as busy while
  // its rows are outstanding.
  streaming_ = true;
  if (kel::Err e = flush(ctx)) {
    streaming_ = false;
    return e;
  }
  return {};
}

// Three outcomes: a row with *end false; *end true, with the closing result if there is one; or an
// error. After an end or an error the session no longer streams, and a further call simply reports
// the end again.
Result<PgResult> Session::NextRow(const core::Context& ctx, bool* end) {
  *end = false;
  if (!streaming_) {
    *end = true;
    return PgResult();
  }
  auto r = nextResult(ctx);
  if (!r) {
    streaming_ = false;
    return r.err();
  }
  PgResult res = std::move(*r);
  if (!res) {
    streaming_ = false;
    *end = true;
    return PgResult();
  }
  switch (PQresultStatus(res.get())) {
    case PGRES_SINGLE_TUPLE:
      return res;
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK: {
      // In single-row mode an empty TUPLES_OK closes the rows and carries the command tag. The
      // drain takes the terminating null and brings up an error that comes after it.
      kel::Err e = drain(ctx);
      streaming_ = false;
      lastUsed = Clock::now();
      if (e) return e;
      *end = true;
      return res;
    }
    case PGRES_FATAL_ERROR:
    case PGRES_BAD_RESPONSE: {
      // The error is taken out of the result before the drain, whose own outcome is ignored.
      kel::Err e = ResultError(res.get(), pg_);
      res.reset();
      (void)drain(ctx);
      streaming_ = false;
      return e;
    }
    default: {
      res.reset();
      kel::Err e = drain(ctx);
      streaming_ = false;
      return e ? e : Err::New("unexpected result while reading rows");
    }
  }
}

// Reads up to maxRows remaining rows, which is cheaper than a cancel when few are left, and
// abandons the statement beyond that. With 1000, a result with 200 rows left is read out and the
// session stays usable.
void Session::EndStream(const core::Context& ctx, int64_t maxRows) {
  int64_t n = 0;
  while (streaming_) {
    if (n >= maxRows) {
      (void)abandon(Err::New("rows closed early"));
      return;
    }
    bool end = false;
    auto r = NextRow(ctx, &end);
    if (!r || end) return;
    ++n;
  }
}

// Turns a source of rows into the line source CopyLines wants, one line per call. Args is reused
// between rows, hence the clear before each.
Result<int64_t> Session::Copy(const core::Context& ctx, const CopyTarget& target,
                              const CopySource& next) {
  Args row;
  int64_t rows = 0;
  return CopyLines(ctx, target, [&](std::string& buf) -> Result<bool> {
    row.clear();
    if (!next(row)) return false;
    // Without a column list the number of values is left for the server to check.
    if (!target.columns.empty() && row.size() != target.columns.size())
      return Err::Newf("copy: row {} has {} values for {} columns", rows + 1, row.size(),
                       target.columns.size());
    for (size_t i = 0; i < row.size(); ++i) {
      // Tabs go between values, none after the last; a row of three values has two.
      if (i) buf += '\t';
      if (kel::Err e = appendCopyValue(buf, row[i]))
        return Err::Wrap(e, "copy: row {}, column {}", rows + 1, i + 1);
    }
    buf += '\n';
    ++rows;
    return true;
  });
}

// Runs a whole COPY: start it, send the lines in chunks, end it, read the outcome. next appends
// complete lines to buf and returns false at the end; an error from it makes the COPY fail as a
// whole.
Result<int64_t> Session::CopyLines(const core::Context& ctx, const CopyTarget& target,
                                   const CopyLineSource& next) {
  auto table = QuoteIdent(target.schema, target.table);
  if (!table) return Err::Wrap(table.err(), "copy");
  std::string sql = "COPY " + *table;
  if (!target.columns.empty()) {
    sql += " (";
    for (size_t i = 0; i < target.columns.size(); ++i) {
      auto c = QuoteIdent(target.columns[i]);
      if (!c) return Err::Wrap(c.err(), "copy: column {}", i + 1);
      if (i) sql += ", ";
      sql += *c;
    }
    sql += ")";
  }
  sql += " FROM STDIN";
  // The simple protocol: under the extended one the COPY's portal lives on until the
  // next statement's bind, which then pays for dropping it (some milliseconds a COPY).
  // The text holds quoted names only.
  if (kel::Err e = checkUsable()) return e;
  if (ctx.Done()) return ctx.Err();
  if (!PQsendQuery(pg_, sql.c_str())) {
    if (PQstatus(pg_) == CONNECTION_BAD) return connLost("send");
    return Err::New(cleanMessage(PQerrorMessage(pg_)));
  }
  if (kel::Err e = flush(ctx)) return e;
  auto r = nextResult(ctx);
  if (!r) return r.err();
  if (!*r) return Err::New("copy: no answer");
  if (PQresultStatus(r->get()) != PGRES_COPY_IN) {
    kel::Err e = PQresultStatus(r->get()) == PGRES_FATAL_ERROR
                     ? ResultError(r->get(), pg_)
                     : Err::New("copy: the server did not start COPY");
    // Whatever follows the refusal is read away, so the session can take another statement.
    r->reset();
    (void)drain(ctx);
    return e;
  }
  r->reset();

  // Sends buf; false when the server stopped taking data (its error follows).
  auto put = [&](const std::string& buf) -> Result<bool> {
    for (;;) {
      // 1 means queued, 0 that the queue is full and the call must be repeated once the socket is
      // writable, -1 a failure.
      int p = PQputCopyData(pg_, buf.data(), static_cast<int>(buf.size()));
      if (p == 1) break;
      if (p < 0) {
        if (PQstatus(pg_) == CONNECTION_BAD) return connLost("copy");
        // The connection is still good, so the COPY itself has ended; the reason is among the
        // results read at the end.
        return false;
      }
      Wait w = waitSocket(ctx, POLLOUT, std::nullopt);
      if (w == Wait::Done) {
        // libpq has to leave its COPY state first, so that abandon can read the results.
        PQputCopyEnd(pg_, "canceled");
        return abandon(ctx.Err());
      }
      if (w != Wait::Ready) return connLost("copy");
    }
    if (kel::Err e = flush(ctx)) return e;
    return true;
  };

  std::string buf;
  // The extra room lets the line that crosses the chunk size usually fit without growing the
  // buffer.
  buf.reserve(kCopyChunk + 4096);
  kel::Err fail;
  bool accepting = true;
  for (;;) {
    auto more = next(buf);
    if (!more) {
      fail = more.err();
      break;
    }
    if (!*more) break;
    // Tested after each append, so a chunk exceeds 65536 bytes by no more than what one call of
    // next added.
    if (buf.size() >= kCopyChunk) {
      auto ok = put(buf);
      if (!ok) return ok.err();
      buf.clear();
      if (!*ok) {
        accepting = false;
        break;
      }
    }
  }
  // After a failure of next the rest of buf is dropped, since it may end in half a line.
  if (accepting && !fail && !buf.empty()) {
    auto ok = put(buf);
    if (!ok) return ok.err();
    accepting = *ok;
  }
  if (accepting) {
    std::string reason = fail ? fail.Text() : std::string();
    for (;;) {
      // A reason makes the server fail the COPY, so none of the rows already sent are kept. A null
      // pointer ends it normally.
      int p = PQputCopyEnd(pg_, fail ? reason.c_str() : nullptr);
      if (p == 1) break;
      if (p < 0) {
        if (PQstatus(pg_) == CONNECTION_BAD) return connLost("copy");
        // The COPY is over already; the results below say why.
        break;
      }
      Wait w = waitSocket(ctx, POLLOUT, std::nullopt);
      if (w == Wait::Done) return abandon(ctx.Err());
      if (w != Wait::Ready) return connLost("copy");
    }
    if (kel::Err e = flush(ctx)) return e;
  }
  int64_t copied = 0;
  kel::Err first;
  for (;;) {
    auto res = nextResult(ctx);
    if (!res) return fail ? fail : first ? first : res.err();
    if (!*res) break;
    ExecStatusType st = PQresultStatus(res->get());
    if (st == PGRES_FATAL_ERROR && !first) first = ResultError(res->get(), pg_);
    // The tag "COPY 3" gives 3 here.
    if (st == PGRES_COMMAND_OK) copied = RowsAffected(res->get());
  }
  if (PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
  lastUsed = Clock::now();
  // The source's own error goes first, because the server's error is then merely the echo of the
  // reason sent to it.
  if (fail) return fail;
  if (first) return first;
  return copied;
}

kel::Err Session::Ping(const core::Context& ctx) {
  // An empty statement still makes a full round trip to the server, and collect accepts its empty
  // result.
  auto r = Exec(ctx, "", {});
  return r ? kel::Err() : r.err();
}

bool Session::StillAlive() {
  if (broken_ || PQstatus(pg_) != CONNECTION_OK) return false;
  // Something that came while idle is a notice, or the server saying goodbye (its
  // FATAL message, then the end of the stream, which only a second read sees).
  // PQconsumeInput only reads; PQnotifies parses what came, which runs onNotice.
  for (int i = 0; i < 8; ++i) {
    // A timeout of 0 makes this a look and not a wait, so the check costs no round trip and cannot
    // block.
    pollfd p{PQsocket(pg_), POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n == 0) return !broken_ && PQstatus(pg_) == CONNECTION_OK;
    if (n < 0 || !PQconsumeInput(pg_)) return false;
    while (PGnotify* note = PQnotifies(pg_)) PQfreemem(note);
    // PQnotifies may just have run onNotice, which marks the session broken on a FATAL message.
    if (broken_) return false;
  }
  // Data still coming after eight reads is not normal for an idle connection, so it counts as
  // dead.
  return false;
}

// Returns at once if notifications are already there, otherwise waits up to limit for data. An
// empty list is no error: the time ran out, or what came was not a whole notification. A limit of
// zero or less just looks.
Result<std::vector<Notification>> Session::AwaitNotifications(const core::Context& ctx,
                                                              core::Duration limit) {
  std::vector<Notification> out;
  auto take = [&] {
    while (PGnotify* n = PQnotifies(pg_)) {
      // The texts are copied out, because the structure is freed on the next line.
      out.push_back({n->relname ? n->relname : "", n->extra ? n->extra : ""});
      PQfreemem(n);
    }
  };
  if (kel::Err e = checkUsable()) return e;
  // What came with earlier answers is parsed already; then whatever is on the socket.
  if (!PQconsumeInput(pg_)) return connLost("listen");
  take();
  if (!out.empty() || limit <= core::Duration::zero()) return out;
  Wait w = waitSocket(ctx, POLLIN, Clock::now() + limit);
  if (w == Wait::Done) return ctx.Err();
  if (w == Wait::Failed) return connLost("listen");
  if (w == Wait::Ready) {
    if (!PQconsumeInput(pg_)) return connLost("listen");
    if (PQstatus(pg_) == CONNECTION_BAD) return connLost("listen");
    take();
  }
  return out;
}

// --- Rows -------------------------------------------------------------------------------

RowsState::~RowsState() {
  // Runs before the members are destroyed, so the session is free of its statement before the
  // lease goes. A session of its own may be cancelled after 1000 rows; a borrowed one is read to
  // the end, since a cancel would abort a transaction open on it.
  if (!done && session && session->Streaming())
    session->EndStream(ctx, ownsSession ? 1000 : INT64_MAX);
  current.reset();
}

// Once done is set, Next and Close return before they touch the session, which may have passed to
// another user when the lease was dropped.
void RowsState::finish() {
  done = true;
  lease.reset();
}

Rows StreamRows(const core::Context& ctx, Session* s, std::unique_ptr<Lease> lease) {
  auto st = std::make_unique<RowsState>();
  // Must be read before the move below, which leaves lease null. A null lease means the session
  // stays with the caller, who has to keep it alive as long as the Rows. StartStream must already
  // have succeeded on it.
  st->ownsSession = lease != nullptr;
  st->lease = std::move(lease);
  st->session = s;
  st->ctx = ctx;
  return Rows(std::move(st));
}

RowResult RowResultOf(Result<PgResult> r) {
  if (!r) return RowResult(r.err());
  // Ownership passes from the unique holder to the shared_ptr, whose deleter clears the result
  // when the last RowResult using it is gone.
  PGresult* p = r->release();
  return RowResult(std::shared_ptr<const pg_result>(
      p, [](const pg_result* q) { PQclear(const_cast<PGresult*>(q)); }));
}

// For statements of which just the outcome matters; the result itself is released when this
// returns.
Result<CommandTag> TagOf(Result<PgResult> r) {
  if (!r) return r.err();
  CommandTag t;
  t.text = PQcmdStatus(r->get());
  t.rowsAffected = RowsAffected(r->get());
  return t;
}

}  // namespace kel::store::detail

namespace kel::store {
kel::Err AppendCopyText(std::string& buf, std::string_view text) {
  return detail::appendCopyText(buf, text);
}
}  // namespace kel::store

namespace kel::store {

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<detail::RowsState> s) : s_(std::move(s)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

// False means the end or an error, so callers have to look at Error() after the loop. Both cases
// finish the state, which releases the lease without a Close.
bool Rows::Next() {
  if (!s_ || s_->done) return false;
  bool end = false;
  auto r = s_->session->NextRow(s_->ctx, &end);
  // The previous row's result is freed here, so what Current() gave before, and anything pointing
  // into it, must not be used after Next.
  s_->current.reset();
  s_->row = Row();
  if (!r) {
    s_->err = r.err();
    s_->finish();
    return false;
  }
  if (end) {
    // The closing result may be missing, in which case the tag stays as it was.
    if (*r) {
      s_->tag.text = PQcmdStatus(r->get());
      s_->tag.rowsAffected = detail::RowsAffected(r->get());
    }
    s_->finish();
    return false;
  }
  s_->current = std::move(*r);
  // The Row points into current, so the two are set together. The index is 0 because each result
  // in single-row mode holds one row.
  s_->row = Row(s_->current.get(), 0);
  return true;
}

// Before the first Next, after the end, and on a Rows that holds no state this is an empty Row, so
// the reference is valid in each case.
const Row& Rows::Current() const {
  static const Row none;
  return s_ ? s_->row : none;
}

kel::Err Rows::Error() const { return s_ ? s_->err : kel::Err(); }

const CommandTag& Rows::Tag() const {
  static const CommandTag none;
  return s_ ? s_->tag : none;
}

// Ends the stream early and has no effect after the end. Errors met while winding down are not
// recorded, and the tag is not filled in, so Error() being empty says nothing about the rows left
// unread.
void Rows::Close() {
  if (!s_ || s_->done) return;
  if (s_->session && s_->session->Streaming())
    s_->session->EndStream(s_->ctx, s_->ownsSession ? 1000 : INT64_MAX);
  s_->current.reset();
  s_->row = Row();
  s_->finish();
}

}  // namespace kel::store
