// Checks of a machine's protocol settings. What a setting means beyond these checks
// (defaults, accepted security policies) belongs to the driver that reads it.
#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "internal/core/gofmt.hpp"
#include "internal/model/text.hpp"
#include "internal/model/validate.hpp"

namespace kel::model {

namespace {

// Compares with ASCII ranges instead of calling isalpha, so the locale has no influence and a
// negative char is harmless.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives the value of a hex digit, for example 11 for b or B, and -1 for any other character, which
// callers test with < 0.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %-escapes must be complete; other characters must be in allowed or non-ASCII.
bool validPart(std::string_view s, const char* allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
      // "%41" passes. The loop's own ++i then steps past the last digit.
      if (i + 2 >= s.size()) return false;
      if (unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) continue;
    // strchr also finds the terminating zero of allowed, so a zero byte would pass here. parseURL
    // turns control characters away before it calls this.
    if (std::strchr(allowed, c) == nullptr) return false;
  }
  return true;
}

struct URL {
  std::string scheme;  // lower-cased
  bool hasUser = false;
  std::string host;  // host[:port] as written; empty when the URL has no authority
};

// The parts of an address URL after RFC 3986: scheme ":" ["//" [userinfo "@"] host
// [":" port]] path ["?" query] ["#" fragment]. Lenient in paths and queries, strict in
// the scheme, user information, host characters and port digits.
std::optional<URL> parseURL(std::string_view raw) {
  // The unsigned type matters: as a signed char, a UTF-8 byte from 0x80 up would be negative and
  // count as a control character.
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  if (const size_t h = raw.find('#'); h != std::string_view::npos) raw = raw.substr(0, h);
  if (const size_t q = raw.find('?'); q != std::string_view::npos) raw = raw.substr(0, q);

  URL u;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      colon = i;
    }
    break;
  }
  if (colon == std::string_view::npos) return u;  // no scheme: a relative reference
  for (char c : raw.substr(0, colon))
    u.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  // "localhost:4840" gets this far with the scheme "localhost" and the rest "4840". Without "//"
  // its host stays empty, which validateSettings then reports.
  std::string_view rest = raw.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return u;  // opaque or path only: no host

  std::string_view authority = rest.substr(2);
  if (const size_t slash = authority.find('/'); slash != std::string_view::npos)
    authority = authority.substr(0, slash);
  // Splits at the last @, so "u:p@x@h" has the user information "u:p@x" and the host h.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validPart(authority.substr(0, at), "-._:~!$&'()*+,;=@")) return std::nullopt;
    u.hasUser = true;
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  // The colons of a bracketed IPv6 address must not be taken for the port's: "[::1]:4840" is split
  // after the bracket and leaves ":4840".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validPart(authority.substr(1, close - 1), ":.-_~%")) return std::nullopt;
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else {
    // Without a colon, c is npos and name is the whole authority. A colon is not among the allowed
    // characters, so "a:b:80" fails on the name "a:b".
    const size_t c = authority.rfind(':');
    const std::string_view name = authority.substr(0, c);
    if (!validPart(name, "-._~!$&'()*+,;=")) return std::nullopt;
    if (c != std::string_view::npos) port = authority.substr(c);
  }
  // port still has its leading colon, which is skipped here; a colon with nothing after it passes
  // as an empty port.
  for (char c : port.substr(port.empty() ? 0 : 1))
    if (!isDigit(c)) return std::nullopt;
  u.host = std::string(authority);
  return u;
}

using detail::oneOf;

// A missing key gives an empty view, just as an empty stored value does, so the checks below treat
// both as not set.
std::string_view setting(const Machine& m, const std::string& key) {
  const auto it = m.Settings.find(key);
  return it == m.Settings.end() ? std::string_view() : detail::Trim(it->second);
}

// One number 0 to 255 of an AMS net id: 25[0-5], 2[0-4]d, or one to three digits of
// which a three-digit one begins with 1.
bool amsByte(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  // One or two digits cannot exceed 99. A leading zero is therefore fine in "07", but "007" fails
  // the tests for three digits.
  if (s.size() < 3) return true;
  if (s[0] == '1') return true;
  if (s[0] != '2') return false;
  // 249 passes here; 255 passes on the next line, where 256 and 260 fail.
  if (s[1] < '5') return true;
  return s[1] == '5' && s[2] <= '5';
}

bool amsNetID(std::string_view s) {
  int parts = 0;
  while (true) {
    const size_t dot = s.find('.');
    if (!amsByte(s.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 6;
}

}  // namespace

// row must be the table row of m.Protocol, since it decides which keys are known and which
// transport checks run. Findings are collected instead of stopping at the first, and their order
// matters because the text of Errors shows the first one.
Errors validateSettings(const Machine& m, const ProtocolInfo& row) {
  Errors errs;
  for (const auto& kv : m.Settings)
    if (!row.HasSetting(kv.first))
      errs.add("settings." + kv.first,
               fmt::format("Unknown setting {} for this protocol", core::Quote(kv.first)));

  const auto get = [&](const char* key) { return setting(m, key); };

  if (row.Transport == kTransportSerial) {
    if (get("serialPort").empty())
      errs.add("settings.serialPort", "Choose the serial port, e.g. COM3");
    if (const auto v = get("baud"); !v.empty() && !detail::WholeIn(v, 300, 921600))
      errs.add("settings.baud", "Baud rate must be 300–921600");
    if (const auto v = get("parity"); !v.empty() && !oneOf(v, {"none", "even", "odd"}))
      errs.add("settings.parity", "Parity must be none, even or odd");
    if (const auto v = get("dataBits"); !v.empty() && !oneOf(v, {"7", "8"}))
      errs.add("settings.dataBits", "Data bits must be 7 or 8");
    if (const auto v = get("stopBits"); !v.empty() && !oneOf(v, {"1", "2"}))
      errs.add("settings.stopBits", "Stop bits must be 1 or 2");
  } else if (row.Transport == kTransportEndpoint) {
    const auto v = get("endpoint");
    // Text that cannot be parsed, a missing scheme and a missing host all lead to the same
    // message, as does a blank value.
    const auto u = v.empty() ? std::nullopt : parseURL(v);
    if (!u || u->scheme.empty() || u->host.empty())
      errs.add("settings.endpoint", "Enter the address, e.g. opc.tcp://192.168.1.20:4840");
  }

  // These keys are checked under any protocol. One that the row does not have was already reported
  // above as unknown and can get a second entry here.
  for (const char* key :
       {"rack", "slot", "network", "station", "destNode", "srcNode", "commonAddress"}) {
    if (const auto v = get(key); !v.empty() && !detail::WholeIn(v, 0, 65535))
      errs.add(std::string("settings.") + key, "Must be a whole number");
  }

  if (m.Protocol == "rest") {
    if (const auto u = parseURL(get("endpoint")); u && !u->host.empty()) {
      if (u->scheme != "http" && u->scheme != "https")
        errs.add("settings.endpoint", "Use an http:// or https:// address");
      if (u->hasUser)
        errs.add("settings.endpoint",
                 "Put the user name and password in their own fields, not in the address");
    }
    if (const auto v = get("authType");
        !v.empty() && !oneOf(v, {"none", "basic", "bearer", "apiKey"}))
      errs.add("settings.authType", "Authentication must be none, basic, bearer or apiKey");
  }

  if (m.Protocol == "ads") {
    for (const char* key : {"amsNetId", "sourceNetId"}) {
      // Both ids may be left blank; the format counts only once something is entered.
      if (const auto v = get(key); !v.empty() && !amsNetID(v))
        errs.add(std::string("settings.") + key,
                 "Use six numbers from 0 to 255, e.g. 192.168.1.20.1.1");
    }
    if (const auto v = get("amsPort"); !v.empty() && !detail::WholeIn(v, 1, 65535))
      errs.add("settings.amsPort", "The AMS port must be 1 to 65535");
  }

  if (m.Protocol == "snmp") {
    const auto version = get("version");
    // A blank version passes without any of these checks. Version 3 needs a user name, and a
    // privProtocol other than "none" needs an authProtocol other than "none" as well.
    if (version == "3") {
      if (get("username").empty()) errs.add("settings.username", "SNMP v3 needs a user name");
      const auto priv = get("privProtocol"), auth = get("authProtocol");
      if (!priv.empty() && priv != "none" && (auth.empty() || auth == "none"))
        errs.add("settings.authProtocol", "SNMP v3 privacy needs authentication too");
    } else if (!version.empty() && version != "1" && version != "2c") {
      errs.add("settings.version", "SNMP version must be 1, 2c or 3");
    }
  }
  return errs;
}

}  // namespace kel::model
