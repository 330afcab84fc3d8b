// The sessions and users tables behind the session filter: the store-backed
// SessionStore that the application hands to the API server.
#pragma once

#include "internal/api/identity.hpp"

namespace kel::core {
class Clock;
}
namespace kel::store {
class Q;
struct User;
}  // namespace kel::store

namespace kel::api {

// The account fields the API core reads, from the stored account; Account holds the
// whole account without its password hash.
User ToAPIUser(const store::User& u);

// Every call is one statement on q (the pool), the sign-out one transaction, so any
// number of request threads may share one value. q and clock (the time of audit
// entries) must outlive it.
class StoreSessions final : public SessionStore {
 public:
  explicit StoreSessions(store::Q& q);
  StoreSessions(store::Q& q, const core::Clock& clock) : q_(&q), clock_(&clock) {}

  kel::Err CreateSession(const core::Context& ctx, std::string_view id, int64_t userID,
                         core::WallTime expires, std::string_view ip) override;
  Result<std::pair<Session, User>> GetSessionUser(const core::Context& ctx,
                                                  std::string_view id) override;
  kel::Err DeleteSession(const core::Context& ctx, std::string_view id) override;
  Result<SessionRead> GetSessionUserTouch(const core::Context& ctx, std::string_view id,
                                          const SessionTouch& t) override;
  Result<std::vector<std::string>> DeleteSessionFamily(const core::Context& ctx,
                                                       std::string_view id) override;

 private:
  store::Q* q_;
  const core::Clock* clock_;
};

}  // namespace kel::api
