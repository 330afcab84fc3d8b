// Live-channel fan-out: 100 /ws connections, each subscribed to 1,000 of 10,000 tags
// that all change every 100 ms. The server (API server, hub, live cache and a writer
// that reports the scan cycles) runs in this process; the load client runs as a child
// process (this program with --client), so the server's CPU time (getrusage) is its
// own. Each value carries the monotonic time of its cache update in microseconds; the
// client takes the delay from that update to the frame's arrival. Signed in against the
// server's session store in PostgreSQL; needs KEL_TEST_PG (without it, it runs nothing).
// Usage: bench_ws [--connections N] [--tags N] [--per-conn N] [--period-ms N]
//                 [--warmup-ms N] [--duration-ms N]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/rates.hpp"
#include "bench/signin.hpp"
#include "internal/api/api.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/session_store.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/auth/auth.hpp"
#include "internal/live/live.hpp"

// Runs as two processes that share a monotonic clock: main starts runServer, which spawns this
// same program with --client, and that process ends up in runClient. A writer thread puts its
// clock reading into the tag values and updates the cache; each LoadConn takes the frames that
// result and hands them to takeChg, which subtracts the reading from the arrival time and fills a
// histogram. The client prints its percentiles into a pipe, and the server reads p99 back from
// that text. The server measures its own CPU over a window of the same length, then stops the
// writer before the HTTP server and the hub.
extern char** environ;

namespace {

using namespace kel;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// One set for both processes: the server passes its values on to the client by command line,
// except the period, which the client has no use for.
struct Options {
  int connections = 100;
  int tags = 10000;
  int perConn = 1000;
  int periodMs = 100;
  int warmupMs = 2000;
  int durationMs = 10000;
  // Client only.
  std::string addr;
  std::string cookie;
};

// Comparable between the server and its child because steady_clock counts from one origin for all
// processes of a machine on Linux. Wall time would not do, since it can be set back during a run.
int64_t monoMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// User plus system time. With RUSAGE_SELF it covers all threads of the process, with RUSAGE_THREAD
// the calling thread alone, so the writer has to take its own reading.
double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// --- The load client -----------------------------------------------------------------

// Delays in 0.1 ms steps up to 10 s, shared by the client's single I/O thread.
struct Histogram {
  // 100,001 buckets: 0 to 99,999 hold the steps below 10 s, the last one everything from 10 s up.
  std::vector<uint64_t> buckets = std::vector<uint64_t>(100001);
  uint64_t count = 0;
  int64_t maxUs = 0;
  // A delay of 12,345 us goes to bucket 123 and is later reported as 12.3 ms. The maximum keeps
  // the full microseconds, also for delays that land in the last bucket.
  void Add(int64_t us) {
    if (us < 0) us = 0;
    maxUs = std::max(maxUs, us);
    buckets[std::min<int64_t>(us / 100, 100000)]++;
    ++count;
  }
  // Walks up until more than p * count values are passed and returns the lower edge of that bucket
  // in ms. With 1,000 values and p 0.99 that is the bucket of the 991st smallest. An empty
  // histogram never passes 0 and falls through to the maximum, which is 0.
  double Percentile(double p) const {
    uint64_t want = static_cast<uint64_t>(p * double(count));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
      seen += buckets[i];
      if (seen > want) return double(i) / 10.0;
    }
    return double(maxUs) / 1000.0;
  }
};

// Plain fields without a lock: the handlers that write them run inside ioc.run_for, on the same
// thread that reads them in runClient.
struct ClientState {
  Histogram hist;
  bool measuring = false;
  uint64_t frames = 0, values = 0, snaps = 0, errors = 0;
};

// Adds the delay of every tuple [id,value,q,ts] of a "chg" frame.
void takeChg(std::string_view m, int64_t nowUs, ClientState& st) {
  // The search string is 8 characters long, so p then stands on the first tuple's opening bracket.
  // With an empty list it stands on the closing one and the loop does not start.
  size_t p = m.find("\"vals\":[");
  if (p == std::string_view::npos) return;
  p += 8;
  const char* s = m.data() + p;
  const char* end = m.data() + m.size();
  // For [17,5000000,...] it reads id 17 and value 5000000, the update's time in microseconds, then
  // skips the rest up to the bracket. A tuple that does not parse ends the frame; those before it
  // stay counted.
  while (s < end && *s == '[') {
    ++s;
    int64_t id = 0, v = 0;
    auto r = std::from_chars(s, end, id);
    if (r.ec != std::errc() || r.ptr >= end || *r.ptr != ',') return;
    r = std::from_chars(r.ptr + 1, end, v);
    if (r.ec != std::errc()) return;
    s = r.ptr;
    while (s < end && *s != ']') ++s;
    // After "]," the next character opens another tuple; after "]]" it is no bracket, or the end
    // is reached, and the loop stops.
    s += 2;  // "]," or "]]"
    ++st.values;
    // Values are counted from the first frame on, delays only inside the measuring window, so that
    // connecting and warming up do not shift the percentiles.
    if (st.measuring) st.hist.Add(nowUs - v);
  }
}

// One subscriber. Each pending operation holds a shared_ptr to it, so it must be made with
// make_shared and lives until its last handler has run. The ClientState is held by reference and
// has to outlive those handlers.
class LoadConn : public std::enable_shared_from_this<LoadConn> {
 public:
  LoadConn(net::io_context& ioc, ClientState& st, std::string sub)
      : ws_(ioc), st_(st), sub_(std::move(sub)) {}

  // Connect, upgrade, subscribe, read: each step starts in the handler of the one before. An error
  // at any step ends the chain and is counted once; nothing reconnects.
  void Start(const tcp::endpoint& ep, const std::string& host, const std::string& cookie) {
    host_ = host;
    cookie_ = cookie;
    beast::get_lowest_layer(ws_).async_connect(
        ep, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->fail();
          // Has to be set before the handshake, since the decorator adds the session cookie to the
          // upgrade request.
          self->ws_.set_option(
              websocket::stream_base::decorator([c = self->cookie_](websocket::request_type& r) {
                r.set(beast::http::field::cookie, c);
              }));
          self->ws_.async_handshake(self->host_, "/ws", [self](beast::error_code ec) {
            if (ec) return self->fail();
            self->ws_.text(true);
            // The buffer only points to sub_, which is why the text is a member: it must stay
            // unchanged until the write has finished.
            self->ws_.async_write(net::buffer(self->sub_), [self](beast::error_code ec, size_t) {
              if (ec) return self->fail();
              self->read();
            });
          });
        });
  }

  // Reads still pending fail once the socket is closed here: no error of the run.
  void Close() {
    // Set before the close, because the aborted read calls fail(), which looks at this flag.
    closing_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  // Starts the next read from its own handler, so there is one read at a time and buf_ is free to
  // be parsed in between.
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->fail();
      // Taken before parsing, so the work on this frame is not part of its delay. Time the frame
      // waited behind other handlers of this thread is.
      int64_t now = monoMicros();
      std::string_view m(static_cast<const char*>(self->buf_.cdata().data()), self->buf_.size());
      ++self->st_.frames;
      if (m.starts_with("{\"t\":\"chg\""))
        takeChg(m, now, self->st_);
      else if (m.find("\"snap\"") != std::string_view::npos)
        ++self->st_.snaps;
      // The view m points into the buffer, so it is emptied only after parsing; otherwise the next
      // message would be appended to this one.
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }
  void fail() {
    if (!closing_) ++st_.errors;
  }

  websocket::stream<beast::tcp_stream> ws_;
  ClientState& st_;
  std::string sub_;
  std::string host_, cookie_;
  beast::flat_buffer buf_;
  bool closing_ = false;
};

int runClient(const Options& o) {
  net::io_context ioc;
  ClientState st;
  // Split at the last colon: the host before it, the port after it.
  size_t colon = o.addr.rfind(':');
  tcp::endpoint ep(net::ip::make_address(o.addr.substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(o.addr.substr(colon + 1))));
  std::vector<std::shared_ptr<LoadConn>> conns;
  // Spreads the subscriptions evenly. With 10,000 tags and 100 connections the stride is 100, so
  // with 1,000 ids each a tag goes to ten connections. At least 1, for when there are more
  // connections than tags.
  const int stride = std::max(1, o.tags / o.connections);
  for (int i = 0; i < o.connections; ++i) {
    std::string sub = R"({"v":1,"t":"sub","ids":[)";
    for (int k = 0; k < o.perConn; ++k) {
      if (k) sub += ',';
      // Ids start at 1 and wrap at the end: connection 99 begins at 9901, reaches 10000 at k = 99
      // and goes on with 1 at k = 100. As perConn is at most tags, no id comes twice in one
      // subscription.
      sub += std::to_string((i * stride + k) % o.tags + 1);
    }
    sub += "]}";
    auto c = std::make_shared<LoadConn>(ioc, st, std::move(sub));
    c->Start(ep, o.addr, o.cookie);
    conns.push_back(c);
  }
  // Drives all connections on this thread for the time d. The loop holds out until the deadline
  // even when run_for comes back early.
  auto runFor = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
      ioc.run_for(until - std::chrono::steady_clock::now());
  };
  // Everybody connected and subscribed, within a bound.
  for (int i = 0; i < 100 && st.snaps < uint64_t(o.connections); ++i) runFor(100ms);
  // Up to 100 rounds of 100 ms, so 10 s. A snapshot frame is the sign that a subscription has been
  // answered.
  if (st.snaps < uint64_t(o.connections)) {
    std::fprintf(stderr, "client: only %llu of %d connections subscribed (errors %llu)\n",
                 (unsigned long long)st.snaps, o.connections, (unsigned long long)st.errors);
    return 1;
  }
  runFor(std::chrono::milliseconds(o.warmupMs));
  st.measuring = true;
  // The counters have been running since the first frame, so the rates come from the difference to
  // these readings.
  uint64_t values0 = st.values, frames0 = st.frames;
  // The client shares the server's cores: its own CPU is printed beside the server's.
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  runFor(std::chrono::milliseconds(o.durationMs));
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  st.measuring = false;
  double secs = o.durationMs / 1000.0;
  std::printf("client: %d connections, %.0f frames/s, %.0f values/s, %.2f cores, errors %llu\n",
              o.connections, double(st.frames - frames0) / secs, double(st.values - values0) / secs,
              cpu / secs, (unsigned long long)st.errors);
  std::printf(
      "delay from cache update to frame received: p50 %.1f ms, p99 %.1f ms, max %.1f ms "
      "(%llu values)\n",
      st.hist.Percentile(0.50), st.hist.Percentile(0.99), double(st.hist.maxUs) / 1000.0,
      (unsigned long long)st.hist.count);
  std::fflush(stdout);
  const uint64_t errors = st.errors;  // the run's own, before the teardown
  for (auto& c : conns) c->Close();
  // Lets the handlers of the closed sockets run and drop their references to the connections.
  ioc.run_for(200ms);
  // Errors from before the window count too. The server turns this exit code into its own.
  return errors == 0 ? 0 : 1;
}

// --- The server ------------------------------------------------------------------------

int runServer(const Options& o, const char* self) {
  core::Logger quiet(
      core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
  const core::Clock& clock = core::RealClock();
  auth::Tokens tokens("bench-secret", clock);
  // The server's session store on a database of the benchmark's own: the upgrade and
  // the hub's session re-checks read it, as on the real server.
  kel::bench::StoreSignIn signedIn =
      kel::bench::SignInOnOwnDatabase("bench_ws", tokens, "bench", "user");
  if (!signedIn.error.empty()) {
    std::fprintf(stderr, "server: %s\n", signedIn.error.c_str());
    kel::bench::Goal("p99 delay from cache update to frame received in ms", kel::bench::kUnmeasured,
                     "<", 250);
    kel::bench::Goal("server cores", kel::bench::kUnmeasured, "<", 1);
    // Without a database configured the run counts as skipped and succeeds; with one, a failed
    // sign-in is a failure. Both goals are reported as unmeasured either way.
    return std::getenv("KEL_TEST_PG") == nullptr ? 0 : 1;
  }
  api::SessionStore& sessions = *signedIn.sessions;
  live::Cache cache(clock, live::kMinInterval);

  api::ServerDeps sd;
  sd.tokens = &tokens;
  sd.sessions = &sessions;
  sd.log = quiet;
  std::unique_ptr<api::Server> srv = api::NewServer(std::move(sd));
  api::HubDeps hd;
  hd.server = srv.get();
  hd.cache = &cache;
  hd.log = quiet;
  auto hub = std::make_unique<api::Hub>(std::move(hd));
  api::RouteHooks hooks;
  hooks.ws = hub->wsv1();
  api::HTTPServerOptions ho;
  ho.log = quiet;
  api::HTTPServer http(ho);
  // Port 0 lets the system pick a free one; the address returned is what the client is given.
  Result<std::string> addr = http.Listen("127.0.0.1:0", srv->Routes(nullptr, hooks));
  if (!addr || http.Start()) {
    std::fprintf(stderr, "server: cannot listen\n");
    return 1;
  }

  const std::string cookie = signedIn.cookie;

  // Ten machines of o.tags / 10 tags, ids 1..o.tags.
  const int machines = 10;
  // With 10,000 tags that is 1,000 per machine, and the last id is 9 * 1000 + 999 + 1 = 10000. The
  // ids must match those the client subscribes to.
  const int perMachine = o.tags / machines;
  std::vector<std::vector<live::Value>> cycles(machines);
  for (int m = 0; m < machines; ++m) {
    live::Machine mach;
    mach.ID = m + 1;
    mach.Name = "machine_" + std::to_string(m + 1);
    mach.ScanMs = o.periodMs;
    for (int k = 0; k < perMachine; ++k) {
      int64_t id = int64_t{m} * perMachine + k + 1;
      mach.Tags.push_back({id, "tag_" + std::to_string(id), ""});
      live::Value v;
      v.TagID = id;
      v.Q = std::string(live::kGood);
      cycles[m].push_back(v);
    }
    cache.SetMachine(mach);
  }

  // The writer: every tag changes every period.
  std::atomic<bool> stop{false};
  // The thread's CPU time can be read only from within it, so the writer publishes it after each
  // cycle for the main thread to read.
  std::atomic<double> writerCPU{0};
  std::thread writer([&] {
    auto next = std::chrono::steady_clock::now();
    double cpu0 = cpuSeconds(RUSAGE_THREAD);
    while (!stop) {
      int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
      for (int m = 0; m < machines; ++m) {
        // One stamp per machine, taken before its values are filled in, so the delay includes the
        // filling and the cache update itself.
        int64_t mono = monoMicros();
        for (live::Value& v : cycles[m]) {
          v.V = mono;
          v.TS = wall;
        }
        live::Status st;
        st.Status = std::string(live::kOnline);
        st.TS = wall;
        st.LastSeen = wall;
        cache.Update(m + 1, cycles[m], st);
      }
      writerCPU = cpuSeconds(RUSAGE_THREAD) - cpu0;
      // Counted from the last due time and not from now, so the period does not drift: after 30 ms
      // of work at a period of 100 ms it sleeps 70. After an overlong cycle the next starts at
      // once.
      next += std::chrono::milliseconds(o.periodMs);
      std::this_thread::sleep_until(next);
    }
  });

  // The client as a child process.
  std::vector<std::string> args = {self,
                                   "--client",
                                   "--addr",
                                   *addr,
                                   "--cookie",
                                   cookie,
                                   "--connections",
                                   std::to_string(o.connections),
                                   "--tags",
                                   std::to_string(o.tags),
                                   "--per-conn",
                                   std::to_string(o.perConn),
                                   "--warmup-ms",
                                   std::to_string(o.warmupMs),
                                   "--duration-ms",
                                   std::to_string(o.durationMs)};
  // The pointers lead into the strings of args, which must not change or go away before the spawn.
  // The list has to end in a null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The client's report comes through a pipe, so that its delay goal closes the output.
  int out[2];
  pid_t child = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  bool spawned = false;
  // The child gets the write end as its stdout and closes both original descriptors. The parent
  // gives up its write end as well, or the reader would never see the end of the pipe.
  if (pipe(out) == 0) {
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    spawned = posix_spawn(&child, "/proc/self/exe", &fa, nullptr, argv.data(), environ) == 0;
    ::close(out[1]);
  }
  posix_spawn_file_actions_destroy(&fa);
  if (!spawned) {
    std::fprintf(stderr, "server: cannot start the client\n");
    stop = true;
    writer.join();
    return 1;
  }
  std::string report;
  // Drains the pipe while the client runs, so the client cannot block on a full one. The report
  // belongs to this thread until it is joined.
  std::thread reader([&] {
    char b[4096];
    for (ssize_t n; (n = ::read(out[0], b, sizeof b)) > 0;) report.append(b, size_t(n));
    ::close(out[0]);
  });

  // The measuring window follows the client's: connected, warmed up, then the run.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // Goes on after the deadline even with connections missing; a client that gave up shows in its
  // exit code.
  while (hub->Clients() < size_t(o.connections) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(o.warmupMs));
  // Covers the whole process, so the writer's share is contained in it; the child's time is not.
  // The writer's figure is the one from its last finished cycle.
  double cpu0 = cpuSeconds(RUSAGE_SELF), w0 = writerCPU;
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(o.durationMs));
  double cpu1 = cpuSeconds(RUSAGE_SELF), w1 = writerCPU;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  int status = 0;
  for (int i = 0; i < 300; ++i) {  // at most 30 s more
    // Polls without blocking. After the last round the child is killed and then waited for, so
    // that it is always reaped and the pipe closes.
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(100ms);
    if (i == 299) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
  }
  reader.join();
  std::fputs(report.c_str(), stdout);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // CPU seconds per second of wall time: 5.5 s spent in a window of 10 s are 0.55 cores. The wall
  // time is measured, since a sleep may last longer than asked.
  const double cores = (cpu1 - cpu0) / wall;
  std::printf(
      "server: %.2f cores (%.1f%% of one core; the writer of scan cycles %.1f%%), "
      "max RSS %ld MiB\n",
      cores, 100 * cores, 100 * (w1 - w0) / wall, ru.ru_maxrss / 1024);
  // Stays unmeasured when the client ended without its report. Otherwise the number follows the
  // four characters "p99 ", and strtod stops at the unit; the client's output format and this
  // search must change together.
  double p99 = kel::bench::kUnmeasured;
  if (size_t at = report.find("p99 "); at != std::string::npos)
    p99 = std::strtod(report.c_str() + at + 4, nullptr);
  kel::bench::Goal("p99 delay from cache update to frame received in ms", p99, "<", 250);
  kel::bench::Goal("server cores", cores, "<", 1);

  // The writer goes first, as it uses the cache. It looks at the flag after its sleep, so the join
  // may take up to a period.
  stop = true;
  writer.join();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  (void)http.Shutdown(ctx);
  cancel();
  // After the shutdown, because the routes carry the hub's handler, and before srv and the cache
  // go, to which the hub was given pointers.
  hub.reset();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool client = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option at the very end without a value keeps the default. Text that is no number becomes
    // 0 and is then raised to the lower bound.
    auto num = [&](int& out) {
      if (i + 1 < argc) out = std::atoi(argv[++i]);
    };
    auto text = [&](std::string& out) {
      if (i + 1 < argc) out = argv[++i];
    };
    if (a == "--client")
      client = true;
    else if (a == "--connections")
      num(o.connections);
    else if (a == "--tags")
      num(o.tags);
    else if (a == "--per-conn")
      num(o.perConn);
    else if (a == "--period-ms")
      num(o.periodMs);
    else if (a == "--warmup-ms")
      num(o.warmupMs);
    else if (a == "--duration-ms")
      num(o.durationMs);
    else if (a == "--addr")
      text(o.addr);
    else if (a == "--cookie")
      text(o.cookie);
  }
  o.connections = std::clamp(o.connections, 1, 2000);
  o.tags = std::clamp(o.tags, 10, 1'000'000);
  // Needs the clamped tag count: with --tags 200 the default of 1,000 per connection becomes 200.
  o.perConn = std::clamp(o.perConn, 1, std::min(o.tags, 5000));
  o.periodMs = std::clamp(o.periodMs, 10, 10'000);
  o.warmupMs = std::clamp(o.warmupMs, 0, 60'000);
  o.durationMs = std::clamp(o.durationMs, 100, 120'000);
  if (client) return runClient(o);
  std::printf(
      "bench_ws: %d connections x %d of %d tags, every tag changes every %d ms, "
      "%d ms measured after %d ms warm-up\n",
      o.connections, o.perConn, o.tags, o.periodMs, o.durationMs, o.warmupMs);
  std::fflush(stdout);
  return runServer(o, argv[0]);
}
