// Directory sign-in: the settings of a company directory (Active Directory or another
// LDAP server), finding a user, checking the password by binding as that user, and
// mapping the user's groups to one of the four roles. Every operation opens and closes
// its own connections (LDAPS or StartTLS, simple bind, search) on the calling thread;
// each connect and each request is bounded by Config::Timeout, so a directory that does
// not answer fails instead of holding the caller. Nothing is cached.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::directory {

// Which directory group gives which role.
struct GroupRole {
  std::string Group;  // the group's distinguished name
  std::string Role;
};

// The stored settings (JSON keys in comments; see load.hpp for storage).
struct Config {
  bool Enabled = false;           // enabled
  std::string URL;                // url: ldaps://host[:port] or ldap://host[:port]
  bool StartTLS = false;          // startTls
  bool AllowPlain = false;        // allowPlain
  std::string CACert;             // caCert: PEM certificates to trust; empty: the system's
  std::string BindDN;             // bindDn: the service account; empty: search unbound
  std::string BindPassword;       // bindPassword: in clear here, sealed in storage
  std::string BaseDN;             // baseDn
  std::string UserFilter;         // userFilter: every {username} becomes the escaped name
  std::string NameAttr;           // nameAttr: empty means displayName
  bool NestedGroups = false;      // nestedGroups
  std::vector<GroupRole> Groups;  // groups
  std::string DefaultRole;        // defaultRole: empty means no access

  // Not stored: the bound of each connect and each LDAP request.
  core::Duration Timeout = std::chrono::seconds(8);

  // The values Load starts from before reading the stored JSON over them.
  static Config Defaults();

  // True when both name the same server and account: url and bindDn equal ignoring case
  // and surrounding spaces, startTls and allowPlain equal, caCert equal after trimming.
  bool SameServer(const Config& other) const;
};

inline constexpr std::string_view kDefaultUserFilter =
    "(&(objectClass=user)(sAMAccountName={username})"
    "(!(userAccountControl:1.2.840.113556.1.4.803:=2)))";

// The first rule of the settings that fails: the field (JSON path) and the message; an
// empty field when the settings are acceptable.
struct Problem {
  std::string Field;
  std::string Message;
  explicit operator bool() const { return !Field.empty(); }
};
Problem Validate(const Config& c);

// What a directory search finds.
struct DirectoryUser {
  std::string DN;
  std::string Name;                 // first value of the display-name attribute; empty when none
  std::string Role;                 // the mapped role; may be empty
  std::vector<std::string> Groups;  // memberOf values, then groups found through nesting
};

// "directory: invalid credentials": no such user, more than one match, an empty user
// name or password, or the directory refused the user's password.
const kel::Err& ErrInvalidCredentials();
// "directory: user is in no mapped group": the password is right but no listed group
// applies and there is no default role.
const kel::Err& ErrNoGroup();

// Checks the password by binding as the user found with the service connection. With
// ErrNoGroup the user is still filled in (without a role).
kel::Err Authenticate(std::string_view username, std::string_view password, const Config& c,
                      DirectoryUser& out);
// Finds the user without checking a password; the role may be empty and ErrNoGroup is
// never given.
kel::Err Lookup(std::string_view username, const Config& c, DirectoryUser& out);
// Connects with the service account and reads the base entry.
kel::Err Check(const Config& c);

// Role levels: viewer 1, user 2, supervisor 3, admin 4; anything else 0 (no role).
int RoleLevel(std::string_view role);
// The best role among the listed groups the user is a member of (a later group replaces
// an earlier one only with a strictly higher level), else the default role.
std::string RoleFor(const std::vector<std::string>& userGroups, const Config& c);
// Whether listed (a distinguished name) equals one of the user's groups, comparing
// every attribute type and value without regard to case. A name that does not parse
// matches nothing.
bool MemberOf(std::string_view listed, const std::vector<std::string>& userGroups);

// RFC 4515 3: the value with NUL, '(', ')', '*', '\' and every byte above 0x7f written
// as a backslash and two hex digits, so it can only ever be one assertion value.
std::string EscapeFilterValue(std::string_view value);
// Whether text is one complete search filter in the string form of RFC 4515.
bool ValidFilter(std::string_view text);
// Whether text parses as an LDAPv3 distinguished name (RFC 4514); the empty text does.
bool ValidDN(std::string_view text);
// Distinguished-name equality as MemberOf compares; false when either does not parse.
bool EqualDN(std::string_view a, std::string_view b);

}  // namespace kel::directory
