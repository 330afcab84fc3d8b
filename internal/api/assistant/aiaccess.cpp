// The menu and access tools: add_to_menu and grant_screen_access only ever add (a menu
// entry, a grant or a higher level), and the consent questions of the builder calls.
#include <boost/json.hpp>

#include <algorithm>

#include "internal/api/assistant/aitext.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/inner.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// Counted in code points, with the spaces between words included, so "Chilled water plant" uses 19
// of the 20.
constexpr size_t kLabelRunes = 20;
constexpr size_t kFolderRunes = 100;  // the menu's limit for a label
// The mark is itself 6 code points long (the ellipsis is one), and folderLabel takes that off the
// text it keeps.
constexpr std::string_view kCutMark = "…(cut)";

// Both sides go through lower, so neither argument has to be lowered beforehand.
bool equalNoCase(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Steps through s one decoded character at a time, so "Kühl" counts 4 although it takes 5 bytes in
// UTF-8. The label limits are compared with this number, not with size().
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += static_cast<size_t>(core::DecodeRune(s, i).len)) ++n;
  return n;
}

// The first n code points of s.
std::string firstRunes(std::string_view s, size_t n) {
  // i is a byte offset and k counts characters, so the cut falls on a character boundary. A string
  // shorter than n comes back whole.
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k)
    i += static_cast<size_t>(core::DecodeRune(s, i).len);
  return std::string(s.substr(0, i));
}

// Gives an empty list when the key is missing or holds no array, and passes over elements that are
// not strings: ["Boilers", 7] yields only "Boilers", while ["Boilers", "7"] yields both. Callers
// therefore need just one empty check.
std::vector<std::string> textList(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  if (const json::value* v = o.if_contains(key); v && v->is_array())
    for (const json::value& x : v->as_array())
      if (x.is_string()) out.emplace_back(x.as_string());
  return out;
}

// The separator goes in front of every element but the first, so an empty list gives "" and a
// single element stands alone.
std::string joinTexts(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// Text that does not parse and JSON that is not an object both give nullopt, so the callers handle
// the two alike.
std::optional<json::object> inputOf(const ai::ToolCall& call) {
  auto v = core::ParseJSON(call.Input);
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

// A folder's label: its text, or when that is longer than a label may be, its first
// whole characters and the cut mark, together within the limit.
std::string folderLabel(const std::string& folder) {
  // A folder of exactly 100 code points is kept as it is. One of 120 keeps its first 94 and gets
  // the 6 of the mark, which makes 100 again.
  if (runeCount(folder) <= kFolderRunes) return folder;
  return firstRunes(folder, kFolderRunes - runeCount(kCutMark)) + std::string(kCutMark);
}

// The menu's target list for folder, made (as a new top-level folder) when missing.
json::array& menuTarget(json::array& menu, const std::string& folder) {
  if (folder.empty()) return menu;
  const std::string label = folderLabel(folder);
  // Searches the top level only; a folder of the same name inside another folder is not used. The
  // label is compared with the full name and with the shortened one, because a long name was
  // stored shortened: without the second test, repeating the call would create a second folder.
  for (json::value& it : menu) {
    if (!it.is_object()) continue;
    json::object& o = it.as_object();
    if (textOf(o, "kind") == "folder" &&
        (equalNoCase(textOf(o, "label"), folder) || equalNoCase(textOf(o, "label"), label))) {
      // The [] operator inserts a null when "children" is missing, and the next line turns that,
      // or any other value that is not an array, into an empty list that can be appended to.
      json::value& ch = o["children"];
      if (!ch.is_array()) ch = json::array();
      return ch.as_array();
    }
  }
  menu.push_back(json::object{
      {"kind", "folder"}, {"label", label}, {"icon", "folder"}, {"children", json::array()}});
  // The reference points into the element just pushed, so it holds only as long as the top-level
  // array does not grow. addEntries appends to the returned list and to nothing else.
  return menu.back().as_object()["children"].as_array();
}

// One page entry still to be placed: the page's public id as the menu stores it, and the label
// already shortened by menuLabel.
struct menuEntry {
  std::string publicID, label;
};

// Appends the entries that are nowhere in the menu yet; gives how many went in.
size_t addEntries(json::array& menu, const std::string& folder,
                  const std::vector<menuEntry>& entries) {
  // The missing entries are collected before menuTarget runs, since that call may create the
  // folder; with nothing to add, the menu stays untouched and gains no empty folder. The pointers
  // refer into entries, which outlives them. Duplicates within one call are not filtered here, so
  // callers pass each page once.
  std::vector<const menuEntry*> missing;
  for (const menuEntry& e : entries)
    if (!navHas(menu, e.publicID)) missing.push_back(&e);
  if (missing.empty()) return 0;
  json::array& target = menuTarget(menu, folder);
  for (const menuEntry* e : missing)
    target.push_back(
        json::object{{"kind", "page"}, {"label", e->label}, {"icon", ""}, {"pageId", e->publicID}});
  return missing.size();
}

// One access wish after the names are resolved. A userID without a value stands for all users and
// is written as a null userId; label is only used in the report, and level is "view" or "operate".
struct want {
  std::optional<int64_t> userID;
  std::string label;
  std::string level;
};

// Orders the levels so that they can be compared. An empty or unknown level ranks 0, below both
// real ones, so a grant that carries one is raised by any valid wish.
int rank(std::string_view level) {
  if (level == "view") return 1;
  if (level == "operate") return 2;
  return 0;
}

// A missing or null userId means the grant for all users, and a value numOf cannot read gives
// nullopt as well. This matches want::userID, so the two can be compared directly.
std::optional<int64_t> grantUser(const json::object& g) {
  const json::value* v = g.if_contains("userId");
  if (!v || v->is_null()) return std::nullopt;
  if (auto n = numOf(*v)) return static_cast<int64_t>(*n);
  return std::nullopt;
}

// Raises or appends the wants in grants; gives the changes as "label level".
std::vector<std::string> applyWants(json::array& grants, const std::vector<want>& wants) {
  std::vector<std::string> changes;
  // Earlier wishes are already in grants when later ones are applied. If the same new user is
  // wanted with "view" and then "operate", the first wish appends a grant and the second raises
  // it, leaving one grant and two reported changes.
  for (const want& w : wants) {
    bool found = false;
    for (json::value& gv : grants) {
      if (!gv.is_object()) continue;
      json::object& g = gv.as_object();
      // Two empty optionals compare equal, so a wish for all users meets only the all-users grant
      // and never the grant of a single user.
      if (grantUser(g) != w.userID) continue;
      found = true;
      // Only a lower rank is replaced: wanting "view" where "operate" stands changes nothing. Just
      // the level is assigned, so any other fields of the grant survive the write back.
      if (rank(textOf(g, "level")) < rank(w.level)) {
        g["level"] = w.level;
        changes.push_back(w.label + " " + w.level);
      }
    }
    // found is set even when the level was already high enough; otherwise such a user would get a
    // second grant appended.
    if (!found) {
      json::object g;
      if (w.userID)
        g["userId"] = *w.userID;
      else
        g["userId"] = nullptr;
      g["level"] = w.level;
      grants.push_back(std::move(g));
      changes.push_back(w.label + " " + w.level);
    }
  }
  return changes;
}

// Turns an inner GET answer into a list or an error. Only status 200 counts as success, and the
// body must parse.
kel::Result<json::array> readList(InnerAnswer a) {
  if (a.status != 200) return Err::New(apiErr(a.status, a.body));
  auto v = core::ParseJSON(a.body);
  if (!v) return Err::New("the answer is not JSON: " + v.err().Text());
  // A null body is taken as an empty list, so a menu or grant list with nothing in it is not an
  // error.
  if (v->is_null()) return json::array();
  if (!v->is_array()) return Err::New("the answer is not a list");
  return v->as_array();
}

}  // namespace

// Shortens a page name for the menu by adding whole words while they fit. For "Chilled water plant
// overview" the first three words make 19 code points; the fourth would make 28, so the loop stops
// at "Chilled water plant".
std::string menuLabel(std::string_view name) {
  std::string t(core::TrimSpace(name));
  // A name that fits keeps its inner spacing. Only the word loop below reduces runs of white space
  // to one space.
  if (runeCount(t) <= kLabelRunes) return t;
  std::string label;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && core::IsSpaceRune(core::DecodeRune(t, i).r))
      i += static_cast<size_t>(core::DecodeRune(t, i).len);
    const size_t start = i;
    while (i < t.size() && !core::IsSpaceRune(core::DecodeRune(t, i).r))
      i += static_cast<size_t>(core::DecodeRune(t, i).len);
    if (i == start) break;
    // The candidate is measured complete with its joining space, and label is replaced only once
    // the candidate is known to fit.
    std::string next =
        label.empty() ? t.substr(start, i - start) : label + " " + t.substr(start, i - start);
    if (runeCount(next) > kLabelRunes) break;
    label = std::move(next);
  }
  // label is empty when even the first word is too long. That word is then cut hard, as with
  // "Supercalifragilisticexpialidocious", which keeps its first 20 letters.
  return label.empty() ? firstRunes(t, kLabelRunes) : label;
}

// Walks the menu depth first and stops at the first hit. Children are searched under an entry of
// any kind, so a page counts as present however deep it sits.
bool navHas(const json::array& items, std::string_view publicID) {
  for (const json::value& v : items) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    // Ids are compared exactly, case included, and only entries of kind "page" count; another kind
    // with the same pageId does not.
    if (textOf(o, "kind") == "page" && textOf(o, "pageId") == publicID) return true;
    if (const json::value* ch = o.if_contains("children"); ch && ch->is_array())
      if (navHas(ch->as_array(), publicID)) return true;
  }
  return false;
}

// Resolves what the model wrote to a numeric id through pageID, then looks that id up in the page
// list for the public id, the name and the published state. addToMenu and grantScreenAccess both
// take their screens from here, so both refuse popups.
kel::Result<aiPageRef> aiToolset::pagePublicID(const core::Context& ctx, const Request& r,
                                               std::string_view ref) {
  auto id = pageID(ctx, r, ref);
  if (!id) return id.err();
  auto list = readList(inner(s->server(), ctx, r, "GET", "/api/v1/admin/pages"));
  if (!list) return list.err();
  for (const json::value& v : *list) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    auto n = numOf(o, "id");
    if (!n || static_cast<int64_t>(*n) != *id) continue;
    const std::string kind = textOf(o, "kind");
    // An entry without a kind is treated as a page; only a kind that is present and different is
    // refused.
    if (!kind.empty() && kind != "page")
      return Err::New(core::Quote(textOf(o, "name")) +
                      " is a popup; only screens can be in the menu");
    // published follows from publishedVersion being there as a number; its value does not matter.
    return aiPageRef{*id, textOf(o, "publicId"), textOf(o, "name"),
                     numOf(o, "publishedVersion").has_value()};
  }
  // Reached when pageID gave an id that the list does not contain.
  return Err::New("no screen " + core::Quote(ref) + "; use list_screens");
}

kel::Result<std::string> aiToolset::addToMenu(const core::Context& ctx, const Request& r,
                                              const ai::ToolCall& call) {
  // 1.
  auto in = inputOf(call);
  std::vector<std::string> screens = in ? textList(*in, "screens") : std::vector<std::string>{};
  // Input that did not parse leaves screens empty too, so past this check in holds a value and may
  // be dereferenced.
  if (screens.empty()) return Err::New("give the screens to add");
  // 2.
  auto first = readList(inner(s->server(), ctx, r, "GET", "/api/v1/admin/navigation"));
  if (!first) return first.err();
  // 3.-4.
  const std::string folder(core::TrimSpace(textOf(*in, "folder")));
  // first stays as it was read, because step 5 compares the fresh menu with it. All changes go to
  // the copy.
  json::array menu = *first;
  std::vector<menuEntry> entries;
  std::vector<std::string> notes, unpublished;
  for (const std::string& ref : screens) {
    auto p = pagePublicID(ctx, r, ref);
    // A screen that cannot be resolved becomes a note, and the others still go in.
    if (!p) {
      notes.push_back(ref + ": " + p.err().Text());
      continue;
    }
    if (!p->published) unpublished.push_back(p->name);
    // The test runs on the working copy, which already holds the screens added earlier in this
    // call. Naming one screen twice therefore adds it once and reports the second as already
    // there, and entries stays free of duplicates.
    if (navHas(menu, p->publicID)) {
      notes.push_back(p->name + ": already in the menu");
      continue;
    }
    // entries remembers what was added so that step 5 can replay it on a newer menu, while the
    // addEntries call keeps the working copy up to date for the next screen.
    entries.push_back({p->publicID, menuLabel(p->name)});
    addEntries(menu, folder, {entries.back()});
    // Written before anything is saved. If the second read or the PUT fails, the function returns
    // an error and these notes are dropped.
    notes.push_back(p->name + ": added" + (folder.empty() ? "" : " to " + folder));
  }
  // 5. The menu carries no revision: a change made meanwhile by someone else is kept by
  // applying the additions to the menu as it is now.
  if (!entries.empty()) {
    auto fresh = readList(inner(s->server(), ctx, r, "GET", "/api/v1/admin/navigation"));
    if (!fresh) return Err::New("the menu was not saved: " + fresh.err().Text());
    // With an unchanged menu the working copy can be sent as it is. Otherwise the additions are
    // replayed on the fresh one, where addEntries skips pages that someone else has put in
    // meanwhile.
    if (*fresh != *first) {
      menu = *fresh;
      addEntries(menu, folder, entries);
    }
    InnerAnswer a =
        inner(s->server(), ctx, r, "PUT", "/api/v1/admin/navigation", nullptr, core::ToJSON(menu));
    // Any status from 300 up counts as not saved, redirects included.
    if (a.status >= 300)
      return Err::New("the menu was not saved: " + apiErrDetail(a.status, a.body));
  }
  // 6.
  std::string out = joinTexts(notes, "\n");
  if (!unpublished.empty())
    out +=
        "\nNot published yet (users see a screen in the menu only once it is published and they "
        "have access): " +
        joinTexts(unpublished, ", ");
  return out;
}

kel::Result<std::string> aiToolset::grantScreenAccess(const core::Context& ctx, const Request& r,
                                                      aiConversation& conv, const ai::Emit& emit,
                                                      const ai::ToolCall& call) {
  // 1.
  auto in = inputOf(call);
  std::vector<std::string> screens = in ? textList(*in, "screens") : std::vector<std::string>{};
  // Elements of grants that are not objects are left out, so the check below also catches a list
  // with no usable grant in it.
  std::vector<json::object> grants;
  if (in)
    if (const json::value* g = in->if_contains("grants"); g && g->is_array())
      for (const json::value& x : g->as_array())
        if (x.is_object()) grants.push_back(x.as_object());
  if (screens.empty() || grants.empty()) return Err::New("give the screens and the grants");
  // 2. Operate means device writes, and a picture title or a search answer can steer the
  // model: the person is asked even when auto-approve is on.
  for (const json::object& g : grants) {
    // Trims and ignores case exactly as step 4 does when it reads the level. The two must stay in
    // step: if step 4 accepted a spelling of "operate" that this line misses, the question would
    // not be asked.
    if (!equalNoCase(core::TrimSpace(textOf(g, "level")), "operate")) continue;
    const std::string q = "Let " + textOf(g, "who") + " operate " + joinTexts(screens, ", ") +
                          " (press buttons and acknowledge alarms)?";
    // The details that go with the question, written as JSON. The path keeps its {id} placeholder
    // because one question covers all the named screens.
    std::string data;
    core::JsonWriter j(data);
    j.BeginObject().Field("action", q).Field("method", "PUT");
    j.Field("path", "/admin/pages/{id}/grants").EndObject();
    auto yes = ask(ctx, conv, emit, q, data, call);
    // A question that could not be asked or answered is an error, whereas a "no" is an ordinary
    // answer that tells the model not to try again.
    if (!yes) return yes.err();
    if (!*yes)
      return std::string(
          "The person declined giving operate access. Do not try again unless they ask.");
    break;
  }
  // 3.
  auto users = readList(inner(s->server(), ctx, r, "GET", "/api/v1/admin/users"));
  if (!users) return users.err();
  // 4.
  std::vector<want> wants;
  // All grants are checked and resolved before the first write. A wrong level or an unknown user
  // in the last grant therefore stops the call while every screen is still unchanged.
  for (const json::object& g : grants) {
    const std::string levelSent = textOf(g, "level");
    const std::string level = lower(core::TrimSpace(levelSent));
    if (level != "view" && level != "operate")
      return Err::New("level must be view or operate, not " + core::Quote(levelSent));
    const std::string whoSent = textOf(g, "who");
    const std::string who = lower(core::TrimSpace(whoSent));
    // Becomes a single grant without a user, while "operators" below is spread into one grant per
    // account. That second form covers only the accounts in the list at this moment, not ones
    // created later.
    if (who == "*" || who == "all" || who == "everyone" || who == "all users") {
      wants.push_back({std::nullopt, "All users", level});
      continue;
    }
    const bool operators = who == "users" || who == "operators" || who == "all operators" ||
                           who == "all non-admin users";
    bool any = false;
    for (const json::value& uv : *users) {
      if (!uv.is_object()) continue;
      const json::object& u = uv.as_object();
      auto id = numOf(u, "id");
      if (!id) continue;
      if (operators) {
        const json::value* dis = u.if_contains("disabled");
        // Admins and disabled accounts are left out of the group only; a user given by name is
        // matched whatever the role or state.
        if (textOf(u, "role") == "admin" || (dis && dis->is_bool() && dis->as_bool())) continue;
      } else if (!equalNoCase(textOf(u, "username"), who)) {
        continue;
      }
      wants.push_back({static_cast<int64_t>(*id), textOf(u, "username"), level});
      any = true;
    }
    // A name that matches nobody is an error, but a group may be empty.
    if (!any && !operators)
      return Err::New("no user " + core::Quote(whoSent) +
                      "; use \"all users\", \"operators\" (every non-admin user) or a username");
  }
  // 5.
  std::vector<std::string> lines;
  // Each screen is read, changed and saved on its own. A failure becomes one line of the report
  // and the loop goes on, so screens saved earlier keep their new grants.
  for (const std::string& ref : screens) {
    auto p = pagePublicID(ctx, r, ref);
    if (!p) {
      lines.push_back(ref + ": " + p.err().Text());
      continue;
    }
    const std::string path = "/api/v1/admin/pages/" + std::to_string(p->id) + "/grants";
    auto first = readList(inner(s->server(), ctx, r, "GET", path));
    if (!first) {
      lines.push_back(p->name + ": " + first.err().Text());
      continue;
    }
    json::array list = *first;
    std::vector<std::string> changes = applyWants(list, wants);
    // Nothing is sent when every wish is already met.
    if (changes.empty()) {
      lines.push_back(p->name + ": already had that access");
      continue;
    }
    // No revision here either: a grant changed meanwhile is kept.
    if (auto fresh = readList(inner(s->server(), ctx, r, "GET", path)); fresh && *fresh != *first) {
      // The wishes are applied again from the start on the newer list, and changes is replaced
      // with them, so the report describes what is really sent. If someone else has given the
      // access meanwhile, there is nothing left to save.
      list = *fresh;
      changes = applyWants(list, wants);
      if (changes.empty()) {
        lines.push_back(p->name + ": already had that access");
        continue;
      }
    }
    // The PUT carries the whole list, including the grants this call did not touch.
    InnerAnswer a = inner(s->server(), ctx, r, "PUT", path, nullptr, core::ToJSON(list));
    if (a.status < 300)
      lines.push_back(
          p->name + ": " + joinTexts(changes, ", ") +
          (p->published ? "" : " (not published yet: access applies once it is published)"));
    else
      lines.push_back(p->name + ": not saved, " + apiErrDetail(a.status, a.body));
  }
  return joinTexts(lines, "\n") +
         "\nOperate access lets a user press buttons and acknowledge alarms on that screen; admins "
         "always have full access.";
}

// Builds the consent question and a JSON summary for two of the builder tools. The result stays
// empty for input that does not parse, for empty lists and for any other tool name;
// grant_screen_access is among those because it asks its own question.
aiBuildApproval builderApproval(const ai::ToolCall& call) {
  auto in = inputOf(call);
  if (!in) return {};
  if (call.Name == "add_to_menu") {
    std::vector<std::string> screens = textList(*in, "screens");
    if (screens.empty()) return {};
    const std::string list = joinTexts(screens, ", ");
    std::string sum;
    core::JsonWriter j(sum);
    j.BeginObject();
    // A blank folder is left out of the summary, in line with addToMenu, which trims the name and
    // puts the screens at the top level when nothing remains.
    if (const std::string folder = textOf(*in, "folder"); !core::TrimSpace(folder).empty())
      j.Field("folder", folder);
    j.Field("screens", list).EndObject();
    return {"Add " + list + " to the operators' menu", sum};
  }
  if (call.Name == "create_equipment") {
    const json::value* ms = in->if_contains("machines");
    if (!ms || !ms->is_array() || ms->as_array().empty()) return {};
    std::vector<std::string> names, tags;
    for (const json::value& m : ms->as_array()) {
      // One element that is not an object empties the whole result, so no question names just some
      // of the machines.
      if (!m.is_object()) return {};
      names.push_back(textOf(m.as_object(), "name"));
      if (const json::value* ts = m.as_object().if_contains("tags"); ts && ts->is_array())
        for (const json::value& t : ts->as_array())
          if (t.is_object()) tags.push_back(textOf(t.as_object(), "name"));
    }
    std::string sum;
    core::JsonWriter j(sum);
    j.BeginObject().Field("machines", joinTexts(names, ", "));
    // The tags of all machines are counted together, and the count stands before the names: x and
    // y on one machine and z on another give "3: x, y, z".
    j.Field("tags", std::to_string(tags.size()) + ": " + joinTexts(tags, ", ")).EndObject();
    return {"Create the " + joinTexts(names, ", ") + " machine" + (names.size() > 1 ? "s" : "") +
                " with simulated tags",
            sum};
  }
  return {};
}

// Connects the tool names the model calls with the aiToolset methods. Most of these return a
// Result that toolResult converts; buildEquipmentScreen's value is handed on directly.
void Assistant::addBuilderTools() {
  AddTool("add_to_menu", [](aiToolset& t, const core::Context& ctx, const Request& r,
                            aiConversation&, const ai::Emit&, const ai::ToolCall& call) {
    return toolResult(t.addToMenu(ctx, r, call));
  });
  AddTool("grant_screen_access",
          [](aiToolset& t, const core::Context& ctx, const Request& r, aiConversation& conv,
             const ai::Emit& emit, const ai::ToolCall& call) {
            return toolResult(t.grantScreenAccess(ctx, r, conv, emit, call));
          });
  AddTool("create_equipment", [](aiToolset& t, const core::Context& ctx, const Request& r,
                                 aiConversation&, const ai::Emit& emit, const ai::ToolCall& call) {
    return toolResult(t.createEquipment(ctx, r, emit, call));
  });
  AddTool("build_equipment_screen",
          [](aiToolset& t, const core::Context& ctx, const Request& r, aiConversation& conv,
             const ai::Emit& emit, const ai::ToolCall& call) {
            return t.buildEquipmentScreen(ctx, r, conv, emit, call);
          });
  AddTool("build_3d_scene", [](aiToolset& t, const core::Context& ctx, const Request& r,
                               aiConversation&, const ai::Emit& emit, const ai::ToolCall& call) {
    return toolResult(t.build3DScene(ctx, r, emit, call));
  });
  // Registered next to the tools because builderApproval tells them apart by the same names;
  // renaming a tool above means changing it there too.
  SetBuildApproval(builderApproval);
}

}  // namespace kel::api
