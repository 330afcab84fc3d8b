// Small pieces the account files share: JSON text of one string for audit details and
// the {"user": ...} answer.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/http.hpp"

namespace kel::store {
struct User;
}

namespace kel::api {

// s as one JSON string value.
std::string jsonString(std::string_view s);
// {"user": <the account>} with the given status.
void writeUserAnswer(Response& w, int status, const store::User& u);

}  // namespace kel::api
