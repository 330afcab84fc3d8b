// Inner requests: built from method and path with Boost.URL, recorded in memory.
#include "internal/api/inner.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "internal/api/api.hpp"
#include "internal/api/middleware.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {

namespace {

// The reason goes through the JSON writer as a string value, so quotes in a method name or a
// parser message cannot break the envelope.
InnerAnswer badPath(std::string_view why) {
  InnerAnswer a;
  a.status = 400;
  core::JsonWriter w(a.body);
  w.BeginObject().Key("error").BeginObject().Field("code", "BAD_PATH");
  w.Field("message", "That path is not valid (" + std::string(why) + "); encode spaces as %20.");
  w.EndObject().EndObject();
  return a;
}

bool knownMethod(std::string_view m) {
  return m == "GET" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

}  // namespace

// The request is built in layers: what r carries comes first, then the fixed headers, then the
// caller's, so a caller's header of the same name wins. The call into the handler tree is
// synchronous, so the answer is read as soon as it returns.
InnerAnswer inner(const Server& srv, const core::Context& ctx, const Request& r,
                  std::string_view method, std::string_view path,
                  const std::map<std::string, std::string>* headers,
                  const std::optional<std::string>& bodyJSON) {
  std::string body;
  if (bodyJSON) {
    // A body that is no JSON value is sent as an empty body.
    if (core::ParseJSON(*bodyJSON, {.maxDepth = 256, .maxBytes = 64u << 20})) body = *bodyJSON;
  }
  // The comparison is case-sensitive, so "get" is refused. It runs before the path is parsed, so a
  // request with both wrong is told about the method.
  if (!knownMethod(method)) return badPath("unknown method " + std::string(method));
  auto u = boost::urls::parse_origin_form(path);
  if (!u) return badPath(u.error().message());
  Request q;
  q.method = std::string(method);
  // The target keeps the percent-encoding while path is decoded: "/api/v1/a%20b?x=1" gives that
  // same target, the path "/api/v1/a b" and the raw query "x=1".
  q.target = std::string(u->encoded_path());
  if (u->has_query()) q.target += "?" + std::string(u->encoded_query());
  q.path = u->path();
  q.rawQuery = std::string(u->encoded_query());
  q.host = r.host;
  q.remoteAddr = r.remoteAddr;
  q.tls = r.tls;
  // A fresh request: routed from the top, with the inner mark.
  q.ctx = WithInnerRequest(ctx);
  if (!q.host.empty()) q.header.Set("Host", q.host);
  for (std::string_view c : r.header.Values("Cookie")) q.header.Add("Cookie", c);
  for (std::string_view h : {"X-Session-Slot", "User-Agent"})
    if (std::string_view v = r.header.Get(h); !v.empty()) q.header.Set(h, v);
  q.header.Set("X-Requested-With", "Kelvanor-AI");
  if (bodyJSON) q.header.Set("Content-Type", "application/json");
  if (headers)
    for (const auto& [k, v] : *headers) q.header.Set(k, v);
  q.body = std::move(body);
  q.contentLength = static_cast<int64_t>(q.body.size());
  // Set after the caller's headers, so for a body that is not empty the length sent is the real
  // one.
  if (!q.body.empty()) q.header.Set("Content-Length", std::to_string(q.body.size()));
  InnerAnswer a;
  const Handler& self = srv.self();
  if (!self) {
    a.status = 503;
    a.body = R"({"error":{"message":"not ready"}})";
    return a;
  }
  Response rec;
  self(rec, q);
  a.status = rec.Status();
  a.body = std::move(rec.MutableBody());
  a.header = rec.Header();
  return a;
}

// Each check that fails falls through to the status text: a body that is no JSON, an error that is
// no object and an empty message all end there.
std::string apiErr(int status, std::string_view body) {
  auto v = core::ParseJSON(body);
  if (v && v->is_object()) {
    if (const auto* e = v->as_object().if_contains("error"); e && e->is_object()) {
      if (const auto* m = e->as_object().if_contains("message"); m && m->is_string()) {
        if (!m->as_string().empty()) return std::string(m->as_string());
      }
    }
  }
  return std::string(StatusText(status));
}

}  // namespace kel::api
