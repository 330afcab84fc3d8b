#include "internal/api/accounts/auth_util.hpp"

#include "internal/api/respond.hpp"
#include "internal/core/json.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

std::string jsonString(std::string_view s) {
  std::string out;
  core::AppendJSONString(out, s);
  return out;
}

void writeUserAnswer(Response& w, int status, const store::User& u) {
  writeJSON(w, status, [&](core::JsonWriter& j) {
    j.BeginObject().Key("user");
    store::WriteJSON(j, u);
    j.EndObject();
  });
}

}  // namespace kel::api
