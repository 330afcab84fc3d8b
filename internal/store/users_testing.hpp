// Test fixture of the account-security tests: a fresh database, raw SQL helpers for
// setting up and inspecting rows, and a quick way to make accounts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/pgtest/pgtest.hpp"
#include "internal/store/users.hpp"

namespace kel::store::testing {

class AccountDB : public pgtest::DBTest {
 protected:
  void exec(std::string_view sql, const Args& args = {}) { exec(pool(), sql, args); }
  void exec(Q& q, std::string_view sql, const Args& args = {}) {
    auto r = q.Exec(ctx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.err().Text();
  }
  template <class T>
  T scalar(std::string_view sql, const Args& args = {}) {
    return scalar<T>(pool(), sql, args);
  }
  template <class T>
  T scalar(Q& q, std::string_view sql, const Args& args = {}) {
    T v{};
    kel::Err e = q.QueryRow(ctx, sql, args).Scan(v);
    EXPECT_FALSE(e) << sql << ": " << e.Text();
    return v;
  }
  // An account with a placeholder hash; its id.
  int64_t makeUser(std::string_view name, std::string_view role = "user",
                   std::string_view email = "") {
    UserInput in;
    in.Username = name;
    in.DisplayName = std::string(name) + " display";
    in.PasswordHash = "$argon2id$placeholder";
    in.Role = role;
    in.Email = email;
    auto u = CreateUser(ctx, pool(), in);
    EXPECT_TRUE(u) << name << ": " << u.err().Text();
    return u ? u->ID : 0;
  }
};

}  // namespace kel::store::testing
