// Message, request and event encodings, stored tool-call ids and the package's errors.
#include "internal/ai/message.hpp"

#include <boost/json.hpp>

#include "internal/core/base64.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::ai {

// Writes events, histories, usage and requests as JSON, reads stored histories back, and maps
// tool-call ids and Base64 between their forms. Content blocks, schemas and event data are kept as
// JSON text and copied in raw, so whoever fills those fields must supply valid JSON. The list form
// of WriteJSON builds on the single-message form, and both HistoryJSON and RequestJSON go through
// it.
std::string EventJSON(const Event& e) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Field("type", e.Type);
  if (!e.Text.empty()) w.Field("text", e.Text);
  if (!e.ID.empty()) w.Field("id", e.ID);
  if (!e.Tool.empty()) w.Field("tool", e.Tool);
  if (!e.Summary.empty()) w.Field("summary", e.Summary);
  // Tests whether OK is set, not its value, so a false is still written and a failed tool can be
  // told from an event without a result.
  if (e.OK) w.Field("ok", *e.OK);
  if (!e.Data.empty()) w.Key("data").Raw(e.Data);
  w.EndObject();
  return out;
}

void WriteJSON(core::JsonWriter& w, const Message& m) {
  w.BeginObject().Field("role", m.Role).Key("content").BeginArray();
  for (const std::string& b : m.Content) w.Raw(b);
  w.EndArray().EndObject();
}

void WriteJSON(core::JsonWriter& w, const std::vector<Message>& h) {
  w.BeginArray();
  for (const Message& m : h) WriteJSON(w, m);
  w.EndArray();
}

std::string HistoryJSON(const std::vector<Message>& h) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, h);
  return out;
}

// Only unreadable JSON or a top level that is not a list sets err; on success err is left as it
// was. An object without a usable role or content is kept with that part empty.
std::vector<Message> ParseHistory(std::string_view json, kel::Err* err) {
  std::vector<Message> out;
  auto v = core::ParseJSON(json, {.maxDepth = 256, .maxBytes = 64u << 20});
  if (!v) {
    if (err) *err = v.err();
    return out;
  }
  if (!v->is_array()) {
    if (err) *err = kel::Err::New("history is not a list");
    return out;
  }
  for (const auto& e : v->as_array()) {
    const auto* o = e.if_object();
    if (!o) continue;
    Message m;
    if (const auto* r = o->if_contains("role"); r && r->is_string()) m.Role = r->as_string();
    if (const auto* c = o->if_contains("content"); c && c->is_array())
      for (const auto& b : c->as_array())
        if (b.is_object()) m.Content.push_back(core::ToJSON(b));
    out.push_back(std::move(m));
  }
  return out;
}

void WriteJSON(core::JsonWriter& w, const Usage& u) {
  w.BeginObject()
      .Field("inputTokens", u.InputTokens)
      .Field("outputTokens", u.OutputTokens)
      .Field("cacheReadTokens", u.CacheReadTokens)
      .Field("cacheWriteTokens", u.CacheWriteTokens)
      .EndObject();
}

std::string RequestJSON(const Request& r) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Field("system", r.System).Key("tools").BeginArray();
  for (const Tool& t : r.Tools) {
    w.BeginObject().Field("name", t.Name).Field("description", t.Description);
    // Raw needs some JSON value after the key, so an empty schema is written as null.
    w.Key("inputSchema").Raw(t.InputSchema.empty() ? "null" : t.InputSchema);
    w.EndObject();
  }
  w.EndArray().Key("messages");
  WriteJSON(w, r.Messages);
  w.Field("maxTokens", r.MaxTokens).Field("effort", r.Effort);
  if (r.WebSearch) w.Field("webSearch", true);
  if (!r.Level.empty()) w.Field("level", r.Level);
  w.EndObject();
  return out;
}

// The two prefixes keep the mapping reversible: an id that already starts with "t_", such as
// "t_5", is stored as "x_t_5" and comes back as "t_5".
std::string idOut(std::string_view id) {
  if (id.starts_with("toolu_")) return "t_" + std::string(id.substr(6));
  return "x_" + std::string(id);
}

// Strips one prefix only; an id with neither prefix passes unchanged.
std::string idIn(std::string_view id) {
  if (id.starts_with("t_")) return "toolu_" + std::string(id.substr(2));
  if (id.starts_with("x_")) return std::string(id.substr(2));
  return std::string(id);
}

std::string B64Encode(std::string_view bytes) {
  std::string s = core::Base64Encode(bytes);
  while (s.size() % 4 != 0) s.push_back('=');
  return s;
}

// The length is checked with the padding still on, so "YWI" is refused while "YWI=" is decoded as
// "YWI". At most two "=" are removed.
std::optional<std::string> B64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return core::Base64Decode(text.substr(0, text.size() - pad));
}

kel::Err Said(std::string code, std::string message) {
  return kel::Err::Of(said(std::move(code), std::move(message)));
}

std::string APIError::Text() const {
  return fmt::format("model API {} {}: {}", Status, Type.empty() ? "error" : Type, Message);
}

}  // namespace kel::ai
