/*
 * Checks how a Server drives the collaborators it receives through ServerDeps, with recording
 * fakes in place of the real services. One fake implements five interfaces and holds two reloaders
 * that append to the same call list, so a test can compare a single ordered sequence. The first
 * two tests call the server's methods directly, while the two route tests build a Handler with
 * Routes and push requests through Serve. The server gets plain pointers to the fakes, so each
 * test declares them before the server that uses them.
 */
#include "internal/api/api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/respond.hpp"
#include "internal/api/testing/fakes.hpp"

namespace kel::api {
namespace {

using testing::RequestSpec;
using testing::Serve;

// A reloader that notes its calls (and whether they came with a deadline).
struct Reloads final : CatalogReloader, AccessReloader {
  // Keeps a reference to the caller's list, which must therefore outlive this object.
  Reloads(std::string name, std::vector<std::string>& calls)
      : name_(std::move(name)), calls_(calls) {}
  kel::Err Reload(const core::Context& ctx) override {
    // The suffix makes the expected lists fail if the server reloads without setting a deadline.
    calls_.push_back(ctx.Deadline() ? name_ + " (deadline)" : name_);
    return err;
  }
  kel::Err err;

 private:
  std::string name_;
  std::vector<std::string>& calls_;
};

// Records what the server asked of its neighbours, in order.
struct Neighbours final : ConfigListener, AlarmDefsSignal, MachineStates, PageService, Redundancy {
  // Must stay declared before the two reloaders, because members are initialised in declaration
  // order and both bind to this list.
  std::vector<std::string> calls;
  Reloads catalog{"catalog", calls}, access{"access", calls};
  std::optional<LiveMachineStatus> status;

  void MachineChanged(int64_t id) override { calls.push_back("listener " + std::to_string(id)); }
  void DefsChanged() override { calls.push_back("alarms"); }
  // Ignores the id, so a test sets one status for whichever machine it asks about.
  std::optional<LiveMachineStatus> MachineStatus(int64_t) const override { return status; }
  std::vector<std::string> PartnerOrigins() const override {
    return {"https://10.0.0.2:8443", "http://pc-b"};
  }
  std::string ServerName() const override { return "A"; }
  std::string Status(const core::Context&) const override { return "{}"; }
  kel::Err Switchover(const core::Context&) const override { return {}; }
};

TEST(MachineChanged, ReloadsWhatExists) {
  struct Case {
    // Id 0 tells no listener, yet both reloads and the alarm signal still run, as the second case
    // expects.
    int64_t id;
    // When false, the catalog, access and alarms pointers stay null and the listener alone is
    // called.
    bool withAll;
    bool failReloads;
    std::vector<std::string> calls;
  } cases[] = {
      {7, true, false, {"listener 7", "catalog (deadline)", "access (deadline)", "alarms"}},
      {0, true, false, {"catalog (deadline)", "access (deadline)", "alarms"}},
      // Reload failures are logged and the rest still happens.
      {3, true, true, {"listener 3", "catalog (deadline)", "access (deadline)", "alarms"}},
      {5, false, false, {"listener 5"}},
  };
  for (const auto& c : cases) {
    Neighbours n;
    if (c.failReloads) n.catalog.err = n.access.err = kel::Err::New("db down");
    ServerDeps d;
    d.log = core::Logger(
        core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
    d.listener = &n;
    if (c.withAll) {
      d.catalog = &n.catalog;
      d.access = &n.access;
      d.alarms = &n;
    }
    Server s(std::move(d));
    s.machineChanged(c.id);
    // Comparing whole vectors catches a wrong order and surplus calls as well as missing ones.
    EXPECT_EQ(n.calls, c.calls) << c.id;
  }
}

TEST(MachineStatus, FromTheLiveCache) {
  Neighbours n;
  ServerDeps d;
  d.live = &n;
  Server s(std::move(d));
  auto json = [](const MachineStatus& st) {
    std::string out;
    core::JsonWriter j(out);
    WriteMachineStatus(j, st);
    return out;
  };
  // The time is in Unix milliseconds: 1767225600 s is 2026-01-01T00:00:00Z and the remaining 123
  // ms become ".123Z".
  n.status = LiveMachineStatus{"offline", "TIMEOUT", 1767225600123, 42};
  // With false as second argument the cached timeout is hidden, and time and latency are null.
  EXPECT_EQ(json(s.machineStatus(1, false)),
            R"({"status":"disabled","lastSeen":null,"latencyMs":null,"errorCode":""})");
  EXPECT_EQ(
      json(s.machineStatus(1, true)),
      R"({"status":"offline","lastSeen":"2026-01-01T00:00:00.123Z","latencyMs":42,"errorCode":"TIMEOUT"})");
  // A last-seen value of 0 is written as null, and the latency of 9 beside it becomes null too.
  n.status = LiveMachineStatus{"online", "", 0, 9};
  EXPECT_EQ(json(s.machineStatus(1, true)),
            R"({"status":"online","lastSeen":null,"latencyMs":null,"errorCode":""})");
  n.status.reset();
  EXPECT_EQ(json(s.machineStatus(1, true)),
            R"({"status":"unknown","lastSeen":null,"latencyMs":null,"errorCode":""})");
}

TEST(Routes, PolicyFollowsThePairAndTheSettings) {
  Neighbours n;
  ServerDeps d;
  Server s(std::move(d));
  s.SetRedundancy(&n);
  Handler h = s.Routes([](Response& w, Request&) { w.Write("client"); });
  auto frameSrc = [&] {
    std::string csp(Serve(h, RequestSpec{"GET", "/"}).Header().Get("Content-Security-Policy"));
    // The 10 skips "frame-src " itself; the rest of the header is returned, so the comparisons
    // also require this directive to come last.
    return csp.substr(csp.find("frame-src ") + 10);
  };
  std::string csp(Serve(h, RequestSpec{"GET", "/x"}).Header().Get("Content-Security-Policy"));
  EXPECT_NE(csp.find("connect-src 'self' https://10.0.0.2:8443 http://pc-b;"), std::string::npos)
      << csp;
  EXPECT_EQ(frameSrc(), "'self'");
  RuntimeSettings rs;
  // The first address is cut to its origin, losing "/d/x"; the javascript: entry adds nothing to
  // the policy.
  rs.allowedUrls = {"https://grafana.plant:3000/d/x", "javascript:alert(1)"};
  // The handler was built before this change, so the policy has to be worked out per request.
  s.SetRuntimeSettings(rs);
  EXPECT_EQ(frameSrc(), "'self' https://grafana.plant:3000") << "the next request sees the change";
}

TEST(Routes, HMIGroupsNeedTheirServices) {
  testing::MemorySessions sessions(core::RealClock());
  auth::Tokens tokens("k", core::RealClock());
  User admin;
  admin.ID = 1;
  admin.Role = "admin";
  sessions.PutUser(admin);
  auto now = core::RealClock().Now();
  std::string sid(48, 'c');
  // Session and token carry the same sid, user id 1 and expiry, so the cookie matches the stored
  // session.
  sessions.PutSession({sid, 1, now, now, now + std::chrono::hours(1)});
  std::string cookie = "tolvane_session=" + *tokens.Issue(sid, 1, now + std::chrono::hours(1));
  auto ok = [](Response& w, Request&) { writeJSON(w, 200, "{}"); };
  RouteHooks hooks;
  hooks.app = [&](Router& r) { r.Get("/pages/{slug}", ok); };
  hooks.adminHMI = [&](Router& r) { r.Get("/pages", ok); };
  hooks.admin = [&](Router& r) { r.Get("/users", ok); };

  for (bool ready : {false, true}) {
    Neighbours n;
    ServerDeps d;
    d.tokens = &tokens;
    d.sessions = &sessions;
    if (ready) {
      d.pages = &n;
      d.access = &n.access;
      d.catalog = &n.catalog;
    }
    Server s(std::move(d));
    Handler h = s.Routes(nullptr, hooks);
    // One path comes from the app hook and one from the adminHMI hook, so both groups are covered.
    for (std::string path : {"/api/v1/app/pages/main", "/api/v1/admin/pages"}) {
      Response w = Serve(h, RequestSpec{"GET", path, {{"Cookie", cookie}}});
      EXPECT_EQ(w.Status(), ready ? 200 : 503) << path;
      if (!ready) {
        EXPECT_NE(w.Body().find("\"message\":\"Pages are not available yet\""), std::string::npos);
      }
    }
    // Administration outside the HMI group does not wait for the page service.
    EXPECT_EQ(Serve(h, RequestSpec{"GET", "/api/v1/admin/users", {{"Cookie", cookie}}}).Status(),
              200);
  }
}

}  // namespace
}  // namespace kel::api
