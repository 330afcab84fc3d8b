// One LDAP connection of package directory over OpenLDAP's libldap, kept to what
// directory sign-in needs: TLS from the start or by StartTLS (RFC 4511 4.14) with the
// server name checked and TLS 1.2 at least, simple bind, and search with size and time
// limits. libldap stays inside ldapconn.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::directory {

// A failed LDAP operation: its result code (RFC 4511 4.1.9, or libldap's negative
// client codes) and text.
struct LDAPError final : ErrorValue {
  int Code = 0;
  std::string Message;
  LDAPError(int code, std::string message) : Code(code), Message(std::move(message)) {}
  std::string Text() const override { return Message; }
};

// The result code of the first LDAPError in err's chain; 0 when there is none.
int LDAPCode(const kel::Err& err);

inline constexpr int kLDAPSizeLimitExceeded = 4;
inline constexpr int kLDAPInvalidCredentials = 49;

struct Entry {
  std::string DN;
  // Attribute names as the server wrote them, with their values.
  std::vector<std::pair<std::string, std::vector<std::string>>> Attrs;
};

enum class SearchScope { Base, Subtree };

struct SearchRequest {
  std::string Base;
  SearchScope Scope = SearchScope::Subtree;
  std::string Filter;
  std::vector<std::string> Attrs;
  int SizeLimit = 0;  // 0: none
};

struct Dial {
  std::string URL;  // ldap:// or ldaps://, host and optional port
  bool StartTLS = false;
  std::string CACert;  // PEM; empty: the system's trusted roots
  core::Duration Timeout = std::chrono::seconds(8);
};

class Conn {
 public:
  // Opens the connection (connect time-out Timeout, TLS for ldaps://), then upgrades it
  // with StartTLS when asked; every later request waits at most Timeout.
  static Result<std::unique_ptr<Conn>> Open(const Dial& d);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Simple bind (RFC 4513 5.1.3); the caller refuses an empty password before.
  kel::Err Bind(std::string_view dn, std::string_view password);
  // Never dereferences aliases; the server's time limit is Timeout in whole seconds.
  // A size limit exceeded (code 4) is no error: sizeLimited tells.
  kel::Err Search(const SearchRequest& req, std::vector<Entry>& out, bool* sizeLimited = nullptr);

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The URL split as libldap reads it; false when it does not parse.
struct URLParts {
  std::string Scheme;  // "ldap", "ldaps", ...
  std::string Host;
  int Port = 0;  // 0: the scheme's default
};
bool ParseURL(std::string_view url, URLParts& out);

// The PEM certificates in text; none when the text holds none or a damaged one.
std::vector<std::string> PEMCertificates(std::string_view pem);

}  // namespace kel::directory
