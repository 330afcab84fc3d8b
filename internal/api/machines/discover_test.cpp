// The discover route's refusals: a subnet too large, and an audit log that cannot be
// written; neither sends a probe.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/api/machines/discover.hpp"
#include "internal/api/router.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/store/db.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

// The three refusals stop at different steps (subnet, audit entry, body) and share one dial
// counter, which must still be zero at the end.
TEST(Discover, RefusedBeforeAnyProbe) {
  std::atomic<int> dialled{0};
  platform::netx::DialFunc dial =
      [&](const core::Context&, const std::string&,
          core::Duration) -> Result<std::unique_ptr<platform::netx::Conn>> {
    ++dialled;
    return platform::netx::NewNetError(platform::netx::NetFault::Refused, "Connection refused");
  };
  // Nothing listens on the pool's port: the audit entry cannot be written.
  const int closed = ::kel::testing::FreePort();
  // Opening the pool succeeds without a server, so the failure first shows when the audit entry is
  // written. The two second timeout keeps that wait short.
  auto pool = store::Pool::Open("postgres://postgres@127.0.0.1:" + std::to_string(closed) +
                                "/x?sslmode=disable&connect_timeout=2");
  ASSERT_TRUE(pool) << pool.err().Text();
  Router r;
  for (auto& [name, fn] : DiscoverHandlers({.db = pool->get(), .dial = dial}))
    r.Post("/" + std::string(name), fn);
  Handler h = r.Build();
  auto call = [&](std::string body) {
    return testing::Serve(h, testing::RequestSpec("POST", "/discover", {}, std::move(body)));
  };

  // A /21 spans 2048 addresses, twice the limit. The answer is 422 and not 503 although the
  // database is down, so the size check comes before the audit write.
  Response w = call(R"({"subnet":"10.0.0.0/21"})");
  ASSERT_EQ(w.Status(), 422) << w.Body();
  json::value v = json::parse(w.Body());
  EXPECT_EQ(v.at("error").at("field"), "subnet");
  EXPECT_EQ(v.at("error").at("message"),
            "that subnet is too large: scan at most 1024 addresses (/22)");

  // This subnet passes the size check and gets as far as the audit entry.
  w = call(R"({"subnet":"192.168.1.0/24"})");
  ASSERT_EQ(w.Status(), 503) << w.Body();
  EXPECT_EQ(json::parse(w.Body()).at("error").at("code"), "DATABASE_UNAVAILABLE");

  // A body cut off after the brace is not JSON and fails before the subnet is looked at.
  EXPECT_EQ(call("{").Status(), 400);
  EXPECT_EQ(dialled.load(), 0);
}

}  // namespace
}  // namespace kel::api
