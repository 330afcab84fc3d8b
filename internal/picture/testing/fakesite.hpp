// An HTTPS site of canned answers for tests of picture requests: the server's own HTTP
// server on 127.0.0.1 with a certificate from an authority made for the run (its PEM
// file is the clients' CA file). Routes answer JSON, files, statuses, redirect chains
// and slow answers; every request is recorded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::picture::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What a route answers.
struct Answer {
  int status = 200;
  Fields headers;  // e.g. {"Content-Type", "application/json"}
  std::string body;
  // Waited before answering (cut short when the site shuts down).
  std::chrono::milliseconds delay{0};
};

// One request the site received.
struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // percent-decoded, no query
  std::string query;   // still encoded
  Fields headers;
  std::string Header(std::string_view name) const;  // first value, ignoring case
};

class FakeSite {
 public:
  // Makes the authority and the site's certificate (127.0.0.1 and localhost), writes
  // the authority's PEM to a file of its own and starts serving on a free port.
  FakeSite();
  // Stops serving and removes the file.
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // Whether start-up worked; the reason when not (tests assert on it).
  kel::Err startError() const;
  const std::string& caFile() const;   // the authority's PEM file
  const std::string& address() const;  // "127.0.0.1:port", for the guard's allow list
  std::string base() const;            // "https://127.0.0.1:port"
  std::string url(std::string_view pathAndQuery) const;  // base() + pathAndQuery

  // A route for one path (exact, without query). A key with '?' matches path and query
  // exactly and wins over the path alone. A later call replaces the route.
  void route(std::string key, Answer a);
  // A route that decides per request (counts, changing answers). Runs on the server's
  // worker threads.
  void route(std::string key, std::function<Answer(const Seen&)> fn);
  void json(std::string key, std::string body, int status = 200);
  void file(std::string key, std::string body, std::string contentType);
  void status(std::string key, int status);
  // A redirect from key to location (absolute or a path), status 302 unless given.
  void redirect(std::string key, std::string location, int status = 302);
  // key redirects hops times before reaching target: key -> key/1 -> ... -> target.
  void redirectChain(std::string key, int hops, std::string target);
  void slow(std::string key, std::chrono::milliseconds delay, Answer a);
  // Removes every route and forgets the requests seen. Paths without a route answer
  // 404 "404 page not found".
  void clear();

  // Every request so far, in arrival order (CONNECT requests of a client that took
  // the site for its proxy included).
  std::vector<Seen> requests() const;
  // Requests whose path is path.
  size_t hits(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::picture::testing
