// The API actions: the operations catalogue and find_actions, do_action with its path
// rules, and the person's approval question shared with the builder tools.
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/api/assistant/aiactions.hpp"
#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/inner.hpp"
#include "internal/core/embed.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/pattern.hpp"
#include "internal/store/db.hpp"

namespace kel::api::aidata {
// The embedded files, among which aiAPIDocument looks for openapi.yaml.
const std::vector<core::EmbeddedFile>& EmbeddedFiles();
}

namespace kel::api {

namespace json = boost::json;

namespace {

// The most operations one find_actions answer lists; the lower scores fall away.
constexpr size_t kHits = 8;
constexpr size_t kDescBytes = 300;
// Limits the body outline of a single operation, so one large schema cannot fill the answer.
constexpr size_t kBriefBytes = 1500;
constexpr size_t kActionAnswerBytes = 12000;
// Limits the body shown with the approval question only; the call itself sends the body uncut.
constexpr size_t kCardBodyBytes = 20000;
// toJSON calls itself once per nesting level, and this bounds it: a node deeper than 64 levels
// reads as null.
constexpr int kYAMLDepth = 64;

using core::Pattern;

// The path rules, matched against the bare path (no /api/v1, query or fragment).
struct pathRules {
  // For the person only, and the routes that answer files: files never go to the model.
  std::vector<std::unique_ptr<Pattern>> blocked;
  // Paths where a POST, PUT or PATCH needs the person's yes. DELETE needs it on every path and
  // does not depend on this list.
  std::vector<std::unique_ptr<Pattern>> approval;
  // The part of the approval paths that auto-approve may let through without a question. doAction
  // consults it only after needsApproval has said yes, so a path listed here alone has no effect.
  std::vector<std::unique_ptr<Pattern>> autoAllowed;
  // Calls that reach a machine or write to a connected database. They are tied to the CanWrite
  // setting, apart from the question of approval.
  Pattern machineWrite{
      "^/(admin/(test-write|simulator/machines/[^/]+/control)|sql/connections/[^/]+/write|app/"
      "recipes/[^/]+/load)"};
  // The ending (/|$) makes the name a whole segment: "/admin/tags" and "/admin/tags/5" match,
  // "/admin/tagset" does not.
  Pattern building{"^/admin/(pages|symbols|navigation|machines|simulator|tags|data-tables)(/|$)"};
  // Captures the page number, 12 in "/admin/pages/12/publish". A segment that is not all digits
  // gives no match.
  Pattern changedScreen{"^/admin/pages/(\\d+)(/|$)"};

  pathRules() {
    // These are checked before approval and cannot be approved. "/admin/backups/3/file" is blocked
    // here, while "/admin/backups/3" falls under the approval list. The last pattern catches file
    // routes by their ending wherever they are.
    for (const char* p : {
             "^/(auth|setup|ai|ext)(/|$)",
             "^/metrics",
             "^/admin/ai(/|$)",
             "^/admin/backups/[^/]+/file$",
             "^/admin/diagnostics(/|$)",
             "^/admin/export$",
             "^/admin/reports/runs/[^/]+/file$",
             "^/app/export-jobs/[^/]+/download$",
             "^/report-dashboards/[^/]+/pdf$",
             "^/admin/tags/csv/export$",
             "\\.(csv|pdf)$",
         })
      blocked.push_back(std::make_unique<Pattern>(p));
    // Reaches whole areas or single steps, depending on the pattern. Any change below
    // "/admin/users" asks, whereas a PUT to "/admin/pages/4" matches nothing here and
    // "/admin/pages/4/publish" does.
    for (const char* p : {
             "^/admin/(users|api-keys|remote-access|support|directory|settings|redundancy|update|"
             "backups|import|system|integrations)(/|$)",
             "^/admin/pages/[^/]+/(publish|unpublish|rollback)",
             "^/admin/symbols/[^/]+/(publish|republish-usages)",
             "^/admin/machines/[^/]+/(enable|disable)",
             "^/admin/(test-write|tag-replace|simulator/machines/[^/]+/control)",
             "^/admin/data-tables/[^/]+/columns/",
             "^/admin/data-tables/[^/]+/clear$",
             "^/sql/connections/[^/]+/write",
             "^/app/recipes/[^/]+/(load|versions/[^/]+/restore)",
             "^/admin/alarm-audio",
             "^/admin/machines(/[^/]+(/config)?)?$",
             "^/admin/pages/[^/]+/grants",
             "^/admin/tags/(csv/import|import-file)",
             "^/admin/(sql-connections|notifications)(/|$)",
             "^/report-dashboards/[^/]+/email",
         })
      approval.push_back(std::make_unique<Pattern>(p));
    // Narrower than the list above on purpose of its patterns: publishing a page may pass on
    // auto-approve, but a page rollback or a change to users or settings still asks.
    for (const char* p : {
             "^/admin/pages/[^/]+/(publish|unpublish|grants)$",
             "^/admin/symbols/[^/]+/(publish|republish-usages)$",
             "^/admin/machines(/[^/]+(/config|/enable|/disable)?)?$",
             "^/admin/tags/(csv/import|import-file)$",
             "^/admin/data-tables/[^/]+/columns/",
         })
      autoAllowed.push_back(std::make_unique<Pattern>(p));
  }
};

// A function-local static is built once, at first use and also under concurrent calls, so the
// patterns are not set up again for each check.
const pathRules& rules() {
  static const pathRules r;
  return r;
}

bool anyMatch(const std::vector<std::unique_ptr<Pattern>>& ps, std::string_view s) {
  return std::any_of(ps.begin(), ps.end(), [&](const auto& p) { return p->Matches(s); });
}

// GET and DELETE are missing because both callers deal with them before they get here.
bool changes(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// A gap is only noted when white space is seen and written when the next character arrives, so
// leading and trailing space disappear: "  a \n b " gives "a b".
std::string oneSpaced(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// A YAML node as JSON: quoted scalars stay text, plain ones read as null, booleans and
// numbers where they look like one.
json::value toJSON(const YAML::Node& n, int depth) {
  if (depth > kYAMLDepth) return nullptr;
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json::object o;
      for (const auto& kv : n) {
        // A JSON key has to be text, so a mapping or list used as a key is dropped. Scalar keys
        // are taken as written, and a response code such as 200 becomes "200".
        if (!kv.first.IsScalar()) continue;
        o[kv.first.Scalar()] = toJSON(kv.second, depth + 1);
      }
      return o;
    }
    case YAML::NodeType::Sequence: {
      json::array a;
      for (const auto& e : n) a.push_back(toJSON(e, depth + 1));
      return a;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // yaml-cpp tags a quoted scalar with "!", so '7' stays text where a plain 7 goes on to
      // become a number.
      if (n.Tag() == "!") return json::string(s);
      if (s == "null" || s == "~" || s.empty()) return nullptr;
      if (s == "true") return true;
      if (s == "false") return false;
      // Only text starting with a digit or a minus is tried as a number. "10" becomes an integer;
      // "1.5" stops strtoll at the point and is read by strtod; "2024-01-01" satisfies neither and
      // stays text.
      if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-')) {
        char* end = nullptr;
        // strtoll reports overflow through errno and does not clear it on success, hence the
        // reset. An integer too large for 64 bits falls through to the double.
        errno = 0;
        long long i = std::strtoll(s.c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0') return static_cast<int64_t>(i);
        double d = std::strtod(s.c_str(), &end);
        if (end && *end == '\0') return d;
      }
      return json::string(s);
    }
    default:
      return nullptr;
  }
}

// A missing key and a value that is not a string both read as "".
std::string text(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// What the assistant works with from the API document: the operations that are not blocked, and
// the named schemas that schemaBrief looks up.
struct apiCatalogue {
  std::vector<apiOp> ops;
  json::object schemas;
};

// Reads the document; every operation, blocked or not, unsorted.
bool readDocument(std::string_view yaml, std::vector<apiOp>& ops, json::object* schemas) {
  json::value doc;
  // Converting the nodes happens inside the try as well, so a yaml-cpp exception from either step
  // ends as a plain false.
  try {
    doc = toJSON(YAML::Load(std::string(yaml)), 0);
  } catch (const YAML::Exception&) {
    return false;
  }
  if (!doc.is_object()) return false;
  const json::object& root = doc.as_object();
  // schemas may be null, as in aiReadAPIDocument, which wants only the operations.
  if (schemas) {
    if (const json::value* c = root.if_contains("components"); c && c->is_object())
      if (const json::value* s = c->as_object().if_contains("schemas"); s && s->is_object())
        *schemas = s->as_object();
  }
  const json::value* paths = root.if_contains("paths");
  if (!paths || !paths->is_object()) return false;
  for (const auto& [path, item] : paths->as_object()) {
    if (!item.is_object()) continue;
    for (const auto& [key, opv] : item.as_object()) {
      std::string m(key);
      for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // A path item can also hold keys that are not methods, such as shared parameters; those are
      // passed over here.
      if (m != "GET" && m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") continue;
      if (!opv.is_object()) continue;
      const json::object& op = opv.as_object();
      apiOp a;
      a.Method = m;
      a.Path = std::string(path);
      a.Summary = text(op, "summary");
      a.Description = text(op, "description");
      if (const json::value* t = op.if_contains("tags");
          t && t->is_array() && !t->as_array().empty()) {
        const json::value& first = t->as_array().front();
        // Only the first tag is kept; it is used as extra search text in findActions.
        a.Tag = first.is_string() ? std::string(first.as_string()) : core::ToJSON(first);
      }
      if (const json::value* ps = op.if_contains("parameters"); ps && ps->is_array()) {
        for (const json::value& p : ps->as_array()) {
          if (!p.is_object()) continue;
          const json::value* name = p.as_object().if_contains("name");
          // An entry without its own name, such as a bare $ref, is left out. The others read like
          // "id (path)".
          if (!name || !name->is_string()) continue;
          a.Params.push_back(std::string(name->as_string()) + " (" + text(p.as_object(), "in") +
                             ")");
        }
      }
      if (const json::value* rb = op.if_contains("requestBody"); rb && rb->is_object()) {
        const json::object& b = rb->as_object();
        // A request body given by $ref is not followed, so such an operation lists no body.
        // Otherwise the first media type supplies the schema.
        const json::value* content = b.contains("$ref") ? nullptr : b.if_contains("content");
        if (content && content->is_object() && !content->as_object().empty()) {
          const json::value& media = content->as_object().begin()->value();
          if (media.is_object())
            if (const json::value* sch = media.as_object().if_contains("schema")) a.Body = *sch;
        }
      }
      ops.push_back(std::move(a));
    }
  }
  return true;
}

// Reads the document on the first call, with call_once making concurrent first callers wait for
// the result. If the document cannot be read, the operation list stays empty and findActions finds
// no match.
const apiCatalogue& loadAPIOps() {
  static apiCatalogue c;
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<apiOp> all;
    if (!readDocument(aiAPIDocument(), all, &c.schemas)) return;
    for (auto& op : all)
      if (!actionBlocked(op.Path)) c.ops.push_back(std::move(op));
    std::sort(c.ops.begin(), c.ops.end(), [](const apiOp& a, const apiOp& b) {
      // Sorted by path and then by method, which gives a fixed order that the stable sort in
      // findActions keeps among equal scores.
      return a.Path != b.Path ? a.Path < b.Path : a.Method < b.Method;
    });
  });
  return c;
}

// The path as it will be routed: no /api/v1, one leading slash, no fragment.
std::string fullPath(std::string_view p) {
  // Accepts the forms a model may write: "/api/v1/admin/pages", "admin/pages" and "//admin/pages"
  // all become "/admin/pages". An empty path becomes "/". The query stays, and doAction cuts it
  // off for the rules.
  std::string s = trimmed(p);
  std::string_view v = s;
  if (v.starts_with("/api/v1")) v.remove_prefix(7);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  std::string out = "/" + std::string(v);
  if (size_t h = out.find('#'); h != std::string::npos) out.resize(h);
  return out;
}

// Whether the gates see exactly the path the router routes: the router works on the
// percent-decoded path, so escapes, backslashes, empty and dot segments are refused.
bool isPlainPath(std::string_view bare) {
  for (char c : bare) {
    // The comparison uses the unsigned value, because a plain char may be signed and every byte
    // above 0x7f would then look like a control character.
    const auto u = static_cast<unsigned char>(c);
    if (c == '%' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  if (bare.find("//") != std::string_view::npos) return false;
  // Starts behind the leading slash that fullPath guarantees. Each segment is compared whole, so
  // "/a/.." is refused here, while "/a..b" passes and is caught by the separate ".." check in
  // doAction.
  size_t start = 1;
  while (start <= bare.size()) {
    size_t sl = bare.find('/', start);
    if (sl == std::string_view::npos) sl = bare.size();
    std::string_view seg = bare.substr(start, sl - start);
    if (seg == "." || seg == "..") return false;
    start = sl + 1;
  }
  return true;
}

// Whether an answer may go to the model as text.
bool textAnswer(const Headers& h) {
  // An attachment is a file whatever its type says, so this comes before the type is looked at.
  if (lower(h.Get("Content-Disposition")).find("attachment") != std::string::npos) return false;
  std::string ct = lower(trimmed(h.Get("Content-Type")));
  // Parameters are cut off first: "application/json; charset=utf-8" counts as JSON. An answer
  // without a type is accepted, and so is one such as "application/problem+json".
  if (size_t semi = ct.find(';'); semi != std::string::npos) ct = trimmed(ct.substr(0, semi));
  return ct.empty() || ct == "application/json" || ct == "text/plain" ||
         (ct.starts_with("application/") && ct.ends_with("+json"));
}

}  // namespace

// Gives an empty view when the file is not embedded; readDocument then finds no object in it and
// returns false.
std::string_view aiAPIDocument() {
  for (const core::EmbeddedFile& f : aidata::EmbeddedFiles())
    if (f.path == "openapi.yaml") return f.data;
  return {};
}

// Unlike aiAPIOps this keeps the blocked operations, and it reads the given text anew on each
// call. Text that cannot be read gives an empty list.
std::vector<apiOp> aiReadAPIDocument(std::string_view yaml) {
  std::vector<apiOp> ops;
  readDocument(yaml, ops, nullptr);
  return ops;
}

const std::vector<apiOp>& aiAPIOps() { return loadAPIOps().ops; }

bool actionBlocked(std::string_view path) { return anyMatch(rules().blocked, path); }

// Expects the method in upper case and the bare path without its query, since several patterns end
// in $. doAction prepares both before it calls.
bool needsApproval(std::string_view method, std::string_view path) {
  if (method == "GET") return false;
  if (method == "DELETE") return true;
  return changes(method) && anyMatch(rules().approval, path);
}

// A DELETE is never let through on auto-approve, so together with needsApproval it always leads to
// a question.
bool autoAllowed(std::string_view method, std::string_view path) {
  if (method == "GET") return true;
  if (method == "DELETE") return false;
  return changes(method) && anyMatch(rules().autoAllowed, path);
}

// Reduces a schema to what is needed to write a body. depth grows with each nesting level and each
// followed $ref, and references are replaced by their content only up to depth 2. This also ends
// schemas that refer to themselves: a reference found at depth 3 gives just its name, such as
// "Tag".
json::value schemaBrief(const json::value& v, int depth) {
  if (!v.is_object()) return v;
  const json::object& o = v.as_object();
  if (const json::value* ref = o.if_contains("$ref"); ref && ref->is_string()) {
    std::string_view r = ref->as_string();
    std::string_view name = r.substr(r.rfind('/') == std::string_view::npos ? 0 : r.rfind('/') + 1);
    if (depth <= 2 && r.starts_with("#/components/schemas/")) {
      const json::object& named = loadAPIOps().schemas;
      const json::value* s = named.if_contains(name);
      // A reference to a schema the document does not define becomes null.
      return s ? schemaBrief(*s, depth + 1) : json::value(nullptr);
    }
    return json::string(name);
  }
  json::object out;
  // Keys outside this list, such as examples, are dropped to keep the outline short. Nested
  // schemas are handled separately below because they need the same reduction.
  for (std::string_view k :
       {"type", "enum", "format", "default", "minimum", "maximum", "required", "description"})
    if (const json::value* x = o.if_contains(k)) out[k] = *x;
  for (std::string_view k : {"items", "additionalProperties"})
    if (const json::value* x = o.if_contains(k)) out[k] = schemaBrief(*x, depth + 1);
  if (const json::value* p = o.if_contains("properties")) {
    json::object props;
    if (p->is_object())
      for (const auto& [name, s] : p->as_object()) props[name] = schemaBrief(s, depth + 1);
    out["properties"] = std::move(props);
  }
  return out;
}

// Scores each operation by the words of the query and describes the best ones as text. Input that
// does not parse counts as an empty query and gets the hint below.
kel::Result<std::string> aiToolset::findActions(const ai::ToolCall& call) {
  std::string query;
  auto v = core::ParseJSON(call.Input);
  if (v && v->is_object()) query = text(v->as_object(), "query");
  const std::vector<apiOp>& ops = loadAPIOps().ops;
  std::vector<std::string> words;
  {
    const std::string q = lower(query);
    size_t i = 0;
    while (i < q.size()) {
      while (i < q.size() && std::isspace(static_cast<unsigned char>(q[i]))) ++i;
      size_t j = i;
      while (j < q.size() && !std::isspace(static_cast<unsigned char>(q[j]))) ++j;
      if (j > i) words.push_back(q.substr(i, j - i));
      i = j;
    }
  }
  if (words.empty())
    return kel::Err::New("say what you want to do, e.g. \"alarm definitions\" or \"publish page\"");
  for (auto& w : words)
    if (!w.empty() && w.back() == 's') w.pop_back();
  struct hit {
    const apiOp* op;
    int score;
  };
  std::vector<hit> hits;
  for (const apiOp& op : ops) {
    const std::string path = lower(op.Path);
    const std::string hay =
        lower(op.Method + " " + op.Path + " " + op.Summary + " " + op.Description + " " + op.Tag);
    int score = 0;
    for (const auto& w : words) {
      // Measured after the "s" is gone, so "ids" becomes "id" and is ignored. Such short pieces
      // would match nearly everywhere.
      if (w.size() < 3) continue;
      // A word counts once per operation, 3 for the path or else 1 for the other text. "publish
      // page" gives "/admin/pages/{id}/publish" 6 points.
      if (path.find(w) != std::string::npos)
        score += 3;
      else if (hay.find(w) != std::string::npos)
        score += 1;
    }
    if (score > 0) hits.push_back({&op, score});
  }
  // Stable, so operations with the same score stay in path order and the same query gives the same
  // answer.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const hit& a, const hit& b) { return a.score > b.score; });
  if (hits.empty())
    return std::string(
        "No matching action. Try other words (the thing: alarms, machines, users, recipes, "
        "reports, pages, navigation, settings…).");
  std::string out;
  for (size_t i = 0; i < hits.size() && i < kHits; ++i) {
    const apiOp& op = *hits[i].op;
    out += op.Method + " " + op.Path;
    if (!op.Summary.empty()) out += " — " + op.Summary;
    // Uses the same rule as doAction, but does not look at auto-approve, which may still let the
    // call through without a question.
    if (needsApproval(op.Method, op.Path)) out += " [asks the person first]";
    out += "\n";
    if (!op.Description.empty())
      out += "  " + cutText(oneSpaced(op.Description), kDescBytes) + "\n";
    if (!op.Params.empty()) {
      std::string ps;
      for (const auto& p : op.Params) ps += (ps.empty() ? "" : ", ") + p;
      out += "  parameters: " + ps + "\n";
    }
    if (op.Body)
      out +=
          "  body: " + cutText(core::CanonicalJSON(schemaBrief(*op.Body, 0)), kBriefBytes) + "\n";
  }
  out +=
      "Read the current state with GET first, then send the full object back with your change "
      "(PUT replaces).";
  return out;
}

kel::Result<std::string> aiToolset::doAction(const core::Context& ctx, const Request& r,
                                             aiConversation& conv, const ai::Emit& emit,
                                             const ai::ToolCall& call) {
  // 1. The input.
  const auto bad = [] { return kel::Err::New("the tool input is not valid"); };
  auto v = core::ParseJSON(call.Input);
  if (!v || !v->is_object()) return bad();
  const json::object& in = v->as_object();
  // A missing or null field passes and later reads as ""; any other type is refused here, because
  // text() would silently turn it into "" as well.
  for (std::string_view k : {"method", "path", "reason"})
    if (const json::value* x = in.if_contains(k); x && !x->is_string() && !x->is_null())
      return bad();
  // No value means that no body is sent; a null body is treated the same way.
  std::optional<std::string> body;
  if (const json::value* b = in.if_contains("body"); b && !b->is_null()) body = core::ToJSON(*b);
  // 2. The method and the paths.
  std::string method = trimmed(text(in, "method"));
  // The gates compare methods in upper case, so "post" has to be raised before any of them runs.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string full = fullPath(text(in, "path"));
  // bare is what the rules and the audit see. full keeps the query and is what the person is shown
  // and the server gets.
  const std::string bare = full.substr(0, full.find('?'));
  // 3.-6. The gates, on exactly the path the router will route.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" &&
      method != "DELETE")
    return kel::Err::New("method must be GET, POST, PUT, PATCH or DELETE");
  // Has to come before the pattern checks, since those read the literal text and only mean
  // something once it equals the routed path.
  if (!isPlainPath(bare))
    return kel::Err::New("write the path plainly, without %-escapes, \"//\" or dot segments");
  if (bare.find("..") != std::string::npos || actionBlocked(bare))
    return kel::Err::New(fmt::format(
        "{} is not available to the assistant (sign-in, setup and assistant settings are for "
        "the person only)",
        bare));
  const pathRules& pr = rules();
  // Applies whatever the method is, unlike the building rule below, which leaves GET open so the
  // assistant can still read screens and equipment.
  if (!st.CanWrite && pr.machineWrite.Matches(bare))
    return kel::Err::New(
        "changes to machines are switched off for the assistant in Settings → Kelvanor AI");
  if (method != "GET" && !st.CanBuild && pr.building.Matches(bare))
    return kel::Err::New(
        "building and changing screens, equipment and the menu is switched off for the "
        "assistant in Settings → Kelvanor AI");
  // 7. The person's approval.
  const User& u = currentUser(r);
  bool autoApproved = false;
  if (needsApproval(method, bare)) {
    // Both are needed: the setting for this run, and a path on the shorter list. Otherwise the
    // person is asked although auto-approve is on.
    if (autoApprove && autoAllowed(method, bare)) {
      autoApproved = true;
    } else {
      const std::string reason = trimmed(text(in, "reason"));
      std::string data;
      core::JsonWriter j(data);
      // The model's own reason is the question, with the method and the full path beside it so the
      // person can see what would really be sent.
      j.BeginObject().Field("action", reason).Field("method", method).Field("path", full);
      if (body) j.Field("body", cutText(*body, kCardBodyBytes, "…"));
      j.EndObject();
      auto yes = ask(ctx, conv, emit, reason, data, call);
      if (!yes) return yes.err();
      if (!*yes) {
        // Without a database there is no audit record. WithoutCancel lets the record be written
        // even when the request is cancelled, and a failed write is logged without changing the
        // answer.
        if (store::Pool* db = s->db())
          if (kel::Err e = ai::AuditActionDeclined(core::WithoutCancel(ctx), *db, aiActor(u),
                                                   method, bare, s->clock()))
            s->server().log().Warn("audit ai action", {{"err", e}});
        return std::string(kDeclined);
      }
    }
  }
  // 8. The call as the person.
  InnerAnswer ans = inner(s->server(), ctx, r, method, "/api/v1" + full, nullptr,
                          method == "GET" ? std::optional<std::string>() : body);
  // 9.-10. The screen it changed, and the audit.
  std::vector<std::string_view> screen;
  // Only a successful change to a numbered page is marked as touched. A DELETE is left out,
  // because there is no page to come back to.
  if (method != "GET" && method != "DELETE" && ans.status < 300 &&
      pr.changedScreen.Match(bare, &screen)) {
    try {
      // Group 1 holds only digits, so stoll can fail here only for a number beyond its range.
      touch(std::stoll(std::string(screen[1])));
    } catch (const std::exception&) {
      // a number too large for an id names no page
    }
  }
  // Every call other than GET that was carried out is recorded, failed ones too, with its status
  // and whether auto-approve let it pass. This stands before the error return below, which would
  // otherwise skip it.
  if (method != "GET") {
    if (store::Pool* db = s->db())
      if (kel::Err e = ai::AuditAction(core::WithoutCancel(ctx), *db, aiActor(u), method, bare,
                                       ans.status, autoApproved, s->clock()))
        s->server().log().Warn("audit ai action", {{"err", e}});
  }
  // 11.-12. The answer.
  if (ans.status >= 300)
    return kel::Err::New(
        fmt::format("Kelvanor answered {}: {}", ans.status, apiErrDetail(ans.status, ans.body)));
  // Sent only after success, so that a failed change causes no refresh.
  if (method != "GET") emit(ai::Event{.Type = "refresh", .Summary = bare});
  // Checked after the audit and the refresh, so an action that answers with a file is still
  // recorded while its content is withheld from the model.
  if (!textAnswer(ans.header))
    return std::string(
        "That action gives a file; the person can download it from its page in Kelvanor.");
  // An empty body would tell the model nothing, so the status is given instead.
  if (ans.body.empty()) return fmt::format("Done ({}).", ans.status);
  return cutText(ans.body, kActionAnswerBytes);
}

// find_actions only reads the catalogue and needs nothing but the call, while do_action also gets
// the conversation and the emitter for its question and its refresh event.
void Assistant::addActionTools() {
  AddTool("find_actions",
          [](aiToolset& t, const core::Context&, const Request&, aiConversation&, const ai::Emit&,
             const ai::ToolCall& call) { return toolResult(t.findActions(call)); });
  AddTool("do_action", [](aiToolset& t, const core::Context& ctx, const Request& r,
                          aiConversation& conv, const ai::Emit& emit, const ai::ToolCall& call) {
    return toolResult(t.doAction(ctx, r, conv, emit, call));
  });
}

}  // namespace kel::api
