/*
 * Requests are run in process against handlers built from small lists of embedded files, and each
 * answer is compared with a table row of status, body and headers. HandlerFor takes the list a
 * test gives it, while Handler serves the carried client, whose files dist::EmbeddedFiles lists.
 * The tests share the kIndex, kTree and kEncodedTree constants and change none of them, so they
 * can run in any order. The gunzip and unbrotli helpers undo real compressed bodies for the last
 * test; the tests before it use plain text in place of compressed bytes.
 */
#include "internal/web/web.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/servecontent.hpp"
#include "internal/api/testing/fakes.hpp"

namespace kel::web {
namespace dist {
// Declared by hand, so name and namespace must match the definition for the test to link. It has
// to stay outside the unnamed namespace below: inside it the function would have internal linkage
// and never meet that definition.
const std::vector<core::EmbeddedFile>& EmbeddedFiles();
}  // namespace dist
namespace {

using api::testing::RequestSpec;
using api::testing::Serve;

// Must stay above kTree and kEncodedTree: globals of one source file are initialised in the order
// they are written, and both lists read this string.
const std::string kIndex =
    "<!doctype html><title>client</title><script src=\"/assets/app-1a2b.js\">";
// The length 8 counts the PNG signature alone: 0x89, three letters, CR, LF, 0x1a, LF. The first
// hex escape ends at P because P is no hex digit.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
// Only path and data are given, so the gzip and br forms stay empty and these files can be sent in
// one form only.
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
      {"PUT", "/screens/line-3", 200, "", "text/html", "no-cache"},
      {"POST", "/", 200, "", "text/html", "no-cache"},
      // The files are only read.
      {"DELETE", "/favicon.png", 405, "Method Not Allowed\n", "text/plain", "-"},
      {"POST", "/assets/app-1a2b.js", 405, "Method Not Allowed\n", "text/plain", "-"},
      {"PUT", "/llms.txt", 405, "Method Not Allowed\n", "text/plain", "-"},
      {"OPTIONS", "/assets/style-9f3c.css", 405, "Method Not Allowed\n", "text/plain", "-"},
      // A folder lists nothing: it is a path like any the client routes.
      {"GET", "/assets/", 200, "", "text/html", "no-cache"},
      {"GET", "/assets", 200, "", "text/html", "no-cache"},
      {"GET", "//assets/./", 200, "", "text/html", "no-cache"},
      {"POST", "/assets/", 200, "", "text/html", "no-cache"},
      // Climbing above the root stays inside the tree.
      {"GET", "/../../etc/passwd", 200, "", "text/html", "no-cache"},
      {"GET", "/assets/../../../etc/passwd", 200, "", "text/html", "no-cache"},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 200, "", "text/html", "no-cache"},
      {"GET", "//assets//../llms.txt", 200, "A guide to the API.", "text/plain", "-"},
      {"GET", "/assets/./app-1a2b.js", 200, "console.log(1)", "text/javascript",
       "public, max-age=31536000, immutable"},
      {"GET", "/%252e%252e/llms.txt", 200, "", "text/html", "no-cache"},
  };
  // Paths are cleaned after a single round of percent-decoding. //assets//../llms.txt becomes
  // /llms.txt and finds the file, but /%252e%252e/llms.txt decodes to /%2e%2e/llms.txt, which
  // names no file, so the start page is due. Decoding twice would wrongly find llms.txt.
  for (const auto& c : cases) {
    api::Response w = Serve(h, RequestSpec{c.method, c.target});
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(w.Status(), c.status);
    // An empty body in a row stands for kIndex, so this table cannot express an answer that is
    // really empty.
    EXPECT_EQ(w.Body(), c.body.empty() ? kIndex : c.body);
    // Cut to the length of the expected prefix, so "text/html" also matches "text/html;
    // charset=utf-8".
    EXPECT_EQ(w.Header().Get("Content-Type").substr(0, c.type.size()), c.type);
    EXPECT_EQ(c.cache == "-" ? std::string() : c.cache, w.Header().Get("Cache-Control"));
    EXPECT_EQ(w.Header().Get("Allow"), std::string(c.status == 405 ? "GET, HEAD" : ""));
    // No row redirects, not even the untidy paths: //assets/./ is answered directly instead of
    // being sent to a tidied address.
    EXPECT_FALSE(w.Header().Has("Location"));
  }
}

// A folder is served only by an index.html of its own, as the standard file server
// does; a file's path with a trailing slash goes to the file.
TEST(WebHandler, FoldersAndRedirects) {
  // Unlike kTree, this list has a folder with its own index.html, which is what brings the folder
  // redirects into play.
  const std::vector<core::EmbeddedFile> tree = {{"index.html", kIndex},
                                                {"favicon.png", kPNG},
                                                {"guide/index.html", "the guide"},
                                                {"guide/intro.txt", "intro"}};
  api::Handler h = HandlerFor(tree);
  // Locations are relative to the request path. From /guide, "guide/" leads to /guide/; from
  // /guide/index.html, "./" leads to /guide/ as well; from /favicon.png/, "../favicon.png?v=2"
  // leads to /favicon.png with its query kept.
  struct Case {
    std::string target;
    int status;
    std::string location, body;  // body "": the start page; "-": none
  } cases[] = {
      {"/guide", 301, "guide/", "-"},         {"/guide/", 200, "", "the guide"},
      {"/guide/index.html", 301, "./", "-"},  {"/favicon.png/?v=2", 301, "../favicon.png?v=2", "-"},
      {"/guide/intro.txt", 200, "", "intro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    api::Response w = Serve(h, {"GET", c.target});
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Header().Get("Location"), c.location);
    // The no-cache of the start page belongs to the root index.html alone: /guide/ is also served
    // from an index.html, yet carries no Cache-Control.
    EXPECT_EQ(w.Header().Get("Cache-Control"), "");
    // Redirect rows use "-" so that the text of a 301 body is not pinned down.
    if (c.body != "-") {
      EXPECT_EQ(w.Body(), c.body.empty() ? kIndex : c.body);
    }
  }
}

// The script has 14 bytes, numbered 0 to 13. So bytes=8- yields the 6 bytes 8-13, bytes=-3 the
// last three, 11-13, and bytes=10-99 is cut back to 10-13. A start at 14 lies past the end and
// gives 416. Two ranges in one request are answered with the whole file.
TEST(WebHandler, ByteRanges) {
  api::Handler h = HandlerFor(kTree);
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
    std::string ifRange = {};  // "": none sent
  } cases[] = {
      {"bytes=0-3", 206, "cons", "bytes 0-3/14"},
      // RFC 9110 13.1.5: these files carry neither an ETag nor a Last-Modified, so no
      // If-Range matches and the whole file is sent.
      {"bytes=0-3", 200, "console.log(1)", "", "\"1a2b\""},
      {"bytes=0-3", 200, "console.log(1)", "", "W/\"1a2b\""},
      {"bytes=0-3", 200, "console.log(1)", "", "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"bytes=14-", 200, "console.log(1)", "", "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"bytes=8-", 206, "log(1)", "bytes 8-13/14"},
      {"bytes=-3", 206, "(1)", "bytes 11-13/14"},
      {"bytes=10-99", 206, "g(1)", "bytes 10-13/14"},
      {"bytes=14-", 416, "invalid range: failed to overlap\n", "bytes */14"},
      {"bytes=5-2", 416, "invalid range: failed to overlap\n", "bytes */14"},
      {"items=0-1", 416, "invalid range: failed to overlap\n", "bytes */14"},
      {"bytes=0-1,4-5", 200, "console.log(1)", ""},
  };
  for (const auto& c : cases) {
    api::testing::RequestSpec::HeaderList headers = {{"Range", c.range}};
    // If-Range is sent only when the row has one. When it fails to match, Range is dropped before
    // it is judged: bytes=14- alone is 416, but with a date that matches nothing it is 200 with
    // the whole file.
    if (!c.ifRange.empty()) headers.emplace_back("If-Range", c.ifRange);
    api::Response w = Serve(h, {"GET", "/assets/app-1a2b.js", headers});
    SCOPED_TRACE(c.range + " " + c.ifRange);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Header().Get("Content-Range"), c.contentRange);
  }

  // Content that carries validators (a download with its file's time, an answer with an
  // ETag): an If-Range equal to one of them keeps the range, any other gets it whole.
  const core::WallTime mod{std::chrono::seconds(1445412480)};  // Wed, 21 Oct 2015 07:28:00
  // Answers any path with the same ten bytes and modification time; only /tagged adds an ETag. The
  // tag has to be set before ServeContent runs, because that call compares If-Range with the
  // header already on the response.
  api::Handler dated = [&](api::Response& w, api::Request& r) {
    if (r.path == "/tagged") w.Header().Set("ETag", "\"v7\"");
    api::ServeContent(w, r, "text/plain", "0123456789", mod);
  };
  // The match is exact. A date one second later than the file's gets the whole content, and the
  // weak tag W/"v7" does not match "v7", since If-Range needs a strong comparison.
  struct Validated {
    std::string path, ifRange;
    int status;
    std::string body;
  } validated[] = {
      {"/dated", "Wed, 21 Oct 2015 07:28:00 GMT", 206, "0123"},
      {"/dated", "Wed, 21 Oct 2015 07:28:01 GMT", 200, "0123456789"},
      {"/dated", "\"v7\"", 200, "0123456789"},
      {"/tagged", "\"v7\"", 206, "0123"},
      {"/tagged", "W/\"v7\"", 200, "0123456789"},
      {"/tagged", "\"v8\"", 200, "0123456789"},
  };
  for (const auto& c : validated) {
    SCOPED_TRACE(c.path + " " + c.ifRange);
    api::Response w =
        Serve(dated, {"GET", c.path, {{"Range", "bytes=0-3"}, {"If-Range", c.ifRange}}});
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(WebHandler, EmptyTreeServesTheFallbackPage) {
  // Pins the page's length, so an edit to kFallbackPage has to update this number too.
  EXPECT_EQ(kFallbackPage.size(), 133u);
  api::Handler h = HandlerFor({});
  // Even a path under /assets/ gets the page with 200 here, because an empty list has no file to
  // match.
  for (std::string target : {"/", "/index.html", "/assets/app.js", "/x/y"}) {
    api::Response w = Serve(h, {"GET", target});
    EXPECT_EQ(w.Status(), 200) << target;
    EXPECT_EQ(w.Body(), kFallbackPage) << target;
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.Header().Get("Cache-Control"), "no-cache");
  }
  // The carried tree, built or not, always has a start page.
  api::Response w = Serve(Handler(), {"GET", "/"});
  // Only status and type are checked, since the body depends on whether the client was built.
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
}

// A file with both compressed forms, one with gzip alone, one with none. The forms are
// stand-ins: the handler only picks among them.
const std::string kBigJS = "console.log('a long script');";
// Fields run path, data, gzip, br. Each form has its own text, so a body shows which one was sent,
// and the three forms of the script differ in length: 29 bytes plain, 12 for gzip, 6 for br.
const std::vector<core::EmbeddedFile> kEncodedTree = {
    {"index.html", kIndex, "GZ-index", "BR-index"},
    {"assets/app-1a2b.js", kBigJS, "GZ-app-bytes", "BR-app"},
    {"assets/style-9f3c.css", "body{}", "GZ-style"},
    {"assets/roboto-latin-400.woff2", "wOF2...."},
};

// The highest weight wins and br beats gzip on a tie: "br;q=0.5, gzip;q=0.8" gives gzip, while
// "gzip, deflate, br, zstd" gives br. A weight of 0 rules a coding out, and "*" speaks for codings
// not named, so "*;q=0, gzip" still gives gzip. The plain file competes only when identity is
// named: at q=1 it beats gzip at 0.5, at 0.2 it loses. With nothing acceptable, as in "*;q=0", the
// plain file is sent with 200, not an error.
TEST(WebHandler, ChoosesTheEncodingTheClientAccepts) {
  api::Handler h = HandlerFor(kEncodedTree);
  struct Case {
    std::string target;
    std::optional<std::string> accept;  // none: no Accept-Encoding header
    std::string encoding;               // Content-Encoding sent; "" none
  } cases[] = {
      {"/assets/app-1a2b.js", std::nullopt, ""},
      {"/assets/app-1a2b.js", "", ""},
      {"/assets/app-1a2b.js", "gzip", "gzip"},
      {"/assets/app-1a2b.js", "gzip, deflate, br, zstd", "br"},
      {"/assets/app-1a2b.js", "GZIP", "gzip"},
      {"/assets/app-1a2b.js", "x-gzip", "gzip"},
      {"/assets/app-1a2b.js", "br;q=0, gzip", "gzip"},
      {"/assets/app-1a2b.js", "br;q=0.0, gzip;q=0.001", "gzip"},
      {"/assets/app-1a2b.js", "gzip;q=0", ""},
      {"/assets/app-1a2b.js", "br;q=0.5, gzip;q=0.8", "gzip"},
      {"/assets/app-1a2b.js", "br ; q=1.000 , gzip", "br"},
      {"/assets/app-1a2b.js", "*", "br"},
      {"/assets/app-1a2b.js", "*;q=0", ""},
      {"/assets/app-1a2b.js", "*;q=0, gzip", "gzip"},
      {"/assets/app-1a2b.js", "identity", ""},
      {"/assets/app-1a2b.js", "identity;q=1, gzip;q=0.5", ""},
      {"/assets/app-1a2b.js", "identity;q=0.2, gzip;q=0.5", "gzip"},
      {"/assets/app-1a2b.js", "deflate, compress", ""},
      // A weight that is no qvalue makes its element unreadable, so it counts as unnamed.
      {"/assets/app-1a2b.js", "gzip;q=abc", ""},
      {"/assets/app-1a2b.js", "br;q=1.5, gzip", "gzip"},
      {"/assets/app-1a2b.js", "br;q=-1, gzip", "gzip"},
      {"/assets/style-9f3c.css", "gzip, deflate, br", "gzip"},
      {"/assets/style-9f3c.css", "br", ""},
      {"/", "gzip, deflate, br", "br"},
      {"/screens/line-3", "gzip", "gzip"},
      {"/index.html", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Accept-Encoding: " + c.accept.value_or("(none)"));
    RequestSpec spec{"GET", c.target};
    // An absent header and an empty one are separate requests; both must end in the plain file.
    if (c.accept) spec.headers.emplace_back("Accept-Encoding", *c.accept);
    api::Response w = Serve(h, spec);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Encoding"), c.encoding);
    // Vary is due even when the plain bytes are sent, as for the stylesheet with "br" alone.
    // Without it a cache could hand one client's form to another.
    EXPECT_EQ(w.Header().Get("Vary"), "Accept-Encoding");
    const bool page = c.target.rfind("/assets/", 0) != 0;
    // The search result is dereferenced at once, so a new /assets/ row must name an entry of
    // kEncodedTree exactly. Targets outside /assets/ are all expected to end at index.html.
    const core::EmbeddedFile& f =
        *std::find_if(kEncodedTree.begin(), kEncodedTree.end(), [&](const core::EmbeddedFile& e) {
          return page ? e.path == "index.html" : "/" + std::string(e.path) == c.target;
        });
    const std::string_view want = c.encoding == "br"     ? f.br
                                  : c.encoding == "gzip" ? f.gzip
                                                         : f.data;
    EXPECT_EQ(w.Body(), want);
    if (!page) {
      EXPECT_EQ(w.Header().Get("Content-Length"), std::to_string(want.size()));
    }
    // The type is the file's, not that of its compressed bytes.
    const std::string type = page                        ? "text/html"
                             : c.target.ends_with(".js") ? "text/javascript"
                                                         : "text/css";
    EXPECT_EQ(w.Header().Get("Content-Type").substr(0, type.size()), type);
  }
  // A file with no compressed form is the same for every client, so caches need no Vary.
  for (const char* accept : {"gzip, br", ""}) {
    api::Response w =
        Serve(h, {"GET", "/assets/roboto-latin-400.woff2", {{"Accept-Encoding", accept}}});
    EXPECT_EQ(w.Body(), "wOF2....");
    EXPECT_FALSE(w.Header().Has("Content-Encoding"));
    EXPECT_FALSE(w.Header().Has("Vary"));
  }
}

// Ranges and HEAD count in the bytes of the form chosen; a range that cannot be met is
// answered in plain text, never labelled with the content's coding.
TEST(WebHandler, RangesAndHeadPerEncoding) {
  api::Handler h = HandlerFor(kEncodedTree);
  // Offsets count in the chosen form. With gzip, bytes=3- skips "GZ-" and leaves 9 of 12 bytes,
  // 3-11; with the plain file, bytes=-3 starts at 29 - 3 = 26. HEAD reports the length GET would
  // send, so bytes=4- of the gzip form gives 12 - 4 = 8 with an empty body.
  struct Case {
    std::string method, accept, range;
    int status;
    std::string body, encoding, length /* "-": not checked */, contentRange;
  } cases[] = {
      {"GET", "br", "bytes=0-2", 206, "BR-", "br", "3", "bytes 0-2/6"},
      {"GET", "gzip", "bytes=3-", 206, "app-bytes", "gzip", "9", "bytes 3-11/12"},
      {"GET", "", "bytes=-3", 206, "');", "", "3", "bytes 26-28/29"},
      {"HEAD", "br", "", 200, "", "br", "6", ""},
      {"HEAD", "gzip", "", 200, "", "gzip", "12", ""},
      {"HEAD", "", "", 200, "", "", "29", ""},
      {"HEAD", "gzip", "bytes=4-", 206, "", "gzip", "8", "bytes 4-11/12"},
      // Beyond the 6 bytes of the Brotli form, though within the 29 of the plain file.
      {"GET", "br", "bytes=10-", 416, "invalid range: failed to overlap\n", "", "-", "bytes */6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.accept + " " + c.range);
    RequestSpec spec{c.method, "/assets/app-1a2b.js"};
    // Here an empty accept sends no header at all, unlike the empty string in the table of the
    // previous test.
    if (!c.accept.empty()) spec.headers.emplace_back("Accept-Encoding", c.accept);
    if (!c.range.empty()) spec.headers.emplace_back("Range", c.range);
    api::Response w = Serve(h, spec);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Header().Get("Content-Encoding"), c.encoding);
    if (c.length != "-") {
      EXPECT_EQ(w.Header().Get("Content-Length"), c.length);
    }
    EXPECT_EQ(w.Header().Get("Content-Range"), c.contentRange);
    // Vary stays on the 416 answer too, although Content-Encoding is gone: another client's form
    // might have satisfied the same range.
    EXPECT_EQ(w.Header().Get("Vary"), "Accept-Encoding");
  }
}

// Returns the text only if data is exactly one complete gzip stream. Truncated, damaged or empty
// input, or extra bytes after the end, gives nullopt.
std::optional<std::string> gunzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib accept the gzip wrapper only and check its
  // trailer, so a bare deflate or zlib stream fails.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  // Z_OK means there may be more to do. Input that stops early ends the loop with Z_BUF_ERROR,
  // once inflate can make no progress.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Only the filled part of the buffer is kept. A 70000-byte file takes a pass of 65536 bytes
    // and one of 4464.
    out.append(buf, sizeof buf - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// Keeps the same contract as gunzip: the whole input must be one finished stream, or the result is
// nullopt.
std::optional<std::string> unbrotli(std::string_view data) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t avail = data.size();
  // Starting from this value makes the loop run at least once.
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[1 << 16];
    uint8_t* next = buf;
    size_t room = sizeof buf;
    // Moves in and next forward and lowers avail and room. All input is offered at once, so a
    // request for more input means a truncated stream and ends the loop.
    rc = BrotliDecoderDecompressStream(s, &avail, &in, &room, &next, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - room);
  }
  BrotliDecoderDestroyInstance(s);
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail != 0) return std::nullopt;
  return out;
}

// The carried client itself: every compressed form reads back to its file byte for byte,
// the text bundles carry both forms, and what each kind of client gets is the file.
TEST(WebHandler, CarriedFilesAreServedByteExactInEveryForm) {
  const std::vector<core::EmbeddedFile>& files = dist::EmbeddedFiles();
  // Without a built client there is nothing to compare, so the test is skipped, not failed.
  if (files.empty()) GTEST_SKIP() << "the browser client is not built";
  api::Handler h = Handler();
  size_t compressed = 0;
  for (const core::EmbeddedFile& f : files) {
    const std::string path(f.path);
    SCOPED_TRACE(path);
    if (!f.gzip.empty()) {
      // An empty optional never equals a string, so a stream that cannot be read fails here as
      // surely as one with other contents.
      EXPECT_EQ(gunzip(f.gzip), std::string(f.data));
    }
    if (!f.br.empty()) {
      EXPECT_EQ(unbrotli(f.br), std::string(f.data));
    }
    for (std::string_view ext : {".js", ".css", ".html", ".txt"}) {
      // Text files from 4096 bytes up must have both forms; a shorter one may lack either.
      if (path.ends_with(ext) && f.data.size() >= 4096) {
        EXPECT_FALSE(f.gzip.empty());
        EXPECT_FALSE(f.br.empty());
      }
    }
    // Adds one per file with at least one form, also when it has both.
    compressed += !f.gzip.empty() || !f.br.empty();

    // The start page is asked for by "/", the other files by their own path.
    const std::string target = path == "index.html" ? "/" : "/" + path;
    api::Response plain = Serve(h, {"GET", target});
    EXPECT_EQ(plain.Body(), f.data);
    EXPECT_FALSE(plain.Header().Has("Content-Encoding"));
    api::Response gz = Serve(h, {"GET", target, {{"Accept-Encoding", "gzip"}}});
    EXPECT_EQ(gz.Header().Get("Content-Encoding"), f.gzip.empty() ? "" : "gzip");
    EXPECT_EQ(f.gzip.empty() ? std::optional<std::string>(gz.Body()) : gunzip(gz.Body()),
              std::string(f.data));
    // With all codings on offer, br is expected first, then gzip, then the plain file. The body is
    // undone by the decoder its header names, so a wrong label fails as well.
    api::Response br = Serve(h, {"GET", target, {{"Accept-Encoding", "gzip, deflate, br"}}});
    const std::string_view sent = br.Header().Get("Content-Encoding");
    EXPECT_EQ(sent, !f.br.empty() ? "br" : !f.gzip.empty() ? "gzip" : "");
    EXPECT_EQ(sent == "br"     ? unbrotli(br.Body())
              : sent == "gzip" ? gunzip(br.Body())
                               : std::optional<std::string>(br.Body()),
              std::string(f.data));
  }
  // The checks on compressed forms above are skipped for files that have none, so this makes sure
  // that at least one file had them.
  EXPECT_GT(compressed, 0u);
}

}  // namespace
}  // namespace kel::web
