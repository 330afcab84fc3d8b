// Requests per second on loopback: a small JSON route through the API server's whole
// chain (correlation id, fault catcher, security headers, rate limit, no-store, header
// rule; once more behind the session filter, signed in against the server's own session
// store in PostgreSQL) on the socket layer with its worker pool, beside a bare Beast
// hello-world server run as Beast's own example runs (one I/O thread per core the
// program may use), in one run, on 4 and 64 kept-alive connections, each with the
// server's CPU time per request and, beside it, the load client's (it shares the
// program's cores, so its CPU time is taken out of the server's and shown). The
// socket layer alone, the chain without sockets, the server without spinning and
// without workers keeping connections, and the session read alone show where the time
// goes. The goal lines' figures are measured once more with every server loaded in
// turns (BM_InTurns), so that a shared machine's load falls on all alike: the transport
// alone against bare Beast, the route against the transport alone, and the signed-in
// route against the lower of the open route's rate and the session read's, which bound
// it (the open and signed-in routes against bare Beast are printed too). The signed-in
// runs need KEL_TEST_PG; without it they are skipped.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/rates.hpp"
#include "bench/signin.hpp"
#include "internal/api/api.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/session_store.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace {

using namespace kel;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The API server's I/O threads, as it runs by default.
const int kServerIOThreads = api::HTTPServerOptions().ioThreads;
constexpr int kClientThreads = 2;

// The cores this program may run on (taskset's list), as Beast's example sizes its pool.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}
constexpr auto kRunFor = std::chrono::seconds(2);
// The goal lines' runs: each server in turns of kTurn, kTurns times, the order turned
// round every time, so that the load of a shared machine falls on all alike (single runs
// of the same server one after the other differed by half there).
constexpr auto kTurn = std::chrono::milliseconds(400);
constexpr int kTurns = 5;

// --- The load client: one request in flight per connection, answers parsed by
// Content-Length, nothing else. ------------------------------------------------------

class LoadConn : public std::enable_shared_from_this<LoadConn> {
 public:
  LoadConn(net::io_context& ioc, const std::string& request, std::atomic<bool>& stop,
           std::atomic<uint64_t>& ok, std::atomic<uint64_t>& bad)
      : sock_(net::make_strand(ioc)), req_(request), stop_(stop), ok_(ok), bad_(bad) {}

  void Start(const tcp::endpoint& ep) {
    sock_.async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return ++self->bad_, void();
      self->sock_.set_option(tcp::no_delay(true));
      self->send();
    });
  }

 private:
  void send() {
    if (stop_) return;
    net::async_write(sock_, net::buffer(req_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return ++self->bad_, void();
                       self->read();
                     });
  }

  void read() {
    if (buf_.size() - used_ < 16384) buf_.resize(used_ + 65536);
    sock_.async_read_some(net::buffer(buf_.data() + used_, buf_.size() - used_),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return ++self->bad_, void();
                            self->used_ += n;
                            if (!self->complete()) return self->read();
                            self->send();
                          });
  }

  // Whether a whole answer is buffered; counts and drops it when so.
  bool complete() {
    std::string_view s(buf_.data(), used_);
    size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view head = s.substr(0, end);
    size_t len = 0;
    for (size_t p = head.find("\r\n"); p != std::string_view::npos; p = head.find("\r\n", p + 2)) {
      std::string_view line = head.substr(p + 2, head.find("\r\n", p + 2) - p - 2);
      if (line.size() > 15 && (line[0] == 'C' || line[0] == 'c') &&
          beast::iequals(line.substr(0, 15), "content-length:"))
        len = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
    if (used_ < end + 4 + len) return false;
    if (head.substr(9, 3) == "200")
      ++ok_;
    else
      ++bad_;
    size_t total = end + 4 + len;
    std::memmove(buf_.data(), buf_.data() + total, used_ - total);
    used_ -= total;
    return true;
  }

  tcp::socket sock_;
  const std::string& req_;
  std::atomic<bool>& stop_;
  std::atomic<uint64_t>& ok_;
  std::atomic<uint64_t>& bad_;
  std::vector<char> buf_;
  size_t used_ = 0;
};

struct Load {
  uint64_t ok = 0, bad = 0;
  double serverCPU = 0;  // seconds: the process's CPU time less the load client's
  double clientCPU = 0;  // seconds: the load client's threads'
};

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The server runs in this process: its CPU time is the process's over the load less
// what the client's threads used themselves (the main thread only sleeps).
Load runLoad(uint16_t port, int conns, const std::string& request,
             std::chrono::milliseconds runFor = kRunFor) {
  net::io_context ioc;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ok{0}, bad{0};
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < conns; ++i)
    std::make_shared<LoadConn>(ioc, request, stop, ok, bad)->Start(ep);
  std::vector<std::thread> threads;
  std::vector<double> clientCPU(kClientThreads);
  const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < kClientThreads; ++i)
    threads.emplace_back([&, i] {
      ioc.run();
      clientCPU[i] = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    });
  std::this_thread::sleep_for(runFor);
  Load out{ok.load(), bad.load()};
  stop = true;
  for (auto& t : threads) t.join();  // each connection ends after its answer in flight
  out.serverCPU = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  for (double c : clientCPU) out.clientCPU += c;
  out.serverCPU -= out.clientCPU;
  return out;
}

// --- The bare Beast server, as in Beast's asynchronous example. ----------------------

class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  explicit BareSession(tcp::socket s) : stream_(std::move(s)) {}
  void Run() { read(); }

 private:
  void read() {
    req_ = {};
    http::async_read(
        stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return;
          self->res_ = http::response<http::string_body>(http::status::ok, self->req_.version());
          self->res_.set(http::field::content_type, "text/plain");
          self->res_.body() = "Hello, world!";
          self->res_.keep_alive(self->req_.keep_alive());
          self->res_.prepare_payload();
          http::async_write(self->stream_, self->res_, [self](beast::error_code ec, size_t) {
            if (!ec) self->read();
          });
        });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

// Comparable: run as Beast's authors run their example, one io_context with one thread
// per usable core, on the same cores, connections and requests as the API server.
class BareServer {
 public:
  BareServer()
      : ioc_(usableCores()), acc_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    accept();
    for (int i = 0; i < usableCores(); ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }

 private:
  void accept() {
    acc_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<BareSession>(std::move(s))->Run();
      }
      accept();
    });
  }
  net::io_context ioc_;
  tcp::acceptor acc_;
  std::vector<std::thread> threads_;
};

// --- The signed-in user -------------------------------------------------------------

// The signed-in user on a database of its own: a signed-in request reads its session as
// the real server does.
struct Signed : kel::bench::StoreSignIn {
  auth::Tokens tokens{"bench-secret", core::RealClock()};

  Signed() {
    static_cast<kel::bench::StoreSignIn&>(*this) =
        kel::bench::SignInOnOwnDatabase("bench_http", tokens, "bench", "user");
  }
};

Signed& signedIn() {
  static Signed s;
  return s;
}

// --- The API server ----------------------------------------------------------------

class APIServer {
 public:
  explicit APIServer(std::chrono::microseconds spin = api::HTTPServerOptions().spin,
                     std::chrono::microseconds keep = api::HTTPServerOptions().workerKeeps) {
    api::ServerDeps d;
    Signed& si = signedIn();
    d.tokens = &si.tokens;
    if (si.sessions) d.sessions = si.sessions.get();
    d.limits = {1e12, 1e12};  // the bench is one client address
    server_ = api::NewServer(std::move(d));
    api::RouteHooks hooks;
    auto small = [](api::Response& w, api::Request& r) {
      api::writeJSON(w, 200, [&](core::JsonWriter& j) {
        j.BeginObject()
            .Field("ok", true)
            .Field("user", api::currentUser(r).ID)
            .Field("site", "plant 1");
        j.EndObject();
      });
    };
    hooks.open = [small](api::Router& r) { r.Get("/bench", small); };
    hooks.signedIn = [small](api::Router& r) { r.Get("/bench-auth", small); };
    api::HTTPServerOptions opt;
    opt.ioThreads = kServerIOThreads;
    opt.spin = spin;
    opt.workerKeeps = keep;
    opt.log = core::Logger(
        core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
    http_ = std::make_unique<api::HTTPServer>(opt);
    Result<std::string> addr = http_->Listen("127.0.0.1:0", server_->Routes(nullptr, hooks));
    port_ = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    (void)http_->Start();
  }
  ~APIServer() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    (void)http_->Shutdown(ctx);
    cancel();
  }
  uint16_t Port() const { return port_; }

 private:
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<api::HTTPServer> http_;
  uint16_t port_ = 0;
};

std::string request(const std::string& target, const std::string& cookie = {}) {
  std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n";
  if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
  return r + "\r\n";
}

void report(benchmark::State& state, const Load& l) {
  state.SetItemsProcessed(static_cast<int64_t>(l.ok));
  state.counters["failed"] = static_cast<double>(l.bad);
  state.counters["cpu_us/req"] = l.ok > 0 ? l.serverCPU * 1e6 / static_cast<double>(l.ok) : 0;
  state.counters["client_us/req"] = l.ok > 0 ? l.clientCPU * 1e6 / static_cast<double>(l.ok) : 0;
  if (l.bad) state.SkipWithError("requests failed");
}

// The baseline: the same connections and one small answer each, from a server of no
// work but Beast's own (see BareServer).
void BM_BareBeast(benchmark::State& state) {
  BareServer srv;
  std::string req = request("/");
  for (auto _ : state) report(state, runLoad(srv.Port(), static_cast<int>(state.range(0)), req));
}
BENCHMARK(BM_BareBeast)
    ->Arg(4)
    ->Arg(64)
    ->Iterations(1)

    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The transport alone, the socket layer and its worker pool: the same answer without the
// API's chain, from a handler on a worker as every route runs. Beside bare Beast it shows
// what the hand-off of each request between an I/O thread and a worker costs; beside
// the open route, what the route's chain costs.
class TransportServer {
 public:
  TransportServer() {
    api::HTTPServerOptions opt;
    opt.ioThreads = kServerIOThreads;
    srv_ = std::make_unique<api::HTTPServer>(opt);
    Result<std::string> addr = srv_->Listen("127.0.0.1:0", [](api::Response& w, api::Request&) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write("Hello, world!");
    });
    (void)srv_->Start();
    port_ = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
  }
  ~TransportServer() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    (void)srv_->Shutdown(ctx);
    cancel();
  }
  uint16_t Port() const { return port_; }

 private:
  std::unique_ptr<api::HTTPServer> srv_;
  uint16_t port_ = 0;
};

void BM_SocketLayer(benchmark::State& state) {
  TransportServer srv;
  std::string req = request("/");
  for (auto _ : state) report(state, runLoad(srv.Port(), static_cast<int>(state.range(0)), req));
}
BENCHMARK(BM_SocketLayer)
    ->Arg(4)
    ->Arg(64)
    ->Iterations(1)

    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The open route on the worker pool, as every route of the server runs.
void BM_APIOpenRoute(benchmark::State& state) {
  APIServer srv;
  std::string req = request("/api/v1/bench");
  for (auto _ : state) report(state, runLoad(srv.Port(), static_cast<int>(state.range(0)), req));
}
BENCHMARK(BM_APIOpenRoute)
    ->Arg(4)
    ->Arg(64)
    ->Iterations(1)

    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// On the workers with the I/O threads sleeping at once when out of work, as the
// workers do.
void BM_APIOpenRouteNoSpin(benchmark::State& state) {
  APIServer srv(std::chrono::microseconds(0), api::HTTPServerOptions().workerKeeps);
  std::string req = request("/api/v1/bench");
  for (auto _ : state) report(state, runLoad(srv.Port(), static_cast<int>(state.range(0)), req));
}
BENCHMARK(BM_APIOpenRouteNoSpin)
    ->Arg(4)
    ->Arg(64)
    ->Iterations(1)

    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// On the workers with every request read by an I/O thread and handed to a worker (and
// its answer's end handed back), as before workers kept their connections.
void BM_APIOpenRouteHandOff(benchmark::State& state) {
  APIServer srv(api::HTTPServerOptions().spin, std::chrono::microseconds(0));
  std::string req = request("/api/v1/bench");
  for (auto _ : state) report(state, runLoad(srv.Port(), static_cast<int>(state.range(0)), req));
}
BENCHMARK(BM_APIOpenRouteHandOff)
    ->Arg(4)
    ->Arg(64)
    ->Iterations(1)

    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_APISignedIn(benchmark::State& state) {
  if (!signedIn().error.empty()) return state.SkipWithError(signedIn().error.c_str());
  APIServer srv;
  std::string req = request("/api/v1/bench-auth", signedIn().cookie);
  for (auto _ : state) report(state, runLoad(srv.Port(), static_cast<int>(state.range(0)), req));
}
BENCHMARK(BM_APISignedIn)
    ->Arg(4)
    ->Arg(64)
    ->Iterations(1)

    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The session read alone, as many at once as there are signed-in requests in flight
// (4, and the 16 workers at 64 connections): the least a signed-in request adds to an
// open one, printed beside them. Each thread reads the bench's session through the
// server's store over and over.
Load runReads(Signed& si, const std::string& id, int threads, std::chrono::milliseconds runFor) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ok{0}, bad{0};
  std::vector<std::thread> readers;
  const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < threads; ++i)
    readers.emplace_back([&] {
      const core::Context ctx;
      while (!stop) ++(si.sessions->GetSessionUser(ctx, id) ? ok : bad);
    });
  std::this_thread::sleep_for(runFor);
  Load l{ok.load(), bad.load()};
  stop = true;
  for (auto& t : readers) t.join();
  l.serverCPU = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  return l;
}

void BM_SessionRead(benchmark::State& state) {
  Signed& si = signedIn();
  if (!si.error.empty()) return state.SkipWithError(si.error.c_str());
  Result<auth::SessionToken> tok = si.tokens.Parse(si.cookie.substr(si.cookie.find('=') + 1));
  if (!tok) return state.SkipWithError("unreadable cookie");
  for (auto _ : state)
    report(state, runReads(si, tok->SessionID, static_cast<int>(state.range(0)), kRunFor));
}
BENCHMARK(BM_SessionRead)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)

    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The goal lines' figures: bare Beast, the transport alone, the open route, the
// signed-in route and the session read alone (as many reads at once as signed-in
// requests in handlers: 4, and the 16 workers at 64 connections), each server kept
// running and loaded in turns with the same connections and requests as above. Sets
// <side>_per_s and <side>_cpu_us (the server's CPU time per request; the reads' own).
void BM_InTurns(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  Signed& si = signedIn();
  const bool withPG = si.error.empty();
  Result<auth::SessionToken> tok = kel::Err::New("not signed in");
  if (withPG) tok = si.tokens.Parse(si.cookie.substr(si.cookie.find('=') + 1));
  BareServer bare;
  TransportServer transport;
  APIServer api;
  const std::string hello = request("/"), open = request("/api/v1/bench");
  const std::string signedReq = request("/api/v1/bench-auth", si.cookie);
  struct Side {
    std::string name;
    std::function<Load()> turn;
    Load sum{};
    double seconds = 0;
  };
  std::vector<Side> sides;
  sides.push_back({"bare", [&] { return runLoad(bare.Port(), conns, hello, kTurn); }});
  sides.push_back({"transport", [&] { return runLoad(transport.Port(), conns, hello, kTurn); }});
  sides.push_back({"open", [&] { return runLoad(api.Port(), conns, open, kTurn); }});
  if (withPG && tok) {
    sides.push_back({"signed", [&] { return runLoad(api.Port(), conns, signedReq, kTurn); }});
    sides.push_back(
        {"read", [&] { return runReads(si, tok->SessionID, conns == 4 ? 4 : 16, kTurn); }});
  }
  size_t first = 0;
  for (auto _ : state) {
    for (int t = 0; t < kTurns; ++t) {
      for (size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[(first + k) % sides.size()];
        const auto t0 = std::chrono::steady_clock::now();
        const Load l = side.turn();
        side.seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        side.sum.ok += l.ok;
        side.sum.bad += l.bad;
        side.sum.serverCPU += l.serverCPU;
        side.sum.clientCPU += l.clientCPU;
      }
      first = (first + 1) % sides.size();
    }
  }
  for (const Side& side : sides) {
    const double ok = static_cast<double>(side.sum.ok);
    // Counted over the turns' load time, as the runs above count theirs.
    state.counters[side.name + "_per_s"] =
        ok / (std::chrono::duration<double>(kTurn).count() * kTurns * state.iterations());
    state.counters[side.name + "_cpu_us"] = ok > 0 ? side.sum.serverCPU * 1e6 / ok : 0;
    if (side.sum.bad) state.SkipWithError("requests failed");
  }
}
BENCHMARK(BM_InTurns)->Arg(4)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The filter chain and the route alone, without sockets: the CPU time of one request
// on a worker.
void BM_ChainOnly(benchmark::State& state) {
  api::ServerDeps d;
  d.limits = {1e12, 1e12};
  api::Server srv(std::move(d));
  api::RouteHooks hooks;
  hooks.open = [](api::Router& r) {
    r.Get("/bench", [](api::Response& w, api::Request&) {
      api::writeJSON(w, 200, [&](core::JsonWriter& j) {
        j.BeginObject().Field("ok", true).Field("user", 0).Field("site", "plant 1").EndObject();
      });
    });
  };
  api::Handler h = srv.Routes(nullptr, hooks);
  api::testing::RequestSpec spec{
      "GET", "/api/v1/bench", {{"Host", "127.0.0.1"}, {"User-Agent", "bench"}}};
  for (auto _ : state) {
    api::Request r = api::testing::MakeRequest(spec);
    api::Response w;
    h(w, r);
    benchmark::DoNotOptimize(w.Body().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainOnly);

// The same behind the session filter, with the bench's signed-in cookie (the session
// read from PostgreSQL).
void BM_ChainSignedIn(benchmark::State& state) {
  Signed& si = signedIn();
  if (!si.error.empty()) return state.SkipWithError(si.error.c_str());
  api::ServerDeps d;
  d.limits = {1e12, 1e12};
  d.tokens = &si.tokens;
  d.sessions = si.sessions.get();
  api::Server srv(std::move(d));
  api::RouteHooks hooks;
  hooks.signedIn = [](api::Router& r) {
    r.Get("/bench-auth", [](api::Response& w, api::Request& r) {
      api::writeJSON(w, 200, [&](core::JsonWriter& j) {
        j.BeginObject()
            .Field("ok", true)
            .Field("user", api::currentUser(r).ID)
            .Field("site", "plant 1")
            .EndObject();
      });
    });
  };
  api::Handler h = srv.Routes(nullptr, hooks);
  api::testing::RequestSpec spec{
      "GET",
      "/api/v1/bench-auth",
      {{"Host", "127.0.0.1"}, {"User-Agent", "bench"}, {"Cookie", si.cookie}}};
  for (auto _ : state) {
    api::Request r = api::testing::MakeRequest(spec);
    api::Response w;
    h(w, r);
    if (w.Status() != 200) state.SkipWithError("not signed in");
    benchmark::DoNotOptimize(w.Body().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChainSignedIn);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  std::printf(
      "requests/s and the server's CPU time per request on loopback (the API server: %d I/O"
      " threads and %d workers; bare Beast: %d threads, one per usable core), and beside it"
      " the load client's (%d threads on the same cores, taken out of the server's):\n",
      kServerIOThreads, api::HTTPServerOptions().workers, usableCores(), kClientThreads);
  std::printf("  %-24s %10s %8s %8s %10s %8s %8s\n", "", "4 conns", "us/req", "client", "64 conns",
              "us/req", "client");
  auto cpu = [&](const std::string& name) { return rep.Counter(name, "cpu_us/req"); };
  auto client = [&](const std::string& name) { return rep.Counter(name, "client_us/req"); };
  for (auto [name, label] : std::initializer_list<std::pair<const char*, const char*>>{
           {"BM_BareBeast", "BareBeast"},
           {"BM_SocketLayer", "transport alone"},
           {"BM_APIOpenRoute", "APIOpenRoute"},
           {"BM_APIOpenRouteNoSpin", "APIOpenRouteNoSpin"},
           {"BM_APIOpenRouteHandOff", "APIOpenRouteHandOff"},
           {"BM_APISignedIn", "APISignedIn"}}) {
    std::string n(name);
    std::printf("  %-24s %10.0f %8.1f %8.1f %10.0f %8.1f %8.1f\n", label, rep.Rate(n + "/4/"),
                cpu(n + "/4/"), client(n + "/4/"), rep.Rate(n + "/64/"), cpu(n + "/64/"),
                client(n + "/64/"));
  }
  // Reads at once: 4, and at 64 connections one per worker.
  std::printf("  %-24s %10.0f %8.1f %8s %10.0f %8.1f %8s\n", "SessionRead (alone)",
              rep.Rate("BM_SessionRead/4/"), cpu("BM_SessionRead/4/"), "",
              rep.Rate("BM_SessionRead/16/"), cpu("BM_SessionRead/16/"), "");
  std::printf("\nin turns (the goal lines' figures):\n");
  std::printf("  %-24s %10s %8s %10s %8s\n", "", "4 conns", "us/req", "64 conns", "us/req");
  for (auto [side, label] : std::initializer_list<std::pair<const char*, const char*>>{
           {"bare", "BareBeast"},
           {"transport", "transport alone"},
           {"open", "APIOpenRoute"},
           {"signed", "APISignedIn"},
           {"read", "SessionRead (alone)"}}) {
    const std::string r = std::string(side) + "_per_s", u = std::string(side) + "_cpu_us";
    std::printf("  %-24s %10.0f %8.1f %10.0f %8.1f\n", label, rep.Counter("BM_InTurns/4/", r),
                rep.Counter("BM_InTurns/4/", u), rep.Counter("BM_InTurns/64/", r),
                rep.Counter("BM_InTurns/64/", u));
  }
  for (int c : {4, 64}) {
    const std::string run = "BM_InTurns/" + std::to_string(c) + "/";
    const std::string conns = std::to_string(c) + " connections";
    auto rate = [&](const char* side) { return rep.Counter(run, std::string(side) + "_per_s"); };
    auto us = [&](const char* side) { return rep.Counter(run, std::string(side) + "_cpu_us"); };
    const double bare = rate("bare"), transport = rate("transport"), open = rate("open");
    const double signedIn = rate("signed");
    // A signed-in request is an open one plus one session read from PostgreSQL, so it
    // can go no faster than the slower of the two, each measured in the same turns with
    // as many at once as there are requests in handlers.
    const double read = rate("read");
    const double bound = open > 0 && read > 0 ? std::min(open, read) : kel::bench::kUnmeasured;
    // The transport (each request handed between an I/O thread and a worker, the request
    // model) is held to bare Beast; the route to the transport under it.
    std::printf(
        "%s: open route to bare Beast %.2f, CPU per request %.2f of bare Beast's; signed-in"
        " route to bare Beast %.2f, to the open route %.2f\n",
        conns.c_str(), kel::bench::Ratio(open, bare), kel::bench::Ratio(us("open"), us("bare")),
        kel::bench::Ratio(signedIn, bare), kel::bench::Ratio(signedIn, open));
    kel::bench::Goal("transport alone to bare Beast, " + conns, kel::bench::Ratio(transport, bare),
                     ">=", 0.5);
    kel::bench::Goal("transport alone CPU per request to bare Beast's, " + conns,
                     kel::bench::Ratio(us("transport"), us("bare")), "<=", 2.5);
    kel::bench::Goal("open route to the transport alone (the route's own share), " + conns,
                     kel::bench::Ratio(open, transport), ">=", 0.85);
    kel::bench::Goal(
        "signed-in route to the lower of the open route and the session read, " + conns,
        kel::bench::Ratio(signedIn, bound), ">=", 0.7);
  }
  return 0;
}
