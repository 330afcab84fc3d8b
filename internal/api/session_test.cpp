/*
 * Drives the session filter and the sign-in and sign-out calls of a whole server over in-memory
 * sessions and a clock moved by hand. A Fixture guards a small handler that answers with the user
 * and session it was given, so a 200 body shows who was admitted. FailWith makes the session store
 * fail and OnRead makes its reads hang, while the counters reads, touches and signOuts show what
 * was asked of it. The outage tests must let a session be verified before they break the store,
 * since only such a session can be remembered. Where threads take part, waits run on real time,
 * because the fixture's clock moves only when told.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/store/errors.hpp"

namespace kel::api {
namespace {

using testing::MemorySessions;
using testing::RequestSpec;
using testing::SetCookies;
using namespace std::chrono_literals;

// Has the form the server demands, 48 lower-case hex characters. An id of another form would be
// refused before the lookup and the tests would fail for the wrong reason.
const std::string kSID = "5e55105e55105e55105e55105e55105e55105e55105e5510";
const std::string kPlease = "Please sign in.";
// Used for idle sign-outs alone; the other 401 answers in these tests carry kPlease, so the text
// tells the two apart.
const std::string kIdle = "You were signed out after a period of inactivity. Please sign in again.";

// A server over in-memory sessions and a clock the test moves.
struct Fixture {
  // The order of the members matters: the server holds pointers to the clock, the tokens and the
  // sessions, so it is declared after them and destroyed before them.
  core::ManualClock clock;
  auth::Tokens tokens{"test-secret", clock};
  MemorySessions sessions{clock};
  std::unique_ptr<Server> srv;
  Handler guarded;

  explicit Fixture(int64_t sessionHours = 0) {
    ServerDeps d;
    d.tokens = &tokens;
    d.sessions = &sessions;
    d.clock = &clock;
    // In minutes. A session is signed out a minute later than this: 31 minutes without activity
    // are still admitted.
    d.idleDefault = 30;
    d.sessionHours = sessionHours;
    srv = NewServer(std::move(d));
    // Runs only when the filter admits the request, so its body is proof of that.
    guarded = srv->requireAuth()([](Response& w, Request& r) {
      writeJSON(w, 200,
                "{\"user\":" + std::to_string(currentUser(r).ID) + ",\"session\":\"" +
                    currentSession(r).ID + "\"}");
    });
  }

  // User 7 ("anna", role user), changed by edit, with session kSID made at the
  // current time.
  User addUser(const std::function<void(User&)>& edit = nullptr) {
    User u;
    u.ID = 7;
    u.Username = "anna";
    u.Role = "user";
    if (edit) edit(u);
    sessions.PutUser(u);
    core::WallTime now = clock.Now();
    // Made and last seen now, expiring in 12 h: advancing the clock afterwards ages it in both
    // respects. Another call writes the same rows with the time of that call, which later tests
    // use to sign in again.
    sessions.PutSession({kSID, u.ID, now, now, now + 12h});
    return u;
  }

  std::string cookie(int64_t uid = 7, std::string sid = kSID,
                     std::string name = "tolvane_session") {
    // The token's 12 h run from this call, not from the making of the session. A test that moves
    // the clock first still sends a fresh token, so that only the row can be the cause of a
    // refusal.
    return name + "=" + *tokens.Issue(sid, uid, clock.Now() + 12h);
  }

  Response get(std::string target, RequestSpec::HeaderList h = {}) {
    return testing::Serve(guarded, RequestSpec{"GET", std::move(target), std::move(h)});
  }
};

RuntimeSettings settings(bool idleEnabled, int64_t idleMinutes) {
  RuntimeSettings s;
  s.idleEnabled = idleEnabled;
  s.idleMinutes = idleMinutes;
  return s;
}

std::string envelope401(const std::string& message) {
  return "{\"error\":{\"code\":\"UNAUTHENTICATED\",\"message\":\"" + message + "\"}}\n";
}

// The cookie cleared is the one the request's slot names, even when no cookie was sent. The header
// goes before the query: with ?slot=zzzz and the header tab2, tab2's cookie is cleared. A value
// that is not a slot counts as none, which leads to the default name.
TEST(RequireAuth, WithoutASessionClearsTheRequestsCookie) {
  Fixture f;
  std::string clearDefault = "tolvane_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  struct Case {
    std::string target;
    RequestSpec::HeaderList headers;
    std::string cleared;
  } cases[] = {
      {"/api/v1/x", {}, clearDefault},
      {"/api/v1/x",
       {{"X-Session-Slot", "tab1"}},
       "tolvane_session_tab1=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
      {"/api/v1/x?slot=k9k9k9k9",
       {},
       "tolvane_session_k9k9k9k9=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
      {"/api/v1/x?slot=zzzz",
       {{"X-Session-Slot", "tab2"}},
       "tolvane_session_tab2=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
      // Not slots: upper case, too short, too long, other characters.
      {"/api/v1/x", {{"X-Session-Slot", "TAB1"}}, clearDefault},
      {"/api/v1/x", {{"X-Session-Slot", "abc"}}, clearDefault},
      {"/api/v1/x", {{"X-Session-Slot", "abcdefghijklmnopq"}}, clearDefault},
      {"/api/v1/x", {{"X-Session-Slot", "tab-1"}}, clearDefault},
  };
  for (const auto& c : cases) {
    Response w = f.get(c.target, c.headers);
    EXPECT_EQ(w.Status(), 401) << c.target;
    EXPECT_EQ(w.Body(), envelope401(kPlease));
    // Exactly one cookie: clearing others as well would sign out the browser's other tabs.
    EXPECT_EQ(SetCookies(w), std::vector<std::string>{c.cleared}) << c.target;
  }
}

// An empty message means admitted. Of the refusals, the idle ones and the kiosk past its 30 days
// also delete the row; the others leave it in place.
TEST(RequireAuth, Refusals) {
  struct Case {
    const char* name;
    std::function<std::string(Fixture&)> setup;  // gives the Cookie header
    std::string message;
    bool rowRemains;
  } cases[] = {
      {"valid",
       [](Fixture& f) {
         f.addUser();
         return f.cookie();
       },
       "", true},
      {"garbage token",
       [](Fixture& f) {
         f.addUser();
         return std::string("tolvane_session=abc.def.ghi");
       },
       kPlease, true},
      {"token of another server",
       [](Fixture& f) {
         f.addUser();
         // Session, user and expiry are all good here, so the signature alone can be the reason.
         auth::Tokens other("other-secret", f.clock);
         return "tolvane_session=" + *other.Issue(kSID, 7, f.clock.Now() + 1h);
       },
       kPlease, true},
      {"no such session",
       [](Fixture& f) {
         f.addUser();
         // Of the right form, so it passes the check of the form and is refused for having no row.
         return f.cookie(7, std::string(48, 'a'));
       },
       kPlease, true},
      {"token names another user",
       [](Fixture& f) {
         f.addUser();
         // Bert exists and the token is properly signed. What refuses it is the comparison with
         // the row, which belongs to user 7; without it the token and the row would disagree on
         // who is asking.
         User bert;
         bert.ID = 8;
         bert.Username = "bert";
         bert.Role = "admin";
         f.sessions.PutUser(bert);
         return f.cookie(8);
       },
       kPlease, true},
      {"session expired",
       [](Fixture& f) {
         f.addUser();
         Session s = f.sessions.GetSession(kSID);
         // The token is still good for 12 h: the row's own expiry counts by itself.
         s.ExpiresAt = f.clock.Now() - 1s;
         f.sessions.PutSession(s);
         return f.cookie();
       },
       kPlease, true},
      {"user disabled",
       [](Fixture& f) {
         f.addUser([&](User& u) { u.Disabled = true; });
         return f.cookie();
       },
       kPlease, true},
      {"support access ended",
       [](Fixture& f) {
         f.addUser([&](User& u) { u.AccessUntil = f.clock.Now() - 1min; });
         return f.cookie();
       },
       kPlease, true},
      {"idle 31 minutes",
       [](Fixture& f) {
         f.addUser();
         // The limit of 30 minutes and the one minute on top, to the second: still admitted. The
         // next case goes one second further and is signed out.
         f.clock.Advance(31min);
         return f.cookie();
       },
       "", true},
      {"idle 31 minutes and a second",
       [](Fixture& f) {
         f.addUser();
         f.clock.Advance(31min + 1s);
         return f.cookie();
       },
       kIdle, false},
      {"own idle time of 5 minutes",
       [](Fixture& f) {
         f.addUser([&](User& u) { u.IdleMinutes = 5; });
         // The account's own 5 minutes take the place of the site's 30, and the same extra minute
         // applies: 5 + 1 = 6 minutes, passed by one second.
         f.clock.Advance(6min + 1s);
         return f.cookie();
       },
       kIdle, false},
      {"own idle switched off",
       [](Fixture& f) {
         f.addUser([&](User& u) { u.IdleEnabled = false; });
         // Long past every idle limit but within the session's 12 h, so nothing besides the idle
         // rule could refuse it.
         f.clock.Advance(5h);
         return f.cookie();
       },
       "", true},
      {"site idle switched off",
       [](Fixture& f) {
         f.addUser();
         f.srv->SetRuntimeSettings(settings(false, 30));
         f.clock.Advance(5h);
         return f.cookie();
       },
       "", true},
      {"own switch on against the site's",
       [](Fixture& f) {
         // The account's switch wins over the site's in both directions: off against on in an
         // earlier case, on against off here.
         f.addUser([&](User& u) { u.IdleEnabled = true; });
         f.srv->SetRuntimeSettings(settings(false, 0));  // 0 counts as 30
         f.clock.Advance(31min + 1s);
         return f.cookie();
       },
       kIdle, false},
      {"kiosk never idles",
       [](Fixture& f) {
         f.addUser([&](User& u) { u.IsKiosk = true; });
         // Stays under the 12 h of the session, which hold for a kiosk too.
         f.clock.Advance(11h);
         return f.cookie();
       },
       "", true},
      {"kiosk session older than 30 days",
       [](Fixture& f) {
         f.addUser([&](User& u) { u.IsKiosk = true; });
         f.clock.Advance(24h * 30 + 1s);
         // Renews the row by hand, so that neither idling nor expiry can refuse it. CreatedAt
         // stays as it was, 30 days and a second ago, and decides.
         Session s = f.sessions.GetSession(kSID);
         s.LastSeen = f.clock.Now() - 1min;  // renewed every day
         s.ExpiresAt = f.clock.Now() + 1h;
         f.sessions.PutSession(s);
         return f.cookie();
       },
       kPlease, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case: some cases delete the row, change the settings or move the
    // clock.
    Fixture f;
    std::string cookie = c.setup(f);
    Response w = f.get("/api/v1/x", {{"Cookie", cookie}});
    EXPECT_EQ(f.sessions.HasSession(kSID), c.rowRemains);
    if (c.message.empty()) {
      EXPECT_EQ(w.Status(), 200);
      EXPECT_EQ(w.Body(), "{\"user\":7,\"session\":\"" + kSID + "\"}\n");
      // Only a kiosk renews without the activity header.
      EXPECT_EQ(SetCookies(w).size(), f.sessions.GetUser(7).IsKiosk ? 1u : 0u);
      continue;
    }
    EXPECT_EQ(w.Status(), 401);
    EXPECT_EQ(w.Body(), envelope401(c.message));
    EXPECT_EQ(SetCookies(w), std::vector<std::string>{
                                 "tolvane_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"});
  }
}

// A token already verified on this thread is still held to the session row, its own
// expiry and the server's secret on every request.
TEST(RequireAuth, AVerifiedTokenMeetsEveryCheckAgain) {
  Fixture f;
  User u = f.addUser();
  // One token for all the steps, good for 1 h while the row lasts 12 h, so that the two can expire
  // separately.
  const std::string cookie = "tolvane_session=" + *f.tokens.Issue(kSID, 7, f.clock.Now() + 1h);
  auto status = [&](const Handler& h) {
    return testing::Serve(h, RequestSpec{"GET", "/api/v1/x", {{"Cookie", cookie}}}).Status();
  };
  // Another server over the same rows whose secret did not sign the token.
  auth::Tokens other("other-secret", f.clock);
  ServerDeps d;
  d.tokens = &other;
  d.sessions = &f.sessions;
  d.clock = &f.clock;
  std::unique_ptr<Server> otherSrv = NewServer(std::move(d));
  Handler otherGuarded =
      otherSrv->requireAuth()([](Response& w, Request&) { writeJSON(w, 200, "{}"); });

  // In the last step the row is made anew after the clock has moved, so the token's own expiry is
  // all that can refuse it.
  struct Step {
    const char* name;
    std::function<void()> change;
    const Handler* server;
    int want;
  } steps[] = {
      {"first", [] {}, &f.guarded, 200},
      {"again", [] {}, &f.guarded, 200},
      {"another server's secret", [] {}, &otherGuarded, 401},
      {"disabled", [&] { u.Disabled = true, f.sessions.PutUser(u); }, &f.guarded, 401},
      {"enabled", [&] { u.Disabled = false, f.sessions.PutUser(u); }, &f.guarded, 200},
      {"signed out", [&] { (void)f.sessions.DeleteSession(core::Context(), kSID); }, &f.guarded,
       401},
      {"signed in again", [&] { f.addUser(); }, &f.guarded, 200},
      {"token expired, session not", [&] { f.clock.Advance(1h + 1s), f.addUser(); }, &f.guarded,
       401},
  };
  // Each step goes on from what the one before left. The other server is asked after this thread
  // has verified the token twice: a result remembered without regard to the secret would show as a
  // 200.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(status(*s.server), s.want);
  }
}

TEST(RequireAuth, DatabaseFailureIsNotASignOut) {
  Fixture f;
  f.addUser();
  // This session was not verified before the failure, so there is nothing remembered that could
  // admit it.
  f.sessions.FailWith(kel::Err::Of(store::ConnError("connection refused")));
  Response w = f.get("/api/v1/x", {{"Cookie", f.cookie()}});
  EXPECT_EQ(w.Status(), 503);
  EXPECT_NE(w.Body().find("DATABASE_UNAVAILABLE"), std::string::npos);
  // A cleared cookie would turn a passing failure into a real sign-out.
  EXPECT_TRUE(SetCookies(w).empty());
}

// While the database does not answer, a session this server verified lately may still
// start the client and open the live channel, as the user it was; nothing else, and not
// for long.
TEST(RequireAuth, ARecentVerificationStartsThePageWhileTheDatabaseIsAway) {
  const std::string noDatabase =
      "{\"error\":{\"code\":\"DATABASE_UNAVAILABLE\",\"message\":\"The server cannot reach "
      "its database; live values return when it does\"}}\n";
  Fixture f;
  f.addUser();
  // Of the right form and with a valid row, but not read before the outage. It shows that a good
  // signature alone does not admit anybody.
  const std::string other = "0be55105e55105e55105e55105e55105e55105e55105e551";
  f.sessions.PutSession({other, 7, f.clock.Now(), f.clock.Now(), f.clock.Now() + 12h});
  const RequestSpec::HeaderList mine = {{"Cookie", f.cookie()}};
  const RequestSpec::HeaderList never = {{"Cookie", f.cookie(7, other)}};
  // The verification the next steps live on. It counts for 5 minutes: at 4 min 50 s the session is
  // still admitted, 15 s later, at 5 min 5 s, no longer.
  ASSERT_EQ(f.get("/api/v1/auth/me", mine).Status(), 200);
  f.sessions.FailWith(kel::Err::Of(store::ConnError("connection refused")));
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string target;
    const RequestSpec::HeaderList* cookie;
    int status;
    std::string body;  // empty: not checked
  };
  // The order carries the test. After AccountChanged the remembered session is gone; the read a
  // second later is answered but not kept, so the next outage gives 503. The read made 31 s on is
  // kept again, and the last step is admitted from it. All steps together take less than the idle
  // time, so idling plays no part.
  const std::vector<Step> steps = {
      {"who is signed in", [] {}, "/api/v1/auth/me", &mine, 200,
       "{\"user\":7,\"session\":\"" + kSID + "\"}\n"},
      {"the live channel", [] {}, "/ws", &mine, 200, ""},
      {"a route that needs the database", [] {}, "/api/v1/machines", &mine, 503, noDatabase},
      {"a session not verified lately", [] {}, "/api/v1/auth/me", &never, 503, noDatabase},
      {"still recent", [&] { f.clock.Advance(4min + 50s); }, "/ws", &mine, 200, ""},
      {"no longer recent", [&] { f.clock.Advance(15s); }, "/api/v1/auth/me", &mine, 503,
       noDatabase},
      // The database answers again: the next probe (about a second on) reads it.
      {"verified again",
       [&] {
         f.sessions.FailWith({});
         f.clock.Advance(1s);
       },
       "/api/v1/auth/me", &mine, 200, ""},
      {"remembered again", [&] { f.sessions.FailWith(kel::Err::Of(store::ConnError("down"))); },
       "/ws", &mine, 200, ""},
      {"an account change here", [&] { f.srv->AccountChanged(7); }, "/ws", &mine, 503, noDatabase},
      {"verified once more",
       [&] {
         f.sessions.FailWith({});
         f.clock.Advance(1s);
       },
       "/ws", &mine, 200, ""},
      // A read that may have begun before the change's transaction committed is not kept.
      {"not kept while the change settles",
       [&] { f.sessions.FailWith(kel::Err::Of(store::ConnError("down"))); }, "/ws", &mine, 503,
       noDatabase},
      {"verified once it settled",
       [&] {
         f.clock.Advance(31s);
         f.sessions.FailWith({});
       },
       "/ws", &mine, 200, ""},
      {"remembered once it settled",
       [&] { f.sessions.FailWith(kel::Err::Of(store::ConnError("down"))); }, "/ws", &mine, 200, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    Response w = f.get(s.target, *s.cookie);
    EXPECT_EQ(w.Status(), s.status) << w.Body();
    if (!s.body.empty()) {
      EXPECT_EQ(w.Body(), s.body);
    }
    EXPECT_TRUE(SetCookies(w).empty()) << "nothing is renewed or cleared without the database";
  }
}

// A database that hangs: a read that does not answer ends within the read's limit, and
// meanwhile no other request waits for it too.
TEST(RequireAuth, OnlyOneSessionReadWaitsForAHangingDatabase) {
  Fixture f;
  f.addUser();
  std::atomic<int> reads{0};
  // Runs inside each session read and holds it until the read's context ends. The 30 s are far
  // more than the 3 s allowed below, so an early answer proves that the read has a limit of its
  // own.
  f.sessions.OnRead([&](const core::Context& ctx) {
    ++reads;
    ctx.WaitFor(30s);
  });
  const RequestSpec::HeaderList mine = {{"Cookie", f.cookie()}};
  // Real time, since the fixture's clock stands still during the waits.
  const auto start = std::chrono::steady_clock::now();
  // Waits out the read's limit. From then on the database counts as away, and one request at a
  // time tries it.
  EXPECT_EQ(f.get("/api/v1/machines", mine).Status(), 503);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  std::atomic<int> answered{0};
  // Takes the one place for a read. The loop below waits until it hangs there (reads reaches 2);
  // sooner, one of the other requests could take the place and wait itself.
  std::thread prober([&] {
    if (f.get("/api/v1/machines", mine).Status() == 503) ++answered;
  });
  while (reads < 2) std::this_thread::sleep_for(1ms);
  const auto others = std::chrono::steady_clock::now();
  // Refused without a read of their own: all four together stay under half a second, and reads is
  // still 2 at the end.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.get("/api/v1/machines", mine).Status(), 503);
  EXPECT_LT(std::chrono::steady_clock::now() - others, 500ms) << "the others did not wait";
  // Before answered is checked: the count is final once the thread has ended.
  prober.join();
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(reads, 2);
}

// Ids of any other form than the server's own (48 lower-case hex characters) are
// refused before anything is asked of the database, even under a valid signature.
TEST(RequireAuth, OnlyTheServersOwnSessionIdsAreLookedUp) {
  // The cases with a NUL byte, upper case, a letter past f and a quote keep the length of 48, so a
  // check of the length alone would let them through.
  struct Case {
    const char* name;
    std::string id;
    int status;
  } cases[] = {
      {"the server's own form", kSID, 200},
      {"a NUL byte", kSID.substr(0, 20) + std::string(1, '\0') + kSID.substr(21), 401},
      {"47 characters", kSID.substr(1), 401},
      {"49 characters", kSID + "a", 401},
      {"upper case", "5E55105E55105E55105E55105E55105E55105E55105E5510", 401},
      {"not hex", "5e55105e55105e55105e55105e55105e55105e55105e551g", 401},
      {"a quote and a semicolon", kSID.substr(0, 46) + "';", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.addUser();
    // Every id, also the malformed ones, gets a row and a signed token. A 401 can then come from
    // the form alone, and the count of reads shows that it came before the lookup.
    f.sessions.PutSession({c.id, 7, f.clock.Now(), f.clock.Now(), f.clock.Now() + 12h});
    Response w = f.get("/api/v1/x", {{"Cookie", f.cookie(7, c.id)}});
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    EXPECT_EQ(f.sessions.reads, c.status == 200 ? 1 : 0);
  }
}

// However many sessions some accounts verify, an administrator who signs in afterwards
// is still remembered, and so admitted while the database is away.
TEST(RequireAuth, NoAccountCrowdsOutTheOthersFromTheMemory) {
  // Against the default limits of 4096 sessions in all and 8 for one account: 5000 sessions of one
  // account pass both, while 700 accounts with 7 each stay under their own limit and pass the
  // total with 4900.
  struct Case {
    const char* name;
    int accounts;
    int sessionsEach;
  } cases[] = {
      {"one operator signing in again and again", 1, 5000},
      {"many accounts, a few sessions each", 700, 7},
  };
  // Pads the number with zeros to 48 hex digits, which gives an id of the accepted form. The
  // buffer has one more place for the closing NUL.
  auto sid = [](int n) {
    char buf[49];
    std::snprintf(buf, sizeof buf, "%048x", n);
    return std::string(buf);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int n = 0;
    std::string first, last;
    for (int a = 0; a < c.accounts; ++a) {
      User u;
      // From 100 on, which leaves id 1 to the administrator below.
      u.ID = 100 + a;
      u.Username = "op" + std::to_string(a);
      u.Role = "user";
      f.sessions.PutUser(u);
      for (int i = 0; i < c.sessionsEach; ++i) {
        const std::string id = sid(++n);
        f.sessions.PutSession({id, u.ID, f.clock.Now(), f.clock.Now(), f.clock.Now() + 12h});
        const std::string cookie = f.cookie(u.ID, id);
        // Only a session verified by a request gets into the memory; the row alone would not put
        // it there. The clock stands still meanwhile, so sessions go because of the limits and not
        // because of their age.
        ASSERT_EQ(f.get("/api/v1/auth/me", {{"Cookie", cookie}}).Status(), 200);
        if (first.empty()) first = cookie;
        last = cookie;
      }
    }
    User admin;
    admin.ID = 1;
    admin.Username = "boss";
    admin.Role = "admin";
    f.sessions.PutUser(admin);
    f.sessions.PutSession({kSID, 1, f.clock.Now(), f.clock.Now(), f.clock.Now() + 12h});
    const RequestSpec::HeaderList boss = {{"Cookie", f.cookie(1)}};
    // Verified after the whole flood, at a moment when the memory is already full.
    ASSERT_EQ(f.get("/api/v1/auth/me", boss).Status(), 200);

    f.sessions.FailWith(kel::Err::Of(store::ConnError("connection refused")));
    EXPECT_EQ(f.get("/api/v1/auth/me", boss).Status(), 200) << "the administrator";
    EXPECT_EQ(f.get("/ws", boss).Status(), 200);
    EXPECT_EQ(f.get("/api/v1/auth/me", {{"Cookie", last}}).Status(), 200)
        << "the flood's newest session";
    // Gone for a different reason in each case: first because the account keeps its 8 newest, then
    // because 4900 sessions exceed the total and the least lately verified go first.
    EXPECT_EQ(f.get("/api/v1/auth/me", {{"Cookie", first}}).Status(), 503)
        << "the flood's oldest session";
  }
}

// A sign-out while the database is away: refused at once (and so is the rest of its
// family), deleted when the database answers again, and refused after that too.
TEST(SignOut, HoldsWhileTheDatabaseIsAway) {
  Fixture f;
  f.addUser();
  const std::string tab = "7ab55105e55105e55105e55105e55105e55105e55105e551";
  Session child{tab, 7, f.clock.Now(), f.clock.Now(), f.clock.Now() + 12h};
  // Makes the tab's session a member of kSID's family, which is how a sign-out of kSID reaches it.
  child.ParentID = kSID;
  f.sessions.PutSession(child);
  const RequestSpec::HeaderList mine = {{"Cookie", f.cookie()}};
  const RequestSpec::HeaderList tabs = {{"Cookie", f.cookie(7, tab)}};
  // Both sessions are verified before the outage. Otherwise the refusals below would be 503 for
  // want of a remembered session and would say nothing of the sign-out.
  ASSERT_EQ(f.get("/api/v1/auth/me", mine).Status(), 200);
  ASSERT_EQ(f.get("/api/v1/auth/me", tabs).Status(), 200);
  f.sessions.FailWith(kel::Err::Of(store::ConnError("connection refused")));
  ASSERT_EQ(f.get("/ws", mine).Status(), 200) << "remembered";

  std::optional<Server::SignedOut> out = f.srv->signOut(
      core::Context(),
      f.srv->sessionUser(testing::MakeRequest({"POST", "/api/v1/auth/logout", mine})));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->userID, 7);
  // With the database away the rest of the family is not known, so only the session itself is
  // reported. The tab is refused all the same, through its parent's id.
  EXPECT_EQ(out->sessions, std::vector<std::string>{kSID});
  for (const auto* who : {&mine, &tabs}) {
    // The two paths that a remembered session may open during an outage, so a 401 here means that
    // the sign-out goes before the memory.
    for (const char* path : {"/api/v1/auth/me", "/ws"}) {
      Response w = f.get(path, *who);
      EXPECT_EQ(w.Status(), 401) << path;
      EXPECT_EQ(w.Body(), envelope401(kPlease));
    }
  }
  EXPECT_TRUE(f.sessions.HasSession(kSID)) << "not deleted while the database is away";

  // The row is still there and can be read again; what refuses the request is the sign-out kept by
  // the server.
  f.sessions.FailWith({});
  EXPECT_EQ(f.get("/api/v1/auth/me", mine).Status(), 401) << "the database back, not yet told";
  // The next try of the deletion.
  for (int i = 0; i < 500 && f.sessions.HasSession(kSID); ++i) {
    // The deletion is tried again beside the test: the clock's 2 s make a try due, and the sleep
    // gives it real time to run. After 500 rounds, about 2.5 s, the loop gives up and the checks
    // below fail.
    f.clock.Advance(2s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(f.sessions.HasSession(kSID));
  EXPECT_FALSE(f.sessions.HasSession(tab)) << "the whole family";
  // One sign-out removed both rows, and it was not repeated after it had succeeded.
  EXPECT_EQ(f.sessions.signOuts, 1);
  // By now both rows are gone, so the refusal no longer depends on anything the server remembers.
  f.clock.Advance(1min);
  EXPECT_EQ(f.get("/api/v1/auth/me", mine).Status(), 401);
  EXPECT_EQ(f.get("/api/v1/auth/me", tabs).Status(), 401);
}

// A database that answers "no such session" is back: the reads stop queueing behind one
// another at once, not only after some session is found.
TEST(RequireAuth, AnUnknownSessionEndsTheOutage) {
  Fixture f;
  f.addUser();
  const RequestSpec::HeaderList mine = {{"Cookie", f.cookie()}};
  ASSERT_EQ(f.get("/api/v1/auth/me", mine).Status(), 200);
  f.sessions.FailWith(kel::Err::Of(store::ConnError("connection refused")));
  // This failed read is what makes the server take the database for away.
  ASSERT_EQ(f.get("/api/v1/x", mine).Status(), 503);
  f.sessions.FailWith({});
  // Of the right form but without a row, so the question does reach the database and gets a real
  // answer.
  const RequestSpec::HeaderList gone = {
      {"Cookie", f.cookie(7, "0be55105e55105e55105e55105e55105e55105e55105e551")}};
  ASSERT_EQ(f.get("/api/v1/x", gone).Status(), 401);
  // One read slow to answer; another request meanwhile still reads for itself.
  std::atomic<int> reads{0};
  std::atomic<bool> release{false};
  // Holds the first read until release is set, for about 2 s at most, so that a failing test ends
  // instead of hanging.
  f.sessions.OnRead([&](const core::Context&) {
    // Counts and compares in one atomic step: of two reads at the same time exactly one is the
    // slow one.
    if (reads++ > 0) return;
    for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(1ms);
  });
  std::thread slow([&] { EXPECT_EQ(f.get("/api/v1/x", mine).Status(), 200); });
  while (reads < 1) std::this_thread::sleep_for(1ms);
  // Sent while the slow read is held. If the outage still counted, this request would be refused
  // without a read, as the others are behind a hanging database.
  Response w = f.get("/api/v1/x", mine);
  // Before the join, which would otherwise wait until the held read gives up by itself.
  release = true;
  slow.join();
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(reads, 2);
}

// A renewal needs two things: a last sight long enough ago (16 s suffice, 10 s do not) and the
// activity header with exactly "1". A kiosk, which has nobody to be active, needs the first alone.
TEST(RequireAuth, RenewsOnActivity) {
  struct Case {
    const char* name;
    std::chrono::seconds since;
    std::string activity;  // "" for no header
    bool kiosk;
    bool renewed;
  } cases[] = {
      {"16 s with activity", 16s, "1", false, true},
      {"16 s, activity true", 16s, "true", false, false},
      {"16 s, background refresh", 16s, "", false, false},
      {"10 s with activity", 10s, "1", false, false},
      {"kiosk without activity", 16s, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.addUser([&](User& u) { u.IsKiosk = c.kiosk; });
    f.clock.Advance(c.since);
    RequestSpec::HeaderList h{{"Cookie", f.cookie()}, {"X-Session-Slot", "tab1"}};
    // The slot header makes the server look for the slot's cookie, so the token goes under that
    // name, in place of the default one set above.
    h[0].second = f.cookie(7, kSID, "tolvane_session_tab1");
    if (!c.activity.empty()) h.emplace_back("X-User-Activity", c.activity);
    Response w = f.get("/api/v1/x", h);
    ASSERT_EQ(w.Status(), 200);
    std::vector<std::string> set = SetCookies(w);
    EXPECT_EQ(f.sessions.touches, c.renewed ? 1 : 0);
    if (!c.renewed) {
      EXPECT_TRUE(set.empty());
      continue;
    }
    // The slot's cookie alone is renewed, unlike at sign-in, where the default cookie is set
    // beside it.
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].rfind("tolvane_session_tab1=", 0), 0u) << set[0];
    Session s = f.sessions.GetSession(kSID);
    EXPECT_EQ(s.LastSeen, f.clock.Now());
    // Counted from the time of the request, not added to the old expiry, which was 16 s earlier.
    EXPECT_EQ(s.ExpiresAt, f.clock.Now() + 12h);
  }
}

// The touch is made only when the row just read says it is due, and a cookie follows
// only a touch made.
TEST(RequireAuth, TouchesOnlyWhereTheRowSaysATouchIsDue) {
  // One session through all the steps, so touches is a running total. The first touch comes 20 s
  // after the sign-in and sets the last sight anew; 1 s and 2 s later none is due, and 22 s later
  // the next one is made.
  Fixture f;
  f.addUser();
  struct Step {
    const char* name;
    std::chrono::seconds advance;
    bool activity;
    bool becomeKiosk;
    int touches;  // so far
    bool renewed;
  } steps[] = {
      {"first read", 0s, false, false, 0, false},
      {"background refresh", 20s, false, false, 0, false},
      {"activity, seen 20 s ago", 0s, true, false, 1, true},
      {"activity, seen a second ago", 1s, true, false, 1, false},
      {"activity, seen two seconds ago", 1s, true, false, 1, false},
      {"now a kiosk, without activity", 20s, false, true, 2, true},
      {"a kiosk seen just now", 0s, false, false, 2, false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.becomeKiosk) {
      // Changes the account and leaves the session row alone, so the time of the last sight still
      // comes from the earlier touch.
      User u = f.sessions.GetUser(7);
      u.IsKiosk = true;
      f.sessions.PutUser(u);
    }
    f.clock.Advance(st.advance);
    RequestSpec::HeaderList h{{"Cookie", f.cookie()}};
    if (st.activity) h.emplace_back("X-User-Activity", "1");
    Response w = f.get("/api/v1/x", h);
    ASSERT_EQ(w.Status(), 200);
    EXPECT_EQ(f.sessions.touches, st.touches);
    EXPECT_EQ(SetCookies(w).size(), st.renewed ? 1u : 0u);
  }
}

// The paths are compared whole, with or without /api/v1: /auth/me passes, while /api/v1/auth/me/x
// does not, though it begins with an allowed one.
TEST(RequireAuth, MustChangePasswordGate) {
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/api/v1/auth/me", true},
      {"/api/v1/auth/logout", true},
      {"/api/v1/auth/change-password", true},
      {"/auth/me", true},
      {"/api/v1/auth/me/x", false},
      {"/api/v1/admin/users", false},
      {"/ws", false},
      {"/api/v1/auth/profile", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.addUser([&](User& u) { u.MustChangePassword = true; });
    Response w = f.get(c.path, {{"Cookie", f.cookie()}});
    // 403 and not 401: the session is good, and a client that took it for a sign-out could not
    // reach the password change.
    EXPECT_EQ(w.Status(), c.allowed ? 200 : 403) << c.path;
    if (!c.allowed) {
      EXPECT_EQ(w.Body(),
                "{\"error\":{\"code\":\"PASSWORD_CHANGE_REQUIRED\",\"message\":\"Change your "
                "password to continue.\"}}\n");
    }
  }
}

// Hours of 0 or less give the default of 12 (43200 s), while 48 give 172800 s. The clock starts at
// midnight on 1 January 2026, which yields the fixed Expires texts. With a slot two cookies are
// set, the slot's first and then the default.
TEST(NewSession, RowAndCookies) {
  struct Case {
    int64_t hours;
    std::string slot;
    bool tls;
    std::vector<std::string> names;
    int64_t maxAge;
    std::string expires;
  } cases[] = {
      {0, "", false, {"tolvane_session"}, 43200, "Thu, 01 Jan 2026 12:00:00 GMT"},
      {-3,
       "tab1",
       true,
       {"tolvane_session_tab1", "tolvane_session"},
       43200,
       "Thu, 01 Jan 2026 12:00:00 GMT"},
      {48, "", false, {"tolvane_session"}, 172800, "Sat, 03 Jan 2026 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    Fixture f(c.hours);
    User u = f.addUser();
    RequestSpec spec{"POST", "/api/v1/auth/login"};
    if (!c.slot.empty()) spec.headers.emplace_back("X-Session-Slot", c.slot);
    spec.tls = c.tls;
    spec.remoteAddr = "[fd00::7]:51000";
    Request r = testing::MakeRequest(spec);
    Response w;
    ASSERT_FALSE(f.srv->newSession(w, r, u));
    EXPECT_EQ(f.sessions.SessionCount(), 2u);  // the fixture's and the new one
    std::vector<std::string> set = SetCookies(w);
    ASSERT_EQ(set.size(), c.names.size());
    std::string sid;
    for (size_t i = 0; i < set.size(); ++i) {
      const std::string& ck = set[i];
      ASSERT_EQ(ck.rfind(c.names[i] + "=", 0), 0u) << ck;
      size_t semi = ck.find(';');
      // What stands between the equals sign and the first semicolon. For "tolvane_session=abc;
      // ..." the name has 15 characters, so the token begins at 16; the semicolon is at 19 and 19
      // - 15 - 1 gives 3.
      std::string token = ck.substr(c.names[i].size() + 1, semi - c.names[i].size() - 1);
      std::string tail = "; Path=/; Expires=" + c.expires +
                         "; Max-Age=" + std::to_string(c.maxAge) + "; HttpOnly" +
                         (c.tls ? "; Secure" : "") + "; SameSite=Strict";
      // Compared as a whole, so the order of the attributes counts too, and Secure appears just
      // for requests that came over TLS.
      EXPECT_EQ(ck.substr(semi), tail);
      Result<auth::SessionToken> tok = f.tokens.Parse(token);
      ASSERT_TRUE(tok);
      EXPECT_EQ(tok->UserID, 7);
      EXPECT_EQ(tok->SessionID.size(), 48u);
      // A sign-in makes a session of its own even when the user already has one.
      EXPECT_NE(tok->SessionID, kSID);
      if (i == 0) sid = tok->SessionID;
      EXPECT_EQ(tok->SessionID, sid) << "one session behind both cookies";
    }
    Session s = f.sessions.GetSession(sid);
    EXPECT_EQ(s.UserID, 7);
    // The row and the cookie end at the same moment, so neither outlives the other.
    EXPECT_EQ(s.ExpiresAt, f.clock.Now() + std::chrono::seconds(c.maxAge));
  }
}

TEST(Identity, OpenRoutesAndThePrincipal) {
  // Nothing put an identity in this request, as on a route without the filter. The accessors then
  // give empty values, and an empty role is not an administrator's.
  Request open = testing::MakeRequest({"GET", "/api/v1/health"});
  EXPECT_EQ(currentUser(open).ID, 0);
  EXPECT_EQ(currentUser(open).Role, "");
  EXPECT_EQ(currentSession(open).ID, "");
  EXPECT_FALSE(writer(open).Admin);

  Request r = testing::MakeRequest({"GET", "/x"});
  User root;
  root.ID = 3;
  root.Username = "root";
  root.Role = "admin";
  // Each With call returns a new context built on the one given, so the result must be stored back
  // in the request. Both values stay readable through it: the identity and the mark that becomes
  // Remote.
  r.ctx = WithViaRelay(WithIdentity(r.ctx, root, {}));
  WritePrincipal p = writer(r);
  EXPECT_EQ(p.ID, 3);
  EXPECT_EQ(p.Username, "root");
  EXPECT_TRUE(p.Admin);
  EXPECT_EQ(p.Role, "admin");
  // A signed-in user is not the system, whatever the role.
  EXPECT_FALSE(p.System);
  EXPECT_TRUE(p.Remote);
}

}  // namespace
}  // namespace kel::api
