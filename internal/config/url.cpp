// URL parsing (RFC 3986 layout: scheme, authority with user information, host and
// port, path, query, fragment) and host:port splitting for config.yaml.
#include "internal/config/url.hpp"

#include <cstring>

#include "internal/config/ascii.hpp"

namespace kel::config::detail {
namespace {

bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

enum class Mode { Host, Zone, UserPassword, Path, Fragment };

// ASCII characters a host may hold unescaped (RFC 3986 3.2.2, plus the brackets and
// the few characters some resolvers accept).
bool hostChar(char c) {
  return isAlnum(c) || (c != '\0' && std::strchr("-_.~!$&'()*+,;=:[]<>\"", c) != nullptr);
}

// Decodes %-escapes; nothing for a malformed escape or, in a host, a character a host
// cannot hold. In a host, an escape may only stand for a non-ASCII byte or be "%25".
std::optional<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      if (mode == Mode::Host && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
        !hostChar(c)) {
      return std::nullopt;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (!isAlnum(c) && (c == '\0' || std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr)) {
      return false;
    }
  }
  return true;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    // RFC 6874: an IPv6 zone is introduced by "%25" and may escape any byte.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Mode::Host);
      auto b = unescape(host.substr(zone, close - zone), Mode::Zone);
      auto c = unescape(host.substr(close), Mode::Host);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Mode::Host);
}

// Parses the authority into u; base is where authority starts in the whole text.
bool parseAuthority(std::string_view authority, size_t base, URL& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  u.host = std::move(*host);
  if (at == std::string_view::npos) return true;
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return false;
  u.hasUser = true;
  size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::UserPassword);
  if (!name) return false;
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Mode::UserPassword);
    if (!pass) return false;
    u.hasPassword = true;
    u.password = std::move(*pass);
    u.passwordPos = base + colon + 1;
    u.passwordLen = info.size() - colon - 1;
  }
  return true;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  // Drop a valid ":port" tail, then the brackets of an IPv6 literal.
  if (size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::optional<URL> ParseURL(std::string_view raw) {
  // The fragment is cut first, so a '#' never belongs to the authority.
  size_t hash = raw.find('#');
  std::string_view rest = raw.substr(0, hash);
  if (hash != std::string_view::npos && !unescape(raw.substr(hash + 1), Mode::Fragment)) {
    return std::nullopt;
  }
  if (hasControl(rest)) return std::nullopt;

  URL u;
  size_t pos = 0;  // where rest starts in raw
  // Scheme: a letter, then letters, digits, '+', '-', '.', ended by ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      for (char s : rest.substr(0, i)) {
        u.scheme.push_back(s >= 'A' && s <= 'Z' ? static_cast<char>(s - 'A' + 'a') : s);
      }
      rest = rest.substr(i + 1);
      pos = i + 1;
    }
    break;
  }

  // The query is cut next; it is not examined further.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, a colon in the first segment would read as a bad scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }

  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/' &&
      (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, pos + 2, u)) return std::nullopt;
    rest = path;
  }
  if (!unescape(rest, Mode::Path)) return std::nullopt;
  return u;
}

std::string RedactURL(std::string_view raw, const URL& u) {
  std::string out(raw);
  if (u.hasPassword) out.replace(u.passwordPos, u.passwordLen, "xxxxx");
  return out;
}

std::optional<HostPort> SplitHostPort(std::string_view hp) {
  size_t last = hp.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;  // missing port
  size_t j = 0, k = 0;
  std::string_view host;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // The ']' must stand right before the last ':'.
    if (end + 1 != last) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hp.substr(last + 1))};
}

}  // namespace kel::config::detail
