// Loading and storing the directory settings; the service password never rests in
// clear once SealStored or a save has run.
#include "internal/directory/load.hpp"

#include <boost/json.hpp>

#include "internal/auth/auth.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/secretbox/secretbox.hpp"
#include "internal/store/store.hpp"
#include "internal/store/users.hpp"

namespace kel::directory {

namespace json = boost::json;

namespace {

// The message carries only the key, never the value found there, so a mistyped bindPassword does
// not end up in an error text.
kel::Err wrongType(std::string_view key) {
  return kel::Err::Newf("directory settings: {} has the wrong type", key);
}

// An absent key and a JSON null both leave out as the caller set it, which is how a default
// survives. An empty string is a value like any other and does replace the default.
kel::Err readString(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return wrongType(key);
  out = std::string(it->value().as_string());
  return {};
}

kel::Err readBool(const json::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_bool()) return wrongType(key);
  out = it->value().as_bool();
  return {};
}

// Reads over whatever c already holds, so the caller fills in the defaults first. After an error c
// is half filled, with the fields before the bad one already replaced, and must not be used. Keys
// not named here are ignored.
kel::Err readConfig(const json::value& v, Config& c) {
  if (!v.is_object()) return kel::Err::New("directory settings: not a JSON object");
  const json::object& o = v.as_object();
  kel::Err err;
  // The first error sticks and turns the later calls into no-ops, so the error names the first bad
  // key in the order of the calls below, not in the order of the stored text.
  auto s = [&](std::string_view k, std::string& out) {
    if (!err) err = readString(o, k, out);
  };
  auto b = [&](std::string_view k, bool& out) {
    if (!err) err = readBool(o, k, out);
  };
  b("enabled", c.Enabled);
  s("url", c.URL);
  b("startTls", c.StartTLS);
  b("allowPlain", c.AllowPlain);
  s("caCert", c.CACert);
  s("bindDn", c.BindDN);
  s("bindPassword", c.BindPassword);
  s("baseDn", c.BaseDN);
  s("userFilter", c.UserFilter);
  s("nameAttr", c.NameAttr);
  b("nestedGroups", c.NestedGroups);
  s("defaultRole", c.DefaultRole);
  if (err) return err;
  if (auto it = o.find("groups"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return wrongType("groups");
    // A stored list replaces the one in c instead of adding to it: "groups":[] leaves no groups,
    // while an absent or null key keeps those of the defaults.
    c.Groups.clear();
    for (const json::value& g : it->value().as_array()) {
      if (!g.is_object()) return wrongType("groups");
      // An entry without "group" or "role" is no error; that half of the pair stays an empty
      // string.
      GroupRole gr;
      if (kel::Err e = readString(g.as_object(), "group", gr.Group)) return e;
      if (kel::Err e = readString(g.as_object(), "role", gr.Role)) return e;
      c.Groups.push_back(std::move(gr));
    }
  }
  return {};
}

}  // namespace

kel::Err Load(const core::Context& ctx, store::Q& q, const secretbox::Box& box, Config& out) {
  // Resetting first keeps values of an earlier use of out from showing through where the stored
  // text has no such key.
  out = Config::Defaults();
  Result<std::optional<std::string>> stored = store::GetSetting(ctx, q, kSettingsKey);
  if (!stored) return stored.err();
  if (!*stored) return {};
  Result<json::value> v = core::ParseJSON(**stored);
  if (!v) return kel::Err::Wrap(v.err(), "directory settings");
  if (kel::Err err = readConfig(*v, out)) return err;
  // When this fails, out is already filled and BindPassword still holds the stored text, so
  // callers have to look at the error before they use out.
  Result<std::string> pw = box.Open(out.BindPassword);
  if (!pw) return kel::Err::Wrap(pw.err(), "directory service account password");
  out.BindPassword = std::move(*pw);
  return {};
}

// The keys must match those of readConfig: a setting added to only one of the two is lost on the
// next save or load. Timeout is in neither, so loaded settings carry the default one.
void WriteJSON(core::JsonWriter& w, const Config& c, std::string_view bindPassword) {
  w.BeginObject();
  w.Field("enabled", c.Enabled);
  w.Field("url", c.URL);
  w.Field("startTls", c.StartTLS);
  w.Field("allowPlain", c.AllowPlain);
  w.Field("caCert", c.CACert);
  w.Field("bindDn", c.BindDN);
  w.Field("bindPassword", bindPassword);
  w.Field("baseDn", c.BaseDN);
  w.Field("userFilter", c.UserFilter);
  w.Field("nameAttr", c.NameAttr);
  w.Field("nestedGroups", c.NestedGroups);
  w.Key("groups").BeginArray();
  for (const GroupRole& g : c.Groups)
    w.BeginObject().Field("group", g.Group).Field("role", g.Role).EndObject();
  w.EndArray();
  w.Field("defaultRole", c.DefaultRole);
  w.EndObject();
}

// The password in c stays in clear; only the written text gets the sealed form. When sealing fails
// there is no text at all, so a clear password cannot be stored by way of this error.
Result<std::string> Marshal(const Config& c, const secretbox::Box& box) {
  Result<std::string> sealed = box.Seal(c.BindPassword);
  if (!sealed) return kel::Err::Wrap(sealed.err(), "encrypt the directory password");
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, c, *sealed);
  return out;
}

Result<bool> SealStored(const core::Context& ctx, store::Q& q, const secretbox::Box& box) {
  Result<std::optional<std::string>> stored = store::GetSetting(ctx, q, kSettingsKey);
  if (!stored) return stored.err();
  if (!*stored) return false;
  Result<json::value> v = core::ParseJSON(**stored);
  if (!v) return kel::Err::Wrap(v.err(), "directory settings");
  // The text is read without Load because Load opens the password, and the check below needs it as
  // stored. Writing goes through the whole Config, so absent keys are stored with their present
  // default and unknown ones disappear.
  Config c = Config::Defaults();
  if (kel::Err err = readConfig(*v, c)) return err;
  // Makes a repeated run harmless: sealing a sealed value again would leave Load with the inner
  // sealed text as the password.
  if (c.BindPassword.empty() || secretbox::IsSealed(c.BindPassword)) return false;
  Result<std::string> text = Marshal(c, box);
  if (!text) return text.err();
  if (kel::Err err = store::PutSetting(ctx, q, kSettingsKey, *text)) return err;
  return true;
}

bool CheckPassword(const core::Context& ctx, store::Q& q, const secretbox::Box& box,
                   auth::PasswordHasher& hasher, std::string_view password,
                   const store::User& account, core::Duration timeout) {
  if (account.AuthSource != "directory")
    return hasher.CheckPassword(account.PasswordHash, password);
  Config c;
  // Load returns an error that counts as true, so unreadable settings or a password that cannot be
  // opened refuse the person, just as a switched-off directory does.
  if (Load(ctx, q, box, c) || !c.Enabled) return false;
  // Has to follow Load, which resets c and with it any time-out set before.
  if (timeout > core::Duration(0)) c.Timeout = timeout;
  DirectoryUser du;
  // Authenticate reports success as an empty error, hence the negation; the user data it fills in
  // is not needed here.
  return !Authenticate(account.Username, password, c, du);
}

}  // namespace kel::directory
