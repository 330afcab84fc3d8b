// The operator menu and the search index, computed per request from the view in force.
#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <set>

#include "internal/access/access.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/ascii.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::access {

namespace {

// Turns the loaded access view into what one account may open: a navigation tree with a home
// entry, and a flat list of searchable pages with their tags. Navigation and SearchIndex each take
// one shared pointer to the view and keep it to the end, so a reload in between cannot mix two
// states. Navigation filters the configured menu recursively, tidies dividers and headings, then
// adds permitted pages the menu leaves out. SearchIndex joins visible pages with tags and machines
// from the catalog snapshot. The JSON writers at the end serialise both results.
std::string levelName(Level l) {
  if (l >= writesvc::kLevelOperate) return "operate";
  if (l == writesvc::kLevelView) return "view";
  return {};
}

bool linesPass(const view& v, const User& u, const pages::NavItem& it) {
  if (it.Lines.empty() || u.Admin) return true;
  auto mine = v.linesBy.find(u.ID);
  if (mine == v.linesBy.end()) return true;
  for (int64_t l : it.Lines)
    if (std::find(mine->second.begin(), mine->second.end(), l) != mine->second.end()) return true;
  return false;
}

// The pointer leads into the view's own map, so it is valid only while the caller holds that view.
// Null means the view has no such page.
const Page* pageByPublicID(const view& v, std::string_view id) {
  auto it = v.pages.find(std::string(id));
  return it == v.pages.end() ? nullptr : &it->second;
}

// Bounds the recursion. Depth starts at 0, so lists at depths 0 to 16 are read and anything deeper
// counts as empty.
constexpr int kMaxMenuDepth = 16;

// Filters one list of siblings and recurses into folders. Items of an unknown kind are dropped
// without an error.
std::vector<NavEntry> level(const view& v, const User& u, const std::vector<pages::NavItem>& items,
                            int depth) {
  std::vector<NavEntry> out;
  if (depth > kMaxMenuDepth) return out;
  for (const pages::NavItem& it : items) {
    // Tested before the kind, so a folder on a foreign line disappears together with its children.
    if (!linesPass(v, u, it)) continue;
    if (it.Kind == "page") {
      const Page* p = pageByPublicID(v, it.PageID);
      if (!p) continue;
      writesvc::Level l = userLevel(v, *p, u);
      if (l == writesvc::kLevelNone) continue;
      NavEntry e;
      e.kind = "page";
      // A label or icon set on the menu item wins over the page's own.
      e.label = it.Label.empty() ? p->Name : it.Label;
      e.icon = it.Icon.empty() ? p->Icon : it.Icon;
      e.pageId = p->PublicID;
      e.slug = p->Slug;
      e.params = it.Params;
      e.level = levelName(l);
      out.push_back(std::move(e));
    } else if (it.Kind == "view") {
      const pages::NavView* nv = pages::FindNavView(it.View);
      if (!nv) continue;
      // Views marked Supervisor are left out for everyone but administrators and the supervisor
      // role.
      if (nv->Supervisor && !u.Admin && u.Role != "supervisor") continue;
      NavEntry e;
      // Views are emitted as pages too, but without pageId or level. firstPage can therefore pick
      // one as the home entry.
      e.kind = "page";
      e.label = it.Label.empty() ? std::string(nv->Label) : it.Label;
      e.icon = it.Icon.empty() ? std::string(nv->Icon) : it.Icon;
      e.slug = std::string(nv->Key);
      out.push_back(std::move(e));
    } else if (it.Kind == "folder") {
      std::vector<NavEntry> kids = level(v, u, it.Children, depth + 1);
      // The children have already been through sections, so a folder left with only headings and
      // dividers is empty here and vanishes.
      if (kids.empty()) continue;
      NavEntry e;
      e.kind = "folder";
      e.label = it.Label;
      e.icon = it.Icon;
      e.children = std::move(kids);
      out.push_back(std::move(e));
    } else if (it.Kind == "divider" || it.Kind == "heading") {
      NavEntry e;
      e.kind = it.Kind;
      e.label = it.Label;
      out.push_back(std::move(e));
    }
  }
  // Must run after the filtering, because hidden items can leave dividers side by side or headings
  // with nothing below them.
  return sections(std::move(out));
}

// Ignores lines and access levels on purpose: a page counts as placed even when the user cannot
// see its menu item. The depth limit matches the one in level.
void collectPageIDs(const std::vector<pages::NavItem>& items, std::set<std::string>& out,
                    int depth) {
  if (depth > kMaxMenuDepth) return;
  for (const pages::NavItem& it : items) {
    if (it.Kind == "page") out.insert(it.PageID);
    collectPageIDs(it.Children, out, depth + 1);
  }
}

// Depth first, in menu order: a folder holding A followed by page B yields A. The result points
// into the list and must be copied before the list changes.
const NavEntry* firstPage(const std::vector<NavEntry>& list) {
  for (const NavEntry& e : list) {
    if (e.kind == "page") return &e;
    if (const NavEntry* c = firstPage(e.children)) return c;
  }
  return nullptr;
}

void writeTags(core::JsonWriter& w, const std::vector<SearchTag>& tags) {
  w.Key("tags").BeginArray();
  for (const SearchTag& t : tags) {
    w.BeginObject().Field("path", t.path);
    if (!t.description.empty()) w.Field("description", t.description);
    if (!t.unit.empty()) w.Field("unit", t.unit);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// Dividers look back at what was kept, headings look ahead at the input, where in[i + 1] has not
// been moved yet. For A, divider, heading, divider: the heading goes because a divider follows,
// the second divider goes because one was just kept, and the loop at the end removes the first,
// leaving A.
std::vector<NavEntry> sections(std::vector<NavEntry> in) {
  std::vector<NavEntry> kept;
  kept.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& k = in[i].kind;
    if (k == "divider") {
      if (kept.empty() || kept.back().kind == "divider") continue;
    } else if (k == "heading") {
      if (i + 1 == in.size()) continue;
      const std::string& next = in[i + 1].kind;
      if (next == "heading" || next == "divider") continue;
    }
    kept.push_back(std::move(in[i]));
  }
  // A divider is kept before it is known whether anything follows, so trailing ones are removed
  // here.
  while (!kept.empty() && (kept.back().kind == "divider" || kept.back().kind == "heading"))
    kept.pop_back();
  return kept;
}

// The stable sort keeps equal paths in input order, so the first one added survives. Sorting first
// is what makes comparing with only the last kept path sufficient.
std::vector<SearchTag> sortTags(std::vector<SearchTag> tags) {
  std::stable_sort(tags.begin(), tags.end(),
                   [](const SearchTag& a, const SearchTag& b) { return a.path < b.path; });
  std::vector<SearchTag> out;
  out.reserve(tags.size());
  for (SearchTag& t : tags)
    if (out.empty() || out.back().path != t.path) out.push_back(std::move(t));
  return out;
}

// Gives the name of the first parameter of type "machine" that has a string name. Unparsable
// documents and those without such a parameter give an empty string, which SearchIndex takes as
// "not a machine page".
std::string machineParam(std::string_view document) {
  Result<boost::json::value> v = core::ParseJSON(document);
  if (!v || !v->is_object()) return {};
  const boost::json::value* ps = v->as_object().if_contains("parameters");
  if (!ps || !ps->is_array()) return {};
  for (const boost::json::value& p : ps->as_array()) {
    if (!p.is_object()) continue;
    const boost::json::value* type = p.as_object().if_contains("type");
    const boost::json::value* name = p.as_object().if_contains("name");
    if (type && type->is_string() && type->as_string() == "machine" && name && name->is_string())
      return std::string(name->as_string());
  }
  return {};
}

access::Navigation Service::Navigation(const User& u) const {
  std::shared_ptr<const view> v = cur_.load();
  access::Navigation n;
  // 1. The model's top level.
  n.items = level(*v, u, v->nav, 0);
  // 2-4. Pages the model does not mention, whatever the line filter hid.
  std::set<std::string> placed;
  collectPageIDs(v->nav, placed, 0);
  std::vector<NavEntry> other;
  for (const auto& [id, p] : v->pages) {
    if (p.Kind != "page" || placed.contains(id)) continue;
    writesvc::Level l = userLevel(*v, p, u);
    if (l == writesvc::kLevelNone) continue;
    NavEntry e;
    e.kind = "page";
    e.label = p.Name;
    e.icon = p.Icon;
    e.pageId = p.PublicID;
    e.slug = p.Slug;
    e.level = levelName(l);
    other.push_back(std::move(e));
  }
  std::sort(other.begin(), other.end(), [](const NavEntry& a, const NavEntry& b) {
    return core::AsciiLower(a.label) < core::AsciiLower(b.label);
  });
  if (!other.empty()) {
    // When the menu gave this user nothing, the pages become the top level instead of sitting in a
    // lone folder.
    if (n.items.empty()) {
      n.items = std::move(other);
    } else {
      NavEntry f;
      f.kind = "folder";
      f.label = "Other screens";
      f.icon = "folder";
      f.children = std::move(other);
      n.items.push_back(std::move(f));
    }
  }
  // 5. Home: the user's own page when it is shown to them, else the menu's first page.
  if (auto h = v->homeByID.find(u.ID); h != v->homeByID.end()) {
    // The view's pages are keyed by public id while homeByID holds the numeric one, hence the
    // scan. Lines are not checked here, so a home page may be one the menu hides.
    for (const auto& [id, p] : v->pages) {
      if (p.ID != h->second || p.Kind != "page") continue;
      writesvc::Level l = userLevel(*v, p, u);
      // The page was found but the user has no access, so the search ends and the fallback below
      // chooses.
      if (l == writesvc::kLevelNone) break;
      NavEntry e;
      e.kind = "page";
      e.label = p.Name;
      e.icon = p.Icon;
      e.pageId = p.PublicID;
      e.slug = p.Slug;
      e.level = levelName(l);
      n.home = std::move(e);
      break;
    }
  }
  // Without any page in the menu, home stays unset and is written as null.
  if (!n.home)
    if (const NavEntry* first = firstPage(n.items)) n.home = *first;
  return n;
}

std::vector<SearchEntry> Service::SearchIndex(const User& u) const {
  std::shared_ptr<const view> v = cur_.load();
  std::shared_ptr<const catalog::Snapshot> snap = cat_.Snapshot();
  std::vector<SearchEntry> out;
  if (!snap) return out;
  for (const Page* p : visible(*v, u)) {
    if (p->Kind != "page" || !p->analysis) continue;
    SearchEntry e;
    e.pageId = p->PublicID;
    e.slug = p->Slug;
    e.name = p->Name;
    e.icon = p->Icon;
    for (const auto& [path, id] : p->analysis->TagMap) {
      const catalog::Tag* t = snap->Tag(id);
      // Besides system tags, this drops paths with a "$" segment after the first, such as
      // "press1.$status".
      if (!t || t->System || path.find(".$") != std::string::npos) continue;
      e.tags.push_back({t->Path, t->Description, t->Unit});
    }
    e.tags = sortTags(std::move(e.tags));
    const std::string param = machineParam(p->Document);
    // A page with a machine parameter but no machines in its analysis falls through to a single
    // plain entry.
    if (!param.empty() && !p->analysis->Machines.empty()) {
      for (int64_t mid : p->analysis->Machines) {
        const catalog::Machine* m = snap->Machine(mid);
        if (!m) continue;
        // Copied, not moved, because each machine's entry starts from the page's own tags.
        SearchEntry me = e;
        me.machine = m->Name;
        me.params[param] = m->Name;
        for (const catalog::Tag* t : snap->MachineTags(mid)) {
          if (t->System || t->Name.find('$') != std::string::npos) continue;
          me.tags.push_back({t->Path, t->Description, t->Unit});
        }
        // Merges again: a tag that the page binds and the machine also owns must appear once.
        me.tags = sortTags(std::move(me.tags));
        out.push_back(std::move(me));
      }
      // The machine entries replace the plain one. If none of the machine ids is in the snapshot,
      // the page yields no entry.
      continue;
    }
    out.push_back(std::move(e));
  }
  // The machine name breaks ties, which gives the entries of one page a fixed order.
  std::sort(out.begin(), out.end(), [](const SearchEntry& a, const SearchEntry& b) {
    std::string la = core::AsciiLower(a.name), lb = core::AsciiLower(b.name);
    if (la != lb) return la < lb;
    return a.machine < b.machine;
  });
  return out;
}

// --- JSON ----------------------------------------------------------------------------

void WriteJSON(core::JsonWriter& w, const NavEntry& e) {
  // Kind, label and icon are written even when empty; the other fields appear only when set.
  w.BeginObject().Field("kind", e.kind).Field("label", e.label).Field("icon", e.icon);
  if (!e.pageId.empty()) w.Field("pageId", e.pageId);
  if (!e.slug.empty()) w.Field("slug", e.slug);
  if (!e.params.empty()) w.Key("params").Raw(core::ToJSON(boost::json::value(e.params)));
  if (!e.level.empty()) w.Field("level", e.level);
  if (!e.children.empty()) {
    w.Key("children").BeginArray();
    for (const NavEntry& c : e.children) WriteJSON(w, c);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const access::Navigation& n) {
  w.BeginObject().Key("items").BeginArray();
  for (const NavEntry& e : n.items) WriteJSON(w, e);
  w.EndArray().Key("home");
  if (n.home)
    WriteJSON(w, *n.home);
  else
    w.Null();
  w.EndObject();
}

// Tags are written even when empty, as an empty array, while icon, machine and params are left
// out.
void WriteJSON(core::JsonWriter& w, const std::vector<SearchEntry>& list) {
  w.BeginArray();
  for (const SearchEntry& e : list) {
    w.BeginObject().Field("pageId", e.pageId).Field("slug", e.slug).Field("name", e.name);
    if (!e.icon.empty()) w.Field("icon", e.icon);
    if (!e.machine.empty()) w.Field("machine", e.machine);
    if (!e.params.empty()) {
      w.Key("params").BeginObject();
      for (const auto& [k, val] : e.params) w.Field(k, val);
      w.EndObject();
    }
    writeTags(w, e.tags);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace kel::access
