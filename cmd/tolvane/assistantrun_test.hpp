// The real program with the scripted model peer as its relay: the environment that points it
// there, and the first administrator signed in over HTTP.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/testing/modelpeer.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/core/json.hpp"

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
