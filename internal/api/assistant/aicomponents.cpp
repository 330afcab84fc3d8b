// The component finder: the designer's components as the program carries them, looked
// up by a few words. Settings and bindings are answered as written in the file, so the
// model sees every key, choice and help text exactly once and unchanged.
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/embed.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/text.hpp"

namespace kel::api::aidata {
// The setting and binding texts kept in the catalogue are views into this data, not copies, so it
// has to stay in place as long as they are used.
const std::vector<core::EmbeddedFile>& EmbeddedFiles();
}

namespace kel::api {

namespace json = boost::json;

namespace {

// With twelve hits, the first four are described, the next six named, and the last two left out.
constexpr size_t kDescribed = 4;
constexpr size_t kAlsoNamed = 6;
constexpr size_t kDefaultsBytes = 800;
constexpr size_t kSettingBytes = 400;

// Finds where JSON values lie in the file without decoding them. The file is parsed
// whole first, so the scanner only ever sees well-formed text.
struct scanner {
  std::string_view s;
  size_t i = 0;

  void space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }
  // Leading white space is passed even when the character doesn't match; the character itself is
  // consumed only on a match, so callers can probe for one and then try another.
  bool eat(char c) {
    space();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // The next character after white space must be the opening quote, as it is skipped unchecked.
  // The text comes back raw, escapes undecoded; a backslash steps over two characters, so an
  // escaped quote doesn't end it.
  std::string_view string() {
    space();
    size_t start = ++i;  // past the opening quote
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    return s.substr(start, i++ - start);
  }
  // Past one value; its text.
  std::string_view value() {
    space();
    const size_t start = i;
    if (i >= s.size()) return {};
    if (s[i] == '"') {
      string();
    } else if (s[i] == '{' || s[i] == '[') {
      // Braces and brackets share one counter, which is enough because in well-formed text they
      // close in matching order.
      int depth = 0;
      for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
          string();
          // string() stops after the closing quote and the loop adds one more. Without this step
          // back, the "]" of ["a"] would be jumped over and the depth never return to 0.
          --i;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          ++i;
          break;
        }
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
             s[i] != '\n' && s[i] != '\r' && s[i] != '\t')
        ++i;
    }
    return s.substr(start, i - start);
  }
  // The texts of an array's elements; the scanner ends past the array.
  std::vector<std::string_view> elements() {
    std::vector<std::string_view> out;
    if (!eat('[')) {
      // Something other than an array is still consumed, so the caller goes on at the following
      // comma or brace.
      value();
      return out;
    }
    // Without this check an empty array would yield one empty text.
    if (eat(']')) return out;
    do out.push_back(value());
    while (eat(','));
    eat(']');
    return out;
  }
};

// Boost.JSON keeps a number as signed, unsigned or double depending on how it is written, so 200
// and 200.0 arrive as different kinds.
double numberOrZero(const json::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return static_cast<double>(v->as_int64());
  if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  if (v->is_double()) return v->as_double();
  return 0;
}

std::string textAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::vector<aiComponent> loadAIComponents() {
  std::string_view file;
  for (const core::EmbeddedFile& f : aidata::EmbeddedFiles())
    if (f.path == "aicomponents.json") file = f.data;
  std::vector<aiComponent> out;
  auto doc = core::ParseJSON(file);
  // A missing or unreadable file gives an empty catalogue, not an error.
  if (!doc || !doc->is_array()) return out;
  for (const json::value& v : doc->as_array()) {
    aiComponent c;
    if (v.is_object()) {
      const json::object& o = v.as_object();
      c.type = textAt(o, "type");
      c.label = textAt(o, "label");
      c.group = textAt(o, "group");
      if (const json::value* sz = o.if_contains("size"); sz && sz->is_object()) {
        c.w = numberOrZero(sz->as_object().if_contains("w"));
        c.h = numberOrZero(sz->as_object().if_contains("h"));
      }
      const json::value* d = o.if_contains("defaults");
      // "{}" stands for no defaults; findComponents relies on its length of 2 to leave the
      // defaults line out.
      c.defaults = d && d->is_object() ? core::CanonicalJSON(*d) : "{}";
    }
    // An element that is no object still gets an entry. The second pass pairs texts with
    // components by position, so skipping one would shift all that follow.
    out.push_back(std::move(c));
  }
  // The raw texts of settings and bindings, entry by entry.
  scanner sc{file};
  size_t n = 0;
  if (sc.eat('[') && !sc.eat(']')) {
    do {
      if (n >= out.size()) break;
      aiComponent& c = out[n++];
      if (!sc.eat('{')) {
        sc.value();
        // In a do-while loop, continue goes to the condition, so the comma is still eaten before
        // the next entry.
        continue;
      }
      if (sc.eat('}')) continue;
      do {
        // Keys are compared as written in the file, without decoding escapes.
        const std::string_view key = sc.string();
        sc.eat(':');
        if (key == "settings")
          c.settings = sc.elements();
        else if (key == "bindings")
          c.bindings = sc.elements();
        else
          sc.value();
      } while (sc.eat(','));
      sc.eat('}');
    } while (sc.eat(','));
  }
  for (aiComponent& c : out) {
    std::string search = model::ToLower(c.type) + " " + model::ToLower(c.label) + " " +
                         model::ToLower(c.group) + " ";
    // Settings take part in the search; bindings and defaults don't. The name text holds just type
    // and label, so that findComponents can rate a match there higher.
    for (std::string_view s : c.settings) search += model::ToLower(s);
    c.search = std::move(search);
    c.name = model::ToLower(c.type + " " + c.label);
  }
  return out;
}

std::string listed(const aiComponent& c) { return c.label + " (" + c.type + ")"; }

}  // namespace

const std::vector<aiComponent>& aiComponents() {
  static std::once_flag once;
  static std::vector<aiComponent> all;
  // call_once makes simultaneous first callers wait for one load. The list isn't changed
  // afterwards, so pointers to its entries, as in the hits below, stay valid.
  std::call_once(once, [] { all = loadAIComponents(); });
  return all;
}

kel::Result<std::string> aiToolset::findComponents(const ai::ToolCall& call) {
  std::string query;
  if (auto v = core::ParseJSON(call.Input); v && v->is_object())
    query = textAt(v->as_object(), "query");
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
  // Unreadable input, a missing query and one that is no string also end here, since each leaves
  // the query empty.
  if (words.empty())
    return kel::Err::New(
        "say which component, e.g. \"xy chart\", \"data filter\" or \"date range\"");
  for (auto& w : words)
    if (w.ends_with('s')) w.pop_back();

  const std::vector<aiComponent>& all = aiComponents();
  struct hit {
    const aiComponent* c;
    int score;
  };
  std::vector<hit> hits;
  for (const aiComponent& c : all) {
    int score = 0;
    for (const auto& w : words) {
      // This has to come after the plural s is cut: "s" is then empty, and an empty word would be
      // found in every name. The count is in characters, so a single two-byte letter is skipped
      // too.
      if (model::detail::RuneCount(w) < 2) continue;
      // A word scores once, by its best place. For "xy chart", a name holding both words gets 8;
      // one with "chart" in the name and "xy" in the settings gets 5.
      if (c.name.find(w) != std::string::npos)
        score += 4;
      else if (c.search.find(w) != std::string::npos)
        score += 1;
    }
    if (score > 0) hits.push_back({&c, score});
  }
  // The stable sort keeps catalogue order among equal scores, so the same query always describes
  // the same four.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const hit& a, const hit& b) { return a.score > b.score; });

  if (hits.empty()) {
    std::string out = "No match. Every component: ";
    // The full list lets the model pick a type by name and ask again.
    for (size_t i = 0; i < all.size(); ++i) out += (i ? ", " : "") + listed(all[i]);
    return out;
  }
  std::string out;
  for (size_t i = 0; i < hits.size() && i < kDescribed; ++i) {
    const aiComponent& c = *hits[i].c;
    out += c.label + " \u2014 type " + c.type + " (" + c.group + "), default size " +
           core::FormatFloatV(c.w) + " x " + core::FormatFloatV(c.h) + "\n";
    if (c.defaults.size() > 2) out += "  defaults: " + cutText(c.defaults, kDefaultsBytes) + "\n";
    out += "  settings (props):\n";
    for (std::string_view s : c.settings) out += "   " + cutText(s, kSettingBytes) + "\n";
    if (!c.bindings.empty()) {
      out += "  bindings:\n";
      // Unlike settings, bindings are given uncut.
      for (std::string_view b : c.bindings) out += "   " + std::string(b) + "\n";
    }
  }
  if (hits.size() > kDescribed) {
    std::string also;
    for (size_t i = kDescribed; i < hits.size() && i < kDescribed + kAlsoNamed; ++i)
      also += (also.empty() ? "" : ", ") + listed(*hits[i].c);
    out += "Also matching: " + also + "\n";
  }
  out += "Put settings in props with these keys; bindings connect tags.";
  return out;
}

}  // namespace kel::api
