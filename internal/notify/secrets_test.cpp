/*
 * Checks the notification configuration, webhook body rendering and mail text encoding through
 * tables and short scenarios, without any network. Rows of the validation table edit a
 * configuration that is valid to begin with, so the edit alone explains the fault expected. The
 * sealing scenario is the one that depends on shared state: the box set by SetSecretKey stays in
 * force until the next call. It therefore steps through no key, a key and a different key in that
 * order, and ends without a key for whatever runs next.
 */
#include "internal/notify/secrets.hpp"

#include <gtest/gtest.h>

#include "internal/notify/render.hpp"
#include "internal/platform/smtp/mail.hpp"

namespace kel::notify {
namespace {

// The base for the validation table, whose first row runs it unedited. It must stay valid: a fault
// here would come up first in rows that expect a later one or none.
Rule mailRule() {
  Rule r;
  r.name = "Ops";
  r.enabled = true;
  r.channel = "email";
  r.to = {"ops@example.com"};
  r.maxPriority = 2;
  r.events = {"active"};
  return r;
}
// Needs no recipients, since a webhook rule is valid without them. The path and query of the
// address give the redaction test something to look for.
Rule hookRule() {
  Rule r = mailRule();
  r.channel = "webhook";
  r.to.clear();
  r.url = "https://hooks.example.com/t/SECRET?x=1";
  return r;
}

TEST(Validate, PathsAndMessages) {
  struct Case {
    const char* what;
    std::function<void(Config&)> edit;
    std::string path, msg;
  };
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, "", ""},
      {"60 two-byte letters",
       [](Config& c) {
         // Swaps the 120 letters for 60 times "é", which is also 120 bytes in UTF-8. Passing shows
         // that the limit of 60 counts characters, not bytes.
         c.rules[0].name = std::string(120, 'a').replace(0, 120, [] {
           std::string s;
           for (int i = 0; i < 60; ++i) s += "é";
           return s;
         }());
       },
       "", ""},
      {"61 letters", [](Config& c) { c.rules[0].name = std::string(61, 'a'); }, "rules[0].name",
       "Give the rule a name of 1 to 60 characters"},
      {"blank name", [](Config& c) { c.rules[0].name = "   "; }, "rules[0].name",
       "Give the rule a name of 1 to 60 characters"},
      {"priority", [](Config& c) { c.rules[0].maxPriority = 5; }, "rules[0].maxPriority",
       "Choose the priorities to send"},
      {"no events", [](Config& c) { c.rules[0].events.clear(); }, "rules[0].events",
       "Choose at least one event"},
      {"bad event", [](Config& c) { c.rules[0].events = {"Active"}; }, "rules[0].events",
       "Events are active, clear, ack, maintenance, system and changes"},
      {"no one", [](Config& c) { c.rules[0].to.clear(); }, "rules[0].to",
       "List 1 to 50 email addresses, or send to all administrators"},
      {"admins only",
       [](Config& c) {
         // The administrators flag makes an empty recipient list acceptable.
         c.rules[0].to.clear();
         c.rules[0].admins = true;
       },
       "", ""},
      {"51 even with admins",
       [](Config& c) {
         // The flag excuses an empty list but not one that is too long: 51 is one past the limit.
         c.rules[0].admins = true;
         c.rules[0].to.assign(51, "a@b.c");
       },
       "rules[0].to", "List 1 to 50 email addresses, or send to all administrators"},
      {"display name", [](Config& c) { c.rules[0].to = {"Ops Desk <ops@example.com>"}; }, "", ""},
      {"nothing after @", [](Config& c) { c.rules[0].to = {"ops@"}; }, "rules[0].to",
       "\"ops@\" is not an email address"},
      {"url",
       [](Config& c) {
         // The added rule gets index 1 and rule 0 stays valid, so the expected path also proves
         // that the index follows the rule's position.
         c.rules.push_back(hookRule());
         c.rules[1].url = "ftp://x/y";
       },
       "rules[1].url", "Enter an http:// or https:// address"},
      {"header without colon",
       [](Config& c) {
         c.rules.push_back(hookRule());
         c.rules[1].header = "Bearer x";
       },
       "rules[1].header", "The header must look like \"Authorization: Bearer …\""},
      {"header with LF",
       [](Config& c) {
         // A line break inside the value would start a second header line, so it gets the same
         // refusal as a missing colon.
         c.rules.push_back(hookRule());
         c.rules[1].header = "A: b\nX: y";
       },
       "rules[1].header", "The header must look like \"Authorization: Bearer …\""},
      {"empty header value",
       [](Config& c) {
         // A name with nothing after the colon passes; the colon is what the check asks for.
         c.rules.push_back(hookRule());
         c.rules[1].header = "Authorization:";
       },
       "", ""},
      {"bare priority in JSON",
       [](Config& c) {
         // Outside quotes the placeholder is not JSON, even though a number would replace it
         // later. The next row puts the same placeholder in quotes and passes.
         c.rules.push_back(hookRule());
         c.rules[1].body = "{\"p\":{{priority}}}";
       },
       "rules[1].body",
       "A body starting with { must be valid JSON; put each {{text}} inside quotes"},
      {"quoted priority",
       [](Config& c) {
         c.rules.push_back(hookRule());
         c.rules[1].body = "{\"p\":\"{{priority}}\",\"t\":\"{{text}}\"}";
       },
       "", ""},
      {"form body",
       [](Config& c) {
         // Does not start with {, so the JSON rule leaves it alone.
         c.rules.push_back(hookRule());
         c.rules[1].body = "msg={{text}}";
       },
       "", ""},
      {"channel", [](Config& c) { c.rules[0].channel = "sms"; }, "rules[0].channel",
       "The channel is email or webhook"},
      {"via", [](Config& c) { c.via = "pigeon"; }, "via",
       "Send emails through Tolvane or your own mail server"},
      {"smtp needs host", [](Config& c) { c.via = "smtp"; }, "smtp.host",
       "Enter the mail server and port"},
      {"host implies smtp",
       [](Config& c) {
         // via stays empty here: a host alone selects the own mail server, which brings its
         // settings under validation. Host and port are filled in so that security is the first
         // fault met.
         c.smtp.host = "mail";
         c.smtp.port = 25;
         c.smtp.security = "x";
       },
       "smtp.security", "Security is starttls, tls or none"},
      {"sender",
       [](Config& c) {
         // The values follow the member order of SMTP, so the last "x" is the sender, and it is
         // not an address.
         c.via = "smtp";
         c.smtp = {"mail", 25, "none", "", "", "x"};
       },
       "smtp.from", "Enter the sender address"},
      {"disabled mail rule needs no server",
       [](Config& c) {
         // The earlier row with the same via and no host fails on smtp.host. Here the only mail
         // rule is off, so nothing needs the server.
         c.via = "smtp";
         c.rules[0].enabled = false;
       },
       "", ""},
  };
  for (const Case& tc : cases) {
    Config c;
    c.rules = {mailRule()};
    tc.edit(c);
    auto [path, msg] = c.Validate();
    EXPECT_EQ(path, tc.path) << tc.what;
    EXPECT_EQ(msg, tc.msg) << tc.what;
  }
}

// Credentials before the host are dropped. A lone "/" counts as nothing more, while a bare query
// does earn the "/…" mark. Text that is no address is hidden whole instead of being echoed.
TEST(Redaction, RedactURLTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"https://h.example.com:8443/t/abc?k=v", "https://h.example.com:8443/…"},
      {"https://user:pw@h.example.com/", "https://h.example.com"},
      {"http://h.example.com", "http://h.example.com"},
      {"http://h.example.com?q", "http://h.example.com/…"},
      {"not a url", "(hidden)"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST(Secrets, SealOpenRedactAndNoKey) {
  Config c;
  c.smtp = {"mail", 587, "starttls", "u", "pw-secret", "a@b.c"};
  Rule h = hookRule();
  h.header = "Authorization: Bearer tok";
  c.rules = {h};
  // With no box, a configuration holding secrets must fail to seal. Both the password and the
  // header are plain here, and the error names the password.
  SetSecretKey("");
  auto none = c.Sealed();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err().Text(), "encrypt the mail server password: secretbox: no key");

  SetSecretKey("server-secret");
  auto s = c.Sealed();
  ASSERT_TRUE(s.ok());
  // The prefix marks a sealed value. In a header only the part after the name is sealed, so the
  // name stays readable in storage.
  EXPECT_TRUE(s->smtp.password.starts_with("enc:v1:"));
  EXPECT_TRUE(s->rules[0].header.starts_with("Authorization: enc:v1:"));
  EXPECT_FALSE(s->HasPlainSecrets());
  EXPECT_TRUE(c.HasPlainSecrets());
  // Sealing a sealed copy must change nothing; otherwise each save would wrap the password once
  // more and a single Opened would no longer restore it.
  auto again = s->Sealed();
  EXPECT_EQ(again->smtp.password, s->smtp.password);
  auto o = s->Opened();
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->smtp.password, "pw-secret");
  EXPECT_EQ(o->rules[0].header, "Authorization: Bearer tok");

  // Redacts the plain configuration, so the three searches cover the password, the header's token
  // and the path of the webhook address.
  const std::string red = ToJSON(c.Redacted());
  EXPECT_EQ(red.find("pw-secret"), std::string::npos);
  EXPECT_EQ(red.find("tok"), std::string::npos);
  EXPECT_EQ(red.find("SECRET"), std::string::npos);

  // A value sealed under one secret must give an error under another, not a wrong password.
  SetSecretKey("another-secret");
  EXPECT_FALSE(s->Opened().ok());
  SetSecretKey("");
}

TEST(Secrets, HiddenHeaderKeptOnlyForTheSameAddress) {
  Rule stored = hookRule();
  stored.header = "Authorization: Bearer tok";
  Rule shown = stored.withHiddenHeader();
  EXPECT_EQ(shown.header, "Authorization: ********");
  Rule back = shown;
  // The name differs from the stored one in case only and still matches. The result keeps the
  // incoming spelling and takes just the value from the stored rule.
  back.header = "authorization: ********";
  EXPECT_TRUE(KeepHiddenHeader(back, {stored}));
  EXPECT_EQ(back.header, "authorization: Bearer tok");
  Rule moved = shown;
  // One more character makes it another address. Filling in the stored value here would send the
  // token somewhere it was not entered for.
  moved.url += "x";
  EXPECT_FALSE(KeepHiddenHeader(moved, {stored}));
  Rule empty = hookRule();
  // With no value there is nothing to mask; asterisks would suggest that one is stored.
  empty.header = "Authorization:";
  EXPECT_EQ(empty.withHiddenHeader().header, "Authorization:");
}

// The template's form decides the escaping: one starting with { gets JSON string escapes, others
// get form encoding, so "x y&z" becomes "x+y%26z". A placeholder the payload has no value for
// stays as written, as {{name}} does for the payload without an alarm.
TEST(Render, BodyTable) {
  Payload alarm;
  alarm.text = "a <b> & \"c\"";
  alarm.event = "active";
  alarm.alarm = AlarmPayload{};
  alarm.alarm->message = "say \"hi\"\u2028";
  alarm.alarm->priority = 2;
  // Already JSON text, so the expected output carries it as 1.5 without quotes.
  alarm.alarm->valueJSON = "1.5";
  Payload sys;
  sys.text = "x y&z";
  const struct {
    std::string tmpl;
    const Payload* p;
    std::string want;
  } cases[] = {
      {"{\"m\":\"{{message}}\"}", &alarm, "{\"m\":\"say \\\"hi\\\"\\u2028\"}"},
      {"{\"t\":\"{{text}}\"}", &alarm, "{\"t\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\"}"},
      {"msg={{text}}", &sys, "msg=x+y%26z"},
      {"{\"n\":\"{{name}}\"}", &sys, "{\"n\":\"{{name}}\"}"},
      {"v={{value}}&p={{priority}}", &alarm, "v=1.5&p=2"},
      {"t={{text}}{{unknown}}", &sys, "t=x+y%26z{{unknown}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderBody(c.tmpl, *c.p), c.want) << c.tmpl;
}

// Line breaks are refused both inside the display name and after the address, since either could
// add lines to the mail's header. A comma inside a quoted name does not split the address.
TEST(Mail, AddressParserTable) {
  const struct {
    std::string in;
    bool ok;
    std::string addr, name;
  } cases[] = {
      {"ops@example.com", true, "ops@example.com", ""},
      {"Ops Desk <ops@example.com>", true, "ops@example.com", "Ops Desk"},
      {"\"Desk, Ops\" <ops@example.com>", true, "ops@example.com", "Desk, Ops"},
      {"ops@", false, "", ""},
      {"@example.com", false, "", ""},
      {"Evil\r\nBcc: x@y.z <ops@example.com>", false, "", ""},
      {"ops@example.com\n", false, "", ""},
      {"a..b@example.com", false, "", ""},
      {"plain", false, "", ""},
  };
  for (const auto& c : cases) {
    auto a = platform::smtp::ParseAddress(c.in);
    // Must be fatal: the lines below read the parsed address, which exists only on success.
    ASSERT_EQ(a.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(a->addr, c.addr);
    EXPECT_EQ(a->name, c.name);
  }
}

TEST(Mail, EncodedWordsFoldAndStayShort) {
  EXPECT_EQ(platform::smtp::EncodeHeader("plain subject"), "plain subject");
  // CR and LF turn into one space each, hence two spaces, and the text cannot break out of its
  // header line.
  EXPECT_EQ(platform::smtp::EncodeHeader("a\r\nb"), "a  b");
  std::string long_;
  // Each round adds 6 bytes, 3 of them the dash, so the 240 bytes cannot fit into one encoded word
  // and must be folded.
  for (int i = 0; i < 40; ++i) long_ += "x — ";
  std::string enc = platform::smtp::EncodeHeader(long_);
  size_t start = 0;
  while (start < enc.size()) {
    size_t end = enc.find("\r\n ", start);
    std::string word =
        enc.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // RFC 2047 allows an encoded word at most 75 characters, delimiters included.
    EXPECT_LE(word.size(), 75u);
    EXPECT_TRUE(word.starts_with("=?utf-8?q?")) << word;
    if (end == std::string::npos) break;
    // Skips the CRLF and the space that continues the header, 3 characters in all.
    start = end + 3;
  }
  // A dot at the start of a line is doubled, since a lone dot ends the message in SMTP. Bare LF
  // becomes CRLF, and the unfinished last line is closed before the final dot.
  EXPECT_EQ(platform::smtp::DotStuff(".a\n..b\nc"), "..a\r\n...b\r\nc\r\n.\r\n");
}

}  // namespace
}  // namespace kel::notify
