// A migrated database for the page service's tests, with the few statements they all
// need: an administrator of a given name, a statement that must pass, one value read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "internal/pgtest/pgtest.hpp"
#include "internal/store/db.hpp"

namespace kel::pages::testing {

class PagesDB : public pgtest::DBTest {
 protected:
  int64_t makeUser(std::string_view name) {
    int64_t id = 0;
    kel::Err e = pool()
                     .QueryRow(ctx,
                               "INSERT INTO users (username, password_hash, role) "
                               "VALUES ($1, 'x', 'admin') RETURNING id",
                               {name})
                     .Scan(id);
    EXPECT_FALSE(e) << e.Text();
    return id;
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
};

}  // namespace kel::pages::testing
