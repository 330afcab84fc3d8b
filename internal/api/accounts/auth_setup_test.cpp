// The first administrator: only from the server PC itself, only once (also when two
// set-ups race), with the account rules, and signed in at once.
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/accounts/auth_testing.hpp"

namespace kel::api {
namespace {

// Exercises the first set-up from an empty user table, with no account made beforehand. The tests
// follow the order of the refusals a caller can meet: wrong place, set-up already done, bad name
// or password, and losing a race. After the refused attempts they count the users, so that an
// error answer which still left an account behind would be caught.
class FirstSetUp : public testing::AuthSite {};
using testing::Browser;

TEST_F(FirstSetUp, OnlyTheServerPCCreatesTheFirstAdministrator) {
  Response st = call("GET", "/setup/status");
  EXPECT_EQ(st.Body(), "{\"needsAdmin\":true,\"mode\":\"local\"}\n");

  // Private and link-local addresses are refused like any other remote one; being on the same
  // network is not enough.
  for (const char* remote : {"192.168.1.20:51000", "[fe80::1]:51000", "10.0.0.1:1"}) {
    Browser far;
    far.remote = remote;
    Response w = call(far, "POST", "/setup/admin", login("admin", "correct horse battery"));
    EXPECT_EQ(w.Status(), 403) << remote;
    EXPECT_EQ(message(w),
              "Create the first administrator on the Kelvanor PC itself: open "
              "http://localhost:8080 there.");
  }
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users"), 0);

  Browser local;
  local.remote = "[::1]:50000";
  // The IPv6 loopback counts as the server PC, and the spaces around the name are trimmed before
  // it is stored.
  Response w = call(local, "POST", "/setup/admin", login(" admin ", "correct horse battery"));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  auto u = body(w).at("user");
  EXPECT_EQ(u.at("username").as_string(), "admin");
  EXPECT_EQ(u.at("role").as_string(), "admin");
  EXPECT_FALSE(u.as_object().contains("passwordHash"));
  EXPECT_EQ(local.cookies.count("tolvane_session"), 1u) << "signed in at once";
  EXPECT_EQ(auditCount("create",
                       "entity = 'user' AND details->>'firstRun' = 'true' AND "
                       "details->>'role' = 'admin'"),
            1);
  EXPECT_EQ(call(local, "GET", "/auth/me").Status(), 200);

  EXPECT_EQ(call("GET", "/setup/status").Body(), "{\"needsAdmin\":false,\"mode\":\"local\"}\n");
  Response again = call("POST", "/setup/admin", login("second", "correct horse battery"));
  EXPECT_EQ(again.Status(), 409);
  EXPECT_EQ(code(again), "SETUP_DONE");
  EXPECT_EQ(message(again), "The admin account already exists. Please sign in.");
}

TEST_F(FirstSetUp, AccountRulesAreChecked) {
  struct Case {
    std::string user, password, field, message;
  } cases[] = {
      {"ab", "correct horse battery", "username",
       "3–32 characters: letters, numbers, . _ or -, no spaces"},
      {"has space", "correct horse battery", "username",
       "3–32 characters: letters, numbers, . _ or -, no spaces"},
      {std::string(33, 'a'), "correct horse battery", "username",
       "3–32 characters: letters, numbers, . _ or -, no spaces"},
      {"admin", "short", "password", "At least 10 characters"},
      {"admin", std::string(257, 'x'), "password", "At most 256 characters"},
      {"administrator", " Administrator ", "password", "The password must not be the username"},
  };
  for (const Case& c : cases) {
    Response w = call("POST", "/setup/admin", login(c.user, c.password));
    EXPECT_EQ(w.Status(), 422) << c.user;
    EXPECT_EQ(field(w), c.field) << c.user;
    EXPECT_EQ(body(w).at("error").at("details").at(0).at("message").as_string(), c.message);
  }
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users"), 0);
}

TEST_F(FirstSetUp, TwoRacingSetUpsMakeOneAdministrator) {
  // Each thread has its own browser and answer, because call() writes the cookies into the browser
  // it is given.
  Browser a, b;
  Response wa, wb;
  std::thread ta(
      [&] { wa = call(a, "POST", "/setup/admin", login("first", "correct horse battery")); });
  std::thread tb(
      [&] { wb = call(b, "POST", "/setup/admin", login("other", "correct horse battery")); });
  // Both answers may be read only after the joins.
  ta.join();
  tb.join();
  // Either request may win, so the statuses are compared without regard to order.
  std::multiset<int> statuses{wa.Status(), wb.Status()};
  EXPECT_EQ(statuses, (std::multiset<int>{201, 409})) << wa.Body() << wb.Body();
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM users"), 1);
}

}  // namespace
}  // namespace kel::api
