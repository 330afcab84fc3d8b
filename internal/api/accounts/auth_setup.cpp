// The first administrator of a new installation, made only from the server PC itself.
#include "internal/accounts/signin.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/session_store.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

// Reports whether the user table is still empty and creates the first administrator, who is signed
// in by the same request. The status is only information for the page: setupAdmin does not consult
// it and leaves the decision to SetUpFirstAdmin.
void Accounts::setupStatus(Response& w, Request& r) {
  Result<int64_t> n = store::CountUsers(r.ctx, *d_.db);
  if (!n) {
    srv_.fail(w, r, n.err());
    return;
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Field("needsAdmin", *n == 0).Field("mode", "local").EndObject();
  });
}

void Accounts::setupAdmin(Response& w, Request& r) {
  std::string username, password;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("username", username).Str("password", password); },
          kMaxJSONBody))
    return;
  Result<store::User> created = accounts::SetUpFirstAdmin(r.ctx, env(), username, password);
  if (!created) return srv_.fail(w, r, created.err());
  // Comes before the answer is written, because the session cookie travels in its headers.
  if (kel::Err e = srv_.newSession(w, r, ToAPIUser(*created))) return srv_.fail(w, r, e);
  writeUserAnswer(w, 201, *created);
}

}  // namespace kel::api
