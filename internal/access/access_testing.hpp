// Fixture of the access view tests: the publishing fixture's database, catalog and page
// service, an access view over them, accounts of every role and published pages
// written straight into their tables.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/access/access.hpp"
#include "internal/pages/publish_testing.hpp"

namespace kel::access::testing {

// A page document with the given components, popups and parameters (JSON texts).
inline std::string doc(std::string_view id, std::string_view kind, std::string_view components,
                       std::string_view popups = "[]", std::string_view params = "[]") {
  return fmt::format(R"({{"id":"{}","kind":"{}","canvas":{{"width":0,"height":0}},"parameters":{},)"
                     R"("components":{},"popups":{}}})",
                     id, kind, params, components, popups);
}

// A component that shows a tag's value and history.
inline std::string spark(std::string_view id, std::string_view tag) {
  return fmt::format(R"({{"id":"{}","type":"display.sparkline","x":0,"y":0,"w":10,"h":10,)"
                     R"("bindings":{{"value":{{"kind":"tag","tag":"{}"}}}}}})",
                     id, tag);
}

// A button that sets tag to 1.
inline std::string button(std::string_view id, std::string_view tag) {
  return fmt::format(
      R"({{"id":"{}","type":"control.button","x":10,"y":10,"w":120,"h":60,)"
      R"("bindings":{{"value":{{"kind":"static"}}}},"actions":[{{"id":"a1","trigger":"click",)"
      R"("timing":"onUp","command":{{"type":"writeTag","tag":"{}","op":"set","value":1}}}}]}})",
      id, tag);
}

class AccessTest : public pages::testing::PubTest {
 protected:
  void SetUp() override {
    pages::testing::PubTest::SetUp();
    acc = std::make_unique<Service>(pool(), *cat, svc.get(), core::Logger());
  }
  void TearDown() override {
    acc.reset();
    pages::testing::PubTest::TearDown();
  }

  User account(std::string_view name, std::string_view role) {
    int64_t id = 0;
    kel::Err e = pool()
                     .QueryRow(ctx,
                               "INSERT INTO users (username, password_hash, role) "
                               "VALUES ($1, 'x', $2) RETURNING id",
                               {name, role})
                     .Scan(id);
    EXPECT_FALSE(e) << e.Text();
    return User{.ID = id,
                .Username = std::string(name),
                .Admin = role == "admin",
                .Role = std::string(role)};
  }
  // A page row with its document published as version 1 (published false: a draft only).
  int64_t page(std::string_view publicID, std::string_view kind, std::string_view name,
               const std::string& document, bool published = true) {
    int64_t id = 0;
    std::string slug = pages::Slugify(name);
    kel::Err e =
        pool()
            .QueryRow(ctx,
                      "INSERT INTO pages (public_id, name, slug, kind, draft, published_version)"
                      " VALUES ($1, $2, $3, $4, $5::jsonb, $6) RETURNING id",
                      {publicID, name, slug, kind, document,
                       published ? std::optional<int64_t>(1) : std::optional<int64_t>()})
            .Scan(id);
    EXPECT_FALSE(e) << e.Text();
    if (published)
      exec("INSERT INTO page_versions (page_id, version, document) VALUES ($1, 1, $2::jsonb)",
           {id, document});
    return id;
  }
  void grant(int64_t pageID, std::optional<int64_t> userID, std::string_view level) {
    exec("INSERT INTO page_grants (page_id, user_id, level) VALUES ($1, $2, $3)",
         {pageID, userID, level});
  }
  void reload() {
    kel::Err e = acc->Reload(ctx);
    ASSERT_FALSE(e) << e.Text();
  }
  Level level(const User& u, std::string_view publicID) {
    Result<Level> l = acc->Level(ctx, u, publicID);
    EXPECT_TRUE(l);
    return l ? *l : -1;
  }

  std::unique_ptr<Service> acc;
};

}  // namespace kel::access::testing
