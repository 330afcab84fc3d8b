// Address parsing for the checks and the redaction of config.yaml: a URL parser after
// RFC 3986 that is lenient in paths and queries but strict in hosts, ports and user
// information, and host:port splitting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::config::detail {

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // "mailto:x" style remainder; no authority then
  bool hasUser = false;
  std::string username;  // unescaped
  bool hasPassword = false;
  std::string password;  // unescaped
  std::string host;      // host or host:port, unescaped; IPv6 keeps its brackets
  // Where the password stands in the parsed text, as written (for redaction).
  size_t passwordPos = 0;
  size_t passwordLen = 0;

  // The host without port and without the brackets of an IPv6 address.
  std::string Hostname() const;
};

// The parts of raw, or nothing when it is no URL: control characters, a bad %-escape,
// a host with characters a host cannot hold, a port that is not all digits, user
// information with characters it cannot hold, a leading ":".
std::optional<URL> ParseURL(std::string_view raw);

// raw with the password of its user information shown as "xxxxx"; raw unchanged when
// u carries no password. u must come from ParseURL(raw).
std::string RedactURL(std::string_view raw, const URL& u);

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port" or ":port"; nothing for a missing port, too many colons or
// stray brackets. The port may be empty ("host:").
std::optional<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace kel::config::detail
