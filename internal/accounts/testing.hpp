// Fixture of the account changes' tests: a migrated database, and a session gate that
// records what each change asked of it and whether the change was committed by then.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/core.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/users.hpp"

namespace kel::accounts::testing {

// Each call as a line: "end <id> <keep>" inside the change's transaction (its sessions
// deleted there, as the server does), and after it "narrowed <id>", "cutoff <id>
// <kept>" and "unlocked <id>", each with the number of audit rows another connection
// saw then ("@<n>"), which shows whether the change had been committed.
class RecordingGate final : public SessionGate {
 public:
  explicit RecordingGate(store::Q& pool) : pool_(pool) {}
  kel::Err EndSessions(const core::Context& ctx, store::Q& q, int64_t userID,
                       std::string_view keepID) override {
    calls.push_back(fmt::format("end {} {}", userID, keepID));
    return store::DeleteUserSessions(ctx, q, userID, keepID);
  }
  void Narrowed(int64_t userID) override { after(fmt::format("narrowed {}", userID)); }
  void CutOff(const core::Context&, int64_t userID, std::string_view keptID) override {
    after(fmt::format("cutoff {} {}", userID, keptID));
  }
  void Unlocked(int64_t userID) override { after(fmt::format("unlocked {}", userID)); }

  std::vector<std::string> calls;

 private:
  void after(std::string call) {
    int64_t n = -1;
    (void)pool_.QueryRow(core::Context(), "SELECT count(*) FROM audit_log").Scan(n);
    calls.push_back(fmt::format("{} @{}", call, n));
  }
  store::Q& pool_;
};

class AccountsTest : public pgtest::DBTest {
 protected:
  void SetUp() override {
    pgtest::DBTest::SetUp();
    if (HasFatalFailure()) return;
    gate = std::make_unique<RecordingGate>(pool());
  }
  Env env() {
    return Env{.db = pool(),
               .hasher = hasher,
               .clock = clock,
               .gate = *gate,
               .rechecks = rechecks,
               .usersChanged = [this](const core::Context&) { ++reloads; }};
  }
  // An account whose password is never right (the hash is no hash); its id.
  int64_t makeUser(std::string_view name, std::string_view role = "user") {
    Result<store::User> u = store::CreateUser(
        ctx, pool(),
        {.Username = std::string(name), .PasswordHash = "-", .Role = std::string(role)});
    EXPECT_TRUE(u) << name << ": " << u.err().Text();
    return u ? u->ID : 0;
  }
  // Runs a statement the test needs to set the scene.
  void exec(std::string_view sql, const store::Args& args = {}) {
    EXPECT_TRUE(pool().Exec(ctx, sql, args)) << sql;
  }
  int64_t count(std::string_view sql, const store::Args& args = {}) {
    int64_t n = -1;
    EXPECT_FALSE(pool().QueryRow(ctx, sql, args).Scan(n)) << sql;
    return n;
  }
  int64_t auditRows() { return count("SELECT count(*) FROM audit_log"); }
  // The code of a refusal, its field after a colon; "locked" for a throttle's.
  static std::string refusal(const kel::Err& e) {
    if (!e) return "";
    if (const auto* c = kel::As<core::Error>(e))
      return c->Field.empty() ? c->Code : c->Code + ":" + c->Field;
    if (const auto* c = kel::As<store::Conflict>(e))
      return c->Field.empty() ? c->Code : c->Code + ":" + c->Field;
    if (kel::As<Locked>(e)) return "locked";
    if (kel::Is(e, store::NotFound())) return "not found";
    return "other: " + e.Text();
  }
  template <class T>
  static std::string refusal(const Result<T>& r) {
    return r ? "" : refusal(r.err());
  }

  core::ManualClock clock{
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  auth::PasswordHasher hasher;
  auth::Throttle rechecks{3, std::chrono::minutes(15), clock};
  std::unique_ptr<RecordingGate> gate;
  int reloads = 0;
};

}  // namespace kel::accounts::testing
