// Fakes for tests of API handlers: an in-memory SessionStore, and requests served
// straight through a handler without sockets.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/api/identity.hpp"
#include "internal/core/clock.hpp"

namespace kel::api::testing {

// Sessions and users in memory, with the semantics of the store's functions (the row
// found whatever its state, not-found, the later expiry wins on touch, families).
// Thread-safe.
class MemorySessions final : public SessionStore {
 public:
  explicit MemorySessions(const core::Clock& clock) : clock_(&clock) {}

  void PutUser(User u);
  User GetUser(int64_t id) const;
  // A session row as it would be stored; created and last seen now unless given.
  void PutSession(Session s);
  bool HasSession(std::string_view id) const;
  Session GetSession(std::string_view id) const;
  size_t SessionCount() const;
  // Every call fails with err until cleared (an unreachable database, say).
  void FailWith(kel::Err err);
  // Runs before every session read, outside the lock (a database that hangs, say); a
  // read whose context ended meanwhile fails with the context's error.
  void OnRead(std::function<void(const core::Context&)> fn);

  kel::Err CreateSession(const core::Context& ctx, std::string_view id, int64_t userID,
                         core::WallTime expires, std::string_view ip) override;
  Result<std::pair<Session, User>> GetSessionUser(const core::Context& ctx,
                                                  std::string_view id) override;
  kel::Err DeleteSession(const core::Context& ctx, std::string_view id) override;
  // GetSessionUser, then the renewal when due (one call: the one statement of a store).
  Result<SessionRead> GetSessionUserTouch(const core::Context& ctx, std::string_view id,
                                          const SessionTouch& t) override;
  // No audit entry is kept; signOuts counts the families deleted.
  Result<std::vector<std::string>> DeleteSessionFamily(const core::Context& ctx,
                                                       std::string_view id) override;

  int touches = 0;
  int reads = 0;  // session reads that reached the rows
  int signOuts = 0;

 private:
  const core::Clock* clock_;
  mutable std::mutex mu_;
  std::map<int64_t, User> users_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::map<std::string, std::string, std::less<>> ips_;
  kel::Err fail_;
  std::function<void(const core::Context&)> onRead_;
};

// A request as the socket layer would hand it over.
struct RequestSpec {
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  RequestSpec(std::string m = "GET", std::string t = "/", HeaderList h = {}, std::string b = {})
      : method(std::move(m)), target(std::move(t)), headers(std::move(h)), body(std::move(b)) {}

  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  std::string remoteAddr = "127.0.0.1:50000";
  bool tls = false;
};
Request MakeRequest(const RequestSpec& spec);
// Serves spec through h and gives the answer.
Response Serve(const Handler& h, const RequestSpec& spec);

// The Set-Cookie values of an answer.
std::vector<std::string> SetCookies(const Response& w);

}  // namespace kel::api::testing
