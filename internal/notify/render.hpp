// The standard webhook payload and the rendering of a rule's body template.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::notify {

struct AlarmPayload {
  std::string key, kind, name, source, message, activeAt, ackedBy;
  int priority = 0;
  std::string valueJSON = "null";  // the alarm's value as JSON; null when it has no JSON form
};

struct Payload {
  std::string text, event, site, ts;
  std::optional<AlarmPayload> alarm;
};

// The payload as JSON with its keys in alphabetical order.
std::string PayloadJSON(const Payload& p);

// The template, trimmed, begins with "{".
bool isJSONBody(std::string_view tmpl);

// Every placeholder of a collected key replaced in one pass, escaped for a JSON string
// (JSON bodies) or as a query value (other bodies); other placeholders stay as written.
std::string renderBody(std::string_view tmpl, const Payload& p);

// A JSON value in its default text form: a string unquoted, null empty, else as written.
std::string valueText(std::string_view json);

}  // namespace kel::notify
