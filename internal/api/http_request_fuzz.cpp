// libFuzzer entry point for what a client's request turns into before a handler sees it:
// the head read by the socket layer's parser under its limits, the target split into
// path and query, the route tree's path parameters, and the shared query readers.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>

#include "internal/api/params.hpp"
#include "internal/api/router.hpp"
#include "internal/api/transport/httpserver_session.hpp"

namespace {

namespace http = boost::beast::http;
using namespace kel::api;

void readAll(Response& w, Request& r) {
  for (const char* name : {"id", "v", "name"}) (void)r.Param(name);
  bool ok = true;
  (void)timeParam(w, r, "from", ok);
  (void)intParam(w, r, "limit", 100, 1, 1000);
  (void)r.Query("q");
  (void)r.HasQuery("x");
  (void)r.Cookie("kel_session");
  (void)SplitHost(r.host);
}

const Handler& routes() {
  static const Handler h = [] {
    Router root;
    root.Get("/api/machines/{id}", readAll);
    root.Get("/api/machines/{id}/tags/{name}", readAll);
    root.Route("/api/pages", [](Router& r) {
      r.Get("/{id}/versions/{v}", readAll);
      r.Handle("", "/files/*", readAll);
    });
    root.Get("/{id}/x", readAll);
    root.Mount("/assets", readAll);
    return root.Build();
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> p;
  p.header_limit(8192);
  p.body_limit(65536);
  p.eager(true);
  boost::beast::error_code ec;
  size_t at = 0;
  while (at < size && !p.is_done()) {
    const size_t n = p.put(boost::asio::buffer(data + at, size - at), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec || n == 0) break;
    at += n;
  }
  if (ec || !p.is_header_done()) return 0;
  const auto& msg = p.get();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  std::string_view rawQuery;
  if (!session_detail::targetPath(r.target, r.path, &rawQuery)) return 0;
  r.rawQuery = std::string(rawQuery);
  r.host = std::string(msg[http::field::host]);
  for (const auto& f : msg) r.header.Add(f.name_string(), f.value());
  r.body = msg.body();
  Response w;
  routes()(w, r);
  return 0;
}
