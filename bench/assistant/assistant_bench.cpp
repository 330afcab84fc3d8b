// Requests per second of one small JSON GET as an administrator: through inner (the
// whole route tree, no socket, no rate limit) and from one client over a loopback
// keep-alive connection to the same server, in the same run, signed in against the
// server's session store in PostgreSQL. Prints the ratio; the goal is an inner rate of
// at least the loopback rate. Needs KEL_TEST_PG; without it both runs are skipped.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/rates.hpp"
#include "bench/signin.hpp"
#include "internal/api/api.hpp"
#include "internal/api/inner.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/api/transport/httpserver.hpp"

namespace {

using namespace kel;

// CPU seconds of the calling thread: the loopback client runs in the benchmark's thread.
double threadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

const auth::Tokens& tokens() {
  static const auth::Tokens t{"bench-server-secret-bench-server-secret", core::RealClock()};
  return t;
}

// One administrator signed in on the server's session store in a database of the
// benchmark's own, shared by both runs: an inner call and a loopback request each read
// the session there, as on the real server.
const kel::bench::StoreSignIn& signedIn() {
  static const kel::bench::StoreSignIn s =
      kel::bench::SignInOnOwnDatabase("bench_assistant", tokens(), "bench", "admin");
  return s;
}

struct site {
  std::unique_ptr<api::Server> server;
  std::unique_ptr<api::HTTPServer> http;
  std::string addr, cookie;

  site() {
    api::ServerDeps d;
    d.tokens = &tokens();
    d.sessions = signedIn().sessions.get();
    d.limits = {1e12, 1e12};
    server = api::NewServer(std::move(d));
    api::RouteHooks hooks;
    hooks.admin = [](api::Router& r) {
      r.Get("/bench", [](api::Response& w, api::Request& q) {
        api::writeJSON(w, 200, [&](core::JsonWriter& j) {
          j.BeginObject().Field("ok", true).Field("user", api::currentUser(q).ID).EndObject();
        });
      });
    };
    api::HTTPServerOptions opt;
    opt.log = core::Logger(
        core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
    http = std::make_unique<api::HTTPServer>(opt);
    addr = *http->Listen("127.0.0.1:0", server->Routes(nullptr, hooks));
    (void)http->Start();
    cookie = signedIn().cookie;
  }
  ~site() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    (void)http->Shutdown(ctx);
    cancel();
  }
};

void BM_Inner(benchmark::State& state) {
  if (!signedIn().error.empty()) return state.SkipWithError(signedIn().error.c_str());
  site s;
  api::Request chat = api::testing::MakeRequest(
      api::testing::RequestSpec{"POST", "/api/v1/ai/chat", {{"Cookie", s.cookie}}});
  int64_t n = 0;
  for (auto _ : state) {
    api::InnerAnswer a = api::inner(*s.server, chat.ctx, chat, "GET", "/api/v1/admin/bench");
    if (a.status != 200) state.SkipWithError("inner call failed");
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_Inner)->UseRealTime()->MinTime(2.0);

// Comparable: the same route, answer and session read from the store, over a kept socket.
void BM_Loopback(benchmark::State& state) {
  if (!signedIn().error.empty()) return state.SkipWithError(signedIn().error.c_str());
  site s;
  api::testing::TestClient c(s.addr);
  api::testing::RequestSpec spec{"GET", "/api/v1/admin/bench", {{"Cookie", s.cookie}}};
  int64_t n = 0;
  const double cpu0 = threadCPUSeconds();
  for (auto _ : state) {
    auto r = c.Do(spec);
    if (!r || r->status != 200) state.SkipWithError("loopback call failed");
    ++n;
  }
  // The client shares the server's cores: its CPU per request is printed beside the rate.
  if (n > 0) state.counters["client_cpu_us"] = (threadCPUSeconds() - cpu0) * 1e6 / double(n);
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_Loopback)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  const double inner = rep.Rate("BM_Inner");
  const double loop = rep.Rate("BM_Loopback");
  std::printf("\ninner %.0f/s, loopback %.0f/s (its client's CPU %.1f us a request)\n", inner, loop,
              rep.Counter("BM_Loopback", "client_cpu_us"));
  kel::bench::Goal("inner rate to the loopback rate", kel::bench::Ratio(inner, loop), ">=", 1);
  return 0;
}
