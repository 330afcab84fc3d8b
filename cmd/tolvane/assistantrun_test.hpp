// The real program with the scripted model peer as its relay: the environment that points it
// there, and the first administrator signed in over HTTP.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tolvane/testproc_test.hpp"
#include "internal/ai/testing/modelpeer.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel::assistantrun {

inline std::vector<std::string> RelayEnv(const ai::testing::ModelPeer& peer) {
  return {"TOLVANE_SKYLOFT_URL=" + peer.URL(), "TOLVANE_SKYLOFT_CREDENTIAL=site-cred"};
}

// The JSON request headers with the session of a newly made first administrator.
inline Result<api::testing::RequestSpec::HeaderList> SetUpAdmin(const std::string& web,
                                                                std::string_view password) {
  api::testing::RequestSpec::HeaderList headers = {{"Content-Type", "application/json"},
                                                   {"X-Requested-With", "XMLHttpRequest"}};
  std::string body = R"({"username":"admin","password":)";
  core::JsonWriter(body).String(password);
  body += "}";
  auto admin = api::testing::Fetch(web, {"POST", "/api/v1/setup/admin", headers, body});
  if (!admin) return admin.err();
  if (admin->status != 201)
    return Err::Newf("setup/admin answered {}: {}", admin->status, admin->body);
  std::string cookie;
  for (std::string_view c : admin->header.Values("Set-Cookie")) {
    if (!cookie.empty()) cookie += "; ";
    cookie += c.substr(0, c.find(';'));
  }
  headers.emplace_back("Cookie", cookie);
  return headers;
}

}  // namespace kel::assistantrun

namespace kel {

// A program trial with the scripted model as its relay. The members end in the reverse of
// their order: the program first, then the model peer, then the database.
class AssistantRun : public Tolvane {
 protected:
  // A fresh database, migrated, with the simulated machine unless told otherwise.
  void FreshDatabase(bool withMachine = true,
                     const std::function<void(model::Machine&)>& adjust = {}) {
    auto d = pgtest::FreshDatabase();
    ASSERT_TRUE(d) << d.err().Text();
    db = std::move(*d);
    dbURL = db->URL();
    if (!withMachine) {
      ASSERT_EQ(cmd({"migrate"}).code, 0);
      return;
    }
    auto c = migrateAndAddSimulatedMachine(adjust);
    ASSERT_TRUE(c) << c.err().Text();
    cfg = std::move(*c);
  }

  // The model peer, the program serving, and the first administrator signed in.
  void StartWithModel(std::string_view password) {
    auto p = ai::testing::ModelPeer::Start();
    ASSERT_TRUE(p) << p.err().Text();
    peer = std::move(*p);
    extraEnv = assistantrun::RelayEnv(*peer);
    server = start({"run"}, "run");
    ASSERT_TRUE(serving(std::chrono::seconds(10))) << server->Err();
    web = "127.0.0.1:" + std::to_string(httpPort);
    auto signedIn = assistantrun::SetUpAdmin(web, password);
    ASSERT_TRUE(signedIn) << signedIn.err().Text();
    headers = std::move(*signedIn);
  }

  // A new screen made through the API; its id as the answer writes it.
  void NewPage(std::string_view name, std::string& id) {
    std::string body = R"({"name":)";
    core::JsonWriter(body).String(name);
    body += "}";
    auto page = api::testing::Fetch(web, {"POST", "/api/v1/admin/pages", headers, body});
    ASSERT_TRUE(page) << page.err().Text();
    ASSERT_EQ(page->status, 201) << page->body;
    auto doc = core::ParseJSON(page->body);
    ASSERT_TRUE(doc && doc->is_object() && doc->as_object().contains("id")) << page->body;
    id = core::ToJSON(doc->as_object().at("id"));
  }

  std::unique_ptr<pgtest::Database> db;
  std::optional<config::Config> cfg;
  std::unique_ptr<ai::testing::ModelPeer> peer;
  std::unique_ptr<Proc> server;
  std::string web;
  api::testing::RequestSpec::HeaderList headers;
};

}  // namespace kel
