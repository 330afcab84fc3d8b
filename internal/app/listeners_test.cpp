#include "internal/app/listeners.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/testing/client.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/app/app.hpp"
#include "internal/app/testutil_test.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/selfcert/selfcert.hpp"
#include "internal/store/store.hpp"

namespace kel::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

using kel::testing::HeldPort;

api::Handler echo() {
  return [](api::Response& w, api::Request& r) {
    w.WriteHeader(200);
    w.Write("served " + r.target);
  };
}

TEST(RedirectToHTTPS, SendsPlainRequestsToTheHTTPSPort) {
  api::Handler h = RedirectToHTTPS(echo(), "0.0.0.0:8443");
  struct Case {
    std::string host, target;
    bool tls;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"192.168.1.20:8080", "/app?x=1", false, 308, "https://192.168.1.20:8443/app?x=1"},
      {"192.168.1.20:8080", "/api/v1/health", false, 200, ""},
      {"192.168.1.20:8080", "/api/v1/health?x", false, 200, ""},
      {"192.168.1.20:8080", "/api/v1/health/", false, 308,
       "https://192.168.1.20:8443/api/v1/health/"},
      {"[fe80::1]:8080", "/", false, 308, "https://[fe80::1]:8443/"},
      {"[fe80::1]", "/", false, 308, "https://[fe80::1]:8443/"},
      {"plant-pc", "/a%20b", false, 308, "https://plant-pc:8443/a%20b"},
      {"plant-pc:8443", "/app", true, 200, ""},
  };
  for (const Case& c : cases) {
    api::testing::RequestSpec spec("GET", c.target, {{"Host", c.host}});
    spec.tls = c.tls;
    api::Response w = api::testing::Serve(h, spec);
    EXPECT_EQ(w.Status(), c.status) << c.host << c.target;
    EXPECT_EQ(std::string(w.Header().Get("Location")), c.location) << c.host << c.target;
  }
  // The port is written even when it is the default one.
  api::Response w = api::testing::Serve(RedirectToHTTPS(echo(), ":443"),
                                        api::testing::RequestSpec("GET", "/", {{"Host", "pc"}}));
  EXPECT_EQ(std::string(w.Header().Get("Location")), "https://pc:443/");
}

TEST(DataPath, RelativeNamesLiveInTheDataFolder) {
  EXPECT_EQ(DataPath("/srv/kel/data", "server.crt"), "/srv/kel/data/server.crt");
  EXPECT_EQ(DataPath("/srv/kel/data", "certs/server.crt"), "/srv/kel/data/certs/server.crt");
  EXPECT_EQ(DataPath("/srv/kel/data", "/etc/ssl/server.crt"), "/etc/ssl/server.crt");
}

struct rig {
  TempDir dir;
  testing::LogCapture log;
  ListenerOptions opt(config::HTTPConfig http) {
    return {.http = std::move(http), .dataDir = dir.str(), .version = "1.2.3", .log = log.log()};
  }
};

TEST(Listeners, SelfSignedHTTPSWithRedirectKeepsHealthOnPlainHTTP) {
  rig r;
  HeldPort tlsPort;
  tlsPort.Release();  // free, and known before the listener takes it
  config::HTTPConfig http;
  http.Listen = "127.0.0.1:0";
  http.TLSListen = tlsPort.Addr();
  http.RedirectToHTTPS = true;
  std::string scheme, own;
  ListenerOptions o = r.opt(http);
  o.setOwnAddress = [&](std::string_view s, std::string_view a) {
    scheme = s;
    own = a;
  };
  Listeners l(o);
  ASSERT_FALSE(l.Open(echo()));
  EXPECT_TRUE(l.HTTPS());
  EXPECT_EQ(l.HTTPSAddr(), tlsPort.Addr());
  EXPECT_EQ(scheme, "https");
  EXPECT_EQ(own, tlsPort.Addr());
  EXPECT_EQ(r.log.With("made the server's HTTPS certificate").size(), 1u);
  EXPECT_EQ(r.log.With("HTTPS ready").size(), 1u);
  EXPECT_THAT(r.log.With("Kelvanor started").at(0), HasSubstr("\"https\":true"));
  EXPECT_TRUE(std::filesystem::exists(r.dir.path() / selfcert::kCertFile));

  auto moved = api::testing::Fetch(l.PlainAddr(), {"GET", "/app?x=1", {{"Host", "10.0.0.5:8080"}}});
  ASSERT_TRUE(moved) << moved.err().Text();
  EXPECT_EQ(moved->status, 308);
  EXPECT_EQ(std::string(moved->header.Get("Location")),
            "https://10.0.0.5:" + std::to_string(tlsPort.Port()) + "/app?x=1");
  auto health = api::testing::Fetch(l.PlainAddr(), {"GET", "/api/v1/health"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "served /api/v1/health");

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  EXPECT_FALSE(l.Shutdown(ctx));
  EXPECT_FALSE(l.Shutdown(ctx));  // twice is harmless
  cancel();
  EXPECT_FALSE(api::testing::Fetch(l.PlainAddr(), {"GET", "/"}));
}

TEST(Listeners, TakenHTTPSPortLeavesPlainHTTPWithoutRedirect) {
  rig r;
  HeldPort taken;
  config::HTTPConfig http;
  http.Listen = "127.0.0.1:0";
  http.TLSListen = taken.Addr();
  http.RedirectToHTTPS = true;
  Listeners l(r.opt(http));
  ASSERT_FALSE(l.Open(echo()));
  EXPECT_FALSE(l.HTTPS());
  EXPECT_EQ(r.log.With("HTTPS is off: cannot listen").size(), 1u);
  EXPECT_THAT(r.log.With("Kelvanor started").at(0), HasSubstr("\"https\":false"));
  auto resp = api::testing::Fetch(l.PlainAddr(), {"GET", "/app"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
}

TEST(Listeners, StartUpFailures) {
  rig r;
  HeldPort taken;
  // The certificate pair lives in the data folder under relative names.
  auto pem = selfcert::detail::Generate({{"localhost"}, {"127.0.0.1"}}, core::RealClock().Now());
  ASSERT_TRUE(pem);
  testing::WriteAll(r.dir.path() / "server.crt", pem->certPEM);
  testing::WriteAll(r.dir.path() / "server.key", pem->keyPEM);

  struct Case {
    std::string name;
    std::string listen, cert, key, tlsListen;
    std::string err;  // empty: opens
  };
  const Case cases[] = {
      {"taken plain port", taken.Addr(), "", "", "", "listen on " + taken.Addr() + ": "},
      {"taken port wins over a bad certificate", taken.Addr(), "nothing.crt", "nothing.key", "",
       "listen on "},
      {"missing certificate", "127.0.0.1:0", "nothing.crt", "nothing.key", "",
       "https certificate: "},
      {"certificate files in the data folder", "127.0.0.1:0", "server.crt", "server.key",
       "127.0.0.1:0", ""},
  };
  for (const Case& c : cases) {
    config::HTTPConfig http;
    http.Listen = c.listen;
    http.CertFile = c.cert;
    http.KeyFile = c.key;
    http.TLSListen = c.tlsListen;
    Listeners l(r.opt(http));
    Err e = l.Open(echo());
    if (c.err.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
      // Certificate files make the plain listener HTTPS; no second listener opens.
      EXPECT_TRUE(l.HTTPS()) << c.name;
      EXPECT_EQ(l.HTTPSAddr(), "") << c.name;
      continue;
    }
    EXPECT_THAT(e.Text(), ::testing::StartsWith(c.err)) << c.name;
  }
}

TEST(ConnectDB, WaitsOneSecondDoublingToTenUntilCancelled) {
  HeldPort closed;
  closed.Release();  // nothing listens there
  testing::LogCapture log;
  core::ManualClock clock;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Result<std::unique_ptr<store::Store>> got = Err::New("not run");
  std::thread t([&, ctx = ctx] {
    got =
        ConnectDB(ctx, "postgres://u@" + closed.Addr() + "/db?connect_timeout=2", log.log(), clock);
  });
  const std::vector<std::string> waits = {"1s", "2s", "4s", "8s", "10s", "10s"};
  for (size_t i = 0; i < waits.size(); i++) {
    ASSERT_TRUE(clock.WaitForSleepers(1)) << i;
    clock.Advance(10s);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t.join();
  std::vector<std::string> lines = log.With("Starting: waiting for database");
  ASSERT_GE(lines.size(), waits.size());
  for (size_t i = 0; i < waits.size(); i++)
    EXPECT_THAT(lines[i], HasSubstr("\"in\":\"" + waits[i] + "\"")) << i;
  ASSERT_FALSE(got);
  EXPECT_THAT(got.err().Text(), ::testing::StartsWith("database not reachable: "));
}

}  // namespace
}  // namespace kel::app
