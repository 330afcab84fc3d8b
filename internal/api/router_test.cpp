/*
 * Runs requests through built routers and checks which route answered, with which parameters and
 * after which middleware. The handlers from named write their name and parameters into the body,
 * and the middleware from mark add theirs to the X-Trace header, so body and header together show
 * the path a request took. The sample tree is built anew for each test that uses it. Shorter tests
 * cover query and cookie reading, header names and the splitting of host and port.
 */
#include "internal/api/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/testing/fakes.hpp"

namespace kel::api {
namespace {

using testing::RequestSpec;
using testing::Serve;

// A handler that answers its name and the path parameters it sees.
Handler named(std::string name) {
  // For "/reports/runs/12/file" the body becomes "runFile runId=12"; parameters of outer levels
  // come first.
  return [name](Response& w, Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    w.Write(out);
  };
}

// A middleware that notes its name in a response header as it runs.
Middleware mark(std::string name) {
  return [name](Handler next) -> Handler {
    return [name, next](Response& w, Request& r) {
      // Add, not Set, so that each middleware leaves its own value, and before next, so that the
      // values stand in order from the outermost inwards.
      w.Header().Add("X-Trace", name);
      next(w, r);
    };
  };
}

std::string trace(const Response& w) {
  std::string out;
  for (std::string_view v : w.Header().Values("X-Trace")) {
    if (!out.empty()) out += ",";
    out += v;
  }
  return out;
}

// The routes overlap on purpose, as "runs" is both a static segment and a possible {id}. Use has
// to come before the first Get, because the router aborts on middleware added after a route.
Router sampleTree() {
  Router r;
  r.Use(mark("root"));
  r.NotFound([](Response& w, Request&) {
    w.WriteHeader(404);
    w.Write("nf");
  });
  r.MethodNotAllowed([](Response& w, Request&) {
    w.WriteHeader(405);
    w.Write("mna");
  });
  r.Get("/health", named("health"));
  r.Get("/reports/runs/{runId}/file", named("runFile"));
  r.Get("/reports/{id}/preview", named("preview"));
  r.Post("/reports/runs/reset", named("reset"));
  r.Get("/work-orders.csv", named("csv"));
  r.Get("/work-orders/{id}", named("order"));
  r.Get("/symbols/{publicId}/{version}", named("symbol"));
  r.Handle("", "/any", named("any"));
  r.Group([](Router& g) {
    // Allowed although the tree already has routes, because on a group it extends the group's own
    // list.
    g.Use(mark("group"));
    g.Get("/grouped", named("grouped"));
    // With copies the group's middleware and adds to the copy, so PUT runs group and route while
    // GET on the same path runs group alone.
    g.With({mark("route")}).Put("/grouped", named("groupedPut"));
  });
  r.Route("/ext", [](Router& ext) {
    // The sub-tree has its own chain, not yet fixed, so Use works here even though the outer
    // router has routes.
    ext.Use(mark("ext"));
    ext.Get("/", named("extInfo"));
    ext.Get("/tags/{id}/history", named("history"));
  });
  r.Route("/admin", [](Router& admin) {
    admin.Use(mark("admin"));
    admin.Get("/machines/{id}", named("machine"));
    // Sets neither middleware nor answers of its own: "/admin/deep/q/r" gets its "nf" from the
    // root, two levels up, and the trace shows root,admin.
    admin.Route("/deep", [](Router& deep) { deep.Get("/{x}", named("deep")); });
  });
  r.Handle("", "/files/*", named("files"));
  return r;
}

TEST(Router, MatchesRoutesAndParameters) {
  // The Router is a temporary that is gone after this line; the handler keeps the tree alive.
  Handler h = sampleTree().Build();
  struct Case {
    std::string method, target;
    int status;
    std::string body, trace;
  } cases[] = {
      {"GET", "/health", 200, "health", "root"},
      // Static segments win, and a dead end backtracks into the parameter.
      {"GET", "/reports/runs/12/file", 200, "runFile runId=12", "root"},
      {"GET", "/reports/runs/preview", 200, "preview id=runs", "root"},
      {"GET", "/reports/7/preview", 200, "preview id=7", "root"},
      {"POST", "/reports/runs/reset", 200, "reset", "root"},
      // HEAD takes the GET route; a route without GET does not answer it.
      {"HEAD", "/reports/runs/12/file", 200, "runFile runId=12", "root"},
      {"HEAD", "/reports/runs/reset", 405, "mna", "root"},
      {"GET", "/work-orders.csv", 200, "csv", "root"},
      {"GET", "/work-orders/5", 200, "order id=5", "root"},
      {"GET", "/symbols/sy_abc/3", 200, "symbol publicId=sy_abc version=3", "root"},
      {"DELETE", "/any", 200, "any", "root"},
      {"GET", "/grouped", 200, "grouped", "root,group"},
      {"PUT", "/grouped", 200, "groupedPut", "root,group,route"},
      // A sub-tree answers with and without the trailing slash.
      {"GET", "/ext", 200, "extInfo", "root,ext"},
      {"GET", "/ext/", 200, "extInfo", "root,ext"},
      {"GET", "/ext/tags/9/history", 200, "history id=9", "root,ext"},
      {"GET", "/admin/machines/4", 200, "machine id=4", "root,admin"},
      {"GET", "/admin/deep/q", 200, "deep x=q", "root,admin"},
      {"GET", "/files/a/b/c.txt", 200, "files *=a/b/c.txt", "root"},
      {"GET", "/files/", 200, "files *=", "root"},
      // Not found and wrong method; sub-trees inherit the answers and run their own
      // middleware first, groups do not.
      {"GET", "/nope", 404, "nf", "root"},
      {"GET", "/health/", 404, "nf", "root"},
      {"GET", "/work-orders/", 404, "nf", "root"},
      {"GET", "/files", 404, "nf", "root"},
      {"GET", "/grouped/x", 404, "nf", "root"},
      {"POST", "/health", 405, "mna", "root"},
      {"DELETE", "/grouped", 405, "mna", "root"},
      {"GET", "/ext/nope", 404, "nf", "root,ext"},
      {"POST", "/ext/tags/9/history", 405, "mna", "root,ext"},
      {"GET", "/admin/deep/q/r", 404, "nf", "root,admin"},
  };
  for (const auto& c : cases) {
    Response w = Serve(h, RequestSpec{c.method, c.target});
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(w.Status(), c.status);
    // Checked for HEAD as well: the router runs the GET handler unchanged, body included.
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(trace(w), c.trace);
  }
}

// A parameter is text a handler can look up: NUL and other control characters, broken
// UTF-8 and over-long segments match no "{name}" and end as not found; a catch-all still
// takes the rest of the path as it is.
TEST(Router, HostileSegmentsMatchNoParameter) {
  Handler h = sampleTree().Build();
  // 256 bytes, the longest text a parameter takes; the row that appends one more "7" has to miss.
  const std::string longest(kMaxParamBytes, '7');
  // Targets are percent-encoded and matched after decoding, so %00 arrives as a NUL byte. The
  // router checks text, not numbers, which is why an id below the int64 range still reaches its
  // handler. The last row gives its length, 9, because a plain literal would end at the NUL and
  // lose it.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/work-orders/%00", 404, "nf"},
      {"/work-orders/1%002", 404, "nf"},
      {"/work-orders/%0A", 404, "nf"},
      {"/work-orders/%7F", 404, "nf"},
      {"/work-orders/%FF%FE", 404, "nf"},
      {"/work-orders/%C3%28", 404, "nf"},
      {"/work-orders/" + longest + "7", 404, "nf"},
      {"/work-orders/" + longest, 200, "order id=" + longest},
      {"/work-orders/-9223372036854775809", 200, "order id=-9223372036854775809"},
      {"/work-orders/%C3%A9t%C3%A9", 200, "order id=\u00e9t\u00e9"},
      {"/symbols/sy_abc/%00", 404, "nf"},
      {"/admin/deep/%00", 404, "nf"},
      {"/files/%00", 200, std::string("files *=\0", 9)},
  };
  for (const auto& c : cases) {
    Response w = Serve(h, RequestSpec{"GET", c.target});
    // Shortened, as the rows built from longest run past 256 characters.
    SCOPED_TRACE(c.target.substr(0, 40));
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(Router, DefaultAnswersAndParamsOfOuterLevels) {
  Router r;
  // A mount prefix may hold parameters: id is stored by the outer router before the sub-tree adds
  // tag, hence "id=3 tag=t1".
  r.Route("/m/{id}", [](Router& m) { m.Get("/tags/{tag}", named("tag")); });
  r.Get("/only", named("only"));
  Handler h = r.Build();
  Response tag = Serve(h, {"GET", "/m/3/tags/t1"});
  EXPECT_EQ(tag.Body(), "tag id=3 tag=t1");
  // No NotFound or MethodNotAllowed handler is set on this router, so its built-in plain text
  // answers.
  Response nf = Serve(h, {"GET", "/zzz"});
  EXPECT_EQ(nf.Status(), 404);
  EXPECT_EQ(nf.Body(), "404 page not found\n");
  Response mna = Serve(h, {"PUT", "/only"});
  EXPECT_EQ(mna.Status(), 405);

  // Param reads the innermost level's value.
  Request req = testing::MakeRequest({"GET", "/"});
  // The order nested routers produce, since each level appends its parameters after those of the
  // level around it.
  req.params = {{"id", "outer"}, {"id", "inner"}};
  EXPECT_EQ(req.Param("id"), "inner");
  EXPECT_EQ(req.Param("none"), "");
}

TEST(Request, QueryAndCookies) {
  Request r = testing::MakeRequest(
      {"GET",
       "/x?slot=ab%20cd&slot=second&flag&plus=a+b&bad=%zz",
       {{"Cookie", "a=1; tolvane_session=tok.en; quoted=\"q v\""}, {"Cookie", "late=2"}}});
  // The first of two values wins, with %20 decoded. A plus sign also reads as a blank, and the
  // broken escape in "bad" gives an empty value.
  EXPECT_EQ(r.Query("slot"), "ab cd");
  EXPECT_EQ(r.Query("plus"), "a b");
  EXPECT_EQ(r.Query("bad"), "");
  // The flag has no '=', so HasQuery is what tells it from an absent key.
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_FALSE(r.HasQuery("missing"));
  EXPECT_EQ(r.Cookie("tolvane_session"), "tok.en");
  EXPECT_EQ(r.Cookie("quoted"), "q v");
  EXPECT_EQ(r.Cookie("late"), "2");
  // Names are compared whole: "tolvane" must not match the start of "tolvane_session".
  EXPECT_EQ(r.Cookie("tolvane"), "");
}

TEST(Headers, CaseInsensitiveSetAddDel) {
  Headers h;
  h.Add("Set-Cookie", "a");
  h.Add("set-cookie", "b");
  h.Set("Content-Type", "text/plain");
  EXPECT_EQ(h.Values("SET-COOKIE").size(), 2u);
  // Replaces both values added above, whatever the spelling of the name.
  h.Set("set-COOKIE", "c");
  EXPECT_EQ(h.Values("Set-Cookie"), std::vector<std::string_view>{"c"});
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

// A port is cut off and brackets are removed, while an IPv6 zone stays. The bare "::1" must come
// back whole: its last colon does not start a port.
TEST(SplitHost, Forms) {
  struct Case {
    std::string in, host;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1"},
      {"[::1]:443", "::1"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"plant-pc:80", "plant-pc"},
      {"plant-pc", "plant-pc"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitHost(c.in), c.host) << c.in;
}

}  // namespace
}  // namespace kel::api
