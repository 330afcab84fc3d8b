// The administrators' directory settings (the browser never holds the service
// password: a blank one keeps the stored one only for the same server and account) and
// their connection test.
#include "internal/accounts/signin.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/accounts/auth_util.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/json.hpp"
#include "internal/directory/directory.hpp"
#include "internal/directory/load.hpp"

namespace kel::api {

namespace {

// Reads, saves and tries out the directory settings. Saving and testing take the same form through
// readConfig, at the top level of the body for a save and under "config" for a test. Both then
// pass it to directoryForm, which may fill in the stored service password and so has to run before
// the settings are used. Answers that show the settings go through view, which tells only whether
// a password is stored. A test works on its own copy and saves nothing.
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
               // Entries are appended, so the caller has to pass a Config whose group list is
               // still empty; both handlers pass a new one.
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
  // Reopens the finished object to add one more member: {"enabled":true} becomes
  // {"enabled":true,"passwordSet":false}. The writer must not be used after this, since the text
  // changes behind its back.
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

// Gives true when c is ready for use, and false when the answer has already been written and the
// caller must only return.
bool Accounts::directoryForm(Response& w, const Request& r, directory::Config& c) {
  // Nothing to fill in: a password was typed, or there is no service account (a name of spaces
  // counts as none).
  if (!c.BindPassword.empty() || core::TrimSpace(c.BindDN).empty()) return true;
  directory::Config stored;
  if (kel::Err err = accounts::LoadDirectory(r.ctx, env(), stored)) {
    srv_.fail(w, r, err);
    return false;
  }
  if (stored.BindPassword.empty()) return true;
  // The stored password is reused only for the server it was entered for. Otherwise a changed
  // address in the form would send it to a different host.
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
  if (kel::Err err = accounts::LoadDirectory(r.ctx, env(), c)) {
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
  // Has to come before the save: a blank password in the form means "unchanged", and saving it as
  // it came would lose the stored one.
  if (!directoryForm(w, r, c)) return;
  if (kel::Err err = accounts::SaveDirectory(r.ctx, env(), accountActor(r), c))
    return srv_.fail(w, r, err);
  // Answers with the settings loaded afresh, so the browser sees what was stored, in the same
  // shape as a GET.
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
  // Lets the settings be tried before the directory is switched on; only this request's copy
  // changes.
  c.Enabled = true;
  // A problem with the groups does not stop the test, because its answer lists the user's groups,
  // which helps to fill in that part of the form.
  if (directory::Problem p = directory::Validate(c); p && p.Field != "groups") {
    validationError(w, p.Field, p.Message);
    return;
  }
  if (d_.directoryTimeout > core::Duration(0)) c.Timeout = d_.directoryTimeout;
  // A failed test is still a 200, with ok false and the reason in message. Without u the answer
  // has no groups; role and displayName are added only when withRole is set too.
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
  // The connection is checked first, so a wrong address or service account is reported as such and
  // not as a problem with the user.
  if (kel::Err err = directory::Check(c)) {
    answer(false, "Could not connect: " + err.Text(), nullptr, false);
    return;
  }
  if (username.empty()) {
    answer(true, "Connected, and the service account can read the directory.", nullptr, false);
    return;
  }
  directory::DirectoryUser u;
  // Without a password the user is only looked up; with one, the sign-in itself is tried.
  kel::Err err = password.empty() ? directory::Lookup(username, c, u)
                                  : directory::Authenticate(username, password, c, u);
  // The two known outcomes are picked out before the general error branch, which would otherwise
  // report them as a directory that did not answer.
  if (kel::Is(err, directory::ErrInvalidCredentials()))
    answer(false, "No such user, or the password is wrong.", nullptr, false);
  else if (kel::Is(err, directory::ErrNoGroup()))
    answer(false, "The password is right, but the user is in none of the groups below.", &u, false);
  else if (err)
    answer(false, "The directory did not answer: " + err.Text(), nullptr, false);
  else
    answer(true, "Found " + u.DN, &u, true);
}

}  // namespace kel::api
