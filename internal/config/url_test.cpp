/*
 * Runs tables of written addresses through the URL parser and the host:port splitter and compares
 * the parts they return. A row marked not ok must yield no value, so its remaining columns keep
 * their defaults and are never read. Rows with a password also feed the parse result back into
 * RedactURL together with the same text, because the password's position is valid only for the
 * text it was parsed from.
 */
#include "internal/config/url.hpp"

#include <gtest/gtest.h>

namespace kel::config::detail {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    const char* raw;
    bool ok;
    const char* scheme = "";
    const char* host = "";
    const char* hostname = "";
    const char* user = "";
    const char* password = nullptr;  // null: no password
    const char* redacted = "";
  } cases[] = {
      {"postgres://u:p@h:5433/db?sslmode=disable", true, "postgres", "h:5433", "h", "u", "p",
       "postgres://u:xxxxx@h:5433/db?sslmode=disable"},
      {"postgres://u:p%40ss@h/db", true, "postgres", "h", "h", "u", "p@ss",
       "postgres://u:xxxxx@h/db"},
      {"http://u:@h/", true, "http", "h", "h", "u", "", "http://u:xxxxx@h/"},
      {"http://u@h/", true, "http", "h", "h", "u", nullptr, "http://u@h/"},
      {"http://a@b:c@h/", true, "http", "h", "h", "a@b", "c", "http://a@b:xxxxx@h/"},
      {"HTTPS://Relay.Example.com", true, "https", "Relay.Example.com", "Relay.Example.com"},
      {"http://[::1]:9000/x", true, "http", "[::1]:9000", "::1"},
      {"http://[fe80::1%25eth0]:80/", true, "http", "[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"http://h/a b?q=1 2#frag ment", true, "http", "h", "h"},
      {"http://:8080", true, "http", ":8080", ""},
      {"http://", true, "http", "", ""},
      {"relay.example.com", true},
      {"proxy:8080", true, "proxy"},
      {"mailto:u:p@h", true, "mailto"},  // opaque: no authority, no user
      {"http://host:abc/", false},
      {"http://ho st/", false},
      {"http://h/%zz", false},
      {"http://h/#%zz", false},
      {"http://%41/", false},  // an escape in a host only for non-ASCII bytes
      {"http://u:p w@h/", false},
      {"http://u:p#ss@h/db", false},  // '#' ends the URL before the host
      {"http://[::1/", false},
      {"://x", false},
      {"10.0.0.2:8080", false},
      {"http://h\x01/", false},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    ASSERT_EQ(u.has_value(), c.ok) << c.raw;
    // A refused row ends here; reading u below would be undefined without a value.
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->username, c.user) << c.raw;
    EXPECT_EQ(u->hasPassword, c.password != nullptr) << c.raw;
    if (c.password) {
      EXPECT_EQ(u->password, c.password) << c.raw;
      EXPECT_EQ(RedactURL(c.raw, *u), c.redacted) << c.raw;
    }
  }
}

// Brackets are removed from the host, an empty host or port is accepted, and the port stays text,
// so "host:http" splits as well.
TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    bool ok;
    const char* host = "";
    const char* port = "";
  } cases[] = {
      {"0.0.0.0:8080", true, "0.0.0.0", "8080"},
      {":8443", true, "", "8443"},
      {"[::1]:80", true, "::1", "80"},
      {"host:", true, "host", ""},
      {"host:http", true, "host", "http"},
      {"host", false},
      {"a:b:c", false},
      {"[::1]", false},
      {"[::1]x:80", false},
      {"a]:80", false},
      {"[a:80", false},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    // ASSERT ends the whole test at the first wrong outcome, so the rows after it are not run.
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace kel::config::detail
