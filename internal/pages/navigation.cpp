// The operator menu: one tree of folders, page links, built-in screens, headings and
// dividers, read as a whole and replaced as a whole.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

namespace {

// A view entry stores the key from the first column, and FindNavView compares it exactly. If a key
// is renamed here, menus already saved with the old one are refused when they are next saved.
constexpr std::array<NavView, 12> kViews = {{
    {"alarms/active", "Active alarms", "bell", false},
    {"alarms/historical", "Historical alarms", "history", false},
    {"alarms/log", "Complete log", "list", false},
    {"alarms/analytics", "Alarm analytics", "chart-bar", false},
    {"faults/active", "Active faults", "alert-triangle", false},
    {"faults/statistics", "Fault statistics", "chart-bar", false},
    {"faults/log", "Fault log", "list", false},
    {"faults/analytics", "Fault analytics", "chart-line", false},
    {"logbook/list", "Logbook", "notebook", false},
    {"maintenance/list", "Maintenance", "tool", false},
    {"reports/list", "Reports", "report", true},
    {"energy/dashboard", "Energy & utilities", "chart-bar", false},
}};

// Serialises menu saves: two at once leave exactly one of the two menus.
constexpr int64_t kMenuLockKey = 0x4E415649;  // "NAVI"

// The icon form: a built-in icon name, or an uploaded image with an optional size.
bool iconForm(std::string_view s) {
  auto isLowerName = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
  };
  if (s.size() <= 64 && isLowerName(s)) return true;
  // The underscore is not allowed in a built-in name, so an uploaded image's id can't have passed
  // the test above.
  if (s.substr(0, 3) != "as_") return false;
  std::string_view rest = s.substr(3);
  size_t at = rest.find('@');
  // Without an "@", at is npos and substr takes the whole rest as the id.
  std::string_view id = rest.substr(0, at);
  if (id.size() < 2 || id.size() > 32) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!std::all_of(id.begin(), id.end(), alnum)) return false;
  if (at == std::string_view::npos) return true;
  std::string_view size = rest.substr(at + 1);
  size_t x = size.find('x');
  if (x == std::string_view::npos) return false;
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 3 &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(size.substr(0, x)) && digits(size.substr(x + 1));
}

// Code points of UTF-8 text; an invalid byte counts as one.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view trimmed(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

kel::Err refuse(std::string field, std::string message) {
  return core::FieldErr("VALIDATION_FAILED", std::move(field), std::move(message));
}

// A menu row as read from the table; parent is empty for a top-level entry.
struct navRow {
  int64_t id = 0;
  std::optional<int64_t> parent;
  NavItem item;
};

// Appends the children of one parent to out, filling their own children first, because each item
// is moved out of rows and can't be changed there afterwards. Equal keys in a multimap keep their
// insertion order, so siblings stay in the order of the query.
void buildTree(int64_t parent, const std::multimap<int64_t, size_t>& kids,
               std::vector<navRow>& rows, std::vector<NavItem>& out, int depth) {
  // Rows form a tree by their foreign key; the depth bound guards a damaged table.
  if (depth > 64) return;
  auto [lo, hi] = kids.equal_range(parent);
  for (auto it = lo; it != hi; ++it) {
    navRow& r = rows[it->second];
    buildTree(r.id, kids, rows, r.item.Children, depth + 1);
    out.push_back(std::move(r.item));
  }
}

// Validates and inserts a menu in a single walk. It holds references, so the context, transaction
// and page map must outlive it.
class menuWriter {
 public:
  menuWriter(const core::Context& ctx, store::Tx& tx, const std::map<std::string, int64_t>& pages)
      : ctx_(ctx), tx_(tx), pages_(pages) {}

  // Writes one list of siblings and recurses into their children, stopping at the first refusal.
  // Rows written before a refusal are still in the table at that moment, so the caller must return
  // the error and let the transaction roll back. The path names the culprit for the client, such
  // as "items[1].children[0].label".
  kel::Err insert(const std::vector<NavItem>& list, std::optional<int64_t> parent, int depth,
                  const std::string& path) {
    // The top level is depth 1, so a folder at depth 3 still calls this with 4. That is fine while
    // it is empty; a child there would be a fourth level.
    if (depth >= 4) {
      if (!list.empty()) return refuse(path, "Folders can be nested at most 3 deep.");
      return {};
    }
    for (size_t i = 0; i < list.size(); ++i) {
      const NavItem& it = list[i];
      std::string at = fmt::format("{}[{}]", path, i);
      if (codePoints(it.Label) > 100 || !iconForm(it.Icon))
        return refuse(at, "Label up to 100 characters and a known icon.");
      std::optional<int64_t> pageRow;
      if (it.Kind == "page") {
        // The map holds pages of kind 'page' alone, so a popup's id is not found and is refused
        // like an unknown one.
        auto p = pages_.find(it.PageID);
        if (p == pages_.end())
          return refuse(at + ".pageId", "The page does not exist (popups cannot be in the menu).");
        if (!it.Children.empty()) return refuse(at, "A page link cannot have children.");
        pageRow = p->second;
      } else if (it.Kind == "view") {
        if (!FindNavView(it.View)) return refuse(at + ".view", "Choose a built-in screen.");
        if (!it.Children.empty()) return refuse(at, "A built-in screen cannot have children.");
      } else if (it.Kind == "folder") {
        if (trimmed(it.Label).empty()) return refuse(at + ".label", "A folder needs a name.");
      } else if (it.Kind == "heading" || it.Kind == "divider") {
        if (it.Kind == "heading" && trimmed(it.Label).empty())
          return refuse(at + ".label", "A heading needs a text.");
        if (!it.Children.empty()) return refuse(at, "Headings and dividers cannot have children.");
      } else {
        return refuse(at + ".kind", "Kind must be folder, page, view, heading or divider.");
      }
      // The parent row goes in before its children because they need its generated id as
      // parent_id. The position in the list becomes sort_order, and pageRow is NULL for kinds
      // other than page.
      int64_t rowID = 0;
      kel::Err e = tx_.QueryRow(ctx_,
                                "INSERT INTO navigation_items (parent_id, kind, label, icon,"
                                " page_id, view, params, sort_order, line_ids)"
                                " VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9) RETURNING id",
                                {parent, it.Kind, it.Label, it.Icon, pageRow, it.View,
                                 core::ToJSON(it.Params), static_cast<int64_t>(i), it.Lines})
                       .Scan(rowID);
      if (e) return e;
      if (kel::Err ce = insert(it.Children, rowID, depth + 1, at + ".children")) return ce;
    }
    return {};
  }

 private:
  const core::Context& ctx_;
  store::Tx& tx_;
  const std::map<std::string, int64_t>& pages_;
};

}  // namespace

std::span<const NavView> NavViews() { return kViews; }

// Returns a pointer into the static table, valid for the whole run, or nullptr for an unknown key.
const NavView* FindNavView(std::string_view key) {
  for (const NavView& v : kViews)
    if (v.Key == key) return &v;
  return nullptr;
}

// Kind, label and icon are written even when empty, the other fields just when they hold
// something. It and the list overload call each other down the tree.
void WriteJSON(core::JsonWriter& w, const NavItem& n) {
  w.BeginObject().Field("kind", n.Kind).Field("label", n.Label).Field("icon", n.Icon);
  if (!n.PageID.empty()) w.Field("pageId", n.PageID);
  if (!n.View.empty()) w.Field("view", n.View);
  if (!n.Params.empty()) {
    w.Key("params");
    core::WriteJSON(w, boost::json::value(n.Params));
  }
  if (!n.Children.empty()) {
    w.Key("children");
    WriteJSON(w, n.Children);
  }
  if (!n.Lines.empty()) {
    w.Key("lines").BeginArray();
    for (int64_t l : n.Lines) w.Int(l);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const std::vector<NavItem>& items) {
  w.BeginArray();
  for (const NavItem& n : items) WriteJSON(w, n);
  w.EndArray();
}

// Reads the flat table in one query and rebuilds the tree in memory. The id settles ties in
// sort_order, so the order is stable.
Result<std::vector<NavItem>> Service::Navigation(const core::Context& ctx) {
  Result<store::Rows> rows = db_.Query(
      ctx,
      "SELECT n.id, n.parent_id, n.kind, n.label, n.icon, coalesce(p.public_id, ''), n.view,"
      " n.params::text, n.line_ids FROM navigation_items n"
      " LEFT JOIN pages p ON p.id = n.page_id"
      " ORDER BY n.parent_id NULLS FIRST, n.sort_order, n.id");
  if (!rows) return rows.err();
  std::vector<navRow> all;
  while (rows->Next()) {
    navRow r;
    std::string params;
    if (kel::Err e = rows->Scan(r.id, r.parent, r.item.Kind, r.item.Label, r.item.Icon,
                                r.item.PageID, r.item.View, params, r.item.Lines))
      return e;
    Result<boost::json::value> pv = core::ParseJSON(params);
    // Params that don't parse or aren't an object leave the item's params empty and don't fail the
    // whole menu.
    if (pv && pv->is_object()) r.item.Params = std::move(pv->as_object());
    all.push_back(std::move(r));
  }
  if (kel::Err e = rows->Error()) return e;
  // Children by parent in the order read; top-level entries under parent 0 (ids start
  // at 1).
  std::multimap<int64_t, size_t> kids;
  for (size_t i = 0; i < all.size(); ++i) kids.emplace(all[i].parent.value_or(0), i);
  std::vector<NavItem> out;
  buildTree(0, kids, all, out, 0);
  return out;
}

kel::Err Service::PutNavigation(const core::Context& ctx, const Actor& a,
                                const std::vector<NavItem>& items) {
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    // Held until the transaction ends. Row locks would not be enough: with an empty table neither
    // DELETE finds a row to wait on, and both sets of inserts would remain.
    if (auto r = tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {kMenuLockKey}); !r)
      return r.err();
    std::map<std::string, int64_t> pages;
    Result<store::Rows> rows = tx.Query(ctx, "SELECT public_id, id FROM pages WHERE kind = 'page'");
    if (!rows) return rows.err();
    while (rows->Next()) {
      std::string pid;
      int64_t id = 0;
      if (kel::Err se = rows->Scan(pid, id)) return se;
      pages.emplace(std::move(pid), id);
    }
    if (kel::Err re = rows->Error()) return re;
    rows->Close();
    // The old menu goes before the new one is checked, which relies on a refusal rolling this back
    // too.
    if (auto r = tx.Exec(ctx, "DELETE FROM navigation_items"); !r) return r.err();
    menuWriter mw(ctx, tx, pages);
    if (kel::Err ie = mw.insert(items, std::nullopt, 1, "items")) return ie;
    std::string list;
    core::JsonWriter w(list);
    WriteJSON(w, items);
    // Audited inside the transaction, so a menu is not saved without its entry.
    return audit(ctx, tx, a, "update", "navigation", "", {{"items", list}}, clock_);
  });
  if (e) return e;
  // Told after the commit, so a listener that reads the menu again finds the new one.
  if (listener_) listener_->PagesChanged(ctx);
  return {};
}

}  // namespace kel::pages
