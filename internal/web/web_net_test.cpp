// The browser client handler behind the real socket layer on 127.0.0.1: raw and
// percent-encoded attempts to climb out of the embedded tree.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/api/testing/client.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/web/web.hpp"

namespace kel::web {
namespace {

using api::testing::ClientResponse;
using api::testing::Fetch;

const std::string kSocketIndex = "<!doctype html><title>client</title>";
// Must stay below kSocketIndex, which it reads while being initialised, and at namespace scope, so
// that the files outlive the handler.
const std::vector<core::EmbeddedFile> kSocketTree = {
    {"index.html", kSocketIndex},
    {"llms.txt", "guide"},
    {"assets/app-1a2b.js", "console.log(1)"},
};

// Unknown paths also answer 200, so the status alone proves little; the body shows whether the
// start page or a file was sent.
TEST(WebOverSockets, NothingOutsideTheTree) {
  api::HTTPServer srv;
  Result<std::string> addr = srv.Listen("127.0.0.1:0", HandlerFor(kSocketTree));
  ASSERT_TRUE(addr) << addr.err().Text();
  ASSERT_FALSE(srv.Start());
  // Escapes are decoded once: "%252e" becomes the plain text "%2e", which is no "..". A decoded
  // backslash does not separate folders, so "..\..\etc\passwd" stays one unknown name under
  // assets.
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/../../etc/passwd", kSocketIndex},
      {"/%2e%2e/%2e%2e/etc/passwd", kSocketIndex},
      {"/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", kSocketIndex},
      {"/..%2f..%2f..%2fetc%2fpasswd", kSocketIndex},
      {"/assets/%2e%2e/%2e%2e/%2e%2e/etc/passwd", kSocketIndex},
      {"/assets/..%5c..%5cetc%5cpasswd", kSocketIndex},
      {"/./../.%2e/etc/passwd", kSocketIndex},
      {"//etc/passwd", kSocketIndex},
      {"/llms.txt%00.png", kSocketIndex},
      {"/%252e%252e/%252e%252e/etc/passwd", kSocketIndex},
      {"/assets/%2e%2e/llms.txt", "guide"},  // climbs within the tree only
      {"/assets/app%2D1a2b.js", "console.log(1)"},
  };
  for (const auto& c : cases) {
    Result<ClientResponse> r = Fetch(*addr, {"GET", c.target});
    // Without a response there is nothing to compare, so this ends the test, while a wrong status
    // or body lets the remaining targets run.
    ASSERT_TRUE(r) << c.target << ": " << r.err().Text();
    EXPECT_EQ(r->status, 200) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
  // The time limit is there so that a connection left open cannot hold up the shutdown for good.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  EXPECT_FALSE(srv.Shutdown(ctx));
  cancel();
}

}  // namespace
}  // namespace kel::web
