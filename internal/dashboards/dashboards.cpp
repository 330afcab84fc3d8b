// The dashboard document: its JSON form, its checks and who may see it.
#include "internal/dashboards/dashboards.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <map>

#include "internal/core/core.hpp"
#include "internal/core/jsonfields.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/model/text.hpp"

namespace kel::dashboards {

namespace json = boost::json;

// Built once, on the first call. The transparent comparison std::less<> allows a search by
// string_view without making a string. Validate refuses a widget whose kind is not listed, so a
// new kind must be added here before it can be stored.
const std::set<std::string, std::less<>>& WidgetKinds() {
  static const std::set<std::string, std::less<>> kinds{
      "trend", "area",   "bar",        "pie",       "kpi",   "gauge",  "table",
      "rows",  "alarms", "status",     "text",      "image", "fields", "heading",
      "grid",  "checks", "signatures", "timerange", "xy",    "static"};
  return kinds;
}

const std::set<std::string, std::less<>>& FilterOps() {
  static const std::set<std::string, std::less<>> ops{
      "=", "!=", ">", "<", ">=", "<=", "in", "notin", "contains", "notcontains"};
  return ops;
}

// The caller names the field, so the conflict points at the input to correct; a taken dashboard
// name arrives as VALIDATION_FAILED on "name".
kel::Err DuplicateName(std::string field) {
  return store::NewConflict("VALIDATION_FAILED", std::move(field),
                            "There is already one with this name here");
}

// ---- visibility ----

bool VisibleShare(const std::optional<Share>& s, const DashboardUser& u) {
  // Admins and supervisors pass before the share is looked at, so they see dashboards without one.
  // For the others no share means hidden, and so does an empty one, as neither loop finds a match.
  // Roles compare exactly, usernames without regard to case.
  if (u.Role == "admin" || u.Role == "supervisor") return true;
  if (!s) return false;
  for (const auto& r : s->Roles)
    if (r == u.Role) return true;
  for (const auto& n : s->Users)
    if (model::detail::EqualFold(n, u.Username)) return true;
  return false;
}

bool Definition::Visible(const DashboardUser& u) const { return VisibleShare(Share, u); }

// Collects the ids of the data tables that the filters and the widgets' props refer to; the set
// merges repeats.
std::set<int64_t> Definition::Tables() const {
  std::set<int64_t> out;
  for (const auto& f : Filters)
    if (f.TableID > 0) out.insert(f.TableID);
  for (const auto& t : Tabs)
    for (const auto& w : t.Widgets) {
      if (w.Props.empty()) continue;
      // With an error code, parse reports bad text instead of throwing, and the widget is passed
      // over.
      boost::system::error_code ec;
      json::value v = json::parse(w.Props, ec);
      if (ec || !v.is_object()) continue;
      const json::value* id = v.as_object().if_contains("tableId");
      if (!id) continue;
      // Only integers count: a tableId written as text or as 5.0 is ignored. The upper bound in
      // the unsigned case keeps the cast from turning a large id negative.
      if (id->is_int64() && id->as_int64() > 0) out.insert(id->as_int64());
      if (id->is_uint64() && id->as_uint64() > 0 &&
          id->as_uint64() <= static_cast<uint64_t>(INT64_MAX))
        out.insert(static_cast<int64_t>(id->as_uint64()));
    }
  return out;
}

// ---- checks ----

std::pair<std::string, std::string> Definition::Validate() const {
  // Returns the first failure as field path and message, and a pair of empty strings when there is
  // none. The checks run from the whole dashboard inward, so one call reports one problem.
  auto blank = [](std::string_view s) { return model::detail::Trim(s).empty(); };
  if (Tabs.empty() || Tabs.size() > 20) return {"tabs", "A dashboard has 1 to 20 tabs"};
  if (Refresh < 0 || (Refresh >= 1 && Refresh <= 4) || Refresh > 3600)
    return {"refresh", "Refresh every 5 to 3600 seconds, or 0 for each minute"};
  if (Company.size() > 120 || Logo.size() > 100 || Time.size() > 20)
    return {"company", "Company up to 120 characters"};
  if (Page) {
    if (!Page->Orientation.empty() && Page->Orientation != "portrait" &&
        Page->Orientation != "landscape")
      return {"page.orientation", "Portrait or landscape"};
    if (Page->Title.size() > 120 || Page->Subtitle.size() > 160 || Page->Footer.size() > 160 ||
        Page->Color.size() > 20)
      return {"page.title", "Title up to 120 characters, subtitle and footer up to 160"};
  }
  if (Share) {
    // Only these two roles can be named, since VisibleShare already lets admins and supervisors
    // in.
    for (const auto& r : Share->Roles)
      if (r != "user" && r != "viewer") return {"share.roles", "Share with operators or viewers"};
    if (Share->Users.size() > 200) return {"share.users", "At most 200 users"};
  }
  if (Filters.size() > 20) return {"filters", "At most 20 filters"};
  // The views point into Filters, which does not change during the call. An insert that adds
  // nothing reveals a repeated id: when the third filter reuses the first one's, the path is
  // "filters[2].id".
  std::set<std::string_view> filterIDs;
  for (size_t i = 0; i < Filters.size(); ++i) {
    const Filter& f = Filters[i];
    const std::string p = fmt::format("filters[{}]", i);
    if (f.ID.empty() || f.ID.size() > 40 || !filterIDs.insert(f.ID).second)
      return {p + ".id", "Each filter needs its own id"};
    if (blank(f.Name) || f.Name.size() > 60)
      return {p + ".name", "Give each filter a name of up to 60 characters"};
    if (f.TableID <= 0 || f.Column.empty() || f.Column.size() > 63)
      return {p + ".column", "Choose the data table and column of each filter"};
    if (!FilterOps().contains(f.Op)) return {p + ".op", "Unknown condition"};
    if (f.Value.size() > 2000) return {p + ".value", "The value is too long"};
  }
  // Declared outside the loop over tabs, so a widget's id must be unique in the whole dashboard,
  // not just on its tab.
  std::set<std::string_view> widgetIDs;
  for (size_t i = 0; i < Tabs.size(); ++i) {
    const Tab& t = Tabs[i];
    if (blank(t.Name) || t.Name.size() > 60)
      return {fmt::format("tabs[{}].name", i), "Give each tab a name of up to 60 characters"};
    if (t.Widgets.size() > 60)
      return {fmt::format("tabs[{}].widgets", i), "At most 60 widgets on a tab"};
    for (size_t j = 0; j < t.Widgets.size(); ++j) {
      const Widget& w = t.Widgets[j];
      const std::string p = fmt::format("tabs[{}].widgets[{}]", i, j);
      if (w.ID.empty() || w.ID.size() > 40 || !widgetIDs.insert(w.ID).second)
        return {p + ".id", "Each widget needs its own id"};
      if (!WidgetKinds().contains(w.Kind)) return {p + ".kind", "Unknown kind of widget"};
      // The grid is 12 columns wide: X 8 with W 4 ends at 12 and fits, X 9 with W 4 ends at 13 and
      // does not.
      if (!(w.X >= 0 && w.W >= 1 && w.X + w.W <= 12 && w.Y >= 0 && w.Y <= 1000 && w.H >= 1 &&
            w.H <= 60))
        return {p, "The widget is outside the grid"};
      if (w.Title.size() > 120) return {p + ".title", "A title of up to 120 characters"};
      if (w.Props.size() > 65536) return {p + ".props", "The widget's settings are too large"};
    }
  }
  return {};
}

// ---- reading ----

namespace {

// Handed to JsonFields as its maker of errors, so that a bad key at any depth gets the same code
// and message and differs only in its path.
kel::Err badKey(std::string path) {
  return core::FieldErr("VALIDATION_FAILED", std::move(path),
                        "The dashboard definition cannot be read");
}

// Byte spans of the props values, found by walking the text the parser already accepted.
// Keyed by (tab, widget); duplicate keys keep the last, as the parser does.
class spanWalker {
 public:
  // The text must already have passed a JSON parser, as the walker hardly checks syntax. It
  // borrows the text, and the spans it returns point into it, so the text must outlive both.
  explicit spanWalker(std::string_view s) : s_(s) {}
  // Descends from the root object through "tabs" and "widgets" to "props" and skips everything
  // else. The position only moves forward, so this can run once per walker.
  std::map<std::pair<size_t, size_t>, std::string_view> Props() {
    std::map<std::pair<size_t, size_t>, std::string_view> out;
    ws();
    objectEach([&](const std::string& k) {
      if (k != "tabs") return skip();
      if (peek() != '[') return skip();
      size_t ti = 0;
      arrayEach([&] {
        if (peek() != '{') {
          skip();
        } else {
          objectEach([&](const std::string& tk) {
            if (tk != "widgets" || peek() != '[') return skip();
            size_t wi = 0;
            arrayEach([&] {
              if (peek() != '{') {
                skip();
              } else {
                objectEach([&](const std::string& wk) {
                  // The callback starts on the value's first character, and skip stops behind any
                  // white space that follows, so the span may end in blanks. It is valid JSON all
                  // the same.
                  size_t b = p_;
                  skip();
                  if (wk == "props") out[{ti, wi}] = s_.substr(b, p_ - b);
                });
              }
              // Counted for elements that are not objects too, so the pair stays the widget's true
              // position in the arrays.
              ++wi;
            });
          });
        }
        ++ti;
      });
    });
    return out;
  }

 private:
  // Gives a zero character at the end of the text, so callers can compare without a bounds test of
  // their own.
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r'))
      ++p_;
  }
  std::string str() {
    size_t b = p_;
    ++p_;
    bool esc = false;
    while (p_ < s_.size() && s_[p_] != '"') {
      if (s_[p_] == '\\') {
        esc = true;
        ++p_;
      }
      ++p_;
    }
    ++p_;
    std::string_view raw = s_.substr(b, p_ - b);
    if (!esc) return std::string(raw.substr(1, raw.size() - 2));
    boost::system::error_code ec;
    json::value v = json::parse(raw, ec);
    return ec || !v.is_string() ? std::string() : std::string(v.as_string());
  }
  // Moves past one value of any kind and the white space around it. Objects and arrays recurse
  // through the two loops below. A number or literal has no closing mark, so it runs to the next
  // comma, bracket or blank: in "12]" it stops at the bracket.
  void skip() {
    ws();
    char c = peek();
    if (c == '"') {
      str();
    } else if (c == '{') {
      objectEach([&](const std::string&) { skip(); });
    } else if (c == '[') {
      arrayEach([&] { skip(); });
    } else {
      while (p_ < s_.size() && s_[p_] != ',' && s_[p_] != '}' && s_[p_] != ']' && s_[p_] != ' ' &&
             s_[p_] != '\n' && s_[p_] != '\r' && s_[p_] != '\t')
        ++p_;
    }
    ws();
  }
  // Calls f with each key while the position is on that key's value. f must consume exactly that
  // value, because the loop next expects a comma or the closing brace. A value that is not an
  // object is skipped whole.
  template <class F>
  void objectEach(F&& f) {
    ws();
    if (peek() != '{') return skip();
    ++p_;
    ws();
    while (p_ < s_.size() && peek() != '}') {
      std::string k = str();
      ws();
      ++p_;  // ':'
      ws();
      f(k);
      ws();
      if (peek() == ',') ++p_;
      ws();
    }
    ++p_;
    ws();
  }
  // Works like objectEach, but takes the opening bracket for granted, so the caller must have seen
  // it with peek.
  template <class F>
  void arrayEach(F&& f) {
    ws();
    ++p_;
    ws();
    while (p_ < s_.size() && peek() != ']') {
      f();
      ws();
      if (peek() == ',') ++p_;
      ws();
    }
    ++p_;
    ws();
  }

  std::string_view s_;
  size_t p_ = 0;
};

// Shared by ParseDefinition and ParseShare, so both read a share alike.
void readShare(core::JsonFields& r, Share& s) {
  r.Texts("roles", s.Roles);
  r.Texts("users", s.Users);
}

}  // namespace

Result<Definition> ParseDefinition(std::string_view text) {
  // The parse must come before the walker, which relies on accepted text. Fields are then read
  // from the parsed tree, while props are copied from the text itself and keep their numbers and
  // key order exactly as written. Limits are not checked here; that is Validate's part.
  auto parsed = core::ParseJSON(text);
  if (!parsed) return parsed.err();
  if (!parsed->is_object()) return badKey("definition");
  std::map<std::pair<size_t, size_t>, std::string_view> props = spanWalker(text).Props();
  Definition d;
  core::JsonFields r(parsed->as_object(), badKey);
  r.Objects("tabs", [&](core::JsonFields& tr, size_t ti) {
    Tab t;
    tr.Text("id", t.ID);
    tr.Text("name", t.Name);
    tr.Objects("widgets", [&](core::JsonFields& wr, size_t wi) {
      Widget w;
      wr.Text("id", w.ID);
      wr.Text("kind", w.Kind);
      wr.Int("x", w.X);
      wr.Int("y", w.Y);
      wr.Int("w", w.W);
      wr.Int("h", w.H);
      wr.Text("title", w.Title);
      // Without the key Props stays empty, and WriteJSON then leaves it out again.
      if (wr.Get("props")) {
        auto it = props.find({ti, wi});
        if (it != props.end()) w.Props = std::string(it->second);
      }
      t.Widgets.push_back(std::move(w));
    });
    d.Tabs.push_back(std::move(t));
  });
  r.Text("time", d.Time);
  r.Int("refresh", d.Refresh);
  r.Text("company", d.Company);
  r.Text("logo", d.Logo);
  // Filled apart from d and copied over only when Object returns true, so a definition without a
  // page stays distinct from one whose page has nothing set.
  Page pg;
  if (r.Object("page", [&](core::JsonFields& pr) {
        pr.Text("orientation", pg.Orientation);
        pr.Text("title", pg.Title);
        pr.Text("subtitle", pg.Subtitle);
        pr.Text("color", pg.Color);
        pr.Text("footer", pg.Footer);
        pr.Bool("frame", pg.Frame);
        pr.Bool("excelPictures", pg.ExcelPictures);
        pr.Bool("excelValues", pg.ExcelValues);
      }))
    d.Page = pg;
  Share sh;
  if (r.Object("share", [&](core::JsonFields& sr) { readShare(sr, sh); })) d.Share = sh;
  r.Objects("filters", [&](core::JsonFields& fr, size_t) {
    Filter f;
    fr.Text("id", f.ID);
    fr.Text("name", f.Name);
    fr.Int("tableId", f.TableID);
    fr.Text("column", f.Column);
    fr.Text("op", f.Op);
    fr.Text("value", f.Value);
    fr.Bool("sameColumn", f.SameColumn);
    d.Filters.push_back(std::move(f));
  });
  // The reads above do not stop at a bad key. The reader keeps the error, and this one test covers
  // them all, nested objects included.
  if (r.Error()) return r.Error();
  return d;
}

Result<Share> ParseShare(std::string_view text) {
  auto parsed = core::ParseJSON(text);
  if (!parsed) return parsed.err();
  if (!parsed->is_object()) return badKey("share");
  Share s;
  // The last argument starts the paths at "share", so errors name the keys as they would stand in
  // a definition.
  core::JsonFields r(parsed->as_object(), badKey, "share");
  readShare(r, s);
  if (r.Error()) return r.Error();
  return s;
}

// ---- writing ----

namespace {

// Leaves the key out for an empty value, so empty and missing are one and the same in the written
// form.
void optText(core::JsonWriter& w, std::string_view k, const std::string& v) {
  if (!v.empty()) w.Field(k, v);
}
void optTexts(core::JsonWriter& w, std::string_view k, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(k).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}
// Unlike the two above, this one always writes the key, with null for no id, so an item at the top
// level says so.
void optID(core::JsonWriter& w, std::string_view k, const std::optional<int64_t>& v) {
  w.Key(k);
  if (v)
    w.Int(*v);
  else
    w.Null();
}

}  // namespace

// A share with nobody in it is still written, as {}.
void WriteJSON(core::JsonWriter& w, const Share& s) {
  w.BeginObject();
  optTexts(w, "roles", s.Roles);
  optTexts(w, "users", s.Users);
  w.EndObject();
}

// Uses the key names that ParseDefinition reads, so a field added to one must be added to the
// other or it is lost on the next save.
void WriteJSON(core::JsonWriter& w, const Definition& d) {
  w.BeginObject();
  w.Key("tabs").BeginArray();
  for (const auto& t : d.Tabs) {
    w.BeginObject().Field("id", t.ID).Field("name", t.Name);
    w.Key("widgets").BeginArray();
    for (const auto& x : t.Widgets) {
      w.BeginObject()
          .Field("id", x.ID)
          .Field("kind", x.Kind)
          .Field("x", x.X)
          .Field("y", x.Y)
          .Field("w", x.W)
          .Field("h", x.H)
          .Field("title", x.Title);
      // Raw puts the text in as it stands, so Props must hold one complete JSON value, as the
      // spans ParseDefinition copies do. Empty text would leave a key without a value, hence the
      // test.
      if (!x.Props.empty()) w.Key("props").Raw(x.Props);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  optText(w, "time", d.Time);
  if (d.Refresh != 0) w.Field("refresh", d.Refresh);
  optText(w, "company", d.Company);
  optText(w, "logo", d.Logo);
  if (d.Page) {
    const Page& p = *d.Page;
    w.Key("page").BeginObject();
    optText(w, "orientation", p.Orientation);
    optText(w, "title", p.Title);
    optText(w, "subtitle", p.Subtitle);
    optText(w, "color", p.Color);
    optText(w, "footer", p.Footer);
    // These flags have three states: an explicit false is written, and only an unset one is left
    // out.
    if (p.Frame) w.Field("frame", *p.Frame);
    if (p.ExcelPictures) w.Field("excelPictures", *p.ExcelPictures);
    if (p.ExcelValues) w.Field("excelValues", *p.ExcelValues);
    w.EndObject();
  }
  if (d.Share) {
    w.Key("share");
    WriteJSON(w, *d.Share);
  }
  if (!d.Filters.empty()) {
    w.Key("filters").BeginArray();
    for (const auto& f : d.Filters) {
      w.BeginObject()
          .Field("id", f.ID)
          .Field("name", f.Name)
          .Field("tableId", f.TableID)
          .Field("column", f.Column)
          .Field("op", f.Op);
      optText(w, "value", f.Value);
      if (f.SameColumn) w.Field("sameColumn", true);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

std::string ToJSON(const Definition& d) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, d);
  return out;
}

namespace {
// Writes into an object the caller has opened and must close, so summaries and full dashboards
// begin with the same keys.
void summaryKeys(core::JsonWriter& w, const Summary& s) {
  w.Field("id", s.ID);
  optID(w, "folderId", s.FolderID);
  w.Field("name", s.Name)
      .Field("version", s.Version)
      .Field("updatedAt", core::FormatTime(s.UpdatedAt))
      .Field("updatedBy", s.UpdatedBy)
      .Field("favourite", s.Favourite);
}
}  // namespace

void WriteJSON(core::JsonWriter& w, const Summary& s) {
  w.BeginObject();
  summaryKeys(w, s);
  // A summary carries no definition, so it writes the share itself; a full dashboard has it inside
  // "definition".
  if (s.Share) {
    w.Key("share");
    WriteJSON(w, *s.Share);
  }
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Dashboard& d) {
  w.BeginObject();
  summaryKeys(w, d);
  w.Key("definition");
  WriteJSON(w, d.Definition);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Folder& f) {
  w.BeginObject().Field("id", f.ID);
  optID(w, "parentId", f.ParentID);
  w.Field("name", f.Name).EndObject();
}

void WriteJSON(core::JsonWriter& w, const Version& v) {
  w.BeginObject()
      .Field("version", v.Number)
      .Field("savedAt", core::FormatTime(v.SavedAt))
      .Field("savedBy", v.SavedBy)
      .EndObject();
}

void WriteJSON(core::JsonWriter& w, const Document& d) {
  w.BeginObject()
      .Field("id", d.ID)
      .Field("dashboardId", d.DashboardID)
      .Field("title", d.Title)
      .Field("from", core::FormatTime(d.From))
      .Field("to", core::FormatTime(d.To));
  // Values is JSON text already and goes in unquoted; when it is empty the key is left out.
  if (!d.Values.empty()) w.Key("values").Raw(d.Values);
  w.Field("createdAt", core::FormatTime(d.CreatedAt)).Field("createdBy", d.CreatedBy).EndObject();
}

}  // namespace kel::dashboards
