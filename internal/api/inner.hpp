// Inner API calls: the assistant's tools read and change the plant through the
// server's own handler tree as the signed-in person, so every rule of the API applies to
// them exactly as to the person's browser. Nothing leaves the process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/core/context.hpp"

namespace kel::api {

class Server;

struct InnerAnswer {
  int status = 0;
  std::string body;
  Headers header;
};

// Runs method and path (with query, beginning "/api/v1") through srv.self() on the
// calling thread, with the session, address and client headers of r and the context
// ctx (a tool call's, derived from r's). bodyJSON is sent as the JSON body when given;
// extra headers replace those set here. 400 BAD_PATH when no request can be made; 503
// before the route tree exists; otherwise whatever the API answered.
InnerAnswer inner(const Server& srv, const core::Context& ctx, const Request& r,
                  std::string_view method, std::string_view path,
                  const std::map<std::string, std::string>* headers = nullptr,
                  const std::optional<std::string>& bodyJSON = std::nullopt);

// The error envelope's message of body, else the status's reason phrase.
std::string apiErr(int status, std::string_view body);

}  // namespace kel::api
