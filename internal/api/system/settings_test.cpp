// The runtime settings without a database: the address rule (its cases shared with the
// browser's link policy), the PUT checks and the decoding of stored rows.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "internal/api/settings.hpp"
#include "internal/api/system/system.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {
namespace {

// Tests the settings rules on plain values: whether a URL falls under an allowed entry, how URLs
// and paths are parsed, whether a whole record is acceptable, and how stored rows change the
// defaults. Most checks are tables whose case text is printed on failure. The record checks start
// from valid() and expect a field and a message, both empty when the record is accepted. The last
// test feeds several rows into one record, so its steps depend on their order.
TEST(URLRule, SharedCases) {
  std::ifstream f(KEL_URL_CASES);
  // Asserted with the path as the message, since a wrong path would otherwise only show up as a
  // parse failure.
  ASSERT_TRUE(f) << KEL_URL_CASES;
  std::stringstream ss;
  ss << f.rdbuf();
  auto cases = core::ParseJSON(ss.str());
  ASSERT_TRUE(cases) << cases.err().Text();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(cases->as_array().empty());
  for (const boost::json::value& c : cases->as_array()) {
    const std::string entry(c.at("entry").as_string());
    const std::string url(c.at("url").as_string());
    EXPECT_EQ(urlUnder(url, entry), c.at("allowed").as_bool()) << entry << " ← " << url;
  }
}

// Accepted are http and https in either letter case with a host and an optional port. A user part,
// a missing host, a tab or a DEL character makes the parse fail, as does a relative path.
TEST(URLRule, ParseAndCleanPath) {
  struct {
    std::string_view text;
    bool ok;
  } parses[] = {
      {"https://h.example/x", true},
      {"HTTP://h.example", true},
      {"https://u@h.example/x", false},
      {"https://u:p@h.example/x", false},
      {"mailto:a@b.example", false},
      {"https:", false},
      {"https://", false},
      {"https://h.example/a\tb", false},
      {"https://h.example/a\x7f", false},
      {"/relative", false},
      {"javascript:alert(1)", false},
      {"https://h.example:8443/x", true},
  };
  for (const auto& c : parses) EXPECT_EQ(parseWebURL(c.text).has_value(), c.ok) << c.text;
  // The scheme comes back in lower case whatever the input used.
  EXPECT_EQ(parseWebURL("HTTPS://H.example:8443/p")->scheme, "https");
  // webPort fills in the scheme's default, 443 or 80, when the URL names no port, and otherwise
  // gives the port as written.
  EXPECT_EQ(webPort(*parseWebURL("https://h.example/")), "443");
  EXPECT_EQ(webPort(*parseWebURL("http://h.example/")), "80");
  EXPECT_EQ(webPort(*parseWebURL("https://h.example:8443/")), "8443");
  // The brackets stay part of the host, which keeps the address's own colons apart from the one
  // before the port.
  EXPECT_EQ(parseWebURL("https://[::1]:8443/")->host, "[::1]");

  // The result starts with a slash even for empty or relative input. Double slashes collapse and
  // dot segments are resolved without climbing above the root, so /../.. gives /. A trailing slash
  // is kept: /a/b/ stays as it is.
  struct {
    std::string_view in, out;
  } paths[] = {
      {"", "/"},          {"/", "/"},         {"/a/b", "/a/b"},  {"/a/b/", "/a/b/"},
      {"//a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../..", "/"},
      {"/a/..", "/"},     {"a", "/a"},
  };
  for (const auto& c : paths) EXPECT_EQ(cleanURLPath(c.in), c.out) << c.in;
}

// A body that passes every check; each case breaks one thing.
RuntimeSettings valid() {
  RuntimeSettings s;
  s.idleMinutes = 30;
  // The blanks around the entry are accepted by the check; a blank inside a URL is refused, as the
  // table shows.
  s.allowedUrls = {" https://plant.example/app "};
  // Takes index 0, so a token that a case appends is reported as colorTokens[1].
  s.colorTokens = {{"water-line", "Water", "#0080ff"}};
  s.header.hidden = {"logo", "siteName"};
  s.header.fill = "#112233";
  s.header.logo = "as_Logo-1";
  return s;
}

// Cases on both sides of a limit fix it as inclusive: 1 and 1440 idle minutes pass while 0 and
// 1441 fail, and a logo height of 16 passes while 15 and 41 fail.
TEST(RuntimeChecks, Table) {
  struct {
    std::string_view name;
    std::function<void(RuntimeSettings&)> edit;
    std::string field, message;
  } cases[] = {
      {"valid", [](RuntimeSettings&) {}, "", ""},
      {"appearance", [](RuntimeSettings& s) { s.appearance = "Mimic"; }, "appearance",
       "Appearance must be pid, mimic or simple"},
      {"idle 0", [](RuntimeSettings& s) { s.idleMinutes = 0; }, "idleMinutes",
       "Idle sign-out must be 1 to 1440 minutes"},
      {"idle 1441", [](RuntimeSettings& s) { s.idleMinutes = 1441; }, "idleMinutes",
       "Idle sign-out must be 1 to 1440 minutes"},
      {"idle 1", [](RuntimeSettings& s) { s.idleMinutes = 1; }, "", ""},
      {"idle 1440", [](RuntimeSettings& s) { s.idleMinutes = 1440; }, "", ""},
      {"site name 65 bytes", [](RuntimeSettings& s) { s.siteName = std::string(65, 'x'); },
       "siteName", "Site name can be at most 64 characters"},
      {"user in url", [](RuntimeSettings& s) { s.allowedUrls.push_back("https://u@h.example/x"); },
       "allowedUrls",
       "Allowed URLs must start with http:// or https:// and a host, with no user name or "
       "password"},
      {"space in url", [](RuntimeSettings& s) { s.allowedUrls = {"https://h.example/a b"}; },
       "allowedUrls",
       "Allowed URLs must start with http:// or https:// and a host, with no user name or "
       "password"},
      {"backslash in url", [](RuntimeSettings& s) { s.allowedUrls = {"https://h.example\\x"}; },
       "allowedUrls",
       "Allowed URLs must start with http:// or https:// and a host, with no user name or "
       "password"},
      {"41 tokens",
       [](RuntimeSettings& s) {
         // Without the baseline token the loop yields exactly 41, named t0 to t40, so the count is
         // the only thing wrong.
         s.colorTokens.clear();
         for (int i = 0; i < 41; ++i)
           s.colorTokens.push_back({"t" + std::to_string(i), "", "#000000"});
       },
       "colorTokens", "At most 40 colour tokens"},
      {"token name",
       [](RuntimeSettings& s) {
         s.colorTokens.push_back({"Water", "", "#000000"});
       },
       "colorTokens[1].name", "Token names are lower-case letters, digits and -, e.g. water-line"},
      {"token twice",
       [](RuntimeSettings& s) {
         // The name is already used at index 0, and the error points at the second use.
         s.colorTokens.push_back({"water-line", "", "#000000"});
       },
       "colorTokens[1].name", "Token water-line is defined twice"},
      {"token colour", [](RuntimeSettings& s) { s.colorTokens[0].value = "#12345"; },
       "colorTokens[0].value", "A token colour is #rrggbb or #rrggbbaa"},
      {"token label", [](RuntimeSettings& s) { s.colorTokens[0].label = std::string(41, 'l'); },
       "colorTokens[0].label", "Labels can be at most 40 characters"},
      {"hidden", [](RuntimeSettings& s) { s.header.hidden.push_back("clock"); }, "header.hidden",
       "Unknown header control clock"},
      {"fill", [](RuntimeSettings& s) { s.header.fill = "red"; }, "header.fill",
       "A header colour is #rrggbb, or empty for the theme's"},
      {"logo", [](RuntimeSettings& s) { s.header.logo = "../x"; }, "header.logo",
       "Choose an uploaded image for the logo"},
      {"logo height 15", [](RuntimeSettings& s) { s.header.logoHeight = 15; }, "header.logoHeight",
       "The logo height is 16 to 40 pixels"},
      {"logo height 41", [](RuntimeSettings& s) { s.header.logoHeight = 41; }, "header.logoHeight",
       "The logo height is 16 to 40 pixels"},
      {"logo height 16", [](RuntimeSettings& s) { s.header.logoHeight = 16; }, "", ""},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that edits do not add up.
    RuntimeSettings s = valid();
    c.edit(s);
    auto [field, message] = checkRuntimeSettings(s);
    EXPECT_EQ(field, c.field) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(RuntimeRecord, StoredRowsOverTheDefaults) {
  // Zero minutes means no preference and gives 30; another number, such as 12, is taken as it is.
  RuntimeSettings s = defaultRuntime(0);
  EXPECT_EQ(s.idleMinutes, 30);
  EXPECT_EQ(defaultRuntime(12).idleMinutes, 12);
  // The row names only priority 1. After normalise all four priorities are present, with 2 on
  // repeat and 4 off.
  ReadRuntimeKey(s, "alarm_audio",
                 R"({"volume":40,"priorities":{"1":{"sound":"bell","mode":"once"}}})");
  s.alarmAudio.normalise();
  EXPECT_EQ(s.alarmAudio.volume, 40);
  EXPECT_TRUE(s.alarmAudio.enabled) << "an absent member keeps its default";
  ASSERT_EQ(s.alarmAudio.priorities.size(), 4u);
  EXPECT_EQ(s.alarmAudio.priorities["1"].sound, "bell");
  EXPECT_EQ(s.alarmAudio.priorities["2"].mode, "repeat");
  EXPECT_EQ(s.alarmAudio.priorities["4"].mode, "off");

  // A null list reads as an empty one and does not spoil the rest of the row.
  ReadRuntimeKey(s, "runtime_header", R"({"fill":"#101010","hidden":null})");
  EXPECT_EQ(s.header.fill, "#101010");
  EXPECT_TRUE(s.header.hidden.empty());
  ReadRuntimeKey(s, "session_idle_minutes", R"("ten")");
  EXPECT_EQ(s.idleMinutes, 30) << "a value that does not decode is ignored";
  // The fill is valid on its own, so the surviving #101010 shows that a row is applied whole or
  // not at all.
  ReadRuntimeKey(s, "runtime_header", R"({"fill":"#202020","logoHeight":"big"})");
  EXPECT_EQ(s.header.fill, "#101010") << "a half-decoded object changes nothing";
  ReadRuntimeKey(s, "allowed_urls", R"(["https://a.example"])");
  EXPECT_EQ(s.allowedUrls, std::vector<std::string>{"https://a.example"});

  // Compared as text, which fixes the names and order of the fields and requires empty lists to be
  // written as [].
  const std::string json = RuntimeJSON(defaultRuntime(0));
  EXPECT_TRUE(json.starts_with(
      R"({"appearance":"mimic","animations":true,"idleMinutes":30,"idleEnabled":true,"siteName":"",)"))
      << json;
  EXPECT_NE(json.find(R"("allowedUrls":[],"colorTokens":[],"header":{"hidden":[],)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("1":{"sound":"siren","mode":"continuous","repeatSec":2})"),
            std::string::npos);
}

}  // namespace
}  // namespace kel::api
