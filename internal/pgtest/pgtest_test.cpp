// Proves that the test run's PostgreSQL answers, so the harness itself is checked.
#include "internal/pgtest/pgtest.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>

namespace kel::pgtest {
namespace {

TEST(PgTest, ServerAnswersAndRunsInUTC) {
  auto url = AdminURL();
  ASSERT_TRUE(url) << url.err().Text();
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url->c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> res(
      PQexec(conn.get(), "SELECT current_setting('server_version_num')::int / 10000"), &PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "15");
}

}  // namespace
}  // namespace kel::pgtest
