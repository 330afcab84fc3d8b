// Requests per second and bytes per second through the remote-access tunnel against the
// same handler on the local listener, in one run: small GETs one after another on one
// kept-alive connection (direct, as a browser asks its server) or on one kept stream
// (tunnel: a stream is one HTTP/1.1 connection of the browser, which the relay keeps as
// the browser keeps its connection), measured in turns, and one 64 MiB download. Beside
// them, without a goal, the kept stream with the browser's own hop to the relay, small
// GETs each on a fresh stream, and direct ones with every request handed between an I/O
// thread and a worker as every tunnelled request is, which shows what that hand-off
// costs. The tunnel runs over a loopback WebSocket to the test relay, which opens its
// streams. Prints the ratios at the end (goal: at least 0.5 of direct for the kept
// stream and the download).
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/rates.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/remote/fakerelay.hpp"
#include "internal/remote/remote.hpp"

namespace {

using namespace kel;

constexpr size_t kBig = size_t(64) << 20;

const std::string& bigBody() {
  static const std::string b(kBig, 'x');
  return b;
}

void handle(api::Response& w, api::Request& r) {
  if (r.path == "/big") {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(200);
    w.Write(bigBody());
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(R"({"ok":true,"site":"plant 1"})");
}

core::Logger quiet() {
  return core::Logger(
      core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
}

// The local listener and a tunnel to the test relay, both serving handle.
class Site {
 public:
  Site() {
    api::HTTPServerOptions opt;
    opt.log = quiet();
    http_ = std::make_unique<api::HTTPServer>(opt);
    addr_ = *http_->Listen("127.0.0.1:0", handle);
    (void)http_->Start();
    // Every request read by an I/O thread and handed to a worker and back, the I/O
    // thread asleep at once when out of work, as a tunnelled request is between the
    // multiplexer's thread (a plain io_context run) and a worker.
    opt.workerKeeps = std::chrono::microseconds(0);
    opt.spin = std::chrono::microseconds(0);
    handOff_ = std::make_unique<api::HTTPServer>(opt);
    handOffAddr_ = *handOff_->Listen("127.0.0.1:0", handle);
    (void)handOff_->Start();

    client_.Relay = relay_.Address();
    client_.Site = "line-2";
    client_.Key = "bench-0123456789abcdef0123456789abcdef";
    client_.Log = quiet();
    client_.Handler = handle;
    std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
    loop_ = std::thread([this] { client_.Run(ctx_); });
    up_ = relay_.WaitTunnel(true);
  }
  ~Site() {
    cancel_();
    loop_.join();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    (void)http_->Shutdown(ctx);
    (void)handOff_->Shutdown(ctx);
    cancel();
  }
  bool Up() const { return up_; }
  const std::string& Addr() const { return addr_; }
  const std::string& HandOffAddr() const { return handOffAddr_; }
  remote::FakeRelay& Relay() { return relay_; }

 private:
  remote::FakeRelay relay_;
  std::unique_ptr<api::HTTPServer> http_, handOff_;
  std::string addr_, handOffAddr_;
  remote::Client client_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::thread loop_;
  bool up_ = false;
};

// Made in main before the runs and ended there after them.
Site* theSite = nullptr;
Site& site() { return *theSite; }

std::string raw(const std::string& target, bool close = true) {
  return "GET " + target + " HTTP/1.1\r\nHost: line-2.relay\r\n" +
         (close ? "Connection: close\r\n" : "") +
         "X-Relay-Client-Ip: 203.0.113.7\r\nX-Relay-Proto: https\r\nX-Relay-Site: line-2\r\n\r\n";
}

// The answer's body size, or -1 when it is not a whole 200.
int64_t bodyOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 200", 0) != 0) return -1;
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? -1 : static_cast<int64_t>(answer.size() - at - 4);
}

// One request on a new loopback connection, read in large pieces until the server
// closes: the body's size, or -1 when the answer is not a 200.
int64_t direct(const std::string& addr, const std::string& req) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  const auto colon = addr.rfind(':');
  sock.connect({net::ip::make_address(addr.substr(0, colon)),
                static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)))},
               ec);
  if (ec) return -1;
  sock.set_option(net::ip::tcp::no_delay(true), ec);
  net::write(sock, net::buffer(req), ec);
  if (ec) return -1;
  std::vector<char> buf(1 << 18);
  std::string head;
  int64_t total = 0;
  while (true) {
    size_t n = sock.read_some(net::buffer(buf), ec);
    if (head.size() < 4096) head.append(buf.data(), std::min<size_t>(n, 4096));
    total += static_cast<int64_t>(n);
    if (ec) break;
  }
  auto at = head.find("\r\n\r\n");
  if (head.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return -1;
  return total - static_cast<int64_t>(at + 4);
}

// One loopback connection kept for request after request, each answer read by its
// Content-Length.
class KeptConn {
 public:
  explicit KeptConn(const std::string& addr) : sock_(ioc_) {
    namespace net = boost::asio;
    const auto colon = addr.rfind(':');
    boost::system::error_code ec;
    sock_.connect({net::ip::make_address(addr.substr(0, colon)),
                   static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)))},
                  ec);
    if (!ec) sock_.set_option(net::ip::tcp::no_delay(true), ec);
    ok_ = !ec;
  }

  // The body's size of the answer to req, or -1 when it is not a whole 200.
  int64_t Get(const std::string& req) {
    namespace net = boost::asio;
    boost::system::error_code ec;
    if (!ok_ || (net::write(sock_, net::buffer(req), ec), ec)) return -1;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!readMore()) return -1;
    std::string_view head(buf_.data(), end);
    const size_t at = head.find("\r\nContent-Length: ");
    if (head.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return -1;
    const size_t len = std::strtoul(buf_.c_str() + at + 18, nullptr, 10);
    while (buf_.size() < end + 4 + len)
      if (!readMore()) return -1;
    buf_.erase(0, end + 4 + len);
    return static_cast<int64_t>(len);
  }

 private:
  bool readMore() {
    char b[16384];
    boost::system::error_code ec;
    size_t n = sock_.read_some(boost::asio::buffer(b), ec);
    buf_.append(b, n);
    return !ec || n > 0;
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_;
  std::string buf_;
  bool ok_ = false;
};

// The end of the answer at the front of buf: its body's size and where it ends, {-1, 0}
// when it is not a 200 with a Content-Length, {0, 0} while it is not whole yet.
std::pair<int64_t, size_t> answerIn(const std::string& buf) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return {0, 0};
  std::string_view head(buf.data(), end);
  const size_t at = head.find("\r\nContent-Length: ");
  if (head.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return {-1, 0};
  const size_t len = std::strtoul(buf.c_str() + at + 18, nullptr, 10);
  if (buf.size() < end + 4 + len) return {0, 0};
  return {static_cast<int64_t>(len), end + 4 + len};
}

// One stream kept for request after request, as a relay keeps one per browser
// connection: each request handed to the relay's thread, written on the stream and its
// answer read there by its Content-Length, then handed back, once each way as a relay
// forwards a browser's request. The opening side's multiplexer hands a stream over only
// with its acknowledgement, so data cannot go before it; a kept stream waits for it
// once, when the browser connects (here before the clock, as the direct side connects).
class KeptStream {
 public:
  explicit KeptStream(remote::FakeRelay& relay) : relay_(relay), st_(relay.Open()) {}
  ~KeptStream() {
    if (!st_.Valid()) return;
    std::promise<void> closed;
    boost::asio::post(relay_.IO(), [&] {
      st_.Close();
      closed.set_value();
    });
    closed.get_future().wait();
  }

  // Hands req to the relay's thread, which asks it n times in sequence, each once the
  // answer before it is in: the bodies' size, or -1 when an answer is not a whole 200.
  int64_t Get(const std::string& req, int n = 1) {
    if (!st_.Valid()) return -1;
    std::promise<int64_t> answered;
    auto f = answered.get_future();
    req_ = &req;
    done_ = &answered;
    left_ = n;
    total_ = 0;
    boost::asio::post(relay_.IO(), [this] { ask(); });
    return f.get();
  }

 private:
  void ask() {
    boost::asio::async_write(st_, boost::asio::buffer(*req_),
                             [this](boost::system::error_code ec, size_t) {
                               if (ec) return done_->set_value(-1);
                               readAnswer();
                             });
  }

  void readAnswer() {
    auto [len, end] = answerIn(buf_);
    if (len < 0) return done_->set_value(-1);
    if (end > 0) {
      buf_.erase(0, end);
      total_ += len;
      if (--left_ > 0) return ask();
      return done_->set_value(total_);
    }
    st_.async_read_some(boost::asio::buffer(chunk_),
                        [this](boost::system::error_code ec, size_t n) {
                          buf_.append(chunk_.data(), n);
                          if (ec && n == 0) return done_->set_value(-1);
                          readAnswer();
                        });
  }

  remote::FakeRelay& relay_;
  platform::mux::Stream st_;
  std::string buf_;
  std::array<char, 16384> chunk_;
  const std::string* req_ = nullptr;
  std::promise<int64_t>* done_ = nullptr;
  int left_ = 0;
  int64_t total_ = 0;
};

double processCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Small GETs one after another through get until the benchmark has enough, with the
// whole process's CPU time per request (client, relay and site alike).
template <class Get>
void smallGETs(benchmark::State& state, Get&& get) {
  const double cpu0 = processCPU();
  for (auto _ : state) {
    if (get() <= 0) return state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_us/req"] =
      (processCPU() - cpu0) * 1e6 / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

// Small GETs in sequence on kept connections, each side in turns of kTurn requests
// with the order turned round every time, over the same seconds, so that the load of a
// shared machine falls on all alike. The sides:
// - direct: one kept-alive connection to the local listener, asked by this thread, as a
//   browser asks its server; the baseline.
// - tunnel: one kept stream (a stream is one HTTP/1.1 connection of the browser, and the
//   relay keeps it as the browser keeps its connection), asked by the relay's thread as
//   the direct side is asked by this one: each side one client thread with one request
//   in flight on its connection, the same requests and answers. Comparable: the
//   tunnel's own hops (the relay to the multiplexer, the multiplexer to a worker and
//   back) are in it, and nothing of the direct side is left out. The opening side's
//   multiplexer hands a stream over only with its acknowledgement, so data cannot go
//   before it; a kept stream waits for it once, when the browser connects (here before
//   the clock, as the direct side connects before it).
// - tunnel with the browser's hop: each request handed to the relay's thread and its
//   answer handed back, as a relay gets a browser's request from the browser's own
//   connection; printed without a goal.
// - direct with the hand-off: every request read by the listener's I/O thread and
//   handed to a worker and back, as every tunnelled request is between the
//   multiplexer's thread and a worker, where the direct side's worker keeps its
//   connection and reads the next request itself: what that hand-off costs a request.
void BM_SmallKeptInTurns(benchmark::State& state) {
  constexpr int kTurn = 100;
  Site& s = site();
  if (!s.Up()) return state.SkipWithError("no tunnel");
  const std::string req = raw("/small", false);
  KeptConn direct(s.Addr()), handOff(s.HandOffAddr());
  KeptStream kept(s.Relay()), hop(s.Relay());
  struct Side {
    const char* name;
    std::function<bool()> turn;
    std::chrono::steady_clock::duration wall{};
    double cpu = 0;
  };
  auto onConn = [&](KeptConn& c) {
    return [&] {
      for (int i = 0; i < kTurn; ++i)
        if (c.Get(req) <= 0) return false;
      return true;
    };
  };
  std::vector<Side> sides;
  sides.push_back({"direct", onConn(direct)});
  sides.push_back({"tunnel", [&] { return kept.Get(req, kTurn) > 0; }});
  sides.push_back({"tunnel_hop", [&] {
                     for (int i = 0; i < kTurn; ++i)
                       if (hop.Get(req) <= 0) return false;
                     return true;
                   }});
  sides.push_back({"handoff", onConn(handOff)});
  size_t first = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(first + k) % sides.size()];
      const double cpu0 = processCPU();
      const auto t0 = std::chrono::steady_clock::now();
      if (!side.turn()) return state.SkipWithError("request failed");
      side.wall += std::chrono::steady_clock::now() - t0;
      side.cpu += processCPU() - cpu0;
    }
    first = (first + 1) % sides.size();
  }
  const double requests = double(kTurn) * double(state.iterations());
  for (const Side& side : sides) {
    state.counters[std::string(side.name) + "_per_s"] =
        requests / std::chrono::duration<double>(side.wall).count();
    state.counters[std::string(side.name) + "_cpu_us"] = side.cpu * 1e6 / requests;
  }
}
BENCHMARK(BM_SmallKeptInTurns)->MinTime(6)->UseRealTime();

// Each request on a new stream, closed after its answer: a browser that opened a
// connection per request; beside it the direct side as in BM_SmallKeptInTurns. Printed
// without a goal.
void BM_SmallDirect(benchmark::State& state) {
  Site& s = site();
  const std::string req = raw("/small", false);
  KeptConn conn(s.Addr());
  smallGETs(state, [&] { return conn.Get(req); });
}
BENCHMARK(BM_SmallDirect)->MinTime(2)->UseRealTime();

void BM_SmallTunnel(benchmark::State& state) {
  Site& s = site();
  if (!s.Up()) return state.SkipWithError("no tunnel");
  const std::string req = raw("/small");
  smallGETs(state, [&] { return bodyOf(s.Relay().Request(req)); });
}
BENCHMARK(BM_SmallTunnel)->MinTime(2)->UseRealTime();

// One download on a new stream, read in large pieces and counted, not kept: the body's
// size, or -1 when the answer is not a 200.
int64_t download(remote::FakeRelay& relay, const std::string& req) {
  platform::mux::Stream st = relay.Open();
  if (!st.Valid()) return -1;
  std::vector<char> buf(1 << 18);
  std::string head;
  int64_t total = 0;
  std::promise<void> done;
  std::function<void()> more = [&] {
    st.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      if (head.size() < 4096) head.append(buf.data(), std::min<size_t>(n, 4096));
      total += static_cast<int64_t>(n);
      if (ec) return done.set_value();
      more();
    });
  };
  boost::asio::post(relay.IO(), [&] {
    boost::asio::async_write(st, boost::asio::buffer(req),
                             [&](boost::system::error_code ec, size_t) {
                               if (ec) return done.set_value();
                               more();
                             });
  });
  done.get_future().wait();
  std::promise<void> closed;
  boost::asio::post(relay.IO(), [&] {
    st.Close();
    closed.set_value();
  });
  closed.get_future().wait();
  auto at = head.find("\r\n\r\n");
  if (head.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return -1;
  return total - static_cast<int64_t>(at + 4);
}

// Comparable: one download on a connection of its own, read in large pieces until the
// server closes it, as the tunnel's download on a stream of its own is.
void BM_BigDirect(benchmark::State& state) {
  Site& s = site();
  const std::string req = raw("/big");
  for (auto _ : state) {
    if (direct(s.Addr(), req) != static_cast<int64_t>(kBig))
      return state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_BigDirect)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BigTunnel(benchmark::State& state) {
  Site& s = site();
  if (!s.Up()) return state.SkipWithError("no tunnel");
  const std::string req = raw("/big");
  for (auto _ : state) {
    if (download(s.Relay(), req) != static_cast<int64_t>(kBig))
      return state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_BigTunnel)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each run's rate (items or bytes per second) for the ratios.
}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep{"items_per_second", "bytes_per_second"};
  theSite = new Site;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  delete theSite;
  auto turns = [&](const char* c) { return rep.Counter("BM_SmallKeptInTurns", c); };
  const double sd = turns("direct_per_s"), sk = turns("tunnel_per_s");
  const double sp = turns("tunnel_hop_per_s"), sh = turns("handoff_per_s");
  const double nd = rep.Rate("BM_SmallDirect/"), st = rep.Rate("BM_SmallTunnel/");
  const double bd = rep.Rate("BM_BigDirect"), bt = rep.Rate("BM_BigTunnel");
  auto us = [](double rate) { return rate > 0 ? 1e6 / rate : kel::bench::kUnmeasured; };
  std::printf("through the tunnel against the local listener:\n");
  std::printf("  small GETs, kept stream    %10.0f req/s vs %10.0f req/s, in turns\n", sk, sd);
  std::printf(
      "  with the browser's hop     %10.0f req/s vs %10.0f req/s, in turns (%.2f, no goal)\n", sp,
      sd, kel::bench::Ratio(sp, sd));
  std::printf("  small GETs, new streams    %10.0f req/s vs %10.0f req/s (%.2f, no goal)\n", st, nd,
              kel::bench::Ratio(st, nd));
  std::printf("  64 MiB                     %10.1f MiB/s vs %10.1f MiB/s\n", bt / (1 << 20),
              bd / (1 << 20));
  std::printf(
      "  a small GET takes %.1f us direct, %.1f us direct with the hand-off between the I/O"
      " thread and a worker (%.1f us of it), %.1f us through the kept stream, %.1f us with"
      " the browser's hop\n",
      us(sd), us(sh), us(sh) - us(sd), us(sk), us(sp));
  std::printf(
      "  CPU time of the whole process per small GET: %.1f us direct, %.1f us with the"
      " hand-off, %.1f us kept stream, %.1f us with the browser's hop\n",
      turns("direct_cpu_us"), turns("handoff_cpu_us"), turns("tunnel_cpu_us"),
      turns("tunnel_hop_cpu_us"));
  kel::bench::Goal("small GETs through the tunnel on a kept stream to direct",
                   kel::bench::Ratio(sk, sd), ">=", 0.5);
  kel::bench::Goal("64 MiB download through the tunnel to direct", kel::bench::Ratio(bt, bd),
                   ">=", 0.5);
  return 0;
}
