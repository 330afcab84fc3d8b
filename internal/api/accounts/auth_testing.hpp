// Test fixture of the sign-in tests: a fresh database, the API server with the account
// routes over the store-backed sessions, requests served straight through the router
// (no sockets), and a small cookie jar per browser.
#pragma once

#include <argon2.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <string>

#include "internal/api/accounts/auth.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/session_store.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/auth/encoding.hpp"
#include "internal/auth/totp.hpp"
#include "internal/core/random.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/secretbox/secretbox.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/totp.hpp"
#include "internal/store/users.hpp"

namespace kel::api::testing {

// One browser: its cookies and its address.
struct Browser {
  std::map<std::string, std::string> cookies;
  std::string remote = "127.0.0.1:50000";
  std::string slot;  // sent as X-Session-Slot when set
  bool tls = false;

  // Takes the Set-Cookie headers of an answer (Max-Age=0 removes).
  void Take(const Response& w) {
    for (const std::string& c : SetCookies(w)) {
      std::string nv = c.substr(0, c.find(';'));
      std::string name = nv.substr(0, nv.find('='));
      std::string value = nv.substr(nv.find('=') + 1);
      if (c.find("Max-Age=0") != std::string::npos || value.empty())
        cookies.erase(name);
      else
        cookies[name] = value;
    }
  }
  std::string CookieHeader() const {
    std::string h;
    for (const auto& [n, v] : cookies) h += (h.empty() ? "" : "; ") + n + "=" + v;
    return h;
  }
};

class AuthSite : public pgtest::DBTest {
 protected:
  // Real time at the start, so the database's now() and the server's clock agree; tests
  // move the clock forward.
  core::ManualClock clock{
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  auth::Tokens tokens{"test-server-secret", clock};
  auth::PasswordHasher hasher;
  store::TOTPBox totpBox{"test-server-secret"};
  secretbox::Box dirBox =
      secretbox::Box::New("test-server-secret", secretbox::kPurposeDirectorySettings);
  std::unique_ptr<StoreSessions> sessions;
  std::unique_ptr<Server> srv;
  std::unique_ptr<Accounts> accounts;
  Handler root;
  std::vector<int64_t> released;
  std::vector<std::string> closed;
  Browser browser;

  void SetUp() override {
    pgtest::DBTest::SetUp();
    if (HasFatalFailure()) return;
    sessions = std::make_unique<StoreSessions>(pool());
    ServerDeps d;
    d.tokens = &tokens;
    d.sessions = sessions.get();
    d.clock = &clock;
    d.idleDefault = 30;
    d.site = "Riverside";
    d.limits = {1e6, 1e6};
    editServer(d);
    srv = NewServer(std::move(d));
    AccountDeps a;
    a.db = &pool();
    a.hasher = &hasher;
    a.totp = &totpBox;
    a.directoryBox = &dirBox;
    a.site = "Riverside";
    a.releaseUser = [this](const core::Context&, int64_t id) { released.push_back(id); };
    a.closeSession = [this](std::string_view id) { closed.emplace_back(id); };
    a.directoryTimeout = std::chrono::seconds(2);
    editDeps(a);
    accounts = std::make_unique<Accounts>(*srv, std::move(a));
    Handler tree = srv->Routes(nullptr, makeHooks());
    // Requests the remote-access tunnel would have marked carry X-Test-Relay here.
    root = [tree](Response& w, Request& r) {
      if (r.header.Has("X-Test-Relay")) r.ctx = WithViaRelay(r.ctx);
      tree(w, r);
    };
  }
  virtual void editDeps(AccountDeps&) {}
  virtual void editServer(ServerDeps&) {}
  virtual RouteHooks makeHooks() {
    RouteHooks hooks;
    hooks.open = [this](Router& r) { accounts->OpenRoutes(r); };
    hooks.signedIn = [this](Router& r) { accounts->SignedInRoutes(r); };
    hooks.admin = [this](Router& r) { accounts->AdminRoutes(r); };
    return hooks;
  }

  // A request from b; its answer's cookies go into b.
  Response call(Browser& b, std::string method, std::string path, std::string body = {},
                RequestSpec::HeaderList extra = {}) {
    RequestSpec s{method, "/api/v1" + path};
    if (method != "GET") s.headers.push_back({"X-Requested-With", "test"});
    if (!body.empty()) s.headers.push_back({"Content-Type", "application/json"});
    if (!b.cookies.empty()) s.headers.push_back({"Cookie", b.CookieHeader()});
    if (!b.slot.empty()) s.headers.push_back({"X-Session-Slot", b.slot});
    for (auto& h : extra) s.headers.push_back(h);
    s.body = std::move(body);
    s.remoteAddr = b.remote;
    s.tls = b.tls;
    Response w = Serve(root, s);
    b.Take(w);
    return w;
  }
  Response call(std::string method, std::string path, std::string body = {},
                RequestSpec::HeaderList extra = {}) {
    return call(browser, std::move(method), std::move(path), std::move(body), std::move(extra));
  }

  // A real argon2id hash at the least cost (8 KiB, one pass): the server checks a stored
  // hash with the parameters it names, and the server's own 64 MiB and three passes were
  // most of the CPU time of the tests that sign in.
  static std::string quickHash(std::string_view password) {
    unsigned char salt[16];
    core::RandomBytes(salt, sizeof salt);
    char out[128];
    const int rc = argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt,
                                         sizeof salt, 32, out, sizeof out);
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    return out;
  }

  // An account with a real password hash; its id.
  int64_t makeUser(std::string_view name, std::string_view password, std::string_view role = "user",
                   std::string_view email = "") {
    store::UserInput in;
    in.Username = name;
    in.DisplayName = std::string(name) + " display";
    in.PasswordHash = quickHash(password);
    in.Role = role;
    in.Email = email;
    auto u = store::CreateUser(ctx, pool(), in);
    EXPECT_TRUE(u) << u.err().Text();
    return u ? u->ID : 0;
  }
  void exec(std::string_view sql, const store::Args& args = {}) {
    auto r = pool().Exec(ctx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.err().Text();
  }
  template <class T>
  T scalar(std::string_view sql, const store::Args& args = {}) {
    T v{};
    kel::Err e = pool().QueryRow(ctx, sql, args).Scan(v);
    EXPECT_FALSE(e) << sql << ": " << e.Text();
    return v;
  }

  static std::string login(std::string_view user, std::string_view password,
                           std::string_view code = {}) {
    std::string body = "{\"username\":" + json(user) + ",\"password\":" + json(password);
    if (!code.empty()) body += ",\"code\":" + json(code);
    return body + "}";
  }
  static std::string json(std::string_view s) {
    return boost::json::serialize(boost::json::value(boost::json::string_view(s.data(), s.size())));
  }
  static boost::json::value body(const Response& w) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(w.Body(), ec);
    return ec ? boost::json::value() : v;
  }
  static std::string code(const Response& w) {
    boost::json::value v = body(w);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.at("error").at("code").as_string());
  }
  static std::string message(const Response& w) {
    boost::json::value v = body(w);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.at("error").at("message").as_string());
  }
  static std::string field(const Response& w) {
    boost::json::value v = body(w);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    const auto& e = v.at("error").as_object();
    return e.contains("field") ? std::string(e.at("field").as_string()) : "";
  }

  // The code of the authenticator app at the clock's time plus offset steps.
  std::string totpCode(std::string_view secret, int offset = 0) {
    auto key = auth::detail::Base32Decode(secret);
    EXPECT_TRUE(key);
    return auth::detail::TOTPCode(key ? *key : "", auth::TOTPStep(clock.Now()) + offset, 6);
  }

  int64_t auditCount(std::string_view action, std::string_view extra = "true") {
    return scalar<int64_t>(
        std::string("SELECT count(*) FROM audit_log WHERE action = $1 AND ") + std::string(extra),
        {action});
  }
};

}  // namespace kel::api::testing
