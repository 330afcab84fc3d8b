// The route tree: nested sub-trees with their own middleware, inline groups, whole-
// segment parameters ("{id}"), a trailing catch-all ("*"), and not-found and wrong-
// method answers that sub-trees inherit. Static segments are tried before parameters,
// parameters before the catch-all, with backtracking, so "/runs/{id}" and "/{id}/x"
// can live side by side.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/http.hpp"

namespace kel::api {

namespace detail {
struct Mux;
}

// The longest text a "{name}" segment matches. Longer segments, and those with control
// characters or broken UTF-8, match no parameter (the path is not found).
inline constexpr size_t kMaxParamBytes = 256;

// A handle on a router. Routes are registered while the program starts; afterwards
// the tree is only read, by any number of request threads at once.
class Router {
 public:
  // A new, empty router.
  Router();

  // Middleware that runs for every request this router routes, before the route is
  // looked up (so also for paths that end in not-found). Call before any route. On a
  // group, adds to the group's own middleware instead.
  void Use(Middleware m);
  // A group sharing this router's tree: routes registered on it get mws (after the
  // middleware of the group it was made from) around their handler. Its middleware
  // runs only for routes it matched, never for not-found answers.
  Router With(std::vector<Middleware> mws) const;
  void Group(const std::function<void(Router&)>& fn) const;
  // A sub-tree under prefix: fn registers on a new router that sees the rest of the
  // path; prefix, prefix + "/" and everything below reach it, any method.
  void Route(std::string_view prefix, const std::function<void(Router&)>& fn) const;
  void Mount(std::string_view prefix, Handler h) const;

  // method "" answers any method. A pattern is '/'-separated segments, each static,
  // "{name}" or a final "*".
  void Handle(std::string_view method, std::string_view pattern, Handler h) const;
  void Get(std::string_view pattern, Handler h) const { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) const { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) const { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) const { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) const {
    Handle("DELETE", pattern, std::move(h));
  }

  // Answers for paths no route matches, and for matched paths without the method.
  // Sub-trees without their own use their parent's.
  void NotFound(Handler h) const;
  void MethodNotAllowed(Handler h) const;

  // The router as a handler; the router itself must not change any more.
  Handler Build() const;

 private:
  Router(std::shared_ptr<detail::Mux> mux, std::vector<Middleware> inl, bool inlineGroup);
  Handler wrapInline(Handler h) const;

  std::shared_ptr<detail::Mux> mux_;
  std::vector<Middleware> inline_;
  bool inlineGroup_ = false;
};

}  // namespace kel::api
