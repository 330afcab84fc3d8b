// Read 125 holding registers per request over loopback: our client against our server
// (one connection, then ten in parallel) and libmodbus's client against libmodbus's
// server, in one run and in turns; our client in turns with a bare TCP request/reply of the same
// frame sizes, each against a bare responder; and our client with our server in turns
// with that bare pair. Prints the rates and their ratios. The bare responders that only
// answer our client run on the cores $KEL_BENCH_LOAD_CORES names, where it is set.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench/rates.hpp"
#include "bench/sockets.hpp"
#include "internal/platform/modbus/client.hpp"
#include "internal/platform/modbus/server.hpp"

#ifdef KEL_HAVE_LIBMODBUS
#include <modbus.h>
#endif

namespace {

using namespace kel;
using namespace kel::platform::modbus;

class Registers final : public RequestHandler {
 public:
  Result<std::vector<bool>> HandleCoils(const CoilsRequest& r) override {
    return std::vector<bool>(r.IsWrite ? 0 : r.Quantity);
  }
  Result<std::vector<bool>> HandleDiscreteInputs(const DiscreteInputsRequest& r) override {
    return std::vector<bool>(r.Quantity);
  }
  Result<std::vector<uint16_t>> HandleHoldingRegisters(const HoldingRegistersRequest& r) override {
    if (r.IsWrite) return std::vector<uint16_t>{};
    std::vector<uint16_t> out(r.Quantity);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint16_t>(r.Addr + i);
    return out;
  }
  Result<std::vector<uint16_t>> HandleInputRegisters(const InputRegistersRequest& r) override {
    return std::vector<uint16_t>(r.Quantity);
  }
};

std::unique_ptr<ModbusServer> startServer(unsigned maxClients = 0) {
  ServerConfiguration sc;
  sc.URL = "tcp://127.0.0.1:0";
  sc.Logger = DiscardLog();
  sc.MaxClients = maxClients;
  auto s = NewServer(sc, std::make_shared<Registers>());
  if (!s || (*s)->Start()) return nullptr;
  return std::move(*s);
}

std::unique_ptr<ModbusClient> openClient(const std::string& addr) {
  ClientConfiguration cc;
  cc.URL = "tcp://" + addr;
  cc.Logger = DiscardLog();
  auto c = NewClient(cc);
  if (!c || (*c)->Open(core::Context())) return nullptr;
  return std::move(*c);
}

// The measured loop: one read of 125 holding registers per iteration.
void readLoop(benchmark::State& state, ModbusClient& client) {
  const core::Context ctx;
  for (auto _ : state) {
    auto r = client.ReadRegisters(ctx, 0, 125, RegType::HoldingRegister);
    if (!r) {
      state.SkipWithError(r.err().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ours_Read125(benchmark::State& state) {
  auto server = startServer();
  auto client = server ? openClient(server->Addr()) : nullptr;
  if (!client) {
    state.SkipWithError("could not start our server or client");
    return;
  }
  readLoop(state, *client);
}
BENCHMARK(BM_Ours_Read125)->UseRealTime()->MinTime(2.0);

// Ten clients, one connection each, against one server.
std::unique_ptr<ModbusServer> gShared;
std::mutex gSharedMu;

void BM_Ours_Read125_10Clients(benchmark::State& state) {
  {
    std::lock_guard lk(gSharedMu);
    // Room for twice the clients: the function runs more than once, and a run's clients
    // may connect before the server has seen the last run's leave.
    if (state.thread_index() == 0 && !gShared) gShared = startServer(20);
  }
  std::unique_ptr<ModbusClient> client;
  for (int i = 0; i < 200 && !client; ++i) {
    {
      std::lock_guard lk(gSharedMu);
      if (gShared) client = openClient(gShared->Addr());
    }
    if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!client) {
    state.SkipWithError("could not connect");
    return;
  }
  readLoop(state, *client);
}
BENCHMARK(BM_Ours_Read125_10Clients)->Threads(10)->UseRealTime()->MinTime(2.0);

// Keeps the calling thread to the cores of $KEL_BENCH_LOAD_CORES ("6,7" or "6-7"), if set.
void pinToLoadCores() {
  const char* list = std::getenv("KEL_BENCH_LOAD_CORES");
  if (!list || !*list) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* p = list; *p;) {
    char* end = nullptr;
    long a = std::strtol(p, &end, 10), b = a;
    if (end == p) return;  // not a list: left where it is
    if (*end == '-') b = std::strtol(end + 1, &end, 10);
    for (long c = a; c <= b && c < CPU_SETSIZE; c++) CPU_SET(static_cast<int>(c), &set);
    p = *end == ',' ? end + 1 : end;
    if (*end && *end != ',') return;
  }
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// The other end of the bare comparison: a thread that answers each 12-byte request (a
// read of 125 registers' frame, MBAP header included) with a 259-byte reply on a
// blocking loopback socket, copying the request's transaction id into it, so that our
// client takes it for a real answer.
class BareResponder {
 public:
  static constexpr size_t kRequest = 12, kReply = 7 + 2 + 250;

  // asLoad: the responder is the load of what is measured, and runs on the load's cores.
  explicit BareResponder(bool asLoad = false) : asLoad_(asLoad) {
    ls_ = ::socket(AF_INET, SOCK_STREAM, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    if (ls_ < 0 || ::bind(ls_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 ||
        ::listen(ls_, 1) != 0 ||
        ::getsockname(ls_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0) {
      if (ls_ >= 0) ::close(ls_);
      ls_ = -1;
      return;
    }
    serve_ = std::thread([this] { serve(); });
  }
  ~BareResponder() {
    if (ls_ < 0) return;
    ::shutdown(ls_, SHUT_RDWR);
    serve_.join();
    ::close(ls_);
  }

  bool Ok() const { return ls_ >= 0; }
  const sockaddr_in& Addr() const { return addr_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(ntohs(addr_.sin_port)); }

 private:
  void serve() {
    if (asLoad_) pinToLoadCores();
    int c = ::accept(ls_, nullptr, nullptr);
    if (c < 0) return;
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Protocol id 0, length 253, unit 1, function 3, 250 bytes of registers 0..124.
    unsigned char r[kReply] = {0, 0, 0, 0, 0, 253, 1, 3, 250};
    for (size_t i = 0; i < 125; ++i) r[9 + 2 * i + 1] = static_cast<unsigned char>(i);
    char q[kRequest];
    while (kel::bench::RecvAll(c, q, sizeof q)) {
      r[0] = static_cast<unsigned char>(q[0]);
      r[1] = static_cast<unsigned char>(q[1]);
      if (!kel::bench::SendAll(c, reinterpret_cast<const char*>(r), sizeof r)) break;
    }
    ::close(c);
  }

  bool asLoad_ = false;
  int ls_ = -1;
  sockaddr_in addr_{};
  std::thread serve_;
};

// A bare client connection to a responder, Nagle off as our client's dial sets it; -1
// when it could not connect.
int dialBare(const BareResponder& peer) {
  if (!peer.Ok()) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (fd >= 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&peer.Addr()), sizeof peer.Addr()) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Ours and the bare side measured in turns of kTurn requests, the order swapped every
// turn, over the same seconds, so that the load of a shared machine falls on both alike;
// sets the counters ours_per_s and bare_per_s (or the name other gives).
template <class Ours, class Bare>
void inTurns(benchmark::State& state, Ours&& oursTurn, Bare&& bareTurn, int turn,
             const char* other = "bare_per_s") {
  using clock = std::chrono::steady_clock;
  clock::duration ours{}, bare{};
  auto timed = [](clock::duration& into, auto& run) {
    const auto t0 = clock::now();
    const bool ok = run();
    into += clock::now() - t0;
    return ok;
  };
  bool oursFirst = true;
  for (auto _ : state) {
    const bool ok = oursFirst ? timed(ours, oursTurn) && timed(bare, bareTurn)
                              : timed(bare, bareTurn) && timed(ours, oursTurn);
    if (!ok) break;
    oursFirst = !oursFirst;
  }
  const double requests = double(turn) * double(state.iterations());
  state.counters["ours_per_s"] = requests / std::chrono::duration<double>(ours).count();
  state.counters[other] = requests / std::chrono::duration<double>(bare).count();
}

// kTurn requests over a bare connection; false (the run marked failed) when one fails.
bool bareRequests(benchmark::State& state, int fd, int n) {
  char q[BareResponder::kRequest] = {}, reply[BareResponder::kReply];
  for (int i = 0; i < n; ++i) {
    if (!kel::bench::SendAll(fd, q, sizeof q) || !kel::bench::RecvAll(fd, reply, sizeof reply))
      return state.SkipWithError("bare request failed"), false;
    benchmark::DoNotOptimize(reply);
  }
  return true;
}

bool ourRequests(benchmark::State& state, ModbusClient& client, int n) {
  const core::Context ctx;
  for (int i = 0; i < n; ++i) {
    auto r = client.ReadRegisters(ctx, 0, 125, RegType::HoldingRegister);
    if (!r) return state.SkipWithError(r.err().Text().c_str()), false;
    benchmark::DoNotOptimize(r->data());
  }
  return true;
}

// Our client beside the physical limit, a bare request/reply: each against a bare
// responder of its own, measured in turns. The bare side is comparable: the same 12-byte
// request and 259-byte reply, the same kind of peer on the same cores, one connection
// with Nagle off on both ends (our client's dial sets it too), one request in flight,
// the answer awaited by the thread that sent the request. Its wait is a plain blocking
// read, the cheapest the system offers; it leaves out only the protocol (framing checks,
// decoding, the transaction id) and the request's time-out and cancellation, which our
// client keeps.
void BM_ClientBesideBare(benchmark::State& state) {
  constexpr int kTurn = 100;
  BareResponder ourPeer(true), barePeer(true);
  auto client = ourPeer.Ok() ? openClient(ourPeer.HostPort()) : nullptr;
  int fd = dialBare(barePeer);
  if (!client || fd < 0) {
    state.SkipWithError("could not start our client or the bare one");
    if (fd >= 0) ::close(fd);
    return;
  }
  inTurns(
      state, [&] { return ourRequests(state, *client, kTurn); },
      [&] { return bareRequests(state, fd, kTurn); }, kTurn);
  client.reset();  // ends the responders' connections
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}
BENCHMARK(BM_ClientBesideBare)->UseRealTime()->MinTime(4.0);

// Our client with our server beside the bare pair, a bare client with a bare responder,
// measured in turns. Comparable: both ends of both pairs run on the measured cores, with
// the same frames, one connection with Nagle off and one request in flight; the bare
// pair leaves out the protocol on both ends (our server's request checks, handler call
// and encoding included) and the wait of each read in poll before its recv, which keeps
// a read's deadline and its cancellation on both of our ends (six system calls a round
// trip against the bare pair's four).
void BM_PairBesideBare(benchmark::State& state) {
  constexpr int kTurn = 100;
  auto server = startServer();
  auto client = server ? openClient(server->Addr()) : nullptr;
  BareResponder barePeer;
  int fd = dialBare(barePeer);
  if (!client || fd < 0) {
    state.SkipWithError("could not start our pair or the bare one");
    if (fd >= 0) ::close(fd);
    return;
  }
  inTurns(
      state, [&] { return ourRequests(state, *client, kTurn); },
      [&] { return bareRequests(state, fd, kTurn); }, kTurn);
  client.reset();
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}
BENCHMARK(BM_PairBesideBare)->UseRealTime()->MinTime(4.0);

#ifdef KEL_HAVE_LIBMODBUS
// libmodbus's client against libmodbus's server (on a thread of its own, as its example
// server runs), on one loopback connection.
class LibPair {
 public:
  LibPair() {
    srv_ = modbus_new_tcp("127.0.0.1", 0);
    map_ = modbus_mapping_new(0, 0, 1000, 0);
    ls_ = modbus_tcp_listen(srv_, 1);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i < 1000; ++i) map_->tab_registers[i] = static_cast<uint16_t>(i);
    serve_ = std::thread([this] {
      int c = modbus_tcp_accept(srv_, &ls_);
      if (c < 0) return;
      uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
      for (;;) {
        int n = modbus_receive(srv_, q);
        if (n > 0)
          modbus_reply(srv_, q, n, map_);
        else if (n < 0)
          break;
      }
    });
    cl_ = modbus_new_tcp("127.0.0.1", ntohs(a.sin_port));
    ok_ = modbus_connect(cl_) == 0;
  }
  ~LibPair() {
    modbus_close(cl_);
    modbus_free(cl_);
    serve_.join();
    ::close(ls_);
    modbus_close(srv_);
    modbus_free(srv_);
    modbus_mapping_free(map_);
  }
  bool Ok() const { return ok_; }
  // n reads of 125 registers; false when one failed.
  bool Read(int n) {
    uint16_t regs[125];
    for (int i = 0; i < n; ++i) {
      if (modbus_read_registers(cl_, 0, 125, regs) != 125) return false;
      benchmark::DoNotOptimize(regs);
    }
    return true;
  }

 private:
  modbus_t* srv_ = nullptr;
  modbus_t* cl_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int ls_ = -1;
  std::thread serve_;
  bool ok_ = false;
};

void BM_Libmodbus_Read125(benchmark::State& state) {
  LibPair lib;
  if (!lib.Ok()) return state.SkipWithError("libmodbus connect failed");
  for (auto _ : state)
    if (!lib.Read(1)) return state.SkipWithError("libmodbus read failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Libmodbus_Read125)->UseRealTime()->MinTime(2.0);

// Our client with our server beside libmodbus's pair, measured in turns: the goal line's
// figures. Comparable: the same reads of 125 registers, both ends of each pair in this
// process on the measured cores, one connection and one request in flight.
void BM_OursBesideLibmodbus(benchmark::State& state) {
  constexpr int kTurn = 100;
  auto server = startServer();
  auto client = server ? openClient(server->Addr()) : nullptr;
  LibPair lib;
  if (!client || !lib.Ok()) return state.SkipWithError("could not start our pair or libmodbus's");
  inTurns(
      state, [&] { return ourRequests(state, *client, kTurn); },
      [&] {
        if (lib.Read(kTurn)) return true;
        state.SkipWithError("libmodbus read failed");
        return false;
      },
      kTurn, "libmodbus_per_s");
}
BENCHMARK(BM_OursBesideLibmodbus)->UseRealTime()->MinTime(4.0);
#endif

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  gShared.reset();
  const double ours = rep.Rate("BM_Ours_Read125/");
  const double ten = rep.Rate("BM_Ours_Read125_10Clients");
  const double lib = rep.Rate("BM_Libmodbus_Read125");
  const double oursLib = rep.Counter("BM_OursBesideLibmodbus", "ours_per_s");
  const double libTurns = rep.Counter("BM_OursBesideLibmodbus", "libmodbus_per_s");
  const double oursBare = rep.Counter("BM_ClientBesideBare", "ours_per_s");
  const double bare = rep.Counter("BM_ClientBesideBare", "bare_per_s");
  const double pair = rep.Counter("BM_PairBesideBare", "ours_per_s");
  const double barePair = rep.Counter("BM_PairBesideBare", "bare_per_s");
  std::printf("\nrequests/s (read 125 holding registers, loopback):\n");
  std::printf("  our client -> our server, 1 connection:  %.0f\n", ours);
  std::printf("  our server, 10 parallel clients:        %.0f\n", ten);
  if (lib > 0) std::printf("  libmodbus client -> libmodbus server:    %.0f\n", lib);
  if (libTurns > 0) {
    std::printf("  our pair, in turns with libmodbus's:     %.0f\n", oursLib);
    std::printf("  libmodbus's pair, in turns with ours:    %.0f\n", libTurns);
  }
  std::printf("  our client -> bare responder:            %.0f\n", oursBare);
  std::printf("  bare TCP -> bare responder:              %.0f\n", bare);
  std::printf("  our client -> our server, in turns:      %.0f\n", pair);
  std::printf("  bare TCP -> bare responder, in turns:    %.0f\n", barePair);
  kel::bench::Goal("our rate to libmodbus's", kel::bench::Ratio(oursLib, libTurns), ">=", 1);
  kel::bench::Goal("our client's rate to the bare TCP request/reply's on the same peer",
                   kel::bench::Ratio(oursBare, bare), ">=", 0.9);
  kel::bench::Goal("our client with our server to the bare pair's",
                   kel::bench::Ratio(pair, barePair), ">=", 0.8);
  return 0;
}
