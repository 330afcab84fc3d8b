// Loading config.yaml: folders, first-start generation, environment overrides, the
// display copy and the built-in support and relay defaults.
#include "internal/config/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/config/fields.hpp"
#include "internal/config/files.hpp"
#include "internal/config/url.hpp"
#include "internal/config/yaml.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/random.hpp"

namespace kel::config {
namespace {

// A config file is a few kilobytes; anything this big is not one.
constexpr size_t kMaxFileSize = 4 << 20;

std::string joinHome(const char* name) {
  return (std::filesystem::path(HomeDir()) / name).lexically_normal().string();
}

// Field names that hold secrets: secret, password, passwd, key or token anywhere, or
// "pass" at the end, in any case.
bool secretName(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w : {"secret", "password", "passwd", "key", "token"}) {
    if (n.find(w) != std::string::npos) return true;
  }
  return n.size() >= 4 && n.compare(n.size() - 4, 4, "pass") == 0;
}

// A URL with user information (a name and password, or a token before "@") is shown
// with "xxxxx" in its place; other texts stay.
void hideUserInfo(std::string& v) {
  auto u = detail::ParseURL(v);
  if (!u || !u->hasUser) return;
  const size_t start = v.find("//");
  if (start == std::string::npos) return;
  const size_t end = v.find_first_of("/?#", start + 2);
  const size_t at = v.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < start + 2) return;
  v.replace(start + 2, at - start - 2, "xxxxx");
}

// White space as Unicode defines it (the Zs category plus the ASCII and C1 breaks).
bool isSpace(char32_t r) {
  if (r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680) return true;
  return (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// s without leading and trailing Unicode white space.
std::string trimSpace(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    core::Rune r = core::DecodeRune(s, i);
    size_t next = i + static_cast<size_t>(r.len);
    if (!isSpace(r.r)) {
      if (begin == s.size()) begin = i;
      end = next;
    }
    i = next;
  }
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

// The maker's contact details, shown when the site sets none of its own.
const SupportConfig& builtinContact() {
  static const SupportConfig c = [] {
    SupportConfig s;
    s.Name = "Kelvanor Support";
    s.Phone = "+1 555 0100";
    s.WhatsApp = "+1 555 0101";
    s.Email = "support@kelvanor.example";
    s.Hours = "Mon-Fri 08:00-17:00";
    s.Website = "https://kelvanor.example";
    s.Address = "Kelvanor, 1 Example Street, Example City";
    return s;
  }();
  return c;
}

}  // namespace

std::string PathError::Text() const {
  return fmt::format("{} {}: {}", Op, Path, std::generic_category().message(Errno));
}

std::string HomeDir() {
  const char* home = std::getenv("TOLVANE_HOME");
  if (home != nullptr && *home != '\0') return home;
  return kFallbackHome;
}

std::string DefaultPath() { return joinHome("config.yaml"); }
std::string DataDir() { return joinHome("data"); }
std::string LogDir() { return joinHome("logs"); }

Result<Config> Read(const std::string& path) {
  auto text = detail::ReadFile(path, kMaxFileSize);
  if (!text) return text.err();
  if (text->size() > kMaxFileSize) {
    return Err::Newf("parse {}: file is larger than {} MiB", path, kMaxFileSize >> 20);
  }
  Config cfg;
  if (Err e = detail::Decode(*text, cfg)) return Err::Wrap(e, "parse {}", path);
  return cfg;
}

Config Generate() {
  Config cfg;
  std::string dbPassword = core::RandomHex(16);
  cfg.MQTT.Password = core::RandomHex(16);
  cfg.Auth.JWTSecret = core::RandomHex(32);
  cfg.Database.URL = "postgres://tolvane:" + dbPassword + "@127.0.0.1:5433/tolvane?sslmode=disable";
  return cfg;
}

void ApplyEnv(Config& cfg) {
  for (const detail::EnvOverride& o : detail::EnvOverrides()) {
    const char* v = std::getenv(std::string(o.var).c_str());
    if (v == nullptr) continue;
    std::string_view value = v;
    detail::FieldRef ref = o.ref(cfg);
    if (o.flag) {
      *std::get<bool*>(ref) = value == "true" || value == "1";
    } else {
      *std::get<std::string*>(ref) = value;
    }
  }
}

Result<Config> Load(const std::string& path) {
  Config cfg;
  auto read = Read(path);
  if (read) {
    cfg = std::move(*read);
  } else {
    const auto* pe = dynamic_cast<const PathError*>(read.err().Get());
    if (pe == nullptr || pe->Errno != ENOENT) return read.err();
    cfg = Generate();
    if (Err e = Save(path, cfg)) return e;
  }
  // Overrides come after saving, so they never reach a generated file.
  ApplyEnv(cfg);
  if (Err e = cfg.Validate()) return Err::Wrap(e, "config {}", path);
  return cfg;
}

Config Redacted(const Config& cfg) {
  Config out = cfg;
  for (const detail::Field& f : detail::Fields()) {
    detail::FieldRef ref = f.ref(out);
    if (auto* list = std::get_if<std::vector<std::string>*>(&ref)) {
      for (std::string& v : **list) hideUserInfo(v);
      continue;
    }
    auto* s = std::get_if<std::string*>(&ref);
    // The database URL keeps its user name (below).
    if (s == nullptr || (*s)->empty() || *s == &out.Database.URL) continue;
    if (secretName(f.name)) {
      **s = "<redacted>";
    } else {
      hideUserInfo(**s);
    }
  }
  // The relay credential is left out altogether.
  out.Skyloft.Credential.clear();
  // A connection string that is no URL may hold its password anywhere: hide it whole.
  std::string& db = out.Database.URL;
  if (auto u = detail::ParseURL(db); u && u->hasUser) {
    db = detail::RedactURL(db, *u);
  } else if (!db.empty()) {
    db = "<redacted>";
  }
  return out;
}

SupportConfig SupportConfig::Contact() const {
  const SupportConfig& d = builtinContact();
  auto pick = [](const std::string& v, const std::string& fallback) {
    std::string t = trimSpace(v);
    return t.empty() ? trimSpace(fallback) : t;
  };
  SupportConfig c;
  c.Name = pick(Name, d.Name);
  c.Phone = pick(Phone, d.Phone);
  c.WhatsApp = pick(WhatsApp, d.WhatsApp);
  c.Email = pick(Email, d.Email);
  c.Hours = pick(Hours, d.Hours);
  c.Website = pick(Website, d.Website);
  c.Address = pick(Address, d.Address);
  return c;
}

std::string SkyloftConfig::SkyloftURL() const {
  if (URL.empty()) return kDefaultSkyloftURL;
  if (URL == "off") return {};
  return URL;
}

}  // namespace kel::config
