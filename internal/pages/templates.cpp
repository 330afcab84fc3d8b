// Page templates: five built into the server, more saved from pages by administrators;
// a template gives a new page its canvas, parameters and components.
#include "internal/pages/templates.hpp"

#include <boost/json.hpp>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/store_internal.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::pages {

namespace json = boost::json;

namespace {

// Builds the built-in templates as JSON text, and lists, applies, saves and deletes templates,
// with the stored ones kept in page_templates. The helpers at the top nest: comp makes one
// component, join strings several together, and doc wraps them with a canvas and parameters.
// Built-ins carry negative ids, which lookup finds in memory and deletion refuses. fromTemplate
// looks a template up, checks its kind and lets applyTemplate copy its parts into the page's
// document. Saving goes the other way and cuts the same three members out of a page's draft.
constexpr std::string_view kMachineParam =
    R"({"name":"machine","type":"machine","label":"Machine","allowedMachines":{"all":true}})";

// Doubled braces are fmt's escape for a literal brace; the plain pairs take the values.
std::string canvas(int w, int h) {
  return fmt::format(R"({{"width":{},"height":{},"background":"","grid":8,"scaleMode":"fit"}})", w,
                     h);
}

// params and comps are comma-separated JSON objects without the surrounding brackets, which are
// added here, so an empty string gives an empty array.
std::string doc(int w, int h, std::string_view params, std::string_view comps) {
  return fmt::format(R"({{"canvas":{},"parameters":[{}],"components":[{}]}})", canvas(w, h), params,
                     comps);
}

// extra holds further members as ready JSON, name included, and gets its leading comma only when
// it is not empty. Nothing is escaped here, so id, type and extra must already be fit to stand in
// JSON.
std::string comp(std::string_view id, std::string_view type, int x, int y, int w, int h,
                 std::string_view extra = {}) {
  return fmt::format(R"({{"id":"{}","type":"{}","x":{},"y":{},"w":{},"h":{}{}{}}})", id, type, x, y,
                     w, h, extra.empty() ? "" : ",", extra);
}

// The comma depends on out, not on the part, so a part after the first must not be empty or a
// stray comma would spoil the array.
std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// A whole member with its name, so that it can be passed as comp's extra.
constexpr std::string_view kTrendProps =
    R"("props":{"title":"Trend","range":"1h","pens":[],"allowExport":true})";

// Margins and gaps are 24 pixels: the panel ends at 96 + 560 = 656, the trend starts at 680 and
// ends at 1056, 24 above the bottom edge.
std::string lineOverview() {
  return doc(
      1920, 1080, "",
      join({comp("title", "nav.pageTitle", 24, 16, 800, 56, R"("props":{"showParameter":false})"),
            comp("cards", "container.panel", 24, 96, 1872, 560, R"("props":{"title":"Machines"})"),
            comp("trend", "data.trend", 24, 680, 1872, 376, kTrendProps)}));
}

// The status component refers to the parameter by name, so its machineParam must match the name in
// kMachineParam. The middle has two columns: values ends at x = 624 and the trend starts at 648.
// Both end at y = 760, which lets the full-width timeline start at 784.
std::string machineDetail() {
  return doc(
      1920, 1080, kMachineParam,
      join({comp("title", "nav.pageTitle", 24, 16, 800, 56, R"("props":{"showParameter":true})"),
            comp("status", "display.machineStatus", 24, 96, 400, 120,
                 R"("props":{"machineParam":"machine"})"),
            comp("values", "container.panel", 24, 240, 600, 520, R"("props":{"title":"Values"})"),
            comp("trend", "data.trend", 648, 96, 1248, 664, kTrendProps),
            comp("states", "data.stateTimeline", 24, 784, 1872, 272,
                 R"("props":{"title":"States","range":"8h","rows":[],"states":[)"
                 R"({"value":0,"label":"Stopped","color":"#adb5bd"},)"
                 R"({"value":1,"label":"Running","color":"#2f9e44"},)"
                 R"({"value":2,"label":"Fault","color":"#e03131"}]})")}));
}

// The same scheme with a 16-pixel margin: the panel is 608 wide on a 640 canvas and ends at 64 +
// 320 = 384 of 400.
std::string faceplate() {
  return doc(
      640, 400, kMachineParam,
      join({comp("title", "nav.pageTitle", 16, 8, 608, 48, R"("props":{"showParameter":true})"),
            comp("panel", "container.panel", 16, 64, 608, 320, R"("props":{"title":"Operate"})")}));
}

std::string standardHeader() {
  // Left group from the left edge, right group against the right edge; icon buttons
  // 40 × 40, centred in the 56-pixel bar.
  std::vector<std::string> c;
  int x = 8;
  // Places a part at x, then moves x past it and an 8-pixel gap: back lands at 8, menu at 56, logo
  // at 104. The order of the calls is therefore the order on screen.
  auto left = [&](std::string_view id, std::string_view type, int w, std::string_view extra = {}) {
    c.push_back(comp(id, type, x, 8, w, 40, extra));
    x += w + 8;
  };
  left("back", "frame.back", 40);
  left("menu", "frame.menuToggle", 40);
  left("logo", "frame.logo", 120);
  left("site", "frame.siteName", 240, R"("style":{"fontSize":14})");
  left("fav", "frame.favourite", 40);
  left("where", "frame.breadcrumb", 480);
  struct right {
    std::string_view id, type;
    int w;
  };
  // A table, because the widths have to be summed before the first part of the right group can be
  // placed.
  constexpr right rights[] = {
      {"alarms", "frame.alarmCounts", 200}, {"sound", "frame.sound", 40},
      {"logbook", "frame.logbook", 40},     {"search", "frame.search", 40},
      {"split", "frame.split", 40},         {"print", "frame.print", 40},
      {"full", "frame.fullScreen", 40},     {"settings", "frame.settings", 40},
      {"help", "frame.help", 40},           {"live", "frame.connection", 40},
      {"user", "frame.userMenu", 40}};
  // Each width is counted with a gap, the last one too: 208 + 10 × 48 = 688. The group so starts
  // at 1920 - 688 = 1232 and the user menu ends at 1912, 8 pixels from the edge. The left group
  // ends at 1008, so a wider part has 224 pixels to grow into before the two meet.
  int total = 0;
  for (const auto& r : rights) total += r.w + 8;
  x = 1920 - total;
  for (const auto& r : rights) {
    c.push_back(comp(r.id, r.type, x, 8, r.w, 40));
    x += r.w + 8;
  }
  // join takes a braced list only, so the vector is strung together here with the same comma rule.
  std::string comps;
  for (const auto& s : c) comps += (comps.empty() ? "" : ",") + s;
  return doc(1920, 56, "", comps);
}

// Parts are stacked with 8-pixel gaps: the menu ends at 976, update starts at 984, and admin ends
// at 1072 of 1080. A change to one height means moving the parts below it.
std::string standardSidebar() {
  return doc(264, 1080, "",
             join({comp("site", "frame.siteName", 8, 8, 248, 40,
                        R"("style":{"fontSize":16,"fontWeight":700})"),
                   comp("menu", "frame.navMenu", 8, 56, 248, 920, R"("props":{"compact":false})"),
                   comp("update", "frame.update", 8, 984, 248, 40),
                   comp("admin", "frame.admin", 8, 1032, 248, 40)}));
}

// Built on the first call and kept until the process ends, so references into the list stay valid.
// Initialising a function-local static is thread-safe, and the list is const afterwards.
const std::vector<Template>& builtIns() {
  static const std::vector<Template> all = [] {
    auto t = [](int64_t id, std::string name, std::string kind, std::string desc,
                std::string document) {
      Template x;
      x.ID = id;
      x.Name = std::move(name);
      x.Kind = std::move(kind);
      x.Description = std::move(desc);
      x.BuiltIn = true;
      x.Document = std::move(document);
      return x;
    };
    return std::vector<Template>{
        t(-1, "Line overview", "page",
          "Title, a plant status strip of machine cards and a trend along the bottom.",
          lineOverview()),
        t(-2, "Machine detail", "page",
          "One page for every machine: a machine parameter, title, status, values, a trend and a "
          "state timeline.",
          machineDetail()),
        t(-3, "Faceplate popup", "popup",
          "A popup for operating one device, opened from its symbol on a page.", faceplate()),
        t(-4, "Standard header", "header",
          "Today's runtime header, part by part: back, menu, site name, where you are, alarms, "
          "tools and the user menu.",
          standardHeader()),
        t(-5, "Standard sidebar", "sidebar",
          "Today's runtime menu: site name, favourites and screens with their alarm marks, and "
          "for administrators Update and Administration.",
          standardSidebar()),
    };
  }();
  return all;
}

}  // namespace

const std::vector<Template>& BuiltInTemplates() { return builtIns(); }

// Parsing and the object check come before the first write, so on an error doc is unchanged.
kel::Err applyTemplate(json::object& doc, std::string_view templateDoc) {
  auto v = core::ParseJSON(templateDoc);
  if (!v) return v.err();
  if (!v->is_object()) return kel::Err::New("template document is not a JSON object");
  for (std::string_view key : {"canvas", "parameters", "components"}) {
    const json::value* m = v->as_object().if_contains(key);
    // SaveTemplate writes null for a member the draft lacked, and this skip keeps such a null from
    // replacing the page's own value. An empty array is not null: "components":[] does clear the
    // components of doc.
    if (!m || m->is_null()) continue;
    doc[key] = *m;
  }
  return {};
}

// Lists the built-ins first, then the stored templates by name without regard to case. Documents
// are left out of both, and WriteJSON then omits the member; templateByID is the way to get one.
Result<std::vector<Template>> Service::Templates(const core::Context& ctx) {
  std::vector<Template> out;
  // Taken by value, because clearing the document through a reference would have to alter the
  // shared list.
  for (Template t : builtIns()) {
    t.Document.clear();
    out.push_back(std::move(t));
  }
  auto rows = db_.Query(ctx,
                        "SELECT id, name, description, kind, created_by, created_at "
                        "FROM page_templates ORDER BY lower(name), id");
  if (!rows) return rows.err();
  while (rows->Next()) {
    Template t;
    core::WallTime at{};
    if (kel::Err e = rows->Scan(t.ID, t.Name, t.Description, t.Kind, t.CreatedBy, at)) return e;
    t.CreatedAt = at;
    out.push_back(std::move(t));
  }
  // A read that fails partway ends the loop as well, so the error is checked before the list
  // counts as complete.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// Built-ins are answered from memory without a query. A stored template comes back with its
// document but without author and creation time, which are not selected.
Result<Template> Service::templateByID(const core::Context& ctx, int64_t id) {
  for (const auto& t : builtIns())
    if (t.ID == id) return t;
  Template t;
  kel::Err e = db_.QueryRow(ctx,
                            "SELECT id, name, description, kind, document::text "
                            "FROM page_templates WHERE id = $1",
                            {id})
                   .Scan(t.ID, t.Name, t.Description, t.Kind, t.Document);
  if (kel::Is(e, store::NoRows())) return core::E("NOT_FOUND", "Template not found.");
  if (e) return e;
  return t;
}

kel::Err Service::fromTemplate(const core::Context& ctx, json::object& doc, int64_t templateID,
                               std::string_view kind) {
  auto t = templateByID(ctx, templateID);
  if (!t) return t.err();
  // Checked before doc is touched: a popup template, for example, cannot fill a page of kind
  // "page".
  if (t->Kind != kind)
    return core::FieldErr("VALIDATION_FAILED", "templateId",
                          "This template is for a " + t->Kind + ".");
  return applyTemplate(doc, t->Document);
}

// Saves the page's draft, not its published version, under a new name. The returned template has
// its new id and creation time but no document.
Result<Template> Service::SaveTemplate(const core::Context& ctx, const Actor& a, int64_t pageID,
                                       std::string_view name, std::string_view description) {
  std::string n = trimSpace(name);
  // The limit counts characters after trimming, so a name of blanks is refused as empty.
  if (n.empty() || charCount(n) > 100)
    return core::FieldErr("VALIDATION_FAILED", "name", "Enter a name of up to 100 characters.");
  auto page = Get(ctx, pageID);
  if (!page) return page.err();
  auto v = core::ParseJSON(page->Draft);
  if (!v) return v.err();
  if (!v->is_object()) return kel::Err::New("page draft is not a JSON object");
  std::string document;
  {
    core::JsonWriter w(document);
    w.BeginObject();
    // Only these members are taken over; whatever else the draft holds stays out of the template.
    for (std::string_view key : {"canvas", "parameters", "components"}) {
      w.Key(key);
      const json::value* m = v->as_object().if_contains(key);
      if (m)
        core::WriteJSON(w, *m);
      else
        w.Null();
    }
    w.EndObject();
  }

  Template t;
  t.Name = n;
  t.Description = trimSpace(description);
  t.Kind = page->Summary.Kind;
  t.CreatedBy = a.Username;
  // The insert and its audit entry share a transaction, so neither is kept without the other.
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    core::WallTime at{};
    kel::Err ie = tx.QueryRow(ctx,
                              "INSERT INTO page_templates (name, description, kind, document, "
                              "created_by) VALUES ($1, $2, $3, $4::jsonb, $5) "
                              "RETURNING id, created_at",
                              {t.Name, t.Description, t.Kind, document, t.CreatedBy})
                      .Scan(t.ID, at);
    if (ie) {
      // The unique constraint decides whether a name is free, so two saves at the same moment
      // cannot both succeed. Other database errors are passed on as they are.
      auto c = store::UniqueViolation(ie);
      if (c && *c == "page_templates_name")
        return core::FieldErr("NAME_TAKEN", "name", "A template with this name already exists.");
      return ie;
    }
    t.CreatedAt = at;
    // The entry is filed under the public id of the source page; the template appears by name.
    return audit(ctx, tx, a, "create", "template", page->Summary.PublicID,
                 {{"name", jsonText(t.Name)}}, clock_);
  });
  if (e) return e;
  return t;
}

// Pages already made from the template keep their content, since applyTemplate copies values and
// leaves no link.
kel::Err Service::DeleteTemplate(const core::Context& ctx, const Actor& a, int64_t id) {
  if (id < 0) return core::E("FORBIDDEN", "Built-in templates cannot be deleted.");
  return store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    auto tag = tx.Exec(ctx, "DELETE FROM page_templates WHERE id = $1", {id});
    if (!tag) return tag.err();
    // Returning an error here also keeps a deletion that removed nothing out of the audit log.
    if (tag->rowsAffected == 0) return core::E("NOT_FOUND", "Template not found.");
    return audit(ctx, tx, a, "delete", "template", "", {{"id", jsonInt(id)}}, clock_);
  });
}

void WriteJSON(core::JsonWriter& w, const Template& t) {
  w.BeginObject();
  w.Field("id", t.ID);
  w.Field("name", t.Name);
  w.Field("description", t.Description);
  w.Field("kind", t.Kind);
  w.Field("builtIn", t.BuiltIn);
  if (!t.CreatedBy.empty()) w.Field("createdBy", t.CreatedBy);
  if (t.CreatedAt) w.Field("createdAt", core::FormatTime(*t.CreatedAt));
  // The document is JSON text already and goes in raw; as an ordinary field it would become a
  // quoted string.
  if (!t.Document.empty()) w.Key("document").Raw(t.Document);
  w.EndObject();
}

}  // namespace kel::pages
