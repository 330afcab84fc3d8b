// The Check of a page's recipe navigators: the recipe API lists a person only the
// templates whose machine one of their screens shows, and a navigator does not count as
// showing it, so a navigator whose template's machine no screen of the page's audience
// shows stays empty for them. Said as a warning, with the way out.
#include "internal/api/designer/recipecheck.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "internal/access/access.hpp"
#include "internal/core/ascii.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// Deeper than any page the designer keeps; the walk stops there.
constexpr int kMaxDepth = 64;
// The audience named in a finding.
constexpr size_t kNamedUsers = 3;

struct navigator {
  std::string id;
  std::string path;  // JSON pointer of the component
  std::string tmpl;
};

// The page's recipe navigators with a template named, and the machines (lower case)
// whose tags the page itself binds or reads in an expression.
void walk(const json::value& v, const std::string& at, int depth, std::vector<navigator>& navs,
          std::set<std::string>& machines) {
  if (depth > kMaxDepth) return;
  auto machineOf = [&](std::string_view path) {
    const size_t dot = path.find('.');
    if (dot != std::string_view::npos && dot > 0)
      machines.insert(core::AsciiLower(path.substr(0, dot)));
  };
  if (v.is_array()) {
    const json::array& a = v.as_array();
    for (size_t i = 0; i < a.size(); ++i)
      walk(a[i], at + "/" + std::to_string(i), depth + 1, navs, machines);
    return;
  }
  if (!v.is_object()) return;
  const json::object& o = v.as_object();
  const json::value* type = o.if_contains("type");
  if (type && type->is_string() && type->as_string() == "data.recipe") {
    const json::value* props = o.if_contains("props");
    const json::value* t =
        props && props->is_object() ? props->as_object().if_contains("template") : nullptr;
    const json::value* id = o.if_contains("id");
    if (t && t->is_string() && !t->as_string().empty())
      navs.push_back({id && id->is_string() ? std::string(id->as_string()) : std::string(), at,
                      std::string(t->as_string())});
  }
  for (const auto& [k, x] : o) {
    if (k == "tag" && x.is_string()) machineOf(x.as_string());
    if (k == "expr" && x.is_string()) {
      std::string_view e = x.as_string();
      for (size_t open = e.find('{'); open != std::string_view::npos;
           open = e.find('{', open + 1)) {
        const size_t close = e.find('}', open);
        if (close == std::string_view::npos) break;
        std::string_view ref = e.substr(open + 1, close - open - 1);
        while (!ref.empty() && ref.front() == ' ') ref.remove_prefix(1);
        machineOf(ref);
      }
    }
    walk(x, at + "/" + std::string(k), depth + 1, navs, machines);
  }
}

struct templateRow {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> machineID;
  std::string machine;
};

}  // namespace

Result<std::vector<pages::Issue>> RecipeAudienceIssues(const core::Context& ctx, store::Q& db,
                                                       const access::Service& view, int64_t pageID,
                                                       std::string_view doc) {
  std::vector<pages::Issue> out;
  auto parsed = core::ParseJSON(doc);
  if (!parsed) return out;  // the page check says what is wrong with the document
  std::vector<navigator> navs;
  std::set<std::string> shownHere;
  walk(*parsed, "", 0, navs, shownHere);
  if (navs.empty()) return out;

  // The audience: the page's grants. None: administrators only, who see every template.
  std::vector<access::User> audience;
  bool everyone = false;
  auto grants = db.Query(ctx,
                         "SELECT g.user_id, coalesce(u.username, ''), coalesce(u.role, '') "
                         "FROM page_grants g LEFT JOIN users u ON u.id = g.user_id "
                         "WHERE g.page_id = $1 ORDER BY u.username",
                         {pageID});
  if (!grants) return grants.err();
  while (grants->Next()) {
    std::optional<int64_t> uid;
    std::string name, role;
    if (kel::Err e = grants->Scan(uid, name, role)) return e;
    if (!uid) {
      // A grant to all users: one who has no grant of their own stands for them.
      everyone = true;
      audience.push_back(access::User{0, "", false, "user", false, false});
    } else if (role != "admin") {
      audience.push_back(access::User{*uid, name, false, role, false, false});
    }
  }
  if (kel::Err e = grants->Error()) return e;
  if (audience.empty()) return out;

  std::vector<templateRow> templates;
  auto rows = db.Query(ctx,
                       "SELECT t.id, t.name, t.machine_id, coalesce(m.name, '') "
                       "FROM recipe_templates t LEFT JOIN machines m ON m.id = t.machine_id");
  if (!rows) return rows.err();
  while (rows->Next()) {
    templateRow t;
    if (kel::Err e = rows->Scan(t.id, t.name, t.machineID, t.machine)) return e;
    templates.push_back(std::move(t));
  }
  if (kel::Err e = rows->Error()) return e;

  for (const navigator& n : navs) {
    // As the navigator finds its template: by name, or by id.
    auto t = std::find_if(templates.begin(), templates.end(), [&](const templateRow& x) {
      return x.name == n.tmpl || std::to_string(x.id) == n.tmpl;
    });
    if (t == templates.end()) {
      out.push_back({"warning", "RECIPE_TEMPLATE_UNKNOWN", n.id, n.path + "/props/template",
                     "No recipe template is named \"" + n.tmpl +
                         "\": choose one in the component's settings.",
                     nullptr});
      continue;
    }
    if (!t->machineID || shownHere.count(core::AsciiLower(t->machine))) continue;
    std::vector<std::string> blind;
    bool allBlind = false;
    for (const access::User& u : audience) {
      // The recipe API's own rule: a screen of the person shows the machine.
      if (view.AlarmLevel(u, 0, *t->machineID) >= 1) continue;
      if (u.ID == 0)
        allBlind = true;
      else
        blind.push_back(u.Username);
    }
    if (!allBlind && blind.empty()) continue;
    std::string who;
    if (allBlind && everyone) {
      who = "the people this page is shared with";
    } else {
      for (size_t i = 0; i < blind.size() && i < kNamedUsers; ++i)
        who += (i ? ", " : "") + blind[i];
      if (blind.size() > kNamedUsers)
        who += " and " + std::to_string(blind.size() - kNamedUsers) + " more";
    }
    out.push_back({"warning", "RECIPE_MACHINE_NOT_SHOWN", n.id, n.path + "/props/template",
                   "The recipes of \"" + t->name + "\" stay hidden from " + who +
                       ": no screen they may open shows the machine " + t->machine +
                       ". Show one of its tags on this page or on another screen they may "
                       "open.",
                   nullptr});
  }
  return out;
}

}  // namespace kel::api
