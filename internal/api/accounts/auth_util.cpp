/*
 * Turns the signed-in user into the actor that account changes record, and writes the one-user
 * answer through the store's own serialiser, so its fields match that form.
 */
#include "internal/api/accounts/auth_util.hpp"

#include "internal/api/identity.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/json.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

accounts::Actor accountActor(const Request& r) {
  const User& u = currentUser(r);
  return {u.ID, u.Username};
}

void writeUserAnswer(Response& w, int status, const store::User& u) {
  writeJSON(w, status, [&](core::JsonWriter& j) {
    j.BeginObject().Key("user");
    store::WriteJSON(j, u);
    j.EndObject();
  });
}

}  // namespace kel::api
