// The notification configuration: the mail route, the own mail server and the rules,
// their JSON form, the built-in default, validation with field paths, and the sealing
// of the two secrets it holds (the mail password and each webhook header's value),
// with the copies made for the audit log and for the settings page.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::notify {

struct SMTP {
  std::string host;
  int port = 0;
  std::string security;  // "starttls", "tls" or "none"
  std::string username;
  std::string password;  // left out of the JSON when empty; sealed at rest
  std::string from;

  // Same host (trimmed, ignoring case), port, security and user name.
  bool SameServer(const SMTP& other) const;
};

struct Rule {
  std::string name;
  bool enabled = false;
  std::string channel;  // "email" or "webhook"
  std::vector<std::string> to;
  bool admins = false;
  std::string url;
  std::string header;  // "Name: value"; the value is sealed at rest
  std::string body;
  int maxPriority = 0;
  std::vector<std::string> events;
  bool comm = false;

  // The rule as the settings page shows it: a header value as eight asterisks.
  Rule withHiddenHeader() const;
};

struct Config {
  std::string via;  // "tolvane", "smtp" or empty
  SMTP smtp;
  std::vector<Rule> rules;

  // The route in force: via when it names one, else "smtp" with a host, else "tolvane".
  std::string MailVia() const;
  // The first fault as (field path, message); both empty when valid.
  std::pair<std::string, std::string> Validate() const;
  // The copy to store; without a box, an unchanged copy when it holds no secret and
  // "secretbox: no key" when it does (no secret is ever stored in the clear).
  kel::Result<Config> Sealed() const;
  // The plain copy of a stored configuration.
  kel::Result<Config> Opened() const;
  // A secret is not in sealed form.
  bool HasPlainSecrets() const;
  // The copy written into the audit log: no password, header values and bodies hidden,
  // webhook addresses cut to scheme and host.
  Config Redacted() const;
  // The copy shown on the settings page (the password is the caller's to drop).
  Config WithHiddenHeaders() const;
};

// The configuration in force while none usable is stored.
Config Default();

// Replaces a masked header value of incoming by the stored rule's value with the same
// URL and header name; false when there is none to take.
bool KeepHiddenHeader(Rule& incoming, const std::vector<Rule>& stored);

// A webhook address for display: scheme://host[:port] and "/…" when more followed.
std::string RedactURL(std::string_view url);

// "critical", "high", "medium", "low" (and upper case) for priorities 1 to 4; empty else.
std::string_view PriorityWord(int p);
std::string_view PriorityWordUpper(int p);

// Installs the sealing box from the server secret; empty installs none. Call once at
// start, before any configuration is loaded.
void SetSecretKey(std::string_view secret);
bool CanSeal();

// JSON: every key of a rule is written; the password only when not empty.
void WriteJSON(core::JsonWriter& w, const Config& c);
std::string ToJSON(const Config& c);
void WriteJSON(core::JsonWriter& w, const Rule& r);
void WriteJSON(core::JsonWriter& w, const SMTP& s, bool withPassword);
// A stored or sent document; an error names the first key of the wrong type.
kel::Result<Config> ParseConfig(std::string_view json);
kel::Result<Rule> ParseRule(std::string_view json);
kel::Result<SMTP> ParseSMTP(std::string_view json);

}  // namespace kel::notify
