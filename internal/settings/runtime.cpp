// The runtime settings record: defaults, its JSON form, the alarm audio it carries, and
// the rule for outside web addresses.
#include "internal/settings/runtime.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/store/db.hpp"

namespace kel::settings {
namespace {

struct defaultPriority {
  std::string_view key, sound, mode;
};
// The priorities that normalise fills in, as key, sound and mode. Each sound and mode here has to
// be one that validate accepts, or the default record would fail its own check.
constexpr defaultPriority kDefaultPriorities[] = {
    {"1", "siren", "continuous"},
    {"2", "beep", "repeat"},
    {"3", "chime", "once"},
    {"4", "beep", "off"},
};

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set)
    if (s == x) return true;
  return false;
}

// Reads a whole string as a decimal int64 with at most one leading sign; empty text, trailing
// characters and overflow give nullopt. The sign is stripped and the rest read by a recursive
// call, so the lowest int64 is refused: its digits without the minus do not fit.
std::optional<int64_t> decimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bool neg = s[0] == '-';
    auto v = decimal(s.substr(1));
    // Without the second test "+-5" would pass, because the recursive call accepts a sign of its
    // own.
    if (!v || (s.size() > 1 && (s[1] == '+' || s[1] == '-'))) return std::nullopt;
    return neg ? -*v : *v;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the pointer check is what refuses
  // "12x".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void writeStrings(core::JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// Folds ASCII letters only and ignores the locale; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

// --- Alarm audio -------------------------------------------------------------------

AlarmAudio DefaultAlarmAudio() {
  AlarmAudio a;
  a.enabled = true;
  a.volume = 70;
  a.normalise();
  return a;
}

// try_emplace leaves an existing key alone, so this can be run repeatedly and on partly filled
// records. Added entries get a repeat of 2 seconds even when their mode is not "repeat", so
// switching the mode later still meets the 1 to 600 range in validate.
void AlarmAudio::normalise() {
  for (const defaultPriority& d : kDefaultPriorities)
    priorities.try_emplace(std::string(d.key),
                           PriorityAudio{std::string(d.sound), std::string(d.mode), 2});
}

// Checks run in a fixed order and stop at the first fault. Missing priorities are not reported;
// only the entries present are checked, in key order. The database is asked once for each custom
// sound reached.
std::pair<std::string, std::string> AlarmAudio::validate(const core::Context& ctx,
                                                         store::Q& q) const {
  if (volume < 0 || volume > 100) return {"volume", "Volume is 0 to 100 %"};
  if (autoSilenceSec < 0 || autoSilenceSec > 3600)
    return {"autoSilenceSec", "Automatic silence is 0 (never) to 3600 seconds"};
  for (const auto& [key, p] : priorities) {
    const std::string path = "priorities." + key;
    auto n = decimal(key);
    if (!n || *n < 1 || *n > 4) return {path, "Priorities are 1 (critical) to 4 (low)"};
    if (!oneOf(p.mode, {"continuous", "repeat", "once", "off"}))
      return {path + ".mode", "Choose continuous, repeat, once or off"};
    // The interval matters only in repeat mode; with other modes any value is accepted.
    if (p.mode == "repeat" && (p.repeatSec < 1 || p.repeatSec > 600))
      return {path + ".repeatSec", "Repeat every 1 to 600 seconds"};
    // The prefix "custom:" is 7 characters long, so "custom:12" leaves "12" as the id to look up.
    if (p.sound.size() >= 7 && p.sound.starts_with("custom:")) {
      auto id = decimal(std::string_view(p.sound).substr(7));
      if (!id) return {path + ".sound", "Unknown sound"};
      bool exists = false;
      kel::Err e =
          q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM alarm_sounds WHERE id = $1)", {*id})
              .Scan(exists);
      // A failed query gives the same message as a missing sound, so a sound that could not be
      // confirmed is never accepted.
      if (e || !exists) return {path + ".sound", "That uploaded sound no longer exists"};
    } else if (!oneOf(p.sound, {"siren", "klaxon", "beep", "chime", "bell"})) {
      return {path + ".sound", "Choose siren, klaxon, beep, chime, bell or an uploaded sound"};
    }
  }
  return {};
}

void WriteJSON(core::JsonWriter& w, const AlarmAudio& a) {
  w.BeginObject()
      .Field("enabled", a.enabled)
      .Field("volume", a.volume)
      .Field("autoSilenceSec", a.autoSilenceSec);
  w.Key("priorities").BeginObject();
  for (const auto& [k, p] : a.priorities) {
    w.Key(k).BeginObject();
    w.Field("sound", p.sound).Field("mode", p.mode).Field("repeatSec", p.repeatSec);
    w.EndObject();
  }
  w.EndObject().EndObject();
}

// --- The record --------------------------------------------------------------------

RuntimeSettings defaultRuntime(int64_t configuredIdle) {
  RuntimeSettings s;
  s.idleMinutes = configuredIdle >= 1 ? configuredIdle : 30;
  return s;
}

void WriteJSON(core::JsonWriter& w, const RuntimeHeader& h) {
  w.BeginObject().Key("hidden");
  writeStrings(w, h.hidden);
  w.Field("fill", h.fill)
      .Field("text", h.text)
      .Field("logo", h.logo)
      .Field("logoHeight", h.logoHeight)
      .Field("page", h.page)
      .Field("sidebarPage", h.sidebarPage)
      .EndObject();
}

void WriteJSON(core::JsonWriter& w, const std::vector<ColorToken>& tokens) {
  w.BeginArray();
  for (const ColorToken& t : tokens)
    w.BeginObject()
        .Field("name", t.name)
        .Field("label", t.label)
        .Field("value", t.value)
        .EndObject();
  w.EndArray();
}

void WriteRuntimeFields(core::JsonWriter& w, const RuntimeSettings& s) {
  w.Field("appearance", s.appearance)
      .Field("animations", s.animations)
      .Field("idleMinutes", s.idleMinutes)
      .Field("idleEnabled", s.idleEnabled)
      .Field("siteName", s.siteName);
  // Key and the helper after it form one member: the helper writes the value, so the pair must
  // stay together.
  w.Key("allowedUrls");
  writeStrings(w, s.allowedUrls);
  w.Key("colorTokens");
  WriteJSON(w, s.colorTokens);
  w.Key("header");
  WriteJSON(w, s.header);
  w.Key("alarmAudio");
  WriteJSON(w, s.alarmAudio);
}

std::string RuntimeJSON(const RuntimeSettings& s) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  WriteRuntimeFields(w, s);
  w.EndObject();
  return out;
}

// --- Outside web addresses ------------------------------------------------------------

std::optional<WebURL> parseWebURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text)
    if (c == '\\' || c == ' ' || c < 32 || c == 127) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.has_userinfo()) return std::nullopt;
  WebURL out;
  out.scheme = lower(u.scheme());
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  out.host = std::string(u.encoded_host_and_port());
  // Drops the port and its colon: "example.com:8080" loses 4 + 1 characters. For "example.com:"
  // the port is present but empty, so only the colon goes and webPort falls back to the scheme's
  // default.
  if (u.has_port()) out.host.resize(out.host.size() - u.port().size() - 1);
  if (out.host.empty()) return std::nullopt;
  out.port = std::string(u.port());
  out.path = std::string(u.encoded_path());
  return out;
}

std::string webPort(const WebURL& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

// Works on the encoded text and decodes nothing. Example: "/a/./b//../c/" keeps a and b, the ".."
// removes b, then c is added, giving "/a/c/".
std::string cleanURLPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> steps;
  size_t i = 0;
  // The bound includes path.size(), where the last step is empty; i then moves past the end and
  // the loop stops.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is ignored, so the path cannot climb above "/".
      if (!steps.empty()) steps.pop_back();
    } else if (!seg.empty() && seg != ".") {
      steps.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view s : steps) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  // The trailing slash is kept because urlUnder treats an entry ending in "/" differently from one
  // without it.
  if (path.back() == '/') out += '/';
  return out;
}

bool urlUnder(std::string_view address, std::string_view allowed) {
  std::optional<WebURL> u = parseWebURL(address);
  std::optional<WebURL> a = parseWebURL(core::TrimSpace(allowed));
  if (!u || !a) return false;
  if (u->scheme != a->scheme || lower(u->host) != lower(a->host) || webPort(*u) != webPort(*a))
    return false;
  // Paths are cleaned before comparing; otherwise "/app/../admin" would count as lying under
  // "/app".
  const std::string ap = cleanURLPath(a->path);
  const std::string up = cleanURLPath(u->path);
  if (ap == "/") return true;
  // An entry "/docs/" covers "/docs/a" but not "/docs" itself.
  if (ap.back() == '/') return up.starts_with(ap);
  // The added slash keeps the match on whole steps: "/app" covers "/app" and "/app/x" but not
  // "/apple".
  return up == ap || up.starts_with(ap + "/");
}

}  // namespace kel::settings
