// The administrators' directory settings (the browser never holds the service
// password: a blank one keeps the stored one only for the same server and account),
// their connection test, and the sign-in step that turns a directory user into a local
// account.
#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/respond.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/directory/directory.hpp"
#include "internal/directory/load.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::api {

namespace {

void readConfig(JsonIn& in, directory::Config& c) {
  in.Bool("enabled", c.Enabled)
      .Str("url", c.URL)
      .Bool("startTls", c.StartTLS)
      .Bool("allowPlain", c.AllowPlain)
      .Str("caCert", c.CACert)
      .Str("bindDn", c.BindDN)
      .Str("bindPassword", c.BindPassword)
      .Str("baseDn", c.BaseDN)
      .Str("userFilter", c.UserFilter)
      .Str("nameAttr", c.NameAttr)
      .Bool("nestedGroups", c.NestedGroups)
      .Array("groups",
             [&](JsonIn& g) {
               directory::GroupRole gr;
               g.Str("group", gr.Group).Str("role", gr.Role);
               c.Groups.push_back(std::move(gr));
             })
      .Str("defaultRole", c.DefaultRole);
}

// The settings without the password, plus whether one is stored.
std::string view(const directory::Config& c) {
  std::string out;
  core::JsonWriter j(out);
  directory::WriteJSON(j, c, "");
  out.pop_back();  // the closing brace
  out += ",\"passwordSet\":";
  out += c.BindPassword.empty() ? "false" : "true";
  out += '}';
  return out;
}

void writeGroups(core::JsonWriter& j, const std::vector<std::string>& groups) {
  j.Key("groups").BeginArray();
  for (const std::string& g : groups) j.String(g);
  j.EndArray();
}

}  // namespace

bool Accounts::directoryForm(Response& w, const Request& r, directory::Config& c) {
  if (!c.BindPassword.empty() || core::TrimSpace(c.BindDN).empty()) return true;
  directory::Config stored;
  if (kel::Err err = loadDirectory(r.ctx, stored)) {
    srv_.fail(w, r, err);
    return false;
  }
  if (stored.BindPassword.empty()) return true;
  if (!c.SameServer(stored)) {
    validationError(w, "bindPassword",
                    "Enter the service account password again: the server, account or "
                    "encryption changed");
    return false;
  }
  c.BindPassword = stored.BindPassword;
  return true;
}

void Accounts::getDirectory(Response& w, Request& r) {
  directory::Config c;
  if (kel::Err err = loadDirectory(r.ctx, c)) {
    srv_.fail(w, r, err);
    return;
  }
  writeJSON(w, 200, view(c));
}

void Accounts::putDirectory(Response& w, Request& r) {
  directory::Config c;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { readConfig(in, c); }, kMaxJSONBody))
    return;
  if (!directoryForm(w, r, c)) return;
  if (directory::Problem p = directory::Validate(c)) {
    validationError(w, p.Field, p.Message);
    return;
  }
  Result<std::string> text = directory::Marshal(c, *d_.directoryBox);
  if (!text) {
    srv_.fail(w, r, text.err());
    return;
  }
  std::string after;
  {
    core::JsonWriter j(after);
    directory::WriteJSON(j, c, "");
  }
  const User& me = currentUser(r);
  kel::Err err = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err e = store::PutSetting(r.ctx, tx, directory::kSettingsKey, *text)) return e;
    return store::AppendAudit(
        r.ctx, tx,
        {me.ID, me.Username, "update", "directory", "", store::AuditDetails{{"after", after}}},
        srv_.clock());
  });
  if (err) {
    srv_.fail(w, r, err);
    return;
  }
  getDirectory(w, r);
}

void Accounts::testDirectory(Response& w, Request& r) {
  directory::Config c;
  std::string username, password;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Object("config", [&](JsonIn& cfg) { readConfig(cfg, c); })
                .Str("username", username)
                .Str("password", password);
          },
          kMaxJSONBody))
    return;
  if (!directoryForm(w, r, c)) return;
  c.Enabled = true;
  if (directory::Problem p = directory::Validate(c); p && p.Field != "groups") {
    validationError(w, p.Field, p.Message);
    return;
  }
  if (d_.directoryTimeout > core::Duration(0)) c.Timeout = d_.directoryTimeout;
  auto answer = [&](bool ok, std::string_view message, const directory::DirectoryUser* u,
                    bool withRole) {
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject().Field("ok", ok).Field("message", message);
      if (u) {
        if (withRole) j.Field("role", u->Role);
        writeGroups(j, u->Groups);
        if (withRole) j.Field("displayName", u->Name);
      }
      j.EndObject();
    });
  };
  if (kel::Err err = directory::Check(c)) {
    answer(false, "Could not connect: " + err.Text(), nullptr, false);
    return;
  }
  if (username.empty()) {
    answer(true, "Connected, and the service account can read the directory.", nullptr, false);
    return;
  }
  directory::DirectoryUser u;
  kel::Err err = password.empty() ? directory::Lookup(username, c, u)
                                  : directory::Authenticate(username, password, c, u);
  if (kel::Is(err, directory::ErrInvalidCredentials()))
    answer(false, "No such user, or the password is wrong.", nullptr, false);
  else if (kel::Is(err, directory::ErrNoGroup()))
    answer(false, "The password is right, but the user is in none of the groups below.", &u, false);
  else if (err)
    answer(false, "The directory did not answer: " + err.Text(), nullptr, false);
  else
    answer(true, "Found " + u.DN, &u, true);
}

Accounts::DirectoryLogin Accounts::directoryLogin(const core::Context& ctx,
                                                  std::string_view username,
                                                  std::string_view password,
                                                  const directory::Config& settings,
                                                  const store::User* local) {
  DirectoryLogin out;
  directory::DirectoryUser du;
  kel::Err err = directory::Authenticate(username, password, settings, du);
  if (kel::Is(err, directory::ErrInvalidCredentials())) return out;
  if (err) {
    out.err = err;
    return out;
  }
  if (!auth::ValidUsername(username)) return out;

  store::User account;
  if (local) {
    err = store::InTx(ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
      std::string role = du.Role;
      // The server keeps one enabled administrator without an access end, whatever the
      // directory now says of that account.
      if (local->Role == auth::kRoleAdmin && role != auth::kRoleAdmin && !local->Disabled &&
          !local->AccessUntil) {
        Result<store::Rows> admins = tx.Query(
            ctx,
            "SELECT id FROM users WHERE role = 'admin' AND NOT disabled AND access_until IS NULL "
            "FOR UPDATE");
        if (!admins) return admins.err();
        int n = 0;
        while (admins->Next()) ++n;
        if (kel::Err e = admins->Error()) return e;
        if (n <= 1) {
          srv_.log().WarnCtx(ctx, "directory sign-in kept the last administrator",
                             {{"username", local->Username}, {"directoryRole", role}});
          role = std::string(auth::kRoleAdmin);
        }
      }
      // The directory may have changed the account's role.
      if (role != local->Role) srv_.AccountChanged(local->ID);
      Result<store::User> u = store::SyncDirectoryUser(ctx, tx, local->ID, du.Name, role);
      if (!u) return u.err();
      account = std::move(*u);
      return {};
    });
  } else {
    Result<std::string> hash = d_.hasher->HashPassword(auth::RandomPassword(32));
    if (!hash) {
      out.err = hash.err();
      out.account = store::User{};
      return out;
    }
    err = store::InTx(ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
      Result<store::User> u =
          store::CreateDirectoryUser(ctx, tx, username, du.Name, *hash, du.Role);
      if (!u) return u.err();
      account = std::move(*u);
      return store::AppendAudit(ctx, tx,
                                {account.ID, account.Username, "create", "user", idStr(account.ID),
                                 store::AuditDetails{{"username", jsonString(account.Username)},
                                                     {"role", jsonString(account.Role)},
                                                     {"source", "\"directory\""}}},
                                srv_.clock());
    });
  }
  out.account = std::move(account);
  if (err) {
    out.err = err;
    return out;
  }
  out.accepted = true;
  return out;
}

}  // namespace kel::api
