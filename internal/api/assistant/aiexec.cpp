// The assistant's own tool executor: the common entry of the tools without a handler of
// their own, the answer form they share, and the tools that read the plant (machines,
// live values, history, alarms, screens and symbols), all as the signed-in person.
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/inner.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/live/json.hpp"
#include "internal/model/text.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

constexpr size_t kToolAnswerBytes = 40000;
constexpr size_t kAlarmBytes = 30000;
constexpr size_t kLiveValues = 400;
constexpr size_t kSymbols = 12;

// Boost.JSON keeps signed, unsigned and floating numbers as separate kinds, so each is converted
// to double here. A string such as "60" does not count as a number and gives nothing, the same as
// a missing key.
std::optional<double> inNumber(const json::object& in, std::string_view key) {
  const json::value* v = in.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_double()) return v->as_double();
  return std::nullopt;
}

// A positive count from the input, truncated; else the default.
int64_t countOr(const json::object& in, std::string_view key, int64_t def) {
  auto n = inNumber(in, key);
  // Written as !(n > 0) and not as n <= 0, so that NaN takes the default too.
  if (!n || !(*n > 0)) return def;
  // The cap of 1e15 keeps the cast to int64_t within range.
  return static_cast<int64_t>(std::min(*n, 1e15));
}

// As a URL query value: letters, digits and -_.~ kept, a space as +.
std::string asQueryValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    // std::isalnum needs the value of an unsigned char; a negative plain char would be undefined
    // behaviour. Bytes of a multi-byte character are escaped one by one, so é in UTF-8 becomes
    // %C3%A9.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~')
      out += c;
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

// now minus d in UTC, whole seconds, as a query value.
std::string sinceParam(const core::Clock& clock, std::chrono::minutes d) {
  // Rounding down moves the start towards the past, so the window begins at or just before the
  // moment asked for and loses nothing at its edge.
  auto t = std::chrono::floor<std::chrono::seconds>(clock.Now() - d);
  return asQueryValue(core::FormatTime(t));
}

kel::Err apiError(const InnerAnswer& a) { return kel::Err::New(apiErr(a.status, a.body)); }

// list_machines and list_screens answer with null, not [], when there is nothing to list.
json::value listOrNull(json::array a) {
  if (a.empty()) return nullptr;
  return a;
}

void writeSymbol(core::JsonWriter& w, const aiSymbolRow& s) {
  // The same version goes into symbolVersion and into the preview path, so the two must stay in
  // step. symbols() leaves out rows without a published version, so the 0 does not arise for its
  // results.
  const int64_t v = s.publishedVersion.value_or(0);
  w.BeginObject().Field("symbolId", s.publicID).Field("symbolVersion", v);
  w.Field("name", s.name).Field("category", s.category);
  w.Field("preview", fmt::format("/api/v1/app/symbols/{}/{}", s.publicID, v)).EndObject();
}

}  // namespace

std::string jsonText(const json::value& v) {
  return cutText(core::CanonicalJSON(v), kToolAnswerBytes);
}

// Takes text that a JsonWriter has finished. Nothing is parsed or reordered; just the length limit
// of the other form is applied.
std::string jsonText(std::string written) { return cutText(std::move(written), kToolAnswerBytes); }

std::string inText(const json::object& in, std::string_view key) { return textOf(in, key); }

std::string inTrimmed(const json::object& in, std::string_view key) {
  return std::string(core::TrimSpace(textOf(in, key)));
}

// The clamp comes before the cast because converting a double outside the range of int64_t is
// undefined. Fractions go towards zero: 2.9 gives 2 and -2.9 gives -2. NaN and the infinities give
// nothing.
std::optional<int64_t> inWhole(const json::object& in, std::string_view key) {
  auto n = inNumber(in, key);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return static_cast<int64_t>(std::clamp(*n, -9e18, 9e18));
}

// A string comes out without quotes, so the string "502" and the number 502 give the same text,
// which list_machines uses for the port. Integers, booleans, arrays and objects go through ToJSON.
std::string plainValue(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_double()) return core::FormatFloatV(v.as_double());
  if (v.is_null()) return "<nil>";
  return core::ToJSON(v);
}

// Condenses a history answer to samples and a few figures. A body that does not parse, has no
// points array or has an empty one gives the sentence in kNone and not an error. A point counts
// towards min, max and avg when it is an array whose second element is a number; the others still
// count in points and can turn up among the samples.
std::string summarizeHistory(std::string_view body) {
  constexpr std::string_view kNone =
      "No logged values in that time (the tag may not be stored in a data table).";
  auto v = core::ParseJSON(body);
  const json::value* pts = v && v->is_object() ? v->as_object().if_contains("points") : nullptr;
  if (!pts || !pts->is_array() || pts->as_array().empty()) return std::string(kNone);
  const json::array& points = pts->as_array();
  double lo = 0, hi = 0, sum = 0;
  size_t count = 0;
  for (const json::value& p : points) {
    if (!p.is_array() || p.as_array().size() < 2) continue;
    const json::value& x = p.as_array()[1];
    if (!x.is_number()) continue;
    const double d = x.to_number<double>();
    // The first number seeds lo and hi. Comparing with the initial 0 would report a minimum of 0
    // for values such as 20, 25 and 30.
    lo = count == 0 ? d : std::min(lo, d);
    hi = count == 0 ? d : std::max(hi, d);
    sum += d;
    ++count;
  }
  // This step gives at most 12 samples. For n = 100 it is 100 / 12 + 1 = 9, so the indexes 0, 9
  // and so on up to 99 give 12; for n = 11 it is 1 and each point is kept.
  const size_t n = points.size(), step = n / 12 + 1;
  json::array samples;
  for (size_t i = 0; i < n; i += step) samples.push_back(points[i]);
  json::object out;
  out["points"] = static_cast<int64_t>(n);
  out["samples"] = std::move(samples);
  // Given separately because the steps can miss it: for n = 12 the step is 2 and the last index
  // sampled is 10, not 11.
  out["last"] = points.back();
  // Without a single numeric value the three keys are left out, which also avoids dividing by
  // zero.
  if (count > 0) {
    out["min"] = lo;
    out["max"] = hi;
    out["avg"] = sum / static_cast<double>(count);
  }
  return jsonText(out);
}

// No value means that there is no symbol list to search; an empty vector means that the search ran
// and matched nothing. Callers must keep the two apart, as symbolsJSON does.
std::optional<std::vector<aiSymbolRow>> aiToolset::symbols(const core::Context& ctx,
                                                           std::string_view query, size_t limit) {
  const aiSymbolsFunc& list = s->deps().listSymbols;
  if (!list) return std::nullopt;
  auto all = list(ctx);
  if (!all) return std::nullopt;
  std::vector<std::string> words;
  {
    const std::string q = model::ToLower(query);
    size_t i = 0;
    while (i < q.size()) {
      while (i < q.size() && std::isspace(static_cast<unsigned char>(q[i]))) ++i;
      size_t j = i;
      while (j < q.size() && !std::isspace(static_cast<unsigned char>(q[j]))) ++j;
      if (j > i) words.push_back(q.substr(i, j - i));
      i = j;
    }
  }
  // Words are matched as substrings, so dropping one final s lets "pumps" find "Pump station". A
  // word that merely ends in s still matches: "glass" becomes "glas", which is part of "glass".
  for (auto& w : words)
    if (w.ends_with('s')) w.pop_back();
  struct hit {
    // Points into the list held by all, which must therefore stay alive and unchanged until the
    // rows are copied into out.
    const aiSymbolRow* row;
    int score;
  };
  std::vector<hit> hits;
  for (const aiSymbolRow& row : *all) {
    if (!row.publishedVersion) continue;
    const std::string text = model::ToLower(row.name + " " + row.category);
    int score = 0;
    // A word scores once, however often it occurs. For "red pump" a row named "Red pump" gets 2
    // and "Blue pump" gets 1.
    for (const auto& w : words)
      if (text.find(w) != std::string::npos) ++score;
    // A query without words keeps each published row, at score 0.
    if (score > 0 || words.empty()) hits.push_back({&row, score});
  }
  // The stable sort keeps the list's own order among equal scores, so a query without words yields
  // the first rows of the list up to limit.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const hit& a, const hit& b) { return a.score > b.score; });
  std::vector<aiSymbolRow> out;
  for (size_t i = 0; i < hits.size() && i < limit; ++i) out.push_back(*hits[i].row);
  return out;
}

// Runs one tool call. The name must be among the tools offered in defs, even if a branch for it
// exists below, and the input must be blank or a JSON object. Most of the branches below fetch
// their data through inner with the person's own request r, and a status other than 200 becomes
// the tool's error.
kel::Result<std::string> aiToolset::exec(const core::Context& ctx, const Request& r,
                                         aiConversation& conv, const ai::Emit& emit,
                                         const ai::ToolCall& call) {
  const std::string& name = call.Name;
  if (std::none_of(defs.begin(), defs.end(), [&](const ai::Tool& d) { return d.Name == name; }))
    return kel::Err::New(fmt::format("the tool {} is not available", name));
  json::object in;
  // Blank input counts as an empty object, so a tool without arguments runs and the optional keys
  // take their defaults.
  if (!core::TrimSpace(call.Input).empty()) {
    auto v = core::ParseJSON(call.Input);
    if (!v || !v->is_object()) return kel::Err::New("the tool input is not valid JSON");
    in = std::move(v->as_object());
  }
  const AssistantDeps& d = s->deps();

  if (name == "list_machines") {
    InnerAnswer ans = inner(s->server(), ctx, r, "GET", "/api/v1/admin/machines");
    if (ans.status != 200) return apiError(ans);
    // The admin answer gives the settings and the live snapshot gives the status; the two are
    // joined by machine name. Without a snapshot, or for a machine that it does not list, status
    // is an empty string.
    std::map<std::string, std::string> states;
    if (d.liveSnapshot)
      for (const live::Status& st : d.liveSnapshot(live::Filter{}).Machines)
        states[st.Machine] = st.Status;
    json::array out;
    auto v = core::ParseJSON(ans.body);
    if (v && v->is_array())
      for (const json::value& m : v->as_array()) {
        if (!m.is_object()) continue;
        const json::object& o = m.as_object();
        const json::value* port = o.if_contains("port");
        const std::string machine = textOf(o, "name");
        json::object e;
        e["name"] = machine;
        e["protocol"] = o.contains("protocol") ? o.at("protocol") : json::value(nullptr);
        e["address"] = textOf(o, "ip") + ":" + (port ? plainValue(*port) : std::string());
        e["enabled"] = o.contains("enabled") ? o.at("enabled") : json::value(nullptr);
        e["demo"] = o.contains("simulated") ? o.at("simulated") : json::value(nullptr);
        e["description"] = o.contains("description") ? o.at("description") : json::value("");
        auto it = states.find(machine);
        e["status"] = it == states.end() ? std::string() : it->second;
        out.push_back(std::move(e));
      }
    return jsonText(listOrNull(std::move(out)));
  }

  if (name == "read_live_values") {
    if (!d.liveSnapshot) return std::string("No live values (the machine reader is not running).");
    live::Filter f;
    const std::string machine = inTrimmed(in, "machine");
    if (!machine.empty()) f.Machines = {machine};
    live::Snapshot snap = d.liveSnapshot(f);
    // A null pointer means no limit by tag. A set, even an empty one, limits both the machines and
    // the values.
    std::shared_ptr<const TagSet> allowed;
    if (d.tags) allowed = d.tags->AllowedTags(writer(r));
    auto readable = [&](const live::Value& v) { return !allowed || allowed->contains(v.TagID); };
    std::string out;
    core::JsonWriter w(out);
    w.BeginObject().Key("machines").BeginArray();
    for (const live::Status& st : snap.Machines) {
      // A person limited to some screens sees only the machines behind them.
      if (allowed && std::none_of(snap.Values.begin(), snap.Values.end(), [&](const auto& v) {
            return v.Machine == st.Machine && readable(v);
          }))
        continue;
      live::WriteJSON(w, st);
    }
    w.EndArray().Key("values").BeginArray();
    size_t kept = 0;
    for (const live::Value& v : snap.Values) {
      // Counts the values written, not those looked at, so that values the person may not read do
      // not use up the limit.
      if (kept == kLiveValues) break;
      if (!readable(v)) continue;
      ++kept;
      // The machine, a dot and the tag name: the form in which tag_history expects its tag input.
      w.BeginObject().Field("quality", v.Q).Field("tag", v.Machine + "." + v.Tag);
      if (!v.U.empty()) w.Field("unit", v.U);
      w.Key("value");
      if (!decode::WriteJSON(w, v.V)) return std::string();
      w.EndObject();
    }
    w.EndArray().EndObject();
    return jsonText(std::move(out));
  }

  if (name == "tag_history") {
    const std::string path = inTrimmed(in, "tag");
    auto cat = d.catalog ? d.catalog() : nullptr;
    // The path is lower-cased before the lookup, so Line1.Temp and line1.temp ask for the same
    // tag. Without a catalogue the call ends in the same error as for an unknown tag.
    const catalog::Tag* tag = cat ? cat->Resolve(model::ToLower(path)) : nullptr;
    if (!tag) return kel::Err::New(fmt::format("no tag {}; use machine.tag", core::Quote(path)));
    const int64_t minutes = countOr(in, "minutes", 60);
    const std::string base =
        currentUser(r).Role == "admin" ? "/api/v1/admin/tags/" : "/api/v1/app/tags/";
    InnerAnswer ans = inner(s->server(), ctx, r, "GET",
                            fmt::format("{}{}/history?from={}", base, tag->ID,
                                        sinceParam(s->clock(), std::chrono::minutes(minutes))));
    if (ans.status != 200) return apiError(ans);
    return summarizeHistory(ans.body);
  }

  if (name == "list_alarms") {
    std::string path = "/api/v1/app/alarms";
    // Only the JSON value true selects the history. The string "true" or the number 1 gives the
    // current alarms.
    if (const json::value* h = in.if_contains("history"); h && h->is_bool() && h->as_bool()) {
      const int64_t hours = countOr(in, "hours", 24);
      path = "/api/v1/app/alarms/history?limit=200&from=" +
             sinceParam(s->clock(), std::chrono::minutes(hours * 60));
    }
    InnerAnswer ans = inner(s->server(), ctx, r, "GET", path);
    if (ans.status != 200) return apiError(ans);
    return cutText(std::move(ans.body), kAlarmBytes);
  }

  if (name == "list_screens") {
    InnerAnswer ans = inner(s->server(), ctx, r, "GET", "/api/v1/admin/pages");
    if (ans.status != 200) return apiError(ans);
    json::array out;
    auto v = core::ParseJSON(ans.body);
    if (v && v->is_array())
      for (const json::value& p : v->as_array()) {
        if (!p.is_object()) continue;
        const json::object& o = p.as_object();
        json::object e;
        e["id"] = o.contains("id") ? o.at("id") : json::value(nullptr);
        e["name"] = o.contains("name") ? o.at("name") : json::value(nullptr);
        e["address"] = "/app/" + textOf(o, "slug");
        e["kind"] = o.contains("kind") ? o.at("kind") : json::value(nullptr);
        // A missing key and a null both mean that the screen is not published.
        const json::value* pub = o.if_contains("publishedVersion");
        e["published"] = pub && !pub->is_null();
        out.push_back(std::move(e));
      }
    return jsonText(listOrNull(std::move(out)));
  }

  if (name == "find_symbols") return symbolsJSON(symbols(ctx, inTrimmed(in, "query"), kSymbols));

  // An empty optional means that the name does not belong to that handler, and the next one is
  // asked. A handler's own error comes back inside the optional and ends the search here.
  if (auto screen = screenTool(ctx, r, conv, emit, call, in)) return std::move(*screen);
  if (auto picture = pictureTool(ctx, r, conv, emit, call, in)) return std::move(*picture);
  return kel::Err::New(fmt::format("unknown tool {}", name));
}

std::string symbolsJSON(const std::optional<std::vector<aiSymbolRow>>& found) {
  // A missing list is written as null, while a search without matches gives an empty array.
  if (!found) return "null";
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const aiSymbolRow& row : *found) writeSymbol(w, row);
  w.EndArray();
  return jsonText(std::move(out));
}

}  // namespace kel::api
