// The API server's whole tree through real sockets on 127.0.0.1: the envelope of
// unknown paths, the /api/v1 filters in their order, group filters before route
// lookup, faults, and what reaches the browser client.
#include "internal/api/api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "internal/api/respond.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/api/transport/websocket.hpp"
#include "internal/core/core.hpp"
#include "internal/core/supervise.hpp"

namespace kel::api {
namespace {

using testing::ClientResponse;
using testing::Fetch;
using testing::MemorySessions;
using testing::RequestSpec;
using testing::TestClient;
using namespace std::chrono_literals;

// The whole answer of the browser client handler; a body equal to this shows that a request went
// past the API to the client.
const std::string kIndex = "<!doctype html><title>client</title>";

// The server with a few routes in each group, a fixed clock (so the rate limit sees
// every request "at once") and users 1 (admin) and 2 (user) signed in.
struct Site {
  // Members are built in this order and destroyed in reverse. The clock comes first because tokens
  // and sessions refer to it, and http comes after api so that the listener is gone before the
  // server whose routes it calls.
  core::ManualClock clock;
  auth::Tokens tokens{"site-secret", clock};
  MemorySessions sessions{clock};
  std::unique_ptr<Server> api;
  // Bodies over their limit reach the tree, which answers 413 in its envelope.
  HTTPServer http{[] {
    HTTPServerOptions o;
    o.tooLargeToHandler = true;
    return o;
  }()};
  // Filled in by Listen, as the port is picked by the system.
  std::string addr;
  std::string adminCookie, userCookie;

  explicit Site(APILimits limits = {}) {
    ServerDeps d;
    d.limits = limits;
    d.tokens = &tokens;
    d.sessions = &sessions;
    d.clock = &clock;
    api = NewServer(std::move(d));
    RouteHooks hooks;
    hooks.open = [this](Router& r) {
      r.Get("/health", [](Response& w, Request&) { writeJSON(w, 200, "{\"ok\":true}"); });
      // When readJSON returns false it has already written the error answer, so the handler must
      // return without writing anything more. The malformed, mistyped and oversized bodies below
      // all go through here.
      r.Post("/echo", [](Response& w, Request& req) {
        std::string name;
        int64_t port = 0;
        if (!readJSON(w, req, [&](JsonIn& in) { in.Str("name", name).Int("port", port); })) return;
        writeJSON(w, 200, [&](core::JsonWriter& j) {
          j.BeginObject().Field("name", name).Field("port", port).EndObject();
        });
      });
      // The target for the oversized uploads; it has no answer of its own beyond 204.
      r.Post("/auth/login", [](Response& w, Request& req) {
        std::string username;
        if (!readJSON(w, req, [&](JsonIn& in) { in.Str("username", username); })) return;
        w.WriteHeader(204);
      });
      // Throws on purpose, to show that an exception in a handler costs one request and not the
      // server.
      r.Get("/fault", [](Response&, Request&) -> void { throw std::runtime_error("handler bug"); });
      // Gives its error code together with details, and is expected to arrive as 429 with the
      // details inside the envelope.
      r.Get("/locked", [this](Response& w, Request& req) {
        api->fail(
            w, req,
            Refuse("ACCOUNT_LOCKED", "Too many attempts.", "", "{\"retryAfterSeconds\":900}"));
      });
      // Carries just a code and a text; the status, 410 in the test, is looked up from the code.
      r.Get("/coded", [this](Response& w, Request& req) {
        api->fail(w, req, core::E("LINK_INVALID", "Expired."));
      });
    };
    // Echoes the id of the current user, so a test can tell whose cookie was recognised.
    hooks.signedIn = [](Router& r) {
      r.Get("/auth/me", [](Response& w, Request& req) {
        writeJSON(w, 200, "{\"id\":" + std::to_string(currentUser(req).ID) + "}");
      });
    };
    hooks.app = [](Router& r) {
      r.Get("/status", [](Response& w, Request&) { w.WriteHeader(204); });
    };
    hooks.admin = [](Router& r) {
      r.Get("/protocols", [](Response& w, Request&) { writeJSON(w, 200, "[]"); });
    };
    // Echoes text until a read brings nothing, for instance after five quiet seconds. If the
    // upgrade is refused, the reason goes out as an ordinary error answer.
    hooks.ws = [](Response& w, Request& r) {
      if (kel::Err err = w.AcceptWebSocket(r, {}, [](WebSocket& ws) {
            while (auto m = ws.Read(core::Context::Background(), 5s)) ws.WriteText(m->data, 2s);
          }))
        writeError(w, "BAD_REQUEST", err.Text());
    };
    // Takes the requests that the route tree leaves to the browser client.
    Handler web = [](Response& w, Request&) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write(kIndex);
    };
    Handler root = api->Routes(web, hooks);
    // Port 0 asks the system for a free port, so test runs do not clash over one. The address
    // returned is the real one, and it must be kept before any client can connect.
    Result<std::string> a = http.Listen("127.0.0.1:0", root);
    EXPECT_TRUE(a) << a.err().Text();
    addr = *a;
    EXPECT_FALSE(http.Start());

    User admin;
    admin.ID = 1;
    admin.Username = "root";
    admin.Role = "admin";
    User user;
    user.ID = 2;
    user.Username = "anna";
    user.Role = "user";
    // The two session ids differ just in the repeated character; what matters is that each user
    // has a separate session.
    adminCookie = signIn(admin, std::string(48, '1'));
    userCookie = signIn(user, std::string(48, '2'));
  }

  // Stops the server before any member goes away, because the handlers capture this and use api.
  // Requests still running get up to five seconds.
  ~Site() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    (void)http.Shutdown(ctx);
    cancel();
  }

  // User, session and token have to agree: the token names the same sid and user as the stored
  // session and ends at the same time, 12 hours ahead on the manual clock. The result is ready to
  // use as the value of a Cookie header.
  std::string signIn(const User& u, const std::string& sid) {
    sessions.PutUser(u);
    sessions.PutSession({sid, u.ID, clock.Now(), clock.Now(), clock.Now() + 12h});
    return "tolvane_session=" + *tokens.Issue(sid, u.ID, clock.Now() + 12h);
  }

  Result<ClientResponse> get(std::string target, RequestSpec::HeaderList h = {}) {
    return Fetch(addr, {"GET", std::move(target), std::move(h)});
  }
};

// The exact bytes of a plain error, final newline included. Callers pass the id taken from the
// response header, so an equal body also shows that header and envelope carry the same id. Errors
// with a field or details need their own text.
std::string errorBody(const std::string& code, const std::string& message, const std::string& cid) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message +
         "\",\"correlationId\":\"" + cid + "\"}}\n";
}

TEST(APIServer, UnknownAPIPathEnvelope) {
  Site s;
  Result<ClientResponse> r = s.get("/api/v1/nope");
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->status, 404);
  std::string cid(r->header.Get("X-Correlation-Id"));
  // The id is eight lowercase hexadecimal digits; its value changes, so its form is checked first
  // and then it is used to build the expected body.
  EXPECT_EQ(cid.size(), 8u);
  EXPECT_EQ(cid.find_first_not_of("0123456789abcdef"), std::string::npos) << cid;
  EXPECT_EQ(r->body, errorBody("NOT_FOUND", "No such API endpoint", cid));
  EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r->header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(r->header.Has("Content-Security-Policy"));
}

// Eight threads share 201 requests while the manual clock stands still, so no allowance comes back
// in the meantime and the count is exact however the threads interleave.
TEST(APIServer, RateLimitOf201RequestsAtOnce) {
  Site s;
  std::atomic<int> ok{0}, limited{0}, other{0};
  std::atomic<int> retryAfterOne{0}, cacheControl{0};
  std::vector<std::thread> threads;
  std::atomic<int> next{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // One client per thread, used for all of its requests.
      TestClient c(s.addr);
      // fetch_add hands out 0 to 200, one number per request, so exactly 201 are sent. Each thread
      // also draws one number too many, which just ends its loop.
      while (next.fetch_add(1) < 201) {
        Result<ClientResponse> r = c.Do({"GET", "/api/v1/health"});
        // A transport failure is counted under other, so it fails the test instead of looking like
        // a limited request.
        if (!r) {
          ++other;
          return;
        }
        if (r->status == 200)
          ++ok;
        else if (r->status == 429) {
          ++limited;
          if (r->header.Get("Retry-After") == "1") ++retryAfterOne;
          if (r->header.Has("Cache-Control")) ++cacheControl;
        } else {
          ++other;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(limited, 1);
  EXPECT_EQ(retryAfterOne, 1);
  EXPECT_EQ(cacheControl, 0) << "the limit runs before no-store";
  EXPECT_EQ(other, 0);
  // Outside /api/v1 nothing is limited; 20 ms later one more API request passes.
  EXPECT_EQ(s.get("/screens/a")->status, 200);
  // Time has not moved and the allowance is still used up. That the next request passes after 20
  // ms means at least one request per 20 ms comes back, or 50 a second.
  EXPECT_EQ(s.get("/api/v1/health")->status, 429);
  s.clock.Advance(20ms);
  EXPECT_EQ(s.get("/api/v1/health")->status, 200);
}

// Sends one request per rule and compares the whole envelope. Where a request could break several
// rules, the code expected shows which check comes first.
TEST(APIServer, RequestRulesAndBodies) {
  Site s;
  // 40,000 bytes in all, far below the size limit, so the refusal is due to the depth of nesting
  // alone.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // The header's presence is what counts: this list sends XMLHttpRequest, the next one sends 1,
  // and both get through.
  const RequestSpec::HeaderList xrw{{"X-Requested-With", "XMLHttpRequest"}};
  const RequestSpec::HeaderList json{{"X-Requested-With", "1"},
                                     {"Content-Type", "application/json"}};
  // The text alone is 8 MiB, 8,388,608 bytes; with the 11 bytes of JSON around it the body is over
  // the limit although it is well formed.
  std::string big = "{\"name\":\"" + std::string(8 << 20, 'a') + "\"}";
  // noStore is false for the two old API paths, which lie outside /api/v1 and its filters. The
  // empty body case has no Content-Type and still gets 400, not 415, so emptiness is reported
  // ahead of the media type.
  struct Case {
    const char* name;
    RequestSpec spec;
    int status;
    std::string code, message;
    bool noStore;
  } cases[] = {
      {"delete without the header",
       {"DELETE", "/api/v1/health"},
       403,
       "CSRF_HEADER_MISSING",
       "The request is missing the X-Requested-With header.",
       true},
      {"delete with the header",
       {"DELETE", "/api/v1/health", xrw},
       405,
       "METHOD_NOT_ALLOWED",
       "Method not allowed",
       true},
      {"text body",
       {"POST", "/api/v1/echo", {{"X-Requested-With", "1"}, {"Content-Type", "text/plain"}}, "{}"},
       415,
       "UNSUPPORTED_MEDIA_TYPE",
       "Send the request body as application/json.",
       true},
      {"8 MiB and one byte",
       {"POST", "/api/v1/echo", json, std::string(8 << 20, ' ') + "{"},
       413,
       "PAYLOAD_TOO_LARGE",
       "The request body is too large",
       true},
      {"value over 8 MiB",
       {"POST", "/api/v1/echo", json, big},
       413,
       "PAYLOAD_TOO_LARGE",
       "The request body is too large",
       true},
      {"malformed",
       {"POST", "/api/v1/echo", json, "{\"name\":"},
       400,
       "BAD_REQUEST",
       "The request body is not valid JSON",
       true},
      {"wrong type",
       {"POST", "/api/v1/echo", json, "{\"port\":\"502\"}"},
       400,
       "BAD_REQUEST",
       "Wrong type for port",
       true},
      {"deep nesting",
       {"POST", "/api/v1/echo", json, deep},
       400,
       "BAD_REQUEST",
       "The request body is not valid JSON",
       true},
      {"empty body",
       {"POST", "/api/v1/echo", xrw},
       400,
       "BAD_REQUEST",
       "The request body is empty",
       true},
      {"explicit 429",
       {"GET", "/api/v1/locked"},
       429,
       "ACCOUNT_LOCKED",
       "Too many attempts.",
       true},
      {"code from the table", {"GET", "/api/v1/coded"}, 410, "LINK_INVALID", "Expired.", true},
      {"old API path",
       {"GET", "/api/machines"},
       404,
       "NOT_FOUND",
       "The API moved to /api/v1",
       false},
      {"old API path, any method",
       {"DELETE", "/api/v2/x"},
       404,
       "NOT_FOUND",
       "The API moved to /api/v1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ClientResponse> r = Fetch(s.addr, c.spec);
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(r->status, c.status);
    std::string cid(r->header.Get("X-Correlation-Id"));
    std::string body = r->body;
    // This answer and the next carry an extra member, details or field, that errorBody does not
    // write, so their text is spelled out.
    if (c.code == "ACCOUNT_LOCKED" && c.status == 429) {
      EXPECT_EQ(body,
                "{\"error\":{\"code\":\"ACCOUNT_LOCKED\",\"message\":\"Too many attempts.\","
                "\"details\":{\"retryAfterSeconds\":900},\"correlationId\":\"" +
                    cid + "\"}}\n");
    } else if (c.code == "BAD_REQUEST" && c.message == "Wrong type for port") {
      EXPECT_EQ(body,
                "{\"error\":{\"code\":\"BAD_REQUEST\",\"message\":\"Wrong type for port\","
                "\"field\":\"port\",\"correlationId\":\"" +
                    cid + "\"}}\n");
    } else {
      EXPECT_EQ(body, errorBody(c.code, c.message, cid));
    }
    EXPECT_EQ(r->header.Get("Cache-Control") == "no-store", c.noStore);
  }
  Result<ClientResponse> good =
      Fetch(s.addr,
            {"POST", "/api/v1/echo", json, "{\"name\":\"m<1>\",\"port\":502,\"x\":[1]} trailing"});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->body, "{\"name\":\"m\\u003c1\\u003e\",\"port\":502}\n");
}

// The process's resident and peak resident memory in KiB (VmRSS, VmHWM).
std::pair<int64_t, int64_t> residentKiB() {
  // Linux describes the process in this file as lines such as "VmRSS:   1234 kB". substr(6) drops
  // the label, and stoll skips the blanks and stops at the unit. A value whose line is absent
  // stays 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  int64_t rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stoll(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stoll(line.substr(6));
  }
  return {rss, hwm};
}

// Just the head of a request, promising length bytes. The caller decides how much of the body
// follows, if any.
std::string loginHeader(uint64_t length) {
  return "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
         "X-Requested-With: 1\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// A body over its route's limit is refused once the header is in, in the API's envelope,
// and is never buffered: 200 clients sending 9 MiB each at once leave the server's
// memory where it was.
TEST(APIServer, BodiesOverTheLimitAreNotBuffered) {
  // 9,437,184 bytes per client. If the server kept them, 200 clients would take 1800 MiB, far
  // beyond the growth allowed at the end.
  constexpr uint64_t kBody = 9 << 20;
  // This test makes 201 requests while the clock stands still, one more than the default limits
  // let through, so it sets its own; a 429 would otherwise be counted under other.
  Site s({50, 1000});
  {
    // The answer comes with nothing of the body sent.
    TestClient c(s.addr);
    ASSERT_FALSE(c.Send(loginHeader(kBody)));
    Result<ClientResponse> r = c.Read();
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, errorBody("PAYLOAD_TOO_LARGE", "The request body is too large",
                                 std::string(r->header.Get("X-Correlation-Id"))));
    // The promised body was never read, so the connection cannot carry another request: late body
    // bytes would be taken for its start.
    EXPECT_FALSE(r->keepAlive);
  }

  // Resetting the peak needs a kernel that allows it; the sampler covers it otherwise.
  bool peakReset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  // The baseline is taken after the first exchange, so memory set up by starting the server and
  // answering once is not counted as growth.
  int64_t idle = residentKiB().first;
  std::atomic<bool> done{false};
  std::atomic<int64_t> sampled{0};
  // Looks at the memory every 2 ms while the clients run. It can miss a short peak between two
  // looks, which is why the kernel's own peak is used as well when it could be reset.
  std::thread sampler([&] {
    while (!done.load()) {
      int64_t rss = residentKiB().first;
      // Comparing and then storing in two steps is enough here, as this thread is the sole writer.
      if (rss > sampled.load()) sampled = rss;
      std::this_thread::sleep_for(2ms);
    }
  });
  // Shared by the clients, which run in the measured process too; a separate 9 MiB body for each
  // would swamp the figure. 144 pieces of 64 KiB make up one body.
  const std::string piece(64 << 10, ' ');
  std::atomic<int> refused{0}, other{0}, unanswered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i)
    clients.emplace_back([&] {
      TestClient c(s.addr, 20s);
      // Send returns an error, so true means that the header did not go out. Such a client counts
      // as unanswered, not as a wrong answer.
      if (!c.Connected() || c.Send(loginHeader(kBody))) {
        ++unanswered;
        return;
      }
      // The server stops reading at some point; the answer is there all the same.
      for (uint64_t sent = 0; sent < kBody; sent += piece.size())
        if (c.Send(piece)) break;
      // Reads even after a failed send, because the 413 may already have arrived. If the
      // connection was reset first, the answer can be lost, and that counts as unanswered.
      Result<ClientResponse> r = c.Read();
      if (!r)
        ++unanswered;
      else if (r->status == 413)
        ++refused;
      else
        ++other;
    });
  for (auto& t : clients) t.join();
  // Set once the clients are finished, so that sampling covers the whole upload; the join then
  // makes the last sample visible.
  done = true;
  sampler.join();
  int64_t peak = sampled.load();
  // Without the reset, VmHWM would still hold peaks from before this test, so it is left out in
  // that case.
  if (peakReset) peak = std::max(peak, residentKiB().second);
  EXPECT_EQ(other, 0);
  // Together with other being zero, this accounts for each client: it either got the 413 or lost
  // the connection. Up to ten may lose it.
  EXPECT_EQ(refused + unanswered, 200);
  EXPECT_GE(refused, 190) << "most clients read the 413 before the connection closes";
  // The figures are in KiB, so 100 << 10 is 100 MiB of growth, against the 1800 MiB that the
  // clients offer.
  EXPECT_LT(peak - idle, 100 << 10) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

TEST(APIServer, FaultIsAnsweredAndTheServerGoesOn) {
  Site s;
  // The counter belongs to the process and other tests may have raised it, so the difference is
  // what is checked.
  uint64_t before = core::Panics();
  Result<ClientResponse> r = s.get("/api/v1/fault");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  std::string cid(r->header.Get("X-Correlation-Id"));
  // The reference in the message is the correlation id itself, so a user can quote it to find the
  // log entry. The exception's own text, "handler bug", does not reach the client.
  EXPECT_EQ(r->body, errorBody("INTERNAL",
                               "Something failed on the server (ref " + cid +
                                   "). The details are in the log.",
                               cid));
  EXPECT_EQ(core::Panics(), before + 1);
  EXPECT_TRUE(r->header.Has("Content-Security-Policy"));
  EXPECT_EQ(s.get("/api/v1/health")->status, 200);
}

// The same unknown admin path gives 401, 403 or 404 depending on who asks, so an outsider cannot
// learn which admin routes exist.
TEST(APIServer, GroupFiltersRunBeforeTheRouteIsLookedUp) {
  Site s;
  auto cookie = [](const std::string& c) { return RequestSpec::HeaderList{{"Cookie", c}}; };
  // Under /app a signed-in user gets 503 for a known and an unknown route alike, while a caller
  // without a session still gets 401: the session is checked first, then whether the service is
  // up, and the route last.
  struct Case {
    std::string target;
    std::string who;  // "", "user", "admin"
    int status;
    std::string code;
  } cases[] = {
      {"/api/v1/admin/nope", "", 401, "UNAUTHENTICATED"},
      {"/api/v1/admin/nope", "user", 403, "FORBIDDEN"},
      {"/api/v1/admin/nope", "admin", 404, "NOT_FOUND"},
      {"/api/v1/admin/protocols", "user", 403, "FORBIDDEN"},
      {"/api/v1/admin/protocols", "admin", 200, ""},
      {"/api/v1/nope", "", 404, "NOT_FOUND"},
      {"/api/v1/auth/me", "", 401, "UNAUTHENTICATED"},
      {"/api/v1/auth/me", "user", 200, ""},
      {"/api/v1/app/status", "", 401, "UNAUTHENTICATED"},
      {"/api/v1/app/status", "user", 503, "SERVICE_STARTING"},
      {"/api/v1/app/nope", "user", 503, "SERVICE_STARTING"},
      {"/ws", "", 401, "UNAUTHENTICATED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " as " + c.who);
    // Stays empty for a caller without a session, so no Cookie header is sent.
    RequestSpec::HeaderList h;
    if (c.who == "user") h = cookie(s.userCookie);
    if (c.who == "admin") h = cookie(s.adminCookie);
    Result<ClientResponse> r = s.get(c.target, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.code.empty()) {
      // Looks for the code alone; the messages are not part of this test.
      EXPECT_NE(r->body.find("\"code\":\"" + c.code + "\""), std::string::npos) << r->body;
    }
  }
  // Id 2 is the user's, so the cookie led to the right account and not just to some signed-in one.
  Result<ClientResponse> me = s.get("/api/v1/auth/me", cookie(s.userCookie));
  EXPECT_EQ(me->body, "{\"id\":2}\n");
}

TEST(APIServer, LiveChannelAndBrowserClient) {
  Site s;
  // /ws skips the API filters: no rate limit, no no-store, no header rule.
  Result<ClientResponse> ws = s.get("/ws");
  ASSERT_TRUE(ws);
  // A plain GET without a session is refused with 401, so the session is checked before the
  // upgrade to a WebSocket.
  EXPECT_EQ(ws->status, 401);
  EXPECT_FALSE(ws->header.Has("Cache-Control"));

  // /wsx, /ws/other and /apix merely resemble the reserved paths. They must reach the client, so
  // /ws matches as a whole path and the API prefix as a whole segment.
  for (std::string target : {"/", "/screens/line-3", "/wsx", "/ws/other", "/apix"}) {
    Result<ClientResponse> r = s.get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->body, kIndex) << target;
    // The correlation id and the frame rule also apply outside the API, while no-store does not.
    EXPECT_FALSE(r->header.Get("X-Correlation-Id").empty());
    EXPECT_EQ(r->header.Get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_NE(r->header.Get("Cache-Control"), "no-store");
  }
}

}  // namespace
}  // namespace kel::api
