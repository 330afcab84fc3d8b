// Small pieces the account files share: who makes a change and the {"user": ...}
// answer.
#pragma once

#include <string>
#include <string_view>

#include "internal/accounts/accounts.hpp"
#include "internal/api/http.hpp"

namespace kel::store {
struct User;
}

namespace kel::api {

// The signed-in user as the account changes name who acts.
accounts::Actor accountActor(const Request& r);
// {"user": <the account>} with the given status.
void writeUserAnswer(Response& w, int status, const store::User& u);

}  // namespace kel::api
