/*
 * Runs the filters around small handlers, giving them made-up requests and checking the status,
 * headers and exact error bodies that come out. A handler that answers 200 stands at the centre of
 * most chains, so any other status shows that the filter stopped the request. Tests that depend on
 * time use a manual clock that moves only when told to, which makes refill and idle times exact.
 * The error texts are compared in full, so a change of wording in the filters has to be repeated
 * here.
 */
#include "internal/api/middleware.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "internal/api/api.hpp"
#include "internal/api/ratelimit.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/core/correlation.hpp"
#include "internal/core/supervise.hpp"
#include "internal/store/audit.hpp"

namespace kel::api {
namespace {

using testing::RequestSpec;
using testing::Serve;
using namespace std::chrono_literals;

// The innermost handler: a 200 in a test means that the filter let the request through.
Handler ok() {
  return [](Response& w, Request&) { writeJSON(w, 200, "{}"); };
}

// Each call builds a new handler, but the buckets live in l, so successive calls draw on the same
// allowance.
Response limited(RateLimiter& l, std::string addr, bool inner = false) {
  Handler h = l.middleware()(ok());
  Request r = testing::MakeRequest({"GET", "/api/v1/x"});
  r.remoteAddr = std::move(addr);
  if (inner) r.ctx = WithInnerRequest(r.ctx);
  Response w;
  h(w, r);
  return w;
}

TEST(RateLimiter, BurstThenRefillPerAddress) {
  // The clock stands still between Advance calls, so the 200 requests below fall in one instant
  // and no token comes back meanwhile.
  core::ManualClock clock;
  RateLimiter l(50, 200, clock);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(limited(l, "10.0.0.1:1000").Status(), 200) << i;
  Response refused = limited(l, "10.0.0.1:1001");  // another port, the same address
  EXPECT_EQ(refused.Status(), 429);
  // The next token is 20 ms away; that rounds down to 0 whole seconds, plus one.
  EXPECT_EQ(refused.Header().Get("Retry-After"), "1");
  EXPECT_EQ(refused.Body(),
            "{\"error\":{\"code\":\"RATE_LIMITED\",\"message\":\"Too many requests. Please slow "
            "down.\"}}\n");
  // Another address has its own bucket; the assistant's own requests are not counted.
  EXPECT_EQ(limited(l, "10.0.0.2:1000").Status(), 200);
  EXPECT_EQ(limited(l, "10.0.0.1:1000", true).Status(), 200);
  // At 50 tokens a second one token takes 20 ms, so after 10 ms there is only half a token. The
  // refused request must not use up that half, or the next step would fail.
  clock.Advance(10ms);
  EXPECT_EQ(limited(l, "10.0.0.1:1000").Status(), 429);
  clock.Advance(10ms);  // 20 ms after the burst ran out: one token back
  EXPECT_EQ(limited(l, "10.0.0.1:1000").Status(), 200);
  // The single token that came back is spent, and no time has passed since.
  EXPECT_EQ(limited(l, "10.0.0.1:1000").Status(), 429);

  // A slow limiter: the wait rounds down to whole seconds, plus one.
  RateLimiter slow(1.0 / 720.0, 1, clock);
  // One token every 720 seconds with room for one: the first call takes it, and the second would
  // have to wait the full 720 seconds.
  EXPECT_TRUE(slow.allow("k").allowed);
  RateLimiter::Decision d = slow.allow("k");
  EXPECT_FALSE(d.allowed);
  // The wait comes from floating-point arithmetic, hence a tolerance and not an exact comparison.
  EXPECT_NEAR(std::chrono::duration<double>(d.wait).count(), 720, 0.01);
}

TEST(RateLimiter, SweepsIdleBuckets) {
  core::ManualClock clock;
  RateLimiter l(50, 200, clock);
  l.allow("a");
  clock.Advance(5min);
  l.allow("b");  // swept a minute ago at most: "a" is 5 minutes idle and stays
  EXPECT_EQ(l.Buckets(), 2u);
  clock.Advance(6min);
  l.allow("c");  // "a" is 11 minutes idle, "b" 6
  // The two left are "b" and "c"; without the sweep there would be three.
  EXPECT_EQ(l.Buckets(), 2u);
  clock.Advance(30s);
  l.allow("c");  // less than a minute since the last sweep: nothing swept
  EXPECT_EQ(l.Buckets(), 2u);
}

TEST(CSRF, WriteRequestHeaderRule) {
  Handler h = csrf(ok());
  // The less obvious rows: an empty X-Requested-With counts as missing, JSON without that header
  // is still 403 because the header is checked first, and a write without a body needs no
  // Content-Type. The media type is compared without regard to case or parameters, but in full, so
  // application/json-seq is refused.
  struct Case {
    std::string method;
    RequestSpec::HeaderList headers;
    std::string body;
    int status;
  } cases[] = {
      {"GET", {}, "", 200},
      {"HEAD", {}, "", 200},
      {"DELETE", {}, "", 403},
      {"POST", {{"Content-Type", "application/json"}}, "{}", 403},
      {"PATCH", {{"X-Requested-With", ""}}, "", 403},
      {"POST", {{"X-Requested-With", "x"}, {"Content-Type", "text/plain"}}, "{}", 415},
      {"PUT", {{"X-Requested-With", "x"}}, "{}", 415},
      {"POST", {{"X-Requested-With", "x"}}, "", 200},
      {"POST",
       {{"X-Requested-With", "XMLHttpRequest"},
        {"Content-Type", "Application/JSON; charset=utf-8"}},
       "{}",
       200},
      {"DELETE", {{"X-Requested-With", "1"}}, "", 200},
      {"POST", {{"X-Requested-With", "1"}, {"Content-Type", "application/json-seq"}}, "{}", 415},
  };
  for (const auto& c : cases) {
    Response w = Serve(h, RequestSpec{c.method, "/api/v1/x", c.headers, c.body});
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.body;
    if (c.status == 403) {
      EXPECT_EQ(w.Body(),
                "{\"error\":{\"code\":\"CSRF_HEADER_MISSING\",\"message\":\"The request is "
                "missing the X-Requested-With header.\"}}\n");
    }
    if (c.status == 415) {
      EXPECT_EQ(w.Body(),
                "{\"error\":{\"code\":\"UNSUPPORTED_MEDIA_TYPE\",\"message\":\"Send the request "
                "body as application/json.\"}}\n");
    }
  }
  // A body of unknown length (chunked) counts as a body.
  Request chunked = testing::MakeRequest({"POST", "/x", {{"X-Requested-With", "1"}}});
  // The request has no Content-Type, so it gets 415 only if -1 is taken as a body; with length 0
  // it would pass, like the POST without a body in the table.
  chunked.contentLength = -1;
  Response w;
  h(w, chunked);
  EXPECT_EQ(w.Status(), 415);
}

TEST(SecurityHeaders, PolicyAndFrameSources) {
  // The policy text is written out again here because the constants in middleware.cpp are private
  // to that file. A change to the policy has to be made in both places.
  const std::string piece1 =
      "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
      "script-src 'self'; connect-src ";
  const std::string piece2 =
      "; font-src 'self' data:; object-src 'none'; base-uri 'self'; frame-ancestors 'self'; "
      "form-action 'self'; frame-src ";
  // With no frame source function the policy must fall back to 'self' and not end in an empty
  // list.
  Handler single = securityHeaders("'self'", nullptr)(ok());
  Response w = Serve(single, {"GET", "/"});
  EXPECT_EQ(w.Header().Get("Content-Security-Policy"), piece1 + "'self'" + piece2 + "'self'");
  EXPECT_EQ(w.Header().Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(w.Header().Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Header().Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  // The request did not come over TLS, so the header must be absent; the second request below sets
  // tls and expects it.
  EXPECT_FALSE(w.Header().Has("Strict-Transport-Security"));

  Handler pair = securityHeaders("'self' https://10.0.0.2:8443 https://b",
                                 [] { return std::string("'self' https://grafana:3000"); })(ok());
  RequestSpec tls{"GET", "/"};
  tls.tls = true;
  Response p = Serve(pair, tls);
  EXPECT_EQ(
      p.Header().Get("Content-Security-Policy"),
      piece1 + "'self' https://10.0.0.2:8443 https://b" + piece2 + "'self' https://grafana:3000");
  EXPECT_EQ(p.Header().Get("Strict-Transport-Security"), "max-age=31536000");

  // First row: blanks are trimmed and path, query and fragment dropped, while ftp, user
  // information and a missing host are refused. Third row: the scheme is lower-cased, the host
  // keeps its case, and a repeated address stays repeated. Last row: only the bracketed IPv6
  // address passes; the others have letters for a port, a space in the host, no scheme, a foreign
  // scheme, no "//" and a broken escape.
  struct Case {
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {{"  https://dash.plant:8443/view?x=1#top  ", "ftp://files.plant", "https://u:p@host",
        "http://"},
       "'self' https://dash.plant:8443"},
      {{}, "'self'"},
      {{"HTTP://Grafana", "https://a", "https://a"}, "'self' http://Grafana https://a https://a"},
      {{"https://[fd00::5]:9000/x", "https://host:abc", "https://bad host", "//x", "mailto:a@b",
        "http:opaque", "https://h/%zz"},
       "'self' https://[fd00::5]:9000"},
  };
  for (const auto& c : cases) EXPECT_EQ(frameSources(c.in), c.out);
}

TEST(Correlation, FreshIdInHeaderAndContext) {
  std::string seen;
  Handler h = correlation([&seen](Response& w, Request& r) {
    seen = core::CorrelationID(r.ctx);
    w.WriteHeader(204);
  });
  // The client sends an id of its own, which must not turn up in the answer.
  Response w = Serve(h, {"GET", "/", {{"X-Correlation-Id", "deadbeef"}}});
  std::string id(w.Header().Get("X-Correlation-Id"));
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, "deadbeef");
  // Header and context must hold the same id, or the reference a user reads out would not lead to
  // the log entry.
  EXPECT_EQ(seen, id);
  EXPECT_NE(Serve(h, {"GET", "/"}).Header().Get("X-Correlation-Id"), id);
}

TEST(Recoverer, FaultBecomesInternalWithTheId) {
  // The order matters: correlation is outermost so the catcher can quote the id, and the security
  // headers are set inside the catcher, so the test sees them survive the reset.
  Handler h = correlation(
      recoverer(core::Logger())(securityHeaders("'self'", nullptr)([](Response& w, Request& r) {
        w.Header().Set("Content-Disposition", "attachment");
        // This text is written but not flushed, so the answer can still be replaced; the full
        // comparison of the body below shows that nothing of it remains.
        w.Write("partial");
        if (r.path == "/abort") throw AbortHandler{};
        throw std::runtime_error("handler bug");
      })));
  // The count may already be above zero from other tests in the same process, so the test compares
  // against its starting value.
  uint64_t before = core::Panics();
  Response w = Serve(h, {"GET", "/boom"});
  EXPECT_EQ(core::Panics(), before + 1);
  std::string id(w.Header().Get("X-Correlation-Id"));
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(),
            "{\"error\":{\"code\":\"INTERNAL\",\"message\":\"Something failed on the server (ref " +
                id + "). The details are in the log.\",\"correlationId\":\"" + id + "\"}}\n");
  // The header that described the failed body is gone, while the policy set by the outer filter
  // has stayed.
  EXPECT_FALSE(w.Header().Has("Content-Disposition"));
  EXPECT_TRUE(w.Header().Has("Content-Security-Policy"));
  // The server's own abort goes through untouched and is not counted.
  EXPECT_THROW(Serve(h, {"GET", "/abort"}), AbortHandler);
  EXPECT_EQ(core::Panics(), before + 1);
}

TEST(LocalOnly, LoopbackCallersOnly) {
  Handler metrics = localOnly(ok());
  Handler setup = localSetupOnly(ok());
  // Loopback is the whole 127 range, ::1 and the IPv4-mapped form. Private and link-local
  // addresses are not local, and text that is no address at all is refused rather than let
  // through.
  struct Case {
    std::string addr;
    bool local;
  } cases[] = {
      {"127.0.0.1:5000", true},       {"127.8.9.1:1", true},        {"[::1]:443", true},
      {"[::ffff:127.0.0.1]:7", true}, {"192.168.1.20:5000", false}, {"[fe80::1%eth0]:1", false},
      {"[2001:db8::1]:80", false},    {"garbage", false},           {"", false},
  };
  for (const auto& c : cases) {
    RequestSpec s{"GET", "/api/v1/metrics"};
    s.remoteAddr = c.addr;
    Response m = Serve(metrics, s);
    Response su = Serve(setup, s);
    EXPECT_EQ(m.Status(), c.local ? 200 : 403) << c.addr;
    EXPECT_EQ(su.Status(), c.local ? 200 : 403) << c.addr;
    if (!c.local) {
      EXPECT_EQ(m.Body(),
                "{\"error\":{\"code\":\"FORBIDDEN\",\"message\":\"Metrics are available on this "
                "PC only.\"}}\n");
      EXPECT_EQ(su.Body(),
                "{\"error\":{\"code\":\"FORBIDDEN\",\"message\":\"Create the first administrator "
                "on the Kelvanor PC itself: open http://localhost:8080 there.\"}}\n");
    }
  }
  // The port is cut off the remote address.
  EXPECT_EQ(clientIP(testing::MakeRequest({"GET", "/"})), "127.0.0.1");
  // A relayed request is never local, whatever address it shows.
  for (Handler* h : {&metrics, &setup}) {
    // Sets the mark before the filter runs. The address alone would pass, as the first row of the
    // table shows, so the 403 can come only from the mark.
    Handler relayed = [h](Response& w, Request& r) {
      r.ctx = WithViaRelay(r.ctx);
      (*h)(w, r);
    };
    RequestSpec s{"GET", "/api/v1/metrics"};
    s.remoteAddr = "127.0.0.1:5000";
    EXPECT_EQ(Serve(relayed, s).Status(), 403);
  }
}

// Follows one signed-in request through the session filter: the cookie's token names the session,
// the session names user 42, and the handler must find that number as the audit user in its
// context.
TEST(RequireAuth, AuditRowsNameTheSignedInUser) {
  core::ManualClock clock;
  auth::Tokens tokens("test-secret", clock);
  testing::MemorySessions sessions(clock);
  ServerDeps d;
  // The server gets pointers to these locals. They are declared before srv and so are destroyed
  // after it.
  d.tokens = &tokens;
  d.sessions = &sessions;
  d.clock = &clock;
  std::unique_ptr<Server> srv = NewServer(std::move(d));
  User u;
  u.ID = 42;
  u.Username = "anna";
  u.Role = "user";
  sessions.PutUser(u);
  std::string sid(48, 'e');
  // Session and token carry the same session id and user and both end an hour from the clock's
  // fixed time, so neither can run out during the test.
  sessions.PutSession({sid, 42, clock.Now(), clock.Now(), clock.Now() + 1h});
  // Neither 42 nor the 0 that means no audit user, so a handler that was not reached can be told
  // from one that ran without a user.
  int64_t seen = -1;
  Handler h = srv->requireAuth()([&seen](Response& w, Request& r) {
    seen = store::AuditUser(r.ctx);
    writeJSON(w, 200, "{}");
  });
  RequestSpec s{"GET", "/api/v1/x"};
  s.headers = {{"Cookie", "tolvane_session=" + *tokens.Issue(sid, 42, clock.Now() + 1h)}};
  EXPECT_EQ(Serve(h, s).Status(), 200);
  EXPECT_EQ(seen, 42);

  // Without a session the handler is not reached, and open routes carry no audit user.
  seen = -1;
  EXPECT_EQ(Serve(h, {"GET", "/api/v1/x"}).Status(), 401);
  EXPECT_EQ(seen, -1);
  EXPECT_EQ(store::AuditUser(testing::MakeRequest({"GET", "/"}).ctx), 0);
}

TEST(NoStore, SetsCacheControl) {
  EXPECT_EQ(Serve(noStore(ok()), {"GET", "/"}).Header().Get("Cache-Control"), "no-store");
}

// The support account (an access end is set) is refused by both filters with their own
// sentence; everyone else passes.
TEST(Middleware, SupportAccountFilters) {
  // Each filter is paired with words found in its own message alone, so two filters with swapped
  // texts would fail the test.
  struct Case {
    Handler (*filter)(Handler);
    std::string_view words;
  };
  const Case cases[] = {{notForSupport, "cannot change accounts"},
                        {notForSupportOutbound, "cannot take plant data out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    Handler h = c.filter(ok());
    User support;
    support.ID = 9;
    // Any set value marks the support account; the filters do not compare it with the clock.
    support.AccessUntil = core::WallTime(std::chrono::seconds(2'000'000'000));
    Request r = testing::MakeRequest({"PUT", "/api/v1/admin/x"});
    r.ctx = WithIdentity(r.ctx, support, Session{});
    Response w;
    h(w, r);
    EXPECT_EQ(w.Status(), 403);
    EXPECT_NE(w.Body().find(c.words), std::string::npos) << w.Body();

    // No access end and no role is set: the missing access end alone lets this user pass.
    User admin;
    admin.ID = 1;
    Request r2 = testing::MakeRequest({"PUT", "/api/v1/admin/x"});
    r2.ctx = WithIdentity(r2.ctx, admin, Session{});
    Response w2;
    h(w2, r2);
    EXPECT_EQ(w2.Status(), 200);
  }
}

}  // namespace
}  // namespace kel::api
