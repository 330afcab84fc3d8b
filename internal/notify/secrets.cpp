// Settings of the notifier: default, validation, sealing and the redacted copies.
#include "internal/notify/secrets.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/notify/render.hpp"
#include "internal/platform/smtp/mail.hpp"
#include "internal/secretbox/secretbox.hpp"

namespace kel::notify {
namespace {

// KeepHiddenHeader() recognises an untouched header by this exact value, so a mask shown to a user
// and sent back must not change on the way.
constexpr std::string_view kMask = "********";
constexpr size_t kMaxName = 60;
constexpr size_t kMaxTo = 50;
constexpr size_t kMaxBody = 4000;

// The box is installed once at start before anything reads it; the mutex only keeps a
// test that installs another key from racing a reader.
std::mutex boxMu;
// Null while no key is set. Readers get a shared pointer from currentBox(), so a box in use
// survives its replacement.
std::shared_ptr<const secretbox::Box> box;

std::shared_ptr<const secretbox::Box> currentBox() {
  std::lock_guard lk(boxMu);
  return box;
}

// Counts the bytes that do not continue a UTF-8 character, so é, the two bytes C3 A9, counts as 1
// and the limits hold for characters.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string trim(std::string_view s) { return std::string(core::TrimSpace(s)); }

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// The header split at its first colon; false without one.
bool splitHeader(std::string_view h, std::string_view& name, std::string_view& value) {
  // Only the first colon splits, so a value may contain more of them. Both parts are views into h
  // and are valid only as long as it is.
  size_t c = h.find(':');
  if (c == std::string_view::npos) return false;
  name = h.substr(0, c);
  value = h.substr(c + 1);
  return true;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool isEvent(std::string_view e) {
  return oneOf(e, {"active", "clear", "ack", "maintenance", "system", "changes"});
}

// Returns the field, as a suffix to the rule's path, and the message for the first problem found;
// an empty message means the rule is valid.
std::pair<std::string, std::string> validateRule(const Rule& r) {
  if (core::TrimSpace(r.name).empty() || runeCount(r.name) > kMaxName)
    return {".name", "Give the rule a name of 1 to 60 characters"};
  if (r.maxPriority < 1 || r.maxPriority > 4)
    return {".maxPriority", "Choose the priorities to send"};
  if (r.events.empty()) return {".events", "Choose at least one event"};
  for (const std::string& e : r.events)
    if (!isEvent(e))
      return {".events", "Events are active, clear, ack, maintenance, system and changes"};
  if (r.channel == "email") {
    // An empty list is accepted when the administrators are included, even if there are none at
    // the moment; that shows only at delivery.
    if ((r.to.empty() && !r.admins) || r.to.size() > kMaxTo)
      return {".to", "List 1 to 50 email addresses, or send to all administrators"};
    for (const std::string& a : r.to)
      if (!platform::smtp::ParseAddress(a))
        return {".to", core::Quote(a) + " is not an email address"};
    return {};
  }
  if (r.channel == "webhook") {
    httpc::URLParts u = httpc::ParseURL(r.url);
    if (!u.ok || (u.scheme != "http" && u.scheme != "https") || u.host.empty())
      return {".url", "Enter an http:// or https:// address"};
    if (!r.header.empty()) {
      // A line break is refused because it would let the value start further header lines.
      std::string_view n, v;
      if (!splitHeader(r.header, n, v) || core::TrimSpace(n).empty() ||
          r.header.find_first_of("\r\n") != std::string::npos)
        return {".header", "The header must look like \"Authorization: Bearer …\""};
    }
    if (runeCount(r.body) > kMaxBody)
      return {".body", "The message body can be at most 4000 characters"};
    if (isJSONBody(r.body)) {
      // Tries the template out with an unquoted word as text. {"m":"{{text}}"} becomes valid JSON,
      // while {"m":{{text}}} gives {"m":test} and is refused. Placeholders of an alarm stay as
      // written here, which is valid inside quotes as well.
      Payload p;
      p.text = "test";
      if (!core::ParseJSON(renderBody(r.body, p)))
        return {".body",
                "A body starting with { must be valid JSON; put each {{text}} inside quotes"};
    }
    return {};
  }
  return {".channel", "The channel is email or webhook"};
}

// --- JSON decoding ------------------------------------------------------------------

struct reader {
  // The first key with a wrong type. Decoding goes on after it, so a caller has to check this
  // before using the result. A missing or null key is no error and leaves the default in place.
  std::string badKey;
  void str(const boost::json::object& o, std::string_view k, std::string& out) {
    auto* v = o.if_contains(k);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return fail(k);
    out = std::string(v->as_string());
  }
  void boolean(const boost::json::object& o, std::string_view k, bool& out) {
    auto* v = o.if_contains(k);
    if (!v || v->is_null()) return;
    if (!v->is_bool()) return fail(k);
    out = v->as_bool();
  }
  void integer(const boost::json::object& o, std::string_view k, int& out) {
    auto* v = o.if_contains(k);
    if (!v || v->is_null()) return;
    // The range is checked before the cast, so 3000000000 is an error and not a wrapped number. A
    // number written as 4.0 is taken as 4, and 4.5 is refused.
    if (v->is_int64() && v->as_int64() >= -(1LL << 31) && v->as_int64() < (1LL << 31))
      out = static_cast<int>(v->as_int64());
    else if (v->is_double() && v->as_double() == static_cast<int>(v->as_double()))
      out = static_cast<int>(v->as_double());
    else
      fail(k);
  }
  void list(const boost::json::object& o, std::string_view k, std::vector<std::string>& out) {
    auto* v = o.if_contains(k);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return fail(k);
    for (const auto& e : v->as_array()) {
      if (!e.is_string()) return fail(k);
      // Entries read before a wrong one stay in out, but the key is then marked bad and the parse
      // functions return an error instead of the result.
      out.emplace_back(e.as_string());
    }
  }
  void fail(std::string_view k) {
    if (badKey.empty()) badKey = k;
  }
  SMTP smtp(const boost::json::value& v) {
    SMTP s;
    // Null stands for unset mail server settings and gives the defaults, while a null rule is an
    // error.
    if (v.is_null()) return s;
    if (!v.is_object()) {
      fail("smtp");
      return s;
    }
    const auto& o = v.as_object();
    str(o, "host", s.host);
    integer(o, "port", s.port);
    str(o, "security", s.security);
    str(o, "username", s.username);
    str(o, "password", s.password);
    str(o, "from", s.from);
    return s;
  }
  Rule rule(const boost::json::value& v) {
    Rule r;
    if (!v.is_object()) {
      fail("rules");
      return r;
    }
    const auto& o = v.as_object();
    str(o, "name", r.name);
    boolean(o, "enabled", r.enabled);
    str(o, "channel", r.channel);
    list(o, "to", r.to);
    boolean(o, "admins", r.admins);
    str(o, "url", r.url);
    str(o, "header", r.header);
    str(o, "body", r.body);
    integer(o, "maxPriority", r.maxPriority);
    list(o, "events", r.events);
    boolean(o, "comm", r.comm);
    return r;
  }
};

constexpr size_t kMaxRules = 200;

kel::Result<boost::json::value> parse(std::string_view json) {
  auto v = core::ParseJSON(json);
  if (!v) return v.err();
  return std::move(*v);
}

}  // namespace

std::string_view PriorityWord(int p) {
  static const std::string_view words[] = {"critical", "high", "medium", "low"};
  // Priorities count from 1, so 1 picks the first word. Outside 1 to 4 the result is empty instead
  // of a read past the table.
  return p >= 1 && p <= 4 ? words[p - 1] : std::string_view();
}
std::string_view PriorityWordUpper(int p) {
  static const std::string_view words[] = {"CRITICAL", "HIGH", "MEDIUM", "LOW"};
  return p >= 1 && p <= 4 ? words[p - 1] : std::string_view();
}

// Replaces the box under the mutex. An empty secret removes it, after which CanSeal() is false.
void SetSecretKey(std::string_view secret) {
  std::lock_guard lk(boxMu);
  if (secret.empty()) {
    box.reset();
    return;
  }
  box = std::make_shared<const secretbox::Box>(
      secretbox::Box::New(secret, secretbox::kPurposeNotificationSettings));
}

bool CanSeal() { return currentBox() != nullptr; }

bool SMTP::SameServer(const SMTP& o) const {
  // Spaces around the host and its case do not matter, so " MAIL1" equals "mail1"; security and
  // username must match exactly. Password and sender address are not compared.
  return lower(core::TrimSpace(host)) == lower(core::TrimSpace(o.host)) && port == o.port &&
         security == o.security && username == o.username;
}

Config Default() {
  Config c;
  c.via = "tolvane";
  Rule r;
  r.name = "Plant administrators";
  r.enabled = true;
  r.channel = "email";
  r.admins = true;
  // Sends priorities 1 and 2, critical and high.
  r.maxPriority = 2;
  r.events = {"active", "system", "changes"};
  r.comm = true;
  c.rules.push_back(std::move(r));
  return c;
}

std::string Config::MailVia() const {
  if (via == "tolvane" || via == "smtp") return via;
  // With via unset or unknown, a configured mail server host decides.
  return smtp.host.empty() ? "tolvane" : "smtp";
}

// Stops at the first problem and names its place, such as rules[2].to for the third rule. Rules
// are checked even when disabled.
std::pair<std::string, std::string> Config::Validate() const {
  for (size_t i = 0; i < rules.size(); ++i) {
    auto [suffix, msg] = validateRule(rules[i]);
    if (!msg.empty()) return {"rules[" + std::to_string(i) + "]" + suffix, msg};
  }
  if (!via.empty() && via != "tolvane" && via != "smtp")
    return {"via", "Send emails through Tolvane or your own mail server"};
  // The mail server is checked only if an enabled email rule would use it, so half-filled settings
  // do not block a configuration with webhooks alone.
  bool mail = std::any_of(rules.begin(), rules.end(),
                          [](const Rule& r) { return r.enabled && r.channel == "email"; });
  if (mail && MailVia() == "smtp") {
    if (smtp.host.empty() || smtp.port < 1 || smtp.port > 65535)
      return {"smtp.host", "Enter the mail server and port"};
    if (!oneOf(smtp.security, {"starttls", "tls", "none"}))
      return {"smtp.security", "Security is starttls, tls or none"};
    if (!platform::smtp::ParseAddress(smtp.from)) return {"smtp.from", "Enter the sender address"};
  }
  return {};
}

// Works on a copy and returns either the complete result or an error, so a half-sealed
// configuration never reaches the caller.
kel::Result<Config> Config::Sealed() const {
  auto b = currentBox();
  // No box: a configuration without secrets is stored as it is; one with a secret is
  // refused rather than stored in the clear.
  static const secretbox::Box empty;
  const secretbox::Box& bx = b ? *b : empty;
  Config out = *this;
  auto sp = bx.Seal(smtp.password);
  if (!sp) return Err::Wrap(sp.err(), "encrypt the mail server password");
  out.smtp.password = std::move(*sp);
  for (Rule& r : out.rules) {
    std::string_view n, v;
    if (!splitHeader(r.header, n, v)) continue;
    std::string tv = trim(v);
    // A header without a value holds no secret and stays as it is.
    if (tv.empty()) continue;
    auto sv = bx.Seal(tv);
    if (!sv) return Err::Wrap(sv.err(), "encrypt the header of rule {}", core::Quote(r.name));
    // Only the value is sealed; the name stays readable, and splitHeader() can find the value
    // again in Opened().
    r.header = std::string(n) + ": " + *sv;
  }
  return out;
}

kel::Result<Config> Config::Opened() const {
  auto b = currentBox();
  static const secretbox::Box empty;
  const secretbox::Box& bx = b ? *b : empty;
  Config out = *this;
  auto sp = bx.Open(smtp.password);
  if (!sp) return Err::Wrap(sp.err(), "mail server password");
  out.smtp.password = std::move(*sp);
  for (Rule& r : out.rules) {
    std::string_view n, v;
    if (!splitHeader(r.header, n, v)) continue;
    std::string tv = trim(v);
    // A header value that is not sealed passes through unchanged, so settings stored in plain text
    // can still be read.
    if (!secretbox::IsSealed(tv)) continue;
    auto ov = bx.Open(tv);
    if (!ov) return Err::Wrap(ov.err(), "header of rule {}", core::Quote(r.name));
    r.header = std::string(n) + ": " + *ov;
  }
  return out;
}

// Looks at the same fields that Sealed() encrypts, the mail server password and the header values,
// and stops at the first one in plain text.
bool Config::HasPlainSecrets() const {
  if (!smtp.password.empty() && !secretbox::IsSealed(smtp.password)) return true;
  for (const Rule& r : rules) {
    std::string_view n, v;
    if (!splitHeader(r.header, n, v)) continue;
    std::string tv = trim(v);
    if (!tv.empty() && !secretbox::IsSealed(tv)) return true;
  }
  return false;
}

// Meant for display only, as nothing restores what is removed here: KeepHiddenHeader() reacts to
// kMask and not to "(hidden)". Recipients, user name and mail host stay visible.
Config Config::Redacted() const {
  Config out = *this;
  out.smtp.password.clear();
  for (Rule& r : out.rules) {
    std::string_view n, v;
    // Without a colon the name cannot be told from the value, so the whole header is hidden.
    if (splitHeader(r.header, n, v))
      r.header = trim(n) + ": (hidden)";
    else if (!r.header.empty())
      r.header = "(hidden)";
    if (!r.body.empty()) r.body = "(hidden)";
    r.url = RedactURL(r.url);
  }
  return out;
}

Rule Rule::withHiddenHeader() const {
  Rule out = *this;
  std::string_view n, v;
  // A header with an empty value is left alone, so it does not look as if a secret were stored.
  if (splitHeader(header, n, v) && !trim(v).empty())
    out.header = trim(n) + ": " + std::string(kMask);
  return out;
}

Config Config::WithHiddenHeaders() const {
  Config out = *this;
  for (Rule& r : out.rules) r = r.withHiddenHeader();
  return out;
}

// Puts the stored value back into a rule that comes in with the masked header. True means the
// header can be used, either restored or not masked at all. False means no stored rule matched and
// in.header still holds the mask, which must not be saved as the value.
bool KeepHiddenHeader(Rule& in, const std::vector<Rule>& stored) {
  std::string_view n, v;
  if (!splitHeader(in.header, n, v) || trim(v) != kMask) return true;
  const std::string name = trim(n);
  for (const Rule& s : stored) {
    std::string_view sn, sv;
    // The address must be unchanged, or someone could point the rule elsewhere and have the hidden
    // value sent there. The rule's name does not count, so renaming keeps the header.
    if (!splitHeader(s.header, sn, sv) || s.url != in.url) continue;
    if (lower(trim(sn)) != lower(name) || trim(sv).empty()) continue;
    // Keeps the name as it was typed in and takes only the value from the stored rule; above,
    // names are compared without regard to case.
    in.header = name + ": " + trim(sv);
    return true;
  }
  return false;
}

std::string RedactURL(std::string_view url) {
  if (url.empty()) return {};
  httpc::URLParts u = httpc::ParseURL(url);
  // An address that cannot be taken apart is hidden completely, since there is no telling where a
  // token sits in it.
  if (!u.ok || u.host.empty()) return "(hidden)";
  std::string out = u.scheme + "://" + u.HostPort();
  // The ending only signals that more follows: a path such as /hook, a query or a fragment adds
  // it, a bare / does not.
  if ((!u.path.empty() && u.path != "/") || u.hasQuery || u.hasFragment) out += "/…";
  return out;
}

// --- JSON ---------------------------------------------------------------------------

void WriteJSON(core::JsonWriter& w, const SMTP& s, bool withPassword) {
  w.BeginObject().Field("host", s.host).Field("port", s.port).Field("security", s.security);
  w.Field("username", s.username);
  // An empty password is left out, and reader::str() takes a missing key as the default, so
  // reading it back gives the same.
  if (withPassword && !s.password.empty()) w.Field("password", s.password);
  w.Field("from", s.from).EndObject();
}

// The keys must match those in reader::rule(), which ignores unknown ones; a key renamed on one
// side alone would be lost without an error.
void WriteJSON(core::JsonWriter& w, const Rule& r) {
  w.BeginObject().Field("name", r.name).Field("enabled", r.enabled).Field("channel", r.channel);
  w.Key("to").BeginArray();
  for (const auto& t : r.to) w.String(t);
  w.EndArray();
  w.Field("admins", r.admins).Field("url", r.url).Field("header", r.header).Field("body", r.body);
  w.Field("maxPriority", r.maxPriority);
  w.Key("events").BeginArray();
  for (const auto& e : r.events) w.String(e);
  w.EndArray();
  w.Field("comm", r.comm).EndObject();
}

// Writes the password and headers just as c holds them, so whether they come out sealed, masked or
// plain depends on the copy passed in.
void WriteJSON(core::JsonWriter& w, const Config& c) {
  w.BeginObject().Field("via", c.via).Key("smtp");
  WriteJSON(w, c.smtp, true);
  w.Key("rules").BeginArray();
  for (const Rule& r : c.rules) WriteJSON(w, r);
  w.EndArray().EndObject();
}

std::string ToJSON(const Config& c) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, c);
  return out;
}

// Checks types only; ranges and allowed words are the business of Validate(). Unknown keys are
// ignored, and missing ones keep their defaults.
kel::Result<Config> ParseConfig(std::string_view json) {
  auto v = parse(json);
  if (!v) return v.err();
  if (!v->is_object()) return Err::New("notification settings: not a JSON object");
  const auto& o = v->as_object();
  reader rd;
  Config c;
  rd.str(o, "via", c.via);
  if (auto* s = o.if_contains("smtp")) c.smtp = rd.smtp(*s);
  if (auto* rs = o.if_contains("rules"); rs && !rs->is_null()) {
    if (!rs->is_array()) {
      rd.fail("rules");
    } else {
      // Checked before a rule is decoded, so an oversized list costs no further work.
      if (rs->as_array().size() > kMaxRules) return Err::Newf("at most {} rules", kMaxRules);
      for (const auto& e : rs->as_array()) c.rules.push_back(rd.rule(e));
    }
  }
  // One check covers all the reads above and reports the first wrong key, so a partly filled
  // Config is not returned.
  if (!rd.badKey.empty()) return Err::Newf("Wrong type for {}", rd.badKey);
  return c;
}

kel::Result<Rule> ParseRule(std::string_view json) {
  auto v = parse(json);
  if (!v) return v.err();
  reader rd;
  Rule r = rd.rule(*v);
  if (!rd.badKey.empty()) return Err::Newf("Wrong type for rule.{}", rd.badKey);
  return r;
}

// Unlike ParseRule(), accepts null, which gives the default settings.
kel::Result<SMTP> ParseSMTP(std::string_view json) {
  auto v = parse(json);
  if (!v) return v.err();
  reader rd;
  SMTP s = rd.smtp(*v);
  if (!rd.badKey.empty()) return Err::Newf("Wrong type for smtp.{}", rd.badKey);
  return s;
}

}  // namespace kel::notify
