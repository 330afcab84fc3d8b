// The signed-in user as the access checks see it, for the runtime handlers.
#pragma once

#include "internal/access/access.hpp"
#include "internal/api/identity.hpp"

namespace kel::api::runtime_detail {

inline access::User identity(const Request& r) {
  const User& u = currentUser(r);
  return access::User{u.ID, u.Username, u.Role == "admin", u.Role, false, false};
}

}  // namespace kel::api::runtime_detail
