#include "internal/config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/config/testutil_test.hpp"

namespace kel::config {
namespace {

using testing::CleanEnv;
using testing::EnvVar;
using testing::IsLowerHex;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// The database password inside a generated URL, or "" when the URL has another form.
std::string generatedDBPassword(const std::string& url) {
  const std::string head = "postgres://tolvane:";
  const std::string tail = "@127.0.0.1:5433/tolvane?sslmode=disable";
  if (!url.starts_with(head) || !url.ends_with(tail)) return {};
  return url.substr(head.size(), url.size() - head.size() - tail.size());
}

TEST(Load, FirstStartWritesSecretsAndSecondStartKeepsThem) {
  CleanEnv env;
  TempDir home;
  std::string path = home / "fresh/config.yaml";
  auto first = Load(path);
  ASSERT_TRUE(first) << first.err().Text();
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_TRUE(IsLowerHex(generatedDBPassword(first->Database.URL), 32)) << first->Database.URL;
  EXPECT_TRUE(IsLowerHex(first->MQTT.Password, 32)) << first->MQTT.Password;
  EXPECT_TRUE(IsLowerHex(first->Auth.JWTSecret, 64)) << first->Auth.JWTSecret;

  // The file holds exactly what was loaded, and a second start changes nothing.
  auto inFile = Read(path);
  ASSERT_TRUE(inFile) << inFile.err().Text();
  EXPECT_EQ(*inFile, *first);
  std::string bytes = ReadAll(path);
  auto second = Load(path);
  ASSERT_TRUE(second) << second.err().Text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(ReadAll(path), bytes);

  // Apart from the secrets, a generated file holds the defaults.
  Config defaults = *first;
  defaults.Database.URL.clear();
  defaults.MQTT.Password.clear();
  defaults.Auth.JWTSecret.clear();
  EXPECT_EQ(defaults, Config{});
}

TEST(Load, EverySiteGetsItsOwnSecrets) {
  CleanEnv env;
  TempDir a, b;
  auto x = Load(a / "config.yaml");
  auto y = Load(b / "config.yaml");
  ASSERT_TRUE(x && y);
  EXPECT_NE(x->Database.URL, y->Database.URL);
  EXPECT_NE(x->MQTT.Password, y->MQTT.Password);
  EXPECT_NE(x->Auth.JWTSecret, y->Auth.JWTSecret);
  EXPECT_NE(generatedDBPassword(x->Database.URL), x->MQTT.Password);
}

TEST(Load, OverridesNeverReachTheGeneratedFile) {
  CleanEnv env;
  TempDir home;
  std::string secret(40, 'e');
  EnvVar jwt("TOLVANE_AUTH_JWTSECRET", secret);
  EnvVar site("TOLVANE_SITE", "from-env");
  std::string path = home / "config.yaml";
  auto loaded = Load(path);
  ASSERT_TRUE(loaded) << loaded.err().Text();
  EXPECT_EQ(loaded->Auth.JWTSecret, secret);
  EXPECT_EQ(loaded->Site, "from-env");
  auto inFile = Read(path);
  ASSERT_TRUE(inFile) << inFile.err().Text();
  EXPECT_TRUE(IsLowerHex(inFile->Auth.JWTSecret, 64));
  EXPECT_EQ(inFile->Site, "plant");
}

TEST(Load, Failures) {
  CleanEnv env;
  TempDir home;
  std::filesystem::create_directory(home / "folder");
  WriteAll(home / "empty.yaml", "");
  WriteAll(home / "bad.yaml", "writes:\n  enabled: perhaps\n");
  std::string good = home / "good.yaml";
  ASSERT_FALSE(Save(good, Generate()));
  struct Case {
    std::string path;
    std::optional<std::string> level;  // TOLVANE_LOGGING_LEVEL
    std::string want;
    const char* key;  // key of the ValidationError; null when there is none
  } cases[] = {
      {home / "empty.yaml",
       {},
       "config " + (home / "empty.yaml") + ": database.url is required",
       "database.url"},
      // An override that breaks a rule is caught like a bad file.
      {good, "chatty",
       "config " + good + ": logging.level \"chatty\" must be debug, info, warn or error",
       "logging.level"},
      {home / "bad.yaml",
       {},
       "parse " + (home / "bad.yaml") +
           ": line 2: writes.enabled: want true or false, got \"perhaps\"",
       nullptr},
      {home / "folder", {}, "read " + (home / "folder") + ": Is a directory", nullptr},
  };
  for (const auto& c : cases) {
    EnvVar level("TOLVANE_LOGGING_LEVEL", c.level);
    auto r = Load(c.path);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.err().Text(), c.want);
    const auto* ve = As<ValidationError>(r.err());
    EXPECT_EQ(ve ? ve->Key : "", c.key ? c.key : "") << c.want;
  }
  // Nothing was generated beside the failing files.
  EXPECT_EQ(ReadAll(home / "empty.yaml"), "");
  EXPECT_TRUE(std::filesystem::is_directory(home / "folder"));
}

TEST(ApplyEnv, EachVariableReplacesItsKey) {
  CleanEnv env;
  struct Case {
    const char* var;
    const char* value;
    std::function<void(Config&)> want;  // turns the defaults into the expected result
  } cases[] = {
      {"TOLVANE_OPCUASERVER_ENABLED", "true", [](Config& c) { c.OPCUAServer.Enabled = true; }},
      {"TOLVANE_SPARKPLUG_ENABLED", "1", [](Config& c) { c.Sparkplug.Enabled = true; }},
      {"TOLVANE_SPARKPLUG_ENABLED", "TRUE", [](Config&) {}},
      {"TOLVANE_SPARKPLUG_ENABLED", " 1", [](Config&) {}},
      {"TOLVANE_SIMULATOR_ENABLED", "", [](Config& c) { c.Simulator.Enabled = false; }},
      {"TOLVANE_WRITES_ENABLED", "yes", [](Config& c) { c.Writes.Enabled = false; }},
      {"TOLVANE_WRITES_ENABLED", "1", [](Config&) {}},
      {"TOLVANE_SITE", "", [](Config& c) { c.Site = ""; }},
      {"TOLVANE_SITE", "hall 2", [](Config& c) { c.Site = "hall 2"; }},
      {"TOLVANE_UPDATES_MANIFESTURL", "https://m/x.json",
       [](Config& c) { c.Updates.ManifestURL = "https://m/x.json"; }},
      {"TOLVANE_SKYLOFT_URL", "off", [](Config& c) { c.Skyloft.URL = "off"; }},
      {"TOLVANE_SKYLOFT_CREDENTIAL", "site-cred",
       [](Config& c) { c.Skyloft.Credential = "site-cred"; }},
      {"TOLVANE_HTTP_LISTEN", ":80", [](Config& c) { c.HTTP.Listen = ":80"; }},
      {"TOLVANE_HTTP_TLSLISTEN", "", [](Config& c) { c.HTTP.TLSListen = ""; }},
      {"TOLVANE_DATABASE_URL", "postgres://x", [](Config& c) { c.Database.URL = "postgres://x"; }},
      {"TOLVANE_MQTT_TCPLISTEN", ":1884", [](Config& c) { c.MQTT.TCPListen = ":1884"; }},
      {"TOLVANE_MQTT_USERNAME", "u", [](Config& c) { c.MQTT.Username = "u"; }},
      {"TOLVANE_MQTT_PASSWORD", "p", [](Config& c) { c.MQTT.Password = "p"; }},
      {"TOLVANE_AUTH_JWTSECRET", "j", [](Config& c) { c.Auth.JWTSecret = "j"; }},
      {"TOLVANE_LOGGING_LEVEL", "DEBUG", [](Config& c) { c.Logging.Level = "DEBUG"; }},
  };
  for (const auto& c : cases) {
    EnvVar v(c.var, c.value);
    Config got;
    ApplyEnv(got);
    Config want;
    c.want(want);
    EXPECT_EQ(got, want) << c.var << "=" << c.value;
  }
  // Unset variables touch nothing, not even keys the file set.
  Config c = Generate();
  c.Writes.Enabled = false;
  Config before = c;
  ApplyEnv(c);
  EXPECT_EQ(c, before);
}

TEST(HomeDir, FromEnvironmentOrFallback) {
  struct Case {
    std::optional<std::string> home;
    std::string dir, config, data, logs;
  } cases[] = {
      {std::nullopt, "/var/lib/tolvane", "/var/lib/tolvane/config.yaml", "/var/lib/tolvane/data",
       "/var/lib/tolvane/logs"},
      {"", "/var/lib/tolvane", "/var/lib/tolvane/config.yaml", "/var/lib/tolvane/data",
       "/var/lib/tolvane/logs"},
      {"/srv/t/", "/srv/t/", "/srv/t/config.yaml", "/srv/t/data", "/srv/t/logs"},
      {"rel/../t", "rel/../t", "t/config.yaml", "t/data", "t/logs"},
  };
  for (const auto& c : cases) {
    EnvVar home("TOLVANE_HOME", c.home);
    EXPECT_EQ(HomeDir(), c.dir);
    EXPECT_EQ(DefaultPath(), c.config);
    EXPECT_EQ(DataDir(), c.data);
    EXPECT_EQ(LogDir(), c.logs);
  }
  EXPECT_FALSE(std::filesystem::exists("rel"));  // nothing is created
}

TEST(Redacted, HidesEverySecret) {
  Config c;
  c.HTTP.CertFile = "cert.pem";
  c.HTTP.KeyFile = "key.pem";
  c.MQTT.Password = "mqttpw";
  c.Auth.JWTSecret = std::string(64, 'a');
  c.Redundancy.Secret = "pairsecret";
  c.Redundancy.ReplicationPassword = "replpw";
  c.Redundancy.PartnerURLs = {"http://u:p@partner:8080"};
  c.RemoteAccess.Proxy = "http://pu:ppw@proxy:8080";
  c.RemoteAccess.Relay = "https://relay.example.com";
  c.Updates.ManifestURL = "https://m:mpw@updates/m.json";
  c.Skyloft.URL = "https://only-user@relay";
  c.Skyloft.Credential = "relay-site-credential";
  c.Support.Website = "https://kelvanor.example";
  c.RemoteAccess.Key = "remote-key";

  Config want = c;
  want.RemoteAccess.Key = "<redacted>";
  want.HTTP.KeyFile = "<redacted>";  // hidden for its field name
  want.MQTT.Password = "<redacted>";
  want.Auth.JWTSecret = "<redacted>";
  want.Redundancy.Secret = "<redacted>";
  want.Redundancy.ReplicationPassword = "<redacted>";
  // Outside the database URL the whole user information goes: a user name can be a token.
  want.RemoteAccess.Proxy = "http://xxxxx@proxy:8080";
  want.Updates.ManifestURL = "https://xxxxx@updates/m.json";
  want.Redundancy.PartnerURLs = {"http://xxxxx@partner:8080"};
  want.Skyloft.URL = "https://xxxxx@relay";
  want.Skyloft.Credential = "";  // left out altogether
  // URLs without user information and empty secrets stay as they are.

  struct Case {
    std::string url, want;
  } urls[] = {
      {"postgres://tolvane:pw@127.0.0.1:5433/tolvane?sslmode=disable",
       "postgres://tolvane:xxxxx@127.0.0.1:5433/tolvane?sslmode=disable"},
      {"postgres://tolvane@db/tolvane", "postgres://tolvane@db/tolvane"},
      {"host=db user=tolvane password=pw", "<redacted>"},
      {"postgres://db/tolvane?password=pw", "<redacted>"},
      {"postgres://u:p#w@db/x", "<redacted>"},  // no URL: hidden whole
      {"", ""},
  };
  for (const auto& u : urls) {
    c.Database.URL = u.url;
    Config before = c;
    Config got = Redacted(c);
    EXPECT_EQ(c, before);  // the original is not touched
    want.Database.URL = u.want;
    EXPECT_EQ(got, want) << u.url;
  }
}

TEST(Contact, TrimsAndFillsDefaults) {
  SupportConfig builtin = SupportConfig{}.Contact();
  for (const std::string* f : {&builtin.Name, &builtin.Phone, &builtin.WhatsApp, &builtin.Email,
                               &builtin.Hours, &builtin.Website, &builtin.Address}) {
    EXPECT_FALSE(f->empty());
  }
  SupportConfig s;
  s.Name = "  Acme Service\t";
  s.Phone = "\xc2\xa0\xe3\x80\x80 \n";  // no-break and ideographic spaces only
  s.Email = "help@acme.example";
  s.Address = " \xe2\x80\x83Hall 3\xe2\x80\x83 ";  // em spaces around
  SupportConfig got = s.Contact();
  SupportConfig want = builtin;
  want.Name = "Acme Service";
  want.Email = "help@acme.example";
  want.Address = "Hall 3";
  EXPECT_EQ(got, want);
}

TEST(SkyloftURL, DefaultAndOff) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"", kDefaultSkyloftURL},
      {"off", ""},
      {"OFF", "OFF"},
      {"https://relay.local", "https://relay.local"},
  };
  for (const auto& c : cases) EXPECT_EQ((SkyloftConfig{c.url, {}}.SkyloftURL()), c.want) << c.url;
}

}  // namespace
}  // namespace kel::config
