#include "internal/web/web.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/testing/fakes.hpp"

namespace kel::web {
namespace {

using api::testing::RequestSpec;
using api::testing::Serve;

const std::string kIndex =
    "<!doctype html><title>client</title><script src=\"/assets/app-1a2b.js\">";
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
const std::vector<core::EmbeddedFile> kTree = {
    {"index.html", kIndex},
    {"favicon.png", kPNG},
    {"llms.txt", "A guide to the API."},
    {"assets/app-1a2b.js", "console.log(1)"},
    {"assets/style-9f3c.css", "body{}"},
    {"assets/roboto-latin-400.woff2", "wOF2...."},
};

TEST(WebHandler, PathsOfTheTree) {
  api::Handler h = HandlerFor(kTree);
  struct Case {
    std::string method, target;
    int status;
    std::string body;   // expected body; "" means the start page
    std::string type;   // Content-Type prefix
    std::string cache;  // Cache-Control; "-" for none
  } cases[] = {
      {"GET", "/", 200, "", "text/html", "no-cache"},
      {"GET", "/index.html", 200, "", "text/html", "no-cache"},
      {"GET", "/assets/app-1a2b.js", 200, "console.log(1)", "text/javascript",
       "public, max-age=31536000, immutable"},
      {"GET", "/assets/style-9f3c.css", 200, "body{}", "text/css",
       "public, max-age=31536000, immutable"},
      {"GET", "/assets/roboto-latin-400.woff2", 200, "wOF2....", "font/woff2",
       "public, max-age=31536000, immutable"},
      {"GET", "/assets/gone-7777.js", 200, "", "text/html", "no-cache"},
      {"GET", "/favicon.png", 200, kPNG, "image/png", "-"},
      {"GET", "/llms.txt", 200, "A guide to the API.", "text/plain", "-"},
      {"GET", "/screens/line-3?tab=2", 200, "", "text/html", "no-cache"},
      {"POST", "/anything", 200, "", "text/html", "no-cache"},
      {"DELETE", "/favicon.png", 200, kPNG, "image/png", "-"},
      // Climbing above the root stays inside the tree.
      {"GET", "/../../etc/passwd", 200, "", "text/html", "no-cache"},
      {"GET", "/assets/../../../etc/passwd", 200, "", "text/html", "no-cache"},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 200, "", "text/html", "no-cache"},
      {"GET", "//assets//../llms.txt", 200, "A guide to the API.", "text/plain", "-"},
      {"GET", "/assets/./app-1a2b.js", 200, "console.log(1)", "text/javascript",
       "public, max-age=31536000, immutable"},
      {"GET", "/%252e%252e/llms.txt", 200, "", "text/html", "no-cache"},
  };
  for (const auto& c : cases) {
    api::Response w = Serve(h, RequestSpec{c.method, c.target});
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body.empty() ? kIndex : c.body);
    EXPECT_EQ(w.Header().Get("Content-Type").substr(0, c.type.size()), c.type);
    EXPECT_EQ(c.cache == "-" ? std::string() : c.cache, w.Header().Get("Cache-Control"));
    EXPECT_FALSE(w.Header().Has("Location"));
  }
}

TEST(WebHandler, FoldersAndRedirects) {
  api::Handler h = HandlerFor(kTree);
  api::Response folder = Serve(h, {"GET", "/assets"});
  EXPECT_EQ(folder.Status(), 301);
  EXPECT_EQ(folder.Header().Get("Location"), "assets/");
  EXPECT_EQ(folder.Header().Get("Cache-Control"), "");

  api::Response list = Serve(h, {"GET", "/assets/"});
  EXPECT_EQ(list.Status(), 200);
  EXPECT_EQ(list.Body(),
            "<pre>\n<a href=\"app-1a2b.js\">app-1a2b.js</a>\n"
            "<a href=\"roboto-latin-400.woff2\">roboto-latin-400.woff2</a>\n"
            "<a href=\"style-9f3c.css\">style-9f3c.css</a>\n</pre>\n");

  api::Response slash = Serve(h, {"GET", "/favicon.png/?v=2"});
  EXPECT_EQ(slash.Status(), 301);
  EXPECT_EQ(slash.Header().Get("Location"), "../favicon.png?v=2");
}

TEST(WebHandler, ByteRanges) {
  api::Handler h = HandlerFor(kTree);
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "cons", "bytes 0-3/14"},
      {"bytes=8-", 206, "log(1)", "bytes 8-13/14"},
      {"bytes=-3", 206, "(1)", "bytes 11-13/14"},
      {"bytes=10-99", 206, "g(1)", "bytes 10-13/14"},
      {"bytes=14-", 416, "invalid range: failed to overlap\n", "bytes */14"},
      {"bytes=5-2", 416, "invalid range: failed to overlap\n", "bytes */14"},
      {"items=0-1", 416, "invalid range: failed to overlap\n", "bytes */14"},
      {"bytes=0-1,4-5", 200, "console.log(1)", ""},
  };
  for (const auto& c : cases) {
    api::Response w = Serve(h, {"GET", "/assets/app-1a2b.js", {{"Range", c.range}}});
    SCOPED_TRACE(c.range);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Header().Get("Content-Range"), c.contentRange);
  }
}

TEST(WebHandler, EmptyTreeServesTheFallbackPage) {
  EXPECT_EQ(kFallbackPage.size(), 133u);
  api::Handler h = HandlerFor({});
  for (std::string target : {"/", "/index.html", "/assets/app.js", "/x/y"}) {
    api::Response w = Serve(h, {"GET", target});
    EXPECT_EQ(w.Status(), 200) << target;
    EXPECT_EQ(w.Body(), kFallbackPage) << target;
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.Header().Get("Cache-Control"), "no-cache");
  }
  // The carried tree, built or not, always has a start page.
  api::Response w = Serve(Handler(), {"GET", "/"});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace kel::web
