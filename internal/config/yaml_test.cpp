/*
 * Checks that Encode and Decode agree on the YAML form of a Config. The Encode tests pin the
 * default text byte for byte, then send filled and awkward values out and back through Decode. The
 * Decode tests start from a default Config and compare the whole struct afterwards, so a stray
 * change to an unrelated key fails too. Failing input must give an exact message, or a fixed start
 * of one, and leave the Config as it was.
 */
#include "internal/config/yaml.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kel::config::detail {
namespace {

// Every default, the key order and the keys left out while empty, in one text.
TEST(Encode, DefaultsInKeyOrder) {
  // The comparison is exact, so spacing, quoting and the final newline all count. The text starts
  // right after the opening parenthesis because a line break there would become part of it. An
  // empty block still appears, as "support: {}", and an empty list as "[]"; keys such as certFile
  // are absent here and appear only once set.
  const char* want = R"(site: plant
http:
    listen: "0.0.0.0:8080"
    tlsListen: "0.0.0.0:8443"
database:
    url: ""
mqtt:
    tcpListen: "127.0.0.1:1883"
    username: tolvane
    password: ""
auth:
    jwtSecret: ""
    sessionHours: 12
    idleMinutes: 30
writes:
    enabled: true
    maxPerUserPerSec: 10
    maxPerTagPerSec: 2
    momentaryHeartbeatTimeoutMs: 600
    momentaryMaxHoldMs: 60000
simulator:
    enabled: true
logging:
    level: info
redundancy:
    enabled: false
    serverName: ""
    preferred: false
    partnerURLs: []
    secret: ""
    heartbeatMs: 1000
    failoverTimeoutMs: 5000
    autoFailback: false
    warmStandby: false
    replicationPassword: ""
opcuaServer:
    enabled: false
    host: "127.0.0.1"
    port: 4840
    security: encrypted
sparkplug:
    enabled: false
    groupId: Kelvanor
    nodeId: ""
iec104Server:
    enabled: false
    listen: "127.0.0.1:2404"
    commonAddress: 1
    allowedMasters: []
updates:
    manifestUrl: ""
    checkHours: 0
skyloft:
    url: ""
remoteAccess:
    enabled: false
support: {}
pictures:
    searchBase: https://api.openverse.org
    mediaBase: https://commons.wikimedia.org
    photoHost: live.staticflickr.com
    makerURL: https://kelvanor.example
)";
  auto got = Encode(Config{});
  // ASSERT ends the test on failure, so *got below is read only when there is a text.
  ASSERT_TRUE(got) << got.err().Text();
  EXPECT_EQ(*got, want);
}

// Values chosen to differ from the defaults: a key that Encode dropped would come back from Decode
// as its default and break the equality check. The braced lists fill members by position, so
// reordering members of the same type in a config struct would still compile and silently move
// values here.
Config fullConfig() {
  Config c;
  c.Site = "north";
  c.HTTP = {":80", ":443", true, "cert.pem", "key.pem"};
  c.Database.URL = "postgres://u:p@h:5433/db?sslmode=disable";
  c.MQTT = {":1883", "mq", "secret"};
  c.Auth = {"s3cr3t", -1, 5};
  c.Writes = {false, 1, 3, 400, 2000};
  c.Simulator.Enabled = false;
  c.Logging.Level = "DEBUG";
  c.Redundancy.Enabled = true;
  c.Redundancy.ServerName = "A";
  c.Redundancy.Preferred = true;
  c.Redundancy.PartnerURLs = {"http://10.0.0.2:8080", "http://192.168.9.2:8080"};
  c.Redundancy.Secret = "pair";
  c.Redundancy.HeartbeatMs = 500;
  c.Redundancy.FailoverTimeoutMs = 3000;
  c.Redundancy.SingleLinkFailover = true;
  c.Redundancy.AutoFailback = true;
  c.Redundancy.WarmStandby = true;
  c.Redundancy.ReplicationPassword = "repl";
  c.Redundancy.PgBin = "/usr/lib/postgresql/15/bin";
  c.Redundancy.PgData = "/var/lib/pg";
  c.Redundancy.PgService = "postgresql";
  c.OPCUAServer = {true, "0.0.0.0", 4841, "none"};
  c.Sparkplug = {true, "G", "N"};
  c.IEC104 = {true, ":2405", 7, {}};
  c.Updates = {"https://u/m.json", 24};
  // A word that YAML 1.1 reads as a flag; for this key it has to come back as text.
  c.Skyloft.URL = "off";
  c.RemoteAccess = {true, "https://relay", "site-1", "k", "http://proxy:8080"};
  c.Support = {"Acme", "p", "w", "e", "h", "web", "addr"};
  return c;
}

TEST(Encode, FullConfigRoundTripsAndListsOmittableKeysWhenSet) {
  Config full = fullConfig();
  auto text = Encode(full);
  ASSERT_TRUE(text) << text.err().Text();
  // Each entry includes its indentation and line end, so it also fixes the nesting, the absence of
  // quotes and that nothing follows the value. List items sit one level deeper than their key, at
  // eight spaces.
  for (const char* line :
       {"    redirectToHttps: true\n", "    certFile: cert.pem\n", "    keyFile: key.pem\n",
        "    singleLinkFailover: true\n", "    pgService: postgresql\n",
        "    partnerURLs:\n        - http://10.0.0.2:8080\n        - http://192.168.9.2:8080\n",
        "    proxy: http://proxy:8080\n", "support:\n    name: Acme\n", "    address: addr\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
  // Starts from the defaults, so every value that differs from them must come from the text.
  Config back;
  ASSERT_FALSE(Decode(*text, back));
  EXPECT_EQ(back, full);
}

// Texts that YAML would read as something else unless the writer quotes them.
TEST(Encode, TrickyTextsRoundTrip) {
  // These are std::string because the last entry holds a NUL and needs its length given. "\x01" is
  // split from "ctl" since a hex escape takes every hex digit after it and would swallow the c.
  // The byte sequences e2 80 a8 and c2 85 are U+2028 and U+0085, which YAML 1.1 counts as line
  // breaks.
  const std::string texts[] = {
      "",
      "true",
      "null",
      "~",
      "123",
      "0x1F",
      "1e5",
      ".nan",
      "yes",
      "NO",
      "Off",
      " lead",
      "trail ",
      "a: b",
      "#x",
      "x #y",
      "'q'",
      "\"dq\"",
      "back\\s",
      "line\nbreak",
      "tab\tx",
      "\x01"
      "ctl",
      "Grüße 温度",
      "\xe2\x80\xa8",
      "- dash",
      "@at",
      "-",
      ":",
      "a:",
      "[x]",
      "{x}",
      "*x",
      "&x",
      "!x",
      "%x",
      "|x",
      ">x",
      "\xc2\x85",
      "a,b",
      "?",
      "0.0.0.0:80",
      std::string("n\0l", 3),
  };
  for (const std::string& s : texts) {
    Config c;
    // The default site is not empty, which makes this the sharp case for "" and "~": if the key
    // were left out or written as a bare null, Decode would keep "plant".
    c.Site = s;
    c.MQTT.Password = s;
    // The same text as a list item, where a bare "~" would decode to "". The second item shows
    // that the first one ends where it should.
    c.Redundancy.PartnerURLs = {s, "x"};
    auto text = Encode(c);
    ASSERT_TRUE(text) << text.err().Text();
    Config back;
    Err e = Decode(*text, back);
    ASSERT_FALSE(e) << e.Text() << "\n" << *text;
    EXPECT_EQ(back.Site, s) << *text;
    EXPECT_EQ(back.MQTT.Password, s) << *text;
    EXPECT_EQ(back.Redundancy.PartnerURLs, c.Redundancy.PartnerURLs) << *text;
  }
}

TEST(Encode, RefusesInvalidUTF8) {
  Config c;
  // The byte 0xff occurs nowhere in valid UTF-8.
  c.Sparkplug.NodeID = "bad\xff";
  EXPECT_EQ(Encode(c).err().Text(), "sparkplug.nodeId is not valid UTF-8");
  c = Config{};
  // 0xc3 opens a two-byte character whose second byte is absent. The index in the message counts
  // from zero, so the bad second item is [1].
  c.Redundancy.PartnerURLs = {"ok", "\xc3"};
  EXPECT_EQ(Encode(c).err().Text(), "redundancy.partnerURLs[1] is not valid UTF-8");
}

TEST(Decode, MergesOverDefaults) {
  struct Case {
    const char* name;
    std::string yaml;
    // Applied to a fresh default Config, so a case names just the fields it changes and an empty
    // function means that nothing changes.
    std::function<void(Config&)> want;  // turns the defaults into the expected result
  } cases[] = {
      {"empty file", "", [](Config&) {}},
      {"comments only", "# nothing here\n\n", [](Config&) {}},
      {"keys of a block merge one by one", "http:\n  listen: ':9000'\n",
       [](Config& c) { c.HTTP.Listen = ":9000"; }},
      {"unknown keys ignored", "color: red\nhttp:\n  bogus: [1, {a: b}]\n  listen: x\nextra: {}\n",
       [](Config& c) { c.HTTP.Listen = "x"; }},
      {"a null value keeps the default", "site:\nauth:\nhttp:\n  listen: ~\n", [](Config&) {}},
      {"a list replaces the list", "redundancy:\n  partnerURLs: [http://a, '', ~]\n",
       [](Config& c) {
         // A null item turns into an empty text and keeps its place, so the list has three
         // entries.
         c.Redundancy.PartnerURLs = {"http://a", "", ""};
       }},
      {"numbers and flags read as texts",
       "site: 123\nmqtt:\n  password: 0123\nlogging:\n  level: true\n",
       [](Config& c) {
         // A text key takes a plain scalar as it is spelled, which is why 0123 keeps its leading
         // zero.
         c.Site = "123";
         c.MQTT.Password = "0123";
         c.Logging.Level = "true";
       }},
      {"quoted and block texts",
       "site: 'a: b'\nmqtt:\n  username: \"x\\ty\"\nsupport:\n  address: |\n    l1\n    l2\n",
       [](Config& c) {
         c.Site = "a: b";
         // The C++ literal passes a backslash and a t to YAML, and the double-quoted YAML form
         // turns them into a tab.
         c.MQTT.Username = "x\ty";
         c.Support.Address = "l1\nl2\n";
       }},
      {"flag words",
       "writes:\n  enabled: no\nsimulator:\n  enabled: Off\nsparkplug:\n  enabled: YES\n",
       [](Config& c) {
         c.Writes.Enabled = false;
         c.Simulator.Enabled = false;
         c.Sparkplug.Enabled = true;
       }},
      {"integer forms",
       "auth:\n  idleMinutes: 0x10\n  sessionHours: -5\nupdates:\n  checkHours: 0o17\n"
       "opcuaServer:\n  port: !!int 4841\niec104Server:\n  commonAddress: +007\n",
       [](Config& c) {
         // 0x10 is 16 and 0o17 is 1*8 + 7 = 15, while a sign and leading zeros, as in +007, still
         // give 7.
         c.Auth.IdleMinutes = 16;
         c.Auth.SessionHours = -5;
         c.Updates.CheckHours = 15;
         c.OPCUAServer.Port = 4841;
         c.IEC104.CommonAddress = 7;
       }},
      {"integer limits",
       "auth:\n  idleMinutes: 9223372036854775807\n  sessionHours: -9223372036854775808\n",
       [](Config& c) {
         c.Auth.IdleMinutes = INT64_MAX;
         // The lowest value has a magnitude one above INT64_MAX, so reading the digits as a signed
         // number and negating afterwards would overflow.
         c.Auth.SessionHours = INT64_MIN;
       }},
      {"byte order mark", "\xef\xbb\xbfsite: bom\n", [](Config& c) { c.Site = "bom"; }},
  };
  for (const auto& c : cases) {
    Config got;
    Err e = Decode(c.yaml, got);
    ASSERT_FALSE(e) << c.name << ": " << e.Text();
    Config want;
    c.want(want);
    EXPECT_EQ(got, want) << c.name;
  }
}

// A null list value empties the list, whereas a null text keeps what was there. The list is filled
// first because it is empty by default, which would hide the difference.
TEST(Decode, ClearsListOnNull) {
  Config c;
  c.Redundancy.PartnerURLs = {"http://a"};
  ASSERT_FALSE(Decode("redundancy:\n  partnerURLs:\n", c));
  EXPECT_TRUE(c.Redundancy.PartnerURLs.empty());
}

// Several rules meet in this table. A quoted '30' or 'true' is a text and is refused for an
// integer or a flag. A repeated key is an error that names both lines. The deeply nested and the
// self-referencing inputs must end in an error too; in the latter the reported line is that of the
// anchored list, not of the alias using it.
TEST(Decode, BadInputGivesErrorAndLeavesConfigAlone) {
  struct Case {
    std::string yaml;
    // The open-ended form is used where the test does not fix the rest of the message.
    std::string want;  // the whole message, or its start when it ends in "..."
  } cases[] = {
      {"site: x\nauth:\n  idleMinutes: abc\n",
       R"(line 3: auth.idleMinutes: want an integer, got "abc")"},
      {"auth:\n  idleMinutes: 99999999999999999999\n",
       R"(line 2: auth.idleMinutes: "99999999999999999999" is out of range for an integer)"},
      {"auth:\n  idleMinutes: -9223372036854775809\n",
       R"(line 2: auth.idleMinutes: "-9223372036854775809" is out of range for an integer)"},
      {"auth:\n  idleMinutes: .nan\n", R"(line 2: auth.idleMinutes: want an integer, got ".nan")"},
      {"auth:\n  idleMinutes: 1.5\n", R"(line 2: auth.idleMinutes: want an integer, got "1.5")"},
      {"auth:\n  idleMinutes: 1e3\n", R"(line 2: auth.idleMinutes: want an integer, got "1e3")"},
      {"auth:\n  idleMinutes: '30'\n", R"(line 2: auth.idleMinutes: want an integer, got "30")"},
      {"auth:\n  idleMinutes: 0x\n", R"(line 2: auth.idleMinutes: want an integer, got "0x")"},
      {"auth:\n  idleMinutes: [1]\n", "line 2: auth.idleMinutes: want an integer, got a list"},
      {"writes:\n  enabled: maybe\n", R"(line 2: writes.enabled: want true or false, got "maybe")"},
      {"writes:\n  enabled: 'true'\n", R"(line 2: writes.enabled: want true or false, got "true")"},
      {"http: [1, 2]\n", "line 1: http: want a block of keys, got a list"},
      {"http: text\n", R"(line 1: http: want a block of keys, got "text")"},
      {"http:\n  listen: {a: b}\n", "line 2: http.listen: want a text, got a block of keys"},
      {"redundancy:\n  partnerURLs: http://a\n",
       R"(line 2: redundancy.partnerURLs: want a list of texts, got "http://a")"},
      {"redundancy:\n  partnerURLs:\n    - ok\n    - [a]\n",
       "line 4: redundancy.partnerURLs[1]: want a text, got a list"},
      {"- a\n- b\n", "line 1: want a block of keys at the top, got a list"},
      {"just text\n", R"(line 1: want a block of keys at the top, got "just text")"},
      {"site: a\nsite: b\n", R"(line 2: mapping key "site" already defined at line 1)"},
      {"http:\n  listen: a\n  listen: b\n",
       R"(line 3: mapping key "listen" already defined at line 2)"},
      {"http:\n  listen: [\n", "yaml: line ..."},
      {"site: a\n\tb: c\n", "yaml: line ..."},
      {"site: \"\xff\"\n", "yaml: line 1: invalid UTF-8"},
      {"site: ok\nsupport:\n  name: \xc3\x28\n", "yaml: line 3: invalid UTF-8"},
      {std::string("site: a\0b\n", 10), "yaml: line 1: control character 0x00 is not allowed"},
      {"site: a\x7f\n", "yaml: line 1: control character 0x7f is not allowed"},
      {std::string(100000, '['), "yaml: ..."},
      {"anchor: &x [*x]\nredundancy:\n  partnerURLs: *x\n",
       "line 1: redundancy.partnerURLs[0]: want a text, got a list"},
  };
  for (const auto& c : cases) {
    Config got;
    Err e = Decode(c.yaml, got);
    ASSERT_TRUE(e) << c.yaml;
    if (c.want.ends_with("...")) {
      // Cuts the three dots off, so "yaml: line ..." requires the start "yaml: line ".
      EXPECT_TRUE(e.Text().starts_with(c.want.substr(0, c.want.size() - 3))) << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.want) << c.yaml;
    }
    // In the first case "site: x" is valid and comes before the bad integer, yet site must still
    // hold its default: an error undoes or withholds the earlier keys as well.
    EXPECT_EQ(got, Config{}) << c.yaml;
  }
}

}  // namespace
}  // namespace kel::config::detail
