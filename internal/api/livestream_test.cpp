// The administrators' raw value stream and the live snapshot through real sockets on
// 127.0.0.1: filters and their replacement, refusals, the ends of a stream, and
// values JSON cannot carry.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "internal/api/channel_testing.hpp"
#include "internal/api/hub.hpp"
#include "internal/api/livestream.hpp"
#include "internal/api/testing/client.hpp"

namespace kel::api {
namespace {

using chantest::Site;
using chantest::WsTestClient;
namespace json = boost::json;
using namespace std::chrono_literals;

// The full text of the refusal as it goes over the wire, with the inner quotes escaped.
const std::string kHelp =
    R"({"type":"error","message":"Send {\"subscribe\":{\"machines\":[\"cnc_01\"]}}, {\"subscribe\":{\"lines\":[3]}} or {\"subscribe\":{\"tags\":[12,13]}}"})";

// Gives an empty string for text that is not JSON, not an object or has no "type", so a bad
// message fails the comparison in the test instead of throwing.
std::string typeOf(const std::string& msg) {
  boost::system::error_code ec;
  json::value v = json::parse(msg, ec);
  if (ec || !v.is_object() || !v.as_object().contains("type")) return "";
  return std::string(v.as_object().at("type").as_string());
}

// Follows one connection from no filter to everything to a single tag. The order of the reads
// matters, since each Read takes the next message and an unexpected one would shift all later
// checks.
TEST(RawStream, FiltersReplaceEachOtherAndBadMessagesKeepThem) {
  Site s;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Three kinds of value: an ordinary float, a NaN that JSON cannot carry, and an integer, which
  // must come out as 7 and not 7.0.
  s.update({{1, 2.5}, {2, nan}, {3, int64_t{7}}});
  auto c = s.connect(s.adminCookie, 0, "/ws/live");

  // Nothing arrives before a subscription: the first message is the refusal.
  for (std::string bad : {"hello", R"({"other":1})", R"({"subscribe":null})",
                          R"({"subscribe":{"machines":"press_01"}})"}) {
    SCOPED_TRACE(bad);
    c->Send(bad);
    EXPECT_EQ(c->Read(), kHelp);
  }

  // Everything: statuses first, then every value; a NaN goes as null with bad quality.
  c->Send(R"({"subscribe":{}})");
  EXPECT_EQ(typeOf(c->Read()), "status");
  std::vector<std::string> values;
  // The status has been read already, so the next three messages are the values of tags 1, 2 and
  // 3.
  for (int i = 0; i < 3; ++i) values.push_back(c->Read());
  EXPECT_EQ(
      values[0],
      R"({"type":"value","tagId":1,"machine":"press_01","tag":"t1","ts":1700000000001,"v":2.5,"q":"good","u":"bar"})");
  EXPECT_EQ(
      values[1],
      R"({"type":"value","tagId":2,"machine":"press_01","tag":"t2","ts":1700000000002,"v":null,"q":"bad"})");
  EXPECT_EQ(typeOf(values[2]), "value");

  // A second subscription replaces the first; a bad message keeps it.
  c->Send(R"({"subscribe":{"tags":[3]}})");
  EXPECT_EQ(typeOf(c->Read()), "status");
  EXPECT_EQ(
      c->Read(),
      R"({"type":"value","tagId":3,"machine":"press_01","tag":"t3","ts":1700000000003,"v":7,"q":"good"})");
  // An object without "subscribe" is refused, and the update below shows that the filter for tag 3
  // survived it.
  c->Send("{}");
  EXPECT_EQ(c->Read(), kHelp);
  s.clock.Advance(1s);
  // Both tags change, but only tag 3 may arrive; a value of tag 1 here would mean the filter was
  // lost.
  s.update({{1, 3.5}, {3, int64_t{8}}});
  EXPECT_EQ(typeOf(c->Read()), "status");  // each scan cycle reports the machine's state
  EXPECT_EQ(
      c->Read(),
      R"({"type":"value","tagId":3,"machine":"press_01","tag":"t3","ts":1700000000003,"v":8,"q":"good"})");
}

// Each case does one thing to an open stream and then checks whether it closed or still answers. A
// test clock drives the re-check, so no case has to wait a real minute.
TEST(RawStream, EndsWithTheAdministratorsSession) {
  HubOptions noPings;
  // Longer than any step of the clock below, so no ping falls due while a case is testing the
  // re-check.
  noPings.pingEvery = 24h;
  HubOptions quickPongs;
  quickPongs.pongWait = 300ms;
  struct Case {
    std::string name;
    std::function<void(Site&)> act;
    bool ends;
    HubOptions opts = {};
  } cases[] = {
      {"sign-out", [](Site& s) { s.hub->CloseSession(s.adminSession); }, true},
      {"account change", [](Site& s) { s.hub->CloseUser(1); }, true},
      {"another user's sign-out", [](Site& s) { s.hub->CloseSession(s.userSession); }, false},
      {"no longer an administrator",
       [](Site& s) {
         // The session itself stays valid and only the role changes, so this covers the re-check
         // of the user.
         User u = s.sessions.GetUser(1);
         u.Role = "supervisor";
         s.sessions.PutUser(u);
         s.clock.Advance(60s);
       },
       true},
      {"database down",
       [](Site& s) {
         s.sessions.FailWith(kel::Err::New("connection refused"));
         s.clock.Advance(60s);
       },
       true},
      {"re-check passes", [](Site& s) { s.clock.Advance(60s); }, false},
      // The client reads nothing, so it answers no ping.
      {"unanswered ping",
       [](Site& s) {
         // The clock step makes the ping due, but the wait for the pong runs in real time: 600 ms
         // is well over the 300 ms set in quickPongs.
         s.clock.Advance(30s);
         std::this_thread::sleep_for(600ms);
       },
       true, quickPongs},
  };
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Overwrites the options of every case but the ping one, which keeps its short pong wait and
    // the default ping interval.
    if (tc.name != "unanswered ping") tc.opts = noPings;
    Site s(nullptr, nullptr, tc.opts);
    auto c = s.connect(s.adminCookie, 0, "/ws/live");
    // Without this wait the clock could be advanced before the threads sleep on it, and the step
    // would be missed.
    ASSERT_TRUE(s.clock.WaitForSleepers(2));  // the re-check and the keep-alive
    tc.act(s);
    if (tc.ends) {
      // Starts as "x" so that the check for an empty reason shows the close really set it.
      std::string reason = "x";
      EXPECT_EQ(c->ReadUntilClosed(&reason), 1000);
      EXPECT_EQ(reason, "");
    } else {
      // Both threads sleeping again means the re-check has finished without ending the stream; the
      // answer to "{}" then shows that the socket still works.
      ASSERT_TRUE(s.clock.WaitForSleepers(2));
      c->Send("{}");
      EXPECT_EQ(c->Read(), kHelp);
    }
    // Removes the failure set by the database case before the site is torn down.
    s.sessions.FailWith({});
  }
}

// The operator is refused although the cache exists, and the administrator although the role is
// right, so each case has a single cause.
TEST(RawStream, RefusedUpgrades) {
  struct Case {
    std::string name;
    bool cache;
    bool admin;
    int status;
  } cases[] = {
      {"operator", true, false, 403},
      {"no live cache", false, true, 503},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Site s(nullptr, nullptr, {}, tc.cache);
    // The connection is meant to fail, so the result is dropped and only the handshake status is
    // checked.
    WsTestClient c;
    (void)c.Connect(s.addr, "/ws/live", tc.admin ? s.adminCookie : s.userCookie);
    EXPECT_EQ(c.handshakeStatus, tc.status);
  }
  // The same refusal is fetched with a plain HTTP client that sends the upgrade headers itself,
  // because this check needs the body of the answer.
  Site s(nullptr, nullptr, {}, false);
  Result<testing::ClientResponse> r =
      testing::Fetch(s.addr, {"GET",
                              "/ws/live",
                              {{"Cookie", s.adminCookie},
                               {"Connection", "Upgrade"},
                               {"Upgrade", "websocket"},
                               {"Sec-WebSocket-Version", "13"},
                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("code":"UNAVAILABLE","message":"Live values are not available")"),
            std::string::npos)
      << r->body;
}

TEST(LiveSnapshot, FiltersAndRefusals) {
  Site s;
  // An infinity this time, which must come out like the NaN of the stream: null with quality
  // "bad".
  s.update({{1, 2.5}, {2, std::numeric_limits<double>::infinity()}});
  const std::string all =
      R"("values":[{"tagId":1,"machine":"press_01","tag":"t1","ts":1700000000001,"v":2.5,"q":"good","u":"bar"},)"
      R"({"tagId":2,"machine":"press_01","tag":"t2","ts":1700000000002,"v":null,"q":"bad"}]})";
  struct Case {
    std::string query;
    int status;
    std::string contains;
  } cases[] = {
      {"", 200, all},
      {"?machine=", 200, all},
      {"?machine=press_01&line=3", 200, all},
      {"?line=%2B3", 200, all},
      {"?machine=other", 200, R"({"machines":[],"values":[]})"},
      {"?line=4", 200, R"({"machines":[],"values":[]})"},
      {"?line=abc", 422,
       R"("code":"VALIDATION_FAILED","message":"line must be a line ID","field":"line")"},
      {"?line=3.0", 422, R"("field":"line")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.query);
    Result<testing::ClientResponse> r = testing::Fetch(
        s.addr, {"GET", "/api/v1/admin/live" + tc.query, {{"Cookie", s.adminCookie}}});
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_NE(r->body.find(tc.contains), std::string::npos) << r->body;
  }
  // An ordinary user's cookie is refused with 403.
  Result<testing::ClientResponse> op =
      testing::Fetch(s.addr, {"GET", "/api/v1/admin/live", {{"Cookie", s.userCookie}}});
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, 403);

  // Without a cache the answer is still an empty snapshot, unlike the stream, which refuses with
  // 503.
  Site empty(nullptr, nullptr, {}, false);
  Result<testing::ClientResponse> none =
      testing::Fetch(empty.addr, {"GET", "/api/v1/admin/live", {{"Cookie", empty.adminCookie}}});
  ASSERT_TRUE(none);
  // The handler's text has no newline; the one expected here is added when the answer is written.
  EXPECT_EQ(none->body, "{\"machines\":[],\"values\":[]}\n");
}

}  // namespace
}  // namespace kel::api
