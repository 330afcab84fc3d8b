// The real program with the scripted model peer as its relay: the environment that points it
// there, and the first administrator signed in over HTTP.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tolvane/serverrun_test.hpp"
#include "cmd/tolvane/testproc_test.hpp"
#include "internal/ai/testing/modelpeer.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"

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

// A program trial with the scripted model as its relay. The program ends before the model
// peer it talks to, and the database last.
class AssistantRun : public ServerRun {
 protected:
  ~AssistantRun() override { server.reset(); }

  // The model peer, the program serving, and the first administrator signed in.
  void StartWithModel(std::string_view password) {
    auto p = ai::testing::ModelPeer::Start();
    ASSERT_TRUE(p) << p.err().Text();
    peer = std::move(*p);
    extraEnv = assistantrun::RelayEnv(*peer);
    ASSERT_NO_FATAL_FAILURE(Serve());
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

  std::unique_ptr<ai::testing::ModelPeer> peer;
  std::string web;
  api::testing::RequestSpec::HeaderList headers;
};

}  // namespace kel
