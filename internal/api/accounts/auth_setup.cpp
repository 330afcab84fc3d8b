// The first administrator of a new installation, made only from the server PC itself;
// a table lock makes it unique even when two set-ups race.
#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/session_store.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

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
  username = std::string(core::TrimSpace(username));
  if (!auth::ValidUsername(username)) {
    validationError(w, "username", "3–32 characters: letters, numbers, . _ or -, no spaces");
    return;
  }
  if (std::string msg = auth::ValidatePassword(password, username); !msg.empty()) {
    validationError(w, "password", msg);
    return;
  }
  Result<std::string> hash = d_.hasher->HashPassword(password);
  if (!hash) {
    srv_.fail(w, r, hash.err());
    return;
  }
  store::User created;
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (auto l = tx.Exec(r.ctx, "LOCK TABLE users IN SHARE ROW EXCLUSIVE MODE"); !l) return l.err();
    Result<int64_t> n = store::CountUsers(r.ctx, tx);
    if (!n) return n.err();
    if (*n > 0)
      return store::NewConflict("SETUP_DONE", "",
                                "The admin account already exists. Please sign in.");
    store::UserInput in;
    in.Username = username;
    in.PasswordHash = *hash;
    in.Role = std::string(auth::kRoleAdmin);
    Result<store::User> u = store::CreateUser(r.ctx, tx, in);
    if (!u) return u.err();
    created = std::move(*u);
    return store::AppendAudit(r.ctx, tx,
                              {created.ID, created.Username, "create", "user", idStr(created.ID),
                               store::AuditDetails{{"role", "\"admin\""}, {"firstRun", "true"}}},
                              srv_.clock());
  });
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  srv_.log().InfoCtx(r.ctx, "admin account created", {{"username", created.Username}});
  usersChanged(r.ctx);
  if (kel::Err e = srv_.newSession(w, r, ToAPIUser(created))) {
    srv_.fail(w, r, e);
    return;
  }
  writeUserAnswer(w, 201, created);
}

}  // namespace kel::api
