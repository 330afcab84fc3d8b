// Schema check: validation against the page and symbol schemas carried in the program,
// the walk over the failure tree and the rewording of each failure.
#include "internal/pages/schema.hpp"

#include <boost/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>

#include "internal/core/embed.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/platform/jsonschema/jsonschema.hpp"

namespace kel::pages {

namespace schemas {
const std::vector<core::EmbeddedFile>& EmbeddedFiles();
}

namespace json = boost::json;
namespace js = platform::jsonschema;

namespace detail {

// Keeps the registry together with the two schemas compiled from it, so whoever holds the shared
// pointer holds all three.
struct Schemas {
  js::Registry registry{"https://kelvanor.invalid/schemas/"};
  const js::Schema* page = nullptr;
  const js::Schema* symbol = nullptr;
};

// Registers both texts, then compiles both. The pointers are filled in after the last step that
// can fail, so a caller gets either a complete set or an error.
Result<std::shared_ptr<const Schemas>> LoadSchemas(std::string_view pageText,
                                                   std::string_view symbolText) {
  auto s = std::make_shared<Schemas>();
  const std::pair<std::string_view, std::string_view> files[] = {
      {"page.v1.schema.json", pageText}, {"symbol.v1.schema.json", symbolText}};
  for (const auto& [name, text] : files) {
    auto v = core::ParseJSON(text);
    if (!v) return Err::Wrap(v.err(), "{}", name);
    if (Err e = s->registry.Add(name, std::move(*v))) return e;
  }
  auto page = s->registry.Compile("page.v1.schema.json");
  if (!page) return page.err();
  auto symbol = s->registry.Compile("symbol.v1.schema.json");
  if (!symbol) return symbol.err();
  s->page = *page;
  s->symbol = *symbol;
  return std::shared_ptr<const Schemas>(std::move(s));
}

}  // namespace detail

namespace {

// Limit for one document. Once it is reached, the remaining leaves of the failure tree are not
// reported.
constexpr size_t kMaxFindings = 50;

Issue schemaFinding(std::string message) {
  Issue i;
  i.Severity = "error";
  i.Code = "SCHEMA";
  i.Message = std::move(message);
  return i;
}

// Escapes a key for use in a JSON pointer: "a/b~c" becomes "a~1b~0c". Without this a slash inside
// a key would read as another level of the path.
std::string pointerToken(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// Depth first over the leaves, in the validator's order.
void collectSchemaErrors(const std::shared_ptr<const js::Failure>& root, const js::Failure& f,
                         std::vector<Issue>& out) {
  // Checked on entry to each call, so the limit also holds in the middle of a parent's loop: the
  // remaining siblings return at once.
  if (out.size() >= kMaxFindings) return;
  // A node with children adds no finding of its own; its leaves say what went wrong.
  if (!f.children.empty()) {
    for (const js::Failure& c : f.children) collectSchemaErrors(root, c, out);
    return;
  }
  // An empty location gives "/", the document itself; the tokens "components" and "0" give
  // "/components/0".
  std::string path = "/";
  for (size_t i = 0; i < f.instance.size(); ++i) {
    if (i) path += "/";
    path += pointerToken(f.instance[i]);
  }
  Issue is = schemaFinding(path + ": " + f.Text());
  is.Path = path;
  // Carries the raw location and the leaf over to plainSchemaIssue, which replaces the message set
  // above with a sentence.
  auto si = std::make_shared<schemaIssue>();
  si->loc = f.instance;
  // Shares the tree's lifetime; points at the leaf.
  si->kind = std::shared_ptr<const js::Failure>(root, &f);
  is.Schema = std::move(si);
  out.push_back(std::move(is));
}

// True when the whole token is a decimal number that fits size_t. "12a", "-1" and a number too
// large for the type are refused, and out is then left untouched.
bool isIndex(std::string_view t, size_t* out = nullptr) {
  if (t.empty()) return false;
  size_t i = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  if (out) *out = i;
  return true;
}

struct FieldWord {
  std::string_view key, words;
};
constexpr FieldWord kFieldWords[] = {
    {"fill", "fill colour"},
    {"stroke", "line colour"},
    {"textColor", "text colour"},
    {"color", "colour"},
    {"background", "background colour"},
    {"fontSize", "font size"},
    {"bindings", "data bindings"},
    {"fontWeight", "font weight"},
    {"strokeWidth", "line width"},
    {"radius", "corner radius"},
    {"x", "X position"},
    {"y", "Y position"},
    {"w", "width"},
    {"h", "height"},
    {"rotation", "rotation"},
    {"opacity", "opacity"},
    {"name", "name"},
    {"tag", "tag"},
    {"id", "id"},
    {"type", "type"},
    {"actions", "actions"},
};

// Words for a key in a message. A key without an entry is shown as it is, in quotes, so "z" stays
// "z".
std::string fieldWords(std::string_view key) {
  for (const FieldWord& f : kFieldWords)
    if (f.key == key) return std::string(f.words);
  return "\"" + std::string(key) + "\"";
}

std::string join(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += sep;
    out += xs[i];
  }
  return out;
}

std::string groupDigits(std::string_view digits) {
  std::string out;
  size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes before a digit when the count of digits from it to the end is a multiple of
    // three: "1234567" gets them at i = 1 and i = 4 and becomes 1,234,567. The test of i prevents
    // a leading comma in "123".
    if (i && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// English number form: digits grouped by three with commas, a point before any
// fraction, every significant digit. Far-out magnitudes keep an exponent form.
std::string englishNumber(const json::value& v) {
  std::string text;
  if (v.is_int64()) {
    text = std::to_string(v.as_int64());
  } else if (v.is_uint64()) {
    text = std::to_string(v.as_uint64());
  } else {
    double d = v.to_number<double>();
    double a = std::fabs(d);
    // Zero is excluded by name, because it would otherwise fall under the lower limit and be
    // printed with an exponent.
    if (!std::isfinite(d) || a >= 1e21 || (a != 0 && a < 1e-4)) return core::FormatFloatE(d);
    text = core::FormatFloatF(d);
  }
  std::string_view s = text;
  std::string sign;
  // The sign is taken off before grouping. Counted as a digit, it would turn -123456 into
  // -,123,456.
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.remove_prefix(1);
  }
  auto dot = s.find('.');
  // Just the part before the point is grouped, so -1234567.5 becomes -1,234,567.5. Without a
  // point, substr takes the whole text.
  std::string out = sign + groupDigits(s.substr(0, dot));
  if (dot != std::string_view::npos) out += s.substr(dot);
  return out;
}

// %v: a string without quotes, a number in its shortest form, <nil> for null.
std::string plainValue(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "<nil>";
    case json::kind::bool_:
      return v.as_bool() ? "true" : "false";
    case json::kind::int64:
      return std::to_string(v.as_int64());
    case json::kind::uint64:
      return std::to_string(v.as_uint64());
    case json::kind::double_:
      return core::FormatFloatV(v.as_double());
    case json::kind::string:
      return std::string(v.as_string());
    default:
      return core::ToJSON(v);
  }
}

// Returns the end of the sentence "<subject>: the <words> ...". The parameter words is both input
// and output: for a missing or unknown key the failure lies at the enclosing object, so the names
// from the failure replace the words derived from the path.
std::string phrase(const js::Failure& f, std::string& words) {
  const std::string& k = f.keyword;
  if (k == "type") return "should be " + join(f.names, " or ") + ", not " + f.found;
  if (k == "minimum" || k == "maximum" || k == "exclusiveMinimum" || k == "exclusiveMaximum")
    return "is out of range: " + k + ": got " + englishNumber(f.value) + ", want " +
           englishNumber(f.bound);
  if (k == "maxLength") return "is too long (at most " + plainValue(f.bound) + " characters)";
  if (k == "minLength") return "is empty";
  if (k == "additionalProperties") {
    words = join(f.names, ", ");
    return "is not a setting of this component";
  }
  if (k == "required") {
    words = join(f.names, ", ");
    return "is missing";
  }
  if (k == "enum")
    return "has a value that is not one of the choices (" + plainValue(f.value) + ")";
  if (k == "maxItems" || k == "maxProperties")
    return "has too many entries (at most " + plainValue(f.bound) + ")";
  if (k == "pattern") {
    // A colour pattern is recognised by "token:" in its text. If the schema's pattern loses that
    // part, colour errors fall back to the general sentence below.
    if (f.pattern.find("token:") != std::string::npos) {
      std::string_view s = f.value.is_string() ? std::string_view(f.value.as_string()) : "";
      return core::Quote(s) + " is not a colour Kelvanor accepts: pick one from the colour list";
    }
    return "is not in a form Kelvanor accepts";
  }
  // Keywords without a sentence of their own end here.
  return "is not valid";
}

// Rewrites one finding in plain words. It follows the location through the document to find the
// deepest component on the way, which becomes the subject and the ComponentID; the tokens after it
// name the field. The path stays as it was.
void plainSchemaIssue(Issue& is, const json::value& doc) {
  // Moved out, so the finding no longer carries the location once this function returns. A finding
  // without one keeps its message.
  std::shared_ptr<const schemaIssue> si = std::move(is.Schema);
  if (!si || !si->kind) return;
  const std::vector<std::string>& tokens = si->loc;

  const json::value* cur = &doc;
  bool inComponent = false;
  std::string compID, label;
  size_t fieldStart = 0;
  for (size_t i = 0; i < tokens.size() && cur; ++i) {
    if (const json::object* o = cur->if_object()) {
      auto it = o->find(tokens[i]);
      cur = it == o->end() ? nullptr : &it->value();
    } else if (const json::array* a = cur->if_array()) {
      size_t idx = 0;
      if (!isIndex(tokens[i], &idx) || idx >= a->size()) {
        cur = nullptr;
        break;
      }
      cur = &(*a)[idx];
      // An object at an index below "components" or "children" counts as a component. Deeper ones
      // overwrite what was noted: for components/0/children/0/h the second one wins, fieldStart
      // becomes 4 and "h" is the field.
      if (i > 0 && (tokens[i - 1] == "components" || tokens[i - 1] == "children") &&
          cur->is_object()) {
        const json::object& c = cur->as_object();
        auto text = [&](std::string_view key) -> std::string {
          auto it = c.find(key);
          if (it == c.end() || !it->value().is_string()) return {};
          return std::string(it->value().as_string());
        };
        compID = text("id");
        label = text("name");
        if (label.empty()) label = text("type");
        if (label.empty()) label = compID;
        // Decided anew at each component, so a nested one without an id also clears what its
        // parent had set.
        inComponent = !compID.empty();
        fieldStart = i + 1;
      }
    } else {
      cur = nullptr;
    }
  }
  // Without a component subject the words are taken from the whole path.
  if (!inComponent) fieldStart = 0;

  std::string subject = "The page";
  if (inComponent) {
    subject = label;
    is.ComponentID = compID;
  }
  std::string words = "setting";
  // Zero when the failure lies at the component or the document itself; "setting" then stays,
  // unless phrase puts in the key names.
  size_t n = tokens.size() - fieldStart;
  if (n > 0) {
    std::string_view key = tokens.back();
    // An index says little to a reader, so popups/2 is named after "popups". The test of n keeps
    // the step back from leaving the field part of the path.
    if (isIndex(key) && n >= 2) key = tokens[tokens.size() - 2];
    words = fieldWords(key);
  }
  // Needs a statement of its own before the message is put together, because phrase may change
  // words.
  std::string p = phrase(*si->kind, words);
  is.Message = subject + ": the " + words + " " + p + ".";
}

// Loads the schemas on the first call, under call_once. A failure is kept like a success: later
// calls get the same error and nothing is loaded again.
const Result<std::shared_ptr<const detail::Schemas>>& compiledSchemas() {
  static std::once_flag once;
  static Result<std::shared_ptr<const detail::Schemas>> loaded = Err::New("not loaded");
  std::call_once(once, [] {
    std::string_view page, symbol;
    for (const core::EmbeddedFile& f : schemas::EmbeddedFiles()) {
      if (f.path == "page.v1.schema.json") page = f.data;
      if (f.path == "symbol.v1.schema.json") symbol = f.data;
    }
    loaded = detail::LoadSchemas(page, symbol);
  });
  return loaded;
}

// Collects the missing targets depth first: a component's actions, then its bindings, then its
// children. The number of findings is not limited here.
void walkDraft(const std::vector<std::optional<Component>>& list, const std::string& at,
               std::vector<Issue>& out) {
  for (size_t i = 0; i < list.size(); ++i) {
    // An empty entry is skipped but still counts in i, so the paths match the positions in the
    // document.
    if (!list[i]) continue;
    const Component& c = *list[i];
    std::string path = at + "/" + std::to_string(i);
    auto add = [&](std::string p, std::string message) {
      Issue is;
      is.Severity = "error";
      is.Code = "INCOMPLETE";
      is.ComponentID = c.ID;
      is.Path = std::move(p);
      is.Message = std::move(message);
      out.push_back(std::move(is));
    };
    for (size_t j = 0; j < c.Actions.size(); ++j) {
      const Command& cmd = c.Actions[j].Command;
      std::string_view msg;
      if (cmd.Type == "writeTag" && cmd.Tag.empty())
        msg = "Choose the tag this action writes.";
      else if (cmd.Type == "navigate" && cmd.PageID.empty())
        msg = "Choose the page this action opens.";
      else if (cmd.Type == "openPopup" && cmd.PopupID.empty())
        msg = "Choose the popup this action opens.";
      else if (cmd.Type == "setParameter" && cmd.Name.empty())
        msg = "Choose the parameter this action sets.";
      else if (cmd.Type == "openUrl" && cmd.URL.empty())
        msg = "Enter the link this action opens.";
      // The path names the action and not its command, so that DraftIssues can drop the schema
      // findings anywhere below the action.
      if (!msg.empty()) add(path + "/actions/" + std::to_string(j), std::string(msg));
    }
    for (const auto& [name, b] : c.Bindings) {
      // Escaped in the same way as the schema findings' paths; otherwise DraftIssues could not
      // match the two for a name with a slash.
      std::string p = path + "/bindings/" + pointerToken(name);
      const std::string quoted = "\u201C" + name + "\u201D";
      if ((b.Kind == "tag" || b.Kind == "map") && b.Tag.empty())
        add(p, "Choose a tag for " + quoted + ".");
      else if (b.Kind == "expr" && core::TrimSpace(b.Expr).empty())
        add(p, "Enter an expression for " + quoted + ".");
      else if (b.Kind == "param" && b.Name.empty())
        add(p, "Choose a parameter for " + quoted + ".");
    }
    walkDraft(c.Children, path + "/children", out);
  }
}

}  // namespace

namespace detail {

// Takes the load result as an argument, so a failed load becomes an ordinary finding. Problems
// that come before validation give a single finding without a path.
std::vector<Issue> Validate(const Result<std::shared_ptr<const Schemas>>& loaded,
                            std::string_view text, bool symbol) {
  if (!loaded) return {schemaFinding("Schema failed to load: " + loaded.err().Text())};
  auto doc = core::ParseJSON(text);
  if (!doc) return {schemaFinding("The document is not valid JSON.")};
  const js::Schema* schema = symbol ? (*loaded)->symbol : (*loaded)->page;
  auto res = schema->Validate(*doc);
  if (!res) return {schemaFinding(res.err().Text())};
  // A null failure means that the document passed.
  if (!*res) return {};
  // Shared from here on, because the leaves noted in the findings point into this tree.
  std::shared_ptr<const js::Failure> root(std::move(*res));
  std::vector<Issue> out;
  collectSchemaErrors(root, *root, out);
  if (out.empty()) return {schemaFinding(root->Text())};
  for (Issue& is : out) plainSchemaIssue(is, *doc);
  return out;
}

}  // namespace detail

std::vector<Issue> ValidateSchema(std::string_view text, bool symbol) {
  return detail::Validate(compiledSchemas(), text, symbol);
}

std::vector<Issue> DraftIssues(const Document& doc, const std::vector<Issue>& schemaIssues) {
  std::vector<Issue> out;
  walkDraft(doc.Components, "/components", out);
  // Fixed before schema findings are appended, so that these are compared with the incomplete ones
  // and not with each other.
  size_t incomplete = out.size();
  for (const Issue& s : schemaIssues) {
    bool covered = false;
    for (size_t i = 0; i < incomplete && !covered; ++i) {
      const std::string& p = out[i].Path;
      // Covered means the same path or one below it. The slash matters: /actions/1 covers
      // /actions/1/command but not /actions/10.
      covered = s.Path == p || (s.Path.size() > p.size() && s.Path.compare(0, p.size(), p) == 0 &&
                                s.Path[p.size()] == '/');
    }
    if (!covered) out.push_back(s);
  }
  return out;
}

}  // namespace kel::pages
