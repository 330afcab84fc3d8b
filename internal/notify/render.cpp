// Payload JSON and body templates.
#include "internal/notify/render.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <array>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::notify {
namespace {

// Drops the quotes that AppendJSONString() puts around the value, because the template brings its
// own.
std::string jsonInner(std::string_view v) {
  std::string s;
  core::AppendJSONString(s, v);
  return s.substr(1, s.size() - 2);
}

// Works on bytes, so é becomes %C3%A9. The unsigned type matters, as isalnum() is undefined for
// negative values.
std::string queryEscape(std::string_view v) {
  std::string o;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      o += static_cast<char>(c);
    else if (c == ' ')
      o += '+';
    else
      o += fmt::format("%{:02X}", c);
  }
  return o;
}

}  // namespace

std::string valueText(std::string_view json) {
  if (json.empty() || json == "null") return {};
  auto v = core::ParseJSON(json);
  // Text that does not parse as JSON is shown as it stands.
  if (!v) return std::string(json);
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  if (v->is_double()) return core::FormatFloatV(v->as_double());
  return std::string(json);
}

std::string PayloadJSON(const Payload& p) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  if (p.alarm) {
    const AlarmPayload& a = *p.alarm;
    w.Key("alarm").BeginObject();
    // The alphabetical order comes from the order of these calls, so a new key belongs in its
    // place.
    w.Field("ackedBy", a.ackedBy).Field("activeAt", a.activeAt).Field("key", a.key);
    w.Field("kind", a.kind).Field("message", a.message).Field("name", a.name);
    w.Field("priority", a.priority).Field("source", a.source);
    // Raw() adds no quotes or escapes, so valueJSON must already be valid JSON.
    w.Key("value").Raw(a.valueJSON.empty() ? "null" : a.valueJSON);
    w.EndObject();
  }
  w.Field("event", p.event).Field("site", p.site).Field("text", p.text).Field("ts", p.ts);
  w.EndObject();
  return out;
}

bool isJSONBody(std::string_view t) { return core::TrimSpace(t).starts_with("{"); }

std::string renderBody(std::string_view t, const Payload& p) {
  // Four common values and five of an alarm. Without an alarm n stays 4, and {{name}} is left as
  // written.
  std::array<std::pair<std::string_view, std::string>, 9> vals;
  size_t n = 0;
  vals[n++] = {"text", p.text};
  vals[n++] = {"event", p.event};
  vals[n++] = {"site", p.site};
  vals[n++] = {"ts", p.ts};
  if (p.alarm) {
    vals[n++] = {"name", p.alarm->name};
    vals[n++] = {"source", p.alarm->source};
    vals[n++] = {"priority", std::to_string(p.alarm->priority)};
    vals[n++] = {"message", p.alarm->message};
    vals[n++] = {"value", valueText(p.alarm->valueJSON)};
  }
  const bool json = isJSONBody(t);
  for (size_t i = 0; i < n; ++i)
    vals[i].second = json ? jsonInner(vals[i].second) : queryEscape(vals[i].second);
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  // Inserted values are not scanned again, so a text containing {{site}} stays literal.
  while (i < t.size()) {
    if (t.compare(i, 2, "{{") == 0) {
      size_t end = t.find("}}", i + 2);
      if (end != std::string_view::npos) {
        std::string_view key = t.substr(i + 2, end - i - 2);
        bool done = false;
        for (size_t k = 0; k < n; ++k) {
          if (vals[k].first == key) {
            out += vals[k].second;
            i = end + 2;
            done = true;
            break;
          }
        }
        if (done) continue;
      }
    }
    // After an unknown key only one character is copied. In {{{text}} the first try sees the key
    // {text, and the next, one position on, finds text.
    out += t[i++];
  }
  return out;
}

}  // namespace kel::notify
