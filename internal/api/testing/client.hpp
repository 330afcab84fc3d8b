// A small blocking HTTP/1.1 client for loopback tests of the socket layer: one
// kept-alive connection, requests written as given, answers read in full.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/core/err.hpp"

namespace kel::api::testing {

struct ClientResponse {
  int status = 0;
  Headers header;
  std::string body;
  bool keepAlive = false;
};

class TestClient {
 public:
  // Connects to host:port; check Connected().
  explicit TestClient(std::string_view hostport,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~TestClient();
  bool Connected() const;
  const kel::Err& ConnectError() const;

  // Sends spec (Host, Content-Length added) and reads the answer.
  Result<ClientResponse> Do(const RequestSpec& spec);
  // Raw bytes out, and whatever the server answers until it closes or timeout passes.
  kel::Err Send(std::string_view bytes);
  Result<ClientResponse> Read();
  // Whether the server has closed the connection (reads EOF within timeout).
  bool ServerClosed(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
Result<ClientResponse> Fetch(std::string_view hostport, const RequestSpec& spec);

}  // namespace kel::api::testing
