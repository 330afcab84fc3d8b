// The key table of config.yaml and the table of environment overrides.
#include "internal/config/fields.hpp"

namespace kel::config::detail {
namespace {

// Yields a lambda without captures, which converts to the plain function pointer held in the ref
// column of both tables. The member's own type picks the FieldRef alternative, so a member of a
// type outside the variant does not compile. The pointer it returns leads into the Config passed
// in and lasts only as long as that object.
#define KEL_REF(member) [](Config& c) -> FieldRef { return &c.member; }

// Values for omitEmpty, the fourth column: http.redirectToHttps disappears from a written file
// while it is false, whereas database.url is written even when empty.
constexpr bool kOmit = true;
constexpr bool kKeep = false;

// Rows are positional, and block, key and name are all string views, so the compiler accepts them
// in the wrong order. The name feeds the redaction rule and may be spelled differently from the
// key, as JWTSecret and jwtSecret are. The block need not match the member path either:
// iec104Server leads to IEC104. Rows of one block stand together, and the blocks follow the order
// of kBlocks.
const Field kFields[] = {
    {"", "site", "Site", kKeep, KEL_REF(Site)},

    {"http", "listen", "Listen", kKeep, KEL_REF(HTTP.Listen)},
    {"http", "tlsListen", "TLSListen", kKeep, KEL_REF(HTTP.TLSListen)},
    {"http", "redirectToHttps", "RedirectToHTTPS", kOmit, KEL_REF(HTTP.RedirectToHTTPS)},
    {"http", "certFile", "CertFile", kOmit, KEL_REF(HTTP.CertFile)},
    {"http", "keyFile", "KeyFile", kOmit, KEL_REF(HTTP.KeyFile)},

    {"database", "url", "URL", kKeep, KEL_REF(Database.URL)},

    {"mqtt", "tcpListen", "TCPListen", kKeep, KEL_REF(MQTT.TCPListen)},
    {"mqtt", "username", "Username", kKeep, KEL_REF(MQTT.Username)},
    {"mqtt", "password", "Password", kKeep, KEL_REF(MQTT.Password)},

    {"auth", "jwtSecret", "JWTSecret", kKeep, KEL_REF(Auth.JWTSecret)},
    {"auth", "sessionHours", "SessionHours", kKeep, KEL_REF(Auth.SessionHours)},
    {"auth", "idleMinutes", "IdleMinutes", kKeep, KEL_REF(Auth.IdleMinutes)},

    {"writes", "enabled", "Enabled", kKeep, KEL_REF(Writes.Enabled)},
    {"writes", "maxPerUserPerSec", "MaxPerUserPerSec", kKeep, KEL_REF(Writes.MaxPerUserPerSec)},
    {"writes", "maxPerTagPerSec", "MaxPerTagPerSec", kKeep, KEL_REF(Writes.MaxPerTagPerSec)},
    {"writes", "momentaryHeartbeatTimeoutMs", "MomentaryHeartbeatTimeoutMs", kKeep,
     KEL_REF(Writes.MomentaryHeartbeatTimeoutMs)},
    {"writes", "momentaryMaxHoldMs", "MomentaryMaxHoldMs", kKeep,
     KEL_REF(Writes.MomentaryMaxHoldMs)},

    {"simulator", "enabled", "Enabled", kKeep, KEL_REF(Simulator.Enabled)},

    {"logging", "level", "Level", kKeep, KEL_REF(Logging.Level)},

    {"redundancy", "enabled", "Enabled", kKeep, KEL_REF(Redundancy.Enabled)},
    {"redundancy", "serverName", "ServerName", kKeep, KEL_REF(Redundancy.ServerName)},
    {"redundancy", "preferred", "Preferred", kKeep, KEL_REF(Redundancy.Preferred)},
    {"redundancy", "partnerURLs", "PartnerURLs", kKeep, KEL_REF(Redundancy.PartnerURLs)},
    {"redundancy", "secret", "Secret", kKeep, KEL_REF(Redundancy.Secret)},
    {"redundancy", "heartbeatMs", "HeartbeatMs", kKeep, KEL_REF(Redundancy.HeartbeatMs)},
    {"redundancy", "failoverTimeoutMs", "FailoverTimeoutMs", kKeep,
     KEL_REF(Redundancy.FailoverTimeoutMs)},
    {"redundancy", "singleLinkFailover", "SingleLinkFailover", kOmit,
     KEL_REF(Redundancy.SingleLinkFailover)},
    {"redundancy", "autoFailback", "AutoFailback", kKeep, KEL_REF(Redundancy.AutoFailback)},
    {"redundancy", "warmStandby", "WarmStandby", kKeep, KEL_REF(Redundancy.WarmStandby)},
    {"redundancy", "replicationPassword", "ReplicationPassword", kKeep,
     KEL_REF(Redundancy.ReplicationPassword)},
    {"redundancy", "pgBin", "PgBin", kOmit, KEL_REF(Redundancy.PgBin)},
    {"redundancy", "pgData", "PgData", kOmit, KEL_REF(Redundancy.PgData)},
    {"redundancy", "pgService", "PgService", kOmit, KEL_REF(Redundancy.PgService)},

    {"opcuaServer", "enabled", "Enabled", kKeep, KEL_REF(OPCUAServer.Enabled)},
    {"opcuaServer", "host", "Host", kKeep, KEL_REF(OPCUAServer.Host)},
    {"opcuaServer", "port", "Port", kKeep, KEL_REF(OPCUAServer.Port)},
    {"opcuaServer", "security", "Security", kKeep, KEL_REF(OPCUAServer.Security)},

    {"sparkplug", "enabled", "Enabled", kKeep, KEL_REF(Sparkplug.Enabled)},
    {"sparkplug", "groupId", "GroupID", kKeep, KEL_REF(Sparkplug.GroupID)},
    {"sparkplug", "nodeId", "NodeID", kKeep, KEL_REF(Sparkplug.NodeID)},

    {"iec104Server", "enabled", "Enabled", kKeep, KEL_REF(IEC104.Enabled)},
    {"iec104Server", "listen", "Listen", kKeep, KEL_REF(IEC104.Listen)},
    {"iec104Server", "commonAddress", "CommonAddress", kKeep, KEL_REF(IEC104.CommonAddress)},
    {"iec104Server", "allowedMasters", "AllowedMasters", kKeep, KEL_REF(IEC104.AllowedMasters)},

    {"updates", "manifestUrl", "ManifestURL", kKeep, KEL_REF(Updates.ManifestURL)},
    {"updates", "checkHours", "CheckHours", kKeep, KEL_REF(Updates.CheckHours)},

    {"skyloft", "url", "URL", kKeep, KEL_REF(Skyloft.URL)},
    {"skyloft", "credential", "Credential", kOmit, KEL_REF(Skyloft.Credential)},

    {"remoteAccess", "enabled", "Enabled", kKeep, KEL_REF(RemoteAccess.Enabled)},
    {"remoteAccess", "relay", "Relay", kOmit, KEL_REF(RemoteAccess.Relay)},
    {"remoteAccess", "site", "Site", kOmit, KEL_REF(RemoteAccess.Site)},
    {"remoteAccess", "key", "Key", kOmit, KEL_REF(RemoteAccess.Key)},
    {"remoteAccess", "proxy", "Proxy", kOmit, KEL_REF(RemoteAccess.Proxy)},

    {"support", "name", "Name", kOmit, KEL_REF(Support.Name)},
    {"support", "phone", "Phone", kOmit, KEL_REF(Support.Phone)},
    {"support", "whatsapp", "WhatsApp", kOmit, KEL_REF(Support.WhatsApp)},
    {"support", "email", "Email", kOmit, KEL_REF(Support.Email)},
    {"support", "hours", "Hours", kOmit, KEL_REF(Support.Hours)},
    {"support", "website", "Website", kOmit, KEL_REF(Support.Website)},
    {"support", "address", "Address", kOmit, KEL_REF(Support.Address)},

    {"pictures", "searchBase", "SearchBase", kKeep, KEL_REF(Pictures.SearchBase)},
    {"pictures", "mediaBase", "MediaBase", kKeep, KEL_REF(Pictures.MediaBase)},
    {"pictures", "photoHost", "PhotoHost", kKeep, KEL_REF(Pictures.PhotoHost)},
    {"pictures", "makerURL", "MakerURL", kKeep, KEL_REF(Pictures.MakerURL)},
    {"pictures", "caFile", "CAFile", kOmit, KEL_REF(Pictures.CAFile)},
    {"pictures", "allowAddresses", "AllowAddresses", kOmit, KEL_REF(Pictures.AllowAddresses)},
};

// Holds each block name of kFields once, in the same order. Nothing compares the two tables at
// compile time, so a new block needs an entry here as well as its rows there. The top-level site
// row has an empty block and therefore no entry.
const std::string_view kBlocks[] = {
    "http",    "database",     "mqtt",        "auth",      "writes",       "simulator",
    "logging", "redundancy",   "opcuaServer", "sparkplug", "iec104Server", "updates",
    "skyloft", "remoteAccess", "support",     "pictures",
};

// Values for EnvOverride::flag. With kFlag, "1" and "true" turn a setting on, while "yes" or
// "TRUE" counts as false instead of being rejected.
constexpr bool kFlag = true;
constexpr bool kText = false;

// Variable names are written out, not derived from kFields, and only the listed keys have one;
// http.certFile, for example, does not. The compiler does not compare the flag with the type
// behind ref, so kFlag belongs on bool members and kText on strings. CleanEnv in the tests walks
// this table, so a new row is covered there without further edits.
const EnvOverride kEnv[] = {
    {"TOLVANE_OPCUASERVER_ENABLED", kFlag, KEL_REF(OPCUAServer.Enabled)},
    {"TOLVANE_SPARKPLUG_ENABLED", kFlag, KEL_REF(Sparkplug.Enabled)},
    {"TOLVANE_SIMULATOR_ENABLED", kFlag, KEL_REF(Simulator.Enabled)},
    {"TOLVANE_WRITES_ENABLED", kFlag, KEL_REF(Writes.Enabled)},
    {"TOLVANE_SITE", kText, KEL_REF(Site)},
    {"TOLVANE_UPDATES_MANIFESTURL", kText, KEL_REF(Updates.ManifestURL)},
    {"TOLVANE_SKYLOFT_URL", kText, KEL_REF(Skyloft.URL)},
    {"TOLVANE_SKYLOFT_CREDENTIAL", kText, KEL_REF(Skyloft.Credential)},
    {"TOLVANE_HTTP_LISTEN", kText, KEL_REF(HTTP.Listen)},
    {"TOLVANE_HTTP_TLSLISTEN", kText, KEL_REF(HTTP.TLSListen)},
    {"TOLVANE_DATABASE_URL", kText, KEL_REF(Database.URL)},
    {"TOLVANE_MQTT_TCPLISTEN", kText, KEL_REF(MQTT.TCPListen)},
    {"TOLVANE_MQTT_USERNAME", kText, KEL_REF(MQTT.Username)},
    {"TOLVANE_MQTT_PASSWORD", kText, KEL_REF(MQTT.Password)},
    {"TOLVANE_AUTH_JWTSECRET", kText, KEL_REF(Auth.JWTSecret)},
    {"TOLVANE_LOGGING_LEVEL", kText, KEL_REF(Logging.Level)},
};

#undef KEL_REF

}  // namespace

// Joins block and key with a dot: "auth" and "idleMinutes" give "auth.idleMinutes".
std::string Field::Path() const {
  // A top-level key has no block and goes out bare, as "site" and not ".site".
  if (block.empty()) return std::string(key);
  std::string p(block);
  p += '.';
  p += key;
  return p;
}

// The tables have internal linkage, so these read-only spans are the way to reach them. Their
// length follows the arrays, so a new row needs no count updated, and the arrays live until the
// program ends, so a caller may keep a span.
std::span<const Field> Fields() { return kFields; }
std::span<const std::string_view> Blocks() { return kBlocks; }
std::span<const EnvOverride> EnvOverrides() { return kEnv; }

}  // namespace kel::config::detail
