// A discovery over the run's PostgreSQL: one audit entry before the scan, then the
// answer, with a dial seam that opens no socket.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/api/identity.hpp"
#include "internal/api/machines/discover.hpp"
#include "internal/api/router.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

class DiscoverDB : public pgtest::DBTest {};

// The request goes through a real router with the user placed straight in its context, so no login
// is needed and the audit entry can be traced to "ada".
TEST_F(DiscoverDB, AuditsThenScans) {
  // Both are atomic because the dial function may be called from several threads of the scan.
  std::atomic<int> dialled{0};
  std::atomic<bool> audited{false};
  platform::netx::DialFunc dial =
      [&](const core::Context& ctx, const std::string&,
          core::Duration) -> Result<std::unique_ptr<platform::netx::Conn>> {
    // The increment yields 1 for exactly one call, so the audit log is read once even if probes
    // overlap.
    if (++dialled == 1) {  // the entry is on record before the first probe
      auto page = store::ListAudit(ctx, pool(), {.Action = "discover"});
      audited = page && page->Entries.size() == 1;
    }
    // Refusing each dial keeps the device list empty and spares the test a fake connection.
    return platform::netx::NewNetError(platform::netx::NetFault::Refused, "Connection refused");
  };
  Router r;
  for (auto& [name, fn] : DiscoverHandlers({.db = &pool(), .dial = dial}))
    r.Post("/" + std::string(name), fn);
  Handler h = r.Build();
  // The subnet is given with spaces around it and a host address instead of the network address;
  // both are accepted. A /24 has 256 addresses, less network and broadcast: 254.
  Request req = testing::MakeRequest(
      testing::RequestSpec("POST", "/discover", {}, R"({"subnet":" 192.168.1.77/24 "})"));
  User u;
  u.ID = 0;
  u.Username = "ada";
  req.ctx = WithIdentity(req.ctx, u, Session{});
  Response w;
  h(w, req);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json::value v = json::parse(w.Body());
  EXPECT_EQ(v.at("scanned"), 254);
  EXPECT_EQ(json::serialize(v.at("devices")), "[]");
  // Each address is dialled eight times, 2032 dials in all.
  EXPECT_EQ(dialled.load(), 254 * 8);
  EXPECT_TRUE(audited.load());

  // Reading again after the answer shows that the scan's end adds no second entry.
  auto page = store::ListAudit(ctx, pool(), {.Action = "discover"});
  ASSERT_TRUE(page) << page.err().Text();
  ASSERT_EQ(page->Entries.size(), 1u);
  const store::AuditEntry& e = page->Entries[0];
  EXPECT_EQ(e.Username, "ada");
  EXPECT_EQ(e.Entity, "network");
  EXPECT_FALSE(e.EntityID.has_value());
  json::value d = json::parse(e.Details);
  // The entry keeps the subnet as the user typed it, spaces included, because the handler passes
  // on the raw text.
  EXPECT_EQ(d.at("subnet"), " 192.168.1.77/24 ");
  EXPECT_EQ(d.at("addresses"), 254);
}

}  // namespace
}  // namespace kel::api
