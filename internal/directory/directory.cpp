// Directory settings, their validation, and the sign-in operations over Conn: the
// service connection finds the user (and, with nested groups, the groups reached
// through other groups); a second connection binds as the user to check the password.
#include "internal/directory/directory.hpp"

#include <algorithm>
#include <memory>

#include "internal/core/gofmt.hpp"
#include "internal/directory/ldapconn.hpp"

namespace kel::directory {

namespace {

// AD's LDAP_MATCHING_RULE_IN_CHAIN: membership through any depth of groups.
constexpr std::string_view kInChain = "1.2.840.113556.1.4.1941";

// The four-iterator form of std::equal also compares lengths, so a prefix is not a match. The
// casts matter because std::tolower is undefined for negative char values.
bool foldEqualASCII(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The scan continues in s after each match, never in the inserted text, so a username that itself
// contains {username} is not expanded again. `from` must not be empty: an empty match would never
// advance pos and the loop would not end.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string nameAttr(const Config& c) { return c.NameAttr.empty() ? "displayName" : c.NameAttr; }

Dial dialOf(const Config& c) { return Dial{c.URL, c.StartTLS, c.CACert, c.Timeout}; }

// The service connection: bound as the service account when one is set.
Result<std::unique_ptr<Conn>> connect(const Config& c) {
  Result<std::unique_ptr<Conn>> conn = Conn::Open(dialOf(c));
  if (!conn) return conn.err();
  // Without a service account the connection stays unbound, and the searches run with whatever the
  // server allows an anonymous client.
  if (!core::TrimSpace(c.BindDN).empty()) {
    // An empty password would make an unauthenticated bind (RFC 4513 5.1.2) that
    // succeeds without proving anything; it is never sent.
    if (c.BindPassword.empty())
      return kel::Err::New("the service account could not sign in: its password is empty");
    if (kel::Err err = (*conn)->Bind(c.BindDN, c.BindPassword))
      return kel::Err::Wrap(err, "the service account could not sign in");
  }
  return conn;
}

// Fills out with the DN, display name and groups of the one entry that matches the filter. The
// role is left empty; Lookup and Authenticate set it afterwards from the groups.
kel::Err lookup(Conn& conn, std::string_view username, const Config& c, DirectoryUser& out) {
  SearchRequest req;
  req.Base = c.BaseDN;
  req.Scope = SearchScope::Subtree;
  // The username is escaped before it goes into the filter, so characters such as * or ) are
  // matched literally and cannot change the filter's structure.
  req.Filter = replaceAll(c.UserFilter, "{username}", EscapeFilterValue(username));
  std::string name = nameAttr(c);
  req.Attrs = {name, "memberOf"};
  // Two entries are enough to tell a unique match from an ambiguous one.
  req.SizeLimit = 2;
  std::vector<Entry> found;
  if (kel::Err err = conn.Search(req, found)) return err;
  // No match and several matches give the same error as a wrong password, so the answer does not
  // reveal whether the user exists.
  if (found.size() != 1) return ErrInvalidCredentials();
  Entry& e = found.front();
  out = DirectoryUser{};
  out.DN = e.DN;
  for (auto& [attr, vals] : e.Attrs) {
    if (attr == name && out.Name.empty() && !vals.empty()) out.Name = vals.front();
    if (attr == "memberOf") out.Groups.insert(out.Groups.end(), vals.begin(), vals.end());
  }
  // Asks the server for every group below BaseDN that contains the user directly or through other
  // groups. Direct groups may then appear twice in out.Groups, which does no harm because RoleFor
  // only tests membership.
  if (c.NestedGroups) {
    SearchRequest nested;
    nested.Base = c.BaseDN;
    nested.Scope = SearchScope::Subtree;
    // A DN may contain characters that are special in a filter, such as parentheses, so it is
    // escaped like the username.
    nested.Filter = "(member:" + std::string(kInChain) + ":=" + EscapeFilterValue(out.DN) + ")";
    nested.Attrs = {"dn"};
    std::vector<Entry> groups;
    if (kel::Err err = conn.Search(nested, groups)) return err;
    for (Entry& g : groups) out.Groups.push_back(std::move(g.DN));
  }
  return {};
}

bool hasRole(std::string_view role) { return RoleLevel(role) > 0; }

}  // namespace

const kel::Err& ErrInvalidCredentials() {
  static const kel::Err e = kel::Err::New("directory: invalid credentials");
  return e;
}

const kel::Err& ErrNoGroup() {
  static const kel::Err e = kel::Err::New("directory: user is in no mapped group");
  return e;
}

Config Config::Defaults() {
  Config c;
  c.UserFilter = std::string(kDefaultUserFilter);
  c.NameAttr = "displayName";
  c.NestedGroups = true;
  return c;
}

bool Config::SameServer(const Config& o) const {
  return foldEqualASCII(core::TrimSpace(URL), core::TrimSpace(o.URL)) &&
         foldEqualASCII(core::TrimSpace(BindDN), core::TrimSpace(o.BindDN)) &&
         StartTLS == o.StartTLS && AllowPlain == o.AllowPlain &&
         core::TrimSpace(CACert) == core::TrimSpace(o.CACert);
}

// Ranks roles for comparison. 0 means not a role, which hasRole relies on; names must match
// exactly, so "Admin" gives 0.
int RoleLevel(std::string_view role) {
  if (role == "viewer") return 1;
  if (role == "user") return 2;
  if (role == "supervisor") return 3;
  if (role == "admin") return 4;
  return 0;
}

// Returns the first problem found, with the field it belongs to, or an empty Problem. Later checks
// build on earlier ones: the scheme rules need the parsed URL.
Problem Validate(const Config& c) {
  // Disabled settings with no address are accepted without looking at the rest. Once an address is
  // entered, the other fields are checked even while disabled.
  if (!c.Enabled && c.URL.empty()) return {};
  URLParts u;
  if (!ParseURL(c.URL, u) || u.Host.empty() || (u.Scheme != "ldap" && u.Scheme != "ldaps"))
    return {"url", "Enter an address like ldaps://dc1.plant.local:636"};
  if (u.Scheme == "ldap" && !c.StartTLS && !c.AllowPlain)
    return {"url",
            "ldap:// sends passwords unencrypted. Use ldaps://, turn on StartTLS, or allow "
            "unencrypted connections"};
  if (u.Scheme == "ldaps" && c.StartTLS)
    return {"startTls", "StartTLS is only for ldap:// addresses"};
  if (!core::TrimSpace(c.CACert).empty() && PEMCertificates(c.CACert).empty())
    return {"caCert", "This is not a PEM certificate"};
  if (core::TrimSpace(c.BaseDN).empty())
    return {"baseDn", "Enter where to look for users, like DC=plant,DC=local"};
  if (!ValidDN(c.BaseDN)) return {"baseDn", "This is not a valid distinguished name"};
  // Matches connect, which refuses to bind a service account with an empty password.
  if (!core::TrimSpace(c.BindDN).empty() && c.BindPassword.empty())
    return {"bindPassword", "Enter the service account's password"};
  if (c.UserFilter.find("{username}") == std::string::npos)
    return {"userFilter", "The filter must contain {username}"};
  // The placeholder is replaced with a plain letter first, so the syntax is checked on a filter of
  // the shape that lookup sends.
  if (!ValidFilter(replaceAll(c.UserFilter, "{username}", "x")))
    return {"userFilter", "This is not a valid LDAP filter"};
  if (!c.DefaultRole.empty() && !hasRole(c.DefaultRole)) return {"defaultRole", "Choose a role"};
  for (size_t i = 0; i < c.Groups.size(); ++i) {
    const GroupRole& g = c.Groups[i];
    if (core::TrimSpace(g.Group).empty() || !ValidDN(g.Group))
      return {
          fmt::format("groups[{}].group", i),
          "Enter the group's distinguished name, like CN=Operators,OU=Groups,DC=plant,DC=local"};
    if (!hasRole(g.Role)) return {fmt::format("groups[{}].role", i), "Choose a role"};
  }
  // With neither, RoleFor returns an empty role for everyone and Authenticate ends in ErrNoGroup.
  // Disabled settings may be stored in this state.
  if (c.Enabled && c.Groups.empty() && c.DefaultRole.empty())
    return {"groups", "Add a group or a default role; otherwise no one can sign in"};
  return {};
}

std::string RoleFor(const std::vector<std::string>& userGroups, const Config& c) {
  std::string best;
  int level = 0;
  for (const GroupRole& g : c.Groups) {
    int l = RoleLevel(g.Role);
    // Only a strictly higher role replaces the best so far, so the order of the mappings does not
    // matter. For a user in groups mapped to viewer, admin and user, the level goes 0, 1, 4 and
    // stays 4, because 2 is not above it.
    if (l > level && MemberOf(g.Group, userGroups)) {
      best = g.Role;
      level = l;
    }
  }
  // The default applies only when no mapped group matched; it is not a minimum. With default
  // supervisor, a member of a viewer group gets viewer.
  return best.empty() ? c.DefaultRole : best;
}

// Finds the user without checking a password. A user with no role is still a success here, with
// out.Role empty, unlike in Authenticate.
kel::Err Lookup(std::string_view username, const Config& c, DirectoryUser& out) {
  if (username.empty()) return ErrInvalidCredentials();
  Result<std::unique_ptr<Conn>> conn = connect(c);
  if (!conn) return conn.err();
  if (kel::Err err = lookup(**conn, username, c, out)) return err;
  out.Role = RoleFor(out.Groups, c);
  return {};
}

kel::Err Authenticate(std::string_view username, std::string_view password, const Config& c,
                      DirectoryUser& out) {
  // An empty password must stop here: many servers accept a bind with a DN and no password as
  // anonymous, which would pass for a correct sign-in.
  if (username.empty() || password.empty()) return ErrInvalidCredentials();
  {
    // The block ends the service connection before the user's own is opened. From here out holds
    // the DN and groups although no password has been checked, so callers may use it only when the
    // whole call succeeds.
    Result<std::unique_ptr<Conn>> conn = connect(c);
    if (!conn) return conn.err();
    if (kel::Err err = lookup(**conn, username, c, out)) return err;
  }
  Result<std::unique_ptr<Conn>> user = Conn::Open(dialOf(c));
  if (!user) return user.err();
  if (kel::Err err = (*user)->Bind(out.DN, password)) {
    // Only the server's invalid-credentials code counts as a wrong password. Other bind failures
    // are returned as they are, so a server problem is not mistaken for a typing error.
    if (LDAPCode(err) == kLDAPInvalidCredentials) return ErrInvalidCredentials();
    return err;
  }
  out.Role = RoleFor(out.Groups, c);
  // Checked after the bind, so only someone who gave the right password learns that no role is
  // mapped.
  if (out.Role.empty()) return ErrNoGroup();
  return {};
}

// Tests the settings without a user: it connects, binds the service account if one is set, and
// reads the BaseDN entry itself. Base scope with a filter that every entry matches keeps this to
// one entry; the entry's content is not looked at, only whether the search fails.
kel::Err Check(const Config& c) {
  Result<std::unique_ptr<Conn>> conn = connect(c);
  if (!conn) return conn.err();
  SearchRequest req;
  req.Base = c.BaseDN;
  req.Scope = SearchScope::Base;
  req.Filter = "(objectClass=*)";
  req.Attrs = {"dn"};
  req.SizeLimit = 1;
  std::vector<Entry> found;
  return (*conn)->Search(req, found);
}

}  // namespace kel::directory
