// Read 125 holding registers per request over loopback: our client against our server
// (one connection, then ten in parallel) and libmodbus's client against libmodbus's
// server, in one run, beside a bare TCP request/reply of the same frame sizes; prints the
// ratios of the single-connection rates at the end.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench/rates.hpp"
#include "bench/sockets.hpp"
#include "internal/modbus/client.hpp"
#include "internal/modbus/server.hpp"

#ifdef KEL_HAVE_LIBMODBUS
#include <modbus.h>
#endif

namespace {

using namespace kel;
using namespace kel::modbus;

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

std::unique_ptr<ModbusServer> startServer() {
  ServerConfiguration sc;
  sc.URL = "tcp://127.0.0.1:0";
  sc.Logger = DiscardLog();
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

void BM_Ours_Read125(benchmark::State& state) {
  auto server = startServer();
  auto client = server ? openClient(server->Addr()) : nullptr;
  if (!client) {
    state.SkipWithError("could not start our server or client");
    return;
  }
  const core::Context ctx;
  for (auto _ : state) {
    auto r = client->ReadRegisters(ctx, 0, 125, RegType::HoldingRegister);
    if (!r) {
      state.SkipWithError(r.err().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours_Read125)->UseRealTime()->MinTime(2.0);

// Ten clients, one connection each, against one server.
std::unique_ptr<ModbusServer> gShared;
std::mutex gSharedMu;

void BM_Ours_Read125_10Clients(benchmark::State& state) {
  {
    std::lock_guard lk(gSharedMu);
    if (state.thread_index() == 0 && !gShared) gShared = startServer();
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
  const core::Context ctx;
  for (auto _ : state) {
    auto r = client->ReadRegisters(ctx, 0, 125, RegType::HoldingRegister);
    if (!r) {
      state.SkipWithError(r.err().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ours_Read125_10Clients)->Threads(10)->UseRealTime()->MinTime(2.0);

// The physical limit: a 12-byte request and a 259-byte reply (a read of 125 registers'
// frames, MBAP header included) on a blocking loopback socket pair, a thread serving
// the other end. Comparable: the same bytes each way, one connection, one request in
// flight; it leaves out only the protocol (framing checks, decoding, the transaction id).
void BM_BareTcp_RequestReply(benchmark::State& state) {
  constexpr size_t kRequest = 12, kReply = 7 + 2 + 250;
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(ls, 1) != 0 || ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("bare listen failed");
    if (ls >= 0) ::close(ls);
    return;
  }
  const int one = 1;
  std::thread serve([ls, one] {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) return;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char q[kRequest], r[kReply] = {};
    while (kel::bench::RecvAll(c, q, sizeof q) && kel::bench::SendAll(c, r, sizeof r)) {
    }
    ::close(c);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("bare connect failed");
  } else {
    char q[kRequest] = {}, r[kReply];
    for (auto _ : state) {
      if (!kel::bench::SendAll(fd, q, sizeof q) || !kel::bench::RecvAll(fd, r, sizeof r)) {
        state.SkipWithError("bare request failed");
        break;
      }
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  ::shutdown(ls, SHUT_RDWR);
  serve.join();
  ::close(ls);
}
BENCHMARK(BM_BareTcp_RequestReply)->UseRealTime()->MinTime(2.0);

#ifdef KEL_HAVE_LIBMODBUS
void BM_Libmodbus_Read125(benchmark::State& state) {
  modbus_t* srv = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 1000, 0);
  int ls = modbus_tcp_listen(srv, 1);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  for (int i = 0; i < 1000; ++i) map->tab_registers[i] = static_cast<uint16_t>(i);
  std::thread serve([&] {
    int c = modbus_tcp_accept(srv, &ls);
    if (c < 0) return;
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      int n = modbus_receive(srv, q);
      if (n > 0)
        modbus_reply(srv, q, n, map);
      else if (n < 0)
        break;
    }
  });
  modbus_t* cl = modbus_new_tcp("127.0.0.1", ntohs(a.sin_port));
  if (modbus_connect(cl) != 0) {
    state.SkipWithError("libmodbus connect failed");
  } else {
    uint16_t regs[125];
    for (auto _ : state) {
      if (modbus_read_registers(cl, 0, 125, regs) != 125) {
        state.SkipWithError("libmodbus read failed");
        break;
      }
      benchmark::DoNotOptimize(regs);
    }
  }
  state.SetItemsProcessed(state.iterations());
  modbus_close(cl);
  modbus_free(cl);
  serve.join();
  ::close(ls);
  modbus_close(srv);
  modbus_free(srv);
  modbus_mapping_free(map);
}
BENCHMARK(BM_Libmodbus_Read125)->UseRealTime()->MinTime(2.0);
#endif

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  gShared.reset();
  const double ours = rep.Rate("BM_Ours_Read125/");
  const double ten = rep.Rate("BM_Ours_Read125_10Clients");
  const double lib = rep.Rate("BM_Libmodbus_Read125");
  const double bare = rep.Rate("BM_BareTcp_RequestReply");
  std::printf("\nrequests/s (read 125 holding registers, loopback):\n");
  std::printf("  our client -> our server, 1 connection:  %.0f\n", ours);
  std::printf("  our server, 10 parallel clients:        %.0f\n", ten);
  if (lib > 0) std::printf("  libmodbus client -> libmodbus server:    %.0f\n", lib);
  std::printf("  bare TCP, same frame sizes:              %.0f\n", bare);
  kel::bench::Goal("our rate to libmodbus's", kel::bench::Ratio(ours, lib), ">=", 1);
  kel::bench::Goal("our rate to the bare TCP request/reply's", kel::bench::Ratio(ours, bare),
                   ">=", 0.9);
  return 0;
}
