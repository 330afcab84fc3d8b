// The runtime settings: the site-wide record that operator screens, sign-in, the page
// checks and the administration pages read, with its defaults, its JSON form, its checks
// and the rule for outside web addresses. Plain data and pure functions; the API server
// publishes the record and reads its rows and request bodies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::core {
class Context;
class JsonWriter;
}  // namespace kel::core
namespace kel::store {
class Q;
}

namespace kel::settings {

// --- Alarm audio (the row alarm_audio, written by the alarm-sound routes) -----------

struct PriorityAudio {
  std::string sound;  // siren klaxon beep chime bell, or "custom:<id>"
  std::string mode;   // continuous repeat once off
  int64_t repeatSec = 0;
};

struct AlarmAudio {
  bool enabled = false;
  int64_t volume = 0;
  int64_t autoSilenceSec = 0;
  std::map<std::string, PriorityAudio> priorities;  // "1" .. "4"

  // Adds each default priority whose key is missing; keeps the others as they are.
  void normalise();
  // The first field path at fault and its message; both empty when valid. Asks q
  // whether an uploaded sound exists.
  std::pair<std::string, std::string> validate(const core::Context& ctx, store::Q& q) const;
};
// enabled, volume 70, no automatic silence, the four default priorities.
AlarmAudio DefaultAlarmAudio();
void WriteJSON(core::JsonWriter& w, const AlarmAudio& a);

// --- The record -------------------------------------------------------------------

struct ColorToken {
  std::string name;
  std::string label;
  std::string value;  // "#rrggbb" or "#rrggbbaa"
};

struct RuntimeHeader {
  std::vector<std::string> hidden;  // names of headerControls
  std::string fill;                 // colour or empty
  std::string text;                 // colour or empty
  std::string logo;                 // public id of an uploaded image, or empty
  int64_t logoHeight = 0;           // pixels; 0: not set
  std::string page;                 // public id of a screen of kind "header"
  std::string sidebarPage;          // public id of a screen of kind "sidebar"
};

// A value-initialised record is the defaults with 30 idle minutes.
struct RuntimeSettings {
  std::string appearance = "mimic";
  bool animations = true;
  int64_t idleMinutes = 30;
  bool idleEnabled = true;
  std::string siteName;
  std::vector<std::string> allowedUrls;
  std::vector<ColorToken> colorTokens;
  RuntimeHeader header;
  AlarmAudio alarmAudio = DefaultAlarmAudio();
};

// The defaults: idleMinutes is configuredIdle when at least 1, else 30.
RuntimeSettings defaultRuntime(int64_t configuredIdle);

// The settings keys of the record's fields, in the order the API server loads them.
inline constexpr std::string_view kRuntimeKeys[] = {
    "runtime_appearance",   "runtime_animations", "session_idle_minutes",
    "session_idle_enabled", "site_name",          "allowed_urls",
    "color_tokens",         "runtime_header",     "alarm_audio",
};

// The record's fields as members of the object being written (no braces), every field
// present, lists [] when empty.
void WriteRuntimeFields(core::JsonWriter& w, const RuntimeSettings& s);
// The record as one JSON object: the "runtime" of the sign-in answer and the "before"
// of the settings audit. The one reader of the record's JSON form.
std::string RuntimeJSON(const RuntimeSettings& s);
void WriteJSON(core::JsonWriter& w, const RuntimeHeader& h);
void WriteJSON(core::JsonWriter& w, const std::vector<ColorToken>& tokens);

// The header controls that header.hidden may name.
inline constexpr std::string_view headerControls[] = {
    "logo",  "alarmBanner", "alarmCounts", "sound", "logbook",    "search",    "split",
    "print", "fullScreen",  "settings",    "help",  "connection", "favourite", "siteName",
};

// The first check of a record sent by a person that fails, as (field, message); both
// empty when it passes. The screen lookups are not part of it (SaveRuntime).
std::pair<std::string, std::string> checkRuntimeSettings(const RuntimeSettings& s);

// --- Outside web addresses -----------------------------------------------------------

struct WebURL {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // without the port, as written
  std::string port;    // as written; empty when none
  std::string path;    // as written (encoded)
};

// An absolute http(s) address with a host and no user name or password; none for
// empty text, a backslash, a space or a control character, or anything else.
std::optional<WebURL> parseWebURL(std::string_view text);
// The written port, else "443" for https and "80" otherwise.
std::string webPort(const WebURL& u);
// "/" for an empty path; else "/" + the path with "." and ".." resolved and doubled
// slashes removed, a trailing slash kept (except for "/" itself).
std::string cleanURLPath(std::string_view path);
// Whether address lies under the allowed entry (trimmed): same scheme, host (any case)
// and port, and a path at or below the entry's.
bool urlUnder(std::string_view address, std::string_view allowed);

}  // namespace kel::settings
