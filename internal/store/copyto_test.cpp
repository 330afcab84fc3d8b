#include <gtest/gtest.h>

#include "internal/pgtest/pgtest.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::store {
namespace {

class CopyToDB : public pgtest::DBTest {
 protected:
  // Runs sql in a transaction of its own; the text it streamed and its result.
  std::pair<std::string, Result<int64_t>> copy(std::string_view sql, size_t failAfter = 0) {
    std::string out;
    size_t chunks = 0;
    Result<int64_t> n = kel::Err::New("not run");
    kel::Err e = InTx(ctx, pool(), [&](Tx& tx) {
      n = tx.CopyTo(ctx, sql, [&](std::string_view chunk) -> kel::Err {
        if (failAfter && ++chunks >= failAfter) return kel::Err::New("disk full");
        out.append(chunk);
        return {};
      });
      return n.err();
    });
    (void)e;
    return {out, n};
  }
};

TEST_F(CopyToDB, StreamsTheServersOutput) {
  auto [csv, n] = copy(
      "COPY (SELECT i, CASE WHEN i = 2 THEN NULL ELSE 'a,' || i END AS t FROM "
      "generate_series(1, 3) i ORDER BY i) TO STDOUT WITH (FORMAT csv, HEADER)");
  ASSERT_TRUE(n) << n.err().Text();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(csv, "i,t\n1,\"a,1\"\n2,\n3,\"a,3\"\n");

  // Many chunks arrive in order and nothing is lost.
  auto [big, m] = copy("COPY (SELECT i FROM generate_series(1, 200000) i) TO STDOUT");
  ASSERT_TRUE(m) << m.err().Text();
  EXPECT_EQ(*m, 200000);
  EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 200000);
  EXPECT_EQ(big.substr(big.size() - 7), "200000\n");
}

TEST_F(CopyToDB, Failures) {
  // A sink that fails stops the copy with its error; the pool serves on.
  auto [part, n] = copy("COPY (SELECT i FROM generate_series(1, 2000000) i) TO STDOUT", 3);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.err().Text(), "disk full");
  int one = 0;
  EXPECT_FALSE(pool().QueryRow(ctx, "SELECT 1").Scan(one));
  EXPECT_EQ(one, 1);

  auto [none, bad] = copy("COPY (SELECT * FROM no_such_table) TO STDOUT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(SQLState(bad.err()), "42P01");

  auto [x, notCopy] = copy("SELECT 1");
  ASSERT_FALSE(notCopy);
  EXPECT_FALSE(pool().QueryRow(ctx, "SELECT 1").Scan(one));
}

}  // namespace
}  // namespace kel::store
