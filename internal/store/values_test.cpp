// Parameter text forms, identifier quoting, URL parsing and error recognition, without a
// database.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/pgconn.hpp"

namespace kel::store {
namespace {

using namespace std::chrono_literals;

TEST(QuoteIdent, QuotesDoublesAndRefuses) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"plain", "\"plain\""},     {"Mixed Case", "\"Mixed Case\""},
      {"a\"b", "\"a\"\"b\""},     {"\"; DROP TABLE users; --", "\"\"\"; DROP TABLE users; --\""},
      {"\"\"", "\"\"\"\"\"\""},   {std::string("a\0b", 3), ""},
      {std::string("\0", 1), ""}, {"", ""},
  };
  for (const auto& c : cases) {
    auto got = QuoteIdent(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << "accepted " << testing::PrintToString(c.in);
    } else {
      ASSERT_TRUE(got) << got.err().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  auto q = QuoteIdent("data", "my\"table");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, "\"data\".\"my\"\"table\"");
  EXPECT_EQ(*QuoteIdent("", "t"), "\"t\"");
  EXPECT_FALSE(QuoteIdent(std::string("da\0ta", 5), "t"));
}

TEST(Arg, TextForms) {
  using WT = core::WallTime;
  struct Case {
    Arg arg;
    std::string text;
  };
  const Case cases[] = {
      {Arg(int16_t{-5}), "-5"},
      {Arg(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Arg(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Arg(0.1), "0.1"},
      {Arg(1e21), "1e+21"},
      {Arg(std::nan("")), "NaN"},
      {Arg(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {Arg(true), "true"},
      {Arg("it's"), "it's"},
      {Arg(WT(std::chrono::microseconds(1772352902500000))), "2026-03-01T08:15:02.500000Z"},
      // Finer than a microsecond is cut off, towards the past also before 1970.
      {Arg(WT(std::chrono::nanoseconds(1999))), "1970-01-01T00:00:00.000001Z"},
      {Arg(WT(std::chrono::nanoseconds(-1))), "1969-12-31T23:59:59.999999Z"},
      {Arg(std::vector<int64_t>{1, -2, 3}), "{1,-2,3}"},
      {Arg(std::vector<int64_t>{}), "{}"},
      {Arg(std::vector<std::string>{"a", "b c", "q\"x", "back\\slash", "NULL"}),
       R"({"a","b c","q\"x","back\\slash","NULL"})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.arg.IsNull());
    EXPECT_EQ(c.arg.Text(), c.text);
  }
  EXPECT_TRUE(Arg(nullptr).IsNull());
  EXPECT_TRUE(Arg(static_cast<const char*>(nullptr)).IsNull());
  EXPECT_TRUE(Arg(std::optional<int>()).IsNull());
  EXPECT_EQ(Arg(std::optional<int>(7)).Text(), "7");
  Arg b(Bytes{0, 1, 255});
  EXPECT_TRUE(b.IsBinary());
  EXPECT_EQ(b.Text(), std::string("\0\1\xff", 3));
}

TEST(ParseDuration, GoForms) {
  struct Case {
    std::string in;
    core::Duration want;
    bool ok;
  };
  const Case cases[] = {
      {"1h30m", 90min, true}, {"500ms", 500ms, true}, {"10s", 10s, true},
      {"0", 0s, true},        {"1.5s", 1500ms, true}, {"", 0s, false},
      {"5", 0s, false},       {"5d", 0s, false},      {"h", 0s, false},
  };
  for (const auto& c : cases) {
    auto d = detail::ParseDuration(c.in);
    EXPECT_EQ(bool(d), c.ok) << c.in;
    if (d && c.ok) {
      EXPECT_EQ(*d, c.want) << c.in;
    }
  }
}

std::string param(const detail::ConnConfig& cfg, const std::string& key) {
  for (const auto& [k, v] : cfg.params)
    if (k == key) return v;
  return "<none>";
}

TEST(ParseURL, PoolParametersSessionOptionsAndErrors) {
  detail::PoolURLSettings pool;
  auto cfg = detail::ParseURL(
      "postgres://u:secret@db.local:5433/plant?sslmode=disable&pool_max_conns=7"
      "&pool_max_conn_idle_time=5m&options=-c%20work_mem%3D8MB&connect_timeout=3",
      &pool);
  ASSERT_TRUE(cfg) << cfg.err().Text();
  EXPECT_EQ(pool.maxConns, 7);
  EXPECT_EQ(pool.maxIdle, 5min);
  EXPECT_EQ(cfg->connectTimeout, 3s);
  EXPECT_EQ(param(*cfg, "dbname"), "plant");
  EXPECT_EQ(param(*cfg, "port"), "5433");
  EXPECT_EQ(param(*cfg, "sslmode"), "disable");
  EXPECT_EQ(param(*cfg, "client_encoding"), "UTF8");
  // The URL's own options stay; ours come after them, so UTC wins.
  std::string opts = param(*cfg, "options");
  EXPECT_EQ(opts.rfind("-c work_mem=8MB", 0), 0u) << opts;
  EXPECT_NE(opts.find("-c TimeZone=UTC"), std::string::npos) << opts;

  auto kv = detail::ParseURL("host=127.0.0.1 port=55432 dbname=x", nullptr);
  ASSERT_TRUE(kv) << kv.err().Text();
  EXPECT_EQ(param(*kv, "dbname"), "x");
  EXPECT_EQ(kv->connectTimeout, 10s);

  const char* bad[] = {
      "postgres://h/db?pool_max_conns=0",    "postgres://h/db?pool_max_conns=abc",
      "postgres://h/db?pool_frobnicate=1",   "postgres://h/db?pool_max_conn_lifetime=forever",
      "postgres://h/db?no_such_parameter=1", "host=h port",
  };
  for (const char* u : bad) EXPECT_FALSE(detail::ParseURL(u, nullptr)) << u;
}

TEST(Errors, UnavailableUniqueAndConflict) {
  auto pg = [](std::string code, std::string constraint = {}, std::string table = {}) {
    PgError e;
    e.Code = std::move(code);
    e.Message = "m";
    e.ConstraintName = std::move(constraint);
    e.TableName = std::move(table);
    return Err::Of(std::move(e));
  };
  struct Case {
    kel::Err err;
    bool unavailable;
  };
  const Case cases[] = {
      {pg("08006"), true},
      {pg("08001"), true},
      {pg("57P01"), true},
      {pg("57P03"), true},
      {pg("57014"), false},  // query cancelled: the caller's doing
      {pg("23505"), false},
      {Err::Of(ConnError("database connection lost")), true},
      {Err::Wrap(Err::Of(ConnError("x")), "list users"), true},
      {PoolClosed(), true},
      {Err::New("plain"), false},
      {kel::Err(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnavailable(c.err), c.unavailable) << c.err.Text();

  EXPECT_EQ(UniqueViolation(Err::Wrap(pg("23505", "lines_name_ci"), "save line")),
            std::optional<std::string>("lines_name_ci"));
  EXPECT_EQ(UniqueViolation(pg("23503", "tags_group_id_fkey")), std::nullopt);
  EXPECT_EQ(UniqueViolation(pg("23502")), std::nullopt);
  EXPECT_EQ(UniqueViolation(Err::New("duplicate key")), std::nullopt);

  kel::Err c = ConflictFromUnique(Err::Wrap(pg("23505", "users_username_ci", "users"), "x"));
  const Conflict* cf = As<Conflict>(c);
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(cf->Code, "NAME_TAKEN");
  EXPECT_EQ(cf->Field, "username");
  EXPECT_EQ(c.Text(), "NAME_TAKEN: This username is already taken");
  // A constraint no rule names passes through unchanged.
  kel::Err other = pg("23505", "reports_name_ci", "reports");
  EXPECT_TRUE(ConflictFromUnique(other).SameAs(other));
  EXPECT_EQ(PgError(*As<PgError>(pg("23505"))).Text(), "ERROR: m (SQLSTATE 23505)");
}

}  // namespace
}  // namespace kel::store
