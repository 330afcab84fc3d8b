// project.json written and read. Written compact with the system's writer, then
// indented; read through the DOM with every record's reader, unknown keys ignored.
#include "internal/pages/project.hpp"

#include <boost/json.hpp>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/json.hpp"
#include "internal/model/jsonread.hpp"

namespace kel::pages {

namespace {

namespace json = boost::json;

// Turns a Project into indented JSON and an archive's bytes back into a Project. Writing goes
// through one compact JsonWriter pass, and indentJSON then lays out the finished text, embedded
// documents included. Reading runs in stages, each needing the one before: the archive is
// unpacked, project.json parsed, the tree decoded, and the format checked last. One reader object
// is shared by all the decoding callbacks, so a wrong value anywhere, however deeply nested, fails
// the whole file. Tables name their tags by machine and tag, and numeric tag ids are dropped in
// both directions.
void writeRef(core::JsonWriter& w, const ProjectTagRef& r) {
  w.Field("machine", r.Machine).Field("tag", r.Tag);
}

// Works on a copy of the options, so that the three tag ids can be cleared without touching the
// caller's table. The tags themselves travel as the named references written after the options.
void writeTable(core::JsonWriter& w, const ProjectDataTable& t) {
  model::LogOptions o = t.Options;
  o.FastTagID.reset();
  o.TriggerTagID.reset();
  o.InterlockTagID.reset();
  w.BeginObject()
      .Field("name", t.Name)
      .Field("description", t.Description)
      .Field("logMode", t.LogMode)
      .Field("intervalMs", t.IntervalMs)
      .Field("retentionDays", t.RetentionDays)
      .Field("rollupRetentionDays", t.RollupRetentionDays)
      .Field("enabled", t.Enabled)
      .Key("options");
  model::WriteJSON(w, o);
  // A missing reference writes no key at all, which reader::ref turns back into nullopt.
  auto ref = [&](std::string_view key, const std::optional<ProjectTagRef>& r) {
    if (!r) return;
    w.Key(key).BeginObject();
    writeRef(w, *r);
    w.EndObject();
  };
  ref("fastTag", t.FastTag);
  ref("triggerTag", t.TriggerTag);
  ref("interlockTag", t.InterlockTag);
  w.Key("columns").BeginArray();
  for (const ProjectColumn& c : t.Columns) {
    w.BeginObject();
    writeRef(w, c.Ref);
    w.Field("columnName", c.ColumnName);
    // Leaving out 0 loses nothing, since a column read without the key keeps its default of 0.
    if (c.IntervalMs != 0) w.Field("intervalMs", c.IntervalMs);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

// Field readers that remember the first value of a wrong kind.
struct reader {
  // Goes from true to false and is not set back. Decoding carries on after a bad value, and
  // decodeProject looks at the flag once at its end, so a callback added there needs no error path
  // of its own.
  bool ok = true;
  // A missing key and an explicit null both give nullptr. The callers then leave their target as
  // it was, so the defaults of the Project structs stand in for absent values.
  const json::value* get(const json::object& o, std::string_view k) {
    auto it = o.find(k);
    return it == o.end() || it->value().is_null() ? nullptr : &it->value();
  }
  void str(const json::object& o, std::string_view k, std::string& out) {
    if (const json::value* v = get(o, k)) {
      if (const json::string* s = v->if_string())
        out.assign(s->data(), s->size());
      else
        ok = false;
    }
  }
  // Boost.JSON holds integers as signed or unsigned, so both are accepted as long as the value
  // fits int64_t. 9223372036854775808 is one too large and clears ok, as does a number held as a
  // double, such as 1.5.
  void integer(const json::object& o, std::string_view k, int64_t& out) {
    if (const json::value* v = get(o, k)) {
      if (v->is_int64())
        out = v->get_int64();
      else if (v->is_uint64() && v->get_uint64() <= INT64_MAX)
        out = static_cast<int64_t>(v->get_uint64());
      else
        ok = false;
    }
  }
  void boolean(const json::object& o, std::string_view k, bool& out) {
    if (const json::value* v = get(o, k)) {
      if (v->is_bool())
        out = v->get_bool();
      else
        ok = false;
    }
  }
  // A document: any JSON value, kept as its text.
  void doc(const json::object& o, std::string_view k, std::string& out) {
    // The value is printed again from the tree, so blanks in the file are not kept. A null is
    // skipped by get, so for the optional overload "published": null means the same as no key.
    if (const json::value* v = get(o, k)) out = core::ToJSON(*v);
  }
  void doc(const json::object& o, std::string_view k, std::optional<std::string>& out) {
    if (const json::value* v = get(o, k)) out = core::ToJSON(*v);
  }
  // Calls each with the element twice, as an object for the field readers and as a plain value for
  // model::FromJSON. An absent list is simply empty. The walk stops at the first element that is
  // not an object; elements before it have already been handed over, which does no harm because ok
  // is then false and the project is thrown away.
  template <class F>
  void list(const json::object& o, std::string_view k, F each) {
    const json::value* v = get(o, k);
    if (!v) return;
    const json::array* a = v->if_array();
    if (!a) {
      ok = false;
      return;
    }
    for (const json::value& e : *a) {
      const json::object* eo = e.if_object();
      if (!eo) {
        ok = false;
        return;
      }
      each(*eo, e);
    }
  }
  // An object without "machine" or "tag" still yields a reference, with empty strings. Only an
  // absent key, null or a value of another kind gives nullopt, and the last of these also clears
  // ok.
  std::optional<ProjectTagRef> ref(const json::object& o, std::string_view k) {
    const json::value* v = get(o, k);
    if (!v) return std::nullopt;
    const json::object* ro = v->if_object();
    if (!ro) {
      ok = false;
      return std::nullopt;
    }
    ProjectTagRef r;
    str(*ro, "machine", r.Machine);
    str(*ro, "tag", r.Tag);
    return r;
  }
};

// The callbacks fill p through references while rd collects failures, so p may be half filled
// until the check at the end. A file without "format" leaves it at 0, which ReadProject then
// refuses.
Result<Project> decodeProject(const json::value& root) {
  const json::object* o = root.if_object();
  if (!o) return kel::Err::New("not an object");
  reader rd;
  Project p;
  rd.integer(*o, "format", p.Format);
  rd.str(*o, "exportedAt", p.ExportedAt);
  rd.str(*o, "appVersion", p.AppVersion);
  rd.str(*o, "site", p.Site);
  rd.list(*o, "pages", [&](const json::object& e, const json::value&) {
    ProjectPage pg;
    rd.str(e, "publicId", pg.PublicID);
    rd.str(e, "name", pg.Name);
    rd.str(e, "slug", pg.Slug);
    rd.str(e, "kind", pg.Kind);
    rd.str(e, "icon", pg.Icon);
    rd.doc(e, "draft", pg.Draft);
    rd.doc(e, "published", pg.Published);
    p.Pages.push_back(std::move(pg));
  });
  rd.list(*o, "symbols", [&](const json::object& e, const json::value&) {
    ProjectSymbol s;
    rd.str(e, "publicId", s.PublicID);
    rd.str(e, "name", s.Name);
    rd.str(e, "category", s.Category);
    rd.boolean(e, "builtIn", s.BuiltIn);
    rd.doc(e, "draft", s.Draft);
    rd.doc(e, "current", s.Current);
    p.Symbols.push_back(std::move(s));
  });
  // Kept as text like the page documents, but it must be a list. When the key is absent, the
  // default "[]" stays.
  if (const json::value* nav = rd.get(*o, "navigation")) {
    if (nav->is_array())
      p.Navigation = core::ToJSON(*nav);
    else
      rd.ok = false;
  }
  rd.list(*o, "assets", [&](const json::object& e, const json::value&) {
    ProjectAsset a;
    rd.str(e, "publicId", a.PublicID);
    rd.str(e, "filename", a.Filename);
    rd.str(e, "mime", a.Mime);
    rd.str(e, "file", a.File);
    p.Assets.push_back(std::move(a));
  });
  // Machines and lines are decoded by the model's own reader, so its errors have to be carried
  // over into rd.ok by hand.
  rd.list(*o, "machines", [&](const json::object&, const json::value& v) {
    Result<model::Machine> m = model::FromJSON<model::Machine>(v);
    if (!m)
      rd.ok = false;
    else
      p.Machines.push_back(std::move(*m));
  });
  rd.list(*o, "lines", [&](const json::object&, const json::value& v) {
    Result<model::Line> l = model::FromJSON<model::Line>(v);
    if (!l)
      rd.ok = false;
    else
      p.Lines.push_back(std::move(*l));
  });
  rd.list(*o, "dataTables", [&](const json::object& e, const json::value&) {
    ProjectDataTable t;
    rd.str(e, "name", t.Name);
    rd.str(e, "description", t.Description);
    rd.str(e, "logMode", t.LogMode);
    rd.integer(e, "intervalMs", t.IntervalMs);
    rd.integer(e, "retentionDays", t.RetentionDays);
    rd.integer(e, "rollupRetentionDays", t.RollupRetentionDays);
    rd.boolean(e, "enabled", t.Enabled);
    // Has to run before the three resets below; decoded after them, the ids in the file would
    // survive in the options.
    if (const json::value* ov = rd.get(e, "options")) {
      Result<model::LogOptions> opts = model::FromJSON<model::LogOptions>(*ov);
      if (!opts)
        rd.ok = false;
      else
        t.Options = std::move(*opts);
    }
    // Tag ids of another server mean nothing here.
    t.Options.FastTagID.reset();
    t.Options.TriggerTagID.reset();
    t.Options.InterlockTagID.reset();
    t.FastTag = rd.ref(e, "fastTag");
    t.TriggerTag = rd.ref(e, "triggerTag");
    t.InterlockTag = rd.ref(e, "interlockTag");
    // The machine and tag of a column sit directly beside columnName, as writeTable puts them, so
    // they are read with str and not with ref.
    rd.list(e, "columns", [&](const json::object& c, const json::value&) {
      ProjectColumn col;
      rd.str(c, "machine", col.Ref.Machine);
      rd.str(c, "tag", col.Ref.Tag);
      rd.str(c, "columnName", col.ColumnName);
      rd.integer(c, "intervalMs", col.IntervalMs);
      t.Columns.push_back(std::move(col));
    });
    p.DataTables.push_back(std::move(t));
  });
  // The one place where ok is read; without it, a file with wrong values would come back as a
  // project with defaults in their place.
  if (!rd.ok) return kel::Err::New("a value of the wrong kind");
  return p;
}

void escapeInto(std::string& out, char c) {
  switch (c) {
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    default:
      out += c;
  }
}

}  // namespace

// One pass over the text without parsing it: strings are copied through, and outside them the
// punctuation alone decides the line breaks. {"a":[1,2]} becomes "{", then "a": [ at two spaces,
// 1, and 2 at four, "]" at two and "}" at none. Because nothing is converted, long numbers keep
// all their digits.
std::string indentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      out += c;
      for (++i; i < in.size() && in[i] != '"'; ++i) {
        if (in[i] == '\\' && i + 1 < in.size()) {
          out += in[i];
          out += in[++i];
          continue;
        }
        escapeInto(out, in[i]);
      }
      out += '"';
      continue;
    }
    switch (c) {
      // Blanks outside strings are dropped, so a document that arrives with its own layout is laid
      // out like the rest.
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;
      case '{':
      case '[': {
        // An empty object or list stays on one line.
        size_t j = i + 1;
        while (j < in.size() && (in[j] == ' ' || in[j] == '\n' || in[j] == '\r' || in[j] == '\t'))
          ++j;
        if (j < in.size() && (in[j] == '}' || in[j] == ']')) {
          out += c;
          out += in[j];
          // Jumps onto the closing bracket, which the loop then steps past. Its own case would
          // otherwise run and lower depth without a matching rise.
          i = j;
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The writer's calls follow the key order promised for project.json. Page and symbol documents go
// in through Raw as they are, so each must already be valid JSON, or the whole output is broken.
std::string ProjectJSON(const Project& p) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject()
      .Field("format", p.Format)
      .Field("exportedAt", p.ExportedAt)
      .Field("appVersion", p.AppVersion)
      .Field("site", p.Site)
      .Key("pages")
      .BeginArray();
  for (const ProjectPage& pg : p.Pages) {
    w.BeginObject()
        .Field("publicId", pg.PublicID)
        .Field("name", pg.Name)
        .Field("slug", pg.Slug)
        .Field("kind", pg.Kind)
        .Field("icon", pg.Icon)
        .Key("draft")
        .Raw(pg.Draft);
    if (pg.Published) w.Key("published").Raw(*pg.Published);
    w.EndObject();
  }
  w.EndArray().Key("symbols").BeginArray();
  for (const ProjectSymbol& s : p.Symbols) {
    w.BeginObject()
        .Field("publicId", s.PublicID)
        .Field("name", s.Name)
        .Field("category", s.Category)
        .Field("builtIn", s.BuiltIn)
        .Key("draft")
        .Raw(s.Draft);
    if (s.Current) w.Key("current").Raw(*s.Current);
    w.EndObject();
  }
  // Raw needs some text here, as an empty menu would leave the key without a value.
  w.EndArray().Key("navigation").Raw(p.Navigation.empty() ? "[]" : p.Navigation);
  w.Key("assets").BeginArray();
  for (const ProjectAsset& a : p.Assets)
    w.BeginObject()
        .Field("publicId", a.PublicID)
        .Field("filename", a.Filename)
        .Field("mime", a.Mime)
        .Field("file", a.File)
        .EndObject();
  w.EndArray();
  // The last three groups are written only when they have content, unlike the lists above, which
  // appear even when empty.
  if (!p.Machines.empty()) {
    w.Key("machines").BeginArray();
    for (const model::Machine& m : p.Machines) model::WriteJSON(w, m);
    w.EndArray();
  }
  if (!p.Lines.empty()) {
    w.Key("lines").BeginArray();
    for (const model::Line& l : p.Lines) model::WriteJSON(w, l);
    w.EndArray();
  }
  if (!p.DataTables.empty()) {
    w.Key("dataTables").BeginArray();
    for (const ProjectDataTable& t : p.DataTables) writeTable(w, t);
    w.EndArray();
  }
  w.EndObject();
  std::string pretty = indentJSON(out);
  pretty += '\n';
  return pretty;
}

void WriteJSON(core::JsonWriter& w, const ImportItem& it) {
  w.BeginObject()
      .Field("key", it.Key)
      .Field("kind", it.Kind)
      .Field("name", it.Name)
      .Field("status", it.Status)
      .Field("choice", it.Choice);
  if (!it.Detail.empty()) w.Field("detail", it.Detail);
  w.EndObject();
}

// The bytes pass the archive's bounds before any JSON is parsed. On success the result carries the
// entries too, so a caller can look up an asset's bytes by its entry name.
Result<ReadResult> ReadProject(std::string_view bytes, const core::Logger& log) {
  Result<ProjectEntries> entries = ReadProjectArchive(bytes, log);
  if (!entries) return entries.err();
  // at() cannot miss, because ReadProjectArchive refuses an archive without this entry. The
  // reference points into entries, so the text must not be used after the move in the return.
  const std::string& text = entries->at("project.json");
  // The size limit equals the archive's bound for one entry, so text that got through the archive
  // is not refused here for its length.
  Result<json::value> v = core::ParseJSON(text, {.maxDepth = 320, .maxBytes = kMaxProjectEntry});
  if (!v) return core::E("VALIDATION_FAILED", "project.json is not valid.");
  Result<Project> p = decodeProject(*v);
  if (!p) return core::E("VALIDATION_FAILED", "project.json is not valid.");
  // Checked after decoding, so a file of format 2 that also has a value of the wrong kind is
  // reported as not valid and not as newer.
  if (p->Format != 1)
    return core::Ef("VALIDATION_FAILED",
                    "This project was exported by a newer Kelvanor (format {}). Update this "
                    "installation first.",
                    p->Format);
  return ReadResult{std::move(*p), std::move(*entries)};
}

}  // namespace kel::pages
