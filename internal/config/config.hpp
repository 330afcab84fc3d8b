// config.yaml, the start-up settings of the server: read over built-in defaults,
// generated with fresh secrets on the first start, overridden from TOLVANE_* variables,
// validated, saved atomically, and copied with every secret hidden for display.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::config {

// Every default below is the value a key keeps when the file leaves it out. Integers
// are 64-bit like the server's native integer; periods are in the unit the key names.

struct HTTPConfig {
  std::string Listen = "0.0.0.0:8080";
  std::string TLSListen = "0.0.0.0:8443";  // empty: no second listener
  bool RedirectToHTTPS = false;
  std::string CertFile;  // relative paths are taken inside the data folder
  std::string KeyFile;
  bool operator==(const HTTPConfig&) const = default;
};

struct DatabaseConfig {
  std::string URL;  // generated on the first start
  bool operator==(const DatabaseConfig&) const = default;
};

struct MQTTConfig {
  std::string TCPListen = "127.0.0.1:1883";
  std::string Username = "tolvane";
  std::string Password;  // generated on the first start
  bool operator==(const MQTTConfig&) const = default;
};

struct AuthConfig {
  // The server secret: signing key of session tokens and root of every secret-box key.
  std::string JWTSecret;
  int64_t SessionHours = 12;  // 0 or less counts as 12 at sign-in
  int64_t IdleMinutes = 30;
  bool operator==(const AuthConfig&) const = default;
};

struct WritesConfig {
  bool Enabled = true;
  int64_t MaxPerUserPerSec = 10;
  int64_t MaxPerTagPerSec = 2;
  int64_t MomentaryHeartbeatTimeoutMs = 600;
  int64_t MomentaryMaxHoldMs = 60000;
  bool operator==(const WritesConfig&) const = default;
};

struct SimulatorConfig {
  bool Enabled = true;
  bool operator==(const SimulatorConfig&) const = default;
};

struct LoggingConfig {
  std::string Level = "info";  // debug, info, warn or error, in any case
  bool operator==(const LoggingConfig&) const = default;
};

struct RedundancyConfig {
  bool Enabled = false;
  std::string ServerName;
  bool Preferred = false;
  std::vector<std::string> PartnerURLs;  // plant LAN, then optionally the sync link
  std::string Secret;
  int64_t HeartbeatMs = 1000;
  int64_t FailoverTimeoutMs = 5000;
  bool SingleLinkFailover = false;
  bool AutoFailback = false;
  bool WarmStandby = false;
  std::string ReplicationPassword;
  std::string PgBin;
  std::string PgData;
  std::string PgService;

  // The checks of the pair block; nothing is examined while Enabled is false.
  Err Validate() const;
  bool operator==(const RedundancyConfig&) const = default;
};

struct OPCUAServerConfig {
  bool Enabled = false;
  std::string Host = "127.0.0.1";
  int64_t Port = 4840;
  std::string Security = "encrypted";  // "encrypted" or "none"
  bool operator==(const OPCUAServerConfig&) const = default;
};

struct SparkplugConfig {
  bool Enabled = false;
  std::string GroupID = "Kelvanor";
  std::string NodeID;
  bool operator==(const SparkplugConfig&) const = default;
};

struct IEC104Config {
  bool Enabled = false;
  std::string Listen = "127.0.0.1:2404";
  int64_t CommonAddress = 1;
  // Masters admitted (IP addresses or CIDR ranges); empty: loopback masters only.
  std::vector<std::string> AllowedMasters;
  bool operator==(const IEC104Config&) const = default;
};

struct UpdatesConfig {
  std::string ManifestURL;  // empty: the built-in manifest
  int64_t CheckHours = 0;
  bool operator==(const UpdatesConfig&) const = default;
};

struct SkyloftConfig {
  std::string URL;
  // The site credential for the relay's calls (bearer token); never logged or shown.
  std::string Credential;

  // The relay address in force: URL, the built-in relay when URL is empty, and the
  // empty text (build no relay client) when URL is exactly "off".
  std::string SkyloftURL() const;
  bool operator==(const SkyloftConfig&) const = default;
};

struct RemoteAccessConfig {
  bool Enabled = false;
  std::string Relay;
  std::string Site;
  std::string Key;
  std::string Proxy;
  bool operator==(const RemoteAccessConfig&) const = default;
};

struct SupportConfig {
  std::string Name;
  std::string Phone;
  std::string WhatsApp;
  std::string Email;
  std::string Hours;
  std::string Website;
  std::string Address;

  // Each field trimmed of surrounding white space; an empty one takes the built-in
  // contact detail of the maker.
  SupportConfig Contact() const;
  bool operator==(const SupportConfig&) const = default;
};

// The picture search of the assistant's tools: the two outside services' public base
// addresses, the photo-sharing site's static picture host, the maker's address named
// in the User-Agent, an extra CA file (empty: the system's) and exact "ip:port" pairs
// the address guard lets through (only literal loopback addresses, for trials against
// local fakes).
struct PicturesConfig {
  std::string SearchBase = "https://api.openverse.org";
  std::string MediaBase = "https://commons.wikimedia.org";
  std::string PhotoHost = "live.staticflickr.com";
  std::string MakerURL = "https://kelvanor.example";
  std::string CAFile;
  std::vector<std::string> AllowAddresses;
  bool operator==(const PicturesConfig&) const = default;
};

// The whole file. A default-constructed Config holds the built-in defaults.
struct Config {
  std::string Site = "plant";
  HTTPConfig HTTP;
  DatabaseConfig Database;
  MQTTConfig MQTT;
  AuthConfig Auth;
  WritesConfig Writes;
  SimulatorConfig Simulator;
  LoggingConfig Logging;
  RedundancyConfig Redundancy;
  OPCUAServerConfig OPCUAServer;
  SparkplugConfig Sparkplug;
  IEC104Config IEC104;
  UpdatesConfig Updates;
  SkyloftConfig Skyloft;
  RemoteAccessConfig RemoteAccess;
  SupportConfig Support;
  PicturesConfig Pictures;

  // The start-up checks in their fixed order; the first failure is returned as a
  // ValidationError. Load calls it; the set-up commands that only edit the file don't.
  Err Validate() const;
  bool operator==(const Config&) const = default;
};

// One failed check: the message alone is the error's text; Key names the key at fault
// ("http.listen", "redundancy.partnerURLs[1]").
struct ValidationError final : ErrorValue {
  std::string Key;
  std::string Message;

  ValidationError(std::string key, std::string message)
      : Key(std::move(key)), Message(std::move(message)) {}
  std::string Text() const override { return Message; }
};

// A failed system call on a file or folder: "op path: reason", like the platform's own
// errors. Errno lets callers tell a missing file (ENOENT) from other failures.
struct PathError final : ErrorValue {
  std::string Op;
  std::string Path;
  int Errno = 0;

  PathError(std::string op, std::string path, int err)
      : Op(std::move(op)), Path(std::move(path)), Errno(err) {}
  std::string Text() const override;
};

// Built-in values that the file can override.
inline constexpr const char* kFallbackHome = "/var/lib/tolvane";
inline constexpr const char* kDefaultSkyloftURL = "https://relay.skyloft.kelvanor.example";

// The home folder: TOLVANE_HOME when set and not empty, else kFallbackHome. The
// Windows build keeps its home under ProgramData; this Linux build has no such folder
// and uses the usual place of a system service's state instead. Read anew on every
// call; nothing is created.
std::string HomeDir();
std::string DefaultPath();  // <home>/config.yaml
std::string DataDir();      // <home>/data
std::string LogDir();       // <home>/logs

// Reads the file (creating it with fresh secrets when it does not exist), applies the
// environment overrides and validates. A validation failure reads "config <path>: ...".
Result<Config> Load(const std::string& path);

// The defaults with the file decoded over them; no creation, overrides or checks.
// A missing or unreadable file gives the PathError unwrapped; bad YAML or a value of
// the wrong type gives "parse <path>: ...".
Result<Config> Read(const std::string& path);

// The defaults plus three fresh secrets: the database password (in Database.URL),
// MQTT.Password and Auth.JWTSecret. The system random source aborts the process
// rather than fail, so this cannot fail.
Config Generate();

// Replaces the keys that have a TOLVANE_<BLOCK>_<KEY> variable set, even to "".
void ApplyEnv(Config& cfg);

// Writes the file atomically with permissions 0600 (temporary file in the same folder,
// fsync, rename, fsync of the folder), creating the folder with 0755 when needed. A
// failed save leaves the previous file whole.
Err Save(const std::string& path, const Config& cfg);

// A copy for display with every secret hidden; cfg itself is not changed.
Config Redacted(const Config& cfg);

}  // namespace kel::config
