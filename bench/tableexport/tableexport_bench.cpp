// The data table CSV download: 1,000,000 rows (ts and 8 columns) through the real
// route and socket layer on loopback, read by a client that keeps nothing, in rows per
// second, beside COPY (SELECT ...) TO STDOUT (FORMAT csv) of the same rows read through
// libpq in the same run. Goal: the route reaches at least 0.5 of the COPY, with the
// process's peak memory (VmHWM, reset before the run) under 50 MiB above its idle
// VmRSS. The download is signed in through the server's session store on the same
// database. Needs KEL_TEST_PG; without it the program says so and runs nothing.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/rates.hpp"
#include "bench/signin.hpp"
#include "internal/api/api.hpp"
#include "internal/api/history/history.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/session_store.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/auth/auth.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace {

using namespace kel;

constexpr int64_t kRows = 1000000;
constexpr int kColumns = 8;
const char* kTypes[kColumns] = {"double precision", "integer",          "bigint",  "real",
                                "smallint",         "double precision", "boolean", "text"};

// Kibibytes of a /proc/self/status field.
int64_t statusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':')
      return std::atoll(line.c_str() + field.size() + 1);
  return -1;
}
// CPU seconds of the calling thread: the download client runs in the benchmark's thread.
double threadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Starts the peak (VmHWM) afresh from the current resident size.
void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct World {
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<store::Store> st;
  int64_t table = 0;
  std::string copySQL;

  auth::Tokens tokens{"bench-secret", core::RealClock()};
  // The server's own session store on the benchmark's database, as the real server
  // reads every signed-in request's session.
  std::unique_ptr<api::StoreSessions> sessions;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<api::History> history;
  api::RouteSet routes;
  std::unique_ptr<api::HTTPServer> http;
  uint16_t port = 0;
  std::string cookie;

  bool fail(const kel::Err& e) {
    std::fprintf(stderr, "bench_tableexport: %s\n", e.Text().c_str());
    return false;
  }
  bool init() {
    core::Context ctx;
    auto d = pgtest::FreshDatabase();
    if (!d) return fail(d.err());
    db = std::move(*d);
    auto s = store::Store::Open(ctx, db->URL());
    if (!s) return fail(s.err());
    st = std::move(*s);
    if (kel::Err e = st->Pool()
                         .QueryRow(ctx,
                                   "INSERT INTO data_tables (name, log_mode, interval_ms) VALUES "
                                   "('bench_export', 'interval', 1000) RETURNING id")
                         .Scan(table))
      return fail(e);
    std::string ddl = "CREATE TABLE data.bench_export (ts timestamptz NOT NULL";
    std::string cols = "ts";
    for (int c = 0; c < kColumns; ++c) {
      const std::string name = fmt::format("c{}", c);
      auto r = st->Pool().Exec(ctx,
                               "INSERT INTO data_table_columns (data_table_id, column_name, "
                               "column_type, sort_order) VALUES ($1, $2, $3, $4)",
                               {table, name, kTypes[c], int64_t{c}});
      if (!r) return fail(r.err());
      ddl += fmt::format(", {} {}", name, kTypes[c]);
      cols += ", " + name;
    }
    ddl += ", _quality jsonb)";
    if (auto r = st->Pool().Exec(ctx, ddl); !r) return fail(r.err());
    // One row a second, made by the server; one in 50 with a bad column.
    auto r = st->Pool().Exec(
        ctx,
        "INSERT INTO data.bench_export SELECT timestamptz '2026-01-01' + g * interval '1 second',"
        " g * 0.25, g % 100000, g * 1000, (g % 1000) / 8.0, g % 30000, g / 3.0, g % 2 = 0,"
        " 'state ' || (g % 10), CASE WHEN g % 50 = 0 THEN '{\"c1\":\"bad\"}'::jsonb END"
        " FROM generate_series(0, $1) g",
        {kRows - 1});
    if (!r) return fail(r.err());
    (void)st->Pool().Exec(ctx, "ANALYZE data.bench_export");
    copySQL = "COPY (SELECT " + cols +
              ", _quality FROM data.bench_export ORDER BY ts) TO STDOUT (FORMAT csv, HEADER)";

    sessions = std::make_unique<api::StoreSessions>(st->Pool());
    api::ServerDeps sd;
    sd.tokens = &tokens;
    sd.sessions = sessions.get();
    sd.limits = {1e12, 1e12};
    server = api::NewServer(std::move(sd));
    history = std::make_unique<api::History>(*server, api::HistoryDeps{&st->Pool()});
    history->Register(routes);
    api::HTTPServerOptions opt;
    opt.log = core::Logger(
        core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
    http = std::make_unique<api::HTTPServer>(opt);
    Result<std::string> addr = http->Listen("127.0.0.1:0", server->Routes(nullptr, routes.Hooks()));
    if (!addr) return fail(addr.err());
    port = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    if (kel::Err e = http->Start()) return fail(e);

    Result<std::string> c =
        kel::bench::SignIn(*st, *sessions, tokens, core::RealClock().Now(), "root", "admin");
    if (!c) return fail(c.err());
    cookie = std::move(*c);
    return true;
  }
  ~World() {
    if (http) {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
      (void)http->Shutdown(ctx);
      cancel();
    }
  }
};

World* world() {
  static World* w = [] {
    auto* w = new World;
    if (!w->init()) std::exit(1);
    return w;
  }();
  return w;
}

// Reads one answer to the end, keeping nothing: the status and the CSV lines of the
// chunked (or length-delimited) body. -1 lines on a broken answer.
struct Got {
  int status = 0;
  int64_t lines = 0, bytes = 0;
};
Got download(uint16_t port, const std::string& target, const std::string& cookie) {
  Got g;
  g.lines = -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return g;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), g;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                          "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()))
    return ::close(fd), g;
  // The header, then the body as it comes: chunk sizes are parsed, data lines counted.
  std::string head;
  char buf[65536];
  bool chunked = false, inHead = true;
  int64_t left = 0;  // of the current chunk
  std::string sizeLine;
  enum { kSize, kData, kCRLF } st = kSize;
  int crlf = 0;
  int64_t lines = 0;
  bool done = false;
  while (!done) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::string_view in(buf, static_cast<size_t>(n));
    if (inHead) {
      head.append(in);
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      g.status = std::atoi(head.c_str() + 9);
      chunked = head.find("chunked") != std::string::npos;
      std::string rest = head.substr(end + 4);
      inHead = false;
      std::memcpy(buf, rest.data(), rest.size());
      in = std::string_view(buf, rest.size());
    }
    g.bytes += static_cast<int64_t>(in.size());
    if (!chunked) {
      for (char c : in) lines += c == '\n';
      continue;
    }
    for (size_t i = 0; i < in.size() && !done;) {
      if (st == kSize) {
        char c = in[i++];
        if (c == '\n') {
          left = std::strtoll(sizeLine.c_str(), nullptr, 16);
          sizeLine.clear();
          if (left == 0) done = true;
          st = kData;
        } else if (c != '\r') {
          sizeLine += c;
        }
      } else if (st == kData) {
        size_t take = std::min<size_t>(static_cast<size_t>(left), in.size() - i);
        for (size_t k = 0; k < take; ++k) lines += in[i + k] == '\n';
        i += take;
        left -= static_cast<int64_t>(take);
        if (left == 0) st = kCRLF, crlf = 0;
      } else {
        ++i;
        if (++crlf == 2) st = kSize;
      }
    }
  }
  ::close(fd);
  g.lines = lines;
  return g;
}

void BM_RouteCSV(benchmark::State& state) {
  World& w = *world();
  const std::string target = fmt::format("/api/v1/admin/data-tables/{}/export.csv", w.table);
  const int64_t idle = statusKiB("VmRSS");
  resetPeak();
  double clientCPU = 0;
  for (auto _ : state) {
    const double cpu0 = threadCPUSeconds();
    Got g = download(w.port, target, w.cookie);
    clientCPU += threadCPUSeconds() - cpu0;
    if (g.status != 200 || g.lines != kRows + 1) {
      state.SkipWithError(fmt::format("status {}, {} lines", g.status, g.lines).c_str());
      return;
    }
    state.counters["MB"] = static_cast<double>(g.bytes) / 1e6;
  }
  const int64_t peak = statusKiB("VmHWM");
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  state.counters["peak_over_idle_MiB"] = static_cast<double>(peak - idle) / 1024.0;
  // The client shares the server's cores: its CPU is printed beside the rate.
  state.counters["client_cpu_s"] = clientCPU / static_cast<double>(state.iterations());
}

// Comparable: the same 1,000,000 rows and columns in ts order, as CSV, read through libpq.
void BM_PlainCopy(benchmark::State& state) {
  World& w = *world();
  core::Context ctx;
  for (auto _ : state) {
    int64_t bytes = 0;
    auto tx = w.st->Pool().Begin(ctx);
    if (!tx) {
      state.SkipWithError(tx.err().Text().c_str());
      return;
    }
    auto n = (*tx)->CopyTo(ctx, w.copySQL, [&](std::string_view chunk) -> kel::Err {
      bytes += static_cast<int64_t>(chunk.size());
      return {};
    });
    if (!n || *n != kRows) {
      state.SkipWithError("copy failed");
      return;
    }
    (void)(*tx)->Rollback(ctx);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PlainCopy)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RouteCSV)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep{"rows/s"};
  if (kel::bench::HavePG("bench_tableexport") && !kel::bench::RunAll(argc, argv, rep)) return 1;
  std::printf("download client CPU: %.2f s of %.2f s a download\n",
              rep.Counter("BM_RouteCSV", "client_cpu_s"), rep.Seconds("BM_RouteCSV"));
  kel::bench::Goal("route rows/s to COPY's",
                   kel::bench::Ratio(rep.Rate("BM_RouteCSV"), rep.Rate("BM_PlainCopy")), ">=", 0.5);
  kel::bench::Goal("peak memory above idle in MiB",
                   rep.Counter("BM_RouteCSV", "peak_over_idle_MiB"), "<", 50);
  return 0;
}
