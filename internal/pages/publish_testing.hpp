// Fixture of the publishing, symbol, menu and asset tests: a migrated database with
// users, one machine with a writable tag in the catalog, the page service and a listener
// that records its calls.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>

#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/testing/db.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel::pages::testing {

class recordingListener final : public Listener {
 public:
  void PagePublished(std::string_view publicID, int64_t version) override {
    std::lock_guard lk(mu);
    calls.push_back(fmt::format("published {} {}", publicID, version));
  }
  void PagesChanged(const core::Context&) override {
    std::lock_guard lk(mu);
    calls.push_back("changed");
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class PubTest : public PagesDB {
 protected:
  void SetUp() override {
    pgtest::DBTest::SetUp();
    exec("INSERT INTO machines (id, name, protocol, ip) VALUES (1, 'press1', 'modbus_tcp', 'h')");
    exec(
        "INSERT INTO register_groups (id, machine_id, register_type, start_address, end_address)"
        " VALUES (1, 1, 'holding_register', 0, 99)");
    exec(
        "INSERT INTO tags (id, group_id, machine_id, name, address, data_type, register_type,"
        " writable) VALUES (1, 1, 1, 'speed', 0, 'INT16', 'holding_register', true),"
        " (2, 1, 1, 'setpoint', 1, 'INT16', 'holding_register', true)");
    cat = std::make_unique<catalog::Catalog>(pool());
    kel::Err e = cat->Reload(ctx);
    ASSERT_FALSE(e) << e.Text();
    svc = NewService(pool(), cat.get(), core::Logger());
    svc->SetListener(&listener);
    A = Actor{makeUser("ann"), "ann", "tabA"};
  }
  void TearDown() override {
    svc.reset();
    cat.reset();
    pgtest::DBTest::TearDown();
  }

  Page create(std::string name, std::string kind = "page") {
    auto p = svc->Create(ctx, A, CreateRequest{.Name = name, .Kind = kind});
    EXPECT_TRUE(p) << p.err().Text();
    return p ? *p : Page{};
  }
  // The page's draft with the given components (a JSON array text) saved under the lock.
  void saveComponents(const Page& p, std::string_view components) {
    auto v = core::ParseJSON(p.Draft);
    ASSERT_TRUE(v);
    v->as_object()["components"] = *core::ParseJSON(components);
    setDraft(p.Summary.ID, core::ToJSON(*v));
  }
  // Writes a draft straight into the row (the draft API belongs to the lock owner).
  void setDraft(int64_t id, const std::string& doc) {
    exec("UPDATE pages SET draft = $2::jsonb WHERE id = $1", {id, doc});
  }
  std::string draftOf(int64_t id) {
    return scalar<std::string>("SELECT draft::text FROM pages WHERE id = $1", {id});
  }

  recordingListener listener;
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<Service> svc;
  Actor A;
};

inline const core::Error* asError(const kel::Err& e) { return kel::As<core::Error>(e); }
inline std::string codeOf(const kel::Err& e) { return core::CodeOf(e); }

}  // namespace kel::pages::testing
