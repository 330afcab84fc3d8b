/*
 * Finds the handler for a request's path and method in a tree with one node per path segment, and
 * runs it inside middleware. Registration through Router goes to a shared Mux, where add grows the
 * tree and freeze fixes the middleware chain; a request then passes through serve, chain, route,
 * find and pick. A sub-tree is a Mux of its own, mounted as a handler, that reads its part of the
 * path from the request's routePath. The tree has no lock, so registration must end before
 * requests start.
 */
#include "internal/api/router.hpp"

#include <cstdio>
#include <cstdlib>

#include "internal/core/gofmt.hpp"

namespace kel::api {
namespace detail {

namespace {

struct Endpoint {
  std::string method;  // "" = any
  Handler h;
  bool mount = false;  // the handler of a sub-tree: gets the rest of the path
};

// Children are tried in the order they were registered. Parameters are keyed by name, so "/{id}/a"
// and "/{x}/b" make two children that are both tried. A node without endpoints is just a step on
// the way to longer patterns.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> params;
  std::unique_ptr<Node> catchAll;
  std::vector<Endpoint> endpoints;
};

// A segment of a path with the offset where it starts.
struct Seg {
  // Points into the path that was split, so a Seg must not outlive that string.
  std::string_view text;
  size_t start;
};

// Splits "/a/b/" into "a", "b", "" (the path always begins with '/'). Bounded by the
// path, which the server bounds by its header limit.
void splitPath(std::string_view path, std::vector<Seg>& out) {
  out.clear();
  // The result has at least one segment: "/" gives one empty segment at offset 1, and "/a/b/"
  // gives "a" at 1, "b" at 3 and "" at 5.
  size_t pos = path.empty() || path[0] != '/' ? 0 : 1;
  while (true) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back({path.substr(pos), pos});
      return;
    }
    out.push_back({path.substr(pos, slash - pos), pos});
    pos = slash + 1;
  }
}

// A bad pattern is a programming error found while routes are registered, so the process stops
// there instead of starting with a broken tree.
[[noreturn]] void badPattern(std::string_view pattern, const char* why) {
  std::fprintf(stderr, "router: pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()),
               pattern.data(), why);
  std::abort();
}

using Params = std::vector<std::pair<std::string_view, std::string_view>>;

// Whether a decoded segment may be a parameter: no id or name of this system is longer,
// holds control characters (NUL among them) or is not UTF-8, and handing such text on
// would reach the database as a fault instead of an unknown id.
bool paramText(std::string_view s) {
  if (s.empty() || s.size() > kMaxParamBytes) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return core::ValidUTF8(s);
}

// wrongMethod stays set while find backtracks: another branch may still match, and then ep
// decides. It matters only when the search ends without an endpoint.
struct Match {
  const Endpoint* ep = nullptr;
  bool wrongMethod = false;
};

// An exact method wins over GET standing in for HEAD, which wins over an any-method endpoint. Null
// with wrongMethod unchanged means that no pattern ends at this node.
const Endpoint* pick(const Node& n, std::string_view method, Match& m) {
  const Endpoint* any = nullptr;
  const Endpoint* get = nullptr;
  for (const auto& e : n.endpoints) {
    if (e.method == method) return &e;
    if (e.method.empty()) any = &e;
    if (e.method == "GET") get = &e;
  }
  // HEAD reads like GET (RFC 9110 9.3.2); the server sends its header without the body.
  if (method == "HEAD" && get) return get;
  if (!any && !n.endpoints.empty()) m.wrongMethod = true;
  return any;
}

// Searches depth first and stops at the first full match; a failed branch removes the parameters
// it added. With the routes "/reports/runs/{runId}/file" and "/reports/{id}/preview", the path
// "/reports/runs/preview" first takes "runs" as static and "preview" as runId, ends on a node
// without endpoints, drops runId and then matches with id=runs.
bool find(const Node& n, std::string_view path, const std::vector<Seg>& segs, size_t i,
          std::string_view method, Params& params, Match& m) {
  if (i == segs.size()) {
    m.ep = pick(n, method, m);
    return m.ep != nullptr;
  }
  const Seg& s = segs[i];
  for (const auto& [text, child] : n.statics)
    if (text == s.text && find(*child, path, segs, i + 1, method, params, m)) return true;
  if (!n.params.empty() && paramText(s.text)) {
    for (const auto& [name, child] : n.params) {
      params.emplace_back(name, s.text);
      if (find(*child, path, segs, i + 1, method, params, m)) return true;
      params.pop_back();
    }
  }
  if (n.catchAll) {
    params.emplace_back("*", path.substr(s.start));
    m.ep = pick(*n.catchAll, method, m);
    if (m.ep) return true;
    params.pop_back();
  }
  return false;
}

}  // namespace

struct Mux {
  std::vector<Middleware> mws;
  Node root;
  Handler notFound, methodNotAllowed;
  // Not owned: the parent holds the sub-tree through the mounted handler, and a shared pointer
  // back would keep both alive for good.
  const Mux* parent = nullptr;
  Handler chain;  // mws around route(); made when the first route is added

  // Later calls do nothing. The handler captures this, so a Mux must stay at one address.
  void freeze() {
    if (chain) return;
    chain = Chain(mws, [this](Response& w, Request& r) { route(w, r); });
  }

  // Looked up per request, so an answer set on the parent after the sub-tree was registered still
  // counts.
  const Handler* notFoundHandler() const {
    for (const Mux* m = this; m; m = m->parent)
      if (m->notFound) return &m->notFound;
    return nullptr;
  }
  const Handler* methodNotAllowedHandler() const {
    for (const Mux* m = this; m; m = m->parent)
      if (m->methodNotAllowed) return &m->methodNotAllowed;
    return nullptr;
  }

  void add(std::string_view method, std::string_view pattern, Handler h, bool mount) {
    if (pattern.empty() || pattern[0] != '/') badPattern(pattern, "must begin with '/'");
    freeze();
    std::vector<Seg> segs;
    splitPath(pattern, segs);
    Node* n = &root;
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view t = segs[i].text;
      if (t == "*") {
        if (i + 1 != segs.size()) badPattern(pattern, "'*' must be the last segment");
        if (!n->catchAll) n->catchAll = std::make_unique<Node>();
        n = n->catchAll.get();
        break;
      }
      bool param = t.size() >= 2 && t.front() == '{' && t.back() == '}';
      if (!param &&
          (t.find('{') != std::string_view::npos || t.find('*') != std::string_view::npos))
        badPattern(pattern, "parameters must fill a whole segment");
      auto& list = param ? n->params : n->statics;
      std::string key(param ? t.substr(1, t.size() - 2) : t);
      Node* next = nullptr;
      for (auto& [k, child] : list)
        if (k == key) next = child.get();
      if (!next) {
        list.emplace_back(key, std::make_unique<Node>());
        // The node lives on the heap, so this pointer survives later growth of the list.
        next = list.back().second.get();
      }
      n = next;
    }
    for (const auto& e : n->endpoints)
      if (e.method == method) badPattern(pattern, "registered twice for one method");
    n->endpoints.push_back({std::string(method), std::move(h), mount});
  }

  void route(Response& w, Request& r) const {
    std::string_view path = r.routePath.empty() ? std::string_view(r.path) : r.routePath;
    // Reused by each request on this thread. A nested sub-tree overwrites it from within the
    // handler call below, which does no harm because find has finished with it by then.
    thread_local std::vector<Seg> segs;
    splitPath(path, segs);
    Params params;
    Match m;
    if (find(root, path, segs, 0, r.method, params, m)) {
      // An own string, because the matched views may point into r.routePath, which is assigned
      // below.
      std::string rest;
      bool hasRest = false;
      for (const auto& [k, v] : params) {
        // A sub-tree's rest of the path becomes its route path, not a parameter.
        if (m.ep->mount && k == "*") {
          rest = v;
          hasRest = true;
          continue;
        }
        r.params.emplace_back(std::string(k), std::string(v));
      }
      // Under a mount at "/ext", the path "/ext/tags/9" gives "/tags/9", while "/ext" and "/ext/"
      // both give "/".
      if (m.ep->mount) r.routePath = "/" + (hasRest ? rest : std::string());
      m.ep->h(w, r);
      return;
    }
    const Handler* h = m.wrongMethod ? methodNotAllowedHandler() : notFoundHandler();
    if (h) {
      (*h)(w, r);
      return;
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(m.wrongMethod ? 405 : 404);
    w.Write(m.wrongMethod ? "Method Not Allowed\n" : "404 page not found\n");
  }

  void serve(Response& w, Request& r) {
    freeze();
    chain(w, r);
  }
};

}  // namespace detail

Router::Router() : mux_(std::make_shared<detail::Mux>()) {}

Router::Router(std::shared_ptr<detail::Mux> mux, std::vector<Middleware> inl, bool inlineGroup)
    : mux_(std::move(mux)), inline_(std::move(inl)), inlineGroup_(inlineGroup) {}

void Router::Use(Middleware m) {
  // Affects routes registered on the group from here on, since wrapInline runs at registration.
  if (inlineGroup_) {
    inline_.push_back(std::move(m));
    return;
  }
  if (mux_->chain) detail::badPattern("", "Use after the first route");
  mux_->mws.push_back(std::move(m));
}

Router Router::With(std::vector<Middleware> mws) const {
  std::vector<Middleware> all = inline_;
  for (auto& m : mws) all.push_back(std::move(m));
  return Router(mux_, std::move(all), true);
}

void Router::Group(const std::function<void(Router&)>& fn) const {
  Router g = With({});
  fn(g);
}

Handler Router::wrapInline(Handler h) const { return Chain(inline_, std::move(h)); }

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) const {
  mux_->add(method, pattern, wrapInline(std::move(h)), false);
}

void Router::Mount(std::string_view prefix, Handler h) const {
  std::string p(prefix);
  Handler wrapped = wrapInline(std::move(h));
  if (p.empty() || p.back() != '/') {
    mux_->add("", p.empty() ? "/" : p, wrapped, true);
    if (!p.empty()) mux_->add("", p + "/", wrapped, true);
    p += "/";
  }
  mux_->add("", p + "*", wrapped, true);
}

void Router::Route(std::string_view prefix, const std::function<void(Router&)>& fn) const {
  Router sub;
  sub.mux_->parent = mux_.get();
  fn(sub);
  // Done now so that even a sub-tree without routes has its chain before request threads reach
  // serve.
  sub.mux_->freeze();
  std::shared_ptr<detail::Mux> m = sub.mux_;
  Mount(prefix, [m](Response& w, Request& r) { m->serve(w, r); });
}

// Sets the answer for the whole tree, even when called on a group, because a group shares its
// router's Mux.
void Router::NotFound(Handler h) const { mux_->notFound = std::move(h); }
void Router::MethodNotAllowed(Handler h) const { mux_->methodNotAllowed = std::move(h); }

Handler Router::Build() const {
  mux_->freeze();
  // The handler shares ownership of the tree, so it keeps working after the Router is gone.
  std::shared_ptr<detail::Mux> m = mux_;
  return [m](Response& w, Request& r) { m->serve(w, r); };
}

}  // namespace kel::api
